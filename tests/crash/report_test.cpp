// The abort report as it reads for each state of the crashing thread, the
// program name and the stack walk.  Reports are written with signal 0, so
// the test process goes on; crashes of real processes are in
// test_crash_e2e.py.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "crashfixture.h"

namespace fs = std::filesystem;
using crashtest::Card;
using crashtest::MapRun;

namespace {

// A file that cannot be opened gives an empty string, not an error, so a missing report shows up
// as a text mismatch in the comparison that follows.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An address that no mapping covers.
void* unmappedPage() {
  // Mapping a page and releasing it yields a non-null, page-aligned address that was valid a
  // moment ago. It faults on access as long as nothing else is mapped there again.
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  munmap(page, 4096);
  return page;
}

// SetUp points the global home and temporary directories into a tree named after the process id.
// reportFrom then runs the handler in a fresh thread, and a test compares the file at report()
// with head(), its own middle part and kEnd.
class CrashReport : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("crash_report_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "tmp");
    std::snprintf(gszQuorHomeDir, sizeof gszQuorHomeDir, "%s", (root_ / "home").c_str());
    std::snprintf(gszQuorTmpDir, sizeof gszQuorTmpDir, "%s", (root_ / "tmp").c_str());
    quorProgramName("/opt/zyr/bin/launcher");
    // SetUp runs before every test but the key is made once per process; later tests check the
    // stored result again.
    static const int keyMade = genTsdKeyCreate();
    ASSERT_EQ(keyMade, 0);
    crashtest::loadWatches();
  }
  void TearDown() override {
    // The names are globals that outlive the fixture, so they are emptied before the tree they
    // point into is deleted.
    gszQuorHomeDir[0] = gszQuorTmpDir[0] = '\0';
    fs::remove_all(root_);
  }
  fs::path report() const { return root_ / "home" / ("ABORT-" + std::to_string(getpid()) + ".txt"); }

  // Runs `prepare` and the report in a thread of their own, so that every
  // case starts without thread data; returns the report's result.
  int reportFrom(const std::function<void()>& prepare) {
    // The report's name depends on the process id alone, so all cases of a test share it. Removing
    // the old file makes sure that the text read afterwards comes from this call.
    fs::remove(report());
    int result = -1;
    std::thread([&] {
      initThreadSpecificData(nullptr);
      // Taken inside the new thread because the report prints the reference of the thread it runs
      // in; the test's own thread could not supply it. The join makes this value and the result
      // visible to the caller.
      apiRef_ = quorApiRef();
      prepare();
      // The tests expect 1 when the request belongs to the worker, even if its run records are
      // unreadable, and 0 when there is no thread data or no usable request.
      result = quorExceptHandler("SIGSEGV", 0, nullptr, nullptr);
    }).join();
    return result;
  }
  // Call this after reportFrom, which sets apiRef_; before that the reference is still 0.
  std::string head() const {
    return "\n -- ABORT report - \n -- Program Name: launcher\n\n -- Thread Reference: " + std::to_string(apiRef_) +
           " - \nSignal Received: SIGSEGV\n\n";
  }

  fs::path root_;
  int apiRef_ = 0;
};

const std::string kEnd = "\n -- end of ABORT report\n";

TEST_F(CrashReport, ThreadWithoutThreadDataGetsTheShortReport) {
  EXPECT_EQ(reportFrom([] {}), 0);
  // Spelled out rather than built from head() and kEnd, because the line breaks differ: the short
  // report has one more before "Signal Received" and one fewer after it.
  EXPECT_EQ(readFile(report()), "\n -- ABORT report - \n -- Program Name: launcher\n\n -- Thread Reference: " +
                                    std::to_string(apiRef_) + " - \n\nSignal Received: SIGSEGV\n\n -- end of ABORT report\n");
  // The stack trace follows the report.
  const std::string log = readFile(root_ / "tmp" / ("launcher_" + std::to_string(getpid())) / "crash.log");
  EXPECT_NE(log.find(" -> inside stack trace\nQuorStackTrace is called\n"), std::string::npos) << log;
  EXPECT_NE(log.find(":quorExceptHandler+0x"), std::string::npos) << log;
}

