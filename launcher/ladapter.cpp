// Trigger intake: binding of the file adapter and the resource manager at
// start-up (InitAdapters), and the resource manager's callback LaunchAdapter,
// which turns fired triggers into pending map-run requests.
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "exitcall.h"
#include "ladapter.h"
#include "ldispatch.h"
#include "lnchwork.h"
#include "lnchglob.h"
#include "lnchsock.h"
#include "q7file.h"
#include "quoradpt.h"
#include "quorrmgr.h"
#include "threadprm.h"
#include "vpilib.h"

namespace {
constexpr const char* kSrc = "ladapter";
constexpr size_t kMaxTriggerName = 2049;
constexpr int kRefusedInputCode = 8;  // "An input is not valid"

void sleepMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

bool stopping() { return lnchGet(gnStopLauncher) != 0; }

const EVENT_TRIGGER* watchOf(unsigned w) { return &(*se.pWatches)[w]; }

void giveBackRequest(unsigned w) {
  TIMETORUN* t = &ttr[w];
  EnterCriticalSection(&t->csRequests);
  if (t->nRequests > 0) --t->nRequests;
  LeaveCriticalSection(&t->csRequests);
}

// A wildcard value that goes into other cards' names must not change which
// directory they name.  Any other byte a file name can hold (a new line, a
// tab) is taken: the logs and reports escape it where they show the name.
bool wildValueSafe(std::string_view v) {
  return v.find('/') == std::string_view::npos && v.find("..") == std::string_view::npos;
}

// prefix up to `at`, the value, the rest after `at`; false when it does not fit.
bool spliceName(char* out, size_t size, const char* configured, size_t at, std::string_view value) {
  std::string s(configured, at);
  s.append(value);
  s.append(configured + at + 1);
  if (s.size() >= size || s.size() > kMaxTriggerName) return false;
  memcpy(out, s.c_str(), s.size() + 1);
  return true;
}

// Card `io` named as spliceName gives it; false when it does not fit (the
// name is left as it was).
bool spliceCardName(THREADIO* io, const char* configured, size_t at, std::string_view value) {
  char buf[THREADIO_NAME_LEN];
  return spliceName(buf, sizeof buf, configured, at, value) && SetCardName(io, buf) == 1;
}

// Position of the first '*', or without one of the first '?'.
size_t wildPos(const char* name, bool questionToo) {
  const char* p = strchr(name, '*');
  if (p == nullptr && questionToo) p = strchr(name, '?');
  return p == nullptr ? std::string::npos : static_cast<size_t>(p - name);
}

// The message log escapes what the value holds.
void logWildRefused(const THREADPARAM* r, std::string_view value) {
  const std::string text =
      std::string(r->pszMapName ? r->pszMapName : "") + ": wildcard value \"" + std::string(value) + "\"";
  QKLogMsg(4119, text.c_str(), static_cast<int>(r->nWatch), kSrc, __LINE__);
}

// The wildcard value a request would spread, without text: from the
// wildcard card's current name.
bool wildValueOf(const THREADPARAM* r, std::string* value) {
  if (r->usWildCard == QUOR_NO_CARD || r->usWildCard >= r->usInputs) return false;
  const char* name = r->pCardIO[r->usWildCard].szName;
  size_t len = strlen(name);
  value->clear();
  if (len < r->usWildLength) return true;
  size_t count = len + r->usWildSpan - r->usWildLength;
  if (r->usWildOffset <= len) value->assign(name + r->usWildOffset, std::min(count, len - r->usWildOffset));
  return true;
}

// Matching of a trigger without wildcard text; the caller holds the watch's
// pending lock.
int matchPlainLocked(THREADPARAM** found, unsigned w, unsigned card, const char* name, int isTrigger) {
  TIMETORUN* t = &ttr[w];
  for (THREADPARAM* r = t->pOrderedHead; r != nullptr; r = r->pNext) {
    if (r->pCardIO == nullptr) {
      QKLogMsg(1118, "newquorthreadparam", -1, kSrc, __LINE__);
      continue;
    }
    THREADIO* io = &r->pCardIO[card];
    if (io->bPresent) continue;
    // A watch that runs several maps at once joins the request that waits
    // for exactly this name on this card.  The list is ordered by another
    // card's names, so every request is looked at: a halving search over it
    // misses some.
    if (t->bSingleRun == 0) {
      if (strcmp(io->szName, name) == 0) {
        *found = r;
        return 0;
      }
      continue;
    }
    if (!isTrigger || strncasecmp(io->szName, name, strlen(io->szName)) == 0 || strchr(io->szName, '*') != nullptr) {
      *found = r;
      return 0;
    }
  }
  return 1;
}

int matchLocked(THREADPARAM** found, unsigned w, unsigned card, const char* name, int isTrigger,
                const char* wildText, uint32_t wildLength, int* duplicate) {
  TIMETORUN* t = &ttr[w];
  if (wildText == nullptr || wildLength == 0) return matchPlainLocked(found, w, card, name, isTrigger);
  for (THREADPARAM* r = t->pOrderedHead; r != nullptr; r = r->pNext) {
    if (r->pCardIO == nullptr) {
      QKLogMsg(1118, "newquorthreadparamex", -1, kSrc, __LINE__);
      continue;
    }
    THREADIO* io = &r->pCardIO[card];
    if (isTrigger) {
      if (io->bPresent && strcmp(io->szName, name) == 0) {
        *duplicate = 1;
        *found = r;
        return 0;
      }
      if (!io->bPresent && (io->nWildLength == 0 || (io->nWildLength == wildLength &&
                                                     strncmp(io->szName, wildText, wildLength) == 0))) {
        *found = r;
        return 0;
      }
    } else if (!io->bPresent) {
      *found = r;
      return 0;
    }
  }
  return 1;
}

// Heap copy of the wildcard text for the fired card.
bool keepWildText(THREADPARAM* r, unsigned card, const char* text, uint32_t length) {
  THREADIO* io = &r->pCardIO[card];
  char* copy = static_cast<char*>(malloc(length + 1));
  if (copy == nullptr) {
    QKLogMsg(4109, io->szName, static_cast<int>(r->nWatch), kSrc, __LINE__);
    return false;
  }
  memcpy(copy, text, length);
  copy[length] = '\0';
  free(io->pszWildText);
  io->pszWildText = copy;
  io->nWildTextLength = length;
  return true;
}

// Checks every name the value would give before anything changes: false when
// one would not fit.
bool spreadFits(const THREADPARAM* r, const EVENT_TRIGGER* w, unsigned card, std::string_view value, bool withText) {
  char buf[THREADIO_NAME_LEN];
  for (unsigned i = 0; i < w->usInputs; ++i) {
    // Non-trigger inputs are present from the start and take the value too.
    if (i == card || (r->pCardIO[i].bPresent && w->pInputCards[i].bTrigger)) continue;
    const char* cfg = w->pInputCards[i].szSource;
    size_t at = wildPos(cfg, withText && !r->pCardIO[i].bPresent);
    if (at == std::string::npos) continue;
    if (value.size() > kMaxTriggerName) return false;
    if (!(w->pInputCards[i].bTrigger && AdptTestCondition(w->pInputCards[i].usType, ADPT_COND_WILDCARD_TEXT)) &&
        !spliceName(buf, sizeof buf, cfg, at, value))
      return false;
  }
  for (unsigned j = 0; j < w->usOutputs; ++j) {
    const char* cfg = w->pOutputCards[j].szTarget;
    size_t at = wildPos(cfg, false);
    if (at != std::string::npos && !spliceName(buf, sizeof buf, cfg, at, value)) return false;
  }
  return true;
}

void spreadToOutputs(THREADPARAM* r, const EVENT_TRIGGER* w, std::string_view value) {
  for (unsigned j = 0; j < w->usOutputs; ++j) {
    const char* cfg = w->pOutputCards[j].szTarget;
    size_t at = wildPos(cfg, false);
    if (at == std::string::npos) continue;
    THREADIO* io = &r->pCardIO[w->usInputs + j];
    if (spliceCardName(io, cfg, at, value))
      QKLogMsg(1121, io->szName, static_cast<int>(r->nWatch), kSrc, __LINE__);
  }
}

}  // namespace

