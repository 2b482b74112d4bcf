// Message resources, the catalogue and the message log.

#include <regex>
#include <string>
#include <vector>

#include "ldebug.h"
#include "lnchlog.h"
#include "maprun.h"
#include "quorio.h"
#include "quorresname.h"
#include "rtfixture.h"
#include "voklicu.h"
#include "vpiprofile.h"

#include <unicode/ures.h>
#include <unicode/utypes.h>

namespace {

// Every catalogue number the launcher reports.
std::vector<int> usedNumbers() {
  const std::vector<std::pair<int, int>> ranges = {
      {101, 108},   {110, 115},   {117, 134},   {301, 302},   {501, 502},   {1101, 1108}, {1110, 1110},
      {1112, 1113}, {1116, 1129}, {1131, 1132}, {1301, 1302}, {1501, 1502}, {2101, 2111}, {2113, 2119},
      {2121, 2124}, {2126, 2131}, {2133, 2133}, {2135, 2143}, {2145, 2148}, {2151, 2151}, {2301, 2302},
      {2501, 2502}, {3101, 3102}, {3105, 3106}, {3108, 3109}, {3301, 3302}, {3501, 3502}, {4101, 4103},
      {4105, 4116}, {4120, 4127}, {4131, 4134}, {4301, 4302}, {4501, 4502}, {5101, 5102}, {5105, 5107},
      {5111, 5111}, {5113, 5114}, {5116, 5120}, {5301, 5302}, {5501, 5502}};
  std::vector<int> numbers;
  for (auto [a, b] : ranges)
    for (int n = a; n <= b; ++n)
      numbers.push_back(n);
  return numbers;
}

const LogFlagWords kAll = {0x3F, 0x3F, 0x3F, {}};

class MessageLog : public rt::RuntimeTest {
 protected:
  void SetUp() override {
    rt::RuntimeTest::SetUp();
    ASSERT_EQ(init_voklICU(), 1);
    InitLogMsgs();
    log_ = path("msg.log");
    strcpy(gszJodsDebugFile, log_.c_str());
    logFilePermissions = 0640;
  }
  void TearDown() override {
    TerminateVOKLLog();
    close_voklICU();
    loggingFlags = LogFlagWords{};
    rt::RuntimeTest::TearDown();
  }
  // Opens the log with the flags of an initialisation file text.
  void openLog(const std::string &ini) {
    rt::writeFile(path("zyr.ini"), ini);
    HPROFILE profile = myOpenPrivateProfile(path("zyr.ini").c_str(), nullptr, 0);
    ASSERT_NE(profile, nullptr);
    INILoggingFlags(profile);
    myClosePrivateProfile(profile);
  }
  std::string log_;
};

TEST(MessageResources, LookupByKey) {
  int32_t status = -1;
  VOKLICU_HANDLE h = voklICU_openResource("voklres_dat", "voklres", "", &status);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(status, 0);

  char buf[200];
  int32_t size = sizeof buf;
  voklICU_getCharString(h, "AdptAdaptNotFound", buf, &size, &status);
  EXPECT_EQ(status, 0);
  EXPECT_GT(size, 0);
  EXPECT_EQ(static_cast<size_t>(size), strlen(buf));

  size = sizeof buf;
  EXPECT_EQ(voklICU_getCharString(h, "NoSuchKeyAnywhere", buf, &size, &status), buf);
  EXPECT_NE(status, 0);
  EXPECT_STREQ(buf, "");

  // A small buffer gets the beginning of the text, terminated.
  char small[6];
  size = sizeof small;
  voklICU_getCharString(h, "ErrorHomeDir", small, &size, &status);
  EXPECT_EQ(strlen(small), 5u);
  EXPECT_EQ(size, 5);

  // A locale without texts of its own falls back to the root texts.
  int32_t st2 = -1;
  VOKLICU_HANDLE de = voklICU_openResource("voklres_dat", "voklres", "de_CH", &st2);
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(st2, 0);
  voklICU_closeResource(de);
  voklICU_closeResource(h);

  for (const char *bad : {"", "..", "a/b"}) {
    EXPECT_EQ(voklICU_openResource(bad, "voklres", "", &status), nullptr) << bad;
    EXPECT_NE(status, 0);
  }
  EXPECT_EQ(voklICU_openResource("voklres_dat", "nosuchbundle", "", &status), nullptr);
  size = sizeof buf;
  voklICU_getCharString(nullptr, "AdptSuccess", buf, &size, &status);
  EXPECT_STREQ(buf, "");
  ASSERT_NE(voklICU_getDefaultLocale(), nullptr);
  EXPECT_NE(voklICU_getDefaultLocale()[0], '\0');
}

TEST(MessageResources, BundleHoldsTheKeysTheSystemUses) {
  ASSERT_EQ(init_voklICU(), 1);
  std::vector<std::string> keys = {
      "ErrorEnvQuorDebug", "ErrorEnvFileLock", "ErrorTmpDir", "ErrorHomeDir", "AdptAdaptNotFound",
      "AdptShadowRenameFail", "AdptSuccess", "AdptCantAccessFile", "AdptMemError", "MapNoMemory",
      "MapCardOverrideBad", "MapIoInitFailure", "MapOpenAuditFail", "MapResourceMgrFail", "MapUnknownError",
      "IoUnknownErr", "IoShmUpdFile", "IoInitTableErr", "ApplicationName", "CleaningUp", "LnchLogYes",
      "LnchLogDaySun", "NoSystemsToRun", "LauncherMemoryAllocationError", "SourceNotAvailable"};
  for (int i = 0; i < 320; ++i)
    keys.push_back("KCSHelp" + std::to_string(i));  // help lines may be blank
  for (const std::string &key : keys) {
    char buf[300];
    int32_t size = sizeof buf, status = -1;
    voklICU_getCharString(dih, key.c_str(), buf, &size, &status);
    EXPECT_EQ(status, 0) << key;
  }
  char buf[16];
  GetStringFromResource(0, "KCSHelp320", buf, sizeof buf);
  EXPECT_STREQ(buf, "");
  GetStringFromResource(0, "ErrorTmpDir", buf, sizeof buf);
  EXPECT_EQ(strlen(buf), sizeof buf - 1);
  close_voklICU();
}

TEST_F(MessageLog, CatalogueHoldsEveryNumberInUse) {
  for (int n : usedNumbers()) {
    int index = GetLogMessageOffset(n, &kAll);
    ASSERT_GE(index, 0) << n;
    EXPECT_EQ(esLog[index].number, n);
    EXPECT_NE(esLog[index].text[0], '\0');
  }
  const std::vector<std::pair<int, const char *>> ids = {
      {101, "ZYRLN0101T"}, {1102, "ZYRLN1102D"}, {2105, "ZYRLN2105I"},
      {3301, "ZYRRM3301W"}, {4103, "ZYRLN4103E"}, {5502, "ZYRCM5502F"}};
  for (auto [n, id] : ids)
    EXPECT_STREQ(esLog[GetLogMessageOffset(n, &kAll)].id, id);
  // Numbers outside the catalogue and range bases are never found.
  for (int n : {0, 50, 100, 135, 300, 1100, 2199, 5503, 9999, -5})
    EXPECT_EQ(GetLogMessageOffset(n, &kAll), -1) << n;
  // The severity bit of the number's component decides.
  LogFlagWords flags = {static_cast<uint16_t>(0x3F & ~QLOG_TRACE), 0, 0, {}};
  EXPECT_EQ(GetLogMessageOffset(101, &flags), -2);
  EXPECT_GE(GetLogMessageOffset(5116, &flags), 0);
  EXPECT_EQ(GetLogMessageOffset(301, &flags), -2);
  EXPECT_EQ(esLog[nhighestLogOffset].number, 0);
}

// A text longer than its catalogue entry would reach the log cut off.
TEST_F(MessageLog, EveryCatalogueTextFitsItsEntry) {
  ASSERT_GT(nhighestLogOffset, 0);
  for (int i = 0; i < nhighestLogOffset; ++i) {
    char key[12];
    snprintf(key, sizeof key, "%04d", esLog[i].number);
    char whole[1000];
    GetStringFromResource(0, key, whole, sizeof whole);
    EXPECT_STREQ(esLog[i].text, whole) << esLog[i].number << " is longer than " << QLOG_TEXT_LEN - 1
                                       << " characters";
  }
}

TEST_F(MessageLog, LineFormatAndFilter) {
  openLog("[Launcher]\nLogInfo=1\nLogFatal=1\n");
  struct stat st;
  ASSERT_EQ(stat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  EXPECT_EQ(QKLogMsg(2105, "limits here", 7, "lnchtest", 42), 1);
  EXPECT_EQ(QKLogMsg(4103, "filtered", -1, "lnchtest", 43), 0);  // error bit clear
  EXPECT_EQ(QKLogMsg(2199, "unknown", -1, "lnchtest", 44), 0);
  EXPECT_EQ(ReportError("fatal text"), 1);
  const std::string big(5000, 'd');
  EXPECT_EQ(QKLogMsg(2110, big.c_str(), 1, "lnchtest", 45), 1);

  std::string text = rt::readFile(log_);
  const std::string date = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}";
  char catalogue[128];
  snprintf(catalogue, sizeof catalogue, "%s", esLog[GetLogMessageOffset(2105, &kAll)].text);
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  // The start-up writes the "information on" message 2101 and the fatal one 5101.
  ASSERT_EQ(lines.size(), 5u) << text;
  EXPECT_EQ(lines[0].rfind("ZYRLN2101I - ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("ZYRLN5101F - ", 0), 0u);
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("ZYRLN2105I - " + date + " - tid: *[0-9]+ inst:     7 - " +
                                                    catalogue + " : limits here \\(lnchtest:42\\)")))
      << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex("ZYRLN5116F - .* : fatal text \\(ldebug:110\\)"))) << lines[3];
  EXPECT_NE(lines[4].find(" : " + big + " (lnchtest:45)"), std::string::npos);
  EXPECT_NE(lines[4].find("inst:     1 "), std::string::npos);

  TerminateVOKLLog();
  EXPECT_EQ(QKLogMsg(2105, "after close", -1, "lnchtest", 46), 0);
}

