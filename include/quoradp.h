/* quoradp.h - the Oracle object adapter libquoradp10g: one value of an object
 * type (objects, nested collections, LOBs, scalars) to and from the delimited
 * text stream, for callers outside the system.
 *
 * Calling order: adpCreateContext; per value adpProcessObject (object to
 * text) or adpProcessStream / adpProcessBuffer (text to a new object); when a
 * text-to-object call reports LOB-pending 1, store the new instance, then
 * call adpWriteLobs with a SELECT returning the stored object while the text
 * is still in the stream (or buffer); finally adpDestroyContext. */
#ifndef QUORADP_H
#define QUORADP_H

#include <stddef.h>
#include <stdint.h>

#include "quoroci.h"

#ifdef __cplusplus
class CVpiTrace;
class CVpiStream;
class CAdp;
typedef CAdp QUORADP;
#else
typedef struct CVpiTrace CVpiTrace;
typedef struct CVpiStream CVpiStream;
typedef struct QUORADP QUORADP;
#endif

/* Special strings handed over by the caller (137 bytes). */
typedef struct DB_SPECIAL_STRINGS {
    char szDelimiterLen[4];   /* delimiter length, decimal text */
    char szTerminatorLen[4];  /* terminator length, decimal text */
    char szDelimiter[64];     /* the first 32 bytes are used */
    char szTerminator[64];    /* the first 32 bytes are used */
    char cRelease;            /* release character */
} DB_SPECIAL_STRINGS;

/* One attribute definition of the caller's chain (1416 bytes). */
typedef struct Column_Def Column_Def;
struct Column_Def {
    unsigned char abReserved0[24];
    const char* pszName;          /* attribute name */
    int32_t nBinLength;           /* NUMBER as float: byte length; DATE text read: 9 */
    unsigned char abReserved1[4];
    int32_t nTextLength;          /* output size of DATE, TIMESTAMP and INTERVAL texts */
    unsigned char abReserved2[12];
    int32_t nPrecision;           /* NUMBER digits; INTERVAL leading precision */
    int16_t nScale;               /* NUMBER scale; fractional-second precision */
    unsigned char abReserved3[14];
    int16_t nSqltCode;            /* type code of the attribute */
    int16_t nExtType;             /* external type: 5 text, 4 float, 12 DATE */
    unsigned char abReserved4[264];
    uint16_t wFlags;              /* ADP_COL_* */
    unsigned char abReserved5[14];
    const char* pszTypeName;      /* "SCHEMA.TYPE" or "TYPE" of an object or item; may be null */
    int32_t nCollItem;            /* non-zero on the definition of a collection's item */
    unsigned char abReserved6[1036];
    Column_Def* pNext;            /* next definition */
};

#define ADP_COL_NESTED_COLL 0x0002
#define ADP_COL_OBJECT      0x1000
#define ADP_COL_LEVEL_END   0x2000
#define ADP_COL_INCLUDED    0x4000

/* Codes returned by the flat entries. */
#define ADP_ERR_NULL            -8
#define ADP_ERR_POSITION        -9
#define ADP_ERR_MEMORY         -10
#define ADP_ERR_NO_CONNECTION  -13
#define ADP_ERR_ELEMENT_SIZE   -18
#define ADP_ERR_LOB_END        -21
#define ADP_ERR_NO_PARENT      -22
#define ADP_ERR_HAS_PARENT     -23
#define ADP_ERR_OCI            -24
#define ADP_ERR_SMALL          -25
#define ADP_ERR_UNSUPPORTED  -1101
#define ADP_ERR_RELEASE_POS  -1102
#define ADP_ERR_FORMAT       -1103
#define ADP_ERR_GROUP            1

