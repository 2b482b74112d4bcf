// The directory-monitor child protocol: start with the directories, ask for
// the changed one, end; a monitor that is missing or shuts down.  The change
// detection that polls a directory: new, changed and deleted files, one
// change a step; the reader's helpers around it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <utime.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ldir.h"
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

// Runs getChangedDir against a real child process: the script in kMonitor is placed in a temporary
// home, started from there, and steered through environment variables. The results show up in the
// return value, in gpidChildNo and gnStopLauncher, and in the log the script writes.
class DirMonitor : public ::testing::Test {
 protected:
  TestHome home;
  void SetUp() override {
    snprintf(gszQuorHomeDir, sizeof gszQuorHomeDir, "%s", home.dir.c_str());
    gnStopLauncher = 0;
    gnPauseLauncher = 0;
    // The first line of the expected monitor log, "5 300", carries this value to the child.
    gnDirmonScanDelay = 300;
    // Must be set before the child starts, because the script opens this file as its first step.
    setenv("DIRMON_LOG", home.path("monitor.log").c_str(), 1);
  }
  // Reaps a child that a test left recorded, so that the next test starts with gpidChildNo at -1.
  // The wait blocks until the child has ended, so a test that starts a monitor must also tell it
  // to end.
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
    // A file written through a stream has no execute permission, and the monitor is started as a
    // program.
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
  // Starting also asks once: this call uses up the answer "1", and the next call gets the "0".
  EXPECT_EQ(getChangedDir(0, 2, dirs), 1);
  EXPECT_NE(gpidChildNo, -1);
  EXPECT_EQ(getChangedDir(1, 0, nullptr), 0);
  EXPECT_EQ(getChangedDir(2, 0, nullptr), 0);
  int st = 0;
  // Waiting for the exit first makes sure the last message is in the log before it is read. The
  // reset to -1 afterwards keeps TearDown from waiting for the same child again.
  ASSERT_EQ(waitpid(gpidChildNo, &st, 0), gpidChildNo);
  gpidChildNo = -1;
  // The second number of a directory message is the length of its path, 7 for /data/a and 8 for
  // /data/bb. The directory before the last goes out as type 5 and the last as type 1; then come
  // two requests of type 4 and the end, type 2.
  EXPECT_EQ(monitorLog(), "5 300 \n5 7 /data/a\n1 8 /data/bb\n4 0 \n4 0 \n2 0 \n");
}

TEST_F(DirMonitor, ShutdownMessageStopsTheLauncher) {
  installMonitor();
  setenv("DIRMON_ANSWERS", "shutdown", 1);
  char a[] = "/d";
  char* dirs[] = {a};
  EXPECT_EQ(getChangedDir(0, 1, dirs), -1);
  EXPECT_EQ(gnStopLauncher, 1);
  // The script goes on reading after its shutdown reply, so the end command is still sent before
  // TearDown waits for it.
  EXPECT_EQ(getChangedDir(2, 0, nullptr), 0);
}

// Leaves out installMonitor, so there is no program to start; gpidChildNo has to stay -1, or
// TearDown would wait for a child that does not exist.
TEST_F(DirMonitor, MissingMonitorAndBadCommand) {
  char a[] = "/d";
  char* dirs[] = {a};
  EXPECT_EQ(getChangedDir(0, 1, dirs), -1);
  EXPECT_EQ(gpidChildNo, -1);
  EXPECT_EQ(getChangedDir(7, 0, nullptr), -1);
}

// Carries one FILEINFO through repeated scanDir steps over a real directory. The files known so
// far live in it as a tree and a list, and each test changes the directory between steps.
class ChangeDetection : public ::testing::Test {
 protected:
  TestHome home;
  FILEINFO fi{};
  std::string dir;
  void SetUp() override {
    gnStopLauncher = 0;
    gnDirmonScanDelay = 0;
    // Exists before the first scan, which therefore reports it as new.
    home.write("watched/a.txt", "a");
    dir = home.path("watched");
  }
  // Both the tree and the list must be empty after the cleanup, so each test of this fixture also
  // checks that no node stays behind.
  void TearDown() override {
    doCleanup(&fi);
    fileInfo(&fi, nullptr, 0);
    EXPECT_EQ(fi.pNodeRoot, nullptr);
    EXPECT_EQ(fi.pFileHead, nullptr);
    gnDirmonScanDelay = 300;
  }
  // The next change, as scanDir steps find it: kind and file; {0, ""} once
  // two whole passes find nothing.
  std::pair<int, std::string> next() {
    // A step either returns from here or counts as quiet, so two steps are the most that one call
    // makes.
    int quiet = 0;
    for (int step = 0; step < 100 && quiet < 2; ++step) {
      int r = scanDir(&fi, dir.c_str());
      if (r < 0) return {-1, ""};
      if (r == 1) {
        EXPECT_STREQ(fi.pChangedDir, dir.c_str());
        return {fi.nChangeKind, fi.pszChangedFile};
      }
      ++quiet;
    }
    return {0, ""};
  }
  // Moves the file's time without sleeping between writes. Access and modification time get the
  // same whole second.
  void setTime(const std::string& rel, time_t seconds) {
    struct timeval tv[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimes(home.path(rel).c_str(), tv), 0);
  }
};

