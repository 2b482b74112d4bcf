// The launcher's map-run worker and the card settings of a launcher run:
// the watch's card settings applied to the run, the file-adapter journal,
// failed-run reports and the status answers of the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "q7file.h"
#include "quorcard.h"
#include "threadprm.h"

// ---- launcher card settings (lnchovr) ------------------------------------------
int DoFileOverrides(THREADPARAM* request, IOFUNCTABLE* io);
int DoShadowsES(THREADPARAM* request, IOFUNCTABLE* io);
int InitializeQ7FileJournal(THREADPARAM* request);
// The run's end in the journal; close 0 leaves its record open (its commits
// made, an input still to be deleted) for the recovery at the next start.
int TerminateQ7FileJournal(THREADPARAM* request, int close = 1);
int UpdateQ7FileJournal(THREADPARAM* request, uint16_t value, uint16_t outputIndex);
// Reports the request as a run that failed with `code` and releases it.
THREADPARAM* SimulateMapRun(THREADPARAM* request, int code);
// The same for a run whose start (counter, monitor record) was already
// reported: only its end is reported then.  `why` says what could not be
// done when the run record holds no cause of its own (may be null).
THREADPARAM* SimulateMapRunStarted(THREADPARAM* request, int code, int startCounted, const char* why);
// The same for a request refused as its input arrived, before any dispatch:
// it gets an instance number and is counted as a run that started and failed.
THREADPARAM* SimulateRefusedRequest(THREADPARAM* request, int code, const char* why);
// "<map> - return code <code> (<its text>)", then ": " and why the run
// failed when its run record knows: the end of a run in the message log.
std::string RunOutcomeText(const THREADPARAM* request, int code);
extern "C" int32_t SetQuorMapStatus(void* state, const char* text, void* progress);

// Replaces the first '*' of `text` (capacity `size`) by the wildcard text of
// the request's first trigger input that carries one.  0 nothing to do, 1
// replaced, -1 refused: the wildcard text holds '/', "..", or a control
// character, or the result does not fit.
int SubstituteWildcard(const THREADPARAM* request, char* text, size_t size);

// The file adapter's journal entry (bound when the adapter is loaded; null
// while it is absent, and then no journal request is sent).
extern void* lpfnJournalFileTrigger;

// ---- the worker (lnchwork) ------------------------------------------------------
// The launcher's run numbers, raised under gmtTmpName (lnchproc).
extern unsigned uUniqueFile;
THREADPARAM* LauncherInitStuff(THREADPARAM* request, int optionsOnly);
int DoDelFlagsForRM(IOFUNCTABLE* io, uint8_t* flags);
void* GetSavedOptions(void* x);
// The directory the launcher was started in, which relative map paths of the
// system files are taken from.
const char* lnchStartDirectory();
