// Map-run requests of the launcher: one THREADPARAM per pending or running
// execution of a watch's map, one THREADIO per card of the map.
//
// THREADPARAM and THREADIO are in-memory records (their byte layout is
// free).  The journal block inside a request is handed to the file adapter
// by pointer, so its layout is fixed and pinned below.
#ifndef QUOR_THREADPRM_H
#define QUOR_THREADPRM_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "lnchwatch.h"
#include "maprun.h"

// No card / no wildcard card.
#define QUOR_NO_CARD 0xFFFFu
// Several cards of the watch carry wildcards.
#define QUOR_MANY_WILDCARDS 0xFFFEu
// Longest card name a request holds, with its NUL.
#define THREADIO_NAME_LEN 2056

// The file-adapter journal block of one run (32 bytes).
typedef struct JOURNALBLOCK {
  uint32_t dwReserved;        //  0
  uint16_t usJournalInputs;   //  4
  uint16_t usJournalOutputs;  //  6
  void* pJournalInputs;       //  8  24-byte entries
  void* pJournalOutputs;      // 16  24-byte entries
  int32_t bJournalOpen;       // 24
} JOURNALBLOCK;
static_assert(sizeof(JOURNALBLOCK) == 32, "JOURNALBLOCK is 32 bytes");
static_assert(offsetof(JOURNALBLOCK, usJournalInputs) == 4 && offsetof(JOURNALBLOCK, usJournalOutputs) == 6 &&
                  offsetof(JOURNALBLOCK, pJournalInputs) == 8 && offsetof(JOURNALBLOCK, pJournalOutputs) == 16 &&
                  offsetof(JOURNALBLOCK, bJournalOpen) == 24,
              "JOURNALBLOCK offsets");


// One card of a request.  Its name is held at its length (a queued backlog
// holds one request per waiting file): it is never null, is changed only
// through SetCardName and is released with the request.
typedef struct THREADIO {
  const char* szName;              // source or target name, below THREADIO_NAME_LEN
  int64_t hPending;                // resource-manager pending entry
  uint32_t nWildLength;            // wildcard text length a later trigger must match; 0 any
  int32_t bPresent;                // input present (fired, expired or no trigger)
  int32_t bPending;                // hPending is live
  uint16_t usType;                 // 0 file, 5 database, 6 application, >= 100 adapter
  char* pszWildText;               // heap copy of the trigger's wildcard text
  uint32_t nWildTextLength;
} THREADIO;

typedef int (*QUORLOGPROC)(int number, const char* detail, int instance, const char* source, int line);

// One map-run request.
struct THREADPARAM {
  THREADPARAM *pNext, *pPrev;          // name-ordered pending list
  THREADPARAM *pFifoNext, *pFifoPrev;  // arrival-ordered pending list
  JOURNALBLOCK journal;
  THREADIO* pCardIO;  // inputs first, then outputs
  char* pWaitName;
  QUORLOGPROC lpfnLog;
  void* hPendingTable;
  void* hRM;
  time_t tNotBefore;
  time_t tQueued;
  time_t tStarted;
  uint32_t nRunSlot;
  uint64_t tidWorker;
  uint32_t nWatch;
  uint32_t nInstance;
  uint32_t dwMapNumber, dwWatchRunNumber, dwStartMS, dwEndMS;
  int32_t nExeFlags;
  int64_t lRunEntry;
  int32_t bReady;
  int32_t bQueued;
  int32_t bAllocated;
  uint16_t usReturnCode;
  uint16_t usPriority;
  int32_t bExpired;
  int32_t bHeap;
  uint16_t usInputs, usOutputs;
  uint16_t usWildCard;
  uint16_t usWildOffset;
  uint16_t usWildSpan;
  uint16_t usWildLength;
  void* pMapRun;  // MAPSTORUN, owned by the worker
  // While a map that this run started with the RUN function runs: that
  // map's run record (owned by the RUN request); null otherwise.  Read by
  // the abort report.
  MAPSTORUN* pRunChild;
  const char* pszMapName;
  const char* pszSystemFile;
  LOADOPTIONS loadOptions;
  MAPOBJECTLIST cleanupList;
  // The watch's map and adapter trace setting as the request was made:
  // bTraceMode 1 normal, 2 off, 3 to a file.  Only a trace to a file has a
  // record of the request's own (pTrace, released with the request; its run
  // rewrites the path), so that a waiting request does not carry one.
  MAPADAPTERTRACE* pTrace;
  uint8_t bTraceMode;
  uint8_t bTraceAppend;
  void* pRunOptions;
};

// Failure record of a launcher thread, handed to DoStat(13, 7, &tpDebug):
// nExeFlags = errno, lRunEntry = place code.
extern THREADPARAM tpDebug;

// Clears the request and gives it inputs + outputs cards, each with an
// empty name; 1, or 0 (4106).
int AllocThreadParam(THREADPARAM* request, uint16_t inputs, uint16_t outputs);
// Frees the card array, the wildcard texts and the trace record, never the
// request itself.
void FreeThreadParam(THREADPARAM* request);
// Gives card `io` its own copy of the first `length` characters of `name`
// (at most THREADIO_NAME_LEN - 1 of them) in place of its name; 1, or 0
// (4106) with the card's name unchanged.
int SetCardName(THREADIO* io, const char* name, size_t length);
int SetCardName(THREADIO* io, const char* name);
// A heap copy of a card name as SetCardName makes it, or null (4106); for a
// caller that must be able to put the old name back.
const char* CopyCardName(const char* name, size_t length);
// Releases a name of CopyCardName or SetCardName (the empty name of a new
// card is not released).
void ReleaseCardName(const char* name);
// Fills an allocated request from watch `watch` for card `card` (QUOR_NO_CARD
// for time triggers); 1.
int FillThreadParam(THREADPARAM* request, uint16_t watch, uint16_t card);
// Deep copy into a destination that owns nothing yet; 1, or 0 (4112).  On
// failure the destination owns nothing and holds no pointer into the source.
int CopyThreadParam(THREADPARAM* destination, const THREADPARAM* source);
// A heap copy of `source` (GlobalAllocPtr memory, released with free), or
// null after 4111 / 4112.
THREADPARAM* DupThreadParam(const THREADPARAM* source);
// Launcher thread priority of priority class 1 ... 5.
int GetQuorThreadPriority(int priorityClass);

// Fields of a request as the map-run code reads and writes them.
extern "C" {
int32_t RequestInstance(THREADPARAM* request);                           // nInstance
uint32_t RequestWatch(THREADPARAM* request);                             // nWatch
void RequestSetWaitName(THREADPARAM* request, void* pName);              // pWaitName
int RequestJournalOpen(THREADPARAM* request);                            // journal open flag
int RequestCardIsTrigger(THREADPARAM* request, int32_t nInput);          // the watch's input card is a trigger
// The request's map and adapter trace record: its own when it traces to a
// file, else one of the calling thread's, good until its next call.
const struct MAPADAPTERTRACE* RequestAdapterTrace(THREADPARAM* request);
}

#endif
