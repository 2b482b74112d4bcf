// A small launcher home for the concurrency tests: watches in se and ttr
// with compiled maps in a directory of their own, the resource manager, the
// flags of a running launcher, and the launcher's own dispatcher, pool and
// worker running real map runs.
//
// Every run's first input is a file holding its name; its first output
// appends that name to out<watch>_0.txt, so the lines of that file are the
// runs of the watch that ended, in the order they wrote.  A watch built with
// `gated` has one more input, the named pipe `gate`: its runs wait in their
// open of it while the gate is closed, and go on once it is open.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ldispatch.h"
#include "lnchglob.h"
#include "lnchstat.h"
#include "lthread.h"
#include "quorrmgr.h"
#include "vornmap.h"

namespace disp {

namespace fs = std::filesystem;

inline bool waitFor(const std::function<bool()>& cond, int ms = 60000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// The named pipe that gated runs open.  Open, a thread opens it for writing
// again and again, so every run waiting in its open goes on (and reads an
// empty input); closed, nobody writes and the runs wait.
class Gate {
 public:
  void start(const fs::path& fifo) {
    path_ = fifo;
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0) << path_;
    open_ = true;
    end_ = false;
    thread_ = std::thread([this] { feed(); });
  }
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> l(m_);
      end_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void close() {
    std::lock_guard<std::mutex> l(m_);
    open_ = false;
  }
  void release() {
    {
      std::lock_guard<std::mutex> l(m_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  void feed() {
    for (;;) {
      {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [this] { return open_ || end_; });
        if (end_) return;
      }
      int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0)
        ::close(fd);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  fs::path path_;
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = true, end_ = false;
  std::thread thread_;
};

struct WatchSpec {
  int inputs = 1;        // trigger inputs
  int plainInputs = 0;   // inputs that are no trigger
  int outputs = 1;
  uint16_t inputType = 0;
  uint16_t maxInstances = 0;
  uint32_t high = 0, low = 0;
  bool fifo = false;
  bool singleRun = false;
  bool timeOnly = false;  // no trigger input, time trigger every `interval` seconds
  uint16_t interval = 1;
  bool skipIfBusy = false;
  uint32_t expiry = 0;
  bool gated = false;     // runs wait at the gate while it is closed
};

class Home : public ::testing::Test {
 protected:
  fs::path dir;
  std::vector<EVENT_TRIGGER> watches;
  EXEOPTS inMemory{};  // the watches' execution options: work files in memory
  std::vector<std::string> mapFiles;  // the watches' map names
  std::vector<std::vector<MAPINPUTCARDS>> ins;
  std::vector<std::vector<MAPOUTPUTCARDS>> outs;
  EVENT_TRIGGER* table = nullptr;
  Gate gate;
  int probes = 0;

  // The resource manager and the thread data key, once for the program.
  static void SetUpTestSuite() {
    static const bool started = [] {
      genTsdKeyCreate();
      char tmpl[] = "/tmp/disprmXXXXXX";
      if (mkdtemp(tmpl) == nullptr) return false;
      const std::string ini = std::string(tmpl) + "/zyr.ini";
      std::ofstream(ini) << "[Launcher]\nTriggerTime=1\n";
      hrm = RMInit(ini.c_str(), nullptr, 1, 0, 0);
      hpt = InitTable(ini.c_str(), nullptr);
      return hrm != nullptr && hpt != nullptr;
    }();
    ASSERT_TRUE(started) << "the resource manager did not start";
  }

  void SetUp() override {
    lnchSet(gnStopLauncher, 0);
    lnchSet(gnPauseLauncher, 0);
    lnchSet(gnInitedLauncher, 1);
    lnchSet(bReallyPaused, 0);
    lnchSet(gnThreadNo, 0);
    lnchSet(gnAdminThreadNo, 0);
    gnMaxThreads = 80;
    gnWatchMaxThreads = 0;
    dwInitPendingIdleMS = 1;
    gnTimerStartDelayMs = 0;
    probes = 0;
    char tmpl[] = "/tmp/dispXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    gate.start(dir / "gate");
    DoStat(0, 0, nullptr);
  }

  void TearDown() override {
    stopAll();
    gate.stop();
    for (uint32_t i = 0; i < se.dwWatchCount; ++i) {
      TIMETORUN* t = &ttr[i];
      FreePendingRequests(static_cast<int>(i));
      DeleteCriticalSection(&t->csPending);
      DeleteCriticalSection(&t->csRequests);
      if (t->hMap) UnLoadQuorMap(t->hMap, nullptr);
      free(const_cast<CARDINFO*>(t->pCardInfo));
      t->hMap = 0;
      t->pCardInfo = nullptr;
    }
    se.pWatches = nullptr;
    se.dwWatchCount = 0;
    lnchSet(gnStopLauncher, 0);
    if (chdir("/") != 0) ADD_FAILURE() << "chdir";
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Ends every thread the test started and every worker of the pool.
  void stopAll() {
    gate.release();
    lnchSet(gnStopLauncher, 1);
    ResumeThread(ttr[0].tidDispatcher);
    ResumeThread(tidQuorTimerThread);
    ASSERT_TRUE(waitFor([] { return lnchGet(gnAdminThreadNo) == 0; }));
    ASSERT_TRUE(waitFor([] { return lnchGet(gnThreadNo) == 0; }));
    ReleaseMapThreadSlots();
    ASSERT_TRUE(waitFor([] { return __atomic_load_n(&gnQuorvaneThreads, __ATOMIC_ACQUIRE) == 0; }));
    FreeMapThreadSlots();
  }

  std::string file(const std::string& name) const { return (dir / name).string(); }
  void writeFile(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }

  // The map of watch i with its cards, compiled, loaded and described as
  // the trigger table does at start-up.
  void loadMap(size_t i) {
    const EVENT_TRIGGER& w = watches[i];
    std::string src = "map \"w" + std::to_string(i) + "\"\n";
    for (int c = 0; c < w.usInputs; ++c)
      src += "input " + std::to_string(c + 1) + " \"In" + std::to_string(c) + "\" file \"x\"\nend\n";
    for (int c = 0; c < w.usOutputs; ++c)
      src += "output " + std::to_string(c + 1) + " \"Out" + std::to_string(c) +
             "\" file \"y\"\n  append on\n  record $0\nend\n";
    std::string image, error;
    ASSERT_TRUE(vorn::CompileSource(src, image, error)) << error;
    std::ofstream(w.mapFile(), std::ios::binary) << image;
    TIMETORUN* t = &ttr[i];
    IOFUNCTABLE* io = InitQuorIO();
    uint16_t status = 0;
    CARDINFO* cards = GetCardInfo(w.mapFile(), &t->usCards, io, nullptr, &status);
    t->pCardInfo = cards;
    LOADOPTIONS lo{};
    lo.pCards = cards;
    lo.nCards = t->usCards;
    lo.hAuditBurst = -1;
    t->hMap = LoadQuorMap(w.mapFile(), SetMapStatus, &lo, io, QuorExitProc, &status);
    FreeQuorIO(&io);
    ASSERT_NE(t->pCardInfo, nullptr) << status;
    ASSERT_NE(t->hMap, 0) << status;
  }

  void build(const std::vector<WatchSpec>& specs) {
    size_t n = specs.size();
    watches.assign(n, EVENT_TRIGGER{});
    mapFiles.assign(n, std::string());
    ins.assign(n, {});
    outs.assign(n, {});
    for (size_t i = 0; i < n; ++i) {
      const WatchSpec& s = specs[i];
      EVENT_TRIGGER& w = watches[i];
      const std::string tag = std::to_string(i);
      // A time-triggered watch reads a plain input holding its name.
      const int named = s.timeOnly ? 1 : s.inputs;
      const int inputs = named + s.plainInputs + (s.gated ? 1 : 0);
      ins[i].assign(static_cast<size_t>(inputs), MAPINPUTCARDS{});
      outs[i].assign(static_cast<size_t>(s.outputs), MAPOUTPUTCARDS{});
      for (int c = 0; c < inputs; ++c) {
        MAPINPUTCARDS& in = ins[i][static_cast<size_t>(c)];
        in.bTrigger = !s.timeOnly && c < s.inputs;
        in.usType = in.bTrigger ? s.inputType : 0;
        const std::string name = s.gated && c == inputs - 1 ? "gate" : "in" + tag + "_" + std::to_string(c) + ".txt";
        in.szSource = file(name);
        if (name != "gate") writeFile(name, name + "\n");
      }
      for (int c = 0; c < s.outputs; ++c) {
        MAPOUTPUTCARDS& out = outs[i][static_cast<size_t>(c)];
        out.szTarget = file("out" + tag + "_" + std::to_string(c) + ".txt");
        out.bAppend = 1;
      }
      w.pInputCards = ins[i].data();
      w.pOutputCards = outs[i].data();
      w.usInputs = static_cast<uint16_t>(inputs);
      w.usOutputs = static_cast<uint16_t>(s.outputs);
      w.usMaxInstances = s.maxInstances;
      w.nPendingHigh = s.high;
      w.nPendingLow = s.low;
      w.usPriority = 3;
      inMemory.nWorkFileType = 2;
      w.pExeOpts = &inMemory;
      mapFiles[i] = file("m" + tag + ".kvb");
      w.pszMapFile = mapFiles[i].c_str();
      w.timeTrigger.usUnit = 4;
      w.timeTrigger.usInterval = s.timeOnly ? s.interval : 0;
      w.timeTrigger.bSkipIfBusy = s.skipIfBusy;

      TIMETORUN* t = &ttr[i];
      memset(static_cast<void*>(t), 0, sizeof *t);
      InitializeCriticalSection(&t->csPending);
      InitializeCriticalSection(&t->csRequests);
      t->bFifoMode = s.fifo || s.timeOnly;
      t->bSingleRun = s.singleRun;
      t->usWildCard = QUOR_NO_CARD;
      t->nExpirySeconds = s.expiry;
      t->usAllOrNone = s.timeOnly ? 2 : 0;
      t->bTimeTrigger = s.timeOnly;
      t->bHasTriggerInputs = !s.timeOnly;
      t->tNextRun = s.timeOnly ? time(nullptr) : 0;
      if (s.outputs > 0) loadMap(i);
    }
    table = watches.data();
    se.pWatches = &table;
    se.dwWatchCount = static_cast<uint32_t>(n);
  }

  // Queues one request of `watch` whose first card is named `name`: a file
  // of the home, the maps' directory, where runs take relative names from
  // (made, holding its name, when missing).
  THREADPARAM* queue(int watch, const std::string& name = "", bool ready = true) {
    THREADPARAM r;
    EXPECT_EQ(AllocThreadParam(&r, watches[watch].usInputs, watches[watch].usOutputs), 1);
    FillThreadParam(&r, static_cast<uint16_t>(watch), QUOR_NO_CARD);
    if (!name.empty()) {
      if (!fs::exists(dir / name)) writeFile(name, name + "\n");
      SetCardName(&r.pCardIO[0], name.c_str());
    }
    r.bReady = ready;
    THREADPARAM* listed = LinkPendingThread(&r, watch);
    if (listed == nullptr) {
      EnterCriticalSection(&ttr[watch].csRequests);
      --ttr[watch].nRequests;
      LeaveCriticalSection(&ttr[watch].csRequests);
    }
    return listed;
  }

  uint32_t pending(int watch) {
    EnterCriticalSection(&ttr[watch].csPending);
    uint32_t n = ttr[watch].nPending;
    LeaveCriticalSection(&ttr[watch].csPending);
    return n;
  }

  // Runs of `watch` handed to a worker and not yet ended.
  long running(int watch) {
    TIMETORUN* t = &ttr[watch];
    EnterCriticalSection(&t->csPending);
    EnterCriticalSection(&t->csRequests);
    long n = static_cast<long>(t->nRequests) - static_cast<long>(t->nPending);
    LeaveCriticalSection(&t->csRequests);
    LeaveCriticalSection(&t->csPending);
    return n;
  }

  // The names of the runs of `watch` that ended, in the order they wrote.
  std::vector<std::string> lines(int watch) {
    std::vector<std::string> out;
    std::ifstream f(dir / ("out" + std::to_string(watch) + "_0.txt"));
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  size_t runs(int watch) { return lines(watch).size(); }

  // Queues a request on the (ungated) watch `watch` and waits for its run to
  // end.  Two probes in a row prove the dispatcher has visited every other
  // watch with pending requests in between: it takes the watches in turn.
  void probe(int watch) {
    const std::string name = "probe" + std::to_string(++probes);
    ASSERT_NE(queue(watch, name), nullptr);
    ASSERT_TRUE(waitFor([&] {
      auto l = lines(watch);
      return std::find(l.begin(), l.end(), name) != l.end();
    })) << name << " did not run";
  }

  // Starts the dispatcher as main does (counted as a service thread).
  void startDispatcher() {
    static int handshake;
    handshake = 0;
    start("QuorInitPendingProc", QuorInitPendingProc, &handshake, &ttr[0].tidDispatcher);
    ASSERT_TRUE(waitFor([] { return __atomic_load_n(&handshake, __ATOMIC_ACQUIRE) == -1; }));
  }
  void startTimer() {
    lnchSet(gbQuorTimerNotStarted, 1);
    start("QuorTimerProc", QuorTimerProc, nullptr, &tidQuorTimerThread);
    ASSERT_TRUE(waitFor([] { return lnchGet(gnQuorTimerIsRunning) == 1; }));
  }
  void start(const char* name, void* (*fn)(void*), void* arg, pthread_t* tid) {
    THREADSTART t{};
    snprintf(t.szName, sizeof t.szName, "%s", name);
    t.start = fn;
    t.arg = arg;
    t.usPriority = static_cast<uint16_t>(nThreadPriority[0]);
    t.usReserved = 1;
    t.pTid = tid;
    EnterCriticalSection(&gmtThreadCount);
    lnchAdd(gnAdminThreadNo, 1);
    LeaveCriticalSection(&gmtThreadCount);
    ASSERT_EQ(CreateThread(&t), 0);
  }
};

}  // namespace disp
