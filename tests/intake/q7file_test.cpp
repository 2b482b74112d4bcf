// The file adapter's entries: journal records, the recovery of the runs a
// killed launcher left open in its journal, and deletes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

std::string readFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }

std::string gOwnDir;  // the journal directory of this process (journalTo)

class Q7FileTest : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    char tmpl[] = "/tmp/q7ftestXXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }
  // The journal of this process goes to `into`, named by `tag`.
  void journalTo(const fs::path& into, const char* tag) {
    gOwnDir = into.string();
    std::string d = into.string();
    EXIT_CALL_BLOCK b = block();
    b.pszMapName = d.data();
    SetJournalDir(&b);
    ASSERT_EQ(b.nReturnCode, 0) << b.szMessage;
    Q7FILEEXTRAS x{"", tag, 25, 50, 50, 1};
    b = block();
    b.pContext = &x;
    SetQ7FileExtras(&b);
    ASSERT_EQ(b.nReturnCode, 0);
  }
  std::string journal() {
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".jnl") return readFile(e.path());
    return "";
  }
};

TEST_F(Q7FileTest, JournalRecordsOpenUpdateCloseReadably) {
  journalTo(dir, "4242_20261218");
  JOURNALINPUT in[1] = {{"data/in/a b\n.txt", 12, 0, 1700000000}};
  JOURNALOUTPUT out[2] = {{"data/out/o.txt", "data/out/o.txt.shd", 0, 1, JOURNAL_OUT_APPEND},
                          {"audit.log", "audit.tmp", 0, 0, JOURNAL_OUT_AUDIT}};
  JB jb{0, 1, 2, in, out, 0, 0};
  EXIT_CALL_BLOCK b = block();
  b.nInstance = 17;
  b.pInput = reinterpret_cast<char*>(&jb);
  b.nScope = JOURNAL_OPEN;
  JournalFileTrigger(&b);
  ASSERT_EQ(b.nReturnCode, 0) << b.szMessage;
  out[1].usState = JOURNAL_STATE_RENAME;
  b.nScope = JOURNAL_UPDATE;
  b.nCard = 1;
  JournalFileTrigger(&b);
  ASSERT_EQ(b.nReturnCode, 0);
  // The start of an append at the size its committer gives (a later one of
  // a group), and at the target's size as the adapter finds it.
  out[0].usState = JOURNAL_STATE_APPEND;
  Q7APPENDSTART start{123456789012LL, Q7AS_MORE, 0};
  b.nCard = 0;
  b.pContext = &start;
  JournalFileTrigger(&b);
  ASSERT_EQ(b.nReturnCode, 0) << b.szMessage;
  b.pContext = nullptr;
  JournalFileTrigger(&b);
  ASSERT_EQ(b.nReturnCode, 0) << b.szMessage;
  b.nCard = 2;
  JournalFileTrigger(&b);
  EXPECT_LT(b.nReturnCode, 0) << "index outside the journal";
  b.nScope = JOURNAL_CLOSE;
  JournalFileTrigger(&b);
  ASSERT_EQ(b.nReturnCode, 0);
  b.nScope = 9;
  JournalFileTrigger(&b);
  EXPECT_LT(b.nReturnCode, 0);

  EXPECT_TRUE(fs::exists(dir / "q7file_4242_20261218.jnl"));
  std::string j = journal();
  EXPECT_NE(j.find(" OPEN instance=17 inputs=1 outputs=2 crc="), std::string::npos) << j;
  EXPECT_NE(j.find("   IN 0 size=12 mtime=1700000000 dev=0 ino=0 name=data/in/a\\x20b\\x0A.txt crc="),
            std::string::npos)
      << j;
  EXPECT_NE(j.find("   OUT 0 state=0 onsuccess=1 flags=1 name=data/out/o.txt shadow=data/out/o.txt.shd crc="),
            std::string::npos)
      << j;
  EXPECT_NE(j.find(" UPDATE instance=17 output=1 state=5 size=-1 name=audit.log crc="), std::string::npos) << j;
  EXPECT_NE(j.find(" UPDATE instance=17 output=0 state=7 size=123456789012 name=data/out/o.txt crc="),
            std::string::npos)
      << j;
  EXPECT_NE(j.find(" UPDATE instance=17 output=0 state=7 size=-1 name=data/out/o.txt crc="), std::string::npos)
      << "a target that is not there: no size";
  EXPECT_NE(j.find(" CLOSE instance=17 crc="), std::string::npos);
  size_t lines = 0;
  for (char c : j) lines += c == '\n';
  EXPECT_EQ(lines, 8u) << "one line per record, names cannot break lines";

  // A rename about to begin names its shadow as it stands, after the name.
  const std::string shadow = (dir / "o.shd").string();
  writeFile(shadow, "12345");
  struct stat sh {};
  ASSERT_EQ(stat(shadow.c_str(), &sh), 0);
  out[0] = {"data/out/o.txt", shadow.c_str(), JOURNAL_STATE_RENAME, 1, 0};
  b.nScope = JOURNAL_UPDATE;
  b.nCard = 0;
  b.nInstance = 18;
  JournalFileTrigger(&b);
  ASSERT_EQ(b.nReturnCode, 0) << b.szMessage;
  EXPECT_NE(journal().find(" UPDATE instance=18 output=0 state=5 size=-1 name=data/out/o.txt shadowdev=" +
                           std::to_string(sh.st_dev) + " shadowino=" + std::to_string(sh.st_ino) +
                           " shadowsize=5 crc="),
            std::string::npos)
      << journal();
  struct stat st {};
  ASSERT_EQ(stat((dir / "q7file_4242_20261218.jnl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A run's check gives each shadow's length and CRC-32 once, before its first
// commit, and none for the audit log.
TEST_F(Q7FileTest, ARunsShadowsAreCheckedOnce) {
  journalTo(dir, "4243_20261218");
  writeFile(dir / "o.shd", "123456789");  // CRC-32 cbf43926
  writeFile(dir / "a.shd", "audit");
  const std::string shadow = (dir / "o.shd").string(), audit = (dir / "a.shd").string();
  JOURNALOUTPUT out[3] = {{"o.txt", shadow.c_str(), 0, 0, 0},
                          {"gone.txt", "no-such-shadow", 0, 0, 0},
                          {"audit.log", audit.c_str(), 0, 0, JOURNAL_OUT_AUDIT}};
  JB jb{0, 0, 3, nullptr, out, 0, 0};
  EXIT_CALL_BLOCK b = block();
  b.nInstance = 5;
  b.pInput = reinterpret_cast<char*>(&jb);
  for (uint16_t op : {JOURNAL_OPEN, JOURNAL_CHECK, JOURNAL_CHECK}) {
    b.nScope = op;
    JournalFileTrigger(&b);
    ASSERT_EQ(b.nReturnCode, 0) << b.szMessage;
  }
  b.nScope = JOURNAL_SYNC;
  JournalFileTrigger(&b);
  ASSERT_EQ(b.nReturnCode, 0) << b.szMessage;

  const std::string j = journal();
  EXPECT_NE(j.find("   CHECK instance=5 output=0 length=9 sum=cbf43926 crc="), std::string::npos) << j;
  size_t checks = 0;
  for (size_t at = j.find(" CHECK "); at != std::string::npos; at = j.find(" CHECK ", at + 1)) ++checks;
  EXPECT_EQ(checks, 1u) << "one check a run, none for a missing shadow or the audit log\n" << j;
}

// ---- recovery ---------------------------------------------------------------

// A run of a killed launcher with one input (deleted on success) and two
// outputs: out1.txt replaced through a rename, out2.txt appended to.
struct KilledRun {
  fs::path dir, input, out1, out2, shadow1, shadow2, kept1;
  JOURNALINPUT in[1]{};
  JOURNALOUTPUT out[2]{};
  JB jb{};
  std::string paths[5];

  // firstFlags, firstOnSuccess: out1.txt's journal flags (JOURNAL_OUT_*)
  // and its card's on-success code.
  explicit KilledRun(const fs::path& d, uint32_t firstFlags = 0, uint16_t firstOnSuccess = 0) : dir(d) {
    input = d / "in.txt";
    out1 = d / "out1.txt";
    out2 = d / "out2.txt";
    shadow1 = d / "Run_m_1_1.O1.tmp";
    shadow2 = d / "Run_m_1_1.O2.tmp";
    kept1 = d / "Run_m_1_1.K1.tmp";  // out1.txt as it was, while the run's later commits run
    writeFile(input, "order 1\n");
    writeFile(out1, "old one\n");
    writeFile(out2, "kept\n");
    writeFile(shadow1, "new one\n");
    writeFile(shadow2, std::string(100000, 'x') + "\n");
    struct stat st {};
    stat(input.c_str(), &st);
    const fs::path* all[] = {&input, &out1, &shadow1, &out2, &shadow2};
    for (int i = 0; i < 5; ++i) paths[i] = all[i]->string();
    in[0] = {paths[0].c_str(), static_cast<uint32_t>(st.st_size), 0, st.st_mtime};
    out[0] = {paths[1].c_str(), paths[2].c_str(), 0, firstOnSuccess, firstFlags};
    out[1] = {paths[3].c_str(), paths[4].c_str(), 0, 0, JOURNAL_OUT_APPEND};
    jb = JB{0, 1, 2, in, out, 1, 0};
    send(JOURNAL_OPEN);
  }
  void send(uint16_t op, uint16_t k = 0, Q7APPENDSTART* start = nullptr) {
    EXIT_CALL_BLOCK b = block();
    b.nInstance = 7;
    b.pInput = reinterpret_cast<char*>(&jb);
    b.nScope = op;
    b.nCard = static_cast<int16_t>(k);
    b.pContext = start;
    JournalFileTrigger(&b);
    ASSERT_EQ(b.nReturnCode, 0) << b.szMessage;
  }
  void state(uint16_t k, uint16_t value) {
    out[k].usState = value;
    send(JOURNAL_UPDATE, k);
  }
  // The live commit's steps, up to where the crash stops them.
  void renameFirst(bool keep = false) {
    state(0, JOURNAL_STATE_RENAME);
    if (keep) fs::create_hard_link(out1, kept1);
    fs::rename(shadow1, out1);
    state(0, JOURNAL_STATE_RENAMED);
  }
  void appendPart(size_t bytes) {
    state(1, JOURNAL_STATE_APPEND);
    const std::string data = readFile(shadow2);
    std::ofstream(out2, std::ios::app) << data.substr(0, bytes);
  }
  // The start of the append recorded at sizeBefore, as the leader of a
  // group records it for a later run of the group.
  void startAppendAt(long long sizeBefore) {
    out[1].usState = JOURNAL_STATE_APPEND;
    Q7APPENDSTART start{sizeBefore, 0, 0};
    send(JOURNAL_UPDATE, 1, &start);
  }
  void appendAll() {
    appendPart(std::string::npos);
    fs::remove(shadow2);
    state(1, JOURNAL_STATE_APPENDED);
  }
};

std::vector<int> gReports;
std::vector<std::string> gDetails;
std::vector<int32_t> gCompleted;  // the instances of the runs completed
void noteReport(int what, int instance, const char* detail) {
  gReports.push_back(what);
  gDetails.emplace_back(detail ? detail : "");
  if (what == Q7R_COMPLETED) gCompleted.push_back(instance);
}

// The launcher that wrote the journal ends: its journal's lock goes, as the
// kernel drops it at a death (the adapter starts afresh on the directory).
void ownerEnds() {
  EXIT_CALL_BLOCK b = block();
  b.pszMapName = gOwnDir.data();
  SetJournalDir(&b);
}

// Recovers the journals of the directory (after this process, their
// writer, ended), what it does noted; RecoverJournals' return code.
int recover(bool ownerEnded = true, uint32_t turnSeconds = 0, int (*stopping)() = nullptr,
            int (*access)(int, int, int*, const char*) = nullptr, uint32_t waitSeconds = 0) {
  if (ownerEnded) ownerEnds();
  Q7RECOVERY r{sizeof(Q7RECOVERY), waitSeconds, nullptr, access, noteReport, stopping, turnSeconds, 0, nullptr};
  EXIT_CALL_BLOCK b = block();
  b.pContext = &r;
  gReports.clear();
  gDetails.clear();
  gCompleted.clear();
  RecoverJournals(&b);
  return b.nReturnCode;
}

TEST_F(Q7FileTest, RecoveryCompletesWhatWasCommittedAndUndoesTheRest) {
  const std::string kNew = "new one\n", kOld = "old one\n", kAdded = std::string(100000, 'x') + "\n";
  struct Case {
    const char* name;
    std::function<void(KilledRun&)> crash;  // what the run did before the kill
    bool firstNew;                          // out1.txt holds the new data
    bool appended;                          // out2.txt holds the added data once
    bool inputKept;
    std::vector<int> reports;               // besides the journal's own line
    uint32_t firstFlags = 0;                // out1.txt's journal flags
    uint16_t firstOnSuccess = 0;            // and its card's on-success code
  } cases[] = {
      {"killed before the first commit", [](KilledRun&) {}, false, false, true, {Q7R_RUN_AGAIN}},
      {"killed between the two outputs' commits", [](KilledRun& r) { r.renameFirst(); }, true, true, false,
       {Q7R_COMMITTED, Q7R_INPUT_DELETED, Q7R_COMPLETED}},
      {"killed in the rename, after it happened",
       [](KilledRun& r) {
         r.state(0, JOURNAL_STATE_RENAME);
         fs::rename(r.shadow1, r.out1);
       },
       true, true, false, {Q7R_COMMITTED, Q7R_INPUT_DELETED, Q7R_COMPLETED}},
      {"killed in the middle of the append",
       [](KilledRun& r) {
         r.renameFirst();
         r.appendPart(32768);
       },
       true, true, false, {Q7R_CUT_BACK, Q7R_COMMITTED, Q7R_INPUT_DELETED, Q7R_COMPLETED}},
      {"killed after the append, before its shadow went",
       [](KilledRun& r) {
         r.renameFirst();
         r.appendPart(std::string::npos);
       },
       true, true, false, {Q7R_INPUT_DELETED, Q7R_COMPLETED}},
      {"killed in the middle of the only commit",
       [](KilledRun& r) {
         fs::remove(r.shadow1);  // its card kept nothing
         r.appendPart(32768);
       },
       false, false, true, {Q7R_CUT_BACK, Q7R_RUN_AGAIN}},
      {"killed after the last commit, before the input's deletion",
       [](KilledRun& r) {
         r.renameFirst();
         r.appendAll();
       },
       true, true, false, {Q7R_INPUT_DELETED, Q7R_COMPLETED}},
      {"input replaced since",
       [](KilledRun& r) {
         r.renameFirst();
         writeFile(r.input, "order 1\norder 2\n");
       },
       true, true, true, {Q7R_COMMITTED, Q7R_INPUT_CHANGED, Q7R_COMPLETED}},
      {"a commit that failed: the run failed, the one before it undone",
       [](KilledRun& r) {
         r.renameFirst(true);
         r.state(1, JOURNAL_STATE_FAILED);
       },
       false, false, true, {Q7R_UNDONE, Q7R_RUN_AGAIN}},
      {"a commit that failed, the replaced target of the one before it not kept",
       [](KilledRun& r) {
         r.renameFirst();
         r.state(1, JOURNAL_STATE_FAILED);
       },
       true, false, true, {Q7R_NOT_UNDOABLE, Q7R_RUN_AGAIN}},
      {"a commit that cannot be made now: the one before it undone",
       [](KilledRun& r) {
         r.renameFirst(true);
         fs::remove(r.out2);
         fs::create_directory(r.out2);
       },
       false, false, true, {Q7R_UNDONE, Q7R_NOT_COMPLETED}},
      {"an append complete before the crash, undone when the next commit cannot be made",
       [](KilledRun& r) {
         r.out[0].usState = JOURNAL_STATE_RENAME;  // out1.txt's commit comes last
         r.appendPart(std::string::npos);
         fs::remove(r.out1);
         fs::create_directory(r.out1);
       },
       false, false, true, {Q7R_UNDONE, Q7R_NOT_COMPLETED}},
      {"the run closed its journal", [](KilledRun& r) { r.send(JOURNAL_CLOSE); }, false, false, true, {}},
      // Shadows reach the disk with their commit, not before: a power cut may
      // take a part of one that a later commit of the run had not reached.
      {"shadows checked, killed between the two outputs' commits",
       [](KilledRun& r) {
         r.send(JOURNAL_CHECK);
         r.renameFirst();
       },
       true, true, false, {Q7R_COMMITTED, Q7R_INPUT_DELETED, Q7R_COMPLETED}},
      {"the later commit's shadow unlike its check: never appended, the one before it undone",
       [](KilledRun& r) {
         r.send(JOURNAL_CHECK);
         r.renameFirst(true);
         writeFile(r.shadow2, std::string(50000, 'x'));
       },
       false, false, true, {Q7R_UNDONE, Q7R_NOT_COMPLETED}},
      {"a whole append whose shadow a power cut took a part of: told by the check, complete",
       [](KilledRun& r) {
         r.send(JOURNAL_CHECK);
         r.renameFirst();
         r.appendPart(std::string::npos);
         writeFile(r.shadow2, "");
       },
       true, true, false, {Q7R_INPUT_DELETED, Q7R_COMPLETED}},
      {"a part of an append, its shadow damaged too: cut back, never appended again, all undone",
       [](KilledRun& r) {
         r.send(JOURNAL_CHECK);
         r.renameFirst(true);
         r.appendPart(32768);
         writeFile(r.shadow2, std::string(100001, 'y'));
       },
       false, false, true, {Q7R_CUT_BACK, Q7R_UNDONE, Q7R_NOT_COMPLETED}},
      {"shadows checked, killed in the rename after it happened",
       [](KilledRun& r) {
         r.send(JOURNAL_CHECK);
         r.state(0, JOURNAL_STATE_RENAME);
         fs::rename(r.shadow1, r.out1);
       },
       true, true, false, {Q7R_COMMITTED, Q7R_INPUT_DELETED, Q7R_COMPLETED}},
      {"a rename made whose file a power cut took a part of: the replaced target put back",
       [](KilledRun& r) {
         r.send(JOURNAL_CHECK);
         r.state(0, JOURNAL_STATE_RENAME);
         fs::create_hard_link(r.out1, r.kept1);
         fs::rename(r.shadow1, r.out1);
         std::fstream(r.out1, std::ios::in | std::ios::out) << "NEW";  // in place, as long as it was
       },
       false, false, true, {Q7R_UNDONE, Q7R_NOT_COMPLETED}},
      // A check goes to the journal with its run's next record: the records
      // of other runs in between take none of it.
      {"the later commit's shadow unlike its check, other runs' records after the check: never appended",
       [](KilledRun& r) {
         r.send(JOURNAL_CHECK);
         EXIT_CALL_BLOCK b = block();
         b.nInstance = 8;
         b.pInput = reinterpret_cast<char*>(&r.jb);
         for (uint16_t op : {JOURNAL_OPEN, JOURNAL_CLOSE}) {
           b.nScope = op;
           JournalFileTrigger(&b);
           ASSERT_EQ(b.nReturnCode, 0) << b.szMessage;
         }
         r.renameFirst(true);
         writeFile(r.shadow2, std::string(50000, 'x'));
       },
       false, false, true, {Q7R_UNDONE, Q7R_NOT_COMPLETED}},
      {"the later commit's shadow as long as its check, other bytes: never appended",
       [](KilledRun& r) {
         r.send(JOURNAL_CHECK);
         r.renameFirst(true);
         writeFile(r.shadow2, std::string(100001, '\0'));
       },
       false, false, true, {Q7R_UNDONE, Q7R_NOT_COMPLETED}},
      // Another launcher's sweep sharing the directory takes shadows whose
      // journal it does not read: a shadow gone is no proof of its rename.
      {"a rename's shadow taken by another launcher's sweep before the rename",
       [](KilledRun& r) {
         fs::create_hard_link(r.out1, r.kept1);
         r.state(0, JOURNAL_STATE_RENAME);
         fs::remove(r.shadow1);
       },
       false, false, true, {Q7R_NOT_COMPLETED}},
      {"an append made, then the next rename's shadow swept before the rename: the append undone",
       [](KilledRun& r) {
         r.appendPart(std::string::npos);
         fs::remove(r.shadow2);
         r.state(0, JOURNAL_STATE_RENAME);
         fs::remove(r.shadow1);
       },
       false, false, true, {Q7R_UNDONE, Q7R_NOT_COMPLETED}},
      {"an appending output's target made by its rename, appended to by another since",
       [](KilledRun& r) {
         fs::remove(r.out2);
         r.state(1, JOURNAL_STATE_RENAME);
         fs::rename(r.shadow2, r.out2);
         std::ofstream(r.out2, std::ios::app) << "someone else's\n";
       },
       true, true, false, {Q7R_COMMITTED, Q7R_INPUT_DELETED, Q7R_COMPLETED}},
      {"killed after the append's record, before any of its data",
       [](KilledRun& r) {
         r.renameFirst();
         r.appendPart(0);
       },
       true, true, false, {Q7R_COMMITTED, Q7R_INPUT_DELETED, Q7R_COMPLETED}},
      {"killed in a group before its append began, an earlier one cut short",
       [](KilledRun& r) {
         r.renameFirst();
         // Recorded after an earlier run's append of 1000 bytes that the
         // crash cut short and recovery cut back.
         r.startAppendAt(static_cast<long long>(fs::file_size(r.out2)) + 1000);
       },
       true, true, false, {Q7R_COMMITTED, Q7R_INPUT_DELETED, Q7R_COMPLETED}},
      {"killed after the target was handed on, another's append after it: complete",
       [](KilledRun& r) {
         r.renameFirst();
         r.appendPart(std::string::npos);
         std::ofstream(r.out2, std::ios::app) << "someone else's\n";
       },
       true, true, false, {Q7R_INPUT_DELETED, Q7R_COMPLETED}},
      {"appended to by another since the crash: not undone",
       [](KilledRun& r) {
         r.renameFirst();
         r.appendPart(32768);
         std::ofstream(r.out2, std::ios::app) << "someone else's\n";
       },
       true, false, true, {Q7R_NOT_UNDONE, Q7R_NOT_UNDOABLE, Q7R_NOT_COMPLETED}},
      {"a commit not begun that only its shadow makes, the shadow swept after the append: the append undone",
       [](KilledRun& r) {
         r.appendPart(std::string::npos);
         fs::remove(r.shadow2);
         fs::remove(r.shadow1);
       },
       false, false, true, {Q7R_UNDONE, Q7R_NOT_COMPLETED}, JOURNAL_OUT_RUN},
      {"kept when not empty, not begun, holding data at the check, swept after the append: the append undone",
       [](KilledRun& r) {
         r.send(JOURNAL_CHECK);
         r.appendPart(std::string::npos);
         fs::remove(r.shadow2);
         fs::remove(r.shadow1);
       },
       false, false, true, {Q7R_UNDONE, Q7R_NOT_COMPLETED}, JOURNAL_OUT_RUN, 2},
      {"kept when not empty, empty at the check and removed by the run: completed",
       [](KilledRun& r) {
         writeFile(r.shadow1, "");
         r.send(JOURNAL_CHECK);
         fs::remove(r.shadow1);
         r.appendAll();
       },
       false, true, false, {Q7R_INPUT_DELETED, Q7R_COMPLETED}, JOURNAL_OUT_RUN, 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = dir / std::to_string(n);
    fs::create_directories(d);
    const std::string tag = "_4242" + std::to_string(1700000000 + n++) + "_";
    journalTo(d, tag.c_str());
    KilledRun run(d, c.firstFlags, c.firstOnSuccess);
    c.crash(run);
    const std::string out2Before = readFile(run.out2);

    ASSERT_EQ(recover(), 0);

    if (!fs::is_directory(run.out1)) {
      EXPECT_EQ(readFile(run.out1), c.firstNew ? kNew : kOld);
    }
    if (fs::is_directory(run.out2)) {
    } else if (std::string(c.name).find("another") != std::string::npos)
      EXPECT_EQ(readFile(run.out2), out2Before);
    else
      EXPECT_EQ(readFile(run.out2), c.appended ? "kept\n" + kAdded : std::string("kept\n"));
    EXPECT_EQ(fs::exists(run.input), c.inputKept);
    std::vector<int> expected = c.reports;
    expected.push_back(Q7R_JOURNAL);
    EXPECT_EQ(gReports, expected);
    EXPECT_FALSE(fs::exists(d / ("q7file_" + tag + ".jnl"))) << "recovered journals go";
    EXPECT_FALSE(fs::exists(run.kept1)) << "a kept target is put back or goes";
  }
}

// What the registry does while the recovery holds a target (the file-access
// control's commands: 2 exclusive, 3 release; 4 granted).
KilledRun* gHeldRun = nullptr;
int grantAfterSweep(int, int command, int* result, const char*) {
  // Another launcher's sweep takes the shadow while the target is waited for.
  if (command == 2 && gHeldRun) fs::remove(gHeldRun->shadow2);
  *result = 4;
  return 0;
}
int neverGrant(int, int command, int* result, const char*) {
  *result = command == 2 ? 1 : 4;
  return 0;
}
int alwaysGrant(int, int, int* result, const char*) {
  *result = 4;
  return 0;
}

// A complete append whose shadow another launcher's sweep takes while the
// recovery waits for the target counts as made, as one whose shadow went
// before; a target the registry does not grant, or that another process
// keeps locked, within the wait (or until a stop) leaves the whole journal
// to the next recovery (-6), nothing of it done and the input kept, and
// that recovery completes the run once.
TEST_F(Q7FileTest, ARecoveryNeverGuessesAtACommitItCannotLookAt) {
  const std::string kAdded = std::string(100000, 'x') + "\n";
  // Killed after its append, before the append's shadow went.
  struct Appended : KilledRun {
    explicit Appended(const fs::path& d) : KilledRun(d) {
      renameFirst();
      appendPart(std::string::npos);
    }
  };
  {
    SCOPED_TRACE("shadow swept while the target is waited for");
    fs::create_directories(dir / "swept");
    journalTo(dir / "swept", "_5353" "1700000000_");
    Appended run(dir / "swept");
    gHeldRun = &run;
    EXPECT_EQ(recover(true, 0, nullptr, grantAfterSweep), 0);
    gHeldRun = nullptr;
    EXPECT_EQ(readFile(run.out2), "kept\n" + kAdded);
    EXPECT_FALSE(fs::exists(run.input));
    EXPECT_EQ(gReports, (std::vector<int>{Q7R_INPUT_DELETED, Q7R_COMPLETED, Q7R_JOURNAL}));
  }
  const struct {
    const char* name;
    int (*access)(int, int, int*, const char*);
    bool locked;  // another process holds the target's flock
    uint32_t waitSeconds;
    int (*stopping)();
    const char* why;
    std::vector<int> reports;
  } unheld[] = {
      {"target never granted", neverGrant, false, 0, nullptr, "the registry does not grant it", {Q7R_KEPT}},
      {"target locked by another process for the whole wait", nullptr, true, 1, nullptr,
       "another process holds it locked", {Q7R_TARGET_WAITING, Q7R_KEPT}},
      {"target locked, the launcher asked to stop meanwhile", alwaysGrant, true, 600, [] { return 1; },
       "another process holds it locked", {Q7R_KEPT}},
  };
  int n = 0;
  for (const auto& c : unheld) {
    SCOPED_TRACE(c.name);
    const fs::path d = dir / ("unheld" + std::to_string(n));
    fs::create_directories(d);
    const std::string tag = "_5454" + std::to_string(1700000000 + n++) + "_";
    journalTo(d, tag.c_str());
    Appended run(d);
    const fs::path journal = d / ("q7file_" + tag + ".jnl");
    const std::string before = readFile(journal);
    const int holder = open(run.out2.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    if (c.locked) {
      ASSERT_EQ(flock(holder, LOCK_EX), 0);
    }
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(recover(true, 0, c.stopping, c.access, c.waitSeconds), -6);
    // A stop ends the wait long before its 600 s.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(120));
    close(holder);
    EXPECT_EQ(gReports, c.reports);
    EXPECT_EQ(gDetails.back(), journal.string() + " is kept: " + run.out2.string() + ": " + c.why);
    EXPECT_EQ(readFile(journal), before) << "kept whole";
    EXPECT_EQ(readFile(run.out2), "kept\n" + kAdded);
    EXPECT_TRUE(fs::exists(run.input));
    EXPECT_TRUE(fs::exists(run.shadow2));

    EXPECT_EQ(recover(false, 0, nullptr, alwaysGrant), 0);
    EXPECT_EQ(readFile(run.out2), "kept\n" + kAdded);
    EXPECT_FALSE(fs::exists(run.input));
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(gReports, (std::vector<int>{Q7R_INPUT_DELETED, Q7R_COMPLETED, Q7R_JOURNAL}));
  }
}

// A journal cut by the crash is read up to its last whole record; a damaged
// record ends it too.  The journal of a launcher that still runs is not
// touched.
TEST_F(Q7FileTest, RecoveryReadsUpToTheLastWholeRecordAndOnlyEndedLaunchers) {
  struct {
    const char* name;
    size_t keep;    // bytes of the journal kept after its updates (npos: all)
    bool damage;    // a byte of the last record changed
    bool stale;
    bool completed;
  } cases[] = {
      {"whole", std::string::npos, false, true, true},
      {"an update cut in half", 0, false, true, false},
      {"an update damaged", std::string::npos, true, true, false},
      {"its launcher still runs", std::string::npos, false, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = dir / std::to_string(n);
    fs::create_directories(d);
    const std::string tag = "_4343" + std::to_string(1700000000 + n++) + "_";
    journalTo(d, tag.c_str());
    KilledRun run(d);
    const fs::path j = d / ("q7file_" + tag + ".jnl");
    const auto opened = fs::file_size(j);
    run.renameFirst();  // without its updates the rename is not seen: the run runs again
    const std::string all = readFile(j);
    std::string text = all;
    if (c.keep != std::string::npos) text = all.substr(0, opened + (all.size() - opened) / 4);
    if (c.damage) text[opened + 40] ^= 1;
    writeFile(j, text);

    recover(c.stale);
    EXPECT_EQ(fs::exists(run.input), !c.completed);
    EXPECT_EQ(fs::exists(j), !c.stale);
    if (c.stale) {
      EXPECT_EQ(gReports.back(), Q7R_JOURNAL);
    }
  }
}

// A launcher that runs for months: its journal, grown past 1 MiB, is
// written anew with the runs still open, and these stay recoverable.
TEST_F(Q7FileTest, AGrownJournalKeepsOnlyItsOpenRuns) {
  journalTo(dir, "_4444" "1700000000_");
  KilledRun open(dir);  // stays open throughout
  open.send(JOURNAL_CHECK);  // its check waits for its next record, past the rewrites
  const std::string name = (dir / std::string(200, 'n')).string();
  JOURNALINPUT in[1] = {{name.c_str(), 1, 0, 1}};
  JOURNALOUTPUT out[1] = {{name.c_str(), name.c_str(), 0, 0, 0}};
  JB jb{0, 1, 1, in, out, 1, 0};
  const fs::path j = dir / "q7file__44441700000000_.jnl";
  uintmax_t largest = 0, size = 0;
  for (int i = 0; i < 10000 && size >= largest; ++i) {
    EXIT_CALL_BLOCK b = block();
    b.nInstance = 1000 + i;
    b.pInput = reinterpret_cast<char*>(&jb);
    for (uint16_t op : {JOURNAL_OPEN, JOURNAL_CLOSE}) {
      b.nScope = op;
      JournalFileTrigger(&b);
      ASSERT_EQ(b.nReturnCode, 0) << b.szMessage;
    }
    largest = std::max(largest, size);
    size = fs::file_size(j);
  }
  EXPECT_LE(largest, (1u << 20) + 4096);
  EXPECT_LT(size, 4096u) << "the open run's records only";
  open.renameFirst();
  const std::string written = readFile(j);
  const size_t check = written.find("   CHECK instance=7 output=1 length=100001 ");
  EXPECT_NE(check, std::string::npos) << written;
  EXPECT_LT(check, written.find(" UPDATE instance=7 output=0 state=5 ")) << written;
  recover();
  EXPECT_EQ(gReports, (std::vector<int>{Q7R_COMMITTED, Q7R_INPUT_DELETED, Q7R_COMPLETED, Q7R_JOURNAL}));
  EXPECT_FALSE(fs::exists(open.input));
}

// A launcher runs while it holds its journal's lock, whatever its process
// id looks like: its journal is left alone while it lives, and recovered
// once it has died, before its parent has reaped it.
TEST_F(Q7FileTest, AJournalIsRecoveredOnceItsWriterDiedEvenUnreaped) {
  int ready[2], never[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(never), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    journalTo(dir, "_4646" "1700000000_");
    KilledRun run(dir);
    run.renameFirst();
    char c = 1;
    if (write(ready[1], &c, 1) != 1 || read(never[0], &c, 1) < 0) _exit(1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  const fs::path j = dir / "q7file__46461700000000_.jnl";
  ASSERT_TRUE(fs::exists(j));
  journalTo(dir, "_4747" "1700000000_");
  EXPECT_EQ(recover(false), 0);
  EXPECT_EQ(gReports, std::vector<int>{}) << "its writer runs";
  EXPECT_TRUE(fs::exists(j));

  ASSERT_EQ(kill(writer, SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(writer), &info, WEXITED | WNOWAIT), 0);  // a zombie now
  EXPECT_NE(readFile("/proc/" + std::to_string(writer) + "/stat").find(") Z "), std::string::npos);
  EXPECT_EQ(recover(false), 0);
  EXPECT_EQ(gReports, (std::vector<int>{Q7R_COMMITTED, Q7R_INPUT_DELETED, Q7R_COMPLETED, Q7R_JOURNAL}));
  EXPECT_FALSE(fs::exists(j));
  EXPECT_FALSE(fs::exists(dir / "in.txt"));
  waitpid(writer, nullptr, 0);
  for (int fd : {ready[0], ready[1], never[0], never[1]}) close(fd);
}

// Another process recovering the directory's journals is waited for, up
// to the bound and no longer than until the launcher is asked to stop;
// every journal it leaves is then this pass's.
int gOtherPass = -1;
TEST_F(Q7FileTest, AnotherRecoveryOfTheDirectoryIsWaitedFor) {
  journalTo(dir, "_4848" "1700000000_");
  KilledRun run(dir);
  run.renameFirst();
  const fs::path j = dir / "q7file__48481700000000_.jnl";
  gOtherPass = open((dir / "q7file.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(gOtherPass, LOCK_EX), 0);

  EXPECT_EQ(recover(true, 0), -4) << "waited in vain";
  EXPECT_EQ(gReports, std::vector<int>{Q7R_WAITING});
  EXPECT_EQ(recover(false, 3600, [] { return 1; }), -5) << "asked to stop";
  EXPECT_TRUE(fs::exists(j));
  EXPECT_TRUE(fs::exists(run.input));

  // The other pass ends while this one waits.
  EXPECT_EQ(recover(false, 3600,
                    [] {
                      if (gOtherPass >= 0) close(gOtherPass);
                      gOtherPass = -1;
                      return 0;
                    }),
            0);
  EXPECT_EQ(gReports, (std::vector<int>{Q7R_WAITING, Q7R_COMMITTED, Q7R_INPUT_DELETED, Q7R_COMPLETED, Q7R_JOURNAL}));
  EXPECT_FALSE(fs::exists(run.input));
}

// Recovery acts only on journals of this user that nobody else could have
// written; a directory that others can write holds no journal at all.
TEST_F(Q7FileTest, JournalsOthersCouldHaveWrittenAreLeftAlone) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* why;
  } cases[] = {
      {"another user's", [](const fs::path& j) { ASSERT_EQ(chown(j.c_str(), 65534, 65534), 0); },
       "it belongs to user 65534"},
      {"writable by others", [](const fs::path& j) { ASSERT_EQ(chmod(j.c_str(), 0666), 0); },
       "other users can write it (mode 0666)"},
      {"writable by its group", [](const fs::path& j) { ASSERT_EQ(chmod(j.c_str(), 0660), 0); },
       "other users can write it (mode 0660)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (geteuid() != 0 && std::string(c.name) == "another user's") continue;  // chown needs root
    const fs::path d = dir / std::to_string(n);
    fs::create_directories(d);
    const std::string tag = "_5050" + std::to_string(1700000000 + n++) + "_";
    journalTo(d, tag.c_str());
    KilledRun run(d);
    run.renameFirst();
    ownerEnds();
    const fs::path j = d / ("q7file_" + tag + ".jnl");
    c.plant(j);
    EXPECT_EQ(recover(false), 0);
    EXPECT_EQ(gReports, std::vector<int>{Q7R_NOT_OURS});
    ASSERT_EQ(gDetails.size(), 1u);
    EXPECT_EQ(gDetails[0], j.string() + ": " + c.why);
    EXPECT_TRUE(fs::exists(j));
    EXPECT_TRUE(fs::exists(run.input));
  }

  const struct {
    const char* name;
    mode_t mode;
    uid_t owner;
    const char* why;
  } dirs[] = {
      {"writable by all", 0777, 0, "other users can write it (mode 0777)"},
      {"writable by all, sticky", 01777, 0, "other users can write it (mode 1777)"},
      {"writable by its group", 0770, 0, "other users can write it (mode 0770)"},
      {"another user's", 0755, 65534, "another user can write it: it belongs to user 65534"},
  };
  for (const auto& c : dirs) {
    SCOPED_TRACE(c.name);
    if (geteuid() != 0 && c.owner != 0) continue;
    const fs::path d = dir / ("d" + std::to_string(n++));
    fs::create_directories(d);
    ASSERT_EQ(chmod(d.c_str(), c.mode), 0);
    if (c.owner != 0) {
      ASSERT_EQ(chown(d.c_str(), c.owner, c.owner), 0);
    }
    std::string text = d.string();
    EXIT_CALL_BLOCK b = block();
    b.pszMapName = text.data();
    SetJournalDir(&b);
    EXPECT_EQ(b.nReturnCode, -2);
    EXPECT_STREQ(b.szMessage, c.why);
  }
  // One that became so after the start is not recovered either.
  const fs::path d = dir / "later";
  fs::create_directories(d);
  journalTo(d, "_5151" "1700000000_");
  ASSERT_EQ(chmod(d.c_str(), 0777), 0);
  EXPECT_EQ(recover(false), -3);
}

// A journal whose directory was removed while the launcher runs is made
// again at the next record, with the runs still open, and the launcher
// hears of it once; a crash after that is recovered.
TEST_F(Q7FileTest, AJournalRemovedWithItsDirectoryIsMadeAgain) {
  const fs::path d = dir / "journal";
  fs::create_directories(d);
  journalTo(d, "_5252" "1700000000_");
  KilledRun run(dir);
  fs::remove_all(d);
  EXIT_CALL_BLOCK b = block();
  b.nInstance = 7;
  b.pInput = reinterpret_cast<char*>(&run.jb);
  b.nScope = JOURNAL_UPDATE;
  run.out[0].usState = JOURNAL_STATE_RENAME;
  JournalFileTrigger(&b);
  EXPECT_EQ(b.nReturnCode, 1);
  EXPECT_STREQ(b.szMessage, "the journal was no longer there and is made again");
  struct stat st {};
  ASSERT_EQ(stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "for this user only";
  fs::rename(run.shadow1, run.out1);
  run.state(0, JOURNAL_STATE_RENAMED);  // said once: this one is plain
  std::string j;
  for (const auto& e : fs::directory_iterator(d))
    if (e.path().extension() == ".jnl") j = readFile(e.path());
  EXPECT_NE(j.find(" OPEN instance=7 inputs=1 outputs=2 crc="), std::string::npos) << j;

  EXPECT_EQ(recover(), 0);
  EXPECT_EQ(gReports, (std::vector<int>{Q7R_COMMITTED, Q7R_INPUT_DELETED, Q7R_COMPLETED, Q7R_JOURNAL}));
  EXPECT_FALSE(fs::exists(run.input));
  EXPECT_EQ(readFile(run.out1), "new one\n");
}

// The journal made at the launcher's start is locked and empty, and the
// first run's records go into it; a journal that cannot be made says why,
// and the first record tries again.
TEST_F(Q7FileTest, AJournalMadeBeforeTheFirstRecordTakesItsRecords) {
  const fs::path d = dir / "journal";
  fs::create_directories(d);
  journalTo(d, "_6161" "1700000000_");
  fs::remove_all(d);
  EXIT_CALL_BLOCK b = block();
  OpenJournal(&b);
  EXPECT_EQ(b.nReturnCode, -1);
  EXPECT_STREQ(b.szMessage, "journal not made: No such file or directory");

  fs::create_directories(d);
  b = block();
  OpenJournal(&b);
  ASSERT_EQ(b.nReturnCode, 0) << b.szMessage;
  const fs::path made = d / "q7file__61611700000000_.jnl";
  ASSERT_TRUE(fs::exists(made));
  EXPECT_EQ(fs::file_size(made), 0u);
  const int other = open(made.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "made locked";
  close(other);

  JOURNALINPUT in[1] = {{"data/in/a.txt", 3, 0, 1700000000}};
  JOURNALOUTPUT out[1] = {{"data/out/o.txt", "data/out/o.txt.shd", 0, 1, JOURNAL_OUT_APPEND}};
  JB jb{0, 1, 1, in, out, 0, 0};
  b = block();
  b.nInstance = 5;
  b.pInput = reinterpret_cast<char*>(&jb);
  b.nScope = JOURNAL_OPEN;
  JournalFileTrigger(&b);
  ASSERT_EQ(b.nReturnCode, 0) << b.szMessage;
  EXPECT_NE(readFile(made).find(" OPEN instance=5 inputs=1 outputs=1 crc="), std::string::npos) << readFile(made);
  EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator{}), 1) << "one journal";
}

// Runs on many threads at once, each waiting for the disk to have the
// record that begins its append, while the journal is written anew past
// 1 MiB again and again: every record is written and waited for, and the
// journal then holds, whole, exactly the runs still open.
TEST_F(Q7FileTest, RunsAtOnceWaitForTheDiskTogetherAcrossRewrites) {
  journalTo(dir, "_4545" "1700000000_");
  const std::string name = (dir / std::string(200, 'n')).string();
  constexpr int kThreads = 8, kRuns = 300;
  std::atomic<int> failed{0};
  auto runs = [&](int t) {
    JOURNALINPUT in[1] = {{name.c_str(), 1, 0, 1}};
    JOURNALOUTPUT out[1] = {{name.c_str(), name.c_str(), 0, 0, JOURNAL_OUT_APPEND}};
    JB jb{0, 1, 1, in, out, 1, 0};
    for (int k = 0; k < kRuns; ++k) {
      EXIT_CALL_BLOCK b = block();
      b.nInstance = t * 100000 + k;
      b.pInput = reinterpret_cast<char*>(&jb);
      b.nScope = JOURNAL_OPEN;
      JournalFileTrigger(&b);
      failed += b.nReturnCode != 0;
      out[0].usState = JOURNAL_STATE_APPEND;
      Q7APPENDSTART start{k, 0, 0};
      b.pContext = &start;
      b.nScope = JOURNAL_UPDATE;
      JournalFileTrigger(&b);
      failed += b.nReturnCode != 0;
      b.pContext = nullptr;
      if (k + 1 == kRuns) break;  // the last run of each thread stays open
      b.nScope = JOURNAL_CLOSE;
      JournalFileTrigger(&b);
      failed += b.nReturnCode != 0;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(runs, t);
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LT(fs::file_size(dir / "q7file__45451700000000_.jnl"), 1u << 21) << "written anew";

  ASSERT_EQ(recover(), 0);
  std::sort(gCompleted.begin(), gCompleted.end());
  std::vector<int32_t> open;
  for (int t = 0; t < kThreads; ++t) open.push_back(t * 100000 + kRuns - 1);
  EXPECT_EQ(gCompleted, open);
}

TEST_F(Q7FileTest, RefusalsAndDeletes) {
  EXIT_CALL_BLOCK b = block();
  std::string missing = (dir / "nope").string();
  b.pszMapName = missing.data();
  SetJournalDir(&b);
  EXPECT_LT(b.nReturnCode, 0);
  EXPECT_STRNE(b.szMessage, "");
  if (geteuid() != 0) {  // root writes anywhere
    fs::create_directories(dir / "ro");
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    std::string ro = (dir / "ro").string();
    b = block();
    b.pszMapName = ro.data();
    SetJournalDir(&b);
    EXPECT_LT(b.nReturnCode, 0) << "a directory that cannot be written";
  }
  b = block();
  JournalFileTrigger(&b);
  EXPECT_LT(b.nReturnCode, 0) << "no journal block";
  b = block();
  SetQ7FileExtras(&b);
  EXPECT_LT(b.nReturnCode, 0);
  b = block();
  RecoverJournals(&b);
  EXPECT_LT(b.nReturnCode, 0) << "no recovery settings";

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
