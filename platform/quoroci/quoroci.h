/* quoroci.h - the client-interface calls of our database client layer
 * (libquoroci): environment and handles, statements with prepare, execute
 * and define of objects, type descriptors by name, object instances with
 * null-indicator structures, attributes, collections and iterators, strings,
 * raws, numbers with format masks, dates, timestamps, intervals, LOBs and
 * error records.  The data live in an in-memory object store per environment
 * (see quorocistore.h for the calls that fill it).
 *
 * Type codes: the layer uses one set of codes for attribute types, object
 * creation and defines (the SQLT codes listed below). */
#ifndef QUOROCI_H
#define QUOROCI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t  sword;
typedef int32_t  sb4;
typedef uint32_t ub4;
typedef int16_t  sb2;
typedef uint16_t ub2;
typedef int8_t   sb1;
typedef uint8_t  ub1;
typedef unsigned int uword;
typedef int      boolean;
typedef unsigned char OraText;
typedef sb2 OCIInd;
typedef ub2 OCITypeCode;
typedef ub2 OCIDuration;

/* Opaque handles and descriptors. */
typedef struct OCIEnv OCIEnv;
typedef struct OCIError OCIError;
typedef struct OCISvcCtx OCISvcCtx;
typedef struct OCIStmt OCIStmt;
typedef struct OCIDefine OCIDefine;
typedef struct OCISnapshot OCISnapshot;
typedef struct OCIType OCIType;
typedef struct OCIString OCIString;
typedef struct OCIRaw OCIRaw;
typedef struct OCIColl OCIColl;
typedef struct OCIIter OCIIter;
typedef struct OCIDateTime OCIDateTime;
typedef struct OCIInterval OCIInterval;
typedef struct OCILobLocator OCILobLocator;

/* A NUMBER value: 22 bytes, held in place inside instances. */
typedef struct OCINumber {
    ub1 OCINumberPart[22];
} OCINumber;

/* A DATE value, held in place inside instances. */
typedef struct OCIDate {
    sb2 OCIDateYYYY;
    ub1 OCIDateMM;
    ub1 OCIDateDD;
    ub1 OCIDateHH;
    ub1 OCIDateMI;
    ub1 OCIDateSS;
    ub1 OCIDateReserved;
} OCIDate;

/* Status of every call. */
#define OCI_SUCCESS              0
#define OCI_SUCCESS_WITH_INFO    1
#define OCI_NEED_DATA           99
#define OCI_NO_DATA            100
#define OCI_ERROR               -1
#define OCI_INVALID_HANDLE      -2
#define OCI_STILL_EXECUTING  -3123
#define OCI_CONTINUE        -24200

/* Handle types. */
#define OCI_HTYPE_ENV     1
#define OCI_HTYPE_ERROR   2
#define OCI_HTYPE_SVCCTX  3
#define OCI_HTYPE_STMT    4

#define OCI_DEFAULT       0
#define OCI_NTV_SYNTAX    1
#define OCI_DURATION_DEFAULT 8
#define OCI_TYPEGET_HEADER 0
#define OCI_OBJECTFREE_FORCE 1
#define SQLCS_IMPLICIT    1

#define OCI_ONE_PIECE     0
#define OCI_FIRST_PIECE   1
#define OCI_NEXT_PIECE    2
#define OCI_LAST_PIECE    3

#define OCI_IND_NOTNULL   0
#define OCI_IND_NULL     -1

/* Type codes (attribute types, object creation, defines). */
#define SQLT_CHR          1   /* VARCHAR2 */
#define SQLT_NUM          2   /* NUMBER */
#define SQLT_LNG          8   /* LONG */
#define SQLT_DAT         12   /* DATE */
#define SQLT_BIN         23   /* RAW */
#define SQLT_LBI         24   /* LONG RAW */
#define SQLT_LVC         94   /* LONG VARCHAR */
#define SQLT_AFC         96   /* CHAR */
#define SQLT_NTY        108   /* named object type */
#define SQLT_REF        110
#define SQLT_CLOB       112
#define SQLT_BLOB       113
#define SQLT_BFILE      114
#define SQLT_NCO        122   /* named collection */
#define SQLT_TIMESTAMP     187
#define SQLT_TIMESTAMP_TZ  188
#define SQLT_INTERVAL_YM   189
#define SQLT_INTERVAL_DS   190
#define SQLT_TIMESTAMP_LTZ 232

