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

class Profile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorini.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/zyr.ini";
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
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string text(const char *section, const char *key, const char *def = "dflt", int size = 128) {
    std::vector<char> buf(size > 0 ? size : 1, 'x');
    int n = myGetPrivateProfileString(section, key, def, buf.data(), size, profile_);
    EXPECT_EQ(n, static_cast<int>(strlen(buf.data())));
    return buf.data();
  }
  std::string dir_, path_;
  char work_[1024];
  HPROFILE profile_ = nullptr;
};

TEST_F(Profile, Integers) {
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
  EXPECT_EQ(myGetPrivateProfileString("Launcher", "DebugLog", "", nullptr, 10, profile_), 0);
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

TEST(PlatformAlloc, ZeroedAndReleasedWithFree) {
  auto *p = static_cast<unsigned char *>(GlobalAllocPtr(1, 4096));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 4096; ++i)
    ASSERT_EQ(p[i], 0);
  free(p);
  void *z = GlobalAllocPtr(1, 0);
  EXPECT_NE(z, nullptr);
  free(z);
}

TEST(PlatformCreate, NewFileGetsItsModeWithoutTouchingTheUmask) {
  char tmpl[] = "/tmp/quorcreat.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string file = std::string(tmpl) + "/ABORT-1.txt";
  mode_t old = umask(077);
  int fd = _lcreat(file.c_str(), 258, 0666);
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
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  close(fd);
  EXPECT_EQ(_lcreat("", 258, 0666), -1);
  unlink(file.c_str());
  rmdir(tmpl);
}

}  // namespace
