// quorioseam.h - hooks of other parts of the map-run code that the card I/O
// calls: commit and rollback (quortran), the status counters (lnchstat), the
// fields of a map-run request (THREADPARAM, lnchovr) and the engine worker
// threads.  All have their final signatures; quorioseam.cpp holds weak
// stand-ins for those not built yet (the engine worker threads) that the
// real definitions replace at link time.  The file goes once every hook has
// its unit.
#ifndef QUORIOSEAM_H
#define QUORIOSEAM_H

#include <stdint.h>

#include "quorio.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- commit and rollback: the map's return code after cleanup --------------
int32_t DoCleanup(MAPSTORUN *run, IOFUNCTABLE *io, uint16_t wStatus, int32_t bFinal, int32_t nCard);

// ---- status counters --------------------------------------------------------
int DoStat(int kind, long value, THREADPARAM *request);

// ---- map-run request (THREADPARAM) fields used by the card I/O ---------------
int32_t RequestInstance(THREADPARAM *request);       // nInstance
uint32_t RequestWatch(THREADPARAM *request);         // nWatch
void RequestSetWaitName(THREADPARAM *request, void *pName);  // pWaitName
int RequestJournalOpen(THREADPARAM *request);        // journal open flag
int RequestCardIsTrigger(THREADPARAM *request, int32_t nInput);  // the watch's input card is a trigger
const struct MAPADAPTERTRACE *RequestAdapterTrace(THREADPARAM *request);  // trace

// ---- engine worker threads (slots 15, 16 and 23 of the I/O table) -----------
int32_t ThreadStart(IOSTATE *io, LPFN_ENGINE_ROUTINE lpfnRoutine, void *pArg);
int32_t ThreadEnd(IOSTATE *io, int32_t nId);
int32_t ThreadsWait(IOSTATE *io, int32_t *pIds, int32_t nCount);

#ifdef __cplusplus
}
#endif

#endif
