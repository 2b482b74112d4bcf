// Many runs committing an appending output card onto one target at once:
// from threads of one process and from several processes.  Every run's
// data must be in the target exactly once.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorcard.h"
#include "quorio.h"

namespace fs = std::filesystem;

namespace {

// One run with a single appending output file card whose shadow holds one
// line, committed through DoCleanup as at the end of a map run.
bool commitOneLine(const fs::path& dir, const std::string& target, const std::string& line) {
  MAPSTORUN* run = static_cast<MAPSTORUN*>(std::calloc(1, sizeof(MAPSTORUN)));
  if (!run) return false;
  CARDINFO card{};
  CARDSTATE cs{};
  IOSLOT slots[2]{};
  IOFUNCTABLE table{};
  IOSTATE state{};
  card.bFlags = CARDFLAG_APPEND;
  std::snprintf(card.szSource, sizeof card.szSource, "%s", target.c_str());
  const std::string shadow = (dir / (line + ".tmp")).string();
  {
    std::ofstream out(shadow, std::ios::binary | std::ios::trunc);
    out << line << '\n';
  }
  cs.pszText = strdup(shadow.c_str());
  cs.wScope = CARD_SCOPE_MAP;
  cs.nSlot = 1;
  cs.wJournal = 0xFFFF;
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
  const int32_t rc = DoCleanup(run, &table, 0, 1, -1);
  std::free(cs.pszText);
  std::free(run);
  return rc == 0 && !fs::exists(shadow);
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

}  // namespace
