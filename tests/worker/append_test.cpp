// Many runs committing an appending output card onto one target at once:
// from threads of one process and from several processes.  Every run's
// data must be in the target exactly once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lnchwork.h"
#include "q7file.h"
#include "quorcard.h"
#include "quorio.h"
#include "threadprm.h"

namespace fs = std::filesystem;

namespace {

// One run with a single appending output file card whose shadow holds one
// line, committed through DoCleanup as at the end of a map run; DoCleanup's
// result.  With `instance`, a launcher run whose file-adapter journal is
// open; with `unreadable`, a shadow that cannot be read (a directory).
int32_t commitLine(const fs::path& dir, const std::string& target, const std::string& line, int instance = -1,
                   bool unreadable = false) {
  MAPSTORUN* run = static_cast<MAPSTORUN*>(std::calloc(1, sizeof(MAPSTORUN)));
  THREADPARAM* request = static_cast<THREADPARAM*>(std::calloc(1, sizeof(THREADPARAM)));
  if (!run || !request) return -1;
  JOURNALOUTPUT entry{target.c_str(), nullptr, 0, 0, JOURNAL_OUT_APPEND};
  CARDINFO card{};
  CARDSTATE cs{};
  IOSLOT slots[2]{};
  IOFUNCTABLE table{};
  IOSTATE state{};
  card.bFlags = CARDFLAG_APPEND;
  std::snprintf(card.szSource, sizeof card.szSource, "%s", target.c_str());
  const std::string shadow = (dir / (line + ".tmp")).string();
  if (unreadable) {
    fs::create_directory(shadow);
  } else {
    std::ofstream out(shadow, std::ios::binary | std::ios::trunc);
    out << line << '\n';
  }
  cs.pszText = strdup(shadow.c_str());
  cs.wScope = CARD_SCOPE_MAP;
  cs.nSlot = 1;
  cs.wJournal = 0xFFFF;
  if (instance >= 0) {
    entry.pszShadow = cs.pszText;
    request->nInstance = instance;
    request->journal.usJournalOutputs = 1;
    request->journal.pJournalOutputs = &entry;
    request->journal.bJournalOpen = 1;
    run->pThreadParam = request;
    cs.wJournal = 0;
  }
  slots[1].hFile = -1;
  slots[1].wOrigType = IOTYPE_CARD;
  run->loadOptions.pCards = &card;
  run->loadOptions.nCards = 1;
  run->pCardStates = &cs;
  table.pIOState = &state;
  table.lpfnRename = quorRename;
  state.pTable = &table;
  state.pRun = run;
  state.pSlots = slots;
  state.wSlots = 2;
  int32_t rc = DoCleanup(run, &table, 0, 1, -1);
  if (rc == 0 && fs::exists(shadow)) rc = -1;  // a committed shadow goes
  std::free(cs.pszText);
  std::free(run);
  std::free(request);
  return rc;
}

bool commitOneLine(const fs::path& dir, const std::string& target, const std::string& line) {
  return commitLine(dir, target, line) == 0;
}

std::map<std::string, int> countLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::map<std::string, int> seen;
  std::string line;
  while (std::getline(in, line)) ++seen[line];
  return seen;
}

struct ConcurrentAppend : ::testing::Test {
  fs::path dir;
  std::string target;
  void SetUp() override {
    char tmpl[] = "/tmp/appendXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    target = (dir / "all.log").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs `threads` threads each committing `commits` lines named after
  // `who`; false if any commit failed.
  bool appendFromThreads(const std::string& who, int threads, int commits) {
    std::vector<std::thread> pool;
    std::vector<char> ok(threads, 1);
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        for (int k = 0; k < commits; ++k)
          if (!commitOneLine(dir, target, who + "-" + std::to_string(t) + "-" + std::to_string(k))) ok[t] = 0;
      });
    for (auto& th : pool) th.join();
    for (char o : ok)
      if (!o) return false;
    return true;
  }

  void expectEveryLineOnce(const std::vector<std::string>& whos, int threads, int commits, bool withOld) {
    auto seen = countLines(target);
    size_t expected = whos.size() * threads * commits + (withOld ? 1 : 0);
    EXPECT_EQ(seen.size(), expected);
    if (withOld) {
      EXPECT_EQ(seen["old"], 1);
    }
    for (const auto& who : whos)
      for (int t = 0; t < threads; ++t)
        for (int k = 0; k < commits; ++k) {
          const std::string line = who + "-" + std::to_string(t) + "-" + std::to_string(k);
          ASSERT_EQ(seen[line], 1) << line;
        }
    EXPECT_EQ(fs::file_size(target), [&] {
      size_t n = 0;
      for (auto& [line, count] : seen) n += (line.size() + 1) * count;
      return n;
    }());
  }
};

