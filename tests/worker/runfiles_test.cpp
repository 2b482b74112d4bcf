// Run files, shadow files, commit, rollback, backup and deletion of a map
// run's cards, on a hand-built run with real files in a temporary directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "quorcard.h"
#include "quorio.h"

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A run with `inputs` input and `outputs` output file cards, each with an
// I/O slot, in a fresh temporary directory holding the map.
struct RunFixture : ::testing::Test {
  fs::path dir;
  MAPSTORUN* run = nullptr;
  std::vector<CARDINFO> cards;
  std::vector<CARDSTATE> states;
  std::vector<IOSLOT> slots;
  IOFUNCTABLE table{};
  IOSTATE state{};

  void SetUp() override {
    char tmpl[] = "/tmp/runfilesXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fs::create_directory(dir / "maps");
    run = static_cast<MAPSTORUN*>(std::calloc(1, sizeof(MAPSTORUN)));
    std::snprintf(run->szMapPath, sizeof run->szMapPath, "%s/maps/orders.kvb", dir.c_str());
    gsUse83Names = 0;
  }
  void TearDown() override {
    chdir("/");
    if (run) {
      FreeMaskedAliasesCommandLines(run);
      for (auto& cs : states) std::free(cs.pszText);
      std::free(run->pszAuditTemp);
      std::free(run);
    }
    fs::remove_all(dir);
  }

  void makeCards(int inputs, int outputs) {
    cards.assign(inputs + outputs, CARDINFO{});
    states.assign(inputs + outputs, CARDSTATE{});
    slots.assign(inputs + outputs + 1, IOSLOT{});
    for (int i = 0; i < inputs + outputs; ++i) {
      const bool in = i < inputs;
      cards[i].bFlags = in ? CARDFLAG_INPUT : 0;
      std::string name = (dir / (std::string(in ? "in" : "out") + std::to_string(i) + ".txt")).string();
      std::snprintf(cards[i].szSource, sizeof cards[i].szSource, "%s", name.c_str());
      states[i].bInput = in;
      states[i].nCard = in ? i : i - inputs;
      states[i].wScope = CARD_SCOPE_MAP;
      states[i].nSlot = i + 1;
      states[i].wJournal = 0xFFFF;
      slots[i + 1].bInput = in;
      slots[i + 1].hFile = -1;
      slots[i + 1].wOrigType = IOTYPE_CARD;
    }
    run->loadOptions.pCards = cards.data();
    run->loadOptions.nCards = inputs + outputs;
    run->nInputCards = inputs;
    run->pCardStates = states.data();
    table.pIOState = &state;
    table.lpfnRename = quorRename;
    state.pTable = &table;
    state.pRun = run;
    state.pSlots = slots.data();
    state.wSlots = static_cast<uint16_t>(slots.size());
    ASSERT_EQ(GotoMapDirectory(run), 1);
  }
  CARDSTATE& out(int k) { return states[run->nInputCards + k]; }
  CARDINFO& outCard(int k) { return cards[run->nInputCards + k]; }
  IOSLOT& outSlot(int k) { return slots[run->nInputCards + k + 1]; }
};

TEST(RunFileNames, WorkFileCodesAndElapsedTimes) {
  struct {
    int index;
    const char* code;
  } codes[] = {{0, "01"}, {8, "09"}, {98, "99"}, {99, "00"}, {100, "0A"}, {126, "1A"}, {151, "1Z"}};
  for (auto& c : codes) {
    char out[3];
    WorkFileCode(c.index, out);
    EXPECT_STREQ(out, c.code) << c.index;
  }
  struct {
    uint32_t ms;
    const char* text;
  } times[] = {{7, "0.007"}, {56, "0.056"}, {1234, "1.234"}, {0, "0.000"}, {60000, "60.000"}};
  for (auto& t : times) {
    char out[32];
    GetTimeBuf(nullptr, out, 0, t.ms);
    EXPECT_STREQ(out, t.text) << t.ms;
  }
}

