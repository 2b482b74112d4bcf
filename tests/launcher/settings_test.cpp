// Launcher settings: defaults, clamps and conversions of the
// initialisation file, and the command-line options.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lnchglob.h"
#include "lnchtesthome.h"

namespace {

class Settings : public ::testing::Test {
 protected:
  TestHome home;
  void SetUp() override { lnchResetSettings(); }
  void TearDown() override { lnchResetSettings(); }
  int load(const std::string& launcherSection, const std::string& more = "") {
    home.write("config/zyr.ini", "[Launcher]\n" + launcherSection + more);
    return loadSettingsFromConfig();
  }
};

TEST_F(Settings, DefaultsOfAnEmptySection) {
  ASSERT_EQ(load(""), 0);
  EXPECT_EQ(std::string(szINIfile), home.path("config/zyr.ini"));
  EXPECT_EQ(gnMaxThreads, 80);
  EXPECT_EQ(gdwPauseTimeout, 5000u);
  EXPECT_EQ(gnTriggerTime, 1);
  EXPECT_EQ(gnDirmonScanDelay, 300);
  EXPECT_EQ(gnWatchMaxThreads, 80);  // follows MaxThreads when absent
  EXPECT_EQ(gnDisableMaxThreads, 0);
  EXPECT_EQ(logFilePermissions, 0640u);
  EXPECT_EQ(dwMaxFileLoop, 25u);
  EXPECT_EQ(dwWatchDirSleep, 50u);
  EXPECT_EQ(dwDirScanWaitTime, 50u);
  EXPECT_EQ(dwInitPendingIdleMS, 1u);
  EXPECT_TRUE(gbUseRunMapCache);
  EXPECT_EQ(bJournalQ7File, 0);
  EXPECT_STREQ(gszLLogOptions, "");
}

TEST_F(Settings, KeyConversionsAndClamps) {
  struct Case {
    const char* lines;
    void (*check)(const TestHome&);
  } cases[] = {
      {"LogFilePermissions=604\n", [](const TestHome&) { EXPECT_EQ(logFilePermissions, 0604u); }},
      {"LogFilePermissions=200\n", [](const TestHome&) { EXPECT_EQ(logFilePermissions, 0640u); }},
      {"LogFilePermissions=\n", [](const TestHome&) { EXPECT_EQ(logFilePermissions, 0640u); }},
      {"LogFilePermissions=abc\n", [](const TestHome&) { EXPECT_EQ(logFilePermissions, 0640u); }},
      // Set-id and sticky bits never reach a log file's mode.
      {"LogFilePermissions=4755\n", [](const TestHome&) { EXPECT_EQ(logFilePermissions, 0755u); }},
      {"InitPendingIdleMS=20000\n", [](const TestHome&) { EXPECT_EQ(dwInitPendingIdleMS, 10000u); }},
      {"InitPendingIdleMS=-5\n", [](const TestHome&) { EXPECT_EQ(dwInitPendingIdleMS, 10000u); }},
      {"InitPendingIdleMS=250\n", [](const TestHome&) { EXPECT_EQ(dwInitPendingIdleMS, 250u); }},
      {"RunMapCacheMaxNum=-1\n", [](const TestHome&) { EXPECT_FALSE(gbUseRunMapCache); }},
      {"RunMapCacheMaxNum=0\n",
       [](const TestHome&) {
         EXPECT_TRUE(gbUseRunMapCache);
         EXPECT_EQ(dwRunMapTableMax, 0);
       }},
      {"MaxThreads=12\nDisableMaxThreads=1\n",
       [](const TestHome&) {
         EXPECT_EQ(gnWatchMaxThreads, 12);
         EXPECT_EQ(gnDisableMaxThreads, 0);  // forced off without WatchMaxThreads
       }},
      {"MaxThreads=12\nWatchMaxThreads=3\nDisableMaxThreads=1\n",
       [](const TestHome&) {
         EXPECT_EQ(gnWatchMaxThreads, 3);
         EXPECT_EQ(gnDisableMaxThreads, 1);
       }},
      {"LauncherLog=ab=launch.txt\n",
       [](const TestHome& h) { EXPECT_EQ(std::string(gszLLogOptions), "ab=" + h.path("launch.txt")); }},
      {"LauncherLog=ab=/var/log/l.txt\n", [](const TestHome&) { EXPECT_STREQ(gszLLogOptions, "ab=/var/log/l.txt"); }},
      {"LauncherLog=xy\n", [](const TestHome&) { EXPECT_STREQ(gszLLogOptions, "xy"); }},
      {"DebugLog=/opt/x/msgs.log\nTriggerTime=90\nPauseTimeout=7\n",
       [](const TestHome&) {
         EXPECT_STREQ(gszJodsDebugFile, "/opt/x/msgs.log");
         EXPECT_EQ(gnTriggerTime, 90);  // only the option -T cuts it
         EXPECT_EQ(gdwPauseTimeout, 7u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    lnchResetSettings();
    ASSERT_EQ(load(c.lines), 0);
    c.check(home);
  }
}

TEST_F(Settings, OtherSections) {
  ASSERT_EQ(load("", "[Resource Manager]\nDebug0=0\nDebug3=2\nDebug4=7\n"
                     "[Q7File]\nJournaling=/var/j\nLogging=/var/q.log\nFileListenCount=9\n"),
            0);
  EXPECT_EQ(bdebugResmgrConmgr, 2);  // the first non-zero key; later keys unread
  EXPECT_STREQ(szQ7FileJournalDir, "/var/j");
  EXPECT_EQ(bJournalQ7File, 1);
  EXPECT_STREQ(szQ7FileLog, "/var/q.log");
  EXPECT_EQ(dwMaxFileLoop, 9u);
}

TEST_F(Settings, MissingFileAndMissingHome) {
  EXPECT_EQ(loadSettingsFromConfig(), -1);  // no config/zyr.ini
  EXPECT_EQ(gnWatchMaxThreads, gnMaxThreads);
  EXPECT_EQ(logFilePermissions, 0u);
  unsetenv("ZYR_HOME_DIR");
  lnchResetSettings();
  testing::internal::CaptureStderr();
  EXPECT_EQ(loadSettingsFromConfig(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Fatal error: ZYR_HOME_DIR not set\n");
}

TEST_F(Settings, IniFileChosenOnTheCommandLine) {
  struct Case {
    const char* line;
    const char* name;
  } cases[] = {
      {"-N=/etc/a.ini x.zpf ", "/etc/a.ini"},
      {"-n=/etc/b.ini ", "/etc/b.ini"},
      {"-N=/etc/a.ini -n=/etc/b.ini ", "/etc/a.ini"},
      {"-n=/etc/b.ini -N=/etc/a.ini ", "/etc/a.ini"},  // "-N=" wins wherever it stands
      {"-N='/etc/my ini''s.ini' ", "/etc/my ini's.ini"},
      {"-N/etc/c.ini ", ""},  // only the form with '=' names the file
      {"", ""},
  };
  for (const Case& c : cases) {
    char out[262] = "junk";
    GetINIfile(c.line, out);
    EXPECT_STREQ(out, c.name) << c.line;
  }
  home.write("other.ini", "[Launcher]\nMaxThreads=7\n");
  GetINIfile(("-N=" + home.path("other.ini") + " ").c_str(), szINIfile);
  ASSERT_EQ(loadSettingsFromConfig(), 0);
  EXPECT_EQ(gnMaxThreads, 7);
}

TEST_F(Settings, CommandLineOptions) {
  struct Case {
    const char* line;
    void (*check)();
  } cases[] = {
      {"-T90 ", [] { EXPECT_EQ(gnTriggerTime, 60); }},
      {"-t5 ", [] { EXPECT_EQ(gnTriggerTime, 5); }},
      {"-M12 -P300 ",
       [] {
         EXPECT_EQ(gnMaxThreads, 12);
         EXPECT_EQ(gdwPauseTimeout, 300u);
       }},
      {"-M ", [] { EXPECT_EQ(gnMaxThreads, 80); }},
      {"-M123456 ", [] { EXPECT_EQ(gnMaxThreads, 1234); }},  // at most 4 digits
      {"-S2301 ",
       [] {
         EXPECT_EQ(portnoMP, 2301);
         EXPECT_EQ(portnoMonMP, 0);
         EXPECT_EQ(portnoCtrlMP, 0);
       }},
      {"-S2301,2302,2303 ",
       [] {
         EXPECT_EQ(portnoMP, 2301);
         EXPECT_EQ(portnoMonMP, 2302);
         EXPECT_EQ(portnoCtrlMP, 2303);
       }},
      {"-S ", [] { EXPECT_EQ(portnoCtrlMP, 0); }},
      {"-S70000 ", [] { EXPECT_EQ(portnoMP, 0); }},  // not a port: the system chooses
      {"x.zpf ", [] { EXPECT_EQ(portnoCtrlMP, 2224); }},
      {"-D12=msg.log ",
       [] {
         EXPECT_EQ(gbDebug1, 1);
         EXPECT_EQ(gbDebug2, 1);
         EXPECT_EQ(gbDebug3, 0);
         EXPECT_STREQ(gszJodsDebugFile, "/msg.log");
       }},
      {"-d6x9 ", [] { EXPECT_EQ(gbDebug6, 1); }},
      {"-G ", [] { EXPECT_EQ(bglobalRM, 1); }},
      {"-C/etc/alias.cfg ", [] { EXPECT_STREQ(szResNameCfgFile, "/etc/alias.cfg"); }},
      {"-C'/etc/my alias.cfg' ", [] { EXPECT_STREQ(szResNameCfgFile, "/etc/my alias.cfg"); }},
      {"-Lab=/tmp/l.txt ", [] { EXPECT_STREQ(gszLLogOptions, "ab=/tmp/l.txt"); }},
      {"-L ", [] { EXPECT_STREQ(gszLLogOptions, ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    lnchResetSettings();
    ASSERT_EQ(GetCommandLineFlags(c.line), 1);
    c.check();
  }
}

TEST_F(Settings, SystemFileNamesOnTheCommandLine) {
  ASSERT_EQ(GetCommandLineFlags("a.zpf -N=/x.ini 'my sys.zpf' '-Xyz' - 'it''s.zpf' /abs/b.zpf "), 1);
  ASSERT_EQ(nNumZPFs, 5);
  EXPECT_STREQ(pszZPF[0], "a.zpf");
  EXPECT_STREQ(pszZPF[1], "my sys.zpf");
  EXPECT_STREQ(pszZPF[2], "-Xyz");  // quoted: a name, not an option
  EXPECT_STREQ(pszZPF[3], "it's.zpf");
  EXPECT_STREQ(pszZPF[4], "/abs/b.zpf");
  EXPECT_EQ(gnZpfNamesTooLong, 0);

  // A letter that is not an option is refused with its word.
  for (const char* line : {"a.zpf -Xyz b.zpf ", "--verbose ", "-9 "}) {
    SCOPED_TRACE(line);
    lnchResetSettings();
    EXPECT_EQ(GetCommandLineFlags(line), -1);
  }
  EXPECT_STREQ(gszBadOption, "-9");
  lnchResetSettings();
  EXPECT_EQ(GetCommandLineFlags("a.zpf -Xyz b.zpf "), -1);
  EXPECT_STREQ(gszBadOption, "-Xyz");

  lnchResetSettings();
  std::string tooLong(300, 'a');
  ASSERT_EQ(GetCommandLineFlags((tooLong + " ok.zpf ").c_str()), 1);
  EXPECT_EQ(nNumZPFs, 1);
  EXPECT_EQ(gnZpfNamesTooLong, 1);  // refused by the reader, never opened cut
}

TEST(PidFileName, FromTheMessageLogPath) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"", ".launcherPID"},
      {"debug.log", ".launcherPID"},
      {"/var/log/launch.log", ".launchPID"},
      {"/opt/x/msgs.log", ".msgsPID"},
      {"/opt/x/nodot", ".launcherPID"},
      {"./launcher.log", ".launcherPID"},
      {"/opt/averyveryverylongbasename_x.log", ".averyveryverylongbasPID"},
  };
  for (const Case& c : cases) {
    char out[64];
    lnchPidFileName(c.path, out, sizeof out);
    EXPECT_STREQ(out, c.name) << c.path;
  }
}

}  // namespace
