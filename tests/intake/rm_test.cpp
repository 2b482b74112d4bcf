// The resource manager on its own, with a fake launcher callback: detection,
// stability, claims and releases, pauses, injected events, details, stop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "maprun.h"
#include "quorrmgr.h"
#include "vpiobject.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Fired {
  std::string name;
  std::string wild;
  bool hasWild;
  uint16_t watch, card;
  std::chrono::steady_clock::time_point at;  // when it was offered
};

std::mutex gMu;
std::vector<Fired> gFired;
std::function<void(const Fired&)> gOnItem;  // runs inside the callback, unlocked
std::atomic<int> gCalls{0};
std::atomic<bool> gCalledAfterDestroy{false};
std::atomic<bool> gDestroyed{false};

void launchAdapter(RMTRIGGERLIST* list) {
  if (gDestroyed) gCalledAfterDestroy = true;
  ++gCalls;
  for (uint32_t i = 0; i < list->dwCount; ++i) {
    const RMTRIGGERITEM& it = list->items[i];
    Fired f{it.pszName, it.pszWildText ? std::string(it.pszWildText, it.dwWildLength) : "", it.pszWildText != nullptr,
            it.usWatch, it.usCard, std::chrono::steady_clock::now()};
    {
      std::lock_guard<std::mutex> g(gMu);
      gFired.push_back(f);
    }
    if (gOnItem) gOnItem(f);
  }
}

// A second table's trigger callback (a library's adapter listeners).
std::vector<Fired> gLib;
void libCallback(RMTRIGGERLIST* list) {
  std::lock_guard<std::mutex> g(gMu);
  for (uint32_t i = 0; i < list->dwCount; ++i) {
    const RMTRIGGERITEM& it = list->items[i];
    gLib.push_back({it.pszName, "", it.pszWildText != nullptr, it.usWatch, it.usCard, std::chrono::steady_clock::now()});
  }
}

int mapStatus(void*, const char*, void*) { return 1; }

CARDINFO card(bool input, uint16_t kind, const std::string& source) {
  CARDINFO c;
  memset(&c, 0, sizeof c);
  c.wAdapter = kind;
  c.bFlags = input ? CARDFLAG_INPUT : 0;
  snprintf(c.szSource, sizeof c.szSource, "%s", source.c_str());
  c.bSourceSet = 1;
  return c;
}

class RmTest : public ::testing::Test {
 protected:
  fs::path root;
  void* hrm = nullptr;
  void* hpt = nullptr;
  std::vector<void*> maps;
  std::vector<void*> others;  // map objects of other tables

  void SetUp() override {
    char tmpl[] = "/tmp/rmtestXXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root / "maps");
    fs::create_directories(root / "in");
    fs::create_directories(root / "spool");
    std::lock_guard<std::mutex> g(gMu);
    gFired.clear();
    gLib.clear();
    gOnItem = nullptr;
    gCalls = 0;
    gDestroyed = false;
    gCalledAfterDestroy = false;
  }

  void start(int triggerTime) {
    std::ofstream(root / "zyr.ini") << "[Launcher]\nTriggerTime=" << triggerTime
                                    << "\n[Resource Manager]\nTriggerSpoolDir=" << (root / "spool").string() << "\n";
    hrm = RMInit((root / "zyr.ini").c_str(), nullptr, 1, 0, 0);
    ASSERT_NE(hrm, nullptr);
    hpt = InitTable((root / "zyr.ini").c_str(), nullptr);
    ASSERT_NE(hpt, nullptr);
    RMCALLBACKS_A a{};
    a.dwSize = sizeof a;
    a.lpfnLaunchAdapter = reinterpret_cast<void*>(&launchAdapter);
    a.lpfnSetMapStatus = reinterpret_cast<void*>(&mapStatus);
    ASSERT_EQ(RMSetCallbacks(hpt, &a), 0);
  }

  // A watch's map object, numbered like the launcher's: its index.
  void* addMap(std::vector<CARDINFO> cards) {
    void* h = nullptr;
    EXPECT_EQ(vpiMapCreateAllObjects(&h, (root / "maps" / "m.kvb").c_str(), nullptr, cards.data(),
                                     static_cast<unsigned>(cards.size()), nullptr, nullptr),
              0);
    EXPECT_EQ(vpiPropertySetInteger(h, 102, 0, static_cast<int64_t>(maps.size())), 0);
    maps.push_back(h);
    return h;
  }

