// quorEnvSetup and the environment readers.

#include <string>
#include <vector>

#include "rtfixture.h"

namespace {

struct Var {
  const char *name;
  std::string value;
};

struct EnvCase {
  const char *label;
  std::vector<Var> vars;  // ZYR_HOME_DIR and ZYR_TMP_DIR are added unless named
  int result;
  int debug;
  int locks;
  int32_t size;
};

class EnvSetup : public rt::RuntimeTest {
 protected:
  // Sets the variables of one case, with @dir standing for the fixture's directory. A case that
  // names ZYR_HOME_DIR keeps its own value, even an empty one; the others get a valid home, so
  // that they do not fail for a reason they are not about.
  void apply(const EnvCase &c) {
    bool home = false;
    for (const Var &v : c.vars) {
      std::string value = v.value;
      if (value == "@dir")
        value = dir_;
      setenv(v.name, value.c_str(), 1);
      home = home || std::string(v.name) == "ZYR_HOME_DIR";
    }
    if (!home)
      setenv("ZYR_HOME_DIR", dir_.c_str(), 1);
  }
};

TEST_F(EnvSetup, TableOfSettings) {
  const std::string longName(300, 'x');
  // Switch values may have at most five characters; a longer one is an error, while a short
  // unknown word such as yes just means off. Sizes are held between 524288 and 10000000, so
  // 99999999 becomes the ceiling, but a text of nine characters is ignored whatever its value. The
  // results 165 to 168 stand for trace, locking, temporary directory and home.
  const std::vector<EnvCase> cases = {
      {"nothing set: trace and locking off, default size", {}, 0, 0, 0, 524288},
      {"TRUE", {{"ZYR_DEBUG", "TRUE"}}, 0, 1, 0, 524288},
      {"true", {{"ZYR_DEBUG", "true"}}, 0, 1, 0, 524288},
      {"FALSE", {{"ZYR_DEBUG", "FALSE"}}, 0, 0, 0, 524288},
      {"yes", {{"ZYR_DEBUG", "yes"}}, 0, 0, 0, 524288},
      {"empty", {{"ZYR_DEBUG", ""}}, 0, 0, 0, 524288},
      {"six characters", {{"ZYR_DEBUG", "TRUE12"}}, 165, 0, 0, 524288},
      {"fallback name", {{"QUOR_DEBUG", "t"}}, 0, 1, 0, 524288},
      {"invalid first name hides the fallback", {{"ZYR_DEBUG", "TRUEABC"}, {"QUOR_DEBUG", "t"}}, 165, 0, 0, 524288},
      {"set but off first name hides the fallback", {{"ZYR_DEBUG", "F"}, {"QUOR_DEBUG", "t"}}, 0, 0, 0, 524288},
      {"file locking", {{"ZYR_FILE_LOCKING", "True"}}, 0, 0, 1, 524288},
      {"file locking fallback", {{"QUOR_FILE_LOCKING", "t"}}, 0, 0, 1, 524288},
      {"file locking too long", {{"ZYR_DEBUG", "T"}, {"ZYR_FILE_LOCKING", "TRUEXX"}}, 166, 1, 0, 524288},
      {"size below the floor", {{"ZYR_DBG_FILE_SIZE", "1000"}}, 0, 0, 0, 524288},
      {"size in range", {{"ZYR_DBG_FILE_SIZE", "600000"}}, 0, 0, 0, 600000},
      {"8 digits above the ceiling", {{"ZYR_DBG_FILE_SIZE", "99999999"}}, 0, 0, 0, 10000000},
      {"9 characters", {{"ZYR_DBG_FILE_SIZE", "000600000"}}, 0, 0, 0, 524288},
      {"not a number", {{"ZYR_DBG_FILE_SIZE", "abc"}}, 0, 0, 0, 524288},
      {"negative", {{"ZYR_DBG_FILE_SIZE", "-700000"}}, 0, 0, 0, 524288},
      {"size fallback", {{"QUOR_DBG_FILE_SIZE", "700000"}}, 0, 0, 0, 700000},
      {"tmp dir missing", {{"ZYR_TMP_DIR", "/nonexistent/quor"}}, 167, 0, 0, 524288},
      {"tmp dir too long", {{"ZYR_TMP_DIR", "/" + longName}}, 167, 0, 0, 524288},
      {"home unset", {{"ZYR_HOME_DIR", "/nonexistent/home"}}, 168, 0, 0, 524288},
      {"home too long", {{"ZYR_HOME_DIR", "/" + longName}}, 168, 0, 0, 524288},
      {"home empty", {{"ZYR_HOME_DIR", ""}}, 168, 0, 0, 524288},
  };
  for (const EnvCase &c : cases) {
    SCOPED_TRACE(c.label);
    // All eight names are cleared, since a value left by the previous case or by the shell would
    // change the outcome.
    for (const char *name : {"ZYR_DEBUG", "QUOR_DEBUG", "ZYR_FILE_LOCKING", "QUOR_FILE_LOCKING", "ZYR_DBG_FILE_SIZE",
                             "QUOR_DBG_FILE_SIZE", "ZYR_TMP_DIR", "ZYR_HOME_DIR"})
      unsetenv(name);
    gnQuorDoDebug = 0;
    gnQuorDoFileLocks = 0;
    apply(c);
    EXPECT_EQ(quorEnvSetup(0), c.result);
    EXPECT_EQ(gnQuorDoDebug, c.debug);
    EXPECT_EQ(gnQuorDoFileLocks, c.locks);
    // The size is not reset by this loop. The temporary directory cases follow one that set 700000
    // and still expect the default, so the size is worked out before the directories can fail.
    EXPECT_EQ(glMaxDebugFileSize, c.size);
  }
}

TEST_F(EnvSetup, DirectoriesAndEarlyFailureKeepsLaterSettings) {
  setenv("ZYR_HOME_DIR", dir_.c_str(), 1);
  EXPECT_EQ(quorEnvSetup(0), 0);
  EXPECT_STREQ(gszQuorTmpDir, "/tmp");  // unset: /tmp
  EXPECT_STREQ(gszQuorHomeDir, dir_.c_str());
  // The pointer variable refers to the array itself, so both show the same directory after each
  // setup.
  EXPECT_EQ(gpszQuorTmpDir, gszQuorTmpDir);

  // The first failure returns at once: the directories keep their values.
  setenv("ZYR_DEBUG", "TRUE123", 1);
  setenv("ZYR_TMP_DIR", dir_.c_str(), 1);
  EXPECT_EQ(quorEnvSetup(0), 165);
  EXPECT_STREQ(gszQuorTmpDir, "/tmp");

  // A failed setup can simply be repeated: once the bad value is gone, the new temporary directory
  // is taken over.
  unsetenv("ZYR_DEBUG");
  EXPECT_EQ(quorEnvSetup(0), 0);
  EXPECT_STREQ(gszQuorTmpDir, dir_.c_str());
}

TEST_F(EnvSetup, RegularFileIsNotADirectory) {
  rt::writeFile(path("file"), "x");
  setenv("ZYR_HOME_DIR", path("file").c_str(), 1);
  // The path exists, so existence alone is not enough for a home.
  EXPECT_EQ(quorEnvSetup(0), 168);
}

TEST_F(EnvSetup, GenericReader) {
  char out[16];
  unsetenv("QUOR_RT_VALUE");
  // The filler shows that an unset variable makes the reader store an empty string and not leave
  // the buffer alone.
  memset(out, 'x', sizeof out);
  EXPECT_EQ(quorGetEnv("QUOR_RT_VALUE", out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  // The size includes the terminator: 15 characters fill the 16 bytes exactly, and 16 characters
  // are refused.
  setenv("QUOR_RT_VALUE", "fifteen chars..", 1);
  EXPECT_EQ(quorGetEnv("QUOR_RT_VALUE", out, sizeof out), 0);
  EXPECT_STREQ(out, "fifteen chars..");
  setenv("QUOR_RT_VALUE", "sixteen chars...", 1);
  EXPECT_EQ(quorGetEnv("QUOR_RT_VALUE", out, sizeof out), -1);
  unsetenv("QUOR_RT_VALUE");

  char dir[QUOR_MAX_PATH];
  // An empty value is treated as unset for the temporary directory, which falls back to /tmp. The
  // home has no fallback and fails.
  setenv("QUOR_RT_DIR", "", 1);
  EXPECT_EQ(quorGetEnvTmpDir("QUOR_RT_DIR", dir), 0);
  EXPECT_STREQ(dir, "/tmp");
  EXPECT_EQ(quorGetEnvHomeDir("QUOR_RT_DIR", dir), -1);
  unsetenv("QUOR_RT_DIR");
}

}  // namespace