TEST(RunFileNames, SplitPath) {
  char drive[SPLITPATH_PART], d[SPLITPATH_PART], n[SPLITPATH_PART], e[SPLITPATH_PART];
  _splitpath("/a/b.c/orders.kvb", drive, d, n, e);
  EXPECT_STREQ(drive, "");
  EXPECT_STREQ(d, "/a/b.c/");
  EXPECT_STREQ(n, "orders");
  EXPECT_STREQ(e, ".kvb");
  _splitpath("plain", drive, d, n, e);
  EXPECT_STREQ(d, "");
  EXPECT_STREQ(n, "plain");
  EXPECT_STREQ(e, "");
  _splitpath("/x/y.tar.gz", nullptr, nullptr, n, e);
  EXPECT_STREQ(n, "y.tar");
  EXPECT_STREQ(e, ".gz");
  // Parts longer than their buffers are cut, never written past them.
  const std::string longDir = "/" + std::string(400, 'd') + "/";
  const std::string longName = std::string(300, 'n');
  _splitpath((longDir + longName + "." + std::string(300, 'e')).c_str(), drive, d, n, e);
  EXPECT_EQ(std::string(d), longDir.substr(0, SPLITPATH_PART - 1));
  EXPECT_EQ(std::string(n), longName.substr(0, SPLITPATH_PART - 1));
  EXPECT_EQ(std::strlen(e), SPLITPATH_PART - 1u);
}

TEST_F(RunFixture, MapDirectoryAndRunNamesAreAbsolute) {
  makeCards(1, 1);
  EXPECT_EQ(std::string(run->szMapDir), (dir / "maps").string());
  EXPECT_STREQ(run->szMapName, "orders");
  EXPECT_EQ(fs::current_path(), dir / "maps");

  // A relative map path: the directory is made absolute.
  chdir(dir.c_str());
  std::snprintf(run->szMapPath, sizeof run->szMapPath, "maps/orders.kvb");
  ASSERT_EQ(GotoMapDirectory(run), 1);
  EXPECT_EQ(std::string(run->szMapDir), (dir / "maps").string());

  // A path without a directory part is refused.
  MAPSTORUN* bare = static_cast<MAPSTORUN*>(std::calloc(1, sizeof(MAPSTORUN)));
  std::snprintf(bare->szMapPath, sizeof bare->szMapPath, "orders.kvb");
  EXPECT_EQ(GotoMapDirectory(bare), 0);
  std::free(bare);

  // Work directory relative to the map directory, trace naming a directory,
  // audit naming a file that does not exist.
  fs::create_directory(dir / "maps" / "traces");
  std::snprintf(run->szWorkName, sizeof run->szWorkName, "work");
  std::snprintf(run->szTracePath, sizeof run->szTracePath, "traces");
  std::snprintf(run->szAuditPath, sizeof run->szAuditPath, "%s/audit/orders.audit", dir.c_str());
  run->exeOpts.bTrace = 1;
  run->nAuditSummary = 1;
  run->nUnique = 17;
  ASSERT_EQ(FixDirectories(run), 1);
  EXPECT_EQ(std::string(run->szWorkName), (dir / "maps" / "work" / "orders.").string());
  EXPECT_EQ(std::string(run->szTracePath), (dir / "maps" / "traces" / "orders.mtr").string());
  EXPECT_EQ(std::string(run->szAuditPath), (dir / "audit" / "orders.audit").string());
  std::string runName = run->szRunName;
  EXPECT_EQ(runName.rfind((dir / "maps").string() + "/Quo_orders", 0), 0u) << runName;
  EXPECT_NE(runName.find("17.hfn"), std::string::npos);
  ASSERT_NE(run->pszAuditTemp, nullptr);  // summary 1, not appended: through a temporary file
  EXPECT_EQ(run->pszAuditTemp[0], '/');
  EXPECT_EQ(run->loadOptions.pszWorkPrefix, run->szWorkName);
  EXPECT_EQ(run->loadOptions.pszRunName, run->szRunName);

  // Work files kept in memory: no prefix handed to the engine.
  run->bWorkMemory = 1;
  ASSERT_EQ(FixDirectories(run), 1);
  EXPECT_EQ(run->loadOptions.pszWorkPrefix, nullptr);
}

TEST_F(RunFixture, NamesThatDoNotFitFailTheRun) {
  makeCards(0, 1);
  std::string longDir(240, 'w');
  std::snprintf(run->szWorkName, sizeof run->szWorkName, "%s", longDir.c_str());
  EXPECT_EQ(FixDirectories(run), 0);
}

