// Map-run requests: allocation, filling from a watch, deep copy and release.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ldispatch.h"
#include "lnchglob.h"
#include "lthread.h"
#include "success.h"
#include "vpiprofile.h"

namespace {
constexpr const char* kSrc = "lthrprm";

void* defaultAlloc(size_t size) { return GlobalAllocPtr(0, size); }

// The name of a card that has none yet: shared, never released.
const char kNoName[] = "";
}  // namespace

void* (*lnchAllocMem)(size_t size) = defaultAlloc;

THREADPARAM tpDebug;

int AllocThreadParam(THREADPARAM* request, uint16_t inputs, uint16_t outputs) {
  memset(request, 0, sizeof *request);
  size_t cards = static_cast<size_t>(inputs) + outputs;
  // A watch without cards still gets one entry, so that an allocated request
  // always has an array.
  request->pCardIO = static_cast<THREADIO*>(lnchAllocMem((cards ? cards : 1) * sizeof(THREADIO)));
  if (request->pCardIO == nullptr) {
    QKLogMsg(4106, "", static_cast<int>(request->nWatch), kSrc, __LINE__);
    return 0;
  }
  for (size_t c = 0; c < (cards ? cards : 1); ++c) request->pCardIO[c].szName = kNoName;
  request->bAllocated = 1;
  // The counts go with the array, so that a release never walks past it.
  request->usInputs = inputs;
  request->usOutputs = outputs;
  return 1;
}

void FreeThreadParam(THREADPARAM* request) {
  if (!request->bAllocated) {
    QKLogMsg(1122, "", -1, kSrc, __LINE__);
    return;
  }
  request->bAllocated = 0;
  unsigned cards = static_cast<unsigned>(request->usInputs) + request->usOutputs;
  for (unsigned c = 0; c < cards; ++c) {
    free(request->pCardIO[c].pszWildText);
    request->pCardIO[c].pszWildText = nullptr;
    ReleaseCardName(request->pCardIO[c].szName);
    request->pCardIO[c].szName = kNoName;
  }
  free(request->pCardIO);
  request->pCardIO = nullptr;
  free(request->pTrace);
  request->pTrace = nullptr;
}

namespace {
// Gives `request` the trace setting `trace`: its mode and append flag, and
// for a trace to a file a record of its own; 1, or 0 (4106) when that record
// cannot be had (the request then traces as normal).
int setRequestTrace(THREADPARAM* request, const MAPADAPTERTRACE& trace) {
  free(request->pTrace);
  request->pTrace = nullptr;
  request->bTraceMode = trace.bMode;
  request->bTraceAppend = trace.bAppend;
  if (trace.bMode != 3) return 1;
  request->pTrace = static_cast<MAPADAPTERTRACE*>(lnchAllocMem(sizeof(MAPADAPTERTRACE)));
  if (request->pTrace == nullptr) {
    QKLogMsg(4106, "trace record", static_cast<int>(request->nWatch), kSrc, __LINE__);
    request->bTraceMode = 1;
    return 0;
  }
  *request->pTrace = trace;
  return 1;
}
}  // namespace

const char* CopyCardName(const char* name, size_t length) {
  if (name == nullptr) length = 0;
  length = std::min<size_t>(strnlen(name ? name : "", length), THREADIO_NAME_LEN - 1);
  if (length == 0) return kNoName;
  auto* copy = static_cast<char*>(lnchAllocMem(length + 1));
  if (copy == nullptr) {
    QKLogMsg(4106, "card name", -1, kSrc, __LINE__);
    return nullptr;
  }
  memcpy(copy, name, length);
  copy[length] = '\0';
  return copy;
}

void ReleaseCardName(const char* name) {
  if (name != nullptr && name != kNoName) free(const_cast<char*>(name));
}

int SetCardName(THREADIO* io, const char* name, size_t length) {
  const char* copy = CopyCardName(name, length);
  if (copy == nullptr) return 0;
  ReleaseCardName(io->szName);
  io->szName = copy;
  return 1;
}

int SetCardName(THREADIO* io, const char* name) { return SetCardName(io, name, THREADIO_NAME_LEN); }