// With and without a target at the start: the first commits then race to
// create it.
TEST_F(ConcurrentAppend, ThreadsOfOneProcessLoseNoLine) {
  for (bool withOld : {true, false}) {
    SCOPED_TRACE(withOld ? "existing target" : "no target yet");
    fs::remove(target);
    if (withOld) std::ofstream(target) << "old\n";
    ASSERT_TRUE(appendFromThreads("p", 16, 50));
    expectEveryLineOnce({"p"}, 16, 50, withOld);
  }
}

TEST_F(ConcurrentAppend, SeveralProcessesLoseNoLine) {
  std::ofstream(target) << "old\n";
  const std::vector<std::string> whos = {"a", "b", "c", "d"};
  std::vector<pid_t> children;
  for (const auto& who : whos) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(appendFromThreads(who, 2, 60) ? 0 : 1);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  expectEveryLineOnce(whos, 2, 60, true);
}

// What the leaders of grouped appends tell the file adapter, as a stand-in
// for it notes: each update of a run's output, with the target's size at
// that moment.
struct Told {
  int32_t instance;
  uint16_t state;
  int64_t sizeBefore;  // of an append's start, as given
  bool more;           // another record follows at once: no wait for the disk
  int64_t targetSize;
};
std::mutex gToldLock;
std::vector<Told> gTold;
std::string gToldTarget;

void adapterStandIn(EXIT_CALL_BLOCK* b) {
  if (b->nScope != JOURNAL_UPDATE) return;
  const auto* journal = reinterpret_cast<const JOURNALBLOCK*>(b->pInput);
  const auto* entry = static_cast<const JOURNALOUTPUT*>(journal->pJournalOutputs) + b->nCard;
  const auto* start = static_cast<const Q7APPENDSTART*>(b->pContext);
  std::error_code ec;
  const auto size = fs::file_size(gToldTarget, ec);
  std::lock_guard<std::mutex> g(gToldLock);
  gTold.push_back({b->nInstance, entry->usState, start ? start->lSizeBefore : -1,
                   start && (start->dwFlags & Q7AS_MORE) != 0, ec ? -1 : static_cast<int64_t>(size)});
}

