// quoradp.cpp - the conversion context, its construction and per-call set-up,
// the flat adp* entries, the class-level Adp* entries and the OCI helpers.
#include "adp.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

// Builds the conversion context CAdp, prepares it for each call and exposes it through two layers
// of entry functions. Both layers check their pointers and then call the context; the extern "C"
// layer turns exceptions into integer codes, while the class-level layer lets them reach the
// caller. The constructor fixes the special characters for the life of the context, and _Init then
// stores the trace, stream, OCI handles and column chain of the current call. _OraCheck and the
// final release work from those stored values. A failed OCI status is logged as text first and
// then becomes an exception.
extern "C" const VPI_ERR_MSG gAdpErrLookup[3] = {
    {ADP_ERR_UNSUPPORTED, "Unsupported data type"},
    {ADP_ERR_RELEASE_POS, "Invalid relese character position"},
    {ADP_ERR_FORMAT, "Bad format string"},
};

namespace {

// The count 3 must follow the size of gAdpErrLookup. Codes without a table row, such as
// ADP_ERR_NULL, are raised through here as well.
[[noreturn]] void Raise(int code, const char* method) { throw CVpiException(code, method, gAdpErrLookup, 3); }

// Length from a 4-byte decimal field: digits only, nothing read past the
// field; -1 when the field holds no number.
int FieldLength(const char* field) {
    // Blanks may surround the digits: "12  " gives 12 and " 7" with a closing NUL gives 7. Four
    // blanks give -1, and four digits reach at most 9999, so n cannot overflow.
    int i = 0, n = 0, digits = 0;
    while (i < 4 && field[i] == ' ') ++i;
    for (; i < 4 && field[i] >= '0' && field[i] <= '9'; ++i, ++digits) n = n * 10 + (field[i] - '0');
    if (!digits) return -1;
    while (i < 4 && field[i] == ' ') ++i;
    // Once the digits and blanks are over, only a NUL may follow inside the field. "1 2 " stops at
    // the 2 and is refused instead of being read as 1.
    if (i < 4 && field[i] != '\0') return -1;
    return n;
}

}  // namespace

// A null special selects the built-in delimiter, terminator and release character. Otherwise all
// three come from the caller, and an unusable set raises ADP_ERR_FORMAT, so no context comes into
// being.
CAdp::CAdp(const DB_SPECIAL_STRINGS* special)
    : m_pTrace(nullptr), m_pStream(nullptr), m_pEnv(nullptr), m_pErr(nullptr), m_pSvc(nullptr), m_pChain(nullptr),
      m_bLobPending(0), m_bLobSource(false) {
    CVpiTraceFunc tf("CAdp::CAdp", -2, nullptr);
    memset(m_szDelimiter, 0, sizeof m_szDelimiter);
    memset(m_szTerminator, 0, sizeof m_szTerminator);
    if (special) {
        // An unreadable length arrives as -1 and is refused by the same range test as 0 or an
        // oversized value.
        int dl = FieldLength(special->szDelimiterLen);
        int tl = FieldLength(special->szTerminatorLen);
        // Lengths outside 1..32 would read past the copied bytes or make the
        // element scan stop at every byte.
        if (dl < 1 || dl > ADP_SPECIAL_MAX || tl < 1 || tl > ADP_SPECIAL_MAX) Raise(ADP_ERR_FORMAT, "CAdp::CAdp");
        // The full ADP_SPECIAL_MAX bytes are copied whatever the length says. The stored lengths
        // decide how many of them count, and no closing NUL is relied on.
        memcpy(m_szDelimiter, special->szDelimiter, ADP_SPECIAL_MAX);
        memcpy(m_szTerminator, special->szTerminator, ADP_SPECIAL_MAX);
        m_szRelease[0] = special->cRelease;
        m_nDelimiterLen = static_cast<size_t>(dl);
        m_nTerminatorLen = static_cast<size_t>(tl);
        // The specials must be told apart from one another.
        bool same = (dl == tl && memcmp(m_szDelimiter, m_szTerminator, dl) == 0) ||
                    (dl == 1 && m_szDelimiter[0] == m_szRelease[0]) ||
                    (tl == 1 && m_szTerminator[0] == m_szRelease[0]) || m_szRelease[0] == ADP_GROUP_START[0] ||
                    m_szRelease[0] == ADP_GROUP_END[0];
        if (same) Raise(ADP_ERR_FORMAT, "CAdp::CAdp");
    } else {
        memcpy(m_szDelimiter, ADP_DELIMITER, 1);
        m_nDelimiterLen = 1;
        memcpy(m_szTerminator, ADP_DEFAULT_TERMINATOR, 2);
        m_nTerminatorLen = 2;
        m_szRelease[0] = ADP_DEFAULT_RELEASE[0];
    }
    m_nReleaseLen = 1;
    memset(m_szReadBuf, 0, sizeof m_szReadBuf);

    // Each stop list pairs a string with its length and ends with a null pointer. The B list adds
    // the group start and the terminator to what A holds. The delimiter and terminator entries
    // point into this object's own arrays, so a bytewise copy of the context would still refer to
    // the original.
    m_stopA[0] = m_szRelease;     m_lenA[0] = m_nReleaseLen;
    m_stopA[1] = ADP_GROUP_END;   m_lenA[1] = 1;
    m_stopA[2] = m_szDelimiter;   m_lenA[2] = m_nDelimiterLen;
    m_stopA[3] = nullptr;         m_lenA[3] = 0;
    m_stopB[0] = m_szRelease;     m_lenB[0] = m_nReleaseLen;
    m_stopB[1] = ADP_GROUP_END;   m_lenB[1] = 1;
    m_stopB[2] = m_szDelimiter;   m_lenB[2] = m_nDelimiterLen;
    m_stopB[3] = ADP_GROUP_START; m_lenB[3] = 1;
    m_stopB[4] = m_szTerminator;  m_lenB[4] = m_nTerminatorLen;
    m_stopB[5] = nullptr;         m_lenB[5] = 0;

    // The root element needs a definition before any chain is known, so it gets this zeroed one,
    // marked as an object. Its address stays fixed; _Init only changes its link and type code.
    memset(&m_pseudoRoot, 0, sizeof m_pseudoRoot);
    m_pseudoRoot.wFlags = ADP_COL_OBJECT;
    m_root.GetData().m_pDef = &m_pseudoRoot;
    m_root.GetData().m_nFlags |= ADP_ELEM_ROOT;
    tf.Success();
}