/* Environment and handles. */
sword OCIEnvCreate(OCIEnv** envp, ub4 mode, void* ctxp, void* malocfp, void* ralocfp,
                   void* mfreefp, size_t xtramem_sz, void** usrmempp);
sword OCIHandleAlloc(const void* parenth, void** hndlpp, ub4 type, size_t xtramem_sz,
                     void** usrmempp);
sword OCIHandleFree(void* hndlp, ub4 type);
/* Diagnostic record recordno (from 1) of an error (type 2) or environment
 * (type 1) handle; OCI_NO_DATA past the last record. */
sword OCIErrorGet(void* hndlp, ub4 recordno, OraText* sqlstate, sb4* errcodep, OraText* bufp,
                  ub4 bufsiz, ub4 type);

/* Statements. */
sword OCIStmtPrepare(OCIStmt* stmtp, OCIError* errhp, const OraText* stmt, ub4 stmt_len,
                     ub4 language, ub4 mode);
sword OCIStmtExecute(OCISvcCtx* svchp, OCIStmt* stmtp, OCIError* errhp, ub4 iters, ub4 rowoff,
                     const OCISnapshot* snap_in, OCISnapshot* snap_out, ub4 mode);
sword OCIDefineByPos(OCIStmt* stmtp, OCIDefine** defnpp, OCIError* errhp, ub4 position,
                     void* valuep, sb4 value_sz, ub2 dty, void* indp, ub2* rlenp, ub2* rcodep,
                     ub4 mode);
sword OCIDefineObject(OCIDefine* defnp, OCIError* errhp, const OCIType* type, void** pgvpp,
                      ub4* pvszsp, void** indpp, ub4* indszp);

/* Types and objects. */
sword OCITypeByName(OCIEnv* env, OCIError* err, const OCISvcCtx* svc, const OraText* schema_name,
                    ub4 s_length, const OraText* type_name, ub4 t_length,
                    const OraText* version_name, ub4 v_length, OCIDuration pin_duration,
                    ub4 get_option, OCIType** tdo);
sword OCIObjectNew(OCIEnv* env, OCIError* err, const OCISvcCtx* svc, OCITypeCode typecode,
                   OCIType* tdo, void* table, OCIDuration duration, boolean value,
                   void** instance);
sword OCIObjectFree(OCIEnv* env, OCIError* err, void* instance, ub2 flags);
sword OCIObjectUnpin(OCIEnv* env, OCIError* err, void* object);
sword OCIObjectGetInd(OCIEnv* env, OCIError* err, void* instance, void** null_struct);
sword OCIObjectGetAttr(OCIEnv* env, OCIError* err, void* instance, void* null_struct,
                       OCIType* tdo, const OraText** names, const ub4* lengths, ub4 name_count,
                       const ub4* indexes, ub4 index_count, OCIInd* attr_null_status,
                       void** attr_null_struct, void** attr_value, OCIType** attr_tdo);
sword OCIObjectSetAttr(OCIEnv* env, OCIError* err, void* instance, void* null_struct,
                       OCIType* tdo, const OraText** names, const ub4* lengths, ub4 name_count,
                       const ub4* indexes, ub4 index_count, OCIInd null_status,
                       const void* attr_null_struct, const void* attr_value);

/* Collections.  Element values are addressed as attributes are: a NUMBER or
 * DATE in place, an object by its instance, any pointer-valued element
 * (string, raw, LOB, datetime, interval, collection) by the slot holding it.
 * OCICollAppend takes an object or a NUMBER/DATE by address, a pointer-valued
 * element by the pointer itself (a collection by the slot holding it). */
sword OCICollSize(OCIEnv* env, OCIError* err, const OCIColl* coll, sb4* size);
sword OCICollTrim(OCIEnv* env, OCIError* err, sb4 trim_num, OCIColl* coll);
sword OCICollAppend(OCIEnv* env, OCIError* err, const void* elem, const void* elemind,
                    OCIColl* coll);
sword OCICollGetElem(OCIEnv* env, OCIError* err, const OCIColl* coll, sb4 index,
                     boolean* exists, void** elem, void** elemind);
sword OCIIterCreate(OCIEnv* env, OCIError* err, const OCIColl* coll, OCIIter** itr);
sword OCIIterDelete(OCIEnv* env, OCIError* err, OCIIter** itr);
sword OCIIterNext(OCIEnv* env, OCIError* err, OCIIter* itr, void** elem, void** elemind,
                  boolean* eoc);

/* Strings and raws: a null *str is allocated; contents up to the smaller
 * size are kept on a resize. */