// Requests that the report must not read: none, another worker's, or one
// whose memory is gone.
TEST_F(CrashReport, ARequestThatIsNotTheWorkersIsNotRead) {
  THREADPARAM request{};
  MapRun run("/maps/orders.kvb", {{true, 0, "/data/in/a.txt", nullptr, true}});
  const struct {
    const char* name;
    std::function<void()> prepare;
  } cases[] = {
      {"no request", [&] {
         // Allocating first and then clearing the pointer gives a thread that has its data block
         // but no request, unlike the test above, where the block itself is missing.
         genTsdAlloc(&request);
         GENTSDBLOCK* block = nullptr;
         getGenTsd(&block);
         block->pThreadParam = nullptr;
       }},
      {"another worker's request", [&] {
         crashtest::claim(request, run);
         // Changed after claim so that the id differs from the running thread's, whatever claim
         // stored; the request itself stays readable.
         request.tidWorker = static_cast<uint64_t>(pthread_self()) + 1;
         genTsdAlloc(&request);
       }},
      {"a request whose memory is gone", [&] { genTsdAlloc(unmappedPage()); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reportFrom(c.prepare), 0) << c.name;
    EXPECT_EQ(readFile(report()), head() + "No Kelmora QK Map Information Available\n" + kEnd) << c.name;
  }
}

TEST_F(CrashReport, RunWithCardsNamesComponentMapAndMaskedCards) {
  THREADPARAM request{};
  MapRun run("/maps/orders.kvb",
          {{true, 0, "/data/in/a.txt", nullptr, false},
           {true, 5, "dsn=prod;pwd=tiger", "dsn=prod;pwd=********", true},
           {false, 104, "-URL http://host/feed", nullptr, true}},
          7, 1);
  EXPECT_EQ(reportFrom([&] {
              crashtest::claim(request, run);
              genTsdAlloc(&request);
            }),
            1);
  const std::string text = readFile(report());
  // Cards are numbered separately for inputs and outputs, so the third card is Output Card 1. The
  // card type is right-aligned, with one more column after "Input" than after "Output", which
  // keeps the names in line. A card with a masked form is shown by that form, the others by their
  // plain name.
  EXPECT_EQ(text, head() +
                      "Component: orders\nMap:       /maps/orders.kvb\n"
                      "\n INACTIVE Input Card 1:    0 /data/in/a.txt"
                      "\n ACTIVE-> Input Card 2:    5 dsn=prod;pwd=********"
                      "\n ACTIVE-> Output Card 1: 104 -URL http://host/feed"
                      "\n\nEXIT type: 7\nCleanup: 1\n\nRUN map: <none>\n" +
                      kEnd);
  // Stays a check of its own so that the password is still looked for when the expected layout
  // above is edited.
  EXPECT_EQ(text.find("tiger"), std::string::npos);
}

TEST_F(CrashReport, MapStartedWithRunIsReportedWithItsCards) {
  THREADPARAM request{};
  MapRun run("/maps/orders.kvb", {{false, 0, "/data/out/all.txt", nullptr, false}}, 2, 1);
  MapRun child("/maps/lookup.kvb", {{true, 0, "/data/ref/prices.txt", nullptr, true}}, 9, 1);
  EXPECT_EQ(reportFrom([&] {
              crashtest::claim(request, run);
              request.pRunChild = child.record;
              genTsdAlloc(&request);
            }),
            1);
  // Both runs are built with 1 as their last value, yet with a child present the outer map's
  // Cleanup line reads 0 and the child's reads 1. The child's cards follow its name, and its exit
  // type has its own RUN line.
  EXPECT_EQ(readFile(report()), head() +
                                    "Component: orders\nMap:       /maps/orders.kvb\n"
                                    "\n INACTIVE Output Card 1:   0 /data/out/all.txt"
                                    "\n\nEXIT type: 2\nCleanup: 0\n\nRUN map: /maps/lookup.kvb\n"
                                    "\n ACTIVE-> Input Card 1:    0 /data/ref/prices.txt"
                                    "\n\nRUN EXIT type: 9\nCleanup: 1\n" +
                                    kEnd);
}

// The next start reads back the file inputs of the crashing run from its
// report, each with its identity at the crash when it could be read: not its
// outputs, not its adapter inputs, not the inputs of the map it started with
// RUN.
TEST_F(CrashReport, TheNextStartReadsTheCrashingRunsFileInputsBack) {
  THREADPARAM request{};
  // The blank in the name checks that the reader takes a name whole and does not stop at the first
  // space.
  const fs::path there = root_ / "order 7.txt";
  // The temporary stream closes at the end of this statement, so all 8 bytes are in the file
  // before the report looks at it.
  std::ofstream(there) << "order 7\n";
  const std::string name = there.string();
  // Of these four cards two come back: the first and third are inputs of type 0. The second is an
  // input of type 102, an adapter, although its command names a file, and the fourth is an output.
  MapRun run("/maps/orders.kvb",
             {{true, 0, name.c_str(), nullptr, true},
              {true, 102, "-FILE /data/in/order.gz", nullptr, false},
              {true, 0, "/data/ref/prices.txt", nullptr, false},
              {false, 0, "/data/out/all.txt", nullptr, true}},
             2, 1);
  MapRun child("/maps/lookup.kvb", {{true, 0, "/data/ref/sub.txt", nullptr, true}}, 9, 1);
  EXPECT_EQ(reportFrom([&] {
              crashtest::claim(request, run);
              request.pRunChild = child.record;
              genTsdAlloc(&request);
            }),
            1);
  std::string signal;
  const std::vector<CrashedInput> inputs = lnchCrashedInputs(readFile(report()), signal);
  // An assertion that stops the test, since the lines below index both elements.
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].name, name);
  EXPECT_EQ(inputs[1].name, "/data/ref/prices.txt");
  struct stat st {};
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_TRUE(inputs[0].known);
  EXPECT_EQ(inputs[0].dev, st.st_dev);
  EXPECT_EQ(inputs[0].ino, st.st_ino);
  EXPECT_EQ(inputs[0].size, 8);
  // Seconds and nanoseconds are joined into one 64-bit count: 2 s and 5 ns would give 2000000005.
  // The file is not touched after the report, so its stat still matches.
  EXPECT_EQ(inputs[0].mtimeNs, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
  EXPECT_FALSE(inputs[1].known) << "not there at the crash";
  EXPECT_EQ(signal, "SIGSEGV");
}

