// Interfaces the launcher core calls in other units.  The runtime support,
// the shared records, the platform interface, the adapter services and the
// alias library come from their own headers.  This header declares the final
// signatures of the rest; for those whose units are not built yet (the
// status buffer of monitor clients, the engine's worker threads and the
// run-map cache) lnchseams.cpp holds weak stand-ins that the real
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
#include "quorexlib.h"
#include "quorio.h"
#include "quorioseam.h"
#include "quorresname.h"
#include "quorrun.h"
#include "quorsem.h"
#include "quorshm.h"
#include "quorthr.h"
#include "quorutil.h"
#include "vpiobject.h"
#include "vorncore.h"
#include "vpiprofile.h"

#include "lnchwatch.h"

// ---- engine status procedure, exits --------------------------------------------
// The exit procedure and the map-run start-up flag are declared with the
// map-run code (quorrun.h), the exit-library table in quorexlib.h.
extern "C" {
int32_t SetMapStatus(void* state, const char* text, void* progress);
}
// The file adapter's delete function, bound by LoadTriggers (NULL: none).
extern void* lpfnFileDelete;
extern RESALIASTABLE* mrah;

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
int InitializeRunMapTable(int entries);
void DestroyRunMapTable();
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
