// The event recorders behind the status reports, the trigger pause at the
// pending marks, the monitor's end-of-run message, the trace-setting command
// of the control service and the names the status FIFO accepts.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lnchsock.h"
#include "lnchstat.h"
#include "lnchwire.h"
#include "quorcard.h"
#include "vpiprofile.h"

namespace {

using namespace lnchwire;

// A file that cannot be opened reads as empty text, so logged() counts 0 as long as there is no
// log.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A private directory as the home and the temporary directory, and the
// message log in it with every launcher message switched on.
struct Events : ::testing::Test {
  std::string dir;
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
    char tmpl[] = "/tmp/quorevt.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    snprintf(gszQuorHomeDir, sizeof gszQuorHomeDir, "%s", dir.c_str());
    snprintf(gszQuorTmpDir, sizeof gszQuorTmpDir, "%s", dir.c_str());
    ASSERT_EQ(init_voklICU(), 1);
    InitLogMsgs();
    snprintf(gszJodsDebugFile, sizeof gszJodsDebugFile, "%s/msg.log", dir.c_str());
    // The stream is a temporary object that closes at the end of this statement, so the settings
    // are on disk before the profile is opened.
    std::ofstream(dir + "/zyr.ini") << "[Launcher]\nLogInfo=1\nLogWarning=1\nLogError=1\n";
    HPROFILE profile = myOpenPrivateProfile((dir + "/zyr.ini").c_str(), nullptr, 0);
    ASSERT_NE(profile, nullptr);
    INILoggingFlags(profile);
    myClosePrivateProfile(profile);
    InitEventLogStuff();
    // The tests compare whole counts, such as QS_FAILED with 9, so the counters have to start from
    // zero each time.
    DoStat(0, 0, nullptr);
  }
  void TearDown() override {
    FreeEventLogStuff();
    TerminateVOKLLog();
    close_voklICU();
    // The flags, marks and paths are globals that outlive the fixture; a mark or a path left set
    // would change the next test.
    loggingFlags = LogFlagWords{};
    nInitPendingHigh = nInitPendingLow = bInitPendingMet = 0;
    gszQuorHomeDir[0] = gszQuorTmpDir[0] = gszJodsDebugFile[0] = '\0';
    std::string rm = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(rm.c_str()), 0);
  }
  // How often message `number` stands in the log.
  int logged(int number) {
    const std::string log = readFile(gszJodsDebugFile), id = std::to_string(number);
    int n = 0;
    // Looks for the message prefix together with the number and goes on one character after each
    // hit, so every occurrence is counted.
    for (size_t at = log.find("ZYRLN" + id); at != std::string::npos; at = log.find("ZYRLN" + id, at + 1)) ++n;
    return n;
  }
  // A report in report mode: its records after the header, and its count.
  std::vector<uint8_t> report(void* (*build)(THREADPARAM*, int, int, uint32_t*, uint32_t*), uint32_t* count) {
    // build returns one allocated block, header and records together, and size covers both. The
    // first word of the block repeats the size. The records are copied out and the block is freed
    // here; a null block means there is nothing to report and gives an empty vector.
    uint32_t size = 0;
    auto* b = static_cast<uint8_t*>(build(nullptr, 0, 0, &size, count));
    if (b == nullptr) return {};
    EXPECT_EQ(get32(b), size);
    std::vector<uint8_t> out(b + kReportHeaderSize, b + size);
    free(b);
    return out;
  }
};

