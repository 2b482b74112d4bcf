// The launcher's card settings, journal, failed-run reports and the
// preparation of a run by the worker, on a one-watch table in memory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ldispatch.h"
#include "lnchglob.h"
#include "lnchstat.h"
#include "lnchwork.h"
#include "quorrmgr.h"

namespace fs = std::filesystem;

// The resource manager refuses run entries while this is set.
static bool gRefuseRunEntries = false;
// Grants a run entry with id 7 or refuses with -1, so a test can make registration fail while
// every allocation succeeds. The pending ids are left as the caller passed them.
extern "C" int64_t RMAddRunEntry(void*, uint32_t, CARDINFO*, uint16_t, const char*, const char*, uint32_t, int,
                                 uint16_t, uint64_t, uint32_t* pendingIds, uint8_t*) {
  (void)pendingIds;
  return gRefuseRunEntries ? -1 : 7;
}

namespace {

// Operation codes in the order the hook received them. SetUp clears the list but makeWatch does
// not, so a check at the end of a test covers all its runs.
std::vector<uint16_t> gJournalOps;
void journalHook(EXIT_CALL_BLOCK* b) { gJournalOps.push_back(b->nScope); }

// Fails the n-th allocation of the launcher from now on (1 = the next).
int gFailAt = 0;
int gAllocs = 0;
void* (*gRealAlloc)(size_t) = nullptr;
// Counts before it compares: with gAllocs at 0 and gFailAt 3, calls 1 and 2 go through, call 3
// returns null and call 4 goes through again. A gFailAt of 0 never matches, since the count is at
// least 1 by then.
void* countingAlloc(size_t size) {
  if (++gAllocs == gFailAt) return nullptr;
  return gRealAlloc(size);
}

// Points the launcher's globals (se, ttr[0], lnchAllocMem) at the fixture's own members. A test
// calls makeWatch first, adjusts the watch's cards, then builds requests with request(). Tests
// that call the launcher's steps directly also need runRecord before them and releaseRun after.
struct WatchTable : ::testing::Test {
  fs::path dir;
  EVENT_TRIGGER watch{};
  // The launcher's table is an array of pointers to watches; this single pointer serves as a table
  // of one, so dwWatchCount must stay 1.
  EVENT_TRIGGER* watches = &watch;
  std::string mapFile;
  std::vector<MAPINPUTCARDS> inputs;
  std::vector<MAPOUTPUTCARDS> outputs;
  std::vector<CARDINFO> cardInfo;

  void SetUp() override {
    char tmpl[] = "/tmp/workerXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fs::create_directory(dir / "maps");
    genTsdKeyCreate();
    gRealAlloc = lnchAllocMem;
    gFailAt = 0;
    gAllocs = 0;
    lnchAllocMem = countingAlloc;
    gRefuseRunEntries = false;
    gJournalOps.clear();
  }
  void TearDown() override {
    lnchAllocMem = gRealAlloc;
    // The hook is a global that the journal test sets. Left in place, it would open journals in
    // tests that expect none.
    lpfnJournalFileTrigger = nullptr;
    // GotoMapDirectory made the map directory the current one, so the process steps out before the
    // tree is removed.
    chdir("/");
    // The entry points into cardInfo, which dies with the fixture while ttr lives on.
    ttr[0].pCardInfo = nullptr;
    ttr[0].usCards = 0;
    fs::remove_all(dir);
  }

  // One watch with `in` file inputs (the first a trigger deleted on success)
  // and `out` outputs of type `outType`.
  void makeWatch(int in, int out, uint16_t outType = 0) {
    // A test may call this more than once. Assigning fresh elements drops the settings of the
    // watch before, and may move the arrays, which is why the pointers in watch and ttr[0] are set
    // again below.
    inputs.assign(in, MAPINPUTCARDS{});
    outputs.assign(out, MAPOUTPUTCARDS{});
    cardInfo.assign(in + out, CARDINFO{});
    for (int i = 0; i < in; ++i) {
      inputs[i].szSource = dir.string() + "/in" + std::to_string(i) + ".txt";
      inputs[i].bTrigger = i == 0;
      inputs[i].usDelete = i == 0 ? 1 : 0;
      cardInfo[i].bFlags = CARDFLAG_INPUT;
    }
    for (int o = 0; o < out; ++o) {
      outputs[o].szTarget = dir.string() + "/out" + std::to_string(o) + ".txt";
      outputs[o].usType = outType;
    }
    watch = EVENT_TRIGGER{};
    watch.pInputCards = inputs.data();
    watch.pOutputCards = outputs.data();
    watch.usInputs = static_cast<uint16_t>(in);
    watch.usOutputs = static_cast<uint16_t>(out);
    // Kept in a member because the watch holds a bare pointer to the characters.
    mapFile = (dir / "maps" / "orders.kvb").string();
    watch.pszMapFile = mapFile.c_str();
    se.pWatches = &watches;
    se.dwWatchCount = 1;
    ttr[0].pCardInfo = cardInfo.data();
    ttr[0].usCards = static_cast<uint16_t>(in + out);
    ttr[0].hMap = 0;
    ttr[0].nMapDelay = 0;
    ttr[0].nRequests = 0;
    ttr[0].bRunning = 0;
  }

