// Launcher settings: defaults, clamps and conversions of the
// initialisation file, and the command-line options.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lnchglob.h"
#include "lnchtesthome.h"

namespace {

// Settings live in process-wide globals, so they are reset both before and after each test;
// otherwise a value left by one test would show up as a default in the next. The reset alone does
// not load a file. A test calls load(), or loadSettingsFromConfig() itself, and then reads the
// globals.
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

// The file exists and holds the section header but no key, so these are the values the reader
// fills in for absent keys. A missing file is another case: there logFilePermissions stays 0
// instead of becoming 0640.
TEST_F(Settings, DefaultsOfAnEmptySection) {
  ASSERT_EQ(load(""), 0);
  // No file was chosen beforehand, so the load itself sets szINIfile to config/zyr.ini under the
  // home directory.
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

// Permissions are read as octal digits: 604 gives 0604, and 4755 loses its top digit and gives
// 0755. A value without owner read (200), an empty one and a word all fall back to 0640. In
// LauncherLog the part after the second '=' is a file name: "ab=launch.txt" is completed with the
// home directory, a name starting with '/' is kept, and "xy" has no file part to complete.
TEST_F(Settings, KeyConversionsAndClamps) {
  struct Case {
    const char* lines;
    // A plain function pointer, so the lambdas of the table cannot capture anything. The fixture's
    // home is passed in for the row whose expected path lies under it.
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
         // Zero is a limit like other numbers here and leaves the cache on; it is the row with -1
         // that turns it off.
         EXPECT_TRUE(gbUseRunMapCache);
         EXPECT_EQ(dwRunMapTableMax, 0);
       }},
      {"MaxThreads=12\nDisableMaxThreads=1\n",
       [](const TestHome&) {
         // WatchMaxThreads is absent, so it follows the 12 read from the same file and not the
         // default of 80.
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
    // Without this reset a row would inherit the globals of the row before it; the 12 threads of
    // one case, for instance, would still stand in the next.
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
  // No separate switch is set in the file: naming a journal directory is what turns the flag from
  // its default 0 to 1.
  EXPECT_EQ(bJournalQ7File, 1);
  EXPECT_STREQ(szQ7FileLog, "/var/q.log");
  EXPECT_EQ(dwMaxFileLoop, 9u);
}

// A failed load still leaves some settings usable: the per-watch limit is brought in line with
// gnMaxThreads even though -1 is returned. The file permissions are not given their 0640 and stay
// 0.
TEST_F(Settings, MissingFileAndMissingHome) {
  EXPECT_EQ(loadSettingsFromConfig(), -1);  // no config/zyr.ini
  EXPECT_EQ(gnWatchMaxThreads, gnMaxThreads);
  EXPECT_EQ(logFilePermissions, 0u);
  // The path of the default file is built from this variable, so without it the load fails before
  // any file can be looked for, and says so on standard error. The capture has to start before the
  // call, because the message is written during it.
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
    // Starts as junk so that the rows expecting an empty name prove that GetINIfile clears the
    // buffer when it finds no option, rather than leaving it alone.
    char out[262] = "junk";
    GetINIfile(c.line, out);
    EXPECT_STREQ(out, c.name) << c.line;
  }
  home.write("other.ini", "[Launcher]\nMaxThreads=7\n");
  // The name goes straight into szINIfile before the load, which then keeps it. This test never
  // writes config/zyr.ini, so falling back to the default file would return -1 and not 7 threads.
  GetINIfile(("-N=" + home.path("other.ini") + " ").c_str(), szINIfile);
  ASSERT_EQ(loadSettingsFromConfig(), 0);
  EXPECT_EQ(gnMaxThreads, 7);
}

// Each row is a raw command line in which a blank ends the word, the last one included. Option
// letters work in both cases. A bare -T leaves the default of 1, whereas -T90 is cut to 60.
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
      {"-M123456 ", [] { EXPECT_EQ(gnMaxThreads, 9999); }},  // clamped, with a warning
      {"-T ", [] { EXPECT_EQ(gnTriggerTime, 1); }},
      {"-S2301 ",
       [] {
         // Once -S is given, ports it does not name become 0, which stands for the service's
         // default port. Without -S the control port holds 2224, as the x.zpf row shows.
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
      {"-S,,2303 ",
       [] {
         // An empty place between commas counts as 0, so a later port can be given without the
         // earlier ones.
         EXPECT_EQ(portnoMP, 0);
         EXPECT_EQ(portnoCtrlMP, 2303);
       }},
      {"x.zpf ", [] { EXPECT_EQ(portnoCtrlMP, 2224); }},
      {"-D12=msg.log ",
       [] {
         // The digits are separate switches: "12" turns on flags 1 and 2, not a flag twelve. The
         // text after '=' names the message log; the relative name comes out as "/msg.log" here,
         // where no settings file was loaded after the reset.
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

// An option value that is not a number, or would leave the launcher unable
// to run, refuses the start with its word and what it takes; a value merely
// too large is clamped and told.
TEST_F(Settings, OptionValuesAreCheckedAndClampedWithAWarning) {
  // Port rows also cover clashes with defaults: -S2226 leaves the monitor at its default 2226, the
  // same as the status port just given, and -S0,0,2225 gives the control port the status default.
  struct Refused {
    const char* line;
    const char* why;
  } refused[] = {
      {"-Mabc ", "-Mabc: takes the most maps running at once, a number from 1 to 9999"},
      {"-M0 ", "-M0: takes"},
      {"-M12x ", "-M12x: takes"},
      {"-Sabc ", "-Sabc: takes the status, monitor and control ports"},
      {"-S70000 ", "-S70000: takes"},
      {"-S1,2,3,4 ", "-S1,2,3,4: takes"},
      {"-S2301;2302 ", "-S2301;2302: takes"},
      // One port for two services: one of them could never listen.
      {"-S2301,2301,2302 ", "-S2301,2301,2302: gives port 2301 to two services"},
      {"-S2301,2302,2302 ", "-S2301,2302,2302: gives port 2302 to two services"},
      {"-S2226 ", "-S2226: gives port 2226 to two services: the status (default 2225), monitor (default 2226)"},
      {"-S0,0,2225 ", "-S0,0,2225: gives port 2225 to two services"},
      {"-Pxyz ", "-Pxyz: takes the pause time-out"},
      {"-T1x ", "-T1x: takes the trigger time in seconds, a number from 0 to 60"},
      {"-T-1 ", "-T-1: takes"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.line);
    lnchResetSettings();
    EXPECT_EQ(GetCommandLineFlags(c.line), -1);
    // rfind(why, 0) == 0 tests for a prefix, so a row needs only as much of the message as tells
    // its case apart; the full text is printed on failure.
    EXPECT_EQ(std::string(gszBadOptionWhy).rfind(c.why, 0), 0u) << gszBadOptionWhy;
  }
  struct Clamped {
    const char* line;
    const char* warning;
  } clamped[] = {
      {"-T999 ", "launcher: warning: -T999: the trigger time is at most 60: 60 is used\n"},
      {"-M12000 ", "launcher: warning: -M12000: the most maps running at once is at most 9999: 9999 is used\n"},
      {"-P10000 ", "launcher: warning: -P10000: the pause time-out is at most 9999: 9999 is used\n"},
      // Without a number the option changes nothing.
      {"-M ", "launcher: warning: -M: no number follows: the most maps running at once stays as it is\n"},
      {"-P ", "launcher: warning: -P: no number follows: the pause time-out stays as it is\n"},
  };
  for (const Clamped& c : clamped) {
    SCOPED_TRACE(c.line);
    lnchResetSettings();
    // A clamped value does not refuse the start: parsing still returns 1. The warning is held
    // until lnchCheckSettings() runs, which is why the capture is opened only around that call.
    // The null argument means there is no settings file to check.
    ASSERT_EQ(GetCommandLineFlags(c.line), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(lnchCheckSettings(nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    // Picks the rows "-M " and "-P ", where a blank directly follows the letter; both must leave
    // the defaults as they were.
    if (c.line[2] == ' ') {
      EXPECT_EQ(gnMaxThreads, 80);
      EXPECT_EQ(gdwPauseTimeout, 5000u);
    }
  }
  // -T alone cuts a configured trigger time to what -T allows, and says so.
  ASSERT_EQ(load("TriggerTime=90\n"), 0);
  // Has to come after the load, since a bare -T works on the configured value: 90 becomes 60.
  ASSERT_EQ(GetCommandLineFlags("-T "), 1);
  EXPECT_EQ(gnTriggerTime, 60);
}

// Every number of the initialisation file has its range: outside it the
// value is clamped (warning 3104 naming the key, on standard error too); a
// value that would leave the launcher unable to run refuses the start,
// unless the command line gives the setting.
TEST_F(Settings, NumbersOfTheFileAreCheckedAgainstTheirRanges) {
  struct Case {
    const char* lines;
    const char* options;
    int refusals;
    const char* said;   // on standard error (empty: nothing)
    // Null in rows that check only the message; value is then not looked at.
    int* setting;
    int value;
  } cases[] = {
      {"MaxThreads=0\n", "", 1, "line 2: MaxThreads=0 in [Launcher] is below 1: no map could ever run", &gnMaxThreads, 0},
      {"MaxThreads=0\n", "-M5 ", 0, "", &gnMaxThreads, 5},
      // The limit is the watches' when DisableMaxThreads is on with a
      // per-watch limit.
      {"MaxThreads=0\nDisableMaxThreads=1\nWatchMaxThreads=4\n", "", 0, "", &gnMaxThreads, 0},
      {"MaxThreads=0\nDisableMaxThreads=1\n", "", 1, "MaxThreads=0 in [Launcher] is below 1: no map could ever run",
       &gnMaxThreads, 0},
      {"MaxThreads=20000\n", "", 0, "MaxThreads=20000 in [Launcher] is above 9999: 9999 is used", &gnMaxThreads, 9999},
      {"WatchMaxThreads=-1\n", "", 1, "WatchMaxThreads=-1 in [Launcher] is below 0: no watch could ever run a map",
       &gnWatchMaxThreads, -1},
      {"DirmonScanDelay=-5\n", "", 0, "DirmonScanDelay=-5 in [Launcher] is below 0: 0 is used", &gnDirmonScanDelay, 0},
      {"TriggerTime=-3\n", "", 0, "TriggerTime=-3 in [Launcher] is below 0: 0 is used", &gnTriggerTime, 0},
      {"TriggerTime=-3\n", "-T4 ", 0, "", &gnTriggerTime, 4},
      {"InitPendingHigh=-2\n", "", 0, "InitPendingHigh=-2 in [Launcher] is below 0: 0 is used", &nInitPendingHigh, 0},
      {"InitPendingHigh=3\nInitPendingLow=7\n", "", 0,
       "line 3: InitPendingLow=7 in [Launcher] is not below InitPendingHigh=3: 2 is used", &nInitPendingLow, 2},
      {"InitPendingIdleMS=-5\n", "", 0, "InitPendingIdleMS=-5 in [Launcher] is below 0: 10000 is used", nullptr, 0},
      {"RunMapCacheMaxNum=5\n", "", 0, "RunMapCacheMaxNum=5 in [Launcher] is below 10: 10 is used", &dwRunMapTableMax, 10},
      {"RunMapCacheMaxNum=-1\n", "", 0, "", &dwRunMapTableMax, -1},
      {"Debug3=2\n", "", 0, "Debug3=2 in [Launcher] is above 1: 1 is used", &gbDebug3, 1},
      {"MaxThreads=12abc\n", "", 0, "MaxThreads=12abc in [Launcher] is not a number: 12 is used", &gnMaxThreads, 12},
      {"LogFilePermissions=4755\n", "", 0, "is more than permission bits: 0755 is used", nullptr, 0},
      {"LogFilePermissions=200\n", "", 0, "LogFilePermissions=200 in [Launcher] is below 400: 0640 is used", nullptr, 0},
      {"[Q7File]\nFileListenCount=25\n", "", 0,
       "line 3: FileListenCount=25 in [Q7File] is accepted and has no effect", nullptr, 0},
      {"[Resource Manager]\nLogInfo=7\n", "", 0, "LogInfo=7 in [Resource Manager] is above 1: 1 is used", nullptr, 0},
      {"MaxThreads=12\nDebug1=1\nTriggerTime=0\n", "", 0, "", &gnMaxThreads, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lines) + c.options);
    lnchResetSettings();
    ASSERT_EQ(load(c.lines), 0);
    // The order matters: file, then command line, then check. The check judges the value that
    // finally applies, so MaxThreads=0 followed by -M5 counts no refusal and says nothing, while
    // MaxThreads=0 alone counts one.
    ASSERT_EQ(GetCommandLineFlags(c.options), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(lnchCheckSettings(ghProf), c.refusals);
    const std::string said = testing::internal::GetCapturedStderr();
    // Silence needs its own test, because find("") succeeds on any text and would let an
    // unexpected warning pass.
    if (c.said[0] == '\0') {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
    if (c.setting != nullptr) {
      // For InitPendingHigh=3 with InitPendingLow=7 this is 2, one below the high mark, since the
      // low mark must stay under it.
      EXPECT_EQ(*c.setting, c.value);
    }
  }
}

TEST_F(Settings, SystemFileNamesOnTheCommandLine) {
  ASSERT_EQ(GetCommandLineFlags("a.zpf -N=/x.ini 'my sys.zpf' '-Xyz' - 'it''s.zpf' /abs/b.zpf "), 1);
  // Seven words give five names: the -N= option is taken out, and the lone "-" is neither a name
  // nor a refused option.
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
  // Left by the last line of the loop; the word is kept without the blank that ended it.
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

// The name is a dot, the log's base name without its extension, and "PID". It falls back to
// ".launcherPID" when the path is empty, has no directory or has no extension. The base name is
// cut to 20 characters, so "averyveryverylongbasename_x" becomes "averyveryverylongbas".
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
