// Trigger table: the run state of every watch, with its preloaded map and
// the map's card information from the engine.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "lnchglob.h"
#include "lnchwork.h"
#include "quormask.h"
#include "quorstop.h"
#include "success.h"

namespace {
constexpr const char* kSrc = "lnchtrig";

bool isTriggerKind(uint16_t type) { return type == 0 || type == 5 || type >= 100; }

EVENT_TRIGGER* watchAt(SYSTEM_EVENTS* se, uint32_t i) { return &(*se->pWatches)[i]; }

// The map-load options of a watch, from its execution options.  The
// engine only reads the cards at load.
void fillLoadOptions(LOADOPTIONS* lo, const EXEOPTS& x, const CARDINFO* cards, uint16_t count) {
  static char traceName[] = "jod";
  memset(lo, 0, sizeof *lo);
  lo->pCards = const_cast<CARDINFO*>(cards);
  lo->nCards = count;
  lo->pszTraceFile = traceName;
  if (x.bTrace)
    lo->bTraceFlags = static_cast<uint8_t>((x.bTraceInput ? 1 : 0) | (x.bTraceOutput ? 2 : 0) |
                                           (x.bTraceSummary ? 4 : 0));
  if (x.bValidation) {
    uint8_t v = 0;
    if (x.nRestrictions == 1) v |= 1;
    if (x.nRestrictions == 2) v |= 8;
    if (x.bIgnorePresentation) v |= 4;
    if (x.bIgnoreSize) v |= 2;
    lo->bValidFlags = v;
    if (x.bValidateOption) lo->wValidation = 1;
  }
  if (x.usInTraceMode == 2) lo->wInTraceCard = static_cast<uint16_t>(x.sInTraceCard);
  if (x.usInTraceMode == 3) {
    lo->nTraceFrom = static_cast<int32_t>(x.dwTraceFrom);
    lo->nTraceTo = static_cast<int32_t>(x.dwTraceTo);
  }
  if (x.usOutTraceMode == 2) lo->wOutTraceCard = static_cast<uint16_t>(x.sOutTraceCard);
  lo->nPageSize = x.usPageSizeK * 1024;
  lo->wPageCount = static_cast<uint16_t>(x.sPageCount);
  lo->hAuditBurst = -1;
  lo->wCentury = x.bRunSetting ? static_cast<uint16_t>(x.sRunSetting) : 0;
}

// One card array per map file, as the engine gives it, shared by every watch
// of that map and never written once made.  What a watch's own settings
// change in a card belongs to the watch's map object (vpiMapSetCardSource)
// and to each run's copy (lnchApplyWatchCards).
struct SharedCards {
  CARDINFO* cards = nullptr;
  uint16_t count = 0;
  EXEOPTS exeOpts{};
  unsigned users = 0;
  // The database information of a database trigger card, by card: it
  // depends only on the map and the card's text.
  std::vector<void*> dbInfo;
};
std::map<std::string, SharedCards> gSharedCards;

// The cards of the map `path` (made by the engine on first use); null, with
// the engine's status, when the map cannot be read.
SharedCards* shareCards(const char* path, IOFUNCTABLE* io, uint16_t* status) {
  auto it = gSharedCards.find(path);
  if (it == gSharedCards.end()) {
    SharedCards made;
    made.cards = GetCardInfo(path, &made.count, io, &made.exeOpts, status);
    if (made.cards == nullptr) return nullptr;
    try {
      it = gSharedCards.emplace(path, std::move(made)).first;
    } catch (const std::bad_alloc&) {
      free(made.cards);
      *status = 2;  // the engine's "no memory"
      return nullptr;
    }
  }
  ++it->second.users;
  return &it->second;
}

// One watch less uses `cards`; the last one frees them.  An array that is
// not shared (set up by hand) is the watch's own.
void releaseCards(const CARDINFO* cards) {
  for (auto it = gSharedCards.begin(); it != gSharedCards.end(); ++it) {
    if (it->second.cards != cards) continue;
    if (--it->second.users == 0) {
      for (void* info : it->second.dbInfo) free(info);
      free(it->second.cards);
      gSharedCards.erase(it);
    }
    return;
  }
  free(const_cast<CARDINFO*>(cards));
}

SharedCards* sharedOf(const CARDINFO* cards) {
  for (auto& [path, shared] : gSharedCards)
    if (shared.cards == cards) return &shared;
  return nullptr;
}

// The database information of card m of a database trigger, made once per
// map and card.
void shareDbInfo(SharedCards* sc, unsigned m, const char* map, IOFUNCTABLE* io) {
  if (sc == nullptr || m >= sc->count) return;
  try {
    if (sc->dbInfo.size() < sc->count) sc->dbInfo.resize(sc->count, nullptr);
  } catch (const std::bad_alloc&) {
    return;
  }
  if (sc->dbInfo[m] == nullptr) sc->dbInfo[m] = GetDBInfoFromKVB(map, sc->cards[m].szSource, io);
}

// A database card whose engine text is a short name (4 characters) keeps
// that text in a run: the watch's source text does not replace it.
bool keepsEngineText(const CARDINFO& engine) { return engine.wAdapter == 5 && strlen(engine.szSource) == 4; }
}  // namespace