CAdp::~CAdp() {}

// Returns 1 when the chain differs from that of the previous call and 0 when it is the same. The
// comparison is by address and does not look at the definitions. The first successful call returns
// 1, because m_pChain starts as null.
int CAdp::_Init(CVpiTrace* trace, CVpiStream* stream, OCIEnv* env, OCIError* err, OCISvcCtx* svc,
                Column_Def* chain) {
    m_bLobPending = 0;
    // Falling back to the context's own trace keeps m_pTrace non-null for later logging.
    m_pTrace = trace ? trace : &m_trace;
    m_pStream = stream;
    // A null argument leaves the earlier handles and chain in place, although the trace, stream
    // and pending flag have already been replaced.
    if (!env || !err || !svc || !chain) Raise(ADP_ERR_NULL, "CAdp::_Init");
    m_pEnv = env;
    m_pErr = err;
    m_pSvc = svc;
    m_pseudoRoot.pNext = chain;
    // The first definition in the chain decides whether the root is treated as a collection or as
    // a plain object.
    m_pseudoRoot.nSqltCode = chain->nCollItem ? ADP_ROOT_COLLECTION : ADP_ROOT_OBJECT;
    if (chain != m_pChain) {
        m_pChain = chain;
        return 1;
    }
    return 0;
}

// Warnings such as OCI_SUCCESS_WITH_INFO are logged and raised too, since only OCI_SUCCESS returns
// early. The more specific result of the logging call is dropped: even a lost connection is raised
// as ADP_ERR_OCI.
void CAdp::_OraCheck(sword status, const char* call, const char* method) {
    if (status == OCI_SUCCESS) return;
    if (adpOraLogError(m_pTrace, m_pEnv, m_pErr, m_pSvc, call, status) != 0) Raise(ADP_ERR_OCI, method);
}

void CAdp::ReleaseAll(CVpiTrace* trace) {
    // Messages during the release go to this call's trace instead of the one kept from the last
    // conversion.
    m_pTrace = trace ? trace : &m_trace;
    if (!m_pEnv) return;  // never converted: nothing was made
    _ReleaseSubtree(&m_root);
}

// ---- OCI helpers ----

