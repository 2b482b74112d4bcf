/* quorocistore.h - filling and inspecting the in-memory object store behind
 * libquoroci, and making chosen calls fail.  Used by tests and tools; the
 * client calls themselves are in quoroci.h. */
#ifndef QUOROCISTORE_H
#define QUOROCISTORE_H

#include "quoroci.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One attribute of an object type: name, type code, and for an object or a
 * collection attribute the type name ("SCHEMA.NAME" or "NAME"). */
typedef struct QUOROCI_ATTR {
    const char* pszName;
    ub2 nTypeCode;
    const char* pszTypeName;
} QUOROCI_ATTR;

/* Schema used when a look-up names none ("QUOR" unless changed). */
sword quorociSetDefaultSchema(OCIEnv* env, const char* schema);
/* Object type schema.name (schema null: the default) with its attributes. */
sword quorociDefineObjectType(OCIEnv* env, const char* schema, const char* name,
                              const QUOROCI_ATTR* attrs, ub4 count);
/* Collection type with its element type code (and element type name for
 * objects and collections). */
sword quorociDefineCollectionType(OCIEnv* env, const char* schema, const char* name,
                                  ub2 elemTypeCode, const char* elemTypeName);
/* SQLT_NTY or SQLT_NCO for a type descriptor, 0 for none. */
ub2 quorociTypeCode(const OCIType* tdo);
/* Current pin count of a type descriptor. */
int quorociTypePinCount(const OCIType* tdo);

/* Stores a deep copy of an object or collection instance as the row that the
 * statement text selects (replacing an earlier one).  LOBs of the copy get
 * storage of their own, as a database row's LOB columns would. */
sword quorociStoreRow(OCIEnv* env, const char* selectText, const void* instance);
/* The stored row of a statement text, or null. */
void* quorociStoredRow(OCIEnv* env, const char* selectText);

/* A service context is connected from allocation; when disconnected every
 * statement execution fails with ORA-03114. */
sword quorociSetConnected(OCISvcCtx* svc, int connected);

/* Makes the (skip+1)-th next call of the named function (e.g.
 * "OCIObjectGetAttr") return status without doing its work, leaving count
 * diagnostic records codes[i] / texts[i] (texts may be null) on the error
 * handle of the call (the environment when the call has none). */
sword quorociInjectFailure(OCIEnv* env, const char* call, ub4 skip, sword status, ub4 count,
                           const sb4* codes, const char* const* texts);
void quorociClearFailures(OCIEnv* env);

/* Number of calls made to the named function on this environment. */
ub4 quorociCallCount(OCIEnv* env, const char* call);
/* Instances (objects, collections, standalone scalars) alive in the object
 * cache, and iterators not deleted. */
ub4 quorociLiveInstances(OCIEnv* env);
ub4 quorociLiveIterators(OCIEnv* env);

/* Log of OCILobWrite calls since the environment was made: entry index ->
 * piece code, amount passed in and buffer length.  Returns 0 or OCI_NO_DATA. */
ub4 quorociLobWriteCount(OCIEnv* env);
sword quorociLobWriteEntry(OCIEnv* env, ub4 index, ub1* piece, ub4* amountIn, ub4* bufLen);

/* Number helpers for tests: text in plain decimal notation. */
sword quorociNumberFromDecimal(OCINumber* number, const char* text);
/* Writes the plain decimal text of a number (at least 48 bytes). */
sword quorociNumberToDecimal(const OCINumber* number, char* buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
