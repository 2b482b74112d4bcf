// The process's diagnostic files (trace, abort log, event file, map-debug
// file, registry record files) and the report hooks.  Files are opened
// read-write, created with mode 0666 when missing; files under the
// temporary directory are never followed through a symbolic link.
#ifndef LDEBUG_H
#define LDEBUG_H

#ifdef __cplusplus
extern "C" {
#endif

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