extern "C" int adpOraCheckConnection(OCIEnv* env, OCIError* err, OCISvcCtx* svc) {
    // Executing a trivial query makes the server answer. The calls use the caller's error handle,
    // so earlier diagnostics must be read from it before this function runs.
    static const char kProbe[] = "select 1 from dual";
    OCIStmt* stmt = nullptr;
    if (OCIHandleAlloc(env, reinterpret_cast<void**>(&stmt), OCI_HTYPE_STMT, 0, nullptr) != OCI_SUCCESS || !stmt)
        return ADP_ERR_NO_CONNECTION;
    int rc = 0;
    // The length leaves out the closing NUL. A failed prepare skips the execute, and zero
    // iterations run the query without fetching a row.
    if (OCIStmtPrepare(stmt, err, reinterpret_cast<const OraText*>(kProbe), sizeof kProbe - 1, OCI_NTV_SYNTAX,
                       OCI_DEFAULT) != OCI_SUCCESS ||
        OCIStmtExecute(svc, stmt, err, 0, 0, nullptr, nullptr, OCI_DEFAULT) != OCI_SUCCESS)
        rc = ADP_ERR_NO_CONNECTION;
    OCIHandleFree(stmt, OCI_HTYPE_STMT);
    return rc;
}

// Logs all available diagnostics for a failed call and reduces them to one return code. Success
// returns 0 without logging or contacting the server.
extern "C" int adpOraLogError(CVpiTrace* trace, OCIEnv* env, OCIError* err, OCISvcCtx* svc, const char* name,
                              int status) {
    if (status == OCI_SUCCESS) return 0;
    const char* kind = status == OCI_SUCCESS_WITH_INFO ? "Success with info"
                       : status == OCI_NO_DATA       ? "No data condition"
                                                     : "Error";
    if (!name) name = "";
    // The error handle is preferred and the environment is the fallback. With neither, the loop is
    // skipped and the generic text below is used.
    void* handle = err ? static_cast<void*>(err) : static_cast<void*>(env);
    ub4 type = err ? OCI_HTYPE_ERROR : OCI_HTYPE_ENV;
    int result = status;
    bool anyText = false;
    std::string msg;
    char buf[512];
    for (ub4 rec = 1; handle; ++rec) {
        memset(buf, 0, sizeof buf);
        sb4 code = 0;
        // Any status but success ends the records (an invalid handle would
        // otherwise be asked forever).
        if (OCIErrorGet(handle, rec, nullptr, &code, reinterpret_cast<OraText*>(buf), sizeof buf, type) !=
            OCI_SUCCESS)
            break;
        size_t n = strlen(buf);
        if (n && buf[n - 1] == '\n') buf[--n] = '\0';
        if (n) anyText = true;
        char line[640];
        if (rec == 1) {
            // The first record's code replaces the OCI status only if it came with text. An
            // OCI_ERROR whose first record is code 12154 therefore leaves result at 12154, which
            // the connection test below looks for.
            if (n) result = code;
            snprintf(line, sizeof line, "%s (%d) returned by %s, errcode=%d\n%s", kind, status, name, code, buf);
        } else {
            snprintf(line, sizeof line, "\n  Next errcode=%d\n%s", code, buf);
        }
        msg += line;
    }
    // Records without text do not count as information, so whatever the loop assembled is replaced
    // by a message chosen from the status.
    if (!anyText) {
        const char* text;
        switch (status) {
        case OCI_SUCCESS_WITH_INFO: text = "No extended error information available"; break;
        case OCI_NEED_DATA: text = "Need data"; break;
        case OCI_NO_DATA: text = "No data"; break;
        case OCI_CONTINUE: text = "Continue"; break;
        case OCI_STILL_EXECUTING: text = "Still executing"; break;
        case OCI_INVALID_HANDLE: text = "Invalid handle"; break;
        case OCI_ERROR: text = "Error"; break;
        default: text = "Unexpected condition encountered"; break;
        }
        char line[640];
        snprintf(line, sizeof line, "%s (%d) returned by %s\nORA-%d: %s", kind, status, name, status, text);
        msg = line;
        result = status;
    }
    // Passing the text as an argument keeps percent signs in server messages from being read as
    // format directives.
    if (trace) trace->Printf("%s", msg.c_str());
    // These two codes go back unchanged and skip the connection probe, so a direct caller can tell
    // them from the ADP_ERR values.
    if (result == 25228 || result == 25237) return result;
    // Code 12154 settles the matter without a probe. Every other status reaching this point,
    // warnings included, costs a query to the server. It runs after the records were collected
    // because it reuses err.
    if ((status == OCI_ERROR && result == 12154) || adpOraCheckConnection(env, err, svc) == ADP_ERR_NO_CONNECTION)
        return ADP_ERR_NO_CONNECTION;
    return ADP_ERR_OCI;
}