// ---- bindings ------------------------------------------------------------------
void* hvpiQ7FileLib;
void* lpfnJournalFileTrigger;


extern "C" void LaunchAdapter(RMTRIGGERLIST* list);

// ---- matching ------------------------------------------------------------------
int NewQuorThreadParam(THREADPARAM** found, int watch, int card, const char* name, int isTrigger) {
  TIMETORUN* t = &ttr[watch];
  if (t->nRequests == 0 || t->bFifoMode) return 1;
  EnterCriticalSection(&t->csPending);
  int rc = matchPlainLocked(found, static_cast<unsigned>(watch), static_cast<unsigned>(card), name, isTrigger);
  LeaveCriticalSection(&t->csPending);
  return rc;
}

int NewQuorThreadParamEx(THREADPARAM** found, int watch, int card, const char* name, int isTrigger,
                         const char* wildText, uint32_t wildLength, int* duplicate) {
  TIMETORUN* t = &ttr[watch];
  if (wildText == nullptr || wildLength == 0) return NewQuorThreadParam(found, watch, card, name, isTrigger);
  if (t->nRequests == 0 || t->bFifoMode) return 1;
  EnterCriticalSection(&t->csPending);
  int rc = matchLocked(found, static_cast<unsigned>(watch), static_cast<unsigned>(card), name, isTrigger, wildText,
                       wildLength, duplicate);
  if (rc == 0) SetCardName(&(*found)->pCardIO[card], name);
  LeaveCriticalSection(&t->csPending);
  return rc;
}