int FillThreadParam(THREADPARAM* request, uint16_t watch, uint16_t card) {
  const EVENT_TRIGGER* w = &(*se.pWatches)[watch];
  TIMETORUN* t = &ttr[watch];
  request->pszMapName = w->mapFile();
  request->usInputs = w->usInputs;
  request->usOutputs = w->usOutputs;
  request->bQueued = 0;
  request->nWatch = watch;
  if (!request->bAllocated) QKLogMsg(1118, "fillthreadparam", -1, kSrc, __LINE__);
  request->tQueued = 0;
  request->bReady = 0;

  request->usWildCard = QUOR_NO_CARD;
  request->usWildOffset = request->usWildSpan = request->usWildLength = 0;
  if (t->usWildCard == QUOR_MANY_WILDCARDS) {
    if (card != QUOR_NO_CARD && card < w->usInputs) {
      const char* name = w->pInputCards[card].szSource;
      const char* star = strchr(name, '*');
      if (star != nullptr) {
        size_t len = strlen(name), first = static_cast<size_t>(star - name), last = first;
        for (size_t k = first; k < len; ++k)
          if (name[k] == '*' || name[k] == '?') last = k;
        request->usWildCard = card;
        request->usWildOffset = static_cast<uint16_t>(first);
        request->usWildSpan = static_cast<uint16_t>(last - first + 1);
        request->usWildLength = static_cast<uint16_t>(len);
      }
    }
  } else if (t->usWildCard != QUOR_NO_CARD) {
    request->usWildCard = t->usWildCard;
    request->usWildOffset = t->usWildOffset;
    request->usWildSpan = t->usWildSpan;
    request->usWildLength = t->usWildLength;
  }

  if (request->bAllocated) {
    for (unsigned i = 0; i < w->usInputs; ++i) {
      THREADIO* io = &request->pCardIO[i];
      const MAPINPUTCARDS* in = &w->pInputCards[i];
      SetCardName(io, in->szSource);
      io->usType = in->usType;
      io->bPresent = in->bTrigger ? 0 : 1;
      io->bPending = 0;
      io->pszWildText = nullptr;
      io->nWildTextLength = 0;
    }
    for (unsigned j = 0; j < w->usOutputs; ++j) {
      THREADIO* io = &request->pCardIO[w->usInputs + j];
      SetCardName(io, w->pOutputCards[j].szTarget);
      io->usType = w->pOutputCards[j].usType;
    }
  }
  request->tNotBefore = lnchNextRun(t);
  // The trace record under the request lock: a control client may be
  // replacing it.
  EnterCriticalSection(&t->csRequests);
  const MAPADAPTERTRACE trace = lnchWatchTrace(request->nWatch);
  ++t->nRequests;
  LeaveCriticalSection(&t->csRequests);
  setRequestTrace(request, trace);
  return 1;
}

int CopyThreadParam(THREADPARAM* d, const THREADPARAM* s) {
  if (!AllocThreadParam(d, s->usInputs, s->usOutputs)) {
    QKLogMsg(4112, "allocthreadparam", -1, kSrc, __LINE__);
    return 0;
  }
  d->pNext = s->pNext;
  d->pPrev = s->pPrev;
  d->pFifoNext = s->pFifoNext;
  d->pFifoPrev = s->pFifoPrev;
  d->pszMapName = s->pszMapName;
  d->usInputs = s->usInputs;
  d->usOutputs = s->usOutputs;
  d->tNotBefore = s->tNotBefore;
  d->tQueued = s->tQueued;
  d->tStarted = s->tStarted;
  d->nWatch = s->nWatch;
  d->bReady = s->bReady;
  d->bQueued = s->bQueued;
  d->dwWatchRunNumber = s->dwWatchRunNumber;
  d->usWildCard = s->usWildCard;
  d->usWildOffset = s->usWildOffset;
  d->usWildSpan = s->usWildSpan;
  d->usWildLength = s->usWildLength;
  d->tidWorker = s->tidWorker;
  d->nInstance = s->nInstance;
  d->nExeFlags = s->nExeFlags;
  d->nRunSlot = s->nRunSlot;
  d->bExpired = s->bExpired;
  unsigned cards = static_cast<unsigned>(s->usInputs) + s->usOutputs;
  if (cards != 0 && s->pCardIO != nullptr) memcpy(d->pCardIO, s->pCardIO, cards * sizeof(THREADIO));
  // The byte copy carried the source's text pointers: none of them may stay.
  for (unsigned c = 0; c < cards; ++c) {
    d->pCardIO[c].pszWildText = nullptr;
    d->pCardIO[c].szName = kNoName;
  }
  for (unsigned c = 0; c < cards && s->pCardIO != nullptr; ++c) {
    if (!SetCardName(&d->pCardIO[c], s->pCardIO[c].szName)) {
      QKLogMsg(4112, "card name", -1, kSrc, __LINE__);
      FreeThreadParam(d);
      memset(d, 0, sizeof *d);
      return 0;
    }
    const char* text = s->pCardIO[c].pszWildText;
    if (text == nullptr) continue;
    size_t n = strlen(text) + 1;
    char* dup = static_cast<char*>(lnchAllocMem(n));
    if (dup == nullptr) {
      QKLogMsg(4112, "wildcard", -1, kSrc, __LINE__);
      // A copy that failed part-way owns nothing.
      FreeThreadParam(d);
      memset(d, 0, sizeof *d);
      return 0;
    }
    memcpy(dup, text, n);
    d->pCardIO[c].pszWildText = dup;
  }
  MAPADAPTERTRACE trace{};
  trace.dwWatch = s->nWatch;
  trace.bMode = s->bTraceMode;
  trace.bAppend = s->bTraceAppend;
  if (s->pTrace != nullptr) trace = *s->pTrace;
  if (!setRequestTrace(d, trace)) {
    FreeThreadParam(d);
    memset(d, 0, sizeof *d);
    return 0;
  }
  return 1;
}