// ---- flat entries ----

namespace {

// Runs one flat entry: exceptions become codes, and none leaves the entry.
template <class Work>
int FlatEntry(const char* name, CVpiTrace* trace, Work&& work) {
    CVpiTraceFunc tf(name, -2, trace);
    int code = 0;
    try {
        // Success is marked only if the work returns; an exception jumps past it to the handlers.
        work();
        tf.Success();
        return 0;
    } catch (const CVpiException& e) {
        // The exception is handed on before the code is returned, since the integer alone would
        // lose the method name and message table.
        VpiSetLastException(e);
        code = e.GetCode();
    } catch (const std::bad_alloc&) {
        VpiSetLastException(CVpiException(ADP_ERR_MEMORY, name, gAdpErrLookup, 3));
        code = ADP_ERR_MEMORY;
    } catch (...) {
        VpiSetLastException(CVpiException(VPI_ERR_FAIL, name, gAdpErrLookup, 3));
        code = VPI_ERR_FAIL;
    }
    if (trace) trace->Printf("*ERR: in %s (%d)", name, tf.GetCode());
    return code;
}

}  // namespace

extern "C" int adpCreateContext(QUORADP** ppContext, CVpiTrace* pTrace, DB_SPECIAL_STRINGS* pSpecial) {
    return FlatEntry("adpCreateContext", pTrace, [&] {
        if (!ppContext) Raise(ADP_ERR_NULL, "adpCreateContext");
        // The nothrow form covers only a failed allocation. An exception from the constructor
        // still passes through, after the memory is freed, and becomes a code in FlatEntry. In
        // both cases *ppContext stays untouched.
        CAdp* p = new (std::nothrow) CAdp(pSpecial);
        if (!p) Raise(ADP_ERR_MEMORY, "adpCreateContext");
        *ppContext = p;
    });
}

extern "C" int adpDestroyContext(QUORADP* pContext, CVpiTrace* pTrace) {
    return FlatEntry("adpDestroyContext", pTrace, [&] {
        if (!pContext) Raise(ADP_ERR_NULL, "adpDestroyContext");
        // The context goes in any case; a failed release is still reported.
        std::unique_ptr<CAdp> ctx(pContext);
        // If this throws, ctx deletes the context while the exception leaves the lambda, before
        // FlatEntry turns it into a code. The caller must not use or destroy pContext again after
        // either result.
        ctx->ReleaseAll(pTrace);
    });
}

extern "C" int adpProcessObject(QUORADP* pContext, CVpiTrace* pTrace, CVpiStream* pStream, Column_Def** ppChain,
                                OCIEnv* env, OCIError* err, OCISvcCtx* svc, void* pInstance, short* pIndicator,
                                short nNullInd, OCIType* pType) {
    return FlatEntry("adpProcessObject", pTrace, [&] {
        if (!pContext || !pInstance || !pType || !pStream) Raise(ADP_ERR_NULL, "adpProcessObject");
        // A null ppChain is passed on as a null chain, which _Init refuses with ADP_ERR_NULL.
        pContext->ProcessObject(pTrace, pStream, ppChain ? *ppChain : nullptr, env, err, svc, pInstance,
                                pIndicator, nNullInd, pType);
    });
}

extern "C" int adpProcessStream(QUORADP* pContext, CVpiTrace* pTrace, CVpiStream* pStream, Column_Def** ppChain,
                                OCIEnv* env, OCIError* err, OCISvcCtx* svc, void** ppInstance, short** ppIndicator,
                                short* pNullInd, OCIType* pType, int* pLobPending) {
    return FlatEntry("adpProcessStream", pTrace, [&] {
        if (!pContext || !pStream || !ppInstance || !ppIndicator || !pNullInd || !pType)
            Raise(ADP_ERR_NULL, "adpProcessStream");
        int pending = pContext->ProcessStream(pTrace, pStream, ppChain ? *ppChain : nullptr, env, err, svc,
                                              *ppInstance, *ppIndicator, *pNullInd, pType);
        // The flag is optional and is written only when the conversion returns normally, so after
        // an error it keeps its old value.
        if (pLobPending) *pLobPending = pending;
    });
}

