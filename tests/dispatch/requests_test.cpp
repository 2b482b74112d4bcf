// Map-run requests, pending lists with their high and low marks, and the
// status counters.
#include <algorithm>
#include <random>

#include "dispfixture.h"
#include "ldispatch.h"
#include "lnchstat.h"

namespace {
using disp::WatchSpec;

class Requests : public disp::Home {};

// Allocation that fails on the n-th call from now.
int gFailAt = -1;
void* failingAlloc(size_t n) {
  if (gFailAt >= 0 && gFailAt-- == 0) return nullptr;
  return calloc(1, n);
}
struct FailingAlloc {
  explicit FailingAlloc(int at) {
    gFailAt = at;
    lnchAllocMem = failingAlloc;
  }
  ~FailingAlloc() {
    lnchAllocMem = [](size_t n) { return calloc(1, n); };
    gFailAt = -1;
  }
};

TEST_F(Requests, WildcardValuesOfAFiringCardOnAWatchWithSeveralWildcards) {
  build({WatchSpec{.inputs = 2, .outputs = 0}});
  ins[0][0].szSource = "in*.?at";
  ttr[0].usWildCard = QUOR_MANY_WILDCARDS;
  struct Case {
    uint16_t card;
    uint16_t wildCard, offset, span, length;
  } cases[] = {{0, 0, 2, 3, 7}, {1, QUOR_NO_CARD, 0, 0, 0}, {QUOR_NO_CARD, QUOR_NO_CARD, 0, 0, 0}};
  for (const Case& c : cases) {
    THREADPARAM r;
    ASSERT_EQ(AllocThreadParam(&r, 2, 0), 1);
    FillThreadParam(&r, 0, c.card);
    EXPECT_EQ(r.usWildCard, c.wildCard) << c.card;
    EXPECT_EQ(r.usWildOffset, c.offset);
    EXPECT_EQ(r.usWildSpan, c.span);
    EXPECT_EQ(r.usWildLength, c.length);
    EXPECT_EQ(r.pCardIO[0].bPresent, 0);
    FreeThreadParam(&r);
    FreeThreadParam(&r);  // second free only logs
    EXPECT_EQ(r.pCardIO, nullptr);
  }
  EXPECT_EQ(ttr[0].nRequests, 3u);
  ttr[0].nRequests = 0;
}

TEST_F(Requests, CopyFailingPartWayOwnsNothingAndPointsNowhereIntoTheSource) {
  build({WatchSpec{.inputs = 2, .outputs = 1}});
  // A watch tracing to a file: each request has a trace record of its own.
  MAPADAPTERTRACE toFile{};
  toFile.bMode = 3;
  snprintf(toFile.szPath, sizeof toFile.szPath, "/var/trace/watch0.trc");
  ASSERT_TRUE(lnchSetWatchTrace(0, toFile));
  THREADPARAM src;
  ASSERT_EQ(AllocThreadParam(&src, 2, 1), 1);
  FillThreadParam(&src, 0, QUOR_NO_CARD);
  ASSERT_TRUE(lnchSetWatchTrace(0, MAPADAPTERTRACE{}));
  src.pCardIO[0].pszWildText = strdup("abc");
  src.pCardIO[1].pszWildText = strdup("def");
  // The card array, then each card's name and its text: a failure at any of
  // them leaves a copy that owns nothing (the sanitizer sees any leak).
  int failAt = 0;
  for (;; ++failAt) {
    FailingAlloc fail(failAt);
    THREADPARAM dst;
    if (CopyThreadParam(&dst, &src) == 1) {
      FreeThreadParam(&dst);
      break;
    }
    EXPECT_EQ(dst.pCardIO, nullptr) << failAt;
    EXPECT_EQ(dst.bAllocated, 0) << failAt;
  }
  EXPECT_EQ(failAt, 7);  // array, three names, two texts, trace record
  THREADPARAM dst;
  ASSERT_EQ(CopyThreadParam(&dst, &src), 1);
  EXPECT_STREQ(dst.pCardIO[1].pszWildText, "def");
  EXPECT_NE(dst.pCardIO[1].pszWildText, src.pCardIO[1].pszWildText);
  EXPECT_EQ(dst.bTraceMode, 3);
  ASSERT_NE(dst.pTrace, nullptr);
  EXPECT_NE(dst.pTrace, src.pTrace);
  EXPECT_STREQ(RequestAdapterTrace(&dst)->szPath, "/var/trace/watch0.trc");
  // Each copy holds names of its own: the source's may change or go.
  const std::string output = src.pCardIO[2].szName;
  ASSERT_EQ(SetCardName(&src.pCardIO[2], "renamed"), 1);
  EXPECT_EQ(dst.pCardIO[2].szName, output);
  FreeThreadParam(&src);
  EXPECT_EQ(dst.pCardIO[2].szName, output);
  FreeThreadParam(&dst);
  ttr[0].nRequests = 0;
}

// A card's name is held at its length, at most the longest a request takes,
// never null; a failed change leaves the name as it was.
// A watch keeps a trace path only while it traces to a file, and gives back
// whole the record it was set with.
TEST_F(Requests, AWatchKeepsItsTracePathOnlyForATraceToAFile) {
  build({WatchSpec{.inputs = 1, .outputs = 1}});
  struct Case {
    const char* what;
    uint8_t mode, append;
    const char* path;
    const char* back;
  } cases[] = {
      {"to a file", 3, 2, "/var/trace/w.trc", "/var/trace/w.trc"},
      {"to a file, the longest path", 3, 1, nullptr, nullptr},
      {"to the default name", 3, 1, "", ""},
      {"normal: a path given is not kept", 1, 1, "/var/trace/w.trc", ""},
      {"off", 2, 1, "", ""},
  };
  const std::string longest(sizeof(MAPADAPTERTRACE::szPath) - 1, 'p');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MAPADAPTERTRACE set{};
    set.dwWatch = 0;
    set.bMode = c.mode;
    set.bAppend = c.append;
    snprintf(set.szPath, sizeof set.szPath, "%s", c.path ? c.path : longest.c_str());
    ASSERT_TRUE(lnchSetWatchTrace(0, set));
    const MAPADAPTERTRACE got = lnchWatchTrace(0);
    EXPECT_EQ(got.dwWatch, 0u);
    EXPECT_EQ(got.bMode, c.mode);
    EXPECT_EQ(got.bAppend, c.append);
    EXPECT_EQ(std::string(got.szPath), c.back ? c.back : longest);
    EXPECT_EQ(ttr[0].pszTracePath != nullptr, c.mode == 3 && got.szPath[0] != '\0');
  }
}