THREADPARAM* DupThreadParam(const THREADPARAM* source) {
  auto* copy = static_cast<THREADPARAM*>(lnchAllocMem(sizeof(THREADPARAM)));
  if (copy == nullptr) {
    QKLogMsg(4111, "", -1, kSrc, __LINE__);
    return nullptr;
  }
  if (!CopyThreadParam(copy, source)) {
    free(copy);
    return nullptr;
  }
  return copy;
}

int GetQuorThreadPriority(int priorityClass) {
  switch (priorityClass) {
    case 1: return nThreadPriority[0];
    case 2: return nThreadPriority[1];
    case 4: return nThreadPriority[3];
    case 5: return nThreadPriority[4];
    default: return nThreadPriority[2];
  }
}

namespace {
// What a run showed before it began to wait for a file that another
// process holds; the wait begins and ends on the run's own thread.
struct ShownBeforeWait {
  bool bWaiting;
  int32_t nActivity;
  uint32_t nActivityCard;
  char szName[FAILURE_NAME_LEN + 1];
};
thread_local ShownBeforeWait tShown;

// The activity card of a wait whose card is not known: the status record
// then carries 0 for it.
constexpr uint32_t kNoCard = UINT32_MAX;

// The card of the request whose file is the one at path, however either is
// named (from 0, inputs first); kNoCard when none is.
uint32_t cardOfFile(const THREADPARAM* request, const char* path) {
  struct stat waited;
  if (request->pCardIO == nullptr || stat(path, &waited) != 0) return kNoCard;
  const unsigned cards = static_cast<unsigned>(request->usInputs) + request->usOutputs;
  for (unsigned c = 0; c < cards; ++c) {
    const char* name = request->pCardIO[c].szName;
    struct stat st;
    if (name != nullptr && name[0] != '\0' && stat(name, &st) == 0 && st.st_dev == waited.st_dev &&
        st.st_ino == waited.st_ino)
      return c;
  }
  return kNoCard;
}

// The waited file's name (its last component, cut to what the field holds)
// as the run's activity name, and its card as the activity's card.
void showWaitedName(const THREADPARAM* request, MAPSTORUN* run, const char* path) {
  const char* slash = strrchr(path, '/');
  snprintf(run->szActivityName, FAILURE_NAME_LEN + 1, "%s", slash != nullptr ? slash + 1 : path);
  run->nActivityCard = cardOfFile(request, path);
}
}  // namespace

void lnchShowFileWait(THREADPARAM* request, int change) {
  auto* run = request != nullptr ? static_cast<MAPSTORUN*>(request->pMapRun) : nullptr;
  if (run == nullptr) return;
  if (change > 0 && !tShown.bWaiting) {
    tShown.bWaiting = true;
    tShown.nActivity = run->nActivity;
    tShown.nActivityCard = run->nActivityCard;
    memcpy(tShown.szName, run->szActivityName, sizeof tShown.szName);
    run->szActivityName[0] = '\0';
    run->nActivityCard = kNoCard;
    run->nActivity = ACTIVITY_FILE_WAIT;
    // An input's open names its file before the wait shows, the commit after.
    if (request->pWaitName != nullptr) showWaitedName(request, run, request->pWaitName);
  } else if (change < 0 && tShown.bWaiting) {
    tShown.bWaiting = false;
    run->nActivity = tShown.nActivity;
    run->nActivityCard = tShown.nActivityCard;
    memcpy(run->szActivityName, tShown.szName, sizeof tShown.szName);
  }
}

// Fields of a request read and written by the card I/O.
extern "C" int32_t RequestInstance(THREADPARAM* request) { return static_cast<int32_t>(request->nInstance); }
extern "C" uint32_t RequestWatch(THREADPARAM* request) { return request->nWatch; }
extern "C" void RequestSetWaitName(THREADPARAM* request, void* name) {
  request->pWaitName = static_cast<char*>(name);
  auto* run = static_cast<MAPSTORUN*>(request->pMapRun);
  if (name != nullptr && tShown.bWaiting && run != nullptr && run->nActivity == ACTIVITY_FILE_WAIT)
    showWaitedName(request, run, static_cast<const char*>(name));
}
extern "C" const struct MAPADAPTERTRACE* RequestAdapterTrace(THREADPARAM* request) {
  if (request == nullptr) return nullptr;
  if (request->pTrace != nullptr) return request->pTrace;
  thread_local MAPADAPTERTRACE record;
  record = MAPADAPTERTRACE{};
  record.dwWatch = request->nWatch;
  record.bMode = request->bTraceMode;
  record.bAppend = request->bTraceAppend;
  return &record;
}
extern "C" int RequestJournalOpen(THREADPARAM* request) { return request->journal.bJournalOpen; }
extern "C" int RequestCardIsTrigger(THREADPARAM* request, int32_t input) {
  if (request == nullptr || se.pWatches == nullptr || request->nWatch >= se.dwWatchCount) return 0;
  const EVENT_TRIGGER& w = (*se.pWatches)[request->nWatch];
  return input >= 0 && input < w.usInputs && w.pInputCards != nullptr && w.pInputCards[input].bTrigger ? 1 : 0;
}