#ifdef __cplusplus
static_assert(sizeof(DB_SPECIAL_STRINGS) == 137, "DB_SPECIAL_STRINGS layout");
static_assert(offsetof(DB_SPECIAL_STRINGS, szDelimiter) == 8, "DB_SPECIAL_STRINGS layout");
static_assert(offsetof(DB_SPECIAL_STRINGS, szTerminator) == 72, "DB_SPECIAL_STRINGS layout");
static_assert(offsetof(DB_SPECIAL_STRINGS, cRelease) == 136, "DB_SPECIAL_STRINGS layout");
static_assert(sizeof(Column_Def) == 1416, "Column_Def layout");
static_assert(offsetof(Column_Def, pszName) == 24, "Column_Def layout");
static_assert(offsetof(Column_Def, nBinLength) == 32, "Column_Def layout");
static_assert(offsetof(Column_Def, nTextLength) == 40, "Column_Def layout");
static_assert(offsetof(Column_Def, nPrecision) == 56, "Column_Def layout");
static_assert(offsetof(Column_Def, nScale) == 60, "Column_Def layout");
static_assert(offsetof(Column_Def, nSqltCode) == 76, "Column_Def layout");
static_assert(offsetof(Column_Def, nExtType) == 78, "Column_Def layout");
static_assert(offsetof(Column_Def, wFlags) == 344, "Column_Def layout");
static_assert(offsetof(Column_Def, pszTypeName) == 360, "Column_Def layout");
static_assert(offsetof(Column_Def, nCollItem) == 368, "Column_Def layout");
static_assert(offsetof(Column_Def, pNext) == 1408, "Column_Def layout");
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VPI_ERR_MSG VPI_ERR_MSG;
/* Texts of the library's own codes -1101, -1102, -1103. */
extern const VPI_ERR_MSG gAdpErrLookup[3];

/* Each returns 0 or a negative code (1 for an unclosed group). */
int adpCreateContext(QUORADP** ppContext, CVpiTrace* pTrace, DB_SPECIAL_STRINGS* pSpecial);
int adpDestroyContext(QUORADP* pContext, CVpiTrace* pTrace);
int adpProcessObject(QUORADP* pContext, CVpiTrace* pTrace, CVpiStream* pStream, Column_Def** ppChain,
                     OCIEnv* env, OCIError* err, OCISvcCtx* svc, void* pInstance, short* pIndicator,
                     short nNullInd, OCIType* pType);
int adpProcessStream(QUORADP* pContext, CVpiTrace* pTrace, CVpiStream* pStream, Column_Def** ppChain,
                     OCIEnv* env, OCIError* err, OCISvcCtx* svc, void** ppInstance, short** ppIndicator,
                     short* pNullInd, OCIType* pType, int* pLobPending);
int adpProcessBuffer(QUORADP* pContext, CVpiTrace* pTrace, const char** ppBuffer, unsigned long nLength,
                     Column_Def** ppChain, OCIEnv* env, OCIError* err, OCISvcCtx* svc, void** ppInstance,
                     short** ppIndicator, short* pNullInd, OCIType* pType, int* pLobPending);
int adpWriteLobs(QUORADP* pContext, CVpiTrace* pTrace, const char* pszSelect);
/* Traces the diagnostics of a failed call; 0 for status 0, else an ORA code
 * (25228, 25237), -13 (connection unavailable) or -24. */
int adpOraLogError(CVpiTrace* pTrace, OCIEnv* env, OCIError* err, OCISvcCtx* svc, const char* pszCall,
                   int nStatus);
/* 0 when "select 1 from dual" executes, else -13. */
int adpOraCheckConnection(OCIEnv* env, OCIError* err, OCISvcCtx* svc);

#ifdef __cplusplus
}

/* Class-level entries: failures propagate as CVpiException. */
void AdpProcessObject(QUORADP* pContext, CVpiTrace* pTrace, CVpiStream& stream, Column_Def*& pChain, OCIEnv* env,
                      OCIError* err, OCISvcCtx* svc, void* pInstance, short* pIndicator, short nNullInd,
                      OCIType* pType);
int AdpProcessStream(QUORADP* pContext, CVpiTrace* pTrace, CVpiStream& stream, Column_Def*& pChain, OCIEnv* env,
                     OCIError* err, OCISvcCtx* svc, void*& pInstance, short*& pIndicator, short& nNullInd,
                     OCIType* pType);
int AdpProcessBuffer(QUORADP* pContext, CVpiTrace* pTrace, const void* pBuffer, unsigned long nLength,
                     Column_Def*& pChain, OCIEnv* env, OCIError* err, OCISvcCtx* svc, void*& pInstance,
                     short*& pIndicator, short& nNullInd, OCIType* pType);
void AdpWriteLobs(QUORADP* pContext, CVpiTrace* pTrace, const char* pszSelect);
#endif

#endif