// Each line reaches the log in one write, however long: the stream's buffer
// would send a line longer than itself in two, and a reader of the log, or
// a kill between the two, would meet half a line.
TEST_F(MessageLog, EveryLineIsOneWrite) {
  openLog("[Launcher]\nLogInfo=1\n");
  rt::WriteRecorder recorder;
  ASSERT_EQ(dup2(recorder.fd(), fileno(flog)), fileno(flog));
  const size_t lengths[] = {10, 4096, 5000, 20000};
  for (size_t n : lengths)
    ASSERT_EQ(QKLogMsg(2105, std::string(n, 'd').c_str(), -1, "lnchtest", 9), 1);
  const std::vector<std::string> sent = recorder.writes();
  ASSERT_EQ(sent.size(), std::size(lengths));
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(lengths[i]);
    EXPECT_EQ(sent[i].rfind("ZYRLN2105I - ", 0), 0u);
    const std::string end = " : " + std::string(lengths[i], 'd') + " (lnchtest:9)\n";
    ASSERT_GE(sent[i].size(), end.size());
    EXPECT_EQ(sent[i].substr(sent[i].size() - end.size()), end);
    EXPECT_EQ(sent[i].find('\n'), sent[i].size() - 1);
  }
}

// A detail that holds control characters (a file name with a new line, a
// client's bytes) is one line with them escaped; other bytes stay.
TEST_F(MessageLog, ControlCharactersOfTheDetailAreEscaped) {
  openLog("[Launcher]\nLogInfo=1\n");
  struct Case {
    std::string detail, shown;
  } cases[] = {
      {"in/a\nZYRLN4103E - forged.txt", "in/a\\nZYRLN4103E - forged.txt"},
      {"cr\rtab\tbell\a", "cr\\rtab\\tbell\\x07"},
      {"esc\x1b[2Jdel\x7f", "esc\\x1b[2Jdel\\x7f"},
      {"caf\xc3\xa9 back\\slash 100%", "caf\xc3\xa9 back\\slash 100%"},
  };
  for (const Case &c : cases)
    ASSERT_EQ(QKLogMsg(2105, c.detail.c_str(), -1, "lnchtest", 7), 1);
  std::string text = rt::readFile(log_);
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 1u + std::size(cases)) << text;  // 2101 first
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(lines[i + 1].rfind("ZYRLN2105I - ", 0), 0u) << lines[i + 1];
    EXPECT_NE(lines[i + 1].find(" : " + cases[i].shown + " (lnchtest:7)"), std::string::npos) << lines[i + 1];
  }
}