TEST_F(Events, TriggersPauseAtThePendingHighMarkAndResumeAtTheLow) {
  // High mark 10, low mark 5: the pending counts in turn, whether the
  // triggers are paused after each, and the pause and resume notices so far.
  struct Step {
    uint32_t pending;
    int paused, pauses, resumes;
  } steps[] = {{9, 0, 0, 0}, {10, 1, 1, 0}, {11, 1, 1, 0}, {8, 1, 1, 0}, {6, 1, 1, 0}, {5, 0, 1, 1}, {4, 0, 1, 1}};
  // Between the marks the state stays as it was: 9 on the way up is not paused, while 8 and 6 on
  // the way down still are. The pause comes at 10 itself and the resume at 5 itself, and each
  // notice is logged only at the change.
  nInitPendingHigh = 10;
  nInitPendingLow = 5;
  uint32_t now = 0;
  for (const Step& s : steps) {
    // DoStat takes the change, not the new count: going from 11 to 8 passes -3.
    DoStat(5, static_cast<long>(s.pending) - static_cast<long>(now), nullptr);
    now = s.pending;
    EXPECT_EQ(GetStatWord(QS_PENDING), s.pending);
    EXPECT_EQ(bInitPendingMet, s.paused) << "at " << s.pending;
    EXPECT_EQ(logged(2137), s.pauses) << "at " << s.pending;
    EXPECT_EQ(logged(2138), s.resumes) << "at " << s.pending;
  }
  // The high value keeps the peak of 11 although the count has since gone down to 4.
  EXPECT_EQ(GetStatWord(QS_PENDING_HIGH), 11u);
  // Without a high mark the triggers are never paused, whatever the low mark.
  nInitPendingHigh = 0;
  nInitPendingLow = 5;
  DoStat(5, 20, nullptr);
  // The count goes from 4 to 24 and then to 2, across both former marks, and still no second pause
  // notice may appear.
  DoStat(5, -22, nullptr);
  EXPECT_EQ(bInitPendingMet, 0);
  EXPECT_EQ(logged(2137), 1);
}

// A request with a run record of `cards` cards.
struct FakeRun {
  THREADPARAM r{};
  // Zeroed, so the fields a test does not set are null or 0. It is freed by the destructor.
  MAPSTORUN* run = static_cast<MAPSTORUN*>(calloc(1, sizeof(MAPSTORUN)));
  std::vector<CARDINFO> cards;
  explicit FakeRun(int n) : cards(static_cast<size_t>(n)) {
    // memset also clears padding bytes, which a later memcmp over the cards compares. It is
    // skipped for no cards, when data() may be null.
    if (n > 0) memset(cards.data(), 0, cards.size() * sizeof(CARDINFO));
    for (int i = 0; i < n; ++i) {
      cards[i].wCard = static_cast<uint16_t>(i + 1);
      cards[i].wAdapter = 0;
      snprintf(cards[i].szSource, sizeof cards[i].szSource, "/data/in/card%02d.txt", i + 1);
    }
    run->loadOptions.pCards = n ? cards.data() : nullptr;
    run->loadOptions.nCards = n;
    r.pMapRun = run;
    r.nWatch = 3;
    // Four different bytes, as in dwEndMS below, so a swapped byte order shows up in the tests.
    r.nInstance = 0x01020304;
    r.usReturnCode = 12;
    r.dwEndMS = 0xA0B0C0D0;
    r.tStarted = 1700000000;
  }
  // Frees only the run record; the cards go with their vector. The tests hold a FakeRun as a local
  // or through a pointer and do not copy it, since two copies would free the same run.
  ~FakeRun() { free(run); }
};