// ---- wildcard resolution ----------------------------------------------------------
int ResolveWildCards(THREADPARAM* r, const EVENT_TRIGGER* w, int card) {
  std::string value;
  if (!wildValueOf(r, &value)) return 0;
  if (!wildValueSafe(value) || !spreadFits(r, w, static_cast<unsigned>(card), value, false)) {
    logWildRefused(r, value);
    return 0;
  }
  for (unsigned i = 0; i < w->usInputs; ++i) {
    const MAPINPUTCARDS* in = &w->pInputCards[i];
    THREADIO* io = &r->pCardIO[i];
    // A non-trigger input (present from the start) whose name holds a `*`
    // is named after the fired file, as with wildcard text.
    if (static_cast<int>(i) == card || (io->bPresent && in->bTrigger)) continue;
    size_t at = wildPos(in->szSource, false);
    if (at == std::string::npos) continue;
    if (in->bTrigger && AdptTestCondition(in->usType, ADPT_COND_WILDCARD_TEXT)) {
      SetCardName(io, value.data(), value.size());
      io->nWildLength = static_cast<uint32_t>(value.size());
    } else {
      spliceCardName(io, in->szSource, at, value);
    }
    QKLogMsg(1120, io->szName, static_cast<int>(r->nWatch), kSrc, __LINE__);
  }
  spreadToOutputs(r, w, value);
  return 1;
}

int ResolveWildCardsEx(THREADPARAM* r, const EVENT_TRIGGER* w, int card, const char* wildText, uint32_t wildLength) {
  if (wildText == nullptr || wildLength == 0) {
    if (r->usWildCard == QUOR_NO_CARD) QKLogMsg(1119, r->pszMapName, static_cast<int>(r->nWatch), kSrc, __LINE__);
    return ResolveWildCards(r, w, card);
  }
  std::string_view value(wildText, wildLength);
  if (!wildValueSafe(value) || !spreadFits(r, w, static_cast<unsigned>(card), value, true)) {
    logWildRefused(r, value);
    return 0;
  }
  if (!keepWildText(r, static_cast<unsigned>(card), wildText, wildLength)) return 0;
  for (unsigned i = 0; i < w->usInputs; ++i) {
    const MAPINPUTCARDS* in = &w->pInputCards[i];
    THREADIO* io = &r->pCardIO[i];
    const bool other = static_cast<int>(i) != card && !io->bPresent;
    size_t at = wildPos(in->szSource, other);
    if (at == std::string::npos) continue;
    if (other) {
      if (in->bTrigger && AdptTestCondition(in->usType, ADPT_COND_WILDCARD_TEXT)) {
        SetCardName(io, wildText, wildLength);
        io->nWildLength = wildLength;
      } else {
        spliceCardName(io, in->szSource, at, value);
      }
      QKLogMsg(1120, io->szName, static_cast<int>(r->nWatch), kSrc, __LINE__);
    } else if (!in->bTrigger && strchr(in->szSource, '*') != nullptr) {
      spliceCardName(io, in->szSource, wildPos(in->szSource, false), value);
      QKLogMsg(1120, io->szName, static_cast<int>(r->nWatch), kSrc, __LINE__);
    }
  }
  spreadToOutputs(r, w, value);
  return 1;
}