  void arm() { ASSERT_EQ(RMInitTriggers(static_cast<int>(maps.size()), maps.data()), 0); }

  // Ends the manager before a test's locals that its callback uses go away:
  // declared after them, it is destroyed first, also when an assertion returns.
  void finish() {
    if (hrm) RMDestroy(hrm, getpid());
    hrm = nullptr;
  }
  struct Finish {
    RmTest* t;
    ~Finish() { t->finish(); }
  };

  void TearDown() override {
    if (hrm) RMDestroy(hrm, getpid());
    if (hpt) DestroyTable(hpt);
    gDestroyed = true;
    {
      std::lock_guard<std::mutex> g(gMu);
      gOnItem = nullptr;
    }
    for (void* m : maps) vpiObjectDestroy(m);
    for (void* m : others) vpiObjectDestroy(m);
    fs::remove_all(root);
  }

  static void write(const fs::path& p, const std::string& text) {
    fs::path tmp = p;
    tmp += ".tmp";
    std::ofstream(tmp) << text;
    fs::rename(tmp, p);
  }

  static std::map<std::string, int> counts() {
    std::lock_guard<std::mutex> g(gMu);
    std::map<std::string, int> m;
    for (const auto& f : gFired) ++m[f.name];
    return m;
  }

  static bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return cond();
  }

  // A file that only the rescan finds: a hard link makes no write or move
  // event.
  void linkIn(const std::string& name) {
    const fs::path staged = root / name;
    std::ofstream(staged) << name;
    fs::create_hard_link(staged, root / "in" / name);
    fs::remove(staged);
  }

  // Waits until the untaken file `name` of in/ has been offered `times`
  // times.  Offers of an untaken file come 0.25 s apart, doubling, so four
  // offers span more than a rescan and more than the next offer of any file
  // offered before it: what those could still bring has come by then.
  void offeredUntaken(const std::string& name, int times = 4) {
    ASSERT_TRUE(waitFor([&] { return counts()["../in/" + name] >= times; })) << name;
  }

  // A table of a library with its trigger callback.
  static void* libraryTable() {
    void* t = InitTable(nullptr, nullptr);
    RMCALLBACKS_A a{};
    a.dwSize = sizeof a;
    a.lpfnLaunchAdapter = reinterpret_cast<void*>(&libCallback);
    EXPECT_EQ(RMSetCallbacks(t, &a), 0);
    return t;
  }

  // A map object numbered `number` that is not one of the watches.
  void* object(std::vector<CARDINFO> cards, int64_t number) {
    void* h = nullptr;
    EXPECT_EQ(vpiMapCreateAllObjects(&h, (root / "maps" / "l.kvb").c_str(), nullptr, cards.data(),
                                     static_cast<unsigned>(cards.size()), nullptr, nullptr),
              0);
    EXPECT_EQ(vpiPropertySetInteger(h, 102, 0, number), 0);
    others.push_back(h);
    return h;
  }

  void spool(const std::string& name, const std::string& lines) {
    std::ofstream(root / "spool" / (name + ".tmp")) << lines;
    fs::rename(root / "spool" / (name + ".tmp"), root / "spool" / (name + ".evt"));
  }

  // name -> (trigger number, times) of what the library's table got.
  static std::map<std::string, std::pair<int, int>> libraryGot() {
    std::lock_guard<std::mutex> g(gMu);
    std::map<std::string, std::pair<int, int>> m;
    for (const auto& f : gLib) {
      m[f.name].first = f.watch;
      ++m[f.name].second;
    }
    return m;
  }

  // Every fired item is taken at once.
  void claimAll() {
    void* h = hrm;
    gOnItem = [h](const Fired& f) { RMAddPendingEntry(h, f.watch, 0, f.name.c_str(), 3, 0, getpid()); };
  }
};

