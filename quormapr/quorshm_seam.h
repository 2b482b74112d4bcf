// quorshm_seam.h - TEMPORARY: the few runtime-support declarations the
// registry code needs, with the exact signatures of include/quorutil.h,
// include/quorsem.h and include/ldebug.h of the runtime support.  Goes away
// (together with quorshm_seam.cpp) once the runtime support is on this
// branch; the registry sources then include those headers instead.
#ifndef QUORSHM_SEAM_H
#define QUORSHM_SEAM_H

#include <pthread.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef pthread_mutex_t CRITICAL_SECTION;

extern int gnQuorDoDebug;
extern int gnQuorDoFileLocks;
extern char gszQuorTmpDir[260];
extern char *gpszQuorTmpDir;
extern int gpidNo;
extern int gnUidNo;
extern int ghQuorDebugInfo;
extern int ghQuorShm;
extern int ghQuorPid;
extern int *gpnShmSemID;
extern CRITICAL_SECTION gmtShm;

int quorGetEnvTmpDir(const char *name, char *out);
int fnDoDebug(const char *source, long line, long error, const char *message,
              const char *data, int type);
int fnOpenDebug(const char *name);
int fnCloseDebug(int *fd);
int fnOpenShmFile(const char *name);
int fnCloseShmFile(int *fd);
int InitializeCriticalSection(CRITICAL_SECTION *cs);
int initProcCriticalSection(int project, int *id);
int deleteProcCriticalSection(int *id);
int lockProcessResource(CRITICAL_SECTION *cs, int *id);
int unlockProcessResource(CRITICAL_SECTION *cs, int *id);

#ifdef __cplusplus
}
#endif

#endif