TEST_F(RunFixture, ShortShadowNamesNeverCollide) {
  makeCards(0, 3);
  gsUse83Names = 1;
  run->nUnique = 0x12345;
  writeFile(dir / "O0312345.tmp", "someone else's");
  ASSERT_EQ(CheckForShadowFile(run, &table, 2), 1);
  ASSERT_NE(out(2).pszText, nullptr);
  EXPECT_EQ(std::string(out(2).pszText), (dir / "O0312346.tmp").string());
  EXPECT_EQ(readFile(dir / "O0312345.tmp"), "someone else's");
  // First free number without a collision.
  ASSERT_EQ(CheckForShadowFile(run, &table, 0), 1);
  EXPECT_EQ(std::string(out(0).pszText), (dir / "O0112345.tmp").string());
}

// A run's own shadow name where a leftover stands (a killed run's shadow,
// or a link planted in its place): the shadow is made anew, empty, and
// whatever the link points at stays as it was.
TEST_F(RunFixture, ALeftoverUnderTheShadowsNameIsReplaced) {
  const fs::path elsewhere = dir / "elsewhere.txt";
  const struct {
    const char* name;
    std::function<void(const fs::path&)> leave;
  } leftovers[] = {
      {"nothing", [](const fs::path&) {}},
      {"a killed run's shadow", [](const fs::path& at) { writeFile(at, "half a run\n"); }},
      {"a link", [&](const fs::path& at) { fs::create_symlink(elsewhere, at); }},
  };
  makeCards(0, 1);
  gsUse83Names = 0;
  ASSERT_EQ(CheckForShadowFile(run, &table, 0), 1);
  const fs::path shadow = out(0).pszText;
  for (const auto& l : leftovers) {
    SCOPED_TRACE(l.name);
    writeFile(elsewhere, "not ours\n");
    fs::remove(shadow);
    l.leave(shadow);
    ASSERT_EQ(CheckForShadowFile(run, &table, 0), 1);
    EXPECT_EQ(fs::path(out(0).pszText), shadow);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(shadow)));
    EXPECT_EQ(fs::file_size(shadow), 0u);
    EXPECT_EQ(readFile(elsewhere), "not ours\n");
  }
}

TEST_F(RunFixture, InputShadowCopies) {
  makeCards(2, 0);
  cards[0].bFlags |= CARDFLAG_INPUT_SHADOW;
  std::string data(100000, 'x');
  writeFile(cards[0].szSource, data);
  ASSERT_EQ(CheckForShadowFile(run, &table, 0), 1);
  ASSERT_NE(states[0].pszText, nullptr);
  EXPECT_EQ(readFile(states[0].pszText), data);

  // An input without the shadow bit reads its own file.
  ASSERT_EQ(CheckForShadowFile(run, &table, 1), 1);
  EXPECT_EQ(states[1].pszText, nullptr);

  // A source that cannot be read to its end: no partial shadow, the card fails.
  cards[1].bFlags |= CARDFLAG_INPUT_SHADOW;
  fs::create_directory(cards[1].szSource);
  EXPECT_EQ(CheckForShadowFile(run, &table, 1), 0);
  if (states[1].pszText) {
    EXPECT_FALSE(fs::exists(states[1].pszText));
  }
}

// A failed run removes an input's shadow copy and never puts it over the
// input, whatever the rollback setting: data that arrived meanwhile stays.
TEST_F(RunFixture, FailedRunLeavesTheInputAsItIs) {
  for (int rollback : {0, 1}) {
    SCOPED_TRACE(rollback);
    makeCards(1, 0);
    cards[0].bFlags |= CARDFLAG_INPUT_SHADOW;
    writeFile(cards[0].szSource, "first\n");
    ASSERT_EQ(CheckForShadowFile(run, &table, 0), 1);
    std::string shadow = states[0].pszText;
    writeFile(cards[0].szSource, "first\nsecond\n");
    states[0].bRollback = rollback;
    states[0].wOnSuccess = 1;
    EXPECT_EQ(DoCleanup(run, &table, 12, 1, -1), 12);
    EXPECT_EQ(DeleteIOfiles(&table, 0), 1);
    EXPECT_FALSE(fs::exists(shadow));
    EXPECT_EQ(readFile(cards[0].szSource), "first\nsecond\n");
  }
}