TEST_F(Requests, CardNamesAreHeldAtTheirLength) {
  THREADPARAM r;
  ASSERT_EQ(AllocThreadParam(&r, 1, 0), 1);
  EXPECT_STREQ(r.pCardIO[0].szName, "");
  const std::string longest(THREADIO_NAME_LEN - 1, 'n');
  struct Case {
    std::string name;
    size_t length;
    std::string held;
  } cases[] = {
      {"/h/in/a.txt", 64, "/h/in/a.txt"},
      {"/h/in/a.txt", 5, "/h/in"},
      {longest + "xyz", std::string::npos, longest},
      {"", 8, ""},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(SetCardName(&r.pCardIO[0], c.name.c_str(), c.length), 1);
    EXPECT_EQ(r.pCardIO[0].szName, c.held) << c.name.size();
  }
  ASSERT_EQ(SetCardName(&r.pCardIO[0], "/h/in/b.txt"), 1);
  {
    FailingAlloc fail(0);
    EXPECT_EQ(SetCardName(&r.pCardIO[0], "/h/in/c.txt"), 0);
  }
  EXPECT_STREQ(r.pCardIO[0].szName, "/h/in/b.txt");
  FreeThreadParam(&r);
}

TEST_F(Requests, NameOrderKeepsTheListSortedWhateverTheArrivalOrder) {
  build({WatchSpec{.inputs = 2}});
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("f" + std::to_string(1000 + i * 7 % 300));
  std::mt19937 rng(7);
  std::shuffle(names.begin(), names.end(), rng);
  for (auto& n : names) ASSERT_NE(queue(0, n), nullptr) << n;
  std::sort(names.begin(), names.end());
  std::vector<std::string> listed;
  for (THREADPARAM* r = ttr[0].pOrderedHead; r != nullptr; r = r->pNext) listed.push_back(r->pCardIO[0].szName);
  EXPECT_EQ(listed, names);
  EXPECT_EQ(ttr[0].nPending, 300u);
  THREADPARAM* found = nullptr;
  EnterCriticalSection(&ttr[0].csPending);
  EXPECT_EQ(FindPendingThreadByName(&found, "f1150", 0, 0, 0), 1);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->pCardIO[0].szName, "f1150");
  EXPECT_EQ(FindPendingThreadByName(&found, "nothere", 0, 0, 0), 0);
  LeaveCriticalSection(&ttr[0].csPending);
  EXPECT_EQ(GetStatWord(QS_PENDING), 300u);
}

TEST_F(Requests, ArrivalOrderListsStrictlyInLinkingOrder) {
  build({WatchSpec{.fifo = true}});
  for (const char* n : {"c", "a", "b", "a"}) ASSERT_NE(queue(0, n), nullptr);
  std::string order;
  for (THREADPARAM* r = ttr[0].pFifoHead; r != nullptr; r = r->pFifoNext) order += r->pCardIO[0].szName;
  EXPECT_EQ(order, "caba");
  EXPECT_EQ(ttr[0].pOrderedHead, nullptr);
}