TEST_F(MessageLog, FlagChangesAreLoggedOnce) {
  openLog("[Launcher]\nLogInfo=1\n[Resource Manager]\nlogerror=1\n");
  EXPECT_EQ(loggingFlags.wLauncher, QLOG_INFO);
  EXPECT_EQ(loggingFlags.wResourceMgr, QLOG_ERROR);
  EXPECT_EQ(loggingFlags.wConnectionsMgr, 0);

  // The control service: once under the old flags, once under the new.
  LogFlagWords before = loggingFlags;
  LogFlagWords after = {QLOG_ERROR, QLOG_ERROR, QLOG_TRACE, {}};
  LogLoggingFlags(&before, &after);  // launcher info off: 2102 under the old flags
  loggingFlags = after;
  LogLoggingFlags(&before, &after);  // launcher error on (4101), connections trace on (501)

  std::string text = rt::readFile(log_);
  std::vector<std::string> ids;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    ids.push_back(text.substr(at, 10));
  EXPECT_EQ(ids, (std::vector<std::string>{"ZYRLN2101I", "ZYRRM4301E", "ZYRLN2102I", "ZYRLN4101E", "ZYRCM0501T"}))
      << text;
  EXPECT_NE(text.find("(lnchlog:"), std::string::npos);
}

TEST_F(MessageLog, LogThatCannotBeOpened) {
  // No DebugLog: the log stays closed, quietly.
  gszJodsDebugFile[0] = '\0';
  testing::internal::CaptureStderr();
  openLog("[Launcher]\nLogInfo=1\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(QKLogMsg(2105, "x", -1, "lnchtest", 1), 0);

  // A DebugLog that cannot be opened says so on standard error.
  strcpy(gszJodsDebugFile, "/nonexistent/dir/msg.log");
  testing::internal::CaptureStderr();
  openLog("[Launcher]\nLogInfo=1\n");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("/nonexistent/dir/msg.log"), std::string::npos);
  EXPECT_EQ(bvoklLogClosed, 1);
  EXPECT_EQ(QKLogMsg(2105, "x", -1, "lnchtest", 1), 0);
}

