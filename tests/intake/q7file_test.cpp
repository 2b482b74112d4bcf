// The file adapter's entries: journal records and deletes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "q7file.h"

namespace fs = std::filesystem;

namespace {

EXIT_CALL_BLOCK block() {
  EXIT_CALL_BLOCK b;
  memset(&b, 0, sizeof b);
  b.dwSize = EXIT_CALL_BLOCK_SIZE;
  return b;
}

struct JB {  // the run's journal block, as the launcher lays it out
  uint32_t reserved;
  uint16_t inputs, outputs;
  void* pIn;
  void* pOut;
  int32_t open;
  int32_t pad;
};
static_assert(sizeof(JB) == 32);

class Q7FileTest : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    char tmpl[] = "/tmp/q7ftestXXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string journal() {
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".jnl") {
        std::ifstream f(e.path());
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
      }
    return "";
  }
};

TEST_F(Q7FileTest, JournalRecordsOpenUpdateCloseReadably) {
  std::string d = dir.string();
  EXIT_CALL_BLOCK b = block();
  b.pszMapName = d.data();
  SetJournalDir(&b);
  ASSERT_EQ(b.nReturnCode, 0);
  Q7FILEEXTRAS x{"", "4242_20261218", 25, 50, 50, 1};
  b = block();
  b.pContext = &x;
  SetQ7FileExtras(&b);
  ASSERT_EQ(b.nReturnCode, 0);

  Q7JOURNALINPUT in[1] = {{"data/in/a b\n.txt", 12, 0, 1700000000}};
  Q7JOURNALOUTPUT out[2] = {{"data/out/o.txt", "data/out/o.txt.shd", 0, 1, 0}, {"audit.log", "audit.tmp", 0, 0, 0}};
  JB jb{0, 1, 2, in, out, 0, 0};
  b = block();
  b.nInstance = 17;
  b.pInput = reinterpret_cast<char*>(&jb);
  b.nScope = 1;
  JournalFileTrigger(&b);
  ASSERT_EQ(b.nReturnCode, 0) << b.szMessage;
  out[1].wState = 5;
  b.nScope = 2;
  b.nCard = 1;
  JournalFileTrigger(&b);
  ASSERT_EQ(b.nReturnCode, 0);
  b.nCard = 2;
  JournalFileTrigger(&b);
  EXPECT_LT(b.nReturnCode, 0) << "index outside the journal";
  b.nScope = 3;
  JournalFileTrigger(&b);
  ASSERT_EQ(b.nReturnCode, 0);
  b.nScope = 9;
  JournalFileTrigger(&b);
  EXPECT_LT(b.nReturnCode, 0);

  EXPECT_TRUE(fs::exists(dir / "q7file_4242_20261218.jnl"));
  std::string j = journal();
  EXPECT_NE(j.find(" OPEN instance=17 inputs=1 outputs=2\n"), std::string::npos) << j;
  EXPECT_NE(j.find("   IN 0 size=12 mtime=1700000000 name=data/in/a\\x20b\\x0A.txt\n"), std::string::npos) << j;
  EXPECT_NE(j.find("   OUT 0 state=0 onsuccess=1 name=data/out/o.txt shadow=data/out/o.txt.shd\n"), std::string::npos);
  EXPECT_NE(j.find(" UPDATE instance=17 output=1 state=5 name=audit.log\n"), std::string::npos) << j;
  EXPECT_NE(j.find(" CLOSE instance=17\n"), std::string::npos);
  size_t lines = 0;
  for (char c : j) lines += c == '\n';
  EXPECT_EQ(lines, 6u) << "one line per record, names cannot break lines";
  struct stat st {};
  ASSERT_EQ(stat((dir / "q7file_4242_20261218.jnl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(Q7FileTest, RefusalsAndDeletes) {
  EXIT_CALL_BLOCK b = block();
  std::string missing = (dir / "nope").string();
  b.pszMapName = missing.data();
  SetJournalDir(&b);
  EXPECT_LT(b.nReturnCode, 0);
  EXPECT_STRNE(b.szMessage, "");
  b = block();
  JournalFileTrigger(&b);
  EXPECT_LT(b.nReturnCode, 0) << "no journal block";
  b = block();
  SetQ7FileExtras(&b);
  EXPECT_LT(b.nReturnCode, 0);

  std::string f = (dir / "gone.txt").string();
  std::ofstream(f) << "x";
  b = block();
  b.pszCommand = f.data();
  FileDelete(&b);
  EXPECT_EQ(b.nReturnCode, 0);
  EXPECT_FALSE(fs::exists(f));
  FileDelete(&b);
  EXPECT_EQ(b.nReturnCode, 0) << "already gone is fine";
  std::string sub = (dir / "sub").string();
  fs::create_directories(dir / "sub" / "x");
  b.pszCommand = sub.data();
  FileDelete(&b);
  EXPECT_LT(b.nReturnCode, 0) << "a non-empty directory is not deleted";
  EXPECT_TRUE(fs::exists(dir / "sub"));
}

}  // namespace
