// quorioseam.cpp - weak stand-ins for the interfaces of quorioseam.h.  Each
// is replaced by the real definition once its unit is part of the build.
#include "quorioseam.h"

#include <cerrno>
#include <cstring>

#define QUOR_WEAK __attribute__((weak))

extern "C" {

QUOR_WEAK int gnQuorDoFileLocks = 0;
QUOR_WEAK int gnQuorDoDebug = 0;

QUOR_WEAK int fnDoDebug(const char *, long, long, const char *, const char *, int) { return 0; }

QUOR_WEAK char *GetStringFromResource(int, const char *key, char *buffer, int size) {
    // Without the message resources the key itself stands for its text.
    if (buffer && size > 0) {
        std::strncpy(buffer, key ? key : "", static_cast<size_t>(size) - 1);
        buffer[size - 1] = '\0';
    }
    return buffer;
}

QUOR_WEAK int EnterCriticalSection(CRITICAL_SECTION *cs) { return pthread_mutex_lock(cs) == 0 ? 0 : 1; }
QUOR_WEAK int LeaveCriticalSection(CRITICAL_SECTION *cs) { return pthread_mutex_unlock(cs) == 0 ? 0 : 1; }

QUOR_WEAK int quorFAC(int, int nCommand, int *pnResult, const char *) {
    if (pnResult) *pnResult = nCommand == 3 ? 5 : 4;
    return 0;
}

// Without the adapter services no type is an adapter object (6) or keeps its
// data across bursts (7).
QUOR_WEAK int AdptTestCondition(int, int) { return 0; }
QUOR_WEAK int GetAdptString(char *buffer, int, int, int max, int *pLength) {
    if (buffer && max > 0) buffer[0] = '\0';
    if (pLength) *pLength = 0;
    return 0;
}

QUOR_WEAK int GetInputBuffer(const char *, IOSTATE *, int32_t) { return 0; }
QUOR_WEAK int SetOutputBuffer(const char *, IOSTATE *, int32_t) { return 0; }
QUOR_WEAK int32_t DoCleanup(MAPSTORUN *, IOFUNCTABLE *, uint16_t wStatus, int32_t, int32_t) { return wStatus; }
QUOR_WEAK int DoBurstHeader(IOSTATE *io) {
    if (io) io->bBurstHeaderOut = 1;
    return 1;
}
QUOR_WEAK int DoBurstStatus(IOSTATE *, int32_t) { return 1; }
QUOR_WEAK int DoStat(int, long, THREADPARAM *) { return 1; }
QUOR_WEAK int run_QKLogMsg(int, const char *, int, const char *, int) { return 0; }

QUOR_WEAK int32_t RequestInstance(THREADPARAM *) { return -1; }
QUOR_WEAK uint32_t RequestWatch(THREADPARAM *) { return 0; }
QUOR_WEAK void RequestSetWaitName(THREADPARAM *, void *) {}
QUOR_WEAK int RequestJournalOpen(THREADPARAM *) { return 0; }

// Without a pool record no worker takes a job: the engine works on the
// calling thread.
QUOR_WEAK int32_t ThreadStart(IOSTATE *, LPFN_ENGINE_ROUTINE, void *) { return 0; }
QUOR_WEAK int32_t ThreadEnd(IOSTATE *, int32_t) { return 0; }
QUOR_WEAK int32_t ThreadsWait(IOSTATE *, int32_t *, int32_t nCount) { return nCount <= 0 ? 1 : 0; }

// Platform interface: no objects until the library is linked.
int ioVpiMapReportEvent(int64_t, uint32_t, int32_t, int32_t) { return -1; }
int ioVpiMapSetInteger(int64_t, uint32_t, int64_t) { return -1; }
int ioVpiCardObject(int64_t, int, unsigned, int64_t *) { return -1; }
int ioVpiAdapterObject(int64_t, int64_t *) { return -1; }
int ioVpiAdapterStream(int64_t, uint32_t, void **) { return -1; }
int ioVpiStreamRead(void *, void *, uint32_t, uint32_t *) { return -1; }
int ioVpiStreamWrite(void *, const void *, uint32_t) { return -1; }
int ioVpiStreamSeek(void *, int64_t, int) { return -1; }
int ioVpiStreamTell(void *, int64_t *) { return -1; }
int ioVpiStreamSetSize(void *, int64_t) { return -1; }

}  // extern "C"