TEST_F(RmTest, MatchingRegularFilesFireOnceEachWithTheConfiguredDirectory) {
  start(0);
  write(root / "in" / "early.txt", "before start-up");
  addMap({card(true, CARD_KIND_FILE, "../in/*.txt"), card(false, CARD_KIND_FILE, "../out/x.txt")});
  claimAll();
  arm();
  write(root / "in" / "a.txt", "a");
  std::ofstream(root / "in" / "direct.txt") << "written in place";
  write(root / "in" / "b.dat", "no match");
  std::ofstream(root / "in" / "c.txt.tmp") << "temporary";
  fs::create_directory(root / "in" / "dir.txt");
  fs::create_symlink(root / "in" / "a.txt", root / "in" / "link.txt");
  ASSERT_TRUE(waitFor([] { return counts().size() >= 3; }));
  // A last file, found by a rescan, and taken: later rescans and offers of
  // the others would have shown by then.
  linkIn("last.txt");
  ASSERT_TRUE(waitFor([] { return counts().count("../in/last.txt") == 1; }));
  auto c = counts();
  EXPECT_EQ(c, (std::map<std::string, int>{
                   {"../in/a.txt", 1}, {"../in/direct.txt", 1}, {"../in/early.txt", 1}, {"../in/last.txt", 1}}));
  std::lock_guard<std::mutex> g(gMu);
  for (const auto& f : gFired) {
    EXPECT_EQ(f.watch, 0);
    EXPECT_EQ(f.card, 0);
    EXPECT_FALSE(f.hasWild);
  }
}

TEST_F(RmTest, UntakenFilesAreOfferedAgainUntilTaken) {
  start(0);
  addMap({card(true, CARD_KIND_FILE, "../in/*")});
  std::atomic<int> seen{0};
  Finish fin{this};
  void* h = hrm;
  gOnItem = [&seen, h](const Fired& f) {
    if (f.name == "../in/x" && ++seen >= 3) RMAddPendingEntry(h, f.watch, 0, f.name.c_str(), 3, 0, getpid());
  };
  arm();
  write(root / "in" / "x", "x");
  ASSERT_TRUE(waitFor([&] { return seen >= 3; }));
  write(root / "in" / "later", "never taken");
  offeredUntaken("later");
  EXPECT_EQ(seen.load(), 3) << "a taken file is not offered again";
}

TEST_F(RmTest, HeldBackInputsAreOfferedAgainAtOnceWhenAsked) {
  start(0);
  void* w0 = addMap({card(true, CARD_KIND_FILE, "../in/*")});
  arm();
  write(root / "in" / "held", "x");
  // Five offers: the back-off has reached its longest, 4 s.
  offeredUntaken("held", 5);
  ASSERT_EQ(RMOfferAgain(w0), 0);
  ASSERT_TRUE(waitFor([] { return counts()["../in/held"] >= 6; }));
  // The sixth offer comes at once, not 4 s after the fifth: the bound is the
  // behaviour, measured between the offers themselves and a second short of
  // the back-off so that a slow, loaded sanitizer build still meets it.
  std::vector<std::chrono::steady_clock::time_point> at;
  {
    std::lock_guard<std::mutex> g(gMu);
    for (const auto& f : gFired)
      if (f.name == "../in/held") at.push_back(f.at);
  }
  ASSERT_GE(at.size(), 6u);
  EXPECT_LT(at[5] - at[4], 3s) << "offered after its back-off, not at once";
  EXPECT_EQ(RMOfferAgain(reinterpret_cast<void*>(0x1234)), -1) << "unknown trigger";
  EXPECT_EQ(RMOfferAgain(nullptr), 0);
}