// The field of the waited-for file also carries binary records: only text
// is shown.
TEST_F(CrashReport, WaitedForFileIsShownOnlyWhenItIsText) {
  THREADPARAM request{};
  MapRun run("/maps/orders.kvb", {});
  char file[] = "/data/in/locked.txt";
  // The first byte is not zero, so a check for an empty string alone would not keep this record
  // out of the report.
  const unsigned char binary[] = {0x12, 0x00, 0x00, 0x00, 0x01, 0x00};
  const struct {
    void* wait;
    std::string section;
  } cases[] = {
      {file, "Section: /data/in/locked.txt\n"},
      {const_cast<unsigned char*>(binary), ""},
      {unmappedPage(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reportFrom([&] {
                crashtest::claim(request, run);
                request.pWaitName = static_cast<char*>(c.wait);
                genTsdAlloc(&request);
              }),
              1);
    EXPECT_EQ(readFile(report()), head() + c.section +
                                      "Component: orders\nMap:       /maps/orders.kvb\n"
                                      "\n\nEXIT type: 0\nCleanup: 0\n\nRUN map: <none>\n" +
                                      kEnd);
  }
}

// Corrupt pointers in the run's records end the report's reading of them,
// never the report.
TEST_F(CrashReport, CorruptRunRecordsDoNotFaultAgain) {
  THREADPARAM request{};
  MapRun run("/maps/orders.kvb", {{true, 0, "/data/in/a.txt", nullptr, true}});
  // A second run, because the two halves damage different things: the first replaces the request's
  // pointer to the record, the second the pointers inside a record that stays readable.
  MapRun gone("/maps/orders.kvb", {{true, 0, "/data/in/a.txt", nullptr, true}});
  EXPECT_EQ(reportFrom([&] {
              crashtest::claim(request, run);
              request.pMapRun = static_cast<MAPSTORUN*>(unmappedPage());
              genTsdAlloc(&request);
            }),
            1);
  EXPECT_EQ(readFile(report()), head() + "No information available\n" + kEnd);

  EXPECT_EQ(reportFrom([&] {
              // The first half left pMapRun on an unmapped page; this claim points the request at
              // a readable record again, which is why the component and map are printed below.
              crashtest::claim(request, gone);
              gone.record->loadOptions.pCards = static_cast<CARDINFO*>(unmappedPage());
              gone.record->pIOState = static_cast<IOSTATE*>(unmappedPage());
              request.pRunChild = static_cast<MAPSTORUN*>(unmappedPage());
              genTsdAlloc(&request);
            }),
            1);
  // Unreadable cards are left out, and an unreadable child reads the same as no child at all.
  EXPECT_EQ(readFile(report()), head() + "Component: orders\nMap:       /maps/orders.kvb\n" +
                                    "\n\nEXIT type: 0\nCleanup: 0\n\nRUN map: <none>\n" + kEnd);
}

TEST_F(CrashReport, WithoutTheHomeDirectoryTheReportGoesToTheWorkingDirectory) {
  // The working directory belongs to the whole process. It is put back before the check, so that
  // no later test starts in a directory that TearDown deletes.
  const fs::path here = fs::current_path();
  fs::current_path(root_ / "tmp");
  std::snprintf(gszQuorHomeDir, sizeof gszQuorHomeDir, "%s", (root_ / "missing").c_str());
  reportFrom([] {});
  fs::current_path(here);
  // The path is built by hand because report() still points into the home directory.
  EXPECT_TRUE(fs::exists(root_ / "tmp" / ("ABORT-" + std::to_string(getpid()) + ".txt")));
}

TEST(ProgramName, IsThePartAfterTheLastSlash) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {{"/opt/zyr/bin/launcher", "launcher"},
               {"launcher", "launcher"},
               {"./launcher", "launcher"},
               {"/", "/"},
               {"bin/", ""},
               {"", ""}};
  // A lone "/" is kept whole, while "bin/" has nothing after its last slash and gives an empty
  // name.
  for (const auto& c : cases) EXPECT_STREQ(quorProgramName(c.path), c.name) << c.path;
  EXPECT_STREQ(gpszProgramName, "");
}

}  // namespace

