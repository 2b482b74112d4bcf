// Interfaces the launcher core calls in other units.  The runtime support,
// the shared records, the platform interface, the adapter services and the
// alias library come from their own headers.  This header declares the final
// signatures of the rest; for those whose units are not built yet (the
// exit-library table) lnchseams.cpp holds weak stand-ins that the real
// definitions replace.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "ldebug.h"
#include "lnchlog.h"
#include "maprun.h"
#include "quoradpt.h"
#include "quorio.h"
#include "quorioseam.h"
#include "quorpapi.h"
#include "quorresname.h"
#include "quorrun.h"
#include "quorsem.h"
#include "quorshm.h"
#include "quorthr.h"
#include "quorutil.h"
#include "quorvthr.h"
#include "vpiobject.h"
#include "vorncore.h"
#include "vpiprofile.h"

#include "lnchwatch.h"

// ---- engine status procedure, exits --------------------------------------------
// The exit procedure, the map-run start-up flag and the exit-library table's
// start and end are declared with the map-run code (quorrun.h).
extern "C" {
int32_t SetMapStatus(void* state, const char* text, void* progress);
}
void* GetExitFunction(const char* library, const char* function);
extern void* (*lpfnExitFn)(const char*, const char*);
extern void* lpfnFileDelete;

// ---- clock and the map-run start-up flag --------------------------------------
extern "C" {
unsigned GetTickCount(void);
}

// ---- launcher log ----------------------------------------------------------
#include "llog.h"

// ---- services, intake, exits ------------------------------------------------
void InitSocketStuff();
void InitStartBuf();
int lnchStartStatusFifo();
int InitAdapters();
void QuorStatTerminate();
void* QuorControlProcThread(void*);
void* QuorStatProcThread(void*);
void* QuorMonProcThread(void*);
extern int gbQuorMonProcIsReady;
extern int gnStopSocThreadsNow;
extern pthread_t tidQuorControlThread, tidQuorStatProcThread, tidQuorMonProcThread;

// ---- status counters, requests, pending lists, dispatcher, worker pool,
// time-trigger thread, thread utilities and signal thread -------------------
#include "ldispatch.h"
#include "lnchstat.h"
#include "lthread.h"