TEST(MonitorRecords, EndOfRunCarriesTheFirstFiftyCardsWithTheRunsNumbersOverTheFirst) {
  // Sixty cards are ten more than the message carries.
  FakeRun run(60);
  // The card's result as the card I/O leaves it, in the launcher's order.
  const uint32_t stamp = 0x11223344;
  const uint64_t bytes = 0x0000000055667788ull;
  // The 4-byte stamp and the 8-byte count behind it are put into the second card in the machine's
  // own byte order. The message must carry them big-endian.
  memcpy(reinterpret_cast<uint8_t*>(&run.cards[1]) + CARDINFO_RESULT_OFFSET, &stamp, sizeof stamp);
  memcpy(reinterpret_cast<uint8_t*>(&run.cards[1]) + CARDINFO_RESULT_OFFSET + 4, &bytes, sizeof bytes);
  // The first card gets a masked text, which the message must show in place of szSource. The test
  // allocated it and frees it at the end.
  CARDALIAS alias{strdup("db:user/********"), nullptr};
  run.cards[0].pResourceInfo = &alias;
  snprintf(run.cards[2].szSource, sizeof run.cards[2].szSource, "orders -USER app -PWD s3cret");
  // A copy to compare with later: masking and overlay must be done on the message, not on the
  // cards of the run.
  const std::vector<CARDINFO> before = run.cards;

  uint8_t* msg = nullptr;
  const size_t size = lnchMonitorEndMessage(&run.r, &msg);
  ASSERT_EQ(size, kMonitorHeaderSize + 50 * kCardRecordSize);
  EXPECT_EQ(msg[0], MON_MAP_END);
  // The header holds the type in byte 0, the number of records at offset 2 and the length of the
  // records at offset 6.
  EXPECT_EQ(get32(msg + 2), 50u);
  EXPECT_EQ(get32(msg + 6), 50 * kCardRecordSize);
  const uint8_t* first = msg + kMonitorHeaderSize;
  const uint8_t* second = first + kCardRecordSize;
  EXPECT_EQ(get16(first), 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(first + offsetof(CARDINFO, szSource)), "db:user/********");
  EXPECT_STREQ(reinterpret_cast<const char*>(second + offsetof(CARDINFO, szSource)), "/data/in/card02.txt");
  // Secrets in a card's text are not shown either.
  const std::string third(reinterpret_cast<const char*>(second + kCardRecordSize + kCardSourceOff));
  EXPECT_EQ(third.find("s3cret"), std::string::npos) << third;
  // rfind with position 0 matches only at the start: the text up to the password option must
  // survive, and just the secret goes.
  EXPECT_EQ(third.rfind("orders -USER app -PWD ", 0), 0u) << third;
  // The run's instance, end time, watch and return code are written over part of the first card's
  // record, so these offsets count from that record.
  EXPECT_EQ(get32(first + kOverlayInstanceOff), 0x01020304u);
  EXPECT_EQ(get32(first + kOverlayEndMsOff), 0xA0B0C0D0u);
  EXPECT_EQ(get16(first + kOverlayWatchOff), 3);
  EXPECT_EQ(get16(first + kOverlayReturnCodeOff), 12);
  // Big-endian result on the wire; the overlay stands in the first record only.
  EXPECT_EQ(get32(second + CARDINFO_RESULT_OFFSET), stamp);
  // The 64-bit count begins at offset 4 of the result. In big-endian order its low half,
  // 0x55667788, stands four bytes later, at offset 8.
  EXPECT_EQ(get32(second + CARDINFO_RESULT_OFFSET + 8), 0x55667788u);
  EXPECT_EQ(get32(second + kOverlayEndMsOff), 0u);
  EXPECT_EQ(get32(second + kOverlayWatchOff), 0u);
  // No address of the launcher's memory leaves it.
  for (int i = 0; i < 50; ++i)
    for (size_t k = offsetof(CARDINFO, pResourceInfo); k < kCardRecordSize; ++k)
      ASSERT_EQ(first[i * kCardRecordSize + k], 0) << "card " << i;
  free(msg);
  // The run's own cards keep their bytes.
  EXPECT_EQ(memcmp(before.data(), run.cards.data(), before.size() * sizeof(CARDINFO)), 0);
  free(alias.pszMasked);
}

TEST(MonitorRecords, RunWithoutCardsSendsNoRecord) {
  FakeRun run(0);
  uint8_t* msg = nullptr;
  // The message is still sent, as a bare header with the count and the length 0.
  ASSERT_EQ(lnchMonitorEndMessage(&run.r, &msg), kMonitorHeaderSize);
  EXPECT_EQ(get32(msg + 2), 0u);
  EXPECT_EQ(get32(msg + 6), 0u);
  free(msg);
  // A request without a run record is treated like a run without cards.
  run.r.pMapRun = nullptr;
  ASSERT_EQ(lnchMonitorEndMessage(&run.r, &msg), kMonitorHeaderSize);
  free(msg);
  // The start text request: the character 1 first, whatever follows.
  EXPECT_EQ(lnchMonitorWantsStartText(reinterpret_cast<const uint8_t*>("1xyz"), 4), 1);
  EXPECT_EQ(lnchMonitorWantsStartText(reinterpret_cast<const uint8_t*>("2abc"), 4), 0);
}