// Exported, so the stack walk can name it.
extern "C" __attribute__((noinline)) void crashReportWalk(int fd) {
  sun_stack_trace(fd);
  // With nothing after it, the call above could become a tail call and this function's frame would
  // be gone before the walk. The empty asm keeps the frame on the stack.
  asm volatile("");
}

TEST(StackWalk, NamesTheObjectAndTheFunctionOfEveryFrame) {
  char name[] = "/tmp/crash_walk_XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  crashReportWalk(fd);
  close(fd);
  const std::string text = readFile(name);
  unlink(name);
  std::istringstream lines(text);
  std::string line;
  int frames = 0;
  bool named = false;
  while (std::getline(lines, line)) {
    ++frames;
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(([^:]*:)?[^:]*\+0x[0-9a-f]+|\?\?:0x[0-9a-f]+)"))) << line;
    named = named || std::regex_search(line, std::regex(R"(crash_report_test:crashReportWalk\+0x[0-9a-f]+$)"));
  }
  EXPECT_TRUE(named) << text;
  EXPECT_GE(frames, 3);
  EXPECT_LE(frames, 59);
}

TEST(BrokenPipe, FailsTheWriteInsteadOfEndingTheProcess) {
  // The default action of SIGPIPE ends the process. With a handler installed, the write returns -1
  // with EPIPE instead.
  ASSERT_EQ(quorSignal(SIGPIPE, sigPipeHandler), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Without a reader the next write raises SIGPIPE; with this end open the byte would simply go
  // into the pipe.
  close(fds[0]);
  errno = 0;
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
  // Signal dispositions are process-wide, so the default is restored for tests that run later.
  signal(SIGPIPE, SIG_DFL);
}