TIMETORUN ttr[kMaxWatches];
void* lpfnFileDelete = nullptr;

void lnchApplyWatchCards(unsigned watch, CARDINFO* cards, unsigned count) {
  if (watch >= se.dwWatchCount || se.pWatches == nullptr || cards == nullptr) return;
  const EVENT_TRIGGER* w = &(*se.pWatches)[watch];
  for (unsigned m = 0; m < w->usInputs && m < count; ++m) {
    const MAPINPUTCARDS& card = w->pInputCards[m];
    if (!card.bTrigger) continue;
    if (!keepsEngineText(cards[m])) snprintf(cards[m].szSource, sizeof cards[m].szSource, "%s", card.szSource.c_str());
    cards[m].wAdapter = card.usType;
    const SharedCards* sc = card.usType == 5 ? sharedOf(ttr[watch].pCardInfo) : nullptr;
    cards[m].pResourceInfo = sc != nullptr && m < sc->dbInfo.size() ? sc->dbInfo[m] : nullptr;
    cards[m].bSourceSet = 1;
  }
}

void LauncherPreInitStuff(THREADPARAM* r) {
  if (r == nullptr || se.pWatches == nullptr || r->nWatch >= se.dwWatchCount) return;
  const EVENT_TRIGGER* w = &(*se.pWatches)[r->nWatch];
  const TIMETORUN* t = &ttr[r->nWatch];
  fillLoadOptions(&r->loadOptions, w->exeOpts(), t->pCardInfo, t->usCards);
  r->nExeFlags = static_cast<int32_t>(w->exeOpts().dwExeFlags);
}

int UpdateFileTimes() { return 1; }
int AllocTrigger() { return 1; }

void lnchSetupTriggerKinds(SYSTEM_EVENTS* se) {
  for (uint32_t i = 0; i < se->dwWatchCount; ++i) {
    EVENT_TRIGGER* w = watchAt(se, i);
    TIMETORUN* t = &ttr[i];
    const TIME_TRIGGER& tt = w->timeTrigger;
    w->dwWatchFlags &= 1u;
    t->tNextRun = FindNextRunTime(&tt, 0, 1);
    t->nRuns = QUOR_TEST_NUMBER("runs.first", 1) - 1;
    t->bTimeTrigger = tt.usInterval != 0;
    t->nMapDelay = static_cast<uint32_t>(w->nMapDelay);
    uint32_t amount = w->dwPendingExpiry & 0xFFFFu, unit = w->dwPendingExpiry >> 16;
    t->nExpirySeconds = amount * (unit == 0 ? 3600u : unit == 1 ? 60u : 1u);
    t->nRequests = 0;
    if (tt.dwTimeOptions & 0x1) {
      t->bTimeTrigger = 1;
      t->usOnce = 1;
    } else {
      t->usOnce = 0;
    }
    t->bHasAdapterTriggers = 0;
    t->usWildCard = 0xFFFF;
    t->bSingleRun = w->exeOpts().nWorkFileType == 0;
    t->bHasTriggerInputs = 0;
    int sources = t->bTimeTrigger ? 1 : 0;
    for (unsigned c = 0; c < w->usInputs; ++c) {
      MAPINPUTCARDS* card = &w->pInputCards[c];
      if (card->bTrigger) {
        ++sources;
        if (card->usType >= 100) {
          t->bHasAdapterTriggers = 1;
          QKLogMsg(2114, card->szSource, static_cast<int>(i), kSrc, __LINE__);
        }
        const char* star = strchr(card->szSource, '*');
        if (star != nullptr) {
          if (t->usWildCard == 0xFFFF) {
            size_t len = strlen(card->szSource);
            size_t first = static_cast<size_t>(star - card->szSource);
            size_t last = first;
            for (size_t k = first; k < len; ++k)
              if (card->szSource[k] == '*' || card->szSource[k] == '?') last = k;
            t->usWildCard = static_cast<uint16_t>(c);
            t->usWildOffset = static_cast<uint16_t>(first);
            t->usWildSpan = static_cast<uint16_t>(last - first + 1);
            t->usWildLength = static_cast<uint16_t>(len);
          } else {
            t->usWildCard = 0xFFFE;
          }
        }
        if (isTriggerKind(card->usType)) t->bHasTriggerInputs = 1;
      }
      card->dwRollback &= 1u;
    }
    t->usAllOrNone = !t->bHasTriggerInputs ? 2 : ((tt.dwTimeOptions & 0x10) ? 1 : 0);
    t->bFifoMode = w->usInputs == 0 ? static_cast<int32_t>(t->bTimeTrigger) : (sources == 1);
  }
}

