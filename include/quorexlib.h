/*
 * The exit-library table: the process-wide cache of the functions that map
 * runs call in shared libraries loaded at run time (exits, library adapters,
 * map-function libraries).  One entry per (library, function) pair ever
 * asked for, kept until the process ends; a library that several entries
 * name is opened once and its handle shared.  Names match exactly, with
 * case.  Every access to the table is made under gmtExit; the functions
 * themselves are called outside it.
 */
#ifndef QUOR_QUOREXLIB_H
#define QUOR_QUOREXLIB_H

#include <stddef.h>
#include <stdint.h>

#include "exitcall.h"
#include "maprun.h"
#include "quorsem.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EXIT_LIBRARY_LEN 260    /* library path: at most 259 characters */
#define EXIT_FUNCTION_LEN 40    /* function name: at most 39 characters */

/* One bound function. */
typedef struct EXITENTRY {
    LPFN_EXIT_CALL lpfnFunction;       /* what dlsym returned */
    void          *hLibrary;           /* the dlopen handle */
    int32_t        bShared;            /* 1: the handle is an earlier entry's */
    char           szLibrary[EXIT_LIBRARY_LEN];   /* as given to dlopen */
    char           szFunction[EXIT_FUNCTION_LEN]; /* as given to dlsym */
} EXITENTRY;

extern EXITENTRY *pExit;          /* nExitCnt entries; indexes never change */
extern int32_t nExitCnt;
extern CRITICAL_SECTION gmtExit;  /* guards pExit and nExitCnt */
/* GetExitFunction, for launcher code that binds functions through it (set
 * at launcher start-up). */
extern void *(*lpfnExitFn)(const char *library, const char *function);
/* The process-wide deferred-cleanup list; its array is freed at exit. */
extern MAPOBJECTLIST ac;

/* Empties the table; 1. */
int InitLibExit(void);
/* The index of the entry for the pair, added when absent; -1 when it cannot
 * be added (a name that does not fit or holds a control character, a
 * library that does not open, a function it does not export). */
int FindExit(const char *library, const char *function);
/* As FindExit, the entry's function address (NULL: not found). */
void *GetExitFunction(const char *library, const char *function);
/* As FindExit, with the function address into *function (may be NULL). */
int FindExitFunction(const char *library, const char *function, LPFN_EXIT_CALL *address);
/* Why the calling thread's last FindExitFunction failed, in words: the
 * loader's error, the missing function ("" when none failed). */
const char *ExitBindFailureText(void);
/* The function of entry index, read under gmtExit; NULL for an index that
 * is not in the table. */
LPFN_EXIT_CALL ExitFunctionAt(int index);
/* Adds one entry; 1, or 0 with the table unchanged.  Only with gmtExit held. */
int AllocExit(const char *library, const char *function);
/* Closes the library handle of table[index]; 1 when dlclose succeeded. */
int FreeLibrary(EXITENTRY *table, int index);
/* Process-exit handler: frees the list ac, closes every library once and
 * empties the table; while a map runs (one that called exit in a library
 * function, or one the stop could not end) the libraries stay loaded: the
 * process's end never waits for a run. */
void FreeLibExit(void);

/* The library-function calls in progress, for the stop and for the end of
 * the process: LibraryCallBegin before the call (the map's path, the
 * library, the function; a token, -1 when the table is full) and
 * LibraryCallEnd with the token after it. */
int LibraryCallBegin(const char *map, const char *library, const char *function);
void LibraryCallEnd(int token);
/* The calls in progress, each "library function F (map M)", joined by "; "
 * into out (cut at size); their count. */
int LibraryCallsInProgress(char *out, size_t size);
/* The calling thread's call in progress, as above; 0 when it is in none. */
int CurrentLibraryCall(char *out, size_t size);

/* The file under which an adapter's library is loaded: "lib", the base
 * name that the adapter table gives (e.g. "q7gzip") and ".so", in the
 * directory of the product's libraries (the bare name, for the loader's
 * search path, when it is not there).  1, or 0 (out empty) when the adapter
 * has no library or the name does not fit. */
int AdapterLibraryFile(unsigned short adapterType, char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