// Journaled runs appending to one target at once, some of whose shadows
// cannot be read: each append is recorded, at the offset where its data then
// stands, before any of its data is written and before a wait for the disk
// that covers the record; the runs whose append failed are recorded as
// failed and their data is nowhere, while the runs after them in a group are
// recorded anew where their data goes.
TEST_F(ConcurrentAppend, JournaledAppendsAreRecordedWhereTheirDataGoesBeforeItIsWritten) {
  std::ofstream(target) << "old\n";
  gToldTarget = target;
  gTold.clear();
  lpfnJournalFileTrigger = reinterpret_cast<void*>(&adapterStandIn);
  constexpr int kThreads = 12, kCommits = 25;
  auto line = [](int instance) { return "run-" + std::to_string(instance); };
  auto unreadable = [](int instance) { return instance % 7 == 3; };
  std::vector<std::thread> pool;
  std::vector<int32_t> rc(kThreads * kCommits, -1);
  for (int t = 0; t < kThreads; ++t)
    pool.emplace_back([&, t] {
      for (int k = 0; k < kCommits; ++k) {
        const int instance = t * kCommits + k;
        rc[instance] = commitLine(dir, target, line(instance), instance, unreadable(instance));
      }
    });
  for (auto& th : pool) th.join();
  lpfnJournalFileTrigger = nullptr;

  const std::string all = [&] {
    std::ifstream in(target, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }();
  std::map<int32_t, std::vector<size_t>> byRun;
  for (size_t i = 0; i < gTold.size(); ++i) byRun[gTold[i].instance].push_back(i);
  for (int instance = 0; instance < kThreads * kCommits; ++instance) {
    SCOPED_TRACE(line(instance));
    const std::vector<size_t>& told = byRun[instance];
    ASSERT_GE(told.size(), 2u);
    const Told& last = gTold[told.back()];
    const Told& start = gTold[told[told.size() - 2]];
    ASSERT_EQ(start.state, JOURNAL_STATE_APPEND);
    for (size_t k = 0; k + 1 < told.size(); ++k) {
      const Told& rec = gTold[told[k]];
      EXPECT_EQ(rec.state, JOURNAL_STATE_APPEND);
      EXPECT_LE(rec.targetSize, rec.sizeBefore) << "recorded before any of its data";
      if (!rec.more) continue;
      // A record that does not wait is covered by a later one that does,
      // before its data is written.
      bool covered = false;
      for (size_t j = told[k] + 1; j < gTold.size() && !covered; ++j)
        covered = gTold[j].state == JOURNAL_STATE_APPEND && !gTold[j].more && gTold[j].targetSize <= rec.sizeBefore;
      EXPECT_TRUE(covered);
    }
    const std::string expected = line(instance) + "\n";
    if (unreadable(instance)) {
      EXPECT_EQ(rc[instance], 76);
      EXPECT_EQ(last.state, JOURNAL_STATE_FAILED);
      EXPECT_EQ(all.find(expected), std::string::npos);
    } else {
      EXPECT_EQ(rc[instance], 0);
      EXPECT_EQ(last.state, JOURNAL_STATE_APPENDED);
      ASSERT_LE(static_cast<size_t>(start.sizeBefore) + expected.size(), all.size());
      EXPECT_EQ(all.substr(static_cast<size_t>(start.sizeBefore), expected.size()), expected);
      EXPECT_EQ(all.find(expected), all.rfind(expected)) << "once";
    }
  }
  size_t appended = 0;
  for (int instance = 0; instance < kThreads * kCommits; ++instance) appended += !unreadable(instance);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), static_cast<long>(appended + 1));
}

// Whether this process has a descriptor open on the file of inode ino other
// than `own` (looked at by its name under /proc, not through the descriptor
// another thread owns).
bool openedElsewhere(ino_t ino, int own) {
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    struct stat st {};
    if (fd != own && stat(e.path().c_str(), &st) == 0 && st.st_ino == ino && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

// An append waits for the flock of a target that another holds; each time
// it gets the turn the target has been replaced under its name (a new file
// renamed onto it, held in turn).  It appends to the file under the name,
// never to one that name had before; replaced again and again (9 times),
// the target counts as held by another: the commit is refused, its line
// nowhere, never appended to a file that is gone.
TEST_F(ConcurrentAppend, AnAppendGoesToTheTargetUnderItsNameWhateverReplacedItMeanwhile) {
  for (const int replacements : {3, 9}) {
    SCOPED_TRACE(replacements);
    fs::remove(target);
    std::ofstream(target) << "old\n";
    int held = open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    std::vector<ino_t> replaced;
    int32_t rc = -1;
    std::thread commit([&] { rc = commitLine(dir, target, "mine"); });
    for (int i = 0; i < replacements; ++i) {
      struct stat st {};
      fstat(held, &st);
      replaced.push_back(st.st_ino);
      // The commit has the target open, waiting for its turn.
      for (int wait = 0; wait < 6000 && !openedElsewhere(st.st_ino, held); ++wait) usleep(10000);
      const std::string fresh = target + ".new";
      std::ofstream(fresh) << "old\n";
      const int next = open(fresh.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(flock(next, LOCK_EX), 0);
      fs::rename(fresh, target);
      close(held);
      held = next;
    }
    close(held);
    commit.join();
    std::ifstream in(target);
    std::stringstream text;
    text << in.rdbuf();
    if (replacements < 9) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(text.str(), "old\nmine\n");
    } else {
      EXPECT_NE(rc, 0);
      EXPECT_EQ(text.str(), "old\n");
    }
  }
}

}  // namespace