char gszTriggerError[1024];

namespace {
// The first reason the trigger table cannot be built, for the operator.
void triggerError(const std::string& text) {
  if (gszTriggerError[0] == '\0') snprintf(gszTriggerError, sizeof gszTriggerError, "%s", text.c_str());
}

std::string statusText(uint16_t status) {
  char text[200] = "";
  GetStatusString(status, text, sizeof text);
  return "return code " + std::to_string(status) + (text[0] ? std::string(" (") + text + ")" : std::string());
}

std::string watchName(const EVENT_TRIGGER* w, int i) {
  return "watch " + std::to_string(i) + (w->szComponent[0] ? std::string(" (") + w->szComponent + ")" : "");
}
}  // namespace

namespace {
// A watch's map shared with the other watches of the same map: its card
// information and execution options; a map that cannot be read is said.
SharedCards* shareWatchCards(EVENT_TRIGGER* w, TIMETORUN* t, int wi, IOFUNCTABLE* io, uint16_t& status, bool& error) {
  SharedCards* sc = shareCards(w->mapFile(), io, &status);
  t->pCardInfo = sc != nullptr ? sc->cards : nullptr;
  if (sc != nullptr) {
    t->usCards = sc->count;
    t->pMapExeOpts = &sc->exeOpts;
  }
  if (t->pCardInfo == nullptr) {
    struct stat st {};
    std::string why = "the map " + std::string(w->mapFile()) + " of " + watchName(w, wi);
    if (stat(w->mapFile(), &st) != 0)
      why += errno == ENOENT ? " does not exist" : std::string(" cannot be read: ") + strerror(errno);
    else
      why += " cannot be read: " + statusText(status);
    triggerError(why);
    QKLogMsg(5105, why.c_str(), wi, kSrc, __LINE__);
    LLogAddMapErrorToStartup(w->mapFile(), status);
    error = true;
  }
  return sc;
}

// The database cards of the map, by their four-letter source; false when
// their list cannot be allocated.
bool collectDbCards(TIMETORUN* t) {
  const CARDINFO* cards = t->pCardInfo;
  unsigned db = 0;
  for (unsigned c = 0; c < t->usCards; ++c)
    if (cards[c].wAdapter == 5 && strlen(cards[c].szSource) == 4) ++db;
  if (db == 0) return true;
  t->pDbCards = static_cast<DBCARD*>(calloc(db, sizeof(DBCARD)));
  if (t->pDbCards == nullptr) return false;
  for (unsigned c = 0; c < t->usCards; ++c)
    if (cards[c].wAdapter == 5 && strlen(cards[c].szSource) == 4) {
      DBCARD& d = t->pDbCards[t->usDbCards++];
      memcpy(d.szText, cards[c].szSource, 5);
      d.usCard = static_cast<uint16_t>(c);
    }
  return true;
}

// The watch's trigger inputs: kind, database information and aliases
// resolved in the watch's own card records, which its map object and its
// runs take on top of the shared cards.
void resolveTriggerInputs(EVENT_TRIGGER* w, TIMETORUN* t, SharedCards* sc, int wi, IOFUNCTABLE* io, bool& error) {
  for (unsigned m = 0; m < w->usInputs && m < t->usCards; ++m) {
    MAPINPUTCARDS* card = &w->pInputCards[m];
    if (!card->bTrigger) continue;
    if (card->usType == 5) shareDbInfo(sc, m, w->mapFile(), io);
    if (mrah != nullptr && card->usType != 0) {
      char out[2051] = "", masked[2051] = "";
      int failed = 0, resolved = 0;
      unsigned short kind = card->usType;
      ResolveCommandLineAlias(mrah, t->systemFile(), card->szSource, out, masked, 2050, &kind, &failed,
                              &resolved);
      card->usType = kind;
      if (resolved && !card->szSource.set(out)) {
        QKLogMsg(4106, "card name", wi, kSrc, __LINE__);
        error = true;
      }
      if (masked[0] && t->pCardNames && t->pCardNames[m].pszMasked == nullptr)
        t->pCardNames[m].pszMasked = strdup(masked);
      char line[128];
      if (failed) {
        snprintf(line, sizeof line, "Failed to resolve alias for watch %d, card %u, IO %d", wi, m, card->usType);
        QKLogMsg(3106, line, wi, kSrc, __LINE__);
        QKLogMsg(3106, card->szSource, wi, kSrc, __LINE__);
      } else {
        snprintf(line, sizeof line, "Resolved alias for watch %d, card %u, IO %d", wi, m, card->usType);
        QKLogMsg(2145, line, wi, kSrc, __LINE__);
        QKLogMsg(2145, masked[0] ? masked : MaskSecretsText(card->szSource.c_str()).c_str(), wi, kSrc, __LINE__);
      }
    }
  }
}

// The watch's trace mode and its map object.  The map object works on the
// shared cards (it goes before them, DestroyTriggers); the watch's trigger
// inputs are its own.  Its triggers go by the watch's index (property 102).
void makeWatchMapObject(EVENT_TRIGGER* w, TIMETORUN* t, SharedCards* sc, uint32_t i, bool& error) {
  const int wi = static_cast<int>(i);
  const uint8_t mode = bMapAdapterTraceOff ? 2 : 1;
  lnchFreeWatchTrace(i);
  t->bTraceMode = mode;
  t->bTraceAppend = 1;
  sc->exeOpts.dwExtra1 = mode;
  bool made = vpiMapCreateAllObjectsOn(&t->hMapObject, w->mapFile(), t->pMapExeOpts, t->pCardInfo, t->usCards,
                                       SetMapStatus, nullptr) == 0;
  for (unsigned m = 0; made && m < w->usInputs && m < t->usCards; ++m) {
    const MAPINPUTCARDS* card = &w->pInputCards[m];
    if (card->bTrigger) made = vpiMapSetCardSource(t->hMapObject, m, card->usType, card->szSource) == 0;
  }
  if (!made || vpiPropertySetInteger(t->hMapObject, 102, 0, i) != 0 ||
      vpiPropertySetInteger(t->hMapObject, 160, 0, w->nPendingHigh) != 0 ||
      vpiPropertySetInteger(t->hMapObject, 161, 0, w->nPendingLow) != 0 ||
      vpiPropertySetInteger(t->hMapObject, 165, 0, mode) != 0) {
    QKLogMsg(5106, w->mapFile(), wi, kSrc, __LINE__);
    error = true;
  }
  t->bHiLoPaused = 0;
}

// The map's inputs and outputs against those the watch describes.
void checkCardCounts(const EVENT_TRIGGER* w, const TIMETORUN* t, int wi, bool& error) {
  if (t->pCardInfo == nullptr) return;
  unsigned leadingInputs = 0;
  while (leadingInputs < t->usCards && (t->pCardInfo[leadingInputs].bFlags & CARDFLAG_INPUT))
    ++leadingInputs;
  if (t->usCards != w->usInputs + w->usOutputs || leadingInputs != w->usInputs) {
    triggerError("the map " + std::string(w->mapFile()) + " has " + std::to_string(leadingInputs) +
                 " inputs and " + std::to_string(t->usCards - leadingInputs) + " outputs, " +
                 watchName(w, wi) + " describes " + std::to_string(w->usInputs) + " and " +
                 std::to_string(w->usOutputs));
    LLogAddMapIOcountErrorToStartup(w->mapFile(), t->usCards, w->usInputs, w->usOutputs);
    error = true;
  }
}

// Maps are preloaded: the load options come from an empty request of the
// watch.
void preloadWatchMap(const EVENT_TRIGGER* w, TIMETORUN* t, uint32_t i, IOFUNCTABLE* io, uint16_t& status,
                     bool& error) {
  const int wi = static_cast<int>(i);
  THREADPARAM empty{};
  empty.nWatch = i;
  LauncherPreInitStuff(&empty);
  t->hMap = LoadQuorMap(w->mapFile(), SetQuorMapStatus, &empty.loadOptions, io, QuorExitProc, &status);
  if (t->hMap == 0) {
    triggerError("the map " + std::string(w->mapFile()) + " of " + watchName(w, wi) +
                 " cannot be loaded: " + statusText(status));
    QKLogMsg(5117, w->mapFile(), wi, kSrc, __LINE__);
    LLogAddMapErrorToStartup(w->mapFile(), status);
    error = true;
  }
}
}  // namespace

