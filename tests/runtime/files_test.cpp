// Diagnostic files and the string and file-name helpers.

#include <regex>
#include <string>

#include "ldebug.h"
#include "rtfixture.h"

namespace {

class Files : public rt::RuntimeTest {};

TEST_F(Files, OpenersCreateWithTheirModeAndKeepTheUmask) {
  gnQuorDoDebug = 1;
  gnQuorDoFileLocks = 1;
  mode_t old = umask(027);
  int trace = fnOpenDebug("/ioDebug_1.log");
  int shm = fnOpenShmFile(".quorShm");
  int txt = fnOpenTxt("/events.txt");
  int jods = fnOpenJodsDebug("debug.log", 1);
  int abortRc = fnOpenAbortLog();
  EXPECT_EQ(umask(old), 027u);
  // Files every process of the temporary directory opens by one name keep
  // 0666 for the next user; the process's own files follow the umask.
  const struct {
    int fd;
    mode_t mode;
  } opened[] = {{trace, 0640}, {shm, 0666}, {txt, 0640}, {jods, 0666}, {ghQuorAbortLog, 0666}};
  for (const auto &o : opened) {
    ASSERT_GT(o.fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(o.fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, o.mode) << o.fd;
    EXPECT_EQ(fcntl(o.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  EXPECT_EQ(abortRc, 0);
  for (const char *name : {"ioDebug_1.log", ".quorShm", "events.txt", "debug.log", "zyrAbort.log"})
    EXPECT_EQ(access(path(name).c_str(), F_OK), 0) << name;

  // An existing file is opened as it is.
  ASSERT_EQ(write(trace, "kept", 4), 4);
  EXPECT_EQ(fnCloseDebug(&trace), 0);
  EXPECT_EQ(trace, -1);
  trace = fnOpenDebug("/ioDebug_1.log");
  ASSERT_GT(trace, 0);
  EXPECT_EQ(rt::readFile(path("ioDebug_1.log")), "kept");

  fnDoAbortLog("the abort text");
  EXPECT_EQ(ghQuorAbortLog, -1);
  EXPECT_TRUE(std::regex_match(rt::readFile(path("zyrAbort.log")),
                               std::regex("[A-Z][a-z]{2} .* [0-9]{4}\nthe abort text\n\n")));

  EXPECT_EQ(fnCloseDebug(&trace), 0);
  EXPECT_EQ(fnCloseShmFile(&shm), 0);
  EXPECT_EQ(shm, -1);
  EXPECT_EQ(fnCloseTxt(&txt), 0);
  EXPECT_EQ(fnCloseJodsDebug(&jods), 0);
  EXPECT_EQ(fnCloseTxt(&txt), 0);  // already closed
  fnCloseAbortLog();
}

TEST_F(Files, SwitchesLimitsAndLinks) {
  // With the trace and locking off the openers do nothing.
  EXPECT_EQ(fnOpenDebug("/ioDebug.log"), 0);
  EXPECT_EQ(fnOpenShmFile(".quorShm"), 0);
  EXPECT_NE(access(path("ioDebug.log").c_str(), F_OK), 0);
  int fd = 5;
  EXPECT_EQ(fnCloseDebug(&fd), 0);
  EXPECT_EQ(fd, 5);

  gnQuorDoDebug = 1;
  gnQuorDoFileLocks = 1;
  // A joined path longer than 259 characters.
  std::string longName = "/" + std::string(259 - dir_.size(), 'n');
  EXPECT_EQ(fnOpenDebug(longName.c_str()), -1);
  int fits = fnOpenDebug(longName.substr(0, longName.size() - 1).c_str());
  EXPECT_GT(fits, 0);
  close(fits);

  // Files of the shared temporary directory are never opened through a link.
  ASSERT_EQ(symlink(path("target").c_str(), path("ioDebug_9.log").c_str()), 0);
  ASSERT_EQ(symlink(path("target").c_str(), path(".quorPid").c_str()), 0);
  EXPECT_EQ(fnOpenDebug("/ioDebug_9.log"), -1);
  EXPECT_EQ(fnOpenShmFile(".quorPid"), -1);
  EXPECT_NE(access(path("target").c_str(), F_OK), 0);
  // Nor are the home's: the event file.
  ASSERT_EQ(symlink(path("target").c_str(), path("events.txt").c_str()), 0);
  EXPECT_EQ(fnOpenTxt("/events.txt"), -1);
  EXPECT_NE(access(path("target").c_str(), F_OK), 0);

  strcpy(gszQuorTmpDir, "/nonexistent/quor");
  EXPECT_EQ(fnOpenAbortLog(), -1);
  EXPECT_EQ(ghQuorAbortLog, -1);
}

// The log files written by name: a file the opener makes gets the mode, an
// existing one keeps its own, a device is written as it is and never
// changed; a link is followed unless anybody could have planted it (in a
// directory other users can write, or of another user); a FIFO is refused
// at once.
TEST_F(Files, LogFilesAreOpenedOnlyAsTheyShouldBe) {
  rt::writeFile(path("victim"), "precious");
  ASSERT_EQ(chmod(path("victim").c_str(), 0600), 0);
  ASSERT_EQ(symlink(path("victim").c_str(), path("link.log").c_str()), 0);
  ASSERT_EQ(symlink("link.log", path("relative.log").c_str()), 0);          // a link to a link, relative
  ASSERT_EQ(symlink(path("made.log").c_str(), path("dangling.log").c_str()), 0);
  ASSERT_EQ(mkdir(path("public").c_str(), 0777), 0);
  ASSERT_EQ(chmod(path("public").c_str(), 01777), 0);
  ASSERT_EQ(symlink(path("victim").c_str(), path("public/link.log").c_str()), 0);
  ASSERT_EQ(symlink(path("public/link.log").c_str(), path("via-public.log").c_str()), 0);
  ASSERT_EQ(symlink(path("victim").c_str(), path("theirs.log").c_str()), 0);
  const bool root = geteuid() == 0;  // only root can give a link to another user
  if (root) {
    ASSERT_EQ(lchown(path("theirs.log").c_str(), 54321, 54321), 0);
  }
  ASSERT_EQ(mkfifo(path("fifo.log").c_str(), 0600), 0);
  ASSERT_EQ(symlink(path("nodir/made.log").c_str(), path("to-nodir.log").c_str()), 0);
  struct stat devnull;
  ASSERT_EQ(stat("/dev/null", &devnull), 0);
  const struct {
    std::string path;
    int err;          // 0: opened
    const char *why;  // for a refused link
  } cases[] = {
      {path("new.log"), 0, ""},
      {"/dev/null", 0, ""},
      {path("link.log"), 0, ""},
      {path("relative.log"), 0, ""},
      {path("dangling.log"), 0, ""},
      {path("public/link.log"), ELOOP, "in a directory other users can write"},
      {path("via-public.log"), ELOOP, "in a directory other users can write"},
      {path(root ? "theirs.log" : "public/link.log"), ELOOP, root ? "of another user" : "other users"},
      {path("fifo.log"), EINVAL, "not a regular file"},
      // A directory that does not exist is said as it is, not as a link.
      {path("nodir/new.log"), ENOENT, "No such file or directory"},
      {path("to-nodir.log"), ENOENT, "No such file or directory"},
  };
  for (const auto &c : cases) {
    errno = 0;
    int fd = openLogFile(c.path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0640);
    if (c.err != 0) {
      EXPECT_EQ(fd, -1) << c.path;
      EXPECT_EQ(errno, c.err) << c.path;
      EXPECT_NE(std::string(openLogFileError(c.err)).find(c.why), std::string::npos) << openLogFileError(c.err);
      continue;
    }
    ASSERT_GE(fd, 0) << c.path;
    if (c.path == path("link.log") || c.path == path("relative.log")) {
      EXPECT_EQ(write(fd, "+", 1), 1);
    }
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << c.path;
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << c.path;
    close(fd);
  }
  struct stat st;
  ASSERT_EQ(stat(path("new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_EQ(st.st_mode, devnull.st_mode);
  ASSERT_EQ(stat(path("made.log").c_str(), &st), 0);  // made through the link
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(stat(path("victim").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(rt::readFile(path("victim")), "precious++");
}

TEST_F(Files, TemporaryNames) {
  const std::string pid = std::to_string(getpid());
  char out[QUOR_MAX_PATH];
  ASSERT_EQ(fnGetTmpNam("/var/x/", out), 0);
  EXPECT_TRUE(std::regex_match(out, std::regex("/var/x/" + pid + "[A-Za-z0-9]+\\.tmp"))) << out;
  ASSERT_EQ(fnGetTmpNam("/var/x", out), 0);
  EXPECT_TRUE(std::regex_match(out, std::regex("/var/x/" + pid + "[A-Za-z0-9]+\\.tmp"))) << out;
  ASSERT_EQ(fnGetTmpNam("", out), 0);
  EXPECT_TRUE(std::regex_match(out, std::regex(pid + "[A-Za-z0-9]+"))) << out;
  ASSERT_EQ(fnGetTmpNam(nullptr, out), 0);
  EXPECT_TRUE(std::regex_match(out, std::regex("/tmp/" + pid + "[A-Za-z0-9]+"))) << out;
  char again[QUOR_MAX_PATH];
  ASSERT_EQ(fnGetTmpNam("/var/x/", again), 0);
  EXPECT_STRNE(out, again);
  EXPECT_EQ(fnGetTmpNam("/var/x", nullptr), -1);
  std::string tooLong(300, 'd');
  EXPECT_EQ(fnGetTmpNam(tooLong.c_str(), out), -1);
}

TEST_F(Files, HelpersWithTheTraceOnWriteRecords) {
  gnQuorDoDebug = 1;
  ASSERT_EQ(initProcCriticalSection(QUOR_SEM_PROJECT_DEBUG, gpnDebugSemID), 0);
  ghQuorDebugInfo = fnOpenDebug("/ioDebug.log");
  ASSERT_GT(ghQuorDebugInfo, 0);
  char *out = nullptr;
  EXPECT_EQ(concatStrings(&out, "a", "", "c"), nullptr);  // b must not be empty
  EXPECT_EQ(fnStripWhite(nullptr, nullptr), -1);
  EXPECT_NE(rt::readFile(path("ioDebug.log")).find("FILE: quorutil, line: "), std::string::npos);
  close(ghQuorDebugInfo);
  ghQuorDebugInfo = -1;
  // With the trace descriptor closed the helpers still just fail.
  EXPECT_EQ(fnStripWhite(nullptr, nullptr), -1);
  EXPECT_EQ(deleteProcCriticalSection(gpnDebugSemID), 0);
}

TEST(Helpers, StripWhite) {
  struct Case {
    const char *src, *token, *srcAfter;
  } cases[] = {
      {"  abc def", "abc", "  abc"},
      {"\t\nword", "word", "\t\nword"},
      {"single", "single", "single"},
      {"", "", ""},
      {" \t\n ", "", " \t\n "},
      {"a\tb", "a", "a"},
  };
  for (const Case &c : cases) {
    char src[64], out[64];
    strcpy(src, c.src);
    memset(out, 'x', sizeof out);
    ASSERT_EQ(fnStripWhite(src, out), 0);
    EXPECT_STREQ(out, c.token) << c.src;
    EXPECT_STREQ(src, c.srcAfter) << c.src;
  }
  char in[] = "x";
  EXPECT_EQ(fnStripWhite(in, nullptr), -1);
}

TEST(Helpers, ConcatUpperAndTmpDirFile) {
  char *out = reinterpret_cast<char *>(1);
  char *r = concatStrings(&out, "/tmp", "/", "name");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r, out);
  EXPECT_STREQ(r, "/tmp/name");
  free(r);
  r = concatStrings(&out, nullptr, "b", nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r, "b");
  free(r);
  EXPECT_EQ(concatStrings(&out, "a", nullptr, "c"), nullptr);
  EXPECT_EQ(out, nullptr);

  char text[] = "MixEd 1a";
  EXPECT_STREQ(_fstrupr(text), "MIXED 1A");
  EXPECT_EQ(_fstrupr(nullptr), nullptr);

  strcpy(gszQuorTmpDir, "/tmp/q");
  char *file = nullptr;
  ASSERT_EQ(getQuorTmpDirFile(&file, "/.quorShm"), 0);
  EXPECT_STREQ(file, "/tmp/q//.quorShm");
  EXPECT_EQ(getQuorTmpDirFile(&file, "x"), -1);  // out already holds a pointer
  free(file);
  file = nullptr;
  EXPECT_EQ(getQuorTmpDirFile(&file, nullptr), -1);
}

TEST(Console, PrintsToStandardError) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(quor_printf("line one\nline two\n"), 0);
  EXPECT_EQ(quor_printf(nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "line one\nline two\n");
}

TEST(Console, PagingPromptsEveryScreenful) {
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(write(in[1], "\n\n", 2), 2);
  close(in[1]);
  int saved = dup(0);
  ASSERT_EQ(dup2(in[0], 0), 0);
  close(in[0]);
  bScreenControl = 1;
  nScreenLines = 4;
  testing::internal::CaptureStderr();
  EXPECT_EQ(quor_printf("1\n2\n3\n4\n5\n"), 0);
  std::string out = testing::internal::GetCapturedStderr();
  bScreenControl = 0;
  nScreenLines = 25;
  dup2(saved, 0);
  close(saved);
  const std::string prompt = "Hit ENTER to continue\r" + std::string(21, ' ') + "\r";
  EXPECT_EQ(out, "1\n2\n" + prompt + "3\n4\n" + prompt + "5\n");
}

}  // namespace