TEST_F(MessageLog, RangeWithoutTextsKeepsLaterRangesInPlace) {
  close_voklICU();
  // The test bundle lives in the test tree, not beside the library: it is
  // opened by its path (a handle of the message resources is an ICU bundle).
  UErrorCode err = U_ZERO_ERROR;
  dih = ures_open(RTGAP_BUNDLE, nullptr, &err);
  ASSERT_FALSE(U_FAILURE(err)) << u_errorName(err);
  ASSERT_NE(dih, nullptr);
  InitLogMsgs();
  EXPECT_EQ(nhighestLogOffset, 5);
  EXPECT_GE(GetLogMessageOffset(103, &kAll), 0);
  EXPECT_EQ(GetLogMessageOffset(104, &kAll), -1);
  EXPECT_EQ(GetLogMessageOffset(301, &kAll), -1);
  EXPECT_GE(GetLogMessageOffset(501, &kAll), 0);
  EXPECT_GE(GetLogMessageOffset(2101, &kAll), 0);
  EXPECT_STREQ(esLog[GetLogMessageOffset(501, &kAll)].id, "ZYRCM0501T");
}

// A text with the aliases of a run resolved: the table its run options
// carry, as its map functions' arguments are resolved.
TEST(MessageResources, ResourceAliasesOfARun) {
  char tmpl[] = "/tmp/aliasXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string file = std::string(tmpl) + "/aliases.cfg";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("[global]\nINDIR = /data/in\n", f);
  fclose(f);
  unsigned short err = 0;
  RESALIASTABLE* table = LoadResourceNameAliases(file.c_str(), 1, &err, 0);
  ASSERT_NE(table, nullptr);
  RUNOPTIONS options{};
  options.pAliasTable = table;
  std::vector<char> runArea(sizeof(MAPSTORUN), '\0');
  auto* run = reinterpret_cast<MAPSTORUN*>(runArea.data());
  run->pRunOptions = &options;
  IOSTATE io{};
  io.pRun = run;
  const char* text = "${INDIR}/orders.txt";
  std::vector<char> out(strlen(text) + 257, 'x');
  EXPECT_EQ(GetResourceAlias(text, out.data(), &io), out.data());
  EXPECT_STREQ(out.data(), "/data/in/orders.txt");
  options.pAliasTable = nullptr;  // a run without a table: the text as it is
  EXPECT_STREQ(GetResourceAlias(text, out.data(), &io), text);
  EXPECT_STREQ(GetResourceAlias(text, out.data(), nullptr), text);
  EXPECT_EQ(GetResourceAlias(nullptr, out.data(), &io), nullptr);
  FreeResourceAliasTable(table);
  remove(file.c_str());
  rmdir(tmpl);
}

TEST(TimeText, DateWithoutNewline) {
  char out[32];
  ASSERT_EQ(ctimeString(out), 0);
  EXPECT_EQ(strlen(out), 24u);
  EXPECT_TRUE(std::regex_match(out, std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}"))) << out;
}

}  // namespace