int LoadTriggers(SYSTEM_EVENTS* se) {
  gszTriggerError[0] = '\0';
  if (se->dwWatchCount == 0) {
    triggerError("the system files hold no watch");
    char text[2000] = "";
    GetStringFromResource(0, "NoSystemsToRun", text, sizeof text);
    ReportError(text[0] ? text : "NoSystemsToRun");
    LLogConfiguration(se);
    return 0;
  }
  lnchSetupTriggerKinds(se);

  IOFUNCTABLE* io = InitQuorIO();
  if (io == nullptr) {
    QKLogMsg(5111, "initing IO", -1, kSrc, __LINE__);
    LLogConfiguration(se);
    return 0;
  }
  // Once a watch has failed, the later watches' maps are still read,
  // checked and preloaded, so that each of their faults is said too.
  bool error = false;
  for (uint32_t i = 0; i < se->dwWatchCount; ++i) {
    EVENT_TRIGGER* w = watchAt(se, i);
    TIMETORUN* t = &ttr[i];
    const int wi = static_cast<int>(i);
    w->dwWatchFlags &= 1u;
    for (unsigned c = 0; c < w->usInputs; ++c) w->pInputCards[c].dwRollback &= 1u;

    uint16_t status = 0;
    SharedCards* sc = shareWatchCards(w, t, wi, io, status, error);
    if (!error) {
      if (!collectDbCards(t)) {
        error = true;
        break;
      }
      resolveTriggerInputs(w, t, sc, wi, io, error);
      makeWatchMapObject(w, t, sc, i, error);
    }
    checkCardCounts(w, t, wi, error);
    preloadWatchMap(w, t, i, io, status, error);
  }
  FreeQuorIO(&io);
  // The file adapter's delete function, for the on-success delete of inputs.
  char lib[EXIT_LIBRARY_LEN] = "";
  lpfnFileDelete = lpfnExitFn && AdapterLibraryFile(ADPT_FILE, lib, sizeof lib) ? lpfnExitFn(lib, "FileDelete") : nullptr;
  // The launcher log shows each watch with the names resolved above.
  LLogConfiguration(se);
  return error ? 0 : 1;
}

