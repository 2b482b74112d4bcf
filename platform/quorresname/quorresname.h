/* quorresname.h - resource-name aliases.
 *
 * An alias file names resources (directories, files, adapter commands,
 * database connections) once; texts refer to them as ${NAME}. The format is
 * described in platform/quorresname/README.md. A table is safe to use from
 * several threads; an update replaces its contents at once. */
#ifndef QUORRESNAME_H
#define QUORRESNAME_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RESALIASTABLE RESALIASTABLE;

/* Error words of the load and update calls. */
#define RESALIAS_OK         0
#define RESALIAS_ERR_FILE   1   /* the file cannot be read */
#define RESALIAS_ERR_SYNTAX 2   /* a line is malformed (see the options) */
#define RESALIAS_ERR_MEMORY 3

/* Load options. */
#define RESALIAS_OPT_FILE_REQUIRED 0x1  /* a missing file is an error (else an empty table) */
#define RESALIAS_OPT_STRICT        0x2  /* a malformed line fails the load (else it is skipped, error word 2) */

/* LoadResourceNameAliases(file, options, &error, reserved): the table, or
 * NULL with *pError set. A table is returned with *pError 2 when malformed
 * lines were skipped. reserved is kept for the callers' forms (0 or 1). */
RESALIASTABLE* LoadResourceNameAliases(const char* file, int options, unsigned short* pError, int reserved);

/* Reads the file again (file NULL: the one loaded) and replaces the table's
 * contents; on any error the old contents stay. Returns 0 or the error word,
 * also stored in *pError (may be NULL). */
int UpdateResourceAliasTable(RESALIASTABLE* table, const char* file, unsigned short* pError);

void FreeResourceAliasTable(RESALIASTABLE* table);

/* ResolveCommandLineAlias(table, system file, text in, text out, masked out,
 *                         size, &kind, &failed, &resolved)
 * Replaces every ${NAME} of textIn by the alias's value (values may refer to
 * other aliases) and writes the result, zero-terminated, to textOut, which
 * may be textIn itself (resolution in place). Aliases of the system file's
 * own section come before the global ones; systemFile may be NULL.
 * maskedOut (NULL allowed; size bytes) gets the form for display, where the
 * values of secret aliases and password settings show as "********"; it is
 * empty when nothing was resolved. Logs and reports use only that form.
 * pKind (NULL allowed): the card kind, in and out: an alias bound to an
 * adapter sets it to that adapter's kind.
 * pFailed (NULL allowed): 1 when an alias is unknown, refers to itself, or
 * the result does not fit in size bytes; textOut then holds textIn unchanged.
 * pResolved (NULL allowed): 1 when at least one alias was replaced.
 * Returns 1 resolved, 0 nothing to resolve, -1 failed. */
int ResolveCommandLineAlias(RESALIASTABLE* table, const char* systemFile, const char* textIn, char* textOut,
                            char* maskedOut, int size, unsigned short* pKind, int* pFailed, int* pResolved);

/* Calls found(value, context) with the resolved value of every secret alias
 * of the table (those of every section), so that a caller can keep them out
 * of what it shows; values that cannot be resolved are left out.  The
 * number of values. */
int ListResourceSecrets(RESALIASTABLE* table, void (*found)(const char* value, void* context), void* context);

#ifdef __cplusplus
}
#endif

#endif