// ---- masks ---------------------------------------------------------------------
int MatchMask(const char* mask, const char* text);
// Serves MatchMask over a run of '*' and '?': the text must hold at least as
// many characters as the run has '?'; then the rest of the mask is tried at
// every position.  Both cursors end past what matched.
int Asterisk(const char** mask, const char** text) {
  const char* m = *mask;
  const char* t = *text;
  while (*m == '*' || *m == '?') {
    if (*m == '?') {
      if (*t == '\0') return 0;
      ++t;
    }
    ++m;
  }
  for (;;) {
    if (MatchMask(m, t)) {
      *mask = m + strlen(m);
      *text = t + strlen(t);
      return 1;
    }
    if (*t == '\0') return 0;
    ++t;
  }
}

int MatchMask(const char* mask, const char* text) {
  if (mask == nullptr || text == nullptr) return 0;
  while (*mask) {
    if (*mask == '*') return Asterisk(&mask, &text);
    if (*text == '\0') return 0;
    if (*mask != '?' && *mask != *text) return 0;
    ++mask;
    ++text;
  }
  return *text == '\0' ? 1 : 0;
}

// ---- start-up --------------------------------------------------------------------
int InitAdapters() {
  QKLogMsg(127, "", -1, kSrc, __LINE__);
  char err[256] = "";
  hvpiQ7FileLib = vpiLoadLibrary("q7file", nullptr, 0, err, sizeof err);
  if (hvpiQ7FileLib == nullptr) {
    // Beside the launcher's own libraries: <directory of the program>/../lib.
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
      exe[n] = '\0';
      std::string dir(exe);
      dir = dir.substr(0, dir.rfind('/')) + "/../lib";
      char again[256] = "";
      hvpiQ7FileLib = vpiLoadLibrary("q7file", dir.c_str(), 0, again, sizeof again);
    }
  }
  if (hvpiQ7FileLib == nullptr) {
    std::string why = std::string("q7file") + (err[0] ? ": " : "") + err;
    QKLogMsg(5118, why.c_str(), -1, kSrc, __LINE__);
    return 0;
  }
  if (bJournalQ7File) {
    auto setDir = reinterpret_cast<LPFN_EXIT_CALL>(vpiGetProcAddress(hvpiQ7FileLib, "SetJournalDir"));
    lpfnJournalFileTrigger = vpiGetProcAddress(hvpiQ7FileLib, "JournalFileTrigger");
    if (setDir == nullptr || lpfnJournalFileTrigger == nullptr) {
      lpfnJournalFileTrigger = nullptr;
      QKLogMsg(5119, "bad journaling functions", -1, kSrc, __LINE__);
      return 0;
    }
    EXIT_CALL_BLOCK b;
    memset(&b, 0, sizeof b);
    b.dwSize = EXIT_CALL_BLOCK_SIZE;
    b.pszMapName = szQ7FileJournalDir;
    setDir(&b);
    if (b.nReturnCode < 0) {
      // Said at start, by name; the runs then go without a journal.
      b.szMessage[sizeof b.szMessage - 1] = '\0';
      const std::string why = std::string(szQ7FileJournalDir) + ": " + b.szMessage;
      QKLogMsg(3113, why.c_str(), -1, kSrc, __LINE__);
      fprintf(stderr, "launcher: warning: the file-adapter journal directory cannot be used; journaling is off: %s\n",
              why.c_str());
      lpfnJournalFileTrigger = nullptr;
      bJournalQ7File = 0;
    } else {
      QKLogMsg(2115, szQ7FileJournalDir, -1, kSrc, __LINE__);
    }
  }
  auto extras = reinterpret_cast<LPFN_EXIT_CALL>(vpiGetProcAddress(hvpiQ7FileLib, "SetQ7FileExtras"));
  if (extras == nullptr) {
    QKLogMsg(5119, "bad extras", -1, kSrc, __LINE__);
    return 0;
  }
  Q7FILEEXTRAS x{szQ7FileLog, szPIDandTIME, dwMaxFileLoop, dwWatchDirSleep, dwDirScanWaitTime,
                 static_cast<uint32_t>(gnTriggerTime)};
  EXIT_CALL_BLOCK b;
  memset(&b, 0, sizeof b);
  b.dwSize = EXIT_CALL_BLOCK_SIZE;
  b.pContext = &x;
  extras(&b);
  QKLogMsg(2146, "", -1, kSrc, __LINE__);
  // The resource manager watches the files for the file adapter: it takes
  // the same trigger time, the command line's when -T was given.
  RMSetTriggerTime(gnTriggerTime);

  // Before any trigger can start a run: the runs that killed launchers left
  // open in their journals are completed or left to run again, then what
  // is left of their run files goes.
  if (bJournalQ7File) {
    const int recovered =
        lnchRecoverJournals(reinterpret_cast<LPFN_EXIT_CALL>(vpiGetProcAddress(hvpiQ7FileLib, "RecoverJournals")));
    if (recovered == -4 || recovered == -6) return 0;
    // This launcher's own journal is made now, not by the first run, whose
    // wait for its making every other run's records would share.  One that
    // cannot be made now is tried again by the first record, which says why.
    if (auto open = reinterpret_cast<LPFN_EXIT_CALL>(vpiGetProcAddress(hvpiQ7FileLib, "OpenJournal"))) {
      EXIT_CALL_BLOCK b;
      memset(&b, 0, sizeof b);
      b.dwSize = EXIT_CALL_BLOCK_SIZE;
      open(&b);
    }
  }
  if (stopping()) return 1;  // start-up ends at once, no trigger armed
  lnchRemoveStaleRunFiles();

  RMCALLBACKS_A a{};
  a.dwSize = sizeof a;
  a.lpfnLaunchAdapter = reinterpret_cast<void*>(&LaunchAdapter);
  a.lpfnSNMPThreshChangedEx = reinterpret_cast<void*>(&SNMPThreshChangedEx);
  a.lpfnSNMPSendDetailsEx = reinterpret_cast<void*>(&SNMPSendDetailsEx);
  a.lpfnSetMapStatus = reinterpret_cast<void*>(&SetMapStatus);
  RMSetCallbacks(hpt, &a);
  RMCALLBACKS_B bb{};
  bb.dwSize = sizeof bb;
  bb.lpfnSNMPThreshChangedEx = a.lpfnSNMPThreshChangedEx;
  bb.lpfnSNMPSendDetailsEx = a.lpfnSNMPSendDetailsEx;
  RM_RMSetCallbacks(hrm, &bb);

  int result = 1;
  const uint32_t count = se.dwWatchCount;
  void** handles = static_cast<void**>(calloc(count ? count : 1, sizeof(void*)));
  if (handles == nullptr) {
    result = 0;
  } else {
    for (uint32_t i = 0; i < count; ++i) handles[i] = ttr[i].hMapObject;
    int rc = RMInitTriggers(static_cast<int>(count), handles);
    free(handles);
    if (rc != 0) {
      char text[64];
      snprintf(text, sizeof text, "rminittriggers returned %d", rc);
      QKLogMsg(5107, text, -1, kSrc, __LINE__);
      if (FILE* f = szQ7FileLog[0] ? fopen(szQ7FileLog, "re") : nullptr) {
        std::string all;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
        fclose(f);
        if (szPIDandTIME[0] && all.find(szPIDandTIME) != std::string::npos) {
          for (size_t at = all.find("HI / LO"); at != std::string::npos; at = all.find("HI / LO", at + 1)) {
            size_t end = all.find('\n', at);
            std::string line = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            LLogAddAdptErrorToStartup(line.c_str());
          }
        }
      }
      result = 0;
    }
  }
  // The database cards' short names stand in the shared card information
  // as the engine gave them (a watch's trigger source never replaces them
  // there, nor in its runs' copies: lnchApplyWatchCards); the list goes.
  for (uint32_t i = 0; i < count; ++i) {
    TIMETORUN* t = &ttr[i];
    if (t->pDbCards == nullptr) continue;
    free(t->pDbCards);
    t->pDbCards = nullptr;
    t->usDbCards = 0;
  }
  QKLogMsg(128, "", -1, kSrc, __LINE__);
  return result;
}