// One output file card through the whole clean-up.
struct CommitCase {
  const char* name;
  uint16_t status;  // engine return code
  int rollback;
  uint16_t onSuccess;
  const char* shadowData;
  bool targetBefore;
  const char* expectTarget;  // nullptr: no target afterwards
  int32_t expectCode;
};

TEST_F(RunFixture, CommitAndRollbackOfAnOutput) {
  const CommitCase cases[] = {
      {"success moves", 0, 0, 0, "new", true, "new", 0},
      {"success without old target", 0, 0, 0, "new", false, "new", 0},
      {"failure with rollback keeps old", 12, 1, 0, "half", true, "old", 12},
      {"failure without rollback keeps old too", 12, 0, 0, "half", true, "old", 12},
      {"delete on success removes shadow", 0, 0, 1, "new", true, "old", 0},
      {"keep if content, empty", 0, 0, 2, "", false, nullptr, 0},
      {"keep if content, not empty", 0, 0, 2, "new", true, "new", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeCards(0, 1);
    fs::remove(outCard(0).szSource);
    if (c.targetBefore) writeFile(outCard(0).szSource, "old");
    ASSERT_EQ(CheckForShadowFile(run, &table, 0), 1);
    std::string shadow = out(0).pszText;
    writeFile(shadow, c.shadowData);
    out(0).bRollback = c.rollback;
    out(0).wOnSuccess = c.onSuccess;
    EXPECT_EQ(DoCleanup(run, &table, c.status, 1, -1), c.expectCode);
    EXPECT_FALSE(fs::exists(shadow));
    if (c.expectTarget) {
      EXPECT_EQ(readFile(outCard(0).szSource), c.expectTarget);
    } else {
      EXPECT_FALSE(fs::exists(outCard(0).szSource));
    }
    if (c.onSuccess == 2 && !*c.shadowData) {
      EXPECT_EQ(out(0).wOnSuccess, 1);
    }
    EXPECT_EQ(out(0).pszText, nullptr);
  }
}

TEST_F(RunFixture, AppendAddsTheShadowOnce) {
  makeCards(0, 1);
  outCard(0).bFlags |= CARDFLAG_APPEND;
  writeFile(outCard(0).szSource, "line1\n");
  ASSERT_EQ(CheckForShadowFile(run, &table, 0), 1);
  writeFile(out(0).pszText, "line2\n");
  EXPECT_EQ(DoCleanup(run, &table, 0, 1, -1), 0);
  EXPECT_EQ(readFile(outCard(0).szSource), "line1\nline2\n");
}

TEST_F(RunFixture, TargetThatCannotBeReplacedIsRetriedThenFails) {
  makeCards(0, 1);
  // A non-empty directory stands where the target goes: every rename fails.
  fs::create_directories(fs::path(outCard(0).szSource) / "keep");
  ASSERT_EQ(CheckForShadowFile(run, &table, 0), 1);
  std::string shadow = out(0).pszText;
  writeFile(shadow, "new");
  out(0).nRetries = 2;
  out(0).nRetryInterval = 1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(DoCleanup(run, &table, 0, 1, -1), 76);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1900));  // three tries, two sleeps
  EXPECT_FALSE(fs::exists(shadow));
  EXPECT_EQ(outSlot(0).nStatus, EXIT_RC_SHADOW_MOVE);
  EXPECT_TRUE(fs::is_directory(fs::path(outCard(0).szSource) / "keep"));
}

TEST_F(RunFixture, CardScopeOutputOfAFailedMapIsStillCommitted) {
  makeCards(0, 1);
  ASSERT_EQ(CheckForShadowFile(run, &table, 0), 1);
  writeFile(out(0).pszText, "card done");
  out(0).wScope = CARD_SCOPE_CARD;
  out(0).bRollback = 1;
  EXPECT_EQ(DoCleanup(run, &table, 12, 0, 0), 12);  // end of the card
  EXPECT_EQ(readFile(outCard(0).szSource), "card done");
  EXPECT_EQ(DoCleanup(run, &table, 12, 1, -1), 12);  // final: nothing more to do
  EXPECT_EQ(readFile(outCard(0).szSource), "card done");
}

