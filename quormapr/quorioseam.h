// quorioseam.h - hooks of other parts of the map-run code that the card I/O
// calls: adapter-backed cards, commit and rollback (quortran), the status
// counters (lnchstat) and the fields of a map-run request (THREADPARAM,
// lnchovr).  All have their final signatures; quorioseam.cpp holds weak
// stand-ins for those not built yet (adapter-backed cards) that the real
// definitions replace at link time.  The file goes once every hook has its
// unit.
#ifndef QUORIOSEAM_H
#define QUORIOSEAM_H

#include <stdint.h>

#include "quorio.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- adapter-backed cards: 1 success, 0 failure ----------------------------
int GetInputBuffer(const char *pszCard, IOSTATE *io, int32_t nSlot);
int SetOutputBuffer(const char *pszCard, IOSTATE *io, int32_t nSlot);

// ---- commit and rollback: the map's return code after cleanup --------------
int32_t DoCleanup(MAPSTORUN *run, IOFUNCTABLE *io, uint16_t wStatus, int32_t bFinal, int32_t nCard);

// ---- status counters --------------------------------------------------------
int DoStat(int kind, long value, THREADPARAM *request);

// ---- map-run request (THREADPARAM) fields used by the card I/O ---------------
int32_t RequestInstance(THREADPARAM *request);       // nInstance
uint32_t RequestWatch(THREADPARAM *request);         // nWatch
void RequestSetWaitName(THREADPARAM *request, void *pName);  // pWaitName
int RequestJournalOpen(THREADPARAM *request);        // journal open flag
const struct MAPADAPTERTRACE *RequestAdapterTrace(THREADPARAM *request);  // trace

#ifdef __cplusplus
}
#endif

#endif