TEST_F(RmTest, ReleasedKeptInputFiresAgainOnlyWhenChanged) {
  start(0);
  addMap({card(true, CARD_KIND_FILE, "../in/*.txt")});
  std::mutex m;
  std::vector<int64_t> handles;
  Finish fin{this};
  void* h = hrm;
  gOnItem = [&, h](const Fired& f) {
    if (f.name != "../in/kept.txt") return;  // the others stay untaken
    int64_t p = RMAddPendingEntry(h, f.watch, 0, f.name.c_str(), 3, 0, getpid());
    std::lock_guard<std::mutex> g(m);
    handles.push_back(p);
  };
  arm();
  write(root / "in" / "kept.txt", "one");
  ASSERT_TRUE(waitFor([&] { return counts()["../in/kept.txt"] == 1; }));
  uint32_t ids[2];
  {
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(handles.size(), 1u);
    ASSERT_GT(handles[0], 0);
    ids[0] = static_cast<uint32_t>(handles[0]);
    ids[1] = 0;
  }
  uint8_t del[2] = {0, 0};
  int64_t run = RMAddRunEntry(hrm, 0, nullptr, 2, nullptr, "/tmp/run", 7, getpid(), 3, 1, ids, del);
  ASSERT_GT(run, 0);
  ASSERT_EQ(RMRemoveRunEntry(hrm, run, getpid()), 0);
  EXPECT_EQ(RMRemovePendingEntry(hpt, ids[0], getpid()), -1) << "the run entry took its pending entries with it";
  write(root / "in" / "probe1.txt", "");
  offeredUntaken("probe1.txt");
  EXPECT_EQ(counts()["../in/kept.txt"], 1) << "unchanged: not again";

  std::ofstream(root / "in" / "kept.txt", std::ios::app) << "two";
  ASSERT_TRUE(waitFor([&] { return counts()["../in/kept.txt"] == 2; })) << "changed: again";
  {
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(handles.size(), 2u);
  }
  // A pending entry removed on its own releases the input the same way.
  ASSERT_EQ(RMRemovePendingEntry(hpt, handles[1], getpid()), 0);
  write(root / "in" / "probe2.txt", "");
  offeredUntaken("probe2.txt");
  EXPECT_EQ(counts()["../in/kept.txt"], 2);
  // Replaced by a new file of the same name: again.
  write(root / "in" / "kept.txt", "three");
  EXPECT_TRUE(waitFor([&] { return counts()["../in/kept.txt"] == 3; }));
}

TEST_F(RmTest, FileBeingWrittenIsTakenOnlyOnceStable) {
  // Pieces 0.3 s apart against a trigger time of 3 s: the writer stays far
  // below it however loaded the machine is.
  start(3);
  addMap({card(true, CARD_KIND_FILE, "../in/*.log")});
  claimAll();
  arm();
  int fd = open((root / "in" / "slow.log").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 8; ++i) {  // 2.4 s of writing
    ASSERT_EQ(::write(fd, "piece\n", 6), 6);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(counts().count("../in/slow.log"), 0u) << "taken while still being written, piece " << i;
  }
  ASSERT_EQ(::write(fd, "last\n", 5), 5);
  const auto lastWrite = std::chrono::steady_clock::now();
  close(fd);
  ASSERT_TRUE(waitFor([] { return counts().count("../in/slow.log") == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - lastWrite, 3s) << "taken before it held still for the trigger time";
}

TEST_F(RmTest, FileSeenWrittenWaitsForItsCloseHoweverLongItHoldsStill) {
  struct Case {
    int triggerTime;
    std::chrono::milliseconds pause;
  } cases[] = {{0, 1500ms}, {1, 2500ms}};
  for (const Case& k : cases) {
    start(k.triggerTime);
    addMap({card(true, CARD_KIND_FILE, "../in/*.log")});
    claimAll();
    arm();
    const std::string name = "w" + std::to_string(k.triggerTime) + ".log";
    int fd = open((root / "in" / name).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "first half|", 11), 11);
    std::this_thread::sleep_for(k.pause);
    EXPECT_EQ(counts().count("../in/" + name), 0u) << "taken while its writer still had it open, " << k.triggerTime;
    ASSERT_EQ(::write(fd, "second half\n", 12), 12);
    close(fd);
    const auto closed = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([&] { return counts().count("../in/" + name) == 1; })) << k.triggerTime;
    EXPECT_GE(std::chrono::steady_clock::now() - closed, std::chrono::seconds(k.triggerTime));
    finish();
    DestroyTable(hpt);
    hpt = nullptr;
    for (void* m : maps) vpiObjectDestroy(m);
    maps.clear();
  }
}

TEST_F(RmTest, PausedWatchesAndGlobalPauseDeliverAfterTheLastContinue) {
  start(0);
  void* w0 = addMap({card(true, CARD_KIND_FILE, "../in/*.a")});
  addMap({card(true, CARD_KIND_FILE, "../in/*.b")});
  claimAll();
  arm();
  ASSERT_EQ(RMPauseTrigger(w0), 0);
  write(root / "in" / "1.a", "");
  write(root / "in" / "1.b", "");
  ASSERT_TRUE(waitFor([] { return counts().count("../in/1.b") == 1; }));
  // A file of the other watch found by a later rescan has fired: 1.a, there
  // before it, is held.
  linkIn("3.b");
  ASSERT_TRUE(waitFor([] { return counts().count("../in/3.b") == 1; }));
  EXPECT_EQ(counts().count("../in/1.a"), 0u);
  ASSERT_EQ(RMContinueTrigger(w0), 0);
  ASSERT_TRUE(waitFor([] { return counts().count("../in/1.a") == 1; }));

  // Two independent global pauses: triggers fire after both continued.
  RMPauseTriggers();
  RMPauseTriggers();
  write(root / "in" / "2.a", "");
  write(root / "in" / "2.b", "");
  std::this_thread::sleep_for(1500ms);
  RMContinueTriggers();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(counts().count("../in/2.a") + counts().count("../in/2.b"), 0u);
  RMContinueTriggers();
  ASSERT_TRUE(waitFor([] { return counts().count("../in/2.a") == 1 && counts().count("../in/2.b") == 1; }));
  EXPECT_EQ(RMPauseTrigger(reinterpret_cast<void*>(0x1234)), -1) << "unknown trigger";
}