TEST_F(Events, FailedRunsAndFunctionFailuresAreReportedInOrder) {
  // Starts as 1, so the 0 expected below must have been written by the report.
  uint32_t count = 1;
  EXPECT_TRUE(report(DoEventFailures, &count).empty());
  EXPECT_EQ(count, 0u);
  FakeRun a(2), b(1);
  // These two values come back in the failure record as the card number and the status; the
  // negative status is read as unsigned and cast back.
  a.run->nActivityCard = 2;
  a.run->nActivity = -99999;
  b.r.nWatch = 1;
  b.r.usReturnCode = 50;
  DoStat(3, 4, &a.r);
  DoStat(3, 0, &b.r);
  std::vector<uint8_t> got = report(DoEventFailures, &count);
  // The records stand in the order of the failures: watch 3 first, then watch 1.
  ASSERT_EQ(count, 2u);
  ASSERT_EQ(got.size(), 2 * kErrorStatInfoSize);
  EXPECT_EQ(get32(&got[kErrWatchOff]), 3u);
  EXPECT_EQ(get32(&got[kErrInstanceOff]), 0x01020304u);
  EXPECT_EQ(get32(&got[kErrStartOff]), 1700000000u);
  EXPECT_EQ(get16(&got[kErrReturnCodeOff]), 12);
  EXPECT_EQ(get16(&got[kErrCardOff]), 2);
  EXPECT_EQ(static_cast<int32_t>(get32(&got[kErrStatusOff])), -99999);
  EXPECT_EQ(get32(&got[kErrorStatInfoSize + kErrWatchOff]), 1u);
  EXPECT_EQ(get16(&got[kErrorStatInfoSize + kErrReturnCodeOff]), 50);

  // A failed exit call reaches the function-failure report with its flag set.
  a.run->pThreadParam = &a.r;
  EXPECT_EQ(ReportAdapterEvent(3, ADPEVENT_ORIGIN_EXIT, ADPEVENT_PHASE_AFTER, 0, 0, 12, "/bin/convert.sh", a.run), 3);
  got = report(DoEventFunctionFailures, &count);
  ASSERT_EQ(count, 1u);
  ASSERT_EQ(got.size(), kFunctionFailureSize);
  EXPECT_EQ(get32(&got[kFuncWatchOff]), 3u);
  EXPECT_EQ(get32(&got[kFuncClassOff]), 3u);
  EXPECT_EQ(static_cast<int32_t>(get32(&got[kFuncReturnCodeOff])), 12);
  EXPECT_EQ(get16(&got[kFuncFlagOff]), 1);
  // The name is reported without directory and extension: "/bin/convert.sh" becomes "convert".
  EXPECT_STREQ(reinterpret_cast<const char*>(&got[kFuncNameOff]), "convert");
  // pWaitName carries the failure record to the recorder for the length of the call, so it must be
  // null again afterwards and not point at a record that is gone.
  EXPECT_EQ(a.r.pWaitName, nullptr);
  EXPECT_EQ(GetStatWord(QS_FUNCTION_FAILURES), 1u);
}

// A watch that fails for months: each list keeps its newest records, in
// order, and says once that it drops the older ones.
TEST_F(Events, FailureListsKeepTheirNewestRecords) {
  const uint32_t saved = gnFailuresKept;
  // The limit is lowered to 3 so that a few failures overflow the lists. It is a global, so the
  // old value is put back at the end.
  gnFailuresKept = 3;
  FakeRun a(1);
  FunctionFailureRecord f{};
  f.dwClass = 3;
  const struct {
    uint32_t failures;
    std::vector<uint32_t> listed;  // the watch numbers the report lists
    // Whether each list has said by then that it drops records. Exactly 3 failures still fit, so
    // nothing is told.
    int told;
  } cases[] = {{2, {0, 1}, 0}, {3, {0, 1, 2}, 0}, {7, {4, 5, 6}, 1}, {9, {6, 7, 8}, 1}};
  uint32_t made = 0;
  for (const auto& c : cases) {
    // made runs on across the cases: they add 2, 1, 4 and 2 failures to the same lists. As the
    // watch number equals the running number, 7 failures must leave 4, 5 and 6.
    for (; made < c.failures; ++made) {
      a.r.nWatch = made;
      DoStat(3, 0, &a.r);
      f.dwWatch = made;
      // DoStat 14 takes the function failure through pWaitName. The pointer is cleared right after
      // the call, since it names a local record.
      a.r.pWaitName = reinterpret_cast<char*>(&f);
      DoStat(14, 0, &a.r);
      a.r.pWaitName = nullptr;
    }
    uint32_t count = 0;
    std::vector<uint8_t> got = report(DoEventFailures, &count);
    ASSERT_EQ(count, c.listed.size()) << c.failures;
    for (size_t i = 0; i < c.listed.size(); ++i)
      EXPECT_EQ(get32(&got[i * kErrorStatInfoSize + kErrWatchOff]), c.listed[i]) << c.failures << " #" << i;
    got = report(DoEventFunctionFailures, &count);
    ASSERT_EQ(count, c.listed.size()) << c.failures;
    for (size_t i = 0; i < c.listed.size(); ++i)
      EXPECT_EQ(get32(&got[i * kFunctionFailureSize + kFuncWatchOff]), c.listed[i]) << c.failures << " #" << i;
    // Two lists give one notice each. The count stays at 2 from 7 to 9 failures, so the notice is
    // not repeated.
    EXPECT_EQ(logged(3140), 2 * c.told) << c.failures;
  }
  // The counters still count every failure.
  EXPECT_EQ(GetStatWord(QS_FAILED), 9u);
  EXPECT_EQ(GetStatWord(QS_FUNCTION_FAILURES), 9u);
  gnFailuresKept = saved;
}

