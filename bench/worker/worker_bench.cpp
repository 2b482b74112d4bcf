// Map runs per second through the worker: a one-input, one-output copy map
// on small files, each run a request of one watch taken through the whole
// road of a pooled worker (preparation under the start-up lock, resource
// manager entry, shadow, engine, commit, deletion, reports), with 1 and 16
// workers at once.  Not a test: run it by hand.
//   build/bench/worker_bench [seconds per setting, default 3]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ldispatch.h"
#include "lnchglob.h"
#include "lnchwork.h"
#include "quorrmgr.h"
#include "vornmap.h"

namespace fs = std::filesystem;

namespace {

const char* kMap =
    "map \"copy\"\n"
    "input 1 \"In\" file \"in.txt\"\n"
    "end\n"
    "output 1 \"Out\" file \"out.txt\"\n"
    "  record $0\n"
    "end\n";

EVENT_TRIGGER gWatch{};
EXEOPTS gOptions{};
std::string gMapFile;
EVENT_TRIGGER* gWatches = &gWatch;
MAPINPUTCARDS gInput{};
MAPOUTPUTCARDS gOutput{};

bool setUp(const fs::path& dir) {
  // The resource manager takes each run's entry, as in the launcher.
  const std::string ini = (dir / "zyr.ini").string();
  std::ofstream(ini) << "[Launcher]\nTriggerTime=1\n";
  hrm = RMInit(ini.c_str(), nullptr, 1, 0, 0);
  hpt = InitTable(ini.c_str(), nullptr);
  if (!hrm || !hpt) {
    std::fprintf(stderr, "worker_bench: the resource manager did not start\n");
    return false;
  }
  std::string image, error;
  if (!vorn::CompileSource(kMap, image, error)) {
    std::fprintf(stderr, "worker_bench: %s\n", error.c_str());
    return false;
  }
  fs::create_directories(dir / "maps");
  const fs::path map = dir / "maps" / "copy.kvb";
  std::ofstream(map, std::ios::binary) << image;
  gMapFile = map.string();
  gWatch.pszMapFile = gMapFile.c_str();
  gWatch.pInputCards = &gInput;
  gWatch.pOutputCards = &gOutput;
  gWatch.usInputs = gWatch.usOutputs = 1;
  gWatch.usPriority = 3;
  gOptions.nWorkFileType = 2;  // work files in memory
  gWatch.pExeOpts = &gOptions;
  se.pWatches = &gWatches;
  se.dwWatchCount = 1;

  IOFUNCTABLE* io = InitQuorIO();
  uint16_t status = 0;
  TIMETORUN* t = &ttr[0];
  CARDINFO* cards = GetCardInfo(map.c_str(), &t->usCards, io, nullptr, &status);
  t->pCardInfo = cards;
  LOADOPTIONS lo{};
  lo.pCards = cards;
  lo.nCards = t->usCards;
  lo.hAuditBurst = -1;
  t->hMap = LoadQuorMap(map.c_str(), SetMapStatus, &lo, io, QuorExitProc, &status);
  FreeQuorIO(&io);
  if (!t->pCardInfo || !t->hMap) {
    std::fprintf(stderr, "worker_bench: map not loaded (status %u)\n", status);
    return false;
  }
  return true;
}

// One run of the watch: input in_k, output out_k.
void runOnce(const fs::path& dir, int k) {
  auto* r = static_cast<THREADPARAM*>(std::calloc(1, sizeof(THREADPARAM)));
  AllocThreadParam(r, 1, 1);
  FillThreadParam(r, 0, QUOR_NO_CARD);
  SetCardName(&r->pCardIO[0], (dir / ("in_" + std::to_string(k) + ".txt")).c_str());
  SetCardName(&r->pCardIO[1], (dir / ("out_" + std::to_string(k) + ".txt")).c_str());
  r->bHeap = 1;
  QuorvaneRunRequest(nullptr, r);  // releases r
}

double measure(const fs::path& dir, int workers, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> runs{0};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < workers; ++k) {
    std::ofstream(dir / ("in_" + std::to_string(k) + ".txt")) << "alpha|1\nbeta|2\ngamma|3\n";
    threads.emplace_back([&, k] {
      genTsdAlloc(nullptr);
      while (!stop.load()) {
        runOnce(dir, k);
        runs.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(runs.load()) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  char tmpl[] = "/tmp/worker_benchXXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  genTsdKeyCreate();
  int rc = 0;
  if (setUp(dir)) {
    for (int workers : {1, 16}) {
      gnMaxThreads = workers;
      const double rate = measure(dir, workers, seconds);
      std::printf("MaxThreads %2d: %8.0f runs/s\n", workers, rate);
    }
  } else {
    rc = 1;
  }
  if (hrm) RMDestroy(hrm, getpid());
  if (hpt) DestroyTable(hpt);
  chdir("/");
  fs::remove_all(dir);
  return rc;
}
