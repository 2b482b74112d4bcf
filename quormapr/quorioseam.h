// quorioseam.h - interfaces the card I/O calls in units built elsewhere.
//
// Two kinds of entries:
//  * Runtime support and registry entries (fnDoDebug, GetStringFromResource,
//    the critical sections, gnQuorDoFileLocks, quorFAC) declared here with the
//    signatures of include/quorutil.h, include/lnchlog.h, include/quorsem.h
//    and include/quorshm.h, until those headers are on this branch.
//  * Hooks of the adapter cards, commit and rollback, the audit, the status
//    counters and the map-run request, with their final signatures.
// quorioseam.cpp holds weak stand-ins for all of them; the real definitions
// replace them at link time.  The ioVpi* wrappers reach the platform
// interface's map, card and stream objects; they fail until it is linked.
#ifndef QUORIOSEAM_H
#define QUORIOSEAM_H

#include <pthread.h>
#include <stdint.h>

#include "quorio.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- runtime support ------------------------------------------------------
typedef pthread_mutex_t CRITICAL_SECTION;
extern int gnQuorDoFileLocks;
extern int gnQuorDoDebug;
int fnDoDebug(const char *source, long line, long error, const char *message, const char *data, int type);
char *GetStringFromResource(int ignored, const char *key, char *buffer, int size);
int EnterCriticalSection(CRITICAL_SECTION *cs);
int LeaveCriticalSection(CRITICAL_SECTION *cs);

// ---- registry: cross-process file-access control --------------------------
int quorFAC(int fd, int nCommand, int *pnResult, const char *pszPath);

// ---- adapter services ------------------------------------------------------
int AdptTestCondition(int kind, int test);
int GetAdptString(char *buffer, int kind, int what, int max, int *pLength);

// ---- adapter-backed cards: 1 success, 0 failure ----------------------------
int GetInputBuffer(const char *pszCard, IOSTATE *io, int32_t nSlot);
int SetOutputBuffer(const char *pszCard, IOSTATE *io, int32_t nSlot);

// ---- commit and rollback: the map's return code after cleanup --------------
int32_t DoCleanup(MAPSTORUN *run, IOFUNCTABLE *io, uint16_t wStatus, int32_t bFinal, int32_t nCard);

// ---- audit log --------------------------------------------------------------
int DoBurstHeader(IOSTATE *io);
int DoBurstStatus(IOSTATE *io, int32_t nBurstReturn);

// ---- status counters and launcher logging -----------------------------------
int DoStat(int kind, long value, THREADPARAM *request);
int run_QKLogMsg(int number, const char *text, int instance, const char *source, int line);

// ---- map-run request (THREADPARAM) fields used by the card I/O ---------------
int32_t RequestInstance(THREADPARAM *request);       // nInstance
uint32_t RequestWatch(THREADPARAM *request);         // nWatch
void RequestSetWaitName(THREADPARAM *request, void *pName);  // pWaitName
int RequestJournalOpen(THREADPARAM *request);        // journal open flag

// ---- engine worker threads (slots 15, 16 and 23 of the I/O table) -----------
int32_t ThreadStart(IOSTATE *io, LPFN_ENGINE_ROUTINE lpfnRoutine, void *pArg);
int32_t ThreadEnd(IOSTATE *io, int32_t nId);
int32_t ThreadsWait(IOSTATE *io, int32_t *pIds, int32_t nCount);

// ---- platform interface (VPI_OK 0 on success) -------------------------------
int ioVpiMapReportEvent(int64_t hMap, uint32_t event, int32_t burst, int32_t count);
int ioVpiMapSetInteger(int64_t hMap, uint32_t id, int64_t value);
int ioVpiCardObject(int64_t hMap, int bInput, unsigned card, int64_t *phCard);
int ioVpiAdapterObject(int64_t hCard, int64_t *phAdapter);
int ioVpiAdapterStream(int64_t hAdapter, uint32_t property, void **ppStream);
int ioVpiStreamRead(void *stream, void *buffer, uint32_t size, uint32_t *pRead);
int ioVpiStreamWrite(void *stream, const void *data, uint32_t length);
int ioVpiStreamSeek(void *stream, int64_t offset, int origin);
int ioVpiStreamTell(void *stream, int64_t *pPosition);
int ioVpiStreamSetSize(void *stream, int64_t size);

#ifdef __cplusplus
}
#endif

#endif
