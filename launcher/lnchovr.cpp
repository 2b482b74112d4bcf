// lnchovr.cpp - the card settings of a launcher run (the watch's cards
// applied to the run's CARDINFO and CARDSTATE records), its shadow files,
// the file-adapter journal, failed-run reports and the run's status answers.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ldispatch.h"
#include "lnchglob.h"
#include "lnchwork.h"
#include "lnchsock.h"
#include "lnchstat.h"
#include "quorrmgr.h"
#include "quorrun.h"
#include "success.h"

namespace {

constexpr const char* kSrc = "lnchovr";

const EVENT_TRIGGER* watchOf(const THREADPARAM* r) { return &(*se.pWatches)[r->nWatch]; }

// The wildcard text of the request's first trigger input that carries one.
const THREADIO* wildCardInput(const THREADPARAM* r) {
  if (r->usWildCard == QUOR_NO_CARD || !r->pCardIO) return nullptr;
  for (uint16_t i = 0; i < r->usInputs; ++i)
    if (r->pCardIO[i].nWildTextLength != 0 && r->pCardIO[i].pszWildText) return &r->pCardIO[i];
  return nullptr;
}

bool safeWildText(const char* text) {
  if (std::strstr(text, "..")) return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (*p == '/' || *p < 0x20 || *p == 0x7f) return false;
  return true;
}

CARDALIAS* aliasRecord(CARDINFO* ci) { return CardAliasRecord(ci); }
void setAliasText(char** slot, const char* text) { SetCardAliasText(slot, text); }

bool put(char* out, size_t size, const std::string& text) {
  if (text.size() >= size) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

// Settings shared by inputs and outputs.
struct CardSettings {
  uint32_t nRetries, nRetryInterval, dwRollback;
  uint16_t usDelete, usType;
  const char* szBackup;
  uint32_t dwCardSetting1, dwCardSetting2, dwCardSetting3;
  int16_t sCardScope;
  uint16_t usBackupFlags;
  int16_t sCardSetting5;
};

template <class C>
CardSettings settingsOf(const C& c) {
  return {c.nRetries,       c.nRetryInterval, c.dwRollback,     c.usDelete,   c.usType,
          c.szBackup,       c.dwCardSetting1, c.dwCardSetting2, c.dwCardSetting3, c.sCardScope,
          c.usBackupFlags,  c.sCardSetting5};
}

// Applies one watch card to state and CARDINFO of card index `card`; false
// when its backup path does not fit.
bool applyCard(THREADPARAM* r, MAPSTORUN* run, int card, const CardSettings& s, bool input) {
  CARDSTATE* cs = &run->pCardStates[card];
  CARDINFO* ci = &run->loadOptions.pCards[card];
  cs->wOnSuccess = s.usDelete;
  cs->bRollback = static_cast<int32_t>(s.dwRollback);
  cs->nRetryInterval = static_cast<int32_t>(s.nRetryInterval);
  cs->nRetries = static_cast<int32_t>(s.nRetries);
  cs->wScope = static_cast<uint16_t>(s.sCardScope);
  cs->dwOption = s.dwCardSetting1;
  cs->bTransaction = input ? static_cast<int32_t>(s.dwCardSetting2) : 0;
  cs->bWarnFail = static_cast<int32_t>(s.dwCardSetting3);
  cs->wJournal = 0xFFFF;
  ci->dwFValue = s.dwCardSetting1;
  ci->bNotU = s.dwCardSetting2 == 0 ? 1 : 0;
  ci->bAFlag = s.dwCardSetting3 == 0 ? 1 : 0;
  ci->wPMode = s.sCardScope;
  ci->bEMode = static_cast<uint8_t>(s.sCardSetting5 & 0xff);
  const int32_t rollback = static_cast<int32_t>(s.dwRollback);
  std::memcpy(reinterpret_cast<char*>(ci) + 2136, &rollback, sizeof rollback);
  const uint16_t deleteMode = s.usDelete == 1 ? 2 : s.usDelete == 2 ? 4 : 1;
  std::memcpy(reinterpret_cast<char*>(ci) + 2148, &deleteMode, sizeof deleteMode);

  ci->szKText[0] = '\0';
  cs->wBackup = 0;
  if (!(s.usBackupFlags & 0x04) || !s.szBackup[0]) return true;
  cs->wBackup = static_cast<uint16_t>(((s.usBackupFlags & 0x01) ? 1 : 2) + ((s.usBackupFlags & 0x02) ? 4 : 0));
  char name[QUOR_PATH_LEN];
  std::snprintf(name, sizeof name, "%s", s.szBackup);
  if (mrah) {
    char masked[QUOR_PATH_LEN] = "";
    uint16_t kind = static_cast<uint16_t>(ci->wKReserved);
    int failed = 0, resolved = 0;
    ResolveCommandLineAlias(mrah, r->pszSystemFile, name, name, masked, QUOR_PATH_LEN, &kind, &failed, &resolved);
    if (masked[0])
      if (CARDALIAS* a = aliasRecord(ci)) setAliasText(&a->pszBackup, masked);
    ci->wKReserved = static_cast<int16_t>(kind);
  }
  std::string file;
  if (s.usBackupFlags & 0x20) {
    // Input and output cards of one number get different backups.
    const int n = cs->nCard + 1;
    char generated[QUOR_PATH_LEN];
    if (std::snprintf(generated, sizeof generated, "%s_%s%s%d.%s%d.bak", "Quo", run->szMapName, szPIDandTIME,
                      run->nUnique, input ? "I" : "O", n) >= static_cast<int>(sizeof generated))
      return false;
    file = generated;
  } else {
    const char* slash = std::strrchr(name, '/');
    file = slash ? slash + 1 : name;
  }
  std::string dirPart;
  if (s.usBackupFlags & 0x10) {
    const char* slash = std::strrchr(name, '/');
    dirPart = slash ? std::string(name, static_cast<size_t>(slash - name) + 1) : std::string();
  } else {
    dirPart = std::string(run->szMapDir) + "/";
  }
  std::string path = dirPart + file;
  if (path.empty() || path[0] != '/') path = std::string(run->szMapDir) + "/" + path;
  return put(ci->szKText, sizeof ci->szKText, path);
}

int sendJournal(THREADPARAM* r, uint16_t op, uint16_t index, void* start = nullptr) {
  if (!lpfnJournalFileTrigger) return -1;
  EXIT_CALL_BLOCK block;
  std::memset(&block, 0, sizeof block);
  block.dwSize = EXIT_CALL_BLOCK_SIZE;
  block.nInstance = static_cast<int32_t>(r->nInstance);
  block.pInput = reinterpret_cast<char*>(&r->journal);
  block.nScope = op;
  if (op == JOURNAL_UPDATE) block.nCard = static_cast<int16_t>(index);
  block.pContext = start;
  reinterpret_cast<LPFN_EXIT_CALL>(lpfnJournalFileTrigger)(&block);
  // The runs go on without it (a crash may then run an input twice); the
  // operator hears of it once, not once a run, and hears again when the
  // journal is written again, so that an outage has an end in the log.
  static std::atomic<bool> told{false};
  block.szMessage[sizeof block.szMessage - 1] = '\0';
  if (block.nReturnCode < 0) {
    if (!told.exchange(true)) {
      const std::string text = std::string(szQ7FileJournalDir) + ": " + block.szMessage;
      QKLogMsg(3114, text.c_str(), static_cast<int>(r->nInstance), kSrc, __LINE__);
    }
    return block.nReturnCode;
  }
  if (block.nReturnCode > 0) {
    // The journal had gone (its directory removed): made again, said at
    // each time it happens.
    const std::string text = std::string(szQ7FileJournalDir) + ": " + block.szMessage;
    QKLogMsg(3128, text.c_str(), static_cast<int>(r->nInstance), kSrc, __LINE__);
  }
  // Only an operation that always writes a record proves the journal
  // writable; a check or a sync may succeed with nothing written.
  const bool wrote = op == JOURNAL_OPEN || op == JOURNAL_UPDATE || op == JOURNAL_CLOSE;
  if (wrote && told.exchange(false))
    QKLogMsg(2173, szQ7FileJournalDir, static_cast<int>(r->nInstance), kSrc, __LINE__);
  return block.nReturnCode;
}

void freeJournal(JOURNALBLOCK* j) {
  auto* in = static_cast<JOURNALINPUT*>(j->pJournalInputs);
  auto* out = static_cast<JOURNALOUTPUT*>(j->pJournalOutputs);
  for (uint16_t i = 0; in && i < j->usJournalInputs; ++i) std::free(const_cast<char*>(in[i].pszName));
  for (uint16_t i = 0; out && i < j->usJournalOutputs; ++i) {
    std::free(const_cast<char*>(out[i].pszName));
    std::free(const_cast<char*>(out[i].pszShadow));
  }
  std::free(in);
  std::free(out);
  j->pJournalInputs = j->pJournalOutputs = nullptr;
  j->usJournalInputs = j->usJournalOutputs = 0;
  j->bJournalOpen = 0;
}

}  // namespace

int SubstituteWildcard(const THREADPARAM* r, char* text, size_t size) {
  char* star = std::strchr(text, '*');
  if (!star) return 0;
  const THREADIO* in = wildCardInput(r);
  if (!in) return 0;
  if (!safeWildText(in->pszWildText)) return -1;
  std::string result = std::string(text, static_cast<size_t>(star - text)) + in->pszWildText + (star + 1);
  return put(text, size, result) ? 1 : -1;
}

int DoFileOverrides(THREADPARAM* r, IOFUNCTABLE*) {
  auto* run = static_cast<MAPSTORUN*>(r->pMapRun);
  if (!run || !run->loadOptions.pCards) return 0;
  const EVENT_TRIGGER* w = watchOf(r);
  TIMETORUN* t = &ttr[r->nWatch];
  const int cards = run->loadOptions.nCards;
  if (cards <= 0 || cards != w->usInputs + w->usOutputs || !r->pCardIO) return 0;
  run->pCardStates = static_cast<CARDSTATE*>(lnchAllocMem(sizeof(CARDSTATE) * static_cast<size_t>(cards)));
  if (!run->pCardStates) return 0;
  for (int c = 0; c < cards; ++c) {
    CARDINFO* ci = &run->loadOptions.pCards[c];
    CARDSTATE* cs = &run->pCardStates[c];
    cs->bInput = (ci->bFlags & CARDFLAG_INPUT) ? 1 : 0;
    cs->nCard = c < w->usInputs ? c : c - w->usInputs;
    cs->nExit = -1;
    std::memset(reinterpret_cast<char*>(ci) + 2089, 0, 16);
    ci->pResourceInfo = nullptr;
  }
  run->nInputCards = w->usInputs;
  run->nEchoCursor = 0;
  run->nCardCursor = 0;
  if (!run->pszAuditAlias && t->pszAuditAlias) run->pszAuditAlias = strdup(t->pszAuditAlias);
  if (!run->pszTraceAlias && t->pszTraceAlias) run->pszTraceAlias = strdup(t->pszTraceAlias);
  if (!run->pszWorkAlias && t->pszWorkAlias) run->pszWorkAlias = strdup(t->pszWorkAlias);
  run->nEchoEntries = 0;

  for (int i = 0; i < w->usInputs; ++i) {
    const MAPINPUTCARDS& in = w->pInputCards[i];
    if (!applyCard(r, run, i, settingsOf(in), true)) return 0;
    CARDINFO* ci = &run->loadOptions.pCards[i];
    ci->bFlags = static_cast<uint8_t>((ci->bFlags & ~CARDFLAG_REUSE_WORK) |
                                      (in.bReuseWorkFile && !run->bWorkMemory ? CARDFLAG_REUSE_WORK : 0));
  }
  for (int o = 0; o < w->usOutputs; ++o) {
    const MAPOUTPUTCARDS& out = w->pOutputCards[o];
    const int c = w->usInputs + o;
    if (!applyCard(r, run, c, settingsOf(out), false)) return 0;
    CARDINFO* ci = &run->loadOptions.pCards[c];
    const bool fileCard = r->pCardIO[c].usType == 0;
    ci->bFlags = static_cast<uint8_t>((ci->bFlags & ~CARDFLAG_APPEND) |
                                      (fileCard && out.bAppend ? CARDFLAG_APPEND : 0));
  }

  run->bTransactionalInput = 0;
  for (int c = 0; c < cards; ++c) {
    CARDINFO* ci = &run->loadOptions.pCards[c];
    CARDSTATE* cs = &run->pCardStates[c];
    THREADIO* tio = &r->pCardIO[c];
    const bool input = c < w->usInputs;
    if (cs->bTransaction) run->bTransactionalInput = 1;
    if (run->bTransactionalInput && !input) cs->bTransaction = 1;
    if (tio->usType != CARD_KIND_DATABASE) {
      // File names of the run are absolute: other runs move the working
      // directory while this one runs.
      std::string name = tio->szName;
      if (tio->usType == CARD_KIND_FILE && !name.empty() && name[0] != '/')
        name = std::string(run->szMapDir) + "/" + name;
      if (!put(ci->szSource, sizeof ci->szSource, name)) {
        QKLogMsg(4110, "card name too long", static_cast<int>(r->nInstance), kSrc, __LINE__);
        return 0;
      }
    }
    if (mrah) {
      char masked[CARDINFO_SOURCE_LEN] = "";
      uint16_t kind = tio->usType;
      int failed = 0, resolved = 0;
      if (tio->usType == CARD_KIND_DATABASE) {
        char text[CARDINFO_SOURCE_LEN];
        if (!put(text, sizeof text, tio->szName)) return 0;
        ResolveCommandLineAlias(mrah, r->pszSystemFile, text, text, masked, CARDINFO_SOURCE_LEN, &kind, &failed,
                                &resolved);
        const char* resolved = CopyCardName(text, strlen(text));
        if (resolved == nullptr) return 0;
        // The monitor service reads the names of running requests under
        // this lock.
        EnterCriticalSection(&gmtRunMap);
        const char* old = tio->szName;
        tio->szName = resolved;
        LeaveCriticalSection(&gmtRunMap);
        ReleaseCardName(old);
      } else if (tio->usType != CARD_KIND_FILE) {
        ResolveCommandLineAlias(mrah, r->pszSystemFile, ci->szSource, ci->szSource, masked, CARDINFO_SOURCE_LEN,
                                &kind, &failed, &resolved);
      }
      if (!masked[0] && t->pCardNames && t->pCardNames[c].pszMasked)
        std::snprintf(masked, sizeof masked, "%s", t->pCardNames[c].pszMasked);
      if (masked[0])
        if (CARDALIAS* a = aliasRecord(ci)) setAliasText(&a->pszMasked, masked);
      tio->usType = kind;
    }
    if (ci->szKText[0] && ci->wKReserved == 21 && ci->szKText[0] != '/') {
      std::string p = std::string(run->szMapDir) + "/" + ci->szKText;
      if (!put(ci->szKText, sizeof ci->szKText, p)) return 0;
    }
    if (input && w->pInputCards[c].usType == CARD_KIND_MEMORY && !AddInputEchoEntry(run, ci, c + 1)) return 0;
    if (ci->szKText[0] && std::strchr(ci->szKText, '*')) {
      const int rc = SubstituteWildcard(r, ci->szKText, sizeof ci->szKText);
      if (rc < 0) {
        QKLogMsg(4110, "wildcard text refused in backup path", static_cast<int>(r->nInstance), kSrc, __LINE__);
        return 0;
      }
      if (rc > 0) QKLogMsg(1127, ci->szKText, static_cast<int>(r->nInstance), kSrc, __LINE__);
    }
    cs->lpfnDelete = DummyDelete;
    switch (tio->usType) {
      case CARD_KIND_APPLICATION:
        ci->wAdapter = CARD_KIND_APPLICATION;
        break;
      case CARD_KIND_DATABASE:
        if (tio->szName[0] && !DoDBoverride(run, c, tio->szName)) return 0;
        ci->wAdapter = CARD_KIND_DATABASE;
        cs->bResourceManaged = AdptTestCondition(CARD_KIND_DATABASE, ADPT_COND_RESOURCE_MANAGED) ? 1 : 0;
        break;
      case CARD_KIND_FILE:
        ci->wAdapter = CARD_KIND_FILE;
        if (lpfnFileDelete) cs->lpfnDelete = reinterpret_cast<LPFN_EXIT_CALL>(lpfnFileDelete);
        break;
      default:
        ci->wAdapter = tio->usType;
        if (!GetAdapterShadow(run, c, tio->usType)) return 0;
        cs->bResourceManaged = AdptTestCondition(tio->usType, ADPT_COND_RESOURCE_MANAGED) ? 1 : 0;
        break;
    }
  }
  return 1;
}

int DoShadowsES(THREADPARAM* r, IOFUNCTABLE* io) {
  auto* run = static_cast<MAPSTORUN*>(r->pMapRun);
  if (!run || !r->pCardIO) return 0;
  for (int c = 0; c < run->loadOptions.nCards; ++c)
    if (r->pCardIO[c].usType == CARD_KIND_FILE && !CheckForShadowFile(run, io, c)) return 0;
  return 1;
}

namespace {
// Whether output card c is committed with the run's outcome only and only
// from its shadow: a card not of card scope (its open makes it one of the
// map's scope) that keeps its output (whatever its size, or when it is not
// empty), whose target no other output card of the run names (a card that
// keeps nothing when empty makes the others of its target keep nothing).
bool onlyFromItsShadow(const EVENT_TRIGGER* w, const MAPSTORUN* run, int c) {
  const CARDSTATE& cs = run->pCardStates[c];
  if (cs.wScope == CARD_SCOPE_CARD || run->loadOptions.pCards[c].wPMode == CARD_SCOPE_CARD || cs.wOnSuccess == 1)
    return false;
  for (int o = 0; o < w->usOutputs; ++o) {
    const int d = w->usInputs + o;
    if (d != c && std::strcmp(run->loadOptions.pCards[d].szSource, run->loadOptions.pCards[c].szSource) == 0)
      return false;
  }
  return true;
}
}  // namespace

int InitializeQ7FileJournal(THREADPARAM* r) {
  auto* run = static_cast<MAPSTORUN*>(r->pMapRun);
  const EVENT_TRIGGER* w = watchOf(r);
  if (!run || !run->pCardStates || w->usInputs == 0) return 1;
  // Without the file adapter there is nobody to keep the journal.
  if (!lpfnJournalFileTrigger) return 1;
  uint16_t inputs = 0, outputs = 0;
  for (int i = 0; i < w->usInputs; ++i) {
    const MAPINPUTCARDS& in = w->pInputCards[i];
    const bool journaled = in.bTrigger && in.usDelete == 1 && in.usType == 0;
    run->pCardStates[i].wJournal = journaled ? inputs++ : 0xFFFF;
  }
  if (inputs == 0) return 1;
  for (int o = 0; o < w->usOutputs; ++o)
    run->pCardStates[w->usInputs + o].wJournal = w->pOutputCards[o].usType == 0 ? outputs++ : 0xFFFF;
  run->wJournalIndex = run->pszAuditTemp ? static_cast<int16_t>(outputs++) : -1;
  JOURNALBLOCK* j = &r->journal;
  if (outputs == 0) {
    j->pJournalInputs = nullptr;
    j->bJournalOpen = 0;
    return 1;
  }
  // The entries keep their own copies of the names: the card texts are
  // released by the clean-up before the journal is closed.
  auto* in = static_cast<JOURNALINPUT*>(std::calloc(inputs, sizeof(JOURNALINPUT)));
  auto* out = static_cast<JOURNALOUTPUT*>(std::calloc(outputs, sizeof(JOURNALOUTPUT)));
  if (!in || !out) {
    std::free(in);
    std::free(out);
    return 0;
  }
  j->pJournalInputs = in;
  j->pJournalOutputs = out;
  j->usJournalInputs = inputs;
  j->usJournalOutputs = outputs;
  for (int i = 0; i < w->usInputs; ++i) {
    const uint16_t k = run->pCardStates[i].wJournal;
    if (k == 0xFFFF) continue;
    const char* name = run->loadOptions.pCards[i].szSource;
    in[k].pszName = strdup(name);
    struct stat st;
    if (stat(name, &st) == 0) {
      in[k].dwSize = static_cast<uint32_t>(st.st_size);
      in[k].tModified = static_cast<uint32_t>(st.st_mtime) == 0xFFFFFFFFu ? st.st_ctime : st.st_mtime;
    }
  }
  for (int o = 0; o < w->usOutputs; ++o) {
    const int c = w->usInputs + o;
    const uint16_t k = run->pCardStates[c].wJournal;
    if (k == 0xFFFF) continue;
    out[k].pszName = strdup(run->loadOptions.pCards[c].szSource);
    if (run->pCardStates[c].pszText) out[k].pszShadow = strdup(run->pCardStates[c].pszText);
    out[k].usOnSuccess = run->pCardStates[c].wOnSuccess;
    if (run->loadOptions.pCards[c].bFlags & CARDFLAG_APPEND) out[k].dwFlags |= JOURNAL_OUT_APPEND;
    if (out[k].pszShadow && onlyFromItsShadow(w, run, c)) out[k].dwFlags |= JOURNAL_OUT_RUN;
  }
  if (run->wJournalIndex >= 0) {
    out[run->wJournalIndex].pszName = strdup(run->szAuditPath);
    out[run->wJournalIndex].pszShadow = strdup(run->pszAuditTemp);
    out[run->wJournalIndex].dwFlags = JOURNAL_OUT_AUDIT;
  }
  sendJournal(r, JOURNAL_OPEN, 0);
  j->bJournalOpen = 1;
  return 1;
}

int TerminateQ7FileJournal(THREADPARAM* r, int close) {
  if (!r->journal.bJournalOpen) return 1;
  // A run left open with its commits made is completed by the recovery at
  // the next start: its input still to be deleted is deleted then.
  if (close) sendJournal(r, JOURNAL_CLOSE, 0);
  freeJournal(&r->journal);
  return 1;
}

int UpdateQ7FileJournal(THREADPARAM* r, uint16_t value, uint16_t index) {
  if (!r || !r->journal.bJournalOpen || index == 0xFFFF || index >= r->journal.usJournalOutputs) return 1;
  static_cast<JOURNALOUTPUT*>(r->journal.pJournalOutputs)[index].usState = value;
  sendJournal(r, JOURNAL_UPDATE, index);
  return 1;
}

// Hooks of the map-run code into launcher runs.
extern "C" int LauncherJournalUpdate(MAPSTORUN* run, uint16_t value, uint16_t index) {
  return run ? UpdateQ7FileJournal(run->pThreadParam, value, index) : 1;
}

extern "C" int LauncherJournalAppend(MAPSTORUN* run, uint16_t index, int64_t sizeBefore, int more) {
  THREADPARAM* r = run ? run->pThreadParam : nullptr;
  if (!r || !r->journal.bJournalOpen || index == 0xFFFF || index >= r->journal.usJournalOutputs) return 1;
  static_cast<JOURNALOUTPUT*>(r->journal.pJournalOutputs)[index].usState = JOURNAL_STATE_APPEND;
  Q7APPENDSTART start{sizeBefore, static_cast<uint32_t>(more) & (Q7AS_MORE | Q7AS_GROUP), 0};
  sendJournal(r, JOURNAL_UPDATE, index, &start);
  return 1;
}

extern "C" int LauncherJournalCheck(MAPSTORUN* run) {
  THREADPARAM* r = run ? run->pThreadParam : nullptr;
  if (r && r->journal.bJournalOpen) sendJournal(r, JOURNAL_CHECK, 0);
  return 1;
}

extern "C" int LauncherJournalSync(MAPSTORUN* run) {
  THREADPARAM* r = run ? run->pThreadParam : nullptr;
  return r && r->journal.bJournalOpen && sendJournal(r, JOURNAL_SYNC, 0) >= 0 ? 1 : 0;
}

extern "C" void LauncherRunShown(MAPSTORUN* run, int on) {
  THREADPARAM* r = run ? run->pThreadParam : nullptr;
  uint32_t size = 0, count = 0;
  if (r) DoEventRunningMaps(r, on ? 1 : 0, 1, &size, &count);
}

extern "C" int LauncherInputNotDeleted(MAPSTORUN* run, const char* input, int err) {
  THREADPARAM* r = run ? run->pThreadParam : nullptr;
  if (!r || !input) return 0;
  // Held as it is now, as the input of a failed run is: a file put under its
  // name since is another input and runs.
  RMHoldInput(hrm, input);
  const std::string what = std::string(input) + ": " + strerror(err) +
                           (r->journal.bJournalOpen ? "; its deletion is completed at the next start"
                                                    : "; it runs again at the next start (no journal)");
  QKLogMsg(3134, what.c_str(), static_cast<int>(r->nInstance), kSrc, __LINE__);
  return 1;
}

extern "C" int LauncherFixAdapterTrace(MAPSTORUN* run) {
  THREADPARAM* r = run->pThreadParam;
  if (!r || r->bTraceMode != 3 || r->pTrace == nullptr) return 1;
  MAPADAPTERTRACE& trace = *r->pTrace;
  std::string name = trace.szPath;
  if (name.empty()) name = std::string(run->szMapDir) + "/" + run->szMapName + ".trc";
  char text[sizeof trace.szPath];
  if (!put(text, sizeof text, name)) return 0;
  if (SubstituteWildcard(r, text, sizeof text) < 0) return 0;
  name = text;
  if (name[0] != '/') name = std::string(run->szMapDir) + "/" + name;
  if (!put(trace.szPath, sizeof trace.szPath, name)) return 0;
  QKLogMsg(1132, trace.szPath, static_cast<int>(r->nInstance), kSrc, __LINE__);
  return 1;
}

namespace {
void releaseRunRecord(THREADPARAM* r) {
  auto* run = static_cast<MAPSTORUN*>(r->pMapRun);
  if (!run) return;
  RemoveShadowFiles(run);
  FreeMaskedAliasesCommandLines(run);
  if (run->pCardStates) {
    for (int c = 0; c < run->loadOptions.nCards; ++c) std::free(run->pCardStates[c].pszText);
  }
  for (int e = 0; run->pEchoEntries && e < run->nEchoEntries; ++e)
    if (!run->pEchoEntries[e].bBorrowed) std::free(run->pEchoEntries[e].pData);
  std::free(run->pEchoEntries);
  std::free(run->loadOptions.pCards);
  std::free(run->pPendingIds);
  std::free(run->pCardStates);
  std::free(run->pszAuditTemp);
  std::free(run);
  r->pMapRun = nullptr;
}

// The report of a request that ends without running its map.  `dispatched`:
// the dispatcher took it for the watch's run; a request refused as its
// input arrived never held the watch.
THREADPARAM* reportFailedRequest(THREADPARAM* r, int code, int startCounted, const char* why, bool dispatched) {
  if (!r) return r;
  for (uint16_t i = 0; r->pCardIO && i < r->usInputs; ++i) {
    if (!r->pCardIO[i].bPending) continue;
    RMRemovePendingEntry(hpt, r->pCardIO[i].hPending, gpid);
    r->pCardIO[i].bPending = 0;
  }
  if (r->journal.bJournalOpen) TerminateQ7FileJournal(r);
  // The report shows the run's own record while it has its cards, with why
  // the run could not go on; a run that never got that far is reported with
  // a stand-in record whose one card is marked unused.
  auto* run = static_cast<MAPSTORUN*>(r->pMapRun);
  MAPSTORUN* standIn = nullptr;
  CARDINFO* card = nullptr;
  if (run && run->loadOptions.pCards && run->loadOptions.nCards > 0) {
    if (why && *why) RecordRunCause(run, -1, "%s", why);
  } else {
    const std::string cause = run && run->szCause[0] ? run->szCause : why ? why : "";
    releaseRunRecord(r);
    run = nullptr;
    standIn = static_cast<MAPSTORUN*>(std::calloc(1, sizeof(MAPSTORUN)));
    card = static_cast<CARDINFO*>(std::calloc(1, sizeof(CARDINFO)));
    if (standIn && card) {
      const int32_t unused = -1;
      std::memcpy(card, &unused, sizeof unused);
      standIn->loadOptions.pCards = card;
      standIn->loadOptions.nCards = 1;
      standIn->pThreadParam = r;
      std::snprintf(standIn->szCause, sizeof standIn->szCause, "%s", cause.c_str());
      r->pMapRun = standIn;
    }
  }
  if (!startCounted) {
    DoStat(1, 0, r);
    r->tStarted = time(nullptr);
    DoMonitor(r, 1);
  }
  r->usReturnCode = static_cast<uint16_t>(code);
  if (dispatched) usleep(200 * 1000);
  QKLogMsg(4110, RunOutcomeText(r, code).c_str(), static_cast<int>(r->nInstance), kSrc, __LINE__);
  DoStat(2, 0, r);
  DoStat(3, static_cast<long>(time(nullptr) - r->tStarted), r);
  LLogWarningsAndErrors(r, 0, 1, code);
  TIMETORUN* t = &ttr[r->nWatch];
  EnterCriticalSection(&t->csRequests);
  if (t->nRequests > 0) --t->nRequests;
  if (dispatched) __atomic_store_n(&t->bRunning, 0, __ATOMIC_RELEASE);
  LeaveCriticalSection(&t->csRequests);
  DoMonitor(r, 0);
  if (run) {
    releaseRunRecord(r);
  } else {
    r->pMapRun = nullptr;
    std::free(card);
    std::free(standIn);
  }
  if (r->bAllocated) FreeThreadParam(r);
  if (r->bHeap) {
    std::free(r);
    return nullptr;
  }
  return r;
}

}  // namespace

std::string RunOutcomeText(const THREADPARAM* r, int code) {
  const auto* run = static_cast<const MAPSTORUN*>(r->pMapRun);
  const char* map = run && run->szMapPath[0] ? run->szMapPath : r->pszMapName ? r->pszMapName : "";
  char codeText[200] = "";
  GetStatusString(code, codeText, sizeof codeText);
  std::string text = std::string(map) + " - return code " + std::to_string(code) + " (" + codeText + ")";
  int32_t verdict = 0;
  if (run && run->szCause[0] && !IsSuccess(&verdict, run->dwFailIgnore, static_cast<uint16_t>(code)))
    text += std::string(": ") + run->szCause;
  return text;
}

THREADPARAM* SimulateMapRunStarted(THREADPARAM* r, int code, int startCounted, const char* why) {
  return reportFailedRequest(r, code, startCounted, why, true);
}

THREADPARAM* SimulateMapRun(THREADPARAM* r, int code) { return SimulateMapRunStarted(r, code, 0, nullptr); }

THREADPARAM* SimulateRefusedRequest(THREADPARAM* r, int code, const char* why) {
  if (!r) return r;
  EnterCriticalSection(&gmtInstance);
  r->nInstance = dwInstance;
  dwInstance = NextRunNumber(dwInstance);
  LeaveCriticalSection(&gmtInstance);
  return reportFailedRequest(r, code, 0, why, false);
}

// The resource manager's and the watches' trigger objects' status: 0 from
// the stop on.
extern "C" int32_t SetMapStatus(void*, const char*, void*) { return lnchGet(gnStopLauncher) == 0 ? 1 : 0; }
// A run's status procedure (its map, its map object, the maps it runs): the
// run goes on through the stop's grace, then it is stopped.
extern "C" int32_t SetQuorMapStatus(void*, const char*, void*) { return RunStopGraceOver() ? 0 : 1; }