TEST_F(RmTest, EveryCallWorksFromInsideTheCallback) {
  start(0);
  void* w0 = addMap({card(true, CARD_KIND_FILE, "../in/*")});
  std::atomic<int> done{0};
  Finish fin{this};
  void* h = hrm;
  void* t = hpt;
  std::vector<std::string> failed;  // the calls that did not do their work
  gOnItem = [&, h, t, w0](const Fired& f) {
    if (done > 0) return;
    auto check = [&](bool ok, const char* what) {
      if (!ok) failed.push_back(what);
    };
    int64_t p = RMAddPendingEntry(h, f.watch, 0, f.name.c_str(), 3, 1, getpid());
    check(p > 0, "RMAddPendingEntry");
    uint32_t stats[31] = {};
    check(RMGetStats(t, stats) == 0 && stats[21] == 1, "RMGetStats");
    check(RM_RMGetStats(h, stats) == 0, "RM_RMGetStats");
    uint32_t len = 0;
    void* details = RMGetDetails(t, 3, 0, 0, &len);
    check(details != nullptr && len > 16, "RMGetDetails");
    RMFreeDetails(details);
    check(RMPauseTrigger(w0) == 0, "RMPauseTrigger");
    check(RMContinueTrigger(w0) == 0, "RMContinueTrigger");
    check(RMPauseTriggers() == 0, "RMPauseTriggers");
    check(RMContinueTriggers() == 0, "RMContinueTriggers");
    check(RMRemovePendingEntry(t, p, getpid()) == 0, "RMRemovePendingEntry");
    ++done;
  };
  arm();
  write(root / "in" / "f", "");
  ASSERT_TRUE(waitFor([&] { return done >= 1; }));
  EXPECT_EQ(failed, std::vector<std::string>{});
}

TEST_F(RmTest, InjectedEventsReachAdapterTriggersAndRefuseTheRest) {
  start(0);
  addMap({card(true, CARD_KIND_FILE, "../in/*.txt"), card(true, 110, "queue one")});
  claimAll();
  arm();
  {
    std::ofstream f(root / "spool" / "e1.tmp");
    f << "# comment\n"
      << "0\t2\tmsg-0042\t0042\n"   // adapter card 2 of watch 0, with wildcard text
      << "0\t2\tmsg-plain\n"        // without
      << "0\t1\tnot-for-files\n"    // a file card: refused
      << "9\t1\tno-such-watch\n"    // refused
      << "0\tx\tbad\n";             // refused
  }
  fs::rename(root / "spool" / "e1.tmp", root / "spool" / "e1.evt");
  ASSERT_TRUE(waitFor([] { return counts().size() >= 2; }));
  // A later spool file's event has come: whatever the first could still
  // bring would have come before it.
  std::ofstream(root / "spool" / "e2.tmp") << "0\t2\tmsg-later\n";
  fs::rename(root / "spool" / "e2.tmp", root / "spool" / "e2.evt");
  ASSERT_TRUE(waitFor([] { return counts().count("msg-later") == 1; }));
  EXPECT_EQ(counts(), (std::map<std::string, int>{{"msg-0042", 1}, {"msg-plain", 1}, {"msg-later", 1}}));
  {
    std::lock_guard<std::mutex> g(gMu);
    for (const auto& f : gFired) {
      EXPECT_EQ(f.card, 1);
      if (f.name == "msg-0042") {
        EXPECT_TRUE(f.hasWild);
        EXPECT_EQ(f.wild, "0042");
      } else {
        EXPECT_FALSE(f.hasWild);
      }
    }
  }
  EXPECT_TRUE(fs::exists(root / "spool" / "e1.evt")) << "kept until its events are released";
  uint32_t len = 0;
  void* d = RMGetDetails(hpt, 3, 0, 0, &len);
  ASSERT_NE(d, nullptr);
  const auto* b = static_cast<const uint8_t*>(d);
  EXPECT_EQ((uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]), len) << "buffers start with their size";
  EXPECT_EQ(b[11], 3) << "three pending entries";
  // Release the first file's two: their handles are the first two.
  EXPECT_EQ(RMRemovePendingEntry(hpt, 1, getpid()), 0);
  EXPECT_EQ(RMRemovePendingEntry(hpt, 2, getpid()), 0);
  RMFreeDetails(d);
  EXPECT_TRUE(waitFor([&] { return !fs::exists(root / "spool" / "e1.evt"); }));
}