TEST_F(Requests, DuplicateFileNamesRefusedAdapterNamesListed) {
  struct Case {
    uint16_t type;
    bool listed;
  } cases[] = {{0, false}, {100, true}};
  for (const Case& c : cases) {
    build({WatchSpec{.inputs = 2, .inputType = c.type}});
    // Head, middle and tail duplicates.
    for (const char* n : {"b", "a", "c"}) ASSERT_NE(queue(0, n), nullptr);
    for (const char* n : {"a", "b", "c"}) EXPECT_EQ(queue(0, n) != nullptr, c.listed) << c.type << n;
    EXPECT_EQ(ttr[0].nPending, c.listed ? 6u : 3u);
    TearDown();
    SetUp();
  }
}

TEST_F(Requests, HighAndLowMarksPauseAndContinueTheWatch) {
  struct Case {
    uint32_t high, low;
    bool pausedAtThree;
  } cases[] = {{3, 1, true}, {0, 0, false}};
  for (const Case& c : cases) {
    build({WatchSpec{.inputs = 2, .high = c.high, .low = c.low}});
    for (const char* n : {"a", "b"}) queue(0, n);
    EXPECT_EQ(ttr[0].bHiLoPaused, 0);
    queue(0, "c");
    EXPECT_EQ(ttr[0].bHiLoPaused, c.pausedAtThree ? 1 : 0);
    for (int k = 0; k < 8; ++k) queue(0, "x" + std::to_string(k));
    EXPECT_EQ(ttr[0].bHiLoPaused, c.pausedAtThree ? 1 : 0);
    // Dispatch-like removals down to the low mark.
    EnterCriticalSection(&ttr[0].csPending);
    while (ttr[0].nPending > 2) {
      THREADPARAM* r = ttr[0].pOrderedHead;
      UnlinkPendingThread(r, 0);
      FreeThreadParam(r);
      free(r);
    }
    EXPECT_EQ(ttr[0].bHiLoPaused, c.pausedAtThree ? 1 : 0);
    THREADPARAM* r = ttr[0].pOrderedHead;
    UnlinkPendingThread(r, 0);
    FreeThreadParam(r);
    free(r);
    EXPECT_EQ(ttr[0].bHiLoPaused, 0);
    LeaveCriticalSection(&ttr[0].csPending);
    TearDown();
    SetUp();
  }
}

// Linking and unlinking from several threads at once: the marks are tested
// under the pending lock, so the watch ends unpaused with an empty list.
TEST_F(Requests, ConcurrentLinkAndUnlinkNeverLeaveAnEmptyWatchPaused) {
  build({WatchSpec{.inputs = 1, .inputType = 100, .high = 2, .low = 0}});
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int i = 0; i < 2000; ++i) queue(0, "n" + std::to_string(i % 17));
    done = true;
  });
  std::thread consumer([&] {
    for (;;) {
      // Read the flag before looking at the list: an empty list seen after
      // the producer finished is really empty.
      const bool finished = done;
      EnterCriticalSection(&ttr[0].csPending);
      THREADPARAM* r = ttr[0].pOrderedHead;
      if (r != nullptr) UnlinkPendingThread(r, 0);
      LeaveCriticalSection(&ttr[0].csPending);
      if (r != nullptr) {
        FreeThreadParam(r);
        free(r);
      } else if (finished) {
        break;
      }
    }
  });
  producer.join();
  consumer.join();
  EXPECT_EQ(ttr[0].nPending, 0u);
  EXPECT_EQ(ttr[0].bHiLoPaused, 0);
  ttr[0].nRequests = 0;
}

TEST_F(Requests, LinkAllocationFailureListsNothing) {
  build({WatchSpec{}});
  THREADPARAM r;
  ASSERT_EQ(AllocThreadParam(&r, 1, 1), 1);
  FillThreadParam(&r, 0, QUOR_NO_CARD);
  FailingAlloc fail(0);
  EXPECT_EQ(LinkPendingThread(&r, 0), nullptr);
  EXPECT_EQ(ttr[0].nPending, 0u);
  FreeThreadParam(&r);
  ttr[0].nRequests = 0;
}

