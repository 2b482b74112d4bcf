// Runtime environment, process-wide settings, the debug trace, console
// output and small string and file-name helpers of the runtime support.
#ifndef QUORUTIL_H
#define QUORUTIL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUOR_MAX_PATH 260            // buffers of directory names
#define QUOR_DBG_SIZE_MIN 524288     // trace size limit, bounds and default
#define QUOR_DBG_SIZE_MAX 10000000
#define QUOR_TRACE_LINE 1024         // one trace line with its NUL
#define QUOR_CTIMEMS_LEN 31          // "Thu Dec 17 09:24:33.123456 2026"
#define QUOR_CTIME_LEN 24            // "Thu Dec 17 09:24:33 2026"
#define QUOR_ENV_MSG_BUF 2000        // buffer of environment error texts

// Status codes of quorEnvSetup.
enum {
  QUOR_ERR_ENV_DEBUG = 165,     // ZYR_DEBUG / QUOR_DEBUG too long
  QUOR_ERR_ENV_FILELOCK = 166,  // ZYR_FILE_LOCKING / QUOR_FILE_LOCKING too long
  QUOR_ERR_ENV_TMPDIR = 167,    // ZYR_TMP_DIR too long or missing directory
  QUOR_ERR_ENV_HOMEDIR = 168    // ZYR_HOME_DIR unset, empty, too long, missing
};

// Settings, set by quorEnvSetup.
extern int gnQuorDoDebug;        // the debug trace is on
extern int gnQuorDoFileLocks;    // registry and cross-process locking are on
extern int32_t glMaxDebugFileSize;
extern char gszQuorTmpDir[QUOR_MAX_PATH];
extern char gszQuorHomeDir[QUOR_MAX_PATH];
extern char *gpszQuorTmpDir;     // -> gszQuorTmpDir
extern char *gpszQuorHomeDir;    // -> gszQuorHomeDir

// Process identity, set by the start-up code before anything here is used.
extern int gpidNo;
extern int gnUidNo;

// Process descriptors, -1 while closed (the openers are in ldebug.h).
extern int ghQuorDebugInfo;   // debug trace
extern int ghQuorAbortLog;    // <tmp>/zyrAbort.log
extern int ghEventLog;        // <home>/events.txt
extern int ghQuorDebugMaps;   // map-debug file
extern int ghQuorShm;         // <tmp>/.quorShm
extern int ghQuorPid;         // <tmp>/.quorPid

// Process semaphore set ids; each points at an int holding the id (-1 none).
extern int *gpnDebugSemID;    // project 712, the trace file
extern int *gpnShmSemID;      // project 711, the registry
extern int *gpnRmgrSemID;     // project 715

// Console paging of quor_printf (off unless a console run switches it on).
extern int bScreenControl;
extern int nScreenLines;      // 25

// Environment and start-up.
int quorEnvSetup(int print);                       // 0 or 165 ... 168
int quorIPC_Setup(void);                           // 0 or 1
int quorGetEnvTmpDir(const char *name, char *out); // out: 260 bytes; 0 / -1
int quorGetEnvHomeDir(const char *name, char *out);
// A ZYR_HOME_DIR relative to the working directory becomes absolute in the
// environment (runs change the working directory, children inherit it):
// called once at the start of a program, before any thread.  0, or -1 when
// the working directory cannot be read (the value then stays as it is).
int quorAbsoluteHomeEnv(void);
int quorGetEnv(const char *name, char *out, size_t size);  // size 0: 260

// Debug trace.  Source names are compile-unit names without extension.
// fnDoDebug: type 1 writes one record under the trace lock; 0 or -1.
int fnDoDebug(const char *source, long line, long error, const char *message,
              const char *data, int type);
// One record to fd without locking; -1 when fd is -1.
int fnDD(const char *source, long line, long error, const char *message,
         const char *data, int fd);
int ctimeMS(char *out);   // out: at least 32 bytes; 0 / -1 (out empty)

// Helpers.
int fnGetTmpNam(const char *dir, char *out);   // out: 260 bytes; 0 / -1
int fnStripWhite(char *src, char *out);        // out: strlen(src) + 1 bytes
char *_fstrupr(char *text);
int removeErrorLog(const char *name);
// a + b + c in memory from GlobalAllocPtr (released with free); null on error.
char *concatStrings(char **out, const char *a, const char *b, const char *c);
// *out (must be null) receives <tmp dir>/<name>, released with free; 0 / -1.
int getQuorTmpDirFile(char **out, const char *name);

// Console.
int quor_printf(const char *text);

// The name of the operating system the program runs on, as the platform
// titles show it ("Launcher for Linux"): the system's own name (uname).
const char *quorPlatformName(void);

#ifdef __cplusplus
}
#endif

#endif
