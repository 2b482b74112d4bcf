// The process's diagnostic files (trace, abort log, event file, map-debug
// file, registry record files), the log files it writes by name, and the
// report hooks.  Diagnostic files are opened read-write, created with mode
// 0666 when missing; no diagnostic file is ever opened through a symbolic
// link.  A log file written by name follows a link an administrator made.
#ifndef LDEBUG_H
#define LDEBUG_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opens a log file that the process writes by name (the message log, the
// launcher log, the exit-status file) with the open flags given, following
// the symbolic links that lead to it unless one sits in a directory other
// users can write or belongs to another user than the process's, the
// file's or root (ELOOP; include/logopen.h); a regular file, which gets
// exactly `mode` (unless 0) through its descriptor when this open made it
// and keeps its own mode otherwise, or a character device such as
// /dev/null, which is written as it is and never changed; anything else (a
// FIFO, a socket, a directory) is refused with EINVAL.  Descriptor or -1.
int openLogFile(const char *path, int flags, mode_t mode);
// What an errno of openLogFile says about the file, for an operator.
const char *openLogFileError(int err);

int fnOpenDebug(const char *name);     // <tmp>/<name>; descriptor, 0 trace off, -1
int fnCloseDebug(int *fd);             // 0
int fnOpenAbortLog(void);              // ghQuorAbortLog = <tmp>/zyrAbort.log; 0 / -1
void fnDoAbortLog(const char *text);
void fnCloseAbortLog(void);
int fnOpenTxt(const char *name);       // <home>/<name>; descriptor or -1
int fnCloseTxt(int *fd);               // 0
int fnOpenJodsDebug(const char *path, int inTmp);  // descriptor or -1
int fnCloseJodsDebug(int *fd);         // 0
int fnOpenShmFile(const char *name);   // <tmp>/<name>; descriptor, 0 locking off, -1
int fnCloseShmFile(int *fd);           // 0

// Logs text as fatal launcher message 5116; returns QKLogMsg's result.
int ReportError(const char *text);

// Exported hooks without a caller in the system.
int DoDebugRM(void);
int DoDebugCM(void);
void DoDebug(void);
void DoDebug2(void);
void DoDebug3(void);
void DoDebug4(void);
void DoDebug5(void);
void DoDebug6(void);

#ifdef __cplusplus
}
#endif

#endif
