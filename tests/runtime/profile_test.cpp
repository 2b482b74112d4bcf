// The private-profile (INI) reader and the platform allocator.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "vpiprofile.h"

namespace {

// Gives each test a private directory holding one INI file, already opened as profile_. The file
// mixes LF and CRLF endings, blanks around names and values, a repeated key, a repeated section
// and lines that are not entries, so the tests only ask for keys and compare the answers.
class Profile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorini.XXXXXX";
    // mkdtemp writes the final name into its argument, so the template has to be a writable array
    // and not a string literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/zyr.ini";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the reader opens it below.
    std::ofstream(path_) << "; comment line\r\n"
                            "top=before any section\n"
                            "[Launcher]\r\n"
                            "  MaxThreads = 12  \r\n"
                            "LogInfo=1\n"
                            "LogFilePermissions=0640\n"
                            "DebugLog=\"/var/log/quor msgs.log\"\n"
                            "Negative=-7\n"
                            "Junk=abc\n"
                            "Trailing=42abc\n"
                            "Empty=\n"
                            "Huge=99999999999\n"
                            "# another comment\n"
                            "no equals sign here\n"
                            "LogInfo=5\n"
                            "[ Resource Manager ]\n"
                            "Debug3=2\n"
                            "[Connections Manager]\n"
                            "LogTrace=1\n"
                            "[launcher]\n"
                            "Late=yes\n";
    profile_ = myOpenPrivateProfile(path_.c_str(), work_, sizeof work_);
    ASSERT_NE(profile_, nullptr);
  }
  void TearDown() override {
    myClosePrivateProfile(profile_);
    // The file goes first, because rmdir removes only an empty directory.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  // Reads a string through a buffer of the given size and checks that the returned count is the
  // length without the terminator. The buffer starts filled with 'x', so the text and its end can
  // come only from the reader. With size 9, DebugLog gives the 8 characters "/var/log" and the
  // count 8.
  std::string text(const char *section, const char *key, const char *def = "dflt", int size = 128) {
    std::vector<char> buf(size > 0 ? size : 1, 'x');
    int n = myGetPrivateProfileString(section, key, def, buf.data(), size, profile_);
    // A fatal ASSERT returns without a value, which does not compile in a function that returns a
    // string, so this one is an EXPECT.
    EXPECT_EQ(n, static_cast<int>(strlen(buf.data())));
    return buf.data();
  }
  std::string dir_, path_;
  char work_[1024];
  // Starts null because TearDown runs even when an assertion in SetUp has failed, and it then
  // closes this value.
  HPROFILE profile_ = nullptr;
};

TEST_F(Profile, Integers) {
  // Junk and Empty use the nonzero defaults 5 and 9, so a default handed back can be told from a
  // failed conversion that yields 0. Trailing, "42abc", counts as its leading digits, and Huge,
  // 99999999999, stops at the largest int instead of wrapping.
  struct Case {
    const char *section, *key;
    int def, expected;
  } cases[] = {
      {"Launcher", "MaxThreads", 0, 12},
      {"LAUNCHER", "maxthreads", 0, 12},            // names compare without case
      {"Launcher", "LogInfo", 0, 1},                // the first entry holds
      {"Resource Manager", "Debug3", 0, 2},         // blanks inside a name
      {"resource manager", "DEBUG3", 0, 2},
      {"Connections Manager", "LogTrace", 0, 1},
      {"Launcher", "Negative", 0, -7},
      {"Launcher", "Junk", 5, 5},                   // not a number: the default
      {"Launcher", "Trailing", 0, 42},
      {"Launcher", "Empty", 9, 9},
      {"Launcher", "Huge", 0, 2147483647},
      {"Launcher", "Missing", 33, 33},
      {"Nowhere", "MaxThreads", -1, -1},
      {"Launcher", "Late", 0, 0},                   // later section of the same name
      {"", "top", 3, 3},
  };
  for (const Case &c : cases)
    EXPECT_EQ(myGetPrivateProfileInt(c.section, c.key, c.def, profile_), c.expected) << c.section << "/" << c.key;
  // Without a profile or a section name the default comes back, although MaxThreads is 12 in the
  // file.
  EXPECT_EQ(myGetPrivateProfileInt("Launcher", "MaxThreads", 4, nullptr), 4);
  EXPECT_EQ(myGetPrivateProfileInt(nullptr, "MaxThreads", 4, profile_), 4);
}

TEST_F(Profile, Strings) {
  EXPECT_EQ(text("Launcher", "DebugLog"), "/var/log/quor msgs.log");  // quotes removed
  EXPECT_EQ(text("Launcher", "LogFilePermissions"), "0640");
  EXPECT_EQ(text("Launcher", "Empty"), "");  // present but empty
  EXPECT_EQ(text("Launcher", "Missing"), "dflt");
  EXPECT_EQ(text("Launcher", "Missing", nullptr), "");
  EXPECT_EQ(text("Launcher", "Late"), "yes");
  EXPECT_EQ(text("Launcher", "DebugLog", "", 9), "/var/log");  // cut to size - 1
  // A null buffer gives 0 even with a size of 10.
  EXPECT_EQ(myGetPrivateProfileString("Launcher", "DebugLog", "", nullptr, 10, profile_), 0);
  // A size of 1 has room for the terminator alone, so the count is 0 and the 'x' must be
  // overwritten.
  char one[1] = {'x'};
  EXPECT_EQ(myGetPrivateProfileString("Launcher", "DebugLog", "", one, 1, profile_), 0);
  EXPECT_EQ(one[0], '\0');
}