// A request filled with its watch's next time just before a step of the
// clock back, and listed only after the step moved that time an hour
// earlier, would wait the hour: it waits no later than the watch's next time.
TEST_F(Requests, AListedRequestWaitsNoLaterThanItsWatchsNextTime) {
  struct Case {
    int64_t next;
    time_t notBefore, expect;
    const char* what;
  };
  const Case cases[] = {
      {1000, 4600, 1000, "filled on the clock before a step back"},
      {1000, 995, 995, "an earlier time kept"},
      {1000, 0, 0, "no time to wait for"},
      {0, 4600, 4600, "a watch with no next time"},
  };
  build({WatchSpec{}});
  for (const Case& c : cases) {
    THREADPARAM r;
    ASSERT_EQ(AllocThreadParam(&r, 1, 1), 1);
    FillThreadParam(&r, 0, QUOR_NO_CARD);
    r.tNotBefore = c.notBefore;
    ttr[0].tNextRun = c.next;
    THREADPARAM* listed = LinkPendingThread(&r, 0);
    ASSERT_NE(listed, nullptr) << c.what;
    EXPECT_EQ(listed->tNotBefore, c.expect) << c.what;
    EnterCriticalSection(&ttr[0].csPending);
    UnlinkPendingThread(listed, 0);
    LeaveCriticalSection(&ttr[0].csPending);
    FreeThreadParam(listed);
    free(listed);
  }
  ttr[0].nRequests = 0;
}

TEST(Status, KindsAsATable) {
  lnchSet(gnStopLauncher, 0);
  ASSERT_EQ(DoStat(0, 0, nullptr), 1);
  EXPECT_EQ(GetStatWord(QS_SIZE), 124u);
  EXPECT_EQ(GetStatWord(QS_ZERO), 0u);
  EXPECT_EQ(GetStatWord(QS_ONE), 1u);
  EXPECT_EQ(GetStatWord(QS_STATE), 5u);
  EXPECT_NEAR(static_cast<double>(GetStatWord(QS_START_TIME)), static_cast<double>(time(nullptr)), 5);
  THREADPARAM fail{};
  fail.lRunEntry = 0x100000003LL;
  fail.nExeFlags = 12;
  struct Row {
    int kind;
    long value;
    THREADPARAM* request;
    std::vector<std::pair<int, uint32_t>> expect;  // word, value after the call
  } rows[] = {
      {1, 0, nullptr, {{QS_STARTED, 1}, {QS_RUNNING, 1}, {QS_PENDING, 0}}},
      {5, 1, nullptr, {{QS_PENDING, 1}, {QS_PENDING_HIGH, 1}}},
      {5, 1, nullptr, {{QS_PENDING, 2}, {QS_PENDING_HIGH, 2}}},
      {1, 1, nullptr, {{QS_STARTED, 2}, {QS_RUNNING, 2}, {QS_PENDING, 1}, {QS_PENDING_HIGH, 2}}},
      {3, 7, nullptr, {{QS_FAILED, 1}, {QS_FAIL_SECONDS, 7}, {QS_OK_SECONDS, 0}}},
      {4, 9, nullptr, {{QS_OK_SECONDS, 9}, {QS_FAILED, 1}}},
      {2, 0, nullptr, {{QS_RUNNING, 1}}},
      {7, 42, nullptr, {{QS_WATCHES, 42}}},
      {8, 3, nullptr, {{QS_WATCH_DIRS, 3}}},
      {10, 0, nullptr, {{QS_EXITS, 1}}},
      {11, 1, nullptr, {{QS_REGISTERING, 1}}},
      {11, -1, nullptr, {{QS_REGISTERING, 0}}},
      {14, 0, nullptr, {{QS_FUNCTION_FAILURES, 1}}},
      {13, 7, &fail, {{QS_STATE, 7}, {QS_ERROR_SITE, 3}, {QS_ERROR_ERRNO, 12}}},
      {13, 4, &fail, {{QS_STATE, 4}, {QS_ERROR_SITE, 3}, {QS_ERROR_ERRNO, 12}}},
      {9, 11, nullptr, {{QS_PENDING_HIGH, 11}}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(DoStat(r.kind, r.value, r.request), 1) << r.kind;
    for (auto [word, v] : r.expect) EXPECT_EQ(GetStatWord(word), v) << "kind " << r.kind << " word " << word;
  }
  // Kinds that change nothing, including the high bits of the kind.
  QUORSTAT before = quorStat;
  for (int kind : {6, 12, 15, 999, 0x10000 + 12}) EXPECT_EQ(DoStat(kind, 5, nullptr), 1);
  EXPECT_EQ(memcmp(&before, &quorStat, sizeof before), 0);
  // Only with both stop flags nothing is done.
  lnchSet(gnStopLauncher, 1);
  EXPECT_EQ(DoStat(4, 1, nullptr), 1);
  __atomic_store_n(&gnStopSocThreadsNow, 1, __ATOMIC_RELEASE);
  before = quorStat;
  EXPECT_EQ(DoStat(4, 1, nullptr), 0);
  EXPECT_EQ(DoStat(0, 0, nullptr), 0);
  EXPECT_EQ(memcmp(&before, &quorStat, sizeof before), 0);
  __atomic_store_n(&gnStopSocThreadsNow, 0, __ATOMIC_RELEASE);
  lnchSet(gnStopLauncher, 0);
}
}  // namespace