TEST_F(RmTest, StatisticsAndRunDetails) {
  start(0);
  addMap({card(true, CARD_KIND_FILE, "../in/*")});
  arm();
  int64_t p = RMAddPendingEntry(hrm, 0, 0, "../in/none", 3, 0, getpid());
  ASSERT_GT(p, 0);
  uint32_t ids[1] = {static_cast<uint32_t>(p)};
  int64_t r = RMAddRunEntry(hrm, 0, nullptr, 1, nullptr, "/maps/m.kvb", 5, getpid(), 2, 9, ids, nullptr);
  ASSERT_GT(r, 0);
  uint32_t stats[31] = {};
  ASSERT_EQ(RMGetStats(hpt, stats), 0);
  ASSERT_EQ(RM_RMGetStats(hrm, stats), 0);
  EXPECT_EQ(stats[21], 1u);
  EXPECT_EQ(stats[23], 1u);
  uint32_t len = 0;
  auto* d = static_cast<uint8_t*>(RM_RMGetDetails(hrm, getpid(), 8, 77, 0, &len));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ((uint32_t(d[0]) << 24 | d[1] << 16 | d[2] << 8 | d[3]), len);
  EXPECT_EQ(d[7], 8);
  EXPECT_EQ(d[11], 1);
  EXPECT_EQ(d[15], 77);
  RM_RMFreeDetails(d);
  auto* other = static_cast<uint8_t*>(RM_RMGetDetails(hrm, getpid() + 1, 8, 0, 0, &len));
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other[11], 0) << "runs of this process only";
  RM_RMFreeDetails(other);
  EXPECT_EQ(RMRemoveRunEntry(hrm, r, getpid()), 0);
  EXPECT_EQ(RMRemoveRunEntry(hrm, r, getpid()), -1);
  EXPECT_EQ(RMGetStats(nullptr, stats), -1);
  EXPECT_EQ(RMGetDetails(nullptr, 1, 0, 0, &len), nullptr);
}

TEST_F(RmTest, DestroyJoinsAndNeverCallsBackAfterwards) {
  const auto threadCount = [] {
    return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{});
  };
  const auto threadsBefore = threadCount();
  start(0);
  addMap({card(true, CARD_KIND_FILE, "../in/*")});
  arm();  // nothing takes the files: they are offered again and again
  for (int i = 0; i < 50; ++i) write(root / "in" / "f" += std::to_string(i), "");
  ASSERT_TRUE(waitFor([] { return gCalls > 2; }));
  ASSERT_EQ(RMDestroy(hrm, getpid()), 0);
  hrm = nullptr;
  gDestroyed = true;
  // Its threads have ended (joined): none of them can call back later.
  EXPECT_EQ(threadCount(), threadsBefore);
  EXPECT_FALSE(gCalledAfterDestroy);
  EXPECT_EQ(RMAddPendingEntry(reinterpret_cast<void*>(1), 0, 0, "x", 0, 0, 0), -1);
  EXPECT_EQ(RMPauseTriggers(), -1);
}