  // A heap request of the watch, its cards named as the watch's.
  THREADPARAM* request() {
    auto* r = static_cast<THREADPARAM*>(std::calloc(1, sizeof(THREADPARAM)));
    EXPECT_EQ(AllocThreadParam(r, watch.usInputs, watch.usOutputs), 1);
    FillThreadParam(r, 0, QUOR_NO_CARD);
    for (int i = 0; i < watch.usInputs; ++i)
      SetCardName(&r->pCardIO[i], inputs[i].szSource);
    for (int o = 0; o < watch.usOutputs; ++o) {
      // Cards of a request lie in one array, inputs first: with one input, output 0 is card 1. The
      // run's card states and card information use the same order.
      THREADIO& io = r->pCardIO[watch.usInputs + o];
      SetCardName(&io, outputs[o].szTarget);
      io.usType = outputs[o].usType;
    }
    r->bHeap = 1;
    return r;
  }

  // A run record for `r` as the worker prepares it.
  MAPSTORUN* runRecord(THREADPARAM* r, int unique) {
    auto* run = static_cast<MAPSTORUN*>(std::calloc(1, sizeof(MAPSTORUN)));
    r->pMapRun = run;
    run->pThreadParam = r;
    const size_t len = std::strlen(watch.mapFile());
    EXPECT_LT(len, sizeof run->szMapPath);
    std::memcpy(run->szMapPath, watch.mapFile(), len + 1);
    // Needs szMapPath filled in first, as the map's directory and name are taken from it. It also
    // changes the current directory of the process.
    EXPECT_EQ(GotoMapDirectory(run), 1);
    run->nUnique = unique;
    const size_t n = cardInfo.size();
    // The run gets its own copy of the cards, so what DoFileOverrides changes there does not reach
    // cardInfo. releaseRun frees the copy.
    run->loadOptions.pCards = static_cast<CARDINFO*>(std::calloc(n, sizeof(CARDINFO)));
    std::memcpy(run->loadOptions.pCards, cardInfo.data(), n * sizeof(CARDINFO));
    run->loadOptions.nCards = static_cast<int32_t>(n);
    return run;
  }