extern "C" int adpProcessBuffer(QUORADP* pContext, CVpiTrace* pTrace, const char** ppBuffer, unsigned long nLength,
                                Column_Def** ppChain, OCIEnv* env, OCIError* err, OCISvcCtx* svc, void** ppInstance,
                                short** ppIndicator, short* pNullInd, OCIType* pType, int* pLobPending) {
    return FlatEntry("adpProcessStream", pTrace, [&] {
        // A null buffer is acceptable only together with length 0, which means empty input.
        if (!pContext || !ppBuffer || (!*ppBuffer && nLength) || !ppInstance || !ppIndicator || !pNullInd ||
            !pType)
            Raise(ADP_ERR_NULL, "adpProcessStream");
        // The caller's pointer moves forward by this count only after success. With 100 bytes
        // given and 60 consumed it advances by 60; after an exception it stays where it was.
        unsigned long consumed = 0;
        int pending = pContext->ProcessBuffer(pTrace, *ppBuffer, nLength, ppChain ? *ppChain : nullptr, env, err,
                                              svc, *ppInstance, *ppIndicator, *pNullInd, pType, &consumed);
        if (pLobPending) *pLobPending = pending;
        *ppBuffer += consumed;
    });
}

extern "C" int adpWriteLobs(QUORADP* pContext, CVpiTrace* pTrace, const char* pszSelect) {
    return FlatEntry("adpWriteLobs", pTrace, [&] {
        if (!pContext || !pszSelect) Raise(ADP_ERR_NULL, "adpWriteLobs");
        pContext->WriteLobs(pTrace, pszSelect);
    });
}

// ---- class-level entries ----

void AdpProcessObject(QUORADP* pContext, CVpiTrace* pTrace, CVpiStream& stream, Column_Def*& pChain, OCIEnv* env,
                      OCIError* err, OCISvcCtx* svc, void* pInstance, short* pIndicator, short nNullInd,
                      OCIType* pType) {
    CVpiTraceFunc tf("AdpProcessObject", -2, pTrace);
    if (!pContext || !pInstance || !pType) Raise(ADP_ERR_NULL, "AdpProcessObject");
    // With no handler here, a CVpiException goes straight to the caller and the success mark is
    // skipped.
    pContext->ProcessObject(pTrace, &stream, pChain, env, err, svc, pInstance, pIndicator, nNullInd, pType);
    tf.Success();
}

int AdpProcessStream(QUORADP* pContext, CVpiTrace* pTrace, CVpiStream& stream, Column_Def*& pChain, OCIEnv* env,
                     OCIError* err, OCISvcCtx* svc, void*& pInstance, short*& pIndicator, short& nNullInd,
                     OCIType* pType) {
    CVpiTraceFunc tf("AdpProcessStream", -2, pTrace);
    if (!pContext || !pType) Raise(ADP_ERR_NULL, "AdpProcessStream");
    int pending = pContext->ProcessStream(pTrace, &stream, pChain, env, err, svc, pInstance, pIndicator, nNullInd,
                                          pType);
    tf.Success();
    return pending;
}

int AdpProcessBuffer(QUORADP* pContext, CVpiTrace* pTrace, const void* pBuffer, unsigned long nLength,
                     Column_Def*& pChain, OCIEnv* env, OCIError* err, OCISvcCtx* svc, void*& pInstance,
                     short*& pIndicator, short& nNullInd, OCIType* pType) {
    CVpiTraceFunc tf("AdpProcessBuffer", -2, pTrace);
    if (!pContext || !pType || (!pBuffer && nLength)) Raise(ADP_ERR_NULL, "AdpProcessBuffer");
    // The count stays local: pBuffer is passed by value, so this entry does not report how far the
    // input was read, unlike adpProcessBuffer.
    unsigned long consumed = 0;
    int pending = pContext->ProcessBuffer(pTrace, pBuffer, nLength, pChain, env, err, svc, pInstance, pIndicator,
                                          nNullInd, pType, &consumed);
    tf.Success();
    return pending;
}

void AdpWriteLobs(QUORADP* pContext, CVpiTrace* pTrace, const char* pszSelect) {
    CVpiTraceFunc tf("AdpProcessStreamWriteLobs", -2, pTrace);
    if (!pContext || !pszSelect) Raise(ADP_ERR_NULL, "AdpProcessStreamWriteLobs");
    pContext->WriteLobs(pTrace, pszSelect);
    tf.Success();
}