sword OCIStringResize(OCIEnv* env, OCIError* err, ub4 new_size, OCIString** str);
sword OCIStringAssignText(OCIEnv* env, OCIError* err, const OraText* rhs, ub4 rhs_len,
                          OCIString** lhs);
OraText* OCIStringPtr(OCIEnv* env, const OCIString* vs);
ub4 OCIStringSize(OCIEnv* env, const OCIString* vs);
sword OCIRawResize(OCIEnv* env, OCIError* err, ub4 new_size, OCIRaw** raw);
sword OCIRawAssignBytes(OCIEnv* env, OCIError* err, const ub1* rhs, ub4 rhs_len, OCIRaw** lhs);
ub1* OCIRawPtr(OCIEnv* env, const OCIRaw* raw);
ub4 OCIRawSize(OCIEnv* env, const OCIRaw* raw);

/* Numbers.  Format masks: optional FM, S, 9, 0, one '.', ',' groups. */
sword OCINumberToText(OCIError* err, const OCINumber* number, const OraText* fmt, ub4 fmt_length,
                      const OraText* nls_params, ub4 nls_p_length, ub4* buf_size, OraText* buf);
sword OCINumberFromText(OCIError* err, const OraText* str, ub4 str_length, const OraText* fmt,
                        ub4 fmt_length, const OraText* nls_params, ub4 nls_p_length,
                        OCINumber* number);
/* rsl_length 4 (float), 8 (double) or 16 (long double). */
sword OCINumberToReal(OCIError* err, const OCINumber* number, uword rsl_length, void* rsl);
sword OCINumberFromReal(OCIError* err, const void* rnum, uword rnum_length, OCINumber* number);
sword OCINumberFromInt(OCIError* err, const void* inum, uword inum_length, uword inum_s_flag,
                       OCINumber* number);

/* Dates and timestamps.  Format elements: YYYY YY MM MON DD HH24 MI SS FF
 * TZR TZD and the separators - / : . , and space. */
sword OCIDateToText(OCIError* err, const OCIDate* date, const OraText* fmt, ub1 fmt_length,
                    const OraText* lang_name, ub4 lang_length, ub4* buf_size, OraText* buf);
sword OCIDateFromText(OCIError* err, const OraText* date_str, ub4 d_str_length, const OraText* fmt,
                      ub1 fmt_length, const OraText* lang_name, ub4 lang_length, OCIDate* date);
sword OCIDateTimeToText(void* hndl, OCIError* err, const OCIDateTime* date, const OraText* fmt,
                        ub1 fmt_length, ub1 fsprec, const OraText* lang_name, size_t lang_length,
                        ub4* buf_size, OraText* buf);
sword OCIDateTimeFromText(void* hndl, OCIError* err, const OraText* date_str, size_t dstr_length,
                          const OraText* fmt, ub1 fmt_length, const OraText* lang_name,
                          size_t lang_length, OCIDateTime* datetime);

/* Intervals: year-to-month "+YY-MM", day-to-second "+DD HH:MI:SS.FF". */
sword OCIIntervalToText(void* hndl, OCIError* err, const OCIInterval* inter, ub1 lfprec,
                        ub1 fsprec, OraText* buffer, size_t buflen, size_t* resultlen);
sword OCIIntervalFromText(void* hndl, OCIError* err, const OraText* inpstring, size_t str_len,
                          OCIInterval* result);

/* LOBs (lengths and offsets in bytes, offsets from 1). */
typedef sb4 (*OCICallbackLobRead)(void* ctxp, const void* bufp, ub4 len, ub1 piece);
typedef sb4 (*OCICallbackLobWrite)(void* ctxp, void* bufp, ub4* lenp, ub1* piece);
sword OCILobGetLength(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp, ub4* lenp);
sword OCILobRead(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp, ub4* amtp, ub4 offset,
                 void* bufp, ub4 bufl, void* ctxp, OCICallbackLobRead cbfp, ub2 csid, ub1 csfrm);
/* Piecewise writing: OCI_FIRST_PIECE and OCI_NEXT_PIECE return OCI_NEED_DATA,
 * OCI_LAST_PIECE ends the sequence with *amtp the total written. */
sword OCILobWrite(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp, ub4* amtp, ub4 offset,
                  void* bufp, ub4 buflen, ub1 piece, void* ctxp, OCICallbackLobWrite cbfp,
                  ub2 csid, ub1 csfrm);

#ifdef __cplusplus
}
#endif

#endif
