// The debug trace: record format, truncation, size limit, locking, and two
// processes sharing one trace file.

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include "ldebug.h"
#include "quorthr.h"
#include "rtfixture.h"

namespace {

const char kTimeRe[] = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} [0-9]{4}";

class Trace : public rt::RuntimeTest {
 protected:
  // The base class is set up first, since path() is used right after it. The file is opened empty
  // for each test.
  void SetUp() override {
    rt::RuntimeTest::SetUp();
    file_ = path("trace.log");
    fd_ = open(file_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at a failed open; fd_ is then still -1 and there is
    // nothing to close.
    if (fd_ >= 0)
      close(fd_);
    rt::RuntimeTest::TearDown();
  }
  // Gives a regular expression, not plain text. API_REF is 0 because the test thread has not taken
  // a reference number.
  std::string head() const {
    return "PROCESS_ID: " + std::to_string(getpid()) + ", API_REF: 0\n\tDate/Time: " + kTimeRe + "\n";
  }
  std::string file_;
  int fd_ = -1;
};

TEST_F(Trace, RecordFormats) {
  struct Case {
    const char *label;
    long error;
    const char *message;
    const char *data;
    std::string tail;  // expected text after the head (a regex)
  };
  // The tail depends on three things. A nonzero error adds its number and a line with the system's
  // text for it. A message without data gets the "info:" form, and an empty or null one gets no
  // line at all. Data that is empty but not null still brings its brackets.
  const std::vector<Case> cases = {
      {"error, message and data", 2, "open failed", "/x/y",
       "FILE: quortest, line: 42, error: 2\n  msg : \\[No such file or directory\\]\n  open failed\\[/x/y\\]\n\n"},
      {"message only", 0, "hello", nullptr, "FILE: quortest, line: 42\n  info: \\[hello\\]\n\n"},
      {"empty message, no data: two pieces", 0, "", nullptr, "FILE: quortest, line: 42\n"},
      {"null message, no data", 0, nullptr, nullptr, "FILE: quortest, line: 42\n"},
      {"empty data", 0, "m", "", "FILE: quortest, line: 42\n  m\\[\\]\n\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // ftruncate does not move the file offset. From the second case on, a record written at the
    // old offset would have zero bytes in front of it and fail the match, so fnDD has to write at
    // the end of the file.
    ASSERT_EQ(ftruncate(fd_, 0), 0);
    ASSERT_EQ(fnDD("quortest", 42, c.error, c.message, c.data, fd_), 0);
    std::string text = rt::readFile(file_);
    EXPECT_TRUE(std::regex_match(text, std::regex(head() + c.tail))) << text;
    // In one write: a reader, or a kill, never meets the head without the rest.
    rt::WriteRecorder recorder;
    ASSERT_EQ(fnDD("quortest", 42, c.error, c.message, c.data, recorder.fd()), 0);
    const std::vector<std::string> sent = recorder.writes();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::regex_match(sent[0], std::regex(head() + c.tail))) << sent[0];
  }
}

TEST_F(Trace, LongDataKeepsItsTailWithinOneLine) {
  const std::string msg = "payload";
  std::string data;
  // The repeating alphabet makes a cut at a wrong place visible, which a run of one letter would
  // hide.
  for (int i = 0; i < 5000; ++i)
    data += static_cast<char>('a' + i % 26);

  ASSERT_EQ(fnDD("quortest", 1, 0, msg.c_str(), data.c_str(), fd_), 0);
  std::string text = rt::readFile(file_);
  size_t at = text.find("  payload");
  ASSERT_NE(at, std::string::npos);
  std::string line = text.substr(at);
  // The longest line is 1023 characters. With the 7 letters of "payload" 1006 bytes of data are
  // kept: 2 blanks + 7 + 5 for "[... " + 1006 + 3 for the bracket and two newlines = 1023.
  const size_t keep = 1013 - msg.size();
  EXPECT_EQ(line, "  " + msg + "[... " + data.substr(data.size() - keep) + "]\n\n");
  EXPECT_LE(line.size(), 1023u);

  // Data that just fits is written whole, with a plain "[".
  ASSERT_EQ(ftruncate(fd_, 0), 0);
  // The plain "[" takes one character, so 1010 bytes fit: 2 + 7 + 1 + 1010 + 3 = 1023. One more
  // byte, added below, forces the cut form.
  std::string fits(1023 - 6 - msg.size(), 'z');
  ASSERT_EQ(fnDD("quortest", 1, 0, msg.c_str(), fits.c_str(), fd_), 0);
  text = rt::readFile(file_);
  EXPECT_NE(text.find("  " + msg + "[" + fits + "]\n\n"), std::string::npos);
  ASSERT_EQ(ftruncate(fd_, 0), 0);
  fits += 'z';
  ASSERT_EQ(fnDD("quortest", 1, 0, msg.c_str(), fits.c_str(), fd_), 0);
  EXPECT_NE(rt::readFile(file_).find("[... "), std::string::npos);
}

TEST_F(Trace, MessageLongerThanTheLineIsCut) {
  const std::string msg(3000, 'm');
  // The message alone is too long here, so the cut must work both with data and without.
  for (const char *data : {static_cast<const char *>("tail"), static_cast<const char *>(nullptr)}) {
    ASSERT_EQ(ftruncate(fd_, 0), 0);
    ASSERT_EQ(fnDD("quortest", 1, 0, msg.c_str(), data, fd_), 0);
    std::string text = rt::readFile(file_);
    // The search starts at "FILE:", so it finds the line break before the message and not one in
    // the head.
    size_t at = text.find("\n  ", text.find("FILE:"));
    ASSERT_NE(at, std::string::npos);
    std::string line = text.substr(at + 1);
    EXPECT_LE(line.size(), 1023u);
    // The cut has to leave room for the closing bracket and the blank line; without them the next
    // record would run into this one.
    EXPECT_EQ(line.substr(line.size() - 3), "]\n\n");
  }
}

TEST_F(Trace, FileBeyondTheLimitStartsAnew) {
  glMaxDebugFileSize = 1000;
  int records = 0;
  // lseek to the end returns the file size. The loop stops with the first record that takes the
  // file beyond 1000 bytes, so the next write meets a file over the limit.
  while (lseek(fd_, 0, SEEK_END) <= 1000) {
    ASSERT_EQ(fnDD("quortest", records, 0, "filler", "0123456789", fd_), 0);
    ++records;
  }
  ASSERT_EQ(fnDD("quortest", 777, 0, "fresh", nullptr, fd_), 0);
  std::string text = rt::readFile(file_);
  // The whole file must match a single record: nothing of the filler may be left.
  EXPECT_TRUE(std::regex_match(text, std::regex(head() + "FILE: quortest, line: 777\n  info: \\[fresh\\]\n\n")))
      << text;
}

TEST_F(Trace, WriterSwitchesAndLock) {
  ghQuorDebugInfo = fd_;
  gnQuorDoDebug = 0;
  // A trace that is switched off counts as success and writes nothing; the failures further down
  // return -1.
  EXPECT_EQ(fnDoDebug("quortest", 1, 0, "off", nullptr, 1), 0);
  EXPECT_EQ(rt::readFile(file_), "");

  gnQuorDoDebug = 1;
  *gpnDebugSemID = -1;
  // Without a semaphore set the record is refused and not written unlocked.
  EXPECT_EQ(fnDoDebug("quortest", 1, 0, "no semaphore", nullptr, 1), -1);
  EXPECT_EQ(rt::readFile(file_), "");

  ASSERT_EQ(initProcCriticalSection(QUOR_SEM_PROJECT_DEBUG, gpnDebugSemID), 0);
  // The last argument selects the kind of trace; 2 is refused here although the lock and the file
  // are ready.
  EXPECT_EQ(fnDoDebug("quortest", 1, 0, "other type", nullptr, 2), -1);
  EXPECT_EQ(rt::readFile(file_), "");
  EXPECT_EQ(fnDoDebug("quortest", 5, 0, "written", nullptr, 1), 0);
  EXPECT_NE(rt::readFile(file_).find("  info: [written]"), std::string::npos);

  // Only the global handle is made invalid; fd_ stays open for the fixture to close. The call
  // fails after the semaphore set exists, so the lock value below also covers this path.
  ghQuorDebugInfo = -1;
  EXPECT_EQ(fnDoDebug("quortest", 1, 0, "closed", nullptr, 1), -1);
  EXPECT_EQ(fnDD("quortest", 1, 0, "closed", nullptr, -1), -1);
  ghQuorDebugInfo = -1;

  // The lock was given back every time.
  EXPECT_EQ(semctl(*gpnDebugSemID, 0, GETVAL), 1);
  EXPECT_EQ(deleteProcCriticalSection(gpnDebugSemID), 0);
  EXPECT_FALSE(rt::semaphoreExists(dir_, QUOR_SEM_PROJECT_DEBUG));
}

TEST_F(Trace, RecordsShowTheThreadsApiReference) {
  // On a thread of its own: the reference stays with the thread, and the
  // other tests' records show the test thread's 0.
  int ref = -1, rc = -1;
  std::thread([&] {
    int *slot = nullptr;
    // If no number can be had, rc stays -1 and the main thread's assertion reports it.
    if (initThreadSpecificData(&slot) == 0) {
      ref = *slot;
      rc = fnDD("quortest", 1, 0, "x", nullptr, fd_);
    }
  }).join();
  ASSERT_EQ(rc, 0);
  EXPECT_NE(rt::readFile(file_).find(", API_REF: " + std::to_string(ref) + "\n"), std::string::npos);
}

TEST_F(Trace, TimeText) {
  char out[64];
  ASSERT_EQ(ctimeMS(out), 0);
  // The fixed width is 3+1+3+1+2+1+8+1+6+1+4 = 31: weekday, month, blank-padded day, time, point,
  // microseconds and year with their separators.
  EXPECT_EQ(strlen(out), 31u);
  EXPECT_TRUE(std::regex_match(out, std::regex(kTimeRe))) << out;
}

// Two processes append records to one trace file at once: every record
// must come out whole, and each writer's records in its own order.
TEST_F(Trace, TwoProcessesNeverTearRecords) {
  gnQuorDoDebug = 1;
  // With a low limit a record could start the file anew and drop the earlier ones, and the line
  // count below would fail.
  glMaxDebugFileSize = QUOR_DBG_SIZE_MAX;
  const int kRecords = 400;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      int rc = 0;
      // Each child opens the semaphore set and the file for itself after the fork, so only the
      // lock and the file are shared, not a file offset.
      if (initProcCriticalSection(QUOR_SEM_PROJECT_DEBUG, gpnDebugSemID) != 0)
        _exit(10);
      ghQuorDebugInfo = fnOpenDebug("/trace.log");
      if (ghQuorDebugInfo <= 0)
        _exit(11);
      // Each writer pads with its own letter, A or B, so a piece of the other's record within a
      // line is noticed.
      std::string pad(300, static_cast<char>('A' + c));
      for (int i = 0; i < kRecords && rc == 0; ++i) {
        std::string data = "writer " + std::to_string(c) + " seq " + std::to_string(i) + " " + pad;
        // The line number 100 or 101 tells the reader which writer made the record. The first
        // failure ends the loop and becomes exit code 13.
        rc = fnDoDebug("twoproc", 100 + c, 0, "rec", data.c_str(), 1);
      }
      close(ghQuorDebugInfo);
      if (deleteProcCriticalSection(gpnDebugSemID) != 0)
        _exit(12);
      _exit(rc == 0 ? 0 : 13);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  std::string text = rt::readFile(file_);
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "unterminated last line";
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // A record has five lines: process, time, file, message and an empty one. Two writers with 400
  // records each make 4000 lines.
  ASSERT_EQ(lines.size(), static_cast<size_t>(2 * kRecords * 5));
  // Holds for each writer the sequence number expected next. The two may interleave freely, but a
  // gap, a repeat or a swap within one writer's records fails.
  int next[2] = {0, 0};
  const std::regex headRe("PROCESS_ID: [0-9]+, API_REF: 0");
  const std::regex timeRe(std::string("\tDate/Time: ") + kTimeRe);
  for (size_t i = 0; i < lines.size(); i += 5) {
    ASSERT_TRUE(std::regex_match(lines[i], headRe)) << i << ": " << lines[i];
    ASSERT_TRUE(std::regex_match(lines[i + 1], timeRe)) << lines[i + 1];
    ASSERT_TRUE(lines[i + 2] == "FILE: twoproc, line: 100" || lines[i + 2] == "FILE: twoproc, line: 101") << lines[i + 2];
    // The last digit of "line: 100" or "line: 101" gives the writer, 0 or 1. The check just before
    // makes sure that it can be nothing else.
    int c = lines[i + 2].back() - '0';
    std::string pad(300, static_cast<char>('A' + c));
    ASSERT_EQ(lines[i + 3], "  rec[writer " + std::to_string(c) + " seq " + std::to_string(next[c]) + " " + pad + "]");
    ASSERT_EQ(lines[i + 4], "");
    ++next[c];
  }
  EXPECT_EQ(next[0], kRecords);
  EXPECT_EQ(next[1], kRecords);
  // The last of the two closers removed the semaphore set.
  EXPECT_FALSE(rt::semaphoreExists(dir_, QUOR_SEM_PROJECT_DEBUG));
}

}  // namespace