  void releaseRun(THREADPARAM* r) {
    auto* run = static_cast<MAPSTORUN*>(r->pMapRun);
    // A request that never went through runRecord has no run, and then just the request is freed.
    // Within a run, the texts go before the arrays that hold their pointers.
    if (run) {
      FreeMaskedAliasesCommandLines(run);
      for (int c = 0; run->pCardStates && c < run->loadOptions.nCards; ++c) std::free(run->pCardStates[c].pszText);
      for (int e = 0; e < run->nEchoEntries; ++e) std::free(run->pEchoEntries[e].pData);
      std::free(run->pEchoEntries);
      std::free(run->pCardStates);
      std::free(run->loadOptions.pCards);
      std::free(run->pszAuditTemp);
      std::free(run);
    }
    if (r->bAllocated) FreeThreadParam(r);
    std::free(r);
  }
};

TEST_F(WatchTable, FailedRunReportsLeaveTheCountersAtZero) {
  makeWatch(0, 1);
  outputs[0].dwRollback = 1;
  // Each preparation failure by the allocation that fails; the resource
  // manager's refusal; and a run whose engine fails after its start was
  // counted (no map loaded).
  struct {
    const char* name;
    int failAt;
    bool refuse;
  } cases[] = {
      {"run record", 1, false},       // 52
      {"card information", 2, false}, // 50
      {"card settings", 3, false},    // 51
      {"pending ids", 4, false},      // 50
      {"run entry refused", 0, true}, // 73
      {"engine failure", 0, false},   // started, then failed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The statistics add up over the cases, so each case compares with the values read just before
    // it.
    const uint32_t failedBefore = GetStatWord(QS_FAILED);
    const uint32_t startedBefore = GetStatWord(QS_STARTED);
    THREADPARAM* r = request();
    // Set back after request(), so that allocation 1 is the first one made inside
    // QuorvaneRunRequest and the numbers in failAt do not depend on how a request is built.
    gAllocs = 0;
    gFailAt = c.failAt;
    gRefuseRunEntries = c.refuse;
    QuorvaneRunRequest(nullptr, r);  // releases r
    gFailAt = 0;
    EXPECT_EQ(GetStatMapsRunning(), 0);
    EXPECT_EQ(GetStatWord(QS_REGISTERING), 0u);
    EXPECT_EQ(GetStatWord(QS_FAILED), failedBefore + 1);
    // A run that fails in preparation still counts as started as well as failed, so both totals
    // grow by one while the running and registering counts return to zero.
    EXPECT_EQ(GetStatWord(QS_STARTED), startedBefore + 1);
    EXPECT_EQ(ttr[0].nRequests, 0u);
    EXPECT_EQ(ttr[0].bRunning, 0);
    EXPECT_FALSE(fs::exists(dir / "out0.txt"));
  }
}

TEST_F(WatchTable, SimulateMapRunOfARequestWithoutRunRecord) {
  makeWatch(1, 1);
  for (int code : {50, 51, 52, 53, 73}) {
    SCOPED_TRACE(code);
    const uint32_t failedBefore = GetStatWord(QS_FAILED);
    THREADPARAM* r = request();
    // Not marked as a heap request, r outlives the call, so its return code can be read and the
    // test frees it. bAllocated is 0 by then, which leaves the bare structure to free.
    r->bHeap = 0;
    EXPECT_EQ(SimulateMapRun(r, code), r);
    EXPECT_EQ(r->usReturnCode, code);
    EXPECT_EQ(r->bAllocated, 0);
    EXPECT_EQ(GetStatMapsRunning(), 0);
    EXPECT_EQ(GetStatWord(QS_FAILED), failedBefore + 1);
    std::free(r);
  }
}

TEST_F(WatchTable, WildcardTextsAreCheckedBeforeTheyNameFiles) {
  makeWatch(1, 1);
  struct {
    const char* wild;
    const char* pattern;
    int rc;
    const char* result;
  } cases[] = {
      {"0042", "/data/in_*.dat", 1, "/data/in_0042.dat"},
      {"0042", "/data/plain.dat", 0, "/data/plain.dat"},
      {"../etc", "/data/in_*.dat", -1, "/data/in_*.dat"},
      {"a/b", "/data/in_*.dat", -1, "/data/in_*.dat"},
      {"..", "/data/*", -1, "/data/*"},
      {"x\ny", "/data/*", -1, "/data/*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    THREADPARAM* r = request();
    // Names the card whose text replaces the star, here input card 0.
    r->usWildCard = 0;
    r->pCardIO[0].pszWildText = strdup(c.wild);
    r->pCardIO[0].nWildTextLength = static_cast<uint32_t>(std::strlen(c.wild));
    char text[64];
    std::snprintf(text, sizeof text, "%s", c.pattern);
    // The result is 1 for a replaced star, 0 for a pattern without one and -1 for a refused text.
    // In the last two cases the pattern must come back unchanged.
    EXPECT_EQ(SubstituteWildcard(r, text, sizeof text), c.rc);
    EXPECT_STREQ(text, c.result);
    // A result that does not fit is refused.
    char small[12] = "/data/in_*";
    // The text becomes L042, so the name needs 9 + 4 characters and a terminator, 14 bytes against
    // the 12 of small. The other cases would not show this, as they replace nothing.
    if (c.rc == 1) {
      r->pCardIO[0].pszWildText[0] = 'L';
      EXPECT_EQ(SubstituteWildcard(r, small, sizeof small), -1);
    }
    // releaseRun does not touch the table's request count, so it is set back by hand.
    ttr[0].nRequests = 0;
    releaseRun(r);
  }
}

TEST_F(WatchTable, CardSettingsOfTheWatch) {
  makeWatch(1, 2);
  inputs[0].nRetries = 3;
  inputs[0].nRetryInterval = 5;
  inputs[0].dwRollback = 1;
  inputs[0].dwCardSetting2 = 1;  // transactional input
  outputs[0].bAppend = 1;
  outputs[1].bAppend = 1;
  outputs[1].usBackupFlags = 0x24;  // backup on, generated name
  outputs[1].szBackup = "orders.bak";
  THREADPARAM* r = request();
  MAPSTORUN* run = runRecord(r, 17);
  std::snprintf(run->szMapName, sizeof run->szMapName, "orders");
  ASSERT_EQ(DoFileOverrides(r, nullptr), 1);
  CARDSTATE* cs = run->pCardStates;
  CARDINFO* ci = run->loadOptions.pCards;
  EXPECT_EQ(cs[0].nRetries, 3);
  EXPECT_EQ(cs[0].nRetryInterval, 5);
  EXPECT_EQ(cs[0].bRollback, 1);
  EXPECT_EQ(cs[0].wOnSuccess, 1);
  EXPECT_EQ(run->bTransactionalInput, 1);
  EXPECT_EQ(cs[1].bTransaction, 1);  // outputs join a transactional input
  EXPECT_TRUE(ci[1].bFlags & CARDFLAG_APPEND);
  EXPECT_EQ(cs[2].wBackup, 2);
  // Output 2 is card index 2 behind the single input, and output numbers in names start at 1,
  // hence O2 after the run number 17. With a generated name, szBackup is not used.
  std::string expect = (dir / "maps").string() + "/Quo_orders" + szPIDandTIME + "17.O2.bak";
  EXPECT_EQ(std::string(ci[2].szKText), expect);
  EXPECT_STREQ(ci[0].szSource, inputs[0].szSource);
  EXPECT_EQ(cs[0].lpfnDelete != nullptr, true);
  ttr[0].nRequests = 0;
  releaseRun(r);

  // An application output does not append.
  makeWatch(0, 1, 6);
  outputs[0].bAppend = 1;
  r = request();
  run = runRecord(r, 1);
  ASSERT_EQ(DoFileOverrides(r, nullptr), 1);
  EXPECT_FALSE(run->loadOptions.pCards[0].bFlags & CARDFLAG_APPEND);
  // The output's type from the watch ends up as the card's adapter.
  EXPECT_EQ(run->loadOptions.pCards[0].wAdapter, 6);
  ttr[0].nRequests = 0;
  releaseRun(r);
}

TEST_F(WatchTable, JournalOpensOnlyWithAnInputAndAnOutputEntry) {
  // Without the file adapter the journal stays closed.
  makeWatch(1, 1, 0);
  THREADPARAM* absent = request();
  runRecord(absent, 1);
  ASSERT_EQ(DoFileOverrides(absent, nullptr), 1);
  // Succeeds although no journal opens: a run without one is no failure. DoFileOverrides has to
  // come first, because it creates the card states that hold wJournal.
  EXPECT_EQ(InitializeQ7FileJournal(absent), 1);
  EXPECT_EQ(absent->journal.bJournalOpen, 0);
  ttr[0].nRequests = 0;
  releaseRun(absent);

  lpfnJournalFileTrigger = reinterpret_cast<void*>(&journalHook);
  // Trigger file deleted on success, adapter output: nothing to journal.
  makeWatch(1, 1, 6);
  THREADPARAM* r = request();
  runRecord(r, 1);
  ASSERT_EQ(DoFileOverrides(r, nullptr), 1);
  EXPECT_EQ(InitializeQ7FileJournal(r), 1);
  EXPECT_EQ(r->journal.bJournalOpen, 0);
  EXPECT_TRUE(gJournalOps.empty());
  ttr[0].nRequests = 0;
  releaseRun(r);

  // Trigger file and file output: open, one update, close.
  makeWatch(1, 1, 0);
  r = request();
  MAPSTORUN* run = runRecord(r, 2);
  ASSERT_EQ(DoFileOverrides(r, nullptr), 1);
  ASSERT_EQ(InitializeQ7FileJournal(r), 1);
  // Asserted, not just expected, because the entry arrays are read below.
  ASSERT_EQ(r->journal.bJournalOpen, 1);
  EXPECT_EQ(r->journal.usJournalInputs, 1);
  EXPECT_EQ(r->journal.usJournalOutputs, 1);
  // Index of the output's journal entry, the value UpdateQ7FileJournal takes as its last argument;
  // 0xFFFF there stands for no entry.
  EXPECT_EQ(run->pCardStates[1].wJournal, 0);
  UpdateQ7FileJournal(r, 5, 0);
  UpdateQ7FileJournal(r, 5, 0xFFFF);  // no entry: nothing sent
  auto* out = static_cast<JOURNALOUTPUT*>(r->journal.pJournalOutputs);
  EXPECT_EQ(out[0].usState, 5);
  EXPECT_STREQ(out[0].pszName, outputs[0].szTarget);
  TerminateQ7FileJournal(r);
  EXPECT_EQ(r->journal.bJournalOpen, 0);
  EXPECT_EQ(r->journal.pJournalInputs, nullptr);
  // Exactly three calls: the update without an entry added none, and neither did the adapter
  // output's run earlier in this test.
  EXPECT_EQ(gJournalOps, (std::vector<uint16_t>{JOURNAL_OPEN, JOURNAL_UPDATE, JOURNAL_CLOSE}));
  ttr[0].nRequests = 0;
  releaseRun(r);
}

}  // namespace