// A library's table beside the launcher's: its triggers go by their own
// numbers (0 again, beside watch 0), reach only its callback, are taken by
// being delivered, and go with the table; the launcher's callback stays.
TEST_F(RmTest, TablesSideBySideEachGetTheirOwnTriggers) {
  start(0);
  addMap({card(true, 120, "queue-A")});
  void* h = hrm;
  gOnItem = [h](const Fired& f) {
    if (f.name != "untaken") RMAddPendingEntry(h, f.watch, 120, f.name.c_str(), 3, 0, getpid());
  };
  arm();
  void* lib = libraryTable();
  ASSERT_NE(lib, hpt) << "every table is a new one";
  void* objs[2] = {object({card(true, 120, "queue-A")}, 0), object({card(true, 120, "queue-B")}, 1)};
  ASSERT_EQ(RMInitTriggers(2, objs), 0);
  spool("e1",
        "0\t1\tfor-watch-0\n"
        "@TESTSTREAM\tqueue-A\tfor-both\n"
        "@120\tqueue-B\tfor-lib-1\n"
        "@TESTSTREAM\tqueue-C\tnobody\n"
        "@NOSUCH\tqueue-A\tnobody\n"
        "0\t1\tuntaken\n");
  // An untaken event offered four times: repeated offers of the others
  // would have come by then.
  ASSERT_TRUE(waitFor([] { return counts()["untaken"] >= 4; }));
  ASSERT_TRUE(waitFor([] { return libraryGot().size() >= 2; }));
  EXPECT_EQ(counts(), (std::map<std::string, int>{{"for-watch-0", 1}, {"for-both", 1}, {"untaken", counts()["untaken"]}}));
  EXPECT_EQ(libraryGot(), (std::map<std::string, std::pair<int, int>>{{"for-both", {0, 1}}, {"for-lib-1", {1, 1}}}));
  {
    std::lock_guard<std::mutex> g(gMu);
    for (const auto& f : gFired) EXPECT_EQ(f.watch, 0);
  }
  ASSERT_EQ(DestroyTable(lib), 0);
  EXPECT_EQ(RMSetCallbacks(lib, nullptr), -1);
  spool("e2", "@120\tqueue-A\tafter\n@120\tqueue-B\tafter-b\n");
  ASSERT_TRUE(waitFor([] { return counts().count("after") == 1; })) << "the launcher's table still delivers";
  EXPECT_EQ(libraryGot().size(), 2u) << "nothing for the destroyed table";
}

// Outside the launcher: no manager, only a table; its file trigger fires
// once per change, and the manager's thread ends with the table.
TEST_F(RmTest, TriggersArmWithoutAManagerAndEndWithTheirTable) {
  const auto threadCount = [] {
    return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{});
  };
  const auto before = threadCount();
  void* lib = libraryTable();
  void* obj = object({card(true, CARD_KIND_FILE, "../in/*.txt")}, 5);
  ASSERT_EQ(RMInitTriggers(1, &obj), 0);
  write(root / "in" / "a.txt", "a");
  ASSERT_TRUE(waitFor([] { return libraryGot().count("../in/a.txt") == 1; }));
  write(root / "in" / "b.txt", "b");
  ASSERT_TRUE(waitFor([] { return libraryGot().count("../in/b.txt") == 1; }));
  std::ofstream(root / "in" / "a.txt", std::ios::app) << "changed";
  ASSERT_TRUE(waitFor([] { return libraryGot()["../in/a.txt"].second == 2; }));
  EXPECT_EQ(libraryGot(), (std::map<std::string, std::pair<int, int>>{{"../in/a.txt", {5, 2}}, {"../in/b.txt", {5, 1}}}));
  EXPECT_EQ(RMPauseTriggers(), -1) << "the global pause is the manager's";
  ASSERT_EQ(DestroyTable(lib), 0);
  EXPECT_EQ(threadCount(), before);
}

// A trigger number is taken once per table; a destroyed map object's
// trigger is forgotten, and its number can be armed again.
TEST_F(RmTest, ADestroyedMapObjectsTriggerIsForgotten) {
  start(0);
  void* old = addMap({card(true, 120, "old")});
  claimAll();
  arm();
  void* twin = object({card(true, 120, "twin")}, 0);
  EXPECT_EQ(RMInitTriggers(1, &twin), -1) << "number 0 is armed already";
  maps.clear();
  vpiObjectDestroy(old);
  EXPECT_EQ(RMPauseTrigger(old), -1);
  void* fresh = object({card(true, 120, "new")}, 0);
  ASSERT_EQ(RMInitTriggers(1, &fresh), 0);
  spool("e1", "@120\told\tto-old\n@120\tnew\tto-new\n");
  ASSERT_TRUE(waitFor([] { return counts().count("to-new") == 1; }));
  EXPECT_EQ(counts().count("to-old"), 0u);
}

}  // namespace