// ---- the callback ------------------------------------------------------------------
namespace {

bool allPresent(const THREADPARAM* r) {
  for (unsigned i = 0; i < r->usInputs; ++i)
    if (!r->pCardIO[i].bPresent) return false;
  return true;
}

void logMissing(const THREADPARAM* r) {
  for (unsigned i = 0; i < r->usInputs; ++i) {
    if (r->pCardIO[i].bPresent) continue;
    char text[300];
    snprintf(text, sizeof text, "PEND: missing input %u for %s", i + 1, r->pszMapName ? r->pszMapName : "");
    QKLogMsg(2117, text, static_cast<int>(r->nWatch), kSrc, __LINE__);
    QKLogMsg(2117, r->pCardIO[i].szName, static_cast<int>(r->nWatch), kSrc, __LINE__);
  }
}

void decideReady(THREADPARAM* r, unsigned w, bool isNew, unsigned pendingBefore) {
  TIMETORUN* t = &ttr[w];
  const EVENT_TRIGGER* we = watchOf(w);
  const bool all = allPresent(r);
  if (isNew && all && pendingBefore > 0) {
    r->bReady = 1;
  } else if (t->usAllOrNone == 1) {
    r->bReady = all ? 1 : 0;
  } else if (!all) {
    // stays waiting for its other inputs
  } else if (r->tNotBefore != 0 && time(nullptr) <= r->tNotBefore) {
    r->bReady = 1;
    QKLogMsg(2118, r->pszMapName, static_cast<int>(w), kSrc, __LINE__);
  } else if (t->bRunning && t->bSingleRun) {
    r->bReady = 1;
    QKLogMsg(2119, r->pszMapName, static_cast<int>(w), kSrc, __LINE__);
  } else {
    r->bReady = 1;
    if (we->timeTrigger.dwTimeOptions & 0x1) t->usOnce = 2;
  }
}

// Fills card `card` of `r` for the trigger and spreads its wildcard value;
// false when the wildcard value is refused (nothing else is changed then for
// a new request; for a joined one the card is set back).
bool applyTrigger(THREADPARAM* r, const EVENT_TRIGGER* w, unsigned card, const char* name, const char* wildText,
                  uint32_t wildLength) {
  THREADIO* io = &r->pCardIO[card];
  // The card's old name is kept until the trigger is taken, so that a
  // refusal can put it back.
  const char* fired = CopyCardName(name, strlen(name));
  if (fired == nullptr) return false;
  THREADIO saved = *io;
  io->szName = fired;
  io->bPresent = 1;
  const char* cfg = w->pInputCards[card].szSource;
  if (strchr(cfg, '*') != nullptr || strchr(cfg, '?') != nullptr) {
    bool wildWanted = r->usWildCard != QUOR_NO_CARD || (wildText != nullptr && wildLength != 0);
    if (wildWanted && ResolveWildCardsEx(r, w, static_cast<int>(card), wildText, wildLength) == 0 &&
        (r->usWildCard != QUOR_NO_CARD || wildLength != 0)) {
      // Refused (or its text could not be kept): nothing was spread and the
      // card is set back as it was.
      ReleaseCardName(io->szName);
      *io = saved;
      return false;
    }
  }
  ReleaseCardName(saved.szName);
  return true;
}

// A refused input is taken and released at once, so that the resource
// manager does not offer it again until it changes (database triggers are
// never registered: they are taken by being delivered).
void takeAndRelease(unsigned w, const MAPINPUTCARDS* in, const char* name) {
  if (in->usType == CARD_KIND_DATABASE) return;
  int64_t h = RMAddPendingEntry(hrm, static_cast<uint16_t>(w), in->usType, name, watchOf(w)->usPriority,
                                in->usDelete, gpid);
  if (h > 0) RMRemovePendingEntry(hpt, h, gpid);
}

// An input whose name cannot be carried (too long for the card, or its
// wildcard value cannot name the watch's other cards): taken (with
// `handle`, its pending entry, or a new one) and reported once as a run
// that failed with `why`, so that it is counted and not offered again until
// it changes.
void refuseInput(unsigned w, unsigned card, const std::string& name, int64_t handle, const std::string& why) {
  const EVENT_TRIGGER* we = watchOf(w);
  const MAPINPUTCARDS* in = &we->pInputCards[card];
  THREADPARAM local;
  if (!AllocThreadParam(&local, we->usInputs, we->usOutputs)) {
    QKLogMsg(4106, we->mapFile(), static_cast<int>(w), kSrc, __LINE__);
    if (handle > 0) RMRemovePendingEntry(hpt, handle, gpid);
    else takeAndRelease(w, in, name.c_str());
    return;
  }
  FillThreadParam(&local, static_cast<uint16_t>(w), static_cast<uint16_t>(card));
  THREADIO* io = &local.pCardIO[card];
  SetCardName(io, name.data(), name.size());  // shown only, never opened
  io->bPresent = 1;
  if (handle == 0 && in->usType != CARD_KIND_DATABASE)
    handle = RMAddPendingEntry(hrm, static_cast<uint16_t>(w), in->usType, name.c_str(), we->usPriority, in->usDelete,
                               gpid);
  if (handle > 0) {
    io->hPending = handle;
    io->bPending = 1;
  }
  SimulateRefusedRequest(&local, kRefusedInputCode, why.c_str());
}

std::string wildRefusal(unsigned card, const std::string& name) {
  return "input " + std::to_string(card + 1) + " " + name + ": its wildcard value cannot name the watch's other cards";
}

void handleItem(const RMTRIGGERITEM& item) {
  const unsigned w = item.usWatch;
  const unsigned card = item.usCard;
  if (w >= se.dwWatchCount || se.pWatches == nullptr || card >= watchOf(w)->usInputs) {
    char text[96];
    snprintf(text, sizeof text, "trigger for watch %u, card %u refused: no such card", w, card + 1);
    QKLogMsg(4107, text, -1, kSrc, __LINE__);
    return;
  }
  const EVENT_TRIGGER* we = watchOf(w);
  TIMETORUN* t = &ttr[w];
  const MAPINPUTCARDS* in = &we->pInputCards[card];
  const char* fired = item.pszName ? item.pszName : "";
  std::string name(fired, strnlen(fired, kMaxTriggerName + 1));
  if (name.size() > kMaxTriggerName) {
    // Cut, it would name another file: refused once, as a failed run.
    const std::string whole(fired);
    const std::string size = std::to_string(whole.size()) + " characters, at most " + std::to_string(kMaxTriggerName) +
                             " fit";
    const std::string text = "watch " + std::to_string(w) + ", input " + std::to_string(card + 1) + ": " + whole +
                             " (" + size + "): refused";
    QKLogMsg(4120, text.c_str(), static_cast<int>(w), kSrc, __LINE__);
    refuseInput(w, card, whole, 0, "input " + std::to_string(card + 1) + ": a name of " + size + ": " + whole);
    return;
  }
  const char* wildText = item.pszWildText ? item.pszWildText : "";
  uint32_t wildLength = item.pszWildText ? static_cast<uint32_t>(strnlen(wildText, item.dwWildLength)) : 0;
  QKLogMsg(2147, name.c_str(), static_cast<int>(w), kSrc, __LINE__);
  {
    char text[200];
    snprintf(text, sizeof text, "wildcard len = %u -- %.*s for watch %u, card %u", wildLength,
             static_cast<int>(std::min<uint32_t>(wildLength, 100)), wildText, w, card);
    QKLogMsg(1117, text, static_cast<int>(w), kSrc, __LINE__);
  }
  if (t->usOnce == 2) return;
  const int isTrigger = in->bTrigger ? 1 : 0;
  const bool registers = in->usType != CARD_KIND_DATABASE;

  // Join a queued request: matched, changed and registered under the
  // watch's pending lock, so the dispatcher never sees it half changed.
  if (t->nRequests != 0 && !t->bFifoMode) {
    EnterCriticalSection(&t->csPending);
    THREADPARAM* found = nullptr;
    int duplicate = 0;
    int rc = matchLocked(&found, w, card, name.c_str(), isTrigger, wildLength ? wildText : nullptr, wildLength,
                         &duplicate);
    if (rc == 0 && duplicate) {
      LeaveCriticalSection(&t->csPending);
      return;
    }
    if (rc == 0 && found != nullptr) {
      int64_t handle = 0;
      if (registers) {
        handle = RMAddPendingEntry(hrm, static_cast<uint16_t>(w), in->usType, name.c_str(), we->usPriority,
                                   in->usDelete, gpid);
        if (handle == -1) {
          LeaveCriticalSection(&t->csPending);
          QKLogMsg(4107, name.c_str(), static_cast<int>(w), kSrc, __LINE__);
          return;  // the queued request stays as it was; the input is offered again
        }
      }
      if (!applyTrigger(found, we, card, name.c_str(), wildLength ? wildText : nullptr, wildLength)) {
        LeaveCriticalSection(&t->csPending);
        refuseInput(w, card, name, handle, wildRefusal(card, name));  // the queued request waits on
        return;
      }
      logMissing(found);
      decideReady(found, w, false, t->nPending);
      if (registers) {
        found->pCardIO[card].hPending = handle;
        found->pCardIO[card].bPending = 1;
      }
      LeaveCriticalSection(&t->csPending);
      DispatcherWake();  // it may be ready now
      return;
    }
    LeaveCriticalSection(&t->csPending);
  }

  // At a high mark (the watch's or the global one) no new request is made:
  // the input is not taken, so the resource manager offers it again, at once
  // when the mark is left.
  if (lnchGet(t->bHiLoPaused) || lnchGet(bInitPendingMet)) return;

  // A new request, built here and queued as a heap copy.
  THREADPARAM local;
  if (!AllocThreadParam(&local, we->usInputs, we->usOutputs)) {
    QKLogMsg(4106, we->mapFile(), static_cast<int>(w), kSrc, __LINE__);
    return;
  }
  FillThreadParam(&local, static_cast<uint16_t>(w), static_cast<uint16_t>(card));
  if (!applyTrigger(&local, we, card, name.c_str(), wildLength ? wildText : nullptr, wildLength)) {
    FreeThreadParam(&local);
    giveBackRequest(w);
    refuseInput(w, card, name, 0, wildRefusal(card, name));
    return;
  }
  if (t->usAllOrNone == 0) {
    // Each request waits for the watch's next time, and takes the one after
    // it for the next request: both under the pending lock, where a step of
    // the clock takes the next time anew.
    EnterCriticalSection(&t->csPending);
    local.tNotBefore = lnchNextRun(t);
    lnchSetNextRun(t, FindNextRunTime(&we->timeTrigger, local.tNotBefore, 0));
    LeaveCriticalSection(&t->csPending);
  }
  logMissing(&local);
  decideReady(&local, w, true, t->nPending);
  int64_t handle = 0;
  if (registers) {
    handle = RMAddPendingEntry(hrm, static_cast<uint16_t>(w), in->usType, name.c_str(), we->usPriority,
                               in->usDelete, gpid);
    if (handle == -1) {
      QKLogMsg(4107, name.c_str(), static_cast<int>(w), kSrc, __LINE__);
      FreeThreadParam(&local);
      giveBackRequest(w);
      return;
    }
    local.pCardIO[card].hPending = handle;
    local.pCardIO[card].bPending = 1;
  }
  if (LinkPendingThread(&local, static_cast<int>(w)) == nullptr) {
    QKLogMsg(4108, we->mapFile(), static_cast<int>(w), kSrc, __LINE__);
    if (registers && handle > 0) RMRemovePendingEntry(hpt, handle, gpid);
    giveBackRequest(w);
  }
}

}  // namespace

extern "C" void LaunchAdapter(RMTRIGGERLIST* list) {
  while (lnchGet(gnInitedLauncher) == 0) {
    if (stopping()) return;
    sleepMs(50);
  }
  if (lnchGet(bReallyPaused)) return;
  if (list == nullptr) return;
  char text[96];
  snprintf(text, sizeof text, "launchadapter called with %u trigger combos", list->dwCount);
  QKLogMsg(2147, text, -1, kSrc, __LINE__);
  if (stopping()) {
    QKLogMsg(2147, "returning due to shutdown", -1, kSrc, __LINE__);
    return;
  }
  // An item that fails is logged and skipped: the rest of the list is served.
  for (uint32_t i = 0; i < list->dwCount && !stopping(); ++i) handleItem(list->items[i]);
}