TEST(ProfileFile, MissingOrUnreadable) {
  char work[1024];
  EXPECT_EQ(myOpenPrivateProfile("/nonexistent/zyr.ini", work, sizeof work), nullptr);
  EXPECT_EQ(myOpenPrivateProfile("", work, sizeof work), nullptr);
  EXPECT_EQ(myOpenPrivateProfile(nullptr, work, sizeof work), nullptr);
  EXPECT_EQ(myOpenPrivateProfile("/tmp", work, sizeof work), nullptr);  // a directory
  myClosePrivateProfile(nullptr);
}

// Files that are not text the reader takes are refused with what they are,
// never read as files without entries; a UTF-8 byte-order mark is skipped.
TEST(ProfileFile, WhatIsNotATextFileIsRefusedAndSaid) {
  char tmpl[] = "/tmp/quorini.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto write = [&](const std::string &name, const std::string &bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    return dir + "/" + name;
  };
  // The byte strings that hold NULs are built with an explicit length of 10, as a plain literal
  // would end at its first NUL. The binary case splits its literal after \x7f because the E that
  // follows would be read as another hex digit.
  struct Case {
    std::string name, bytes, why;  // why: empty when it is taken
  } cases[] = {
      {"bom.ini", "\xef\xbb\xbf[Launcher]\nMaxThreads=7\n", ""},
      {"crlf.ini", "[Launcher]\r\nMaxThreads=7\r\n", ""},
      {"empty.ini", "", ""},
      {"cr.ini", "[Launcher]\rMaxThreads=7\r", "carriage return alone"},
      {"utf16le.ini", std::string("\xff\xfe[\0L\0]\0\n\0", 10), "UTF-16"},
      {"utf16be.ini", std::string("\xfe\xff\0[\0L\0]\0\n", 10), "UTF-16"},
      {"binary.ini", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10), "NUL bytes"},
  };
  for (const Case &c : cases) {
    const std::string path = write(c.name, c.bytes);
    HPROFILE p = myOpenPrivateProfile(path.c_str(), nullptr, 0);
    if (c.why.empty()) {
      ASSERT_NE(p, nullptr) << c.name << ": " << myPrivateProfileError();
      // An empty file is accepted but has no entries, so the default 0 comes back; the other
      // accepted files give 7.
      EXPECT_EQ(myGetPrivateProfileInt("Launcher", "MaxThreads", 0, p), c.name == "empty.ini" ? 0 : 7) << c.name;
      myClosePrivateProfile(p);
    } else {
      EXPECT_EQ(p, nullptr) << c.name;
      EXPECT_NE(std::string(myPrivateProfileError()).find(c.why), std::string::npos)
          << c.name << ": " << myPrivateProfileError();
    }
    unlink(path.c_str());
  }

  // A FIFO is refused at once, not waited on for a writer; a link to a
  // device names what it leads to.
  const std::string fifo = dir + "/fifo.ini", link = dir + "/zero.ini";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", link.c_str()), 0);
  struct Special {
    std::string path, why;
  } specials[] = {
      {fifo, "it is not a regular file but a FIFO"},
      {link, "it is not a regular file but a character device (it is a link to /dev/zero)"},
      {dir, "it is not a regular file but a directory"},
      {dir + "/none.ini", strerror(ENOENT)},
  };
  for (const Special &c : specials) {
    EXPECT_EQ(myOpenPrivateProfile(c.path.c_str(), nullptr, 0), nullptr) << c.path;
    // The whole message is compared here, not a part of it as above, so the wording of the
    // reader's errors is fixed by this table.
    EXPECT_EQ(myPrivateProfileError(), c.why) << c.path;
  }
  unlink(fifo.c_str());
  unlink(link.c_str());
  rmdir(dir.c_str());
}

TEST(PlatformAlloc, ZeroedAndReleasedWithFree) {
  auto *p = static_cast<unsigned char *>(GlobalAllocPtr(1, 4096));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 4096; ++i)
    ASSERT_EQ(p[i], 0);
  free(p);
  // A request for zero bytes must also give a non-null pointer that free accepts.
  void *z = GlobalAllocPtr(1, 0);
  EXPECT_NE(z, nullptr);
  free(z);
}

TEST(PlatformCreate, NewFileGetsItsModeWithoutTouchingTheUmask) {
  char tmpl[] = "/tmp/quorcreat.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string file = std::string(tmpl) + "/ABORT-1.txt";
  // Under this mask a plain create with 0666 would leave 0600, so finding 0666 below shows that
  // _lcreat sets the mode itself.
  mode_t old = umask(077);
  int fd = _lcreat(file.c_str(), 258, 0666);
  // One call does two things: it restores the old mask and returns the one in force, which must
  // still be 077 after _lcreat. It comes before the fatal assertions, so a failure cannot leave
  // the changed mask to later tests.
  mode_t during = umask(old);
  EXPECT_EQ(during, 077u);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  close(fd);
  // An existing file is opened as it is, not truncated.
  fd = _lcreat(file.c_str(), 258, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fstat(fd, &st), 0);
  // The three bytes written above are still there, and the mode stays 0666 although the second
  // call asked for 0600.
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  close(fd);
  EXPECT_EQ(_lcreat("", 258, 0666), -1);
  unlink(file.c_str());
  rmdir(tmpl);
}

}  // namespace
