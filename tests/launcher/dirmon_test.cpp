// The directory-monitor child protocol: start with the directories, ask for
// the changed one, end; a monitor that is missing or shuts down.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>

#include "lnchglob.h"
#include "lnchtesthome.h"

namespace {

// A stand-in monitor: records every message it gets and answers each
// request with the next index of its answer list (the text "shutdown" sends
// a shutdown message instead).
const char* kMonitor = R"(#!/usr/bin/python3
import os, struct, sys
answers = os.environ.get("DIRMON_ANSWERS", "").split(",")
log = open(os.environ["DIRMON_LOG"], "w")
def msg(t, v, text):
    b = text.encode()
    return struct.pack("=ii", t, v) + b + b"\0" * (1000 - len(b))
while True:
    m = sys.stdin.buffer.read(1008)
    if len(m) < 1008:
        break
    t, v = struct.unpack("=ii", m[:8])
    text = m[8:].split(b"\0")[0].decode()
    log.write("%d %d %s\n" % (t, v, text)); log.flush()
    if t == 4:
        a = answers.pop(0) if answers else "-1"
        out = msg(2, 0, "") if a == "shutdown" else msg(3, 0, a)
        sys.stdout.buffer.write(out); sys.stdout.buffer.flush()
    elif t == 2:
        break
)";

class DirMonitor : public ::testing::Test {
 protected:
  TestHome home;
  void SetUp() override {
    snprintf(gszQuorHomeDir, sizeof gszQuorHomeDir, "%s", home.dir.c_str());
    gnStopLauncher = 0;
    gnPauseLauncher = 0;
    gnDirmonScanDelay = 300;
    setenv("DIRMON_LOG", home.path("monitor.log").c_str(), 1);
  }
  void TearDown() override {
    if (gpidChildNo != -1) {
      int st = 0;
      waitpid(gpidChildNo, &st, 0);
      gpidChildNo = -1;
    }
    gnStopLauncher = 0;
    unsetenv("DIRMON_ANSWERS");
  }
  void installMonitor() {
    home.write("bin/pathwatch", kMonitor);
    chmod(home.path("bin/pathwatch").c_str(), 0755);
  }
  std::string monitorLog() {
    std::ifstream f(home.path("monitor.log"));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

TEST_F(DirMonitor, StartAskAndEnd) {
  installMonitor();
  setenv("DIRMON_ANSWERS", "1,0", 1);
  char a[] = "/data/a", b[] = "/data/bb";
  char* dirs[] = {a, b};
  EXPECT_EQ(getChangedDir(0, 2, dirs), 1);
  EXPECT_NE(gpidChildNo, -1);
  EXPECT_EQ(getChangedDir(1, 0, nullptr), 0);
  EXPECT_EQ(getChangedDir(2, 0, nullptr), 0);
  int st = 0;
  ASSERT_EQ(waitpid(gpidChildNo, &st, 0), gpidChildNo);
  gpidChildNo = -1;
  EXPECT_EQ(monitorLog(), "5 300 \n5 7 /data/a\n1 8 /data/bb\n4 0 \n4 0 \n2 0 \n");
}

TEST_F(DirMonitor, ShutdownMessageStopsTheLauncher) {
  installMonitor();
  setenv("DIRMON_ANSWERS", "shutdown", 1);
  char a[] = "/d";
  char* dirs[] = {a};
  EXPECT_EQ(getChangedDir(0, 1, dirs), -1);
  EXPECT_EQ(gnStopLauncher, 1);
  EXPECT_EQ(getChangedDir(2, 0, nullptr), 0);
}

TEST_F(DirMonitor, MissingMonitorAndBadCommand) {
  char a[] = "/d";
  char* dirs[] = {a};
  EXPECT_EQ(getChangedDir(0, 1, dirs), -1);
  EXPECT_EQ(gpidChildNo, -1);
  EXPECT_EQ(getChangedDir(7, 0, nullptr), -1);
}

}  // namespace