TEST_F(Events, RunningMapsComeAndGoWhateverTheirNumber) {
  std::vector<FakeRun*> runs;
  // Held by pointer, so each request keeps its address while the list of running maps refers to
  // it.
  for (int i = 0; i < 150; ++i) runs.push_back(new FakeRun(1));
  for (FakeRun* r : runs) DoStat(1, 0, &r->r);
  uint32_t count = 0;
  std::vector<uint8_t> got = report(DoEventRunningMaps, &count);
  EXPECT_EQ(count, 150u);
  // Each record is followed by the request's cards (none here).
  EXPECT_EQ(got.size(), 150 * kRunningMapRecordSize);
  // Room is allocated ahead of need: 150 running maps leave a table of 200 slots.
  EXPECT_EQ(prunmapAlloced, 200u);
  // Ends the maps with even indexes, 75 of the 150, which leaves gaps all over the table that the
  // report has to skip.
  for (size_t i = 0; i < runs.size(); i += 2) DoStat(2, 0, &runs[i]->r);
  // A run that never started, or a copy naming another's slot, removes nothing.
  FakeRun stranger(1);
  // The stranger names the slot of a map that still runs. The slot number alone must not be enough
  // to remove an entry, or that map would vanish and 74 be left.
  stranger.r.nRunSlot = runs[1]->r.nRunSlot;
  DoStat(2, 0, &stranger.r);
  report(DoEventRunningMaps, &count);
  EXPECT_EQ(count, 75u);
  for (size_t i = 1; i < runs.size(); i += 2) DoStat(2, 0, &runs[i]->r);
  EXPECT_TRUE(report(DoEventRunningMaps, &count).empty());
  EXPECT_EQ(count, 0u);
  // The requests are deleted only after all of them have been taken off the list.
  for (FakeRun* r : runs) delete r;
}