MAPADAPTERTRACE lnchWatchTrace(uint32_t watch) {
  const TIMETORUN& t = ttr[watch];
  MAPADAPTERTRACE trace{};
  trace.dwWatch = watch;
  trace.bMode = t.bTraceMode;
  trace.bAppend = t.bTraceAppend;
  if (t.pszTracePath != nullptr) snprintf(trace.szPath, sizeof trace.szPath, "%s", t.pszTracePath);
  return trace;
}

bool lnchSetWatchTrace(uint32_t watch, const MAPADAPTERTRACE& trace) {
  TIMETORUN& t = ttr[watch];
  char* path = nullptr;
  const size_t length = strnlen(trace.szPath, sizeof trace.szPath - 1);
  if (trace.bMode == 3 && length > 0) {
    path = static_cast<char*>(malloc(length + 1));
    if (path == nullptr) return false;
    memcpy(path, trace.szPath, length);
    path[length] = '\0';
  }
  free(t.pszTracePath);
  t.pszTracePath = path;
  t.bTraceMode = trace.bMode;
  t.bTraceAppend = trace.bAppend;
  return true;
}

void lnchFreeWatchTrace(uint32_t watch) {
  free(ttr[watch].pszTracePath);
  ttr[watch].pszTracePath = nullptr;
}

int DestroyTriggers() {
  IOFUNCTABLE* io = InitQuorIO();
  for (uint32_t i = 0; i < se.dwWatchCount; ++i) {
    TIMETORUN* t = &ttr[i];
    const EVENT_TRIGGER* w = &(*se.pWatches)[i];
    unsigned cards = w->usInputs + w->usOutputs;
    // The map object uses the card array: it goes first.
    if (t->hMapObject != nullptr) vpiObjectDestroy(t->hMapObject);
    t->hMapObject = nullptr;
    if (t->pCardInfo != nullptr) releaseCards(t->pCardInfo);
    t->pCardInfo = nullptr;
    t->pMapExeOpts = nullptr;
    if (t->hMap != 0) UnLoadQuorMap(t->hMap, io);
    t->hMap = 0;
    free(t->pDbCards);
    t->pDbCards = nullptr;
    t->usDbCards = 0;
    freeCardNames(t, cards);
    lnchFreeWatchTrace(i);
  }
  if (io != nullptr) FreeQuorIO(&io);
  return 1;
}