TEST_F(RunFixture, DeleteAfterTheRun) {
  struct {
    const char* name;
    int success;
    int rollback;
    uint16_t onSuccess;
    const char* data;
    bool kept;
  } cases[] = {
      {"success, delete", 1, 0, 1, "x", false},
      {"success, keep", 1, 0, 0, "x", true},
      {"failure, delete with rollback", 0, 1, 1, "x", true},
      {"failure, delete without rollback", 0, 0, 1, "x", true},
      {"failure, keep if content, empty", 0, 0, 2, "", true},
      {"keep if content, empty", 1, 0, 2, "", false},
      {"keep if content, full", 1, 0, 2, "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeCards(1, 0);
    writeFile(cards[0].szSource, c.data);
    states[0].bRollback = c.rollback;
    states[0].wOnSuccess = c.onSuccess;
    states[0].lpfnDelete = DummyDelete;
    EXPECT_EQ(DeleteIOfiles(&table, c.success), 1);
    EXPECT_EQ(fs::exists(cards[0].szSource), c.kept);
  }
}

// The on-success delete of an input applies to the file the run read only.
TEST_F(RunFixture, DeleteOnlyTheInputTheRunRead) {
  struct {
    const char* name;
    void (*change)(const std::string& path);  // after the read
    bool kept;
  } cases[] = {
      {"unchanged", [](const std::string&) {}, false},
      {"replaced by a rename",
       [](const std::string& p) {
         writeFile(p + ".part", "newer");
         fs::rename(p + ".part", p);
       },
       true},
      {"rewritten in place",
       [](const std::string& p) {
         std::ofstream(p, std::ios::app) << "more";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeCards(1, 0);
    const std::string input = cards[0].szSource;
    writeFile(input, "x");
    states[0].wOnSuccess = 1;
    states[0].lpfnDelete = DummyDelete;
    const int fd = open(input.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    NoteInputRead(&states[0], fd);
    close(fd);
    c.change(input);
    EXPECT_EQ(DeleteIOfiles(&table, 1), 1);
    EXPECT_EQ(fs::exists(input), c.kept);
  }
}

TEST_F(RunFixture, WorkFilesRemovedExceptReusedInputs) {
  makeCards(2, 1);
  std::snprintf(run->szWorkName, sizeof run->szWorkName, "%s/orders.", dir.c_str());
  cards[1].bFlags |= CARDFLAG_REUSE_WORK;
  for (const char* n : {"orders.I01", "orders.I02", "orders.O01"}) writeFile(dir / n, "w");
  DeleteWorkFiles(run);
  EXPECT_FALSE(fs::exists(dir / "orders.I01"));
  EXPECT_TRUE(fs::exists(dir / "orders.I02"));
  EXPECT_FALSE(fs::exists(dir / "orders.O01"));
}

TEST_F(RunFixture, BackupsByCardTypeAndOutcome) {
  struct {
    const char* name;
    bool input;
    uint16_t backup;  // 1 always, 2 on failure, +4 append
    uint16_t status;
    const char* before;
    const char* expect;  // nullptr: no backup file
  } cases[] = {
      {"input always, success", true, 1, 0, nullptr, "data"},
      {"input on failure, success", true, 2, 0, nullptr, nullptr},
      {"input on failure, failure", true, 2, 12, nullptr, "data"},
      {"output always, success", false, 1, 0, nullptr, "data"},
      {"output always, replaces old backup", false, 1, 0, "old", "data"},
      {"output always, appends", false, 5, 0, "old", "olddata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeCards(c.input ? 1 : 0, c.input ? 0 : 1);
    CARDINFO& ci = cards[0];
    CARDSTATE& cs = states[0];
    std::string backup = (dir / "card.bak").string();
    fs::remove(backup);
    if (c.before) writeFile(backup, c.before);
    std::snprintf(ci.szKText, sizeof ci.szKText, "%s", backup.c_str());
    cs.wBackup = c.backup;
    cs.nBackupBurst = -1;
    cs.bRollback = 1;
    if (c.input) {
      writeFile(ci.szSource, "data");
    } else {
      writeFile(ci.szSource, "data");  // the committed output
    }
    DoCleanup(run, &table, c.status, 1, -1);
    if (c.expect) {
      EXPECT_EQ(readFile(backup), c.expect);
    } else {
      EXPECT_FALSE(fs::exists(backup));
    }
  }
}

// A backup that cannot be written whole (here its input is gone) leaves the
// backup before it as it was, and no part of the new one.
TEST_F(RunFixture, BackupNotWrittenWholeKeepsTheOldOne) {
  makeCards(1, 0);
  const std::string backup = (dir / "card.bak").string();
  writeFile(backup, "old");
  std::snprintf(cards[0].szKText, sizeof cards[0].szKText, "%s", backup.c_str());
  states[0].wBackup = 1;
  states[0].nBackupBurst = -1;
  fs::remove(cards[0].szSource);
  DoCleanup(run, &table, 0, 1, -1);
  EXPECT_EQ(readFile(backup), "old");
  for (const auto& f : fs::directory_iterator(dir)) EXPECT_NE(f.path().extension(), ".part") << f.path();
}

}  // namespace

namespace {

TEST_F(RunFixture, CommandLineOverridesOfCards) {
  makeCards(2, 1);
  for (int i = 0; i < 3; ++i) cards[i].wCard = static_cast<uint16_t>(i + 1);
  std::snprintf(cards[2].szSource, sizeof cards[2].szSource, "map_target.txt");
  std::vector<CARDINFO> ovs(2, CARDINFO{});
  // Output card 1 (the map's third card): keep the target ("."), retries 4/2,
  // rollback on.
  ovs[0].wCard = 1;
  std::snprintf(ovs[0].szSource, sizeof ovs[0].szSource, ".");
  ovs[0].nRetryCount = 4;
  ovs[0].nRetryInterval = 2;
  ovs[0].bRollback = 1;
  ovs[0].wOverrideBits = OVR_R | OVR_B;
  // Input card 2 becomes an in-line echo card.
  ovs[1].wCard = 2;
  ovs[1].bFlags = CARDFLAG_INPUT;
  ovs[1].wAdapter = CARD_KIND_MEMORY;
  std::snprintf(ovs[1].szSource, sizeof ovs[1].szSource, "a|b|c");
  run->pOverrideCards = ovs.data();
  run->nOverrideCards = 2;
  run->pCardStates = nullptr;
  ASSERT_EQ(OverrideCards(run, &table), 1);
  CARDSTATE* cs = run->pCardStates;
  EXPECT_EQ(std::string(cards[2].szSource), (dir / "maps" / "map_target.txt").string());  // absolute
  EXPECT_EQ(cs[2].nRetries, 4);
  EXPECT_EQ(cs[2].nRetryInterval, 2);
  EXPECT_EQ(cs[2].bRollback, 1);
  EXPECT_EQ(cs[0].nRetries, 0);
  ASSERT_EQ(run->nEchoEntries, 1);
  EXPECT_STREQ(run->pEchoEntries[0].pData, "a|b|c");
  EXPECT_EQ(run->pEchoEntries[0].wCard, 2);
  EXPECT_STREQ(cards[1].szSource, "%lt;data;%gt;");
  EXPECT_EQ(cs[1].lpfnDelete, DummyDelete);
  std::free(run->pEchoEntries[0].pData);
  std::free(run->pEchoEntries);
  run->pEchoEntries = nullptr;
  std::free(run->pCardStates);
  run->pCardStates = states.data();
  run->pOverrideCards = nullptr;
}

}  // namespace

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>

namespace {

// An append stops part way (the file-size limit): every try that fails
// leaves the target as it was, so a retry adds the whole shadow once, and a
// commit without a try left fails with the target untouched and its shadow
// gone.
std::atomic<int> gFileSizeHits{0};

TEST_F(RunFixture, FailedAppendIsUndoneWhateverTryItFailsOn) {
  struct {
    const char* name;
    int retries;
    int32_t rc;
    bool appended;
  } cases[] = {
      {"the retry, after the limit went, appends once", 1, 0, true},
      {"no retry: the commit fails, nothing of it stays", 0, 76, false},
  };
  struct sigaction note {}, saved {};
  note.sa_handler = [](int) { gFileSizeHits.fetch_add(1); };
  sigaction(SIGXFSZ, &note, &saved);
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeCards(0, 1);
    outCard(0).bFlags |= CARDFLAG_APPEND;
    writeFile(outCard(0).szSource, "old\n");
    ASSERT_EQ(CheckForShadowFile(run, &table, 0), 1);
    const std::string shadow = out(0).pszText;
    std::string data(200000, 'd');
    writeFile(shadow, data);
    out(0).nRetries = c.retries;
    out(0).nRetryInterval = 1;
    gFileSizeHits = 0;
    struct rlimit low = old;
    low.rlim_cur = 100000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    // The limit goes once the first try has hit it, before the retry a
    // second later.
    std::thread lift([&] {
      for (int waited = 0; waited < 30000 && gFileSizeHits == 0; waited += 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      setrlimit(RLIMIT_FSIZE, &old);
    });
    const int32_t rc = DoCleanup(run, &table, 0, 1, -1);
    lift.join();
    EXPECT_GT(gFileSizeHits.load(), 0);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(readFile(outCard(0).szSource), c.appended ? "old\n" + data : "old\n");
    EXPECT_FALSE(fs::exists(shadow));
  }
  setrlimit(RLIMIT_FSIZE, &old);
  sigaction(SIGXFSZ, &saved, nullptr);
}

}  // namespace

// At start-up only the run files of launchers that no longer run go: a
// launcher runs while it holds its mark, and a killed one that its parent
// has not reaped yet holds none, whatever its process id says.
TEST_F(RunFixture, LeftOverRunFilesOfEndedLaunchersOnly) {
  const long now = static_cast<long>(time(nullptr));
  auto stamp = [](long pid, long when) { return std::to_string(pid) + std::to_string(when); };
  int marked[2];
  ASSERT_EQ(pipe(marked), 0);
  pid_t zombie = fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) {
    char c = MarkRunStampAlive(stamp(getpid(), now).c_str()) == 0 ? 1 : 0;
    if (write(marked[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(marked[0], &c, 1), 1);
  ASSERT_EQ(c, 1);
  const std::string running = stamp(zombie, now);
  EXPECT_EQ(RunStampIsStale(running.c_str()), 0) << "its mark is held";
  ASSERT_EQ(kill(zombie, SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);  // not reaped
  const std::string ended = stamp(zombie, now), reused = stamp(getpid(), 1000000000L),
                    alive = stamp(getpid(), now + 1);
  ASSERT_EQ(MarkRunStampAlive(alive.c_str()), 0);
  const struct {
    std::string name;
    bool removed;
  } files[] = {
      {"Quo_orders_" + ended + "_3.O1.tmp", true},        // shadow
      {"Run_orders_" + ended + "_3.I2.tmp", true},        // input shadow
      {"Run_orders_" + ended + "_3.K2.tmp", true},        // a replaced target kept for the run's undoing
      {"Run_orders_" + ended + "_3.K2", false},
      {"Quo_orders_" + ended + "_3.I01", true},           // unique work files
      {"Quo_orders_" + ended + "_3.O0A", true},
      {"Quo_orders_" + ended + "_3.hfn", true},           // per-run name
      {"Quo_orders_" + ended + "_3.log.tmp", true},       // audit temporary
      {"Quo_orders_" + reused + "_3.O1.tmp", true},       // the id was given again later
      {"Quo_orders_" + alive + "_3.O1.tmp", false},       // a launcher that still runs
      {"Quo_other_" + ended + "_3.O1.tmp", false},        // another map's
      {"Quo_orders_" + ended + "_3.O1.bak", false},       // backups are kept
      {"Quo_orders_" + ended + "_3.O1.tmp.keep", false},
      {"Quo_orders_12345_3.O1.tmp", false},               // no time in the stamp
      {"orders.O01", false},
  };
  for (const auto& f : files) writeFile(dir / f.name, "x");
  std::vector<std::string> reported;
  auto report = [](const char* path, void* seen) {
    static_cast<std::vector<std::string>*>(seen)->push_back(fs::path(path).filename().string());
  };
  EXPECT_EQ(RemoveStaleRunFiles(dir.c_str(), "orders", report, &reported), 8);
  for (const auto& f : files) EXPECT_EQ(fs::exists(dir / f.name), !f.removed) << f.name;
  EXPECT_EQ(reported.size(), 8u);
  waitpid(zombie, nullptr, 0);
  close(marked[0]);
  close(marked[1]);
}