TEST_F(ChangeDetection, NewChangedAndDeletedFilesOneChangeAStep) {
  using C = std::pair<int, std::string>;
  EXPECT_EQ(next(), C(1, "a.txt"));
  EXPECT_EQ(next(), C(0, "")) << "nothing changed";
  home.write("watched/b.txt", "b");
  home.write("watched/skipped.tmp", "names ending in .tmp are not looked at");
  EXPECT_EQ(next(), C(1, "b.txt"));
  // A time 100 seconds ahead is later than the recorded one, however fast the test runs.
  setTime("watched/a.txt", time(nullptr) + 100);
  EXPECT_EQ(next(), C(2, "a.txt"));
  setTime("watched/b.txt", 1000);  // an older time is no change
  EXPECT_EQ(next(), C(0, ""));
  // Both deletions happen before the next scan, yet they must come out as two separate changes.
  std::filesystem::remove(home.path("watched/a.txt"));
  std::filesystem::remove(home.path("watched/b.txt"));
  std::filesystem::create_directory(home.path("watched/sub"));  // a directory is not a file
  EXPECT_EQ(next(), C(3, "a.txt"));
  EXPECT_EQ(next(), C(3, "b.txt"));
  EXPECT_EQ(next(), C(0, ""));
  EXPECT_EQ(fi.pFileHead, nullptr);
  home.write("watched/c.txt", "c");
  EXPECT_EQ(next(), C(1, "c.txt"));
  printFileList(&fi);
  MODFILEDATA m{};
  setMFD(&m, &fi);
  // Compares pointers, not text: the record borrows the name buffer of fi and is good only as long
  // as that buffer.
  EXPECT_EQ(m.pszName, fi.pszFileName);
  EXPECT_EQ(m.size, fi.statInfo.st_size);
}

TEST_F(ChangeDetection, TreeListAndTimesOfTheHelpers) {
  struct stat st {};
  ASSERT_EQ(stat(home.path("watched/a.txt").c_str(), &st), 0);
  FILENODE* n = addNode(&fi, "a.txt", &st);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(fi.pFoundNode, n);
  EXPECT_EQ(addNode(&fi, "a.txt", &st), n) << "one node a name";
  ASSERT_EQ(addToFileList(&fi, n), 0);
  EXPECT_EQ(checkFileChange(n, &st), 0);
  struct stat later = st;
  later.st_mtim.tv_nsec += 1;
  // The seconds are equal here, so comparing whole seconds alone would miss it.
  EXPECT_EQ(checkFileChange(n, &later), 1) << "a change within the same second";
  updateFileData(n, &later);
  EXPECT_EQ(checkFileChange(n, &later), 0);
  // Seconds decide before nanoseconds: 3 s and 0 ns is later than 2 s and 999999999 ns.
  struct Case {
    struct timespec a, b;
    int result;
  } times[] = {{{1, 0}, {2, 0}, -1}, {{2, 5}, {2, 5}, 0}, {{2, 6}, {2, 5}, 1}, {{3, 0}, {2, 999999999}, 1}};
  for (const Case& c : times) EXPECT_EQ(quorCompareFileTime(&c.a, &c.b), c.result);
  FILENODE x{}, y{};
  x.pszName = const_cast<char*>("a");
  y.pszName = const_cast<char*>("b");
  EXPECT_LT(fileNodeCompare(&x, &y), 0);
  // The first call reports the node as deleted and drops it, so the second finds nothing.
  EXPECT_EQ(doDeleteCheck(&fi), 1) << "not seen in a pass: gone";
  EXPECT_EQ(fi.nChangeKind, 3);
  EXPECT_EQ(doDeleteCheck(&fi), 0);
  // The name buffer is made once.
  ASSERT_EQ(createFileName(&fi), 0);
  EXPECT_EQ(createFileName(&fi), -1);
  // nNameMax leaves out the terminating zero, hence the extra byte.
  snprintf(fi.pszFileName, static_cast<size_t>(fi.nNameMax) + 1, "a.txt");
  EXPECT_EQ(getFileStat(&fi, dir.c_str()), 0);
  EXPECT_EQ(fi.statInfo.st_size, 1);
  EXPECT_EQ(getFileStat(&fi, home.path("none").c_str()), -1);
  free(fi.pszFileName);
  fi.pszFileName = nullptr;
}

TEST_F(ChangeDetection, FindFilesTakesItsPatternFromTheDirectoryAndMonitorCheck) {
  home.write("watched/b.zpf", "z");
  const std::string withPattern = dir + "/*.zpf";
  EXPECT_EQ(quorFindFiles(&fi, withPattern.c_str(), nullptr, 1), 0);
  EXPECT_EQ(fi.bFound, 1);
  EXPECT_STREQ(fi.pszFileName, "b.zpf");
  quorFindFiles(&fi, nullptr, nullptr, 0);
  FILEINFO other{};
  // Finding no match is a success with bFound at 0; -1 is kept for a path that cannot be split
  // into directory and pattern.
  EXPECT_EQ(quorFindFiles(&other, dir.c_str(), "*.none", 0), 0);
  EXPECT_EQ(other.bFound, 0);
  quorFindFiles(&other, nullptr, nullptr, 0);
  for (const char* bad : {"watched/", "nodelimiter"}) {
    FILEINFO f{};
    // The directory's real path is known only at run time, so the "watched/" entry is swapped for
    // it, with nothing after the slash to serve as a pattern.
    const std::string d = std::string(bad) == "nodelimiter" ? bad : dir + "/";
    EXPECT_EQ(quorFindFiles(&f, d.c_str(), nullptr, 1), -1) << bad;
    EXPECT_EQ(f.bFound, 0);
  }
  // The result is a separate heap copy that the caller frees.
  char* copy = dirMonitorCheck(dir.c_str());
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, dir.c_str());
  free(copy);
  EXPECT_EQ(dirMonitorCheck(home.path("none").c_str()), nullptr);
  EXPECT_EQ(dirMonitorCheck(home.path("watched/a.txt").c_str()), nullptr);
  EXPECT_EQ(dirMonitorCheck(nullptr), nullptr);
}

}  // namespace
