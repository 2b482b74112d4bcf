// adp.h - the conversion context CAdp of libquoradp10g, its element data and
// the splitter of escaped LOB text.
#ifndef ADP_H
#define ADP_H

#include "quoradp.h"
#include "quoroci.h"
#include "vpialloc.h"
#include "vpiexcept.h"
#include "vpistream.h"
#include "vpitrace.h"
#include "vpitree.h"

#include <cstdint>

#define ADP_GROUP_START "["
#define ADP_GROUP_END   "]"
#define ADP_DELIMITER   "|"
#define ADP_DEFAULT_RELEASE "!"
#define ADP_DEFAULT_TERMINATOR "\r\n"

#define ADP_SPECIAL_MAX 32
#define ADP_READ_BUFFER 1024

// Element flags.
#define ADP_ELEM_PINNED  0x20  // type descriptor pinned by this context
#define ADP_ELEM_CREATED 0x40  // instance created by this context
#define ADP_ELEM_ROOT    0x80

#define ADP_ROOT_OBJECT     108
#define ADP_ROOT_COLLECTION 122

class CAdpElementData {
public:
    CAdpElementData()
        : m_pDef(nullptr), m_pValue(nullptr), m_pInd(nullptr), m_pOwn(nullptr), m_nOwnInd(OCI_IND_NULL),
          m_pType(nullptr), m_nFlags(0), m_pIter(nullptr), m_nLobOffset(0), m_nLobLength(0) {}
    ~CAdpElementData() {}

    // Clears value, indicators, own slot, type and iterator; keeps the
    // definition, the root mark and the recorded LOB position.
    void Reset();
    // Where a created scalar value is reached.
    void* FieldToStruct();
    // What is handed to OCICollAppend.
    void*& StructToField();
    // The null status: the first short of the indicator (structure), or the
    // own indicator.
    short Indicator() const { return m_pInd ? *m_pInd : m_nOwnInd; }

    Column_Def* m_pDef;
    void* m_pValue;
    short* m_pInd;
    void* m_pOwn;
    short m_nOwnInd;
    OCIType* m_pType;
    unsigned m_nFlags;
    OCIIter* m_pIter;
    int64_t m_nLobOffset;
    int64_t m_nLobLength;
};

typedef CVpiTree<CAdpElementData> CAdpElement;

class CAdp;

class CAdpReleaseDataBlock {
public:
    CAdpReleaseDataBlock() : m_pData(nullptr), m_nSize(0) {}
    void* GetData() const { return m_pData; }
    unsigned long GetSize() const { return m_nSize; }
    void* m_pData;
    unsigned long m_nSize;
};

// Splits one page of escaped LOB text into blocks at release strings (which
// are dropped).  A BLOB page is one block.  An escape whose special begins
// on the next page is carried over through the escaped flag.
class CAdpReleseParser {
public:
    CAdpReleseParser(CAdp* adp, const void* data, unsigned long length, int clob, bool escaped = false);
    // 1 when more blocks follow, 0 for the last one.
    int GetNextBlock(CVpiTrace* trace, CAdpReleaseDataBlock& block);
    // True when the page ended right after a release string.
    bool EscapePending() const { return m_bEscapePending; }

private:
    // Length of the special string at p (0 when none begins there); a
    // special cut by the page end counts when its start matches.
    size_t SpecialAt(const unsigned char* p) const;

    CAdp* m_pAdp;
    const unsigned char* m_pStart;
    const unsigned char* m_pScan;
    const unsigned char* m_pBlock;
    const unsigned char* m_pEnd;
    int m_bClob;
    bool m_bEscapePending;
};

class CAdp {
public:
    explicit CAdp(const DB_SPECIAL_STRINGS* special);
    ~CAdp();
    CAdp(const CAdp&) = delete;
    CAdp& operator=(const CAdp&) = delete;

    void ProcessObject(CVpiTrace* trace, CVpiStream* stream, Column_Def* chain, OCIEnv* env, OCIError* err,
                       OCISvcCtx* svc, void* instance, short* indicator, short nullInd, OCIType* type);
    int ProcessStream(CVpiTrace* trace, CVpiStream* stream, Column_Def* chain, OCIEnv* env, OCIError* err,
                      OCISvcCtx* svc, void*& instance, short*& indicator, short& nullInd, OCIType* type);
    // Runs ProcessStream over the caller's buffer in the internal stream;
    // *consumed gets the bytes read.
    int ProcessBuffer(CVpiTrace* trace, const void* buffer, unsigned long length, Column_Def* chain, OCIEnv* env,
                      OCIError* err, OCISvcCtx* svc, void*& instance, short*& indicator, short& nullInd,
                      OCIType* type, unsigned long* consumed);
    void WriteLobs(CVpiTrace* trace, const char* select);
    // Releases what the context holds of the root (destroy time).
    void ReleaseAll(CVpiTrace* trace);