TEST(TraceCommand, RecordsAreCheckedWholeBeforeAnyIsTaken) {
  char tmpl[] = "/tmp/quortrc.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  snprintf(gszQuorHomeDir, sizeof gszQuorHomeDir, "%s", home.c_str());
  // The temporary directory lies inside the home directory here, so a path under either one begins
  // with home.
  snprintf(gszQuorTmpDir, sizeof gszQuorTmpDir, "%s/tmp", home.c_str());
  mkdir(gszQuorTmpDir, 0700);
  // Builds one wire record from a filled structure. putTrace does the encoding, so the test does
  // not repeat the layout.
  auto record = [](uint32_t watch, uint8_t level, const std::string& path) {
    std::vector<uint8_t> r(kTraceRecordSize);
    MAPADAPTERTRACE t{};
    t.dwWatch = watch;
    t.bMode = level;
    t.bAppend = 1;
    snprintf(t.szPath, sizeof t.szPath, "%s", path.c_str());
    putTrace(r.data(), t);
    return r;
  };
  // Without a count the true number of records is written; a given count can differ from it, as in
  // the case of a count without its records.
  auto body = [](std::vector<std::vector<uint8_t>> records, int count = -1) {
    std::vector<uint8_t> b(4);
    put32(b.data(), count < 0 ? static_cast<uint32_t>(records.size()) : static_cast<uint32_t>(count));
    for (auto& r : records) b.insert(b.end(), r.begin(), r.end());
    return b;
  };
  std::vector<uint8_t> noZero = record(0, 3, "x");
  // Fills the whole path field with letters, so there is no zero within it to end the text.
  memset(noZero.data() + kTracePathOff, 'a', kTracePathLen);
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    int want;
  } cases[] = {
      {"no records (a command of 8 bytes)", {}, 0},
      {"two good records", body({record(1, 3, " \t" + home + "/a.trc\n "), record(0, 2, "")}), 2},
      {"a trace in the temporary directory", body({record(0, 3, home + "/tmp/b.trc")}), 1},
      {"a count without its records", body({}, 1), -1},
      {"more records than watches", body({record(0, 1, ""), record(1, 1, ""), record(0, 1, "")}), -1},
      {"watch not loaded", body({record(2, 3, home + "/a.trc")}), -1},
      {"path without its zero", body({noZero}), -1},
      {"path outside", body({record(0, 3, "/etc/a.trc")}), -1},
      {"path climbing out", body({record(0, 3, home + "/tmp/../../a.trc")}), -1},
      {"a good record before a bad one", body({record(0, 3, home + "/a.trc"), record(1, 3, "/a.trc")}), -1},
      {"a short count", {0, 0}, -1},
  };
  for (const Case& c : cases) {
    MAPADAPTERTRACE out[2] = {};
    const char* why = "";
    // The 2 is the number of loaded watches, so only 0 and 1 are valid and at most two records are
    // taken. An empty command gives 0, while two bytes, too short for the count, give -1.
    const int n = lnchDecodeTraceCommand(c.body.data(), c.body.size(), 2, out, &why);
    EXPECT_EQ(n, c.want) << c.name << ": " << why;
    if (n < 0) {
      // why starts as empty text, so every refusal must have set a reason.
      EXPECT_STRNE(why, "") << c.name;
    }
    if (std::string(c.name) == "two good records") {
      // The blanks, tab and newline around the path are gone. The second record shows that an
      // empty path is accepted.
      EXPECT_EQ(std::string(out[0].szPath), home + "/a.trc");
      EXPECT_EQ(out[1].bMode, 2);
    }
  }
  char text[] = " \v\f path with inner spaces \r\n";
  // Only the ends are trimmed; blanks inside the text stay. Text of nothing but blanks becomes
  // empty.
  EXPECT_STREQ(removeStartEndSpaces(text), "path with inner spaces");
  char blank[] = " \t ";
  EXPECT_STREQ(removeStartEndSpaces(blank), "");
  // These are globals, emptied so that later tests do not use a directory that no longer exists.
  gszQuorHomeDir[0] = gszQuorTmpDir[0] = '\0';
  EXPECT_EQ(system(("rm -rf '" + home + "'").c_str()), 0);
}

// A dot within a name is allowed, but "..", a slash and the empty name are not. LSTATUS_FIFO is
// refused as a whole name, although its characters are all allowed.
TEST(StatusFifo, ClientNamesStayInTheFifoDirectory) {
  struct Case {
    const char* name;
    size_t field;
    int ok;
  } cases[] = {{"alpha", 20, 1}, {"a.b", 20, 1},         {"", 20, 0},     {"../x", 20, 0}, {"a/b", 20, 0},
               {"..", 20, 0},    {"LSTATUS_FIFO", 20, 0}, {"abcdefghijklmnopqrst", 20, 0}};
  for (const Case& c : cases) {
    char field[32] = {};
    // The array is larger than the field and filled with zeros. The name of 20 letters fills its
    // 20-byte field completely, so the check has to stop at the field size and refuse it; the zero
    // it would find behind the field does not count.
    memcpy(field, c.name, strlen(c.name));
    EXPECT_EQ(lnchFifoNameAllowed(field, c.field), c.ok) << c.name;
  }
}

}  // namespace
