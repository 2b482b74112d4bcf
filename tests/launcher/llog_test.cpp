// The launcher log: its options and file, the checked labels, and each kind
// of section against a golden text (tests/launcher/golden) written with a
// fixed clock in UTC.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lnchglob.h"
#include "lnchtesthome.h"
#include "llog_int.h"

namespace {

constexpr time_t kClock = 1718454896;  // Sat Jun 15 12:34:56 2024 UTC

time_t fixedClock() { return kClock; }

// A file that cannot be opened reads as empty text, so a missing golden file shows up as a plain
// mismatch.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compares with the stored text. When QUOR_UPDATE_GOLDEN is set, the stored text is replaced first
// and the comparison then passes, so a golden run in that mode proves nothing by itself.
void expectGolden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(QUOR_SOURCE_DIR) + "/tests/launcher/golden/" + name + ".txt";
  // The stream is a temporary that closes at the end of this statement, so the read below sees the
  // whole text.
  if (std::getenv("QUOR_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << actual;
  EXPECT_EQ(actual, readText(path)) << "golden " << path;
}

// Pins down what would differ between machines or runs: clock, time zone, home directory, computer
// name and titles. The launcher's global tables are pointed at members of this fixture, so the log
// functions read a made-up configuration straight from here.
class LLog : public ::testing::Test {
 protected:
  TestHome home;
  time_t (*savedClock)() = nullptr;
  std::vector<EVENT_TRIGGER> watches;
  EXEOPTS options{};  // the watch's execution options
  // se.pWatches is an array of pointers to watches; this is its single element.
  EVENT_TRIGGER* cell = nullptr;
  std::vector<MAPINPUTCARDS> inputs;
  std::vector<MAPOUTPUTCARDS> outputs;

  void SetUp() override {
    // Set before tzset, which reads it; the golden texts hold local times.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_EQ(init_voklICU(), 1);
    snprintf(gszQuorHomeDir, sizeof gszQuorHomeDir, "%s", home.dir.c_str());
    snprintf(szAppName, sizeof szAppName, "Nimbrel Ostrevin");
    snprintf(szTitleName, sizeof szTitleName, "Launcher for Linux");
    snprintf(szComputerName, sizeof szComputerName, "testhost");
    // Kept so that TearDown can put the real clock back for tests that run later in the same
    // program.
    savedClock = lnchNow;
    lnchNow = fixedClock;
    logFilePermissions = 0640;
    gnStopLauncher = 0;
  }
  // Frees the log and clears the kinds, so the next test starts with logging off. The global
  // tables are cleared too, because they point into members that are about to be destroyed.
  void TearDown() override {
    LLogFree();
    wLLogType = 0;
    lnchNow = savedClock;
    se.pWatches = nullptr;
    se.dwWatchCount = 0;
    std::memset(&ttr[0], 0, sizeof ttr[0]);
    close_voklICU();
  }
  std::string log() const { return readText(szLLogLoc); }

  // One watch: a trigger input and an output, a time trigger, trace,
  // validation and an audit whose burst-data level a system file set to 7.
  EVENT_TRIGGER& oneWatch() {
    // assign gives a zeroed element on each call. The reference and the data pointers taken below
    // hold only while these vectors are not resized.
    watches.assign(1, EVENT_TRIGGER{});
    inputs.assign(1, MAPINPUTCARDS{});
    outputs.assign(1, MAPOUTPUTCARDS{});
    EVENT_TRIGGER& w = watches[0];
    w.pszMapFile = "/opt/maps/orders.kvb";
    snprintf(w.szComponent, sizeof w.szComponent, "orders");
    w.usPriority = 4;
    w.nMapDelay = 1500;
    // The low half holds the count, 2, and the high half the unit, 1 for minutes.
    w.dwPendingExpiry = (1u << 16) | 2u;  // 2 minutes
    w.nMapRetries = 3;
    w.nMapRetryInterval = 10;
    w.usMaxInstances = 2;
    w.nPendingHigh = 100;
    w.nPendingLow = 10;
    w.usInputs = 1;
    w.usOutputs = 1;
    w.pInputCards = inputs.data();
    w.pOutputCards = outputs.data();
    TIME_TRIGGER& tt = w.timeTrigger;
    tt.usInterval = 2;
    tt.usUnit = 2;  // hours
    tt.usOnMinute = 15;
    tt.usStartMinute = 5;
    tt.bSkipIfBusy = 1;
    tt.usOmitDays = 1;                         // Monday
    // Bit n stands for hour n, so bits 1 and 13 give 0x2002.
    tt.dwOmitHours = (1u << 1) | (1u << 13);  // 1 AM and 1 PM
    options = EXEOPTS{};
    w.pExeOpts = &options;
    EXEOPTS& o = options;
    o.bTrace = 1;
    o.bTraceInput = 1;
    o.bTraceSummary = 1;
    o.bValidation = 1;
    o.bIgnoreSize = 1;
    o.nWorkFileType = 0;
    o.bDeleteWorkFiles = 1;
    // This directory must not exist on the test machine, since the start-up golden includes the
    // warning about it.
    snprintf(o.szWorkDir, sizeof o.szWorkDir, "/nonexistent-quor/work");
    o.sPageCount = 8;
    o.usPageSizeK = 64;
    o.bAudit = 1;
    o.dwBurstDataLevel = 7;
    o.nSummaryExecLevel = 1;
    o.nDataSettingsLevel = 2;
    o.bAuditAppend = 1;
    snprintf(o.szAuditFile, sizeof o.szAuditFile, "/nonexistent-quor/audit/orders.log");
    MAPINPUTCARDS& in = inputs[0];
    in.bTrigger = 1;
    in.usDelete = 2;
    in.dwRollback = 1;
    in.nRetries = 2;
    in.nRetryInterval = 5;
    in.szSource = "/data/in/*.txt";
    MAPOUTPUTCARDS& out = outputs[0];
    out.usType = 5;
    out.bAppend = 0;
    // Carries a password on purpose: the tests search the log for it and must not find it.
    out.szTarget = "-DB orders -USER app -PASSWORD s3cret";
    cell = watches.data();
    se.pWatches = &cell;
    se.dwWatchCount = 1;
    snprintf(ttr[0].szSystem, sizeof ttr[0].szSystem, "billing");
    ttr[0].pszSystemFile = "/opt/systems/billing.zpf";
    return w;
  }
};

TEST_F(LLog, OptionsChooseKindsAndFile) {
  // Has to exist before the options are read: "s=logs" names a directory and gets launcher.txt
  // added, while other.txt does not exist and is taken as the file itself.
  const std::string dir = home.path("logs");
  mkdir(dir.c_str(), 0755);
  // Letters count in either case and blanks between them are skipped. Unknown letters choose no
  // kind, but the file after them is still taken. Inside quotes a doubled quote stands for one, so
  // 'it''s.txt' becomes it's.txt, and letters after the closing quote still count.
  struct {
    std::string options;
    uint16_t kinds;
    std::string path;
  } cases[] = {
      {"ew", LLOG_ERRORS | LLOG_WARNINGS, home.path("launcher.txt")},
      {"E W", LLOG_ERRORS | LLOG_WARNINGS, home.path("launcher.txt")},
      {"cewsh", LLOG_CONFIG | LLOG_ERRORS | LLOG_WARNINGS | LLOG_STARTUP | LLOG_EXIT, home.path("launcher.txt")},
      {"s=logs", LLOG_STARTUP, home.path("logs/launcher.txt")},
      {"s=other.txt", LLOG_STARTUP, home.path("other.txt")},
      {"h=" + dir, LLOG_EXIT, dir + "/launcher.txt"},
      {"c='my log.txt'", LLOG_CONFIG, home.path("my log.txt")},
      {"c='it''s.txt' e", LLOG_CONFIG | LLOG_ERRORS, home.path("it's.txt")},
      {"xyz=/tmp/quor-llog-abs.txt", 0, "/tmp/quor-llog-abs.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    // With 1 as the second argument the options start afresh, so the kinds of one case do not leak
    // into the next.
    ASSERT_EQ(LLogInit(c.options.c_str(), 1), 1);
    EXPECT_EQ(wLLogType, c.kinds);
    EXPECT_EQ(std::string(szLLogLoc), c.path);
  }
  // The command line's letters add to the setting's, and keep its file
  // unless they name one.
  LLogInit("e=mine.txt", 1);
  char* buffer = lpLLogBuf;
  // With 0 the letters are added: E from the setting and W from here are both on afterwards, and
  // mine.txt stays the file.
  LLogInit("w", 0);
  EXPECT_EQ(wLLogType, LLOG_ERRORS | LLOG_WARNINGS);
  EXPECT_EQ(std::string(szLLogLoc), home.path("mine.txt"));
  LLogInit("h=theirs.txt", 0);
  EXPECT_EQ(std::string(szLLogLoc), home.path("theirs.txt"));
  EXPECT_EQ(lpLLogBuf, buffer) << "one buffer, however often the options are read";
}

TEST_F(LLog, WithoutKindsTheOldLogStaysAndNothingIsWritten) {
  // This is the default log path, the one used when the options name no file.
  home.write("launcher.txt", "previous start\n");
  ASSERT_EQ(LLogInit("", 1), 1);
  EXPECT_EQ(LLogHeader(), 0);
  EXPECT_EQ(LLogStartUp(1), 0);
  EXPECT_EQ(log(), "previous start\n");
  // With a kind on, each start begins a new log with its header (the
  // options alone leave the old one).
  ASSERT_EQ(LLogInit("h", 1), 1);
  EXPECT_EQ(log(), "previous start\n");
  // It is the header that empties the file, so it has to come before the other sections of a
  // start.
  EXPECT_EQ(LLogHeader(), 1);
  EXPECT_EQ(log().find("previous start"), std::string::npos);
}

TEST_F(LLog, TimesAndSeconds) {
  // The seconds come in as text. 3725 is 1 hour, 2 minutes and 5 seconds; 90061 is 86400 + 3600 +
  // 60 + 1, one of each unit, and shows that a days field appears only when it is needed.
  struct {
    const char* seconds;
    const char* text;
  } times[] = {{"59", " 0:59"}, {"3725", " 1:02:05"}, {"90061", "1:01:01:01"}, {"0", " 0:00"}};
  for (const auto& t : times) {
    char out[32];
    FormatTimeString(t.seconds, out);
    EXPECT_STREQ(out, t.text) << t.seconds;
  }
  // The part after the point is padded to three digits: 45 ms is 0.045, not 0.45.
  struct {
    uint32_t ms;
    const char* text;
  } ms[] = {{0, "0.000"}, {45, "0.045"}, {12345, "12.345"}};
  for (const auto& m : ms) {
    char out[16];
    LLogGetSeconds(m.ms, out);
    EXPECT_STREQ(out, m.text) << m.ms;
  }
}

TEST_F(LLog, LabelsAreUsedOnlyWithTheConversionsTheyNeed) {
  // A label that does not fit the values is printed unformatted with the values after it, so a bad
  // label costs the layout but not the information. "%%" uses up no value, which is why the second
  // case still fits two.
  struct {
    const char* format;
    std::string expected;
  } cases[] = {
      {"Watch %d: %s", "Watch 7: a"},
      {"%02d:%-4s|%%", "07:a   |%"},
      {"Watch %s", "Watch %s 7 a"},       // a text where a number goes
      {"Watch %d %d %d", "Watch %d %d %d 7 a"},  // one value too few
      {"%n%d", "%n%d 7 a"},                 // a conversion that writes memory
      {"%*d", "%*d 7 a"},
      {"%999d", "%999d 7 a"},              // wider than any label needs
  };
  for (const auto& c : cases) {
    const std::string got = llog::fillText(c.format, {7, "a"});
    EXPECT_EQ(got, c.expected) << c.format;
  }
}

TEST_F(LLog, SectionLongerThanTheBufferIsCutVisibly) {
  // Sets up the log buffer that the section below writes into.
  ASSERT_EQ(LLogInit("s", 1), 1);
  llog::Section s;
  const std::string line(1000, 'x');
  // Comes to more than 1,200,000 characters; the total has to stay above kLLogBufSize for the cut
  // to happen at all.
  for (int i = 0; i < 1200; ++i) s.add(line);
  const size_t length = std::strlen(lpLLogBuf);
  // Strictly less, because the terminating zero needs a place in the buffer as well.
  EXPECT_LT(length, kLLogBufSize);
  // Only the last 100 characters are searched, so the note must stand at the very end, where a
  // reader notices the cut.
  EXPECT_NE(std::string(lpLLogBuf + length - 100, 100).find("section is cut"), std::string::npos);
}

TEST_F(LLog, HeaderAndConfigurationWithTheResolvedNames) {
  EVENT_TRIGGER& w = oneWatch();
  ASSERT_EQ(LLogInit("cs", 1), 1);
  // The trigger table's display form of the input after alias resolution.
  CARDNAME names[2] = {{strdup("${INBOX}/*.txt"), nullptr}, {nullptr, nullptr}};
  // Lent to the table for these two calls only. It is taken out again before the text is freed, so
  // the table is never left with a dangling pointer.
  ttr[0].pCardNames = names;
  EXPECT_EQ(LLogHeader(), 1);
  EXPECT_EQ(LLogConfiguration(&se), 1);
  ttr[0].pCardNames = nullptr;
  free(names[0].pszMasked);
  (void)w;
  const std::string text = log();
  // Checked apart from the golden text, so it still fails when the golden file is being rewritten.
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << "a password in a card command is masked";
  expectGolden("header_configuration", text);
  struct stat st;
  ASSERT_EQ(stat(szLLogLoc, &st), 0);
  // The mask removes the file-type bits and leaves 0640, as SetUp configured.
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the configured log-file mode";
}

// Both outcomes go to the same file, so one golden text covers the running and the failed start.
// The LLogAdd calls only collect errors; LLogStartUp(0) then writes them.
TEST_F(LLog, StartUpSections) {
  oneWatch();
  ASSERT_EQ(LLogInit("s", 1), 1);
  // Running: the watch's directories that do not exist are warned about.
  EXPECT_EQ(LLogStartUp(1), 1);
  // Failed: every kind of recorded error.
  LLogAddMapErrorToStartup("/opt/maps/missing.kvb", 3);
  LLogAddDirErrorToStartup("/opt/gone");
  LLogAddVerErrorToStartup("old.zpf");
  LLogAddAdptErrorToStartup("HI / LO marks refused");
  LLogAddInvalidZPFErrorToStartup("bad.zpf");
  LLogAddCantReadZPFErrorToStartup("short.zpf");
  LLogAddCantOpenZPFErrorToStartup("locked.zpf");
  LLogAddNoSystemsErrorToStartup();
  LLogAddMapIOcountErrorToStartup("/opt/maps/orders.kvb", 3, 1, 1);
  snprintf(szINIfile, sizeof szINIfile, "/opt/config/zyr.ini");
  LLogAddNoIniToStartup();
  // One that is there but that the reader refuses, with its reason.
  gnIniErrno = EINVAL;
  snprintf(gszIniError, sizeof gszIniError, "it is not a regular file but a FIFO");
  LLogAddNoIniToStartup();
  // These are globals that the fixture does not reset, so they are cleared here for the tests that
  // follow.
  gnIniErrno = 0;
  gszIniError[0] = '\0';
  EXPECT_EQ(LLogAddErrorToStartup("something else", 42), 1);
  EXPECT_EQ(LLogStartUp(0), 1);
  expectGolden("startup", log());
}

TEST_F(LLog, StartUpFailureWithoutARecordedError) {
  ASSERT_EQ(LLogInit("s", 1), 1);
  EXPECT_EQ(LLogStartUp(0), 1);
  // Looks the label up instead of repeating its wording, so the test holds when the wording
  // changes.
  EXPECT_NE(log().find(llog::label("LnchLogStartupMemory")), std::string::npos);
}

TEST_F(LLog, RunSectionsAndExitStatistics) {
  oneWatch();
  ASSERT_EQ(LLogInit("ewh", 1), 1);
  // A failed run with its cards.
  CARDINFO cards[2]{};
  cards[0].bFlags = CARDFLAG_INPUT;
  snprintf(cards[0].szSource, sizeof cards[0].szSource, "/data/in/0042.txt");
  cards[1].wAdapter = 5;
  snprintf(cards[1].szSource, sizeof cards[1].szSource, "-DB orders -PASSWORD s3cret");
  // Zeroed memory, so the fields not set below read as empty. The cards stay on the stack and are
  // only pointed to; the test frees the run itself.
  auto* run = static_cast<MAPSTORUN*>(calloc(1, sizeof(MAPSTORUN)));
  run->loadOptions.pCards = cards;
  run->loadOptions.nCards = 2;
  run->nInputCards = 1;
  run->exeOpts.bAudit = 1;
  snprintf(run->szMapPath, sizeof run->szMapPath, "/opt/maps/orders.kvb");
  snprintf(run->szAuditPath, sizeof run->szAuditPath, "/var/audit/orders.log");
  THREADPARAM r{};
  r.nWatch = 0;
  r.pMapRun = run;
  // Puts the start at 12:33:51, 65 seconds before the fixed clock, which keeps the golden text
  // stable.
  r.tStarted = kClock - 65;
  r.dwWatchRunNumber = 17;
  r.usReturnCode = 30;
  EXPECT_EQ(LLogWarningsAndErrors(&r, 1234, 1, 30), 1);
  // A warning.
  r.usReturnCode = 28;
  EXPECT_EQ(LLogWarningsAndErrors(&r, 45, 0, 28), 1);
  // A run that never started: the stand-in record with the no-sources card.
  CARDINFO placeholder{};
  // Fills just the first two bytes, which reads as 0xFFFF in either byte order; the rest of the
  // card stays zero.
  std::memset(&placeholder, 0xFF, 2);
  std::memset(run, 0, sizeof *run);
  run->loadOptions.pCards = &placeholder;
  run->loadOptions.nCards = 1;
  r.usReturnCode = 53;
  // The run record was just cleared and has no map path left, so the name is supplied here.
  r.pszMapName = "/opt/maps/orders.kvb";
  EXPECT_EQ(LLogWarningsAndErrors(&r, 0, 1, 53), 1);
  // Nothing while the launcher stops.
  gnStopLauncher = 1;
  EXPECT_EQ(LLogWarningsAndErrors(&r, 0, 1, 53), 0);
  gnStopLauncher = 0;
  free(run);
  EXPECT_EQ(LLogExitStatistics(), 1);
  const std::string text = log();
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  // The up time depends on the counters' start time: shown, then left out.
  expectGolden("runs_exit", text.substr(0, text.find("LAUNCHER EXIT STATISTICS")));
  EXPECT_NE(text.find("LAUNCHER EXIT STATISTICS\n\nTime:                  Sat Jun 15 12:34:56 2024\n"),
            std::string::npos)
      << text;
}

// The log follows a link an administrator made, never one in a directory
// other users can write.
TEST_F(LLog, TheLogFollowsOnlyALinkNobodyElseCouldHavePlanted) {
  // The home directory comes from mkdtemp, which gives access to its owner alone, so a link inside
  // it is followed.
  const std::string target = home.path("elsewhere.txt");
  home.write("elsewhere.txt", "kept above\n");
  ASSERT_EQ(LLogInit("s", 1), 1);
  ASSERT_EQ(symlink(target.c_str(), szLLogLoc), 0);
  EXPECT_EQ(LLogStartUp(1), 1);
  // Finding the old line at position 0 shows that the section was appended through the link and
  // the target was not emptied.
  EXPECT_EQ(readText(target).rfind("kept above\n", 0), 0u);
  EXPECT_NE(readText(target).find("Start-up:"), std::string::npos);

  const std::string open = home.path("public");
  ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
  // mkdir's mode is reduced by the umask, so the write bits for others and the sticky bit, as on
  // /tmp, are set explicitly.
  ASSERT_EQ(chmod(open.c_str(), 01777), 0);
  home.write("victim.txt", "not the log\n");
  ASSERT_EQ(symlink(home.path("victim.txt").c_str(), (open + "/launcher.txt").c_str()), 0);
  ASSERT_EQ(LLogInit(("s=" + open + "/launcher.txt").c_str(), 1), 1);
  // The section is refused with 0, and the file behind the link keeps its text.
  EXPECT_EQ(LLogStartUp(1), 0);
  EXPECT_EQ(readText(home.path("victim.txt")), "not the log\n");
}

}  // namespace
