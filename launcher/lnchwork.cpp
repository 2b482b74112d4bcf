// lnchwork.cpp - the pooled map-run worker: it turns a dispatched request
// into a map run (run record, directories, I/O table, card settings,
// resource-manager run entry, shadows, audit), runs the preloaded map through
// the engine, commits or rolls back, judges, deletes what is to be deleted,
// reports and gives its slot back.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "ldispatch.h"
#include "lnchglob.h"
#include "lnchwork.h"
#include "lnchsock.h"
#include "quorrmgr.h"
#include "rundurable.h"
#include "success.h"

int gnQuorvaneThreads;

namespace {

constexpr const char* kSrc = "lnchwork";
constexpr uint16_t kMapStopped = 1;    // the status procedure stopped the map
constexpr uint16_t kOutputFailed = 76;  // an output could not be committed

void trace(long line, const char* text, const char* data) { fnDoDebug(kSrc, line, errno, text, data, 1); }

void tracef(long line, const char* format, const char* a, const char* b = nullptr) {
  char text[1024];
  if (b)
    std::snprintf(text, sizeof text, format, a, b);
  else
    std::snprintf(text, sizeof text, format, a);
  fnDoDebug(kSrc, line, 0, text, "", 1);
}

// Copies src into a fixed buffer; false (and nothing copied) when it does not fit.
bool copyFits(char* out, size_t size, const char* src) {
  const size_t n = std::strlen(src);
  if (n >= size) return false;
  std::memcpy(out, src, n + 1);
  return true;
}

// The directory the launcher was started in: relative map paths of the
// system files name maps from there (start-up loaded them from there), while
// runs move the working directory to their map's directory.
const std::string& startDirectory() {
  static const std::string dir = [] {
    char buffer[4096];
    return std::string(getcwd(buffer, sizeof buffer) ? buffer : "");
  }();
  return dir;
}
[[maybe_unused]] const bool gStartDirTaken = !startDirectory().empty();

VPIHANDLE vh(int64_t h) { return reinterpret_cast<VPIHANDLE>(static_cast<intptr_t>(h)); }

// The run's own parts, released on every road out of a run.
struct RunParts {
  THREADPARAM* r;
  MAPSTORUN* run = nullptr;
  IOFUNCTABLE* io = nullptr;
  RUNOPTIONS opts{};
  RUNMAPINSTANCE instance{};
  uint8_t* deleteFlags = nullptr;
  bool startCounted = false;
  bool runEntry = false;
  // What the run's commits left to wait for, taken by its completion.
  rundurable::Pending* durable = nullptr;
};

void freeTable(RunParts& p) {
  if (p.run) p.run->pIOState = nullptr;
  if (p.io) FreeQuorIO(&p.io);
  p.io = nullptr;
}

// The run entry goes (with no file left for the resource manager to delete).
void removeRunEntry(RunParts& p, bool before, bool after) {
  if (p.deleteFlags && p.run) std::memset(p.deleteFlags, 0, static_cast<size_t>(p.run->loadOptions.nCards));
  const char* map = p.r->pszMapName ? p.r->pszMapName : "";
  if (before) tracef(__LINE__, "VOKL: Before RMRemoveRunEntry For [%s].", map);
  QKLogMsg(123, map, static_cast<int>(p.r->nInstance), kSrc, __LINE__);
  RMRemoveRunEntry(hrm, p.r->lRunEntry, gpid);
  QKLogMsg(124, map, static_cast<int>(p.r->nInstance), kSrc, __LINE__);
  if (after) tracef(__LINE__, "VOKL: After RMRemoveRunEntry For [%s].", map);
  p.runEntry = false;
}

// A run that cannot go on: reported as failed with `code`; the request is
// released with it.
void failRun(RunParts& p, int code, const char* text) {
  QKLogMsg(4110, text, static_cast<int>(p.r->nInstance), kSrc, __LINE__);
  // An audit log opened for the run is closed (its lock released); a log
  // written through a temporary file leaves nothing behind.
  if (p.run && p.io && p.run->hAudit > 0) {
    quorClose(p.io->pIOState, p.run->hAudit, 0);
    p.run->hAudit = -1;
    if (p.run->pszAuditTemp) quorRemove(p.io->pIOState, p.run->pszAuditTemp, 0);
  }
  if (p.run && p.run->hMapObject) {
    vpiObjectDestroy(vh(p.run->hMapObject));
    p.run->hMapObject = 0;
  }
  freeTable(p);
  std::free(p.deleteFlags);
  p.deleteFlags = nullptr;
  SimulateMapRunStarted(p.r, code, p.startCounted ? 1 : 0, text);
}

// Sub-map blocks, echo entries and kept map objects of the run.
void releaseRunObjects(RunParts& p) {
  MAPSTORUN* run = p.run;
  for (int e = 0; run->pEchoEntries && e < run->nEchoEntries; ++e)
    if (!run->pEchoEntries[e].bBorrowed) std::free(run->pEchoEntries[e].pData);
  std::free(run->pEchoEntries);
  run->pEchoEntries = nullptr;
  run->nEchoEntries = 0;
  MAPOBJECTLIST* list = &p.r->cleanupList;
  ReleaseSubMaps(run, p.io, list);

  using KeptObject = MAPOBJECTENTRY;
  static_assert(sizeof(KeptObject) == 16);
  auto* kept = static_cast<KeptObject*>(list->pMapObjects);
  if (list->usContext != 0) {
    bool present = false;
    for (uint16_t i = 0; kept && i < list->usMapObjects; ++i) present = present || kept[i].hMapObject == run->hMapObject;
    if (!present && run->hMapObject) {
      auto* grown = static_cast<KeptObject*>(std::realloc(kept, sizeof(KeptObject) * (list->usMapObjects + 1u)));
      if (grown) {
        grown[list->usMapObjects] = KeptObject{run->hMapObject, 1, 0};
        list->pMapObjects = grown;
        ++list->usMapObjects;
        run->hMapObject = 0;  // kept for the caller
      }
    }
  } else {
    for (uint16_t i = 0; kept && i < list->usMapObjects; ++i) {
      if (kept[i].hMapObject && kept[i].hMapObject != run->hMapObject) vpiObjectDestroy(vh(kept[i].hMapObject));
      kept[i] = KeptObject{};
    }
    std::free(kept);
    list->pMapObjects = nullptr;
    list->usMapObjects = 0;
  }
}

bool auditFileExists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// Steps of the run up to its start under gmtQuorvaneThreadStartup; false
// when the run was reported as failed (the section is left then).
bool prepareRun(RunParts& p) {
  THREADPARAM* r = p.r;
  const unsigned w = r->nWatch;
  TIMETORUN* t = &ttr[w];
  const EVENT_TRIGGER* watch = &(*se.pWatches)[w];
  const char* map = watch->mapFile();

  p.run = static_cast<MAPSTORUN*>(lnchAllocMem(sizeof(MAPSTORUN)));
  if (!p.run) {
    if (r->bQueued) DoStat(5, -1, r);
    LeaveCriticalSection(&gmtQuorvaneThreadStartup);
    failRun(p, 52, "mapstorun init failure");
    return false;
  }
  MAPSTORUN* run = p.run;
  run->pIOState = nullptr;
  run->wCleanup = 0;
  r->pMapRun = run;
  run->pThreadParam = r;
  std::string mapPath = map;
  if (!mapPath.empty() && mapPath[0] != '/') mapPath = startDirectory() + "/" + mapPath;
  if (!copyFits(run->szMapPath, sizeof run->szMapPath, mapPath.c_str()) || !LauncherInitStuff(r, 0)) {
    if (r->bQueued) DoStat(5, -1, r);
    LeaveCriticalSection(&gmtQuorvaneThreadStartup);
    failRun(p, 52, "run path refused");
    return false;
  }
  r->hPendingTable = hpt;
  p.opts.pMaps = run;
  p.opts.wMaps = 1;
  p.opts.pThreadParam = r;
  p.opts.pAliasTable = mrah;
  p.opts.pLauncherAux = hpt;
  p.opts.nInstance = static_cast<int32_t>(r->nInstance);
  p.opts.pConsole = &p.instance;
  run->pRunOptions = &p.opts;
  r->pRunOptions = &p.opts;
  std::memset(&r->cleanupList, 0, sizeof r->cleanupList);
  p.opts.pObjectList = &r->cleanupList;

  QKLogMsg(110, map, static_cast<int>(r->nInstance), kSrc, __LINE__);
  QKLogMsg(2121, map, static_cast<int>(r->nInstance), kSrc, __LINE__);
  EnterCriticalSection(&gmtTmpName);
  uUniqueFile = NextRunNumber(uUniqueFile);
  run->nUnique = static_cast<int32_t>(uUniqueFile);
  LeaveCriticalSection(&gmtTmpName);

  if (!GotoMapDirectory(run)) trace(__LINE__, "", "");
  const bool namesFit = FixDirectories(run) != 0;
  if (r->bQueued) DoStat(5, -1, r);
  if (!namesFit) {
    LeaveCriticalSection(&gmtQuorvaneThreadStartup);
    failRun(p, 52, "run file name too long");
    return false;
  }

  p.io = InitQuorIO();
  if (!p.io) {
    tracef(__LINE__, "Error: QuorvaneThread - Init Quorio Failure: [%s].", map);
    LeaveCriticalSection(&gmtQuorvaneThreadStartup);
    failRun(p, 52, "init quorio failure");
    return false;
  }
  p.io->pIOState->pRun = run;
  p.io->pIOState->pOptions = &p.opts;
  run->pIOState = p.io->pIOState;

  const uint16_t cards = t->usCards;
  run->loadOptions.pCards = cards && t->pCardInfo
                                ? static_cast<CARDINFO*>(lnchAllocMem(sizeof(CARDINFO) * cards))
                                : nullptr;
  if (!run->loadOptions.pCards) {
    LeaveCriticalSection(&gmtQuorvaneThreadStartup);
    failRun(p, 50, "cardinfo allocation failure");
    return false;
  }
  std::memcpy(run->loadOptions.pCards, t->pCardInfo, sizeof(CARDINFO) * cards);
  lnchApplyWatchCards(w, run->loadOptions.pCards, cards);
  run->loadOptions.nCards = cards;

  if (!DoFileOverrides(r, p.io)) {
    trace(__LINE__, "Error: QuorvaneThread() - Failed DoFileOverrides().", "");
    tracef(__LINE__, "Error: QuorvaneThread() - Map Failed [%s]", map);
    LeaveCriticalSection(&gmtQuorvaneThreadStartup);
    failRun(p, 51, "file override failure");
    return false;
  }

  // Zeroed: cards without a live pending entry hand 0 to the resource manager.
  run->pPendingIds = static_cast<uint32_t*>(lnchAllocMem(sizeof(uint32_t) * cards));
  p.deleteFlags = static_cast<uint8_t*>(lnchAllocMem(cards));
  if (!run->pPendingIds || !p.deleteFlags) {
    LeaveCriticalSection(&gmtQuorvaneThreadStartup);
    failRun(p, 50, "lpdwpends failure");
    return false;
  }
  for (uint16_t c = 0; c < cards && r->pCardIO; ++c)
    if (r->pCardIO[c].bPending) run->pPendingIds[c] = static_cast<uint32_t>(r->pCardIO[c].hPending & 0xffffffffu);
  DoDelFlagsForRM(p.io, p.deleteFlags);
  QKLogMsg(112, map, static_cast<int>(r->nInstance), kSrc, __LINE__);
  QKLogMsg(1112, map, static_cast<int>(r->nInstance), kSrc, __LINE__);
  DoStat(11, 1, r);
  LeaveCriticalSection(&gmtQuorvaneThreadStartup);
  return true;
}

// The watch's delay before each run of its map.  Cut short by a stop: the
// run then stops at its first status call.
void waitMapDelay(const TIMETORUN* t, const char* map) {
  char delay[32];
  std::snprintf(delay, sizeof delay, "%u ms", t->nMapDelay);
  tracef(__LINE__, "Quorvane- Sleep Delay Of [%s] For Map [%s].", delay, map);
  for (uint32_t left = t->nMapDelay; left > 0 && lnchGet(gnStopLauncher) == 0;) {
    const uint32_t step = left < 100 ? left : 100;
    usleep(static_cast<useconds_t>(step) * 1000u);
    left -= step;
  }
}

// The run writes an audit log: auditing is on and some part of it is asked for.
bool runAudits(const MAPSTORUN* run) {
  return run->exeOpts.bAudit && (run->nAuditSummary || run->nAuditDataBurst || run->nAuditMapSettings ||
                                 run->nAuditDataSettings || run->nAuditExecBurst);
}

// The run's audit log: appended to when asked and there, else made (a
// temporary one when the log goes to the caller); false when the run was
// reported as failed.
bool openRunAudit(RunParts& p) {
  MAPSTORUN* run = p.run;
  const char* file = run->pszAuditTemp ? run->pszAuditTemp : run->szAuditPath;
  int32_t h;
  if (!run->bAuditAppend || run->pszAuditTemp || !auditFileExists(run->szAuditPath)) {
    h = quorCreat(p.io->pIOState, file, IOTYPE_AUDIT, 0);
  } else {
    h = quorOpen(p.io->pIOState, file, IOTYPE_AUDIT, 2);
    if (h > 0) quorSeek(p.io->pIOState, h, 0, 2);
  }
  if (h <= 0) {
    removeRunEntry(p, true, true);
    failRun(p, 53, "open audit failed");
    return false;
  }
  run->hAudit = h;
  if (run->nAuditDataBurst) run->loadOptions.hAuditBurst = h;
  return true;
}

// The run's entry with the resource manager, its shadows and its audit log;
// then the run counts as started.  False when the run was reported as failed.
bool startRun(RunParts& p, bool auditing) {
  THREADPARAM* r = p.r;
  const unsigned w = r->nWatch;
  MAPSTORUN* run = p.run;
  const char* map = run->szMapPath;
  const uint16_t cards = static_cast<uint16_t>(run->loadOptions.nCards);

  r->lRunEntry = RMAddRunEntry(hrm, w, run->loadOptions.pCards, cards, auditing ? run->szAuditPath : nullptr,
                               run->loadOptions.pszWorkPrefix ? run->loadOptions.pszWorkPrefix : "",
                               r->nInstance, gpid, r->usPriority, static_cast<uint64_t>(pthread_self()),
                               run->pPendingIds, p.deleteFlags);
  DoStat(11, -1, r);
  if (r->lRunEntry == -1) {
    failRun(p, 73, "Add Run Entry failure");
    return false;
  }
  p.runEntry = true;

  QKLogMsg(113, map, static_cast<int>(r->nInstance), kSrc, __LINE__);
  if (!DoShadowsES(r, p.io)) {
    removeRunEntry(p, false, false);
    // The card's shadow names the file and the system's error: the run is
    // reported with the code of an input or an output that cannot be opened.
    const std::string why = std::string("shadows failed: ") + ShadowFailureText();
    failRun(p, ShadowFailureCode(), why.c_str());
    return false;
  }
  for (uint16_t i = 0; r->pCardIO && i < r->usInputs; ++i) r->pCardIO[i].bPending = 0;
  run->loadOptions.hAuditBurst = -1;
  run->hAudit = -1;

  if (auditing && !openRunAudit(p)) return false;

  DoStat(1, 0, r);
  p.startCounted = true;
  if (auditing) DoAuditLogHeader(p.io);
  if (r->bQueued) tracef(__LINE__, "Pending Thread Removed: %s.", map);

  run->nInstance = static_cast<int32_t>(r->nInstance);
  r->tStarted = time(nullptr);
  run->tStart = r->tStarted;
  GetMSTick(&run->dwStartMs);
  p.io->pIOState->bBurstAudit = 1;
  DoMonitor(r, 1);
  return true;
}

// The map's objects, with the run's instance and trace mode set; false when
// the run was reported as failed.  traceHeader: the map-adapter trace's
// header was written (its trailer follows the run).
bool createMapObject(RunParts& p, bool& traceHeader) {
  THREADPARAM* r = p.r;
  MAPSTORUN* run = p.run;
  const char* map = run->szMapPath;
  const uint16_t cards = static_cast<uint16_t>(run->loadOptions.nCards);

  uint32_t statusArea[11] = {};
  VPIHANDLE object = nullptr;
  if (vpiMapCreateAllObjects(&object, map, &run->exeOpts, run->loadOptions.pCards, cards, SetQuorMapStatus,
                             statusArea) != VPI_OK ||
      !object) {
    QKLogMsg(123, map, static_cast<int>(r->nInstance), kSrc, __LINE__);
    removeRunEntry(p, false, true);
    failRun(p, 50, "object creation failed");
    return false;
  }
  run->hMapObject = static_cast<int64_t>(reinterpret_cast<intptr_t>(object));
  traceHeader = false;
  bool props = vpiPropertySetInteger(object, 101, 0, r->nInstance) == VPI_OK;
  if (r->bTraceMode == 3 && r->pTrace != nullptr) {
    props = props && vpiPropertySetInteger(object, 165, 0, 3) == VPI_OK &&
            vpiPropertySetInteger(object, 166, 0, 2) == VPI_OK &&
            vpiPropertySetText(object, 167, 0, r->pTrace->szPath) == VPI_OK;
    if (props) traceHeader = WriteMapAdapterTrace(r, map, 1, 1) != 0;
  } else {
    props = props && vpiPropertySetInteger(object, 165, 0, r->bTraceMode == 2 ? 2 : 1) == VPI_OK;
  }
  if (!props) {
    removeRunEntry(p, false, true);
    failRun(p, 50, "map object property failed");
    return false;
  }
  return true;
}

// Runs the map through the engine, then commits or rolls back its cards;
// the run's return code after the commit.
uint16_t runAndCommit(RunParts& p, bool traceHeader) {
  THREADPARAM* r = p.r;
  TIMETORUN* t = &ttr[r->nWatch];
  MAPSTORUN* run = p.run;
  const char* map = run->szMapPath;
  const uint16_t cards = static_cast<uint16_t>(run->loadOptions.nCards);

  if (bJournalQ7File) InitializeQ7FileJournal(r);

  QKLogMsg(125, map, static_cast<int>(r->nInstance), kSrc, __LINE__);
  // Until its first call the run is said to be running its map, not to have
  // done an input call it has not made.
  run->nActivity = ACTIVITY_MAP_RUN;
  uint16_t code = RunQuorMap(t->hMap, run->loadOptions.pCards, cards,
                             run->loadOptions.pszWorkPrefix, run->loadOptions.hAuditBurst, p.io, &run->resultArea,
                             &run->loadOptions);
  // An open that the stop cut short while it waited on its retries stopped
  // the run: it ends as stopped, not as failed by its card.
  code = RunCodeAfterStoppedOpen(p.io->pIOState, code);
  r->usReturnCode = code;
  run->wStatus = code;
  // A run that the stop interrupted is rolled back whole, whatever its cards'
  // rollback settings: nothing it half wrote becomes visible.
  if (code == kMapStopped && lnchGet(gnStopLauncher) == 1)
    for (uint16_t c = 0; run->pCardStates && c < cards; ++c) run->pCardStates[c].bRollback = 1;

  run->tEnd = time(nullptr);
  GetMSTick(&run->dwEndMs);
  QKLogMsg(126, map, static_cast<int>(r->nInstance), kSrc, __LINE__);
  // A journaled run's commits leave their waits for the disk to the run's
  // completion, which takes them with those of the other runs completing.
  const bool defer = r->journal.bJournalOpen != 0;
  if (defer) rundurable::deferBegin(p.io, run);
  code = static_cast<uint16_t>(DoCleanup(run, p.io, code, 1, -1));
  if (defer) p.durable = rundurable::deferEnd();
  r->usReturnCode = code;
  // A failed map function leaves its reason in the result area.
  if (code == 30) RecordFunctionFailure(run);
  if (traceHeader) WriteMapAdapterTrace(r, map, 1, 0);
  return code;
}

// The audit log's end: the return code or the execution summary, the map
// and card settings asked for, the trailer.
void writeAuditEnd(RunParts& p, bool auditing, uint16_t code, long seconds, uint32_t ms) {
  MAPSTORUN* run = p.run;
  if (auditing) {
    run->wStatus = code;
    if (run->nAuditSummary)
      DoReturnCode(run, p.io, code, seconds, ms);
    else
      DoAuditPlus(p.io, 0);
    if (run->nAuditMapSettings) DoMapSettings(p.io);
    if (run->nAuditDataSettings) DoCardSettings(p.io);
    DoAuditLogTrailer(p.io);
  } else {
    DoAuditPlus(p.io, 0);
  }
}

// What the run's return code means.
struct Verdict {
  int success;
  // The return code and its meaning, for warnings and failures.
  std::string outcome;
};

// Judges the return code, logs a warning or a failure and counts the run.
Verdict judgeRun(RunParts& p, uint16_t code, long seconds) {
  THREADPARAM* r = p.r;
  MAPSTORUN* run = p.run;
  const char* map = run->szMapPath;

  int32_t verdict = 0;
  const int success = IsSuccess(&verdict, run->dwFailIgnore, code);
  int kind = 4;
  // The end of the run says its return code and what it means, for
  // warnings (a record lacking a field, an output cut) as for failures, and
  // why a failed run failed.
  Verdict v{success, RunOutcomeText(r, code)};
  const char* outcome = v.outcome.c_str();
  if (success && code != 0) QKLogMsg(3107, outcome, static_cast<int>(r->nInstance), kSrc, __LINE__);
  if (!success) {
    PMIOtoLPTP(p.io, run);
    char text[400];
    QKLogMsg(4103, outcome, static_cast<int>(r->nInstance), kSrc, __LINE__);
    std::snprintf(text, sizeof text, "Error: QuorvaneThread() - Map Failed: [%s], Status: [%d].", map, code);
    fnDoDebug(kSrc, __LINE__, 0, text, "", 1);
    kind = 3;
  }
  DoStat(kind, seconds, r);
  return v;
}

// The watch may run again: its run no longer counts among its runs.
void releaseWatch(TIMETORUN* t) {
  EnterCriticalSection(&t->csRequests);
  if (t->nRequests > 0) --t->nRequests;
  __atomic_store_n(&t->bRunning, 0, __ATOMIC_RELEASE);
  LeaveCriticalSection(&t->csRequests);
}

// Deletes what the run's outcome says to delete, leaves the resource
// manager, lets the watch run again (handedOff: its worker has) and
// releases the run's objects.
void leaveRun(RunParts& p, uint16_t code, int success, bool handedOff = false) {
  THREADPARAM* r = p.r;
  TIMETORUN* t = &ttr[r->nWatch];
  MAPSTORUN* run = p.run;
  const char* map = run->szMapPath;

  const int deleted = DeleteIOfiles(p.io, success);
  if (bJournalQ7File) TerminateQ7FileJournal(r, deleted);
  // Work files hold copies of the run's data: they go with the run, except
  // the work file of an input card that reuses it.
  DeleteWorkFiles(run);
  if (code == 30 && run->resultArea.pResult) {
    std::free(run->resultArea.pResult);
    run->resultArea.pResult = nullptr;
  }

  QKLogMsg(123, map, static_cast<int>(r->nInstance), kSrc, __LINE__);
  RMRemoveRunEntry(hrm, r->lRunEntry, gpid);
  p.runEntry = false;
  std::free(run->pPendingIds);
  run->pPendingIds = nullptr;
  QKLogMsg(124, map, static_cast<int>(r->nInstance), kSrc, __LINE__);

  if (!handedOff) releaseWatch(t);
  releaseRunObjects(p);
  freeTable(p);
}

// The run's last log lines, then the run and its request are freed
// (handedOff: its worker has counted it off already).
void endRun(RunParts& p, uint16_t code, const Verdict& v, uint32_t ms, bool handedOff = false) {
  THREADPARAM* r = p.r;
  MAPSTORUN* run = p.run;
  const char* map = run->szMapPath;
  const uint16_t cards = static_cast<uint16_t>(run->loadOptions.nCards);

  if (!v.success)
    LLogWarningsAndErrors(r, ms, 1, code);
  else if (code != 0)
    LLogWarningsAndErrors(r, ms, 0, code);
  DoMonitor(r, 0);
  FreeMaskedAliasesCommandLines(run);

  QKLogMsg(111, map, static_cast<int>(r->nInstance), kSrc, __LINE__);
  QKLogMsg(2122, code != 0 ? v.outcome.c_str() : map, static_cast<int>(r->nInstance), kSrc, __LINE__);
  tracef(__LINE__, "Exiting QuorvaneThread [%s].", map);
  if (!handedOff) DoStat(2, 0, r);
  if (run->hMapObject) vpiObjectDestroy(vh(run->hMapObject));
  if (!handedOff) vpiMapThreadDone();
  for (int c = 0; run->pCardStates && c < cards; ++c) std::free(run->pCardStates[c].pszText);
  std::free(run->pCardStates);
  std::free(run->loadOptions.pCards);
  std::free(run->pszAuditTemp);
  std::free(run->pAuditMemory);
  std::free(p.deleteFlags);
  std::free(run);
  r->pMapRun = nullptr;
  r->pRunOptions = nullptr;
  if (r->bAllocated) FreeThreadParam(r);
  if (r->bHeap) std::free(r);
}

// The end of a run whose commits' waits its completion takes: what only
// may follow them, once they are over, and what the run reports.  A sync
// that failed (err, what) fails the run as a failed commit does: its commits
// are undone by then, its input is kept, and the run is reported failed
// (return code 76) with why.
void completeRun(RunParts& p, uint16_t code, bool auditing, long seconds, uint32_t ms, int err,
                 const std::string& what) {
  THREADPARAM* r = p.r;
  int32_t verdict = 0;
  if (err != 0 && IsSuccess(&verdict, p.run->dwFailIgnore, code)) {
    if (!what.empty()) {
      const std::string text = what + ": " + std::strerror(err);
      QKLogMsg(4167, text.c_str(), static_cast<int>(r->nInstance), kSrc, __LINE__);
      RecordRunCause(p.run, -1, "the output %s did not reach the disk: %s", what.c_str(), std::strerror(err));
    }
    code = kOutputFailed;
    r->usReturnCode = code;
    p.run->wStatus = code;
  }
  writeAuditEnd(p, auditing, code, seconds, ms);
  const Verdict v = judgeRun(p, code, seconds);
  leaveRun(p, code, v.success, true);
  endRun(p, code, v, ms, true);
}

// The run's worker goes on to its next run while the run's completion waits
// for the disk: the run no longer holds its worker, its slot or its watch,
// and no longer counts as running a map; its input stays held in the
// resource manager until it is deleted or kept, and its outcome is told
// once it is known (after the wait).
void handOff(std::unique_ptr<RunParts> own, MapThreadSlot* slot, uint16_t code, bool auditing, long seconds,
             uint32_t ms) {
  RunParts* p = own.release();
  THREADPARAM* r = p->r;
  rundurable::Pending* durable = p->durable;
  p->durable = nullptr;
  releaseWatch(&ttr[r->nWatch]);
  DoStat(2, 0, r);
  vpiMapThreadDone();
  auto end = [p, code, auditing, seconds, ms](int err, const std::string& what) {
    completeRun(*p, code, auditing, seconds, ms, err, what);
    delete p;
  };
  // With a slot: the request is the run's now, freed at its end, not the
  // slot's.  Without one (a direct call), the caller waits for the end.
  if (slot) {
    EnterCriticalSection(&csMapThread);
    if (slot->pRequest == r) slot->pRequest = nullptr;
    LeaveCriticalSection(&csMapThread);
    r->bHeap = 1;
    rundurable::complete(durable, end);
    return;
  }
  struct Ended {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto ended = std::make_shared<Ended>();
  rundurable::complete(durable, [end, ended](int err, const std::string& what) {
    end(err, what);
    std::lock_guard<std::mutex> g(ended->m);
    ended->done = true;
    ended->cv.notify_all();
  });
  std::unique_lock<std::mutex> g(ended->m);
  ended->cv.wait(g, [&] { return ended->done; });
}

// A prepared run, in its steps: start, map objects, run and commit, audit
// end, verdict, then what follows the run (on the run's completion, when its
// commits left it waits for the disk).
void runRequest(std::unique_ptr<RunParts> own, MapThreadSlot* slot) {
  RunParts& p = *own;
  const TIMETORUN* t = &ttr[p.r->nWatch];
  MAPSTORUN* run = p.run;

  if (t->nMapDelay) waitMapDelay(t, run->szMapPath);
  const bool auditing = runAudits(run);
  if (!startRun(p, auditing)) return;
  bool traceHeader = false;
  if (!createMapObject(p, traceHeader)) return;
  const uint16_t code = runAndCommit(p, traceHeader);

  const long seconds = static_cast<long>(run->tEnd - run->tStart);
  const uint32_t ms = run->dwEndMs - run->dwStartMs;
  if (p.durable) {
    handOff(std::move(own), slot, code, auditing, seconds, ms);
    return;
  }
  writeAuditEnd(p, auditing, code, seconds, ms);
  const Verdict v = judgeRun(p, code, seconds);
  leaveRun(p, code, v.success);
  endRun(p, code, v, ms);
}

}  // namespace

THREADPARAM* LauncherInitStuff(THREADPARAM* r, int optionsOnly) {
  auto* run = static_cast<MAPSTORUN*>(r->pMapRun);
  if (!run) return nullptr;
  const EVENT_TRIGGER* w = &(*se.pWatches)[r->nWatch];
  const EXEOPTS& o = w->exeOpts();
  run->exeOpts = o;
  LOADOPTIONS& lo = run->loadOptions;
  lo.bTraceFlags = 0;
  if (o.bTrace)
    lo.bTraceFlags = static_cast<uint8_t>((o.bTraceInput ? LOADTRACE_INPUTS : 0) |
                                          (o.bTraceOutput ? LOADTRACE_OUTPUTS : 0) |
                                          (o.bTraceSummary ? LOADTRACE_SUMMARY : 0));
  lo.bValidFlags = 0;
  if (o.bValidation)
    lo.bValidFlags = static_cast<uint8_t>((o.nRestrictions == 1 ? LOADVALID_R : 0) |
                                          (o.nRestrictions == 2 ? LOADVALID_T : 0) |
                                          (o.bIgnorePresentation ? LOADVALID_P : 0) |
                                          (o.bIgnoreSize ? LOADVALID_S : 0));
  lo.nTraceFrom = lo.nTraceTo = 0;
  lo.wInTraceCard = lo.wOutTraceCard = 0;
  if (lo.bTraceFlags & LOADTRACE_INPUTS) {
    if (o.usInTraceMode == 2) lo.wInTraceCard = static_cast<uint16_t>(o.sInTraceCard);
    if (o.usInTraceMode == 3) {
      lo.nTraceFrom = static_cast<int32_t>(o.dwTraceFrom);
      lo.nTraceTo = static_cast<int32_t>(o.dwTraceTo);
    }
  }
  if ((lo.bTraceFlags & LOADTRACE_OUTPUTS) && o.usOutTraceMode == 2)
    lo.wOutTraceCard = static_cast<uint16_t>(o.sOutTraceCard);
  lo.nPageSize = o.usPageSizeK * 1024;
  lo.wPageCount = static_cast<uint16_t>(o.sPageCount);
  lo.hAuditBurst = -1;
  run->bWorkDelete = o.bDeleteWorkFiles ? 1 : 0;
  run->bWorkUnique = o.nWorkFileType == 1;
  run->bWorkMemory = o.nWorkFileType == 2;
  lo.wValidation = o.bValidation ? static_cast<uint16_t>(o.bValidateOption) : 0;
  run->nAuditSummary = run->nAuditDataBurst = run->nAuditMapSettings = run->nAuditDataSettings = 0;
  run->nAuditExecBurst = 0;
  run->bAuditAppend = run->bAuditUnique = run->bAuditMemory = run->bAuditToCaller = 0;
  if (o.bAudit) {
    run->nAuditSummary = o.nSummaryExecLevel;
    run->bAuditAppend = static_cast<int32_t>(o.bAuditAppend);
    run->nAuditDataBurst = o.dwBurstDataLevel;
    run->bAuditUnique = static_cast<int32_t>(o.bAuditUnique);
    run->bAuditMemory = static_cast<int32_t>(o.dwAuditOption1);
    run->bAuditToCaller = static_cast<int32_t>(o.dwAuditOption2);
    run->nAuditDataSettings = o.nDataSettingsLevel;
    run->nAuditMapSettings = o.nMapSettingsLevel;
    run->nAuditExecBurst = o.nBurstExecLevel;
  }
  lo.wCentury = o.bRunSetting ? static_cast<uint16_t>(o.sRunSetting) : 0;
  r->nExeFlags = static_cast<int32_t>(o.dwExeFlags);
  run->dwFailIgnore = o.dwExeFlags;
  run->pOverrideCards = nullptr;
  run->nOverrideCards = 0;
  lo.pCards = nullptr;
  lo.nCards = 0;
  if (optionsOnly) return r;

  run->szTracePath[0] = run->szWorkName[0] = run->szAuditPath[0] = '\0';
  if (!(o.bTraceInMapDir && o.bTraceDefaultName) &&
      !copyFits(run->szTracePath, sizeof run->szTracePath, o.szTraceFile))
    return nullptr;
  if (!o.bWorkInMapDir && !copyFits(run->szWorkName, sizeof run->szWorkName, o.szWorkDir)) return nullptr;
  if (!(o.bAuditInMapDir && o.bAuditDefaultName)) {
    if (!copyFits(run->szAuditPath, sizeof run->szAuditPath, o.szAuditFile)) return nullptr;
    size_t n = std::strlen(run->szAuditPath);
    if (n > 1 && run->szAuditPath[n - 1] == '/') run->szAuditPath[n - 1] = '\0';
    const int rc = SubstituteWildcard(r, run->szAuditPath, sizeof run->szAuditPath);
    if (rc < 0) return nullptr;
    if (rc > 0) QKLogMsg(1110, run->szAuditPath, static_cast<int>(r->nInstance), kSrc, __LINE__);
  }
  r->usPriority = w->usPriority;
  EnterCriticalSection(&gmtInstance);
  r->nInstance = dwInstance;
  dwInstance = NextRunNumber(dwInstance);
  LeaveCriticalSection(&gmtInstance);
  run->nInstance = static_cast<int32_t>(r->nInstance);
  if (w->exeOpts().bMapRetry) {
    run->nRetryCount = static_cast<int32_t>(w->nMapRetries);
    run->nRetryInterval = static_cast<int32_t>(w->nMapRetryInterval);
  } else {
    run->nRetryCount = run->nRetryInterval = 0;
  }
  run->pThreadParam = r;
  r->pszSystemFile = ttr[r->nWatch].systemFile();
  return r;
}

int DoDelFlagsForRM(IOFUNCTABLE* io, uint8_t* flags) {
  MAPSTORUN* run = io && io->pIOState ? io->pIOState->pRun : nullptr;
  if (!run || !run->pCardStates || !flags) return 1;
  for (int c = 0; c < run->loadOptions.nCards; ++c) flags[c] = (run->pCardStates[c].wOnSuccess & 3) ? 1 : 0;
  return 1;
}

void* GetSavedOptions(void* x) { return x; }

const char* lnchStartDirectory() { return startDirectory().c_str(); }

void QuorvaneRunRequest(MapThreadSlot* slot, THREADPARAM* r) {
  TIMETORUN* t = &ttr[r->nWatch];
  __atomic_store_n(&t->bRunning, 1, __ATOMIC_RELEASE);
  auto own = std::make_unique<RunParts>();
  own->r = r;
  RunParts& parts = *own;
  if (!genTsdAlloc(r)) {
    // The worker stays: the run is reported as failed.
    trace(__LINE__, "Error - QuorvaneThread(): genTsdAlloc() Failure.", "");
    if (r->bQueued) DoStat(5, -1, r);
    failRun(parts, 50, "thread data failure");
    return;
  }
  EnterCriticalSection(&gmtQuorvaneThreadStartup);
  if (lnchGet(gnStopLauncher)) {
    trace(__LINE__, "Error - QuorvaneThread(); Detected Launcher Shutdown, Exiting.", "");
    LeaveCriticalSection(&gmtQuorvaneThreadStartup);
    EnterCriticalSection(&t->csRequests);
    if (t->nRequests > 0) --t->nRequests;
    __atomic_store_n(&t->bRunning, 0, __ATOMIC_RELEASE);
    LeaveCriticalSection(&t->csRequests);
    if (r->bAllocated) FreeThreadParam(r);
    return;
  }
  if (!prepareRun(parts)) return;
  runRequest(std::move(own), slot);
}

void* QuorvaneThread(void* arg) {
  auto* slot = static_cast<MapThreadSlot*>(arg);
  quorRegSigHandlers();
  initThreadSpecificData(nullptr);
  __atomic_add_fetch(&gnQuorvaneThreads, 1, __ATOMIC_ACQ_REL);
  const int index = slot->nIndex;
  __atomic_store_n(&slot->bStarted, 1, __ATOMIC_RELEASE);
  // A worker's run leaves the pages it freed in the worker's malloc arena:
  // once the worker has had nothing to do for a while after a run, it hands
  // them back, so that an idle pool holds little more than its stacks.  A
  // worker kept busy never waits that long, and does not trim.
  constexpr uint32_t kTrimAfterMs = 1000;
  bool ran = false;
  // A worker whose run ended while requests wait takes the next itself:
  // it runs on without waiting for the dispatcher to hand it one.
  bool taken = false;
  for (;;) {
    if (!taken && vpiWaitForSingleObject(slot->hEvent, ran ? kTrimAfterMs : VPI_INFINITE) == VPI_WAIT_TIMEOUT) {
      lnchTrimHeap();
      ran = false;
      continue;
    }
    taken = false;
    EnterCriticalSection(&csMapThread);
    THREADPARAM* r = slot->pRequest;
    LeaveCriticalSection(&csMapThread);
    if (r != nullptr) {
      // A request that arrives while the launcher stops is not run.
      if (lnchGet(gnStopLauncher) != 1) QuorvaneRunRequest(slot, r);
      // The request is freed with the slot (or when the next replaces it):
      // the thread's data no longer names it.
      GENTSDBLOCK* block = nullptr;
      if (getGenTsd(&block)) block->pThreadParam = nullptr;
      ran = true;
      if (TakeNextRequest(slot)) {
        taken = true;
        continue;
      }
      CallMappingThread(nullptr, index);  // the slot free, then the run no longer counts
    }
    if (lnchGet(gnStopLauncher) == 1 && LeaveMapThreadSlot(slot)) break;
  }
  __atomic_sub_fetch(&gnQuorvaneThreads, 1, __ATOMIC_ACQ_REL);
  return nullptr;
}