    // ---- context ----
    int _Init(CVpiTrace* trace, CVpiStream* stream, OCIEnv* env, OCIError* err, OCISvcCtx* svc, Column_Def* chain);
    void _OraCheck(sword status, const char* call, const char* method);

    // ---- element tree ----
    void _BuildElementTree(CAdpElement* node, Column_Def*& def);
    void _RebuildTree();
    void _ReleaseLeftovers();
    bool _IsNestedColl(CAdpElement* node);
    void _DeleteElementAndAfter(CAdpElement* node);
    void _ReleaseElement(CAdpElement* node);
    void _ReleaseIterator(CAdpElement* node);
    void _ReleaseSubtree(CAdpElement* node);
    static bool _IsObjectDef(const Column_Def* d) { return d && (d->wFlags & ADP_COL_OBJECT); }
    static bool _IsCollValueDef(const Column_Def* d) {
        return _IsObjectDef(d) && d->pNext && d->pNext->nCollItem;
    }
    static bool _IsItemDef(const Column_Def* d) { return d && d->nCollItem; }

    // ---- text stream ----
    void _WriteStream(CAdpElement* node, int null);
    void _OraFieldToStream(CAdpElement* node);
    size_t _WriteStringAddRelease(const void* data, size_t length, int escape);
    void _ReadStream(CAdpElement* node);
    int64_t _ReadElementSize();
    void _OraStreamToField(CAdpElement* node, int64_t length);
    // The steps of _OraStreamToField: the check of the field's kind (and a
    // DATE's format), a null, a RAW's or BLOB's count, and the reader of
    // each kind.
    const char* _OraFieldFormat(const Column_Def* d, int64_t length);
    void _OraNullField(CAdpElementData& e);
    int64_t _OraReadCount(int64_t length, bool raw);
    void _OraTextField(CAdpElementData& e, int64_t length);
    void _OraNumberField(CAdpElementData& e, int64_t length);
    void _OraDateField(CAdpElementData& e, int64_t length, const char* dateFmt);
    void _OraRawField(CAdpElementData& e, int64_t length);
    void _OraLobField(CAdpElementData& e, int64_t length);
    void _OraTimestampField(CAdpElementData& e, int64_t length);
    void _OraIntervalField(CAdpElementData& e, int64_t length);
    size_t _RemoveReleaseChars(char* data, size_t length);
    // Length of the special string beginning at data (0 when none), tested in
    // the order "[", "]", delimiter, release, terminator.
    size_t _SpecialAt(const unsigned char* data, size_t avail) const;

    // ---- OCI work ----
    void _DevelopOraObjects(CAdpElement* node, int read);
    void _OraGetChild(CAdpElement* elem, CAdpElement* parent);
    bool _OraGetNextCollItem(CAdpElement* item, CAdpElement* coll);
    void _OraEmptyColl(CAdpElement* coll);
    void _OraCreateObject(CAdpElement* elem);
    void _OraSetIndicator(CAdpElement* elem, CAdpElement* parent, int present);
    void _OraAddCollItem(CAdpElement* item, CAdpElement* coll);
    void _OraSelectObject(const char* select);
    void _ReadStreamLobs(CAdpElement* node);
    void _OraStreamToLobField(CAdpElement* elem);
    // Writes the blocks of one page of a LOB value; piece state in *pending.
    struct LobPieces {
        const void* pData = nullptr;  // block held back until the next one shows
        unsigned long nSize = 0;
        bool bStarted = false;        // a first piece was written
        bool bHeld = false;
    };
    unsigned long _OraWriteLobElementFromPage(OCILobLocator* locator, const void* data, unsigned long length,
                                              LobPieces& pieces, int clob, bool lastPage, bool& escaped);
    unsigned long _OraWriteLobPiece(OCILobLocator* locator, const void* data, unsigned long length, ub1 piece);
    OCIType* _OraTypeByName(const char* typeName);

    // Fields, in order.
    CVpiTrace* m_pTrace;
    CVpiStream* m_pStream;
    OCIEnv* m_pEnv;
    OCIError* m_pErr;
    OCISvcCtx* m_pSvc;
    Column_Def* m_pChain;
    Column_Def m_pseudoRoot;
    CAdpElement m_root;
    int m_bLobPending;
    CVpiStream m_stream;
    CVpiTrace m_trace;
    char m_szDelimiter[ADP_SPECIAL_MAX];
    size_t m_nDelimiterLen;
    char m_szTerminator[ADP_SPECIAL_MAX];
    size_t m_nTerminatorLen;
    char m_szRelease[1];
    size_t m_nReleaseLen;
    char m_szReadBuf[ADP_READ_BUFFER + 1];
    const char* m_stopA[4];
    size_t m_lenA[4];
    const char* m_stopB[6];
    size_t m_lenB[6];
    // Set by a text-to-object call, cleared by object to text: only the
    // stream and tree of the former serve the second LOB pass.
    bool m_bLobSource;
};

#endif
