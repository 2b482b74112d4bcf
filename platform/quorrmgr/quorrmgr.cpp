// The resource manager: trigger arming and detection, delivery to the
// launcher, pending and run entries, statistics and details.  The data the
// manager serves for adapter objects is in rmserve.cpp.
//
// One manager per process.  Its thread waits on inotify (create, close-write
// and moved-to in every watched directory).  Every directory is read at the
// start and after an inotify overflow; a directory that inotify cannot watch
// is read every second, and all of them again once a minute as a safety
// net, so that nothing that arrived is ever missed.  A file fires once it is
// a regular file that matches its card's mask, is not a "*.tmp", and its size
// and times have held still for TriggerTime seconds; with TriggerTime 0 a
// file reported closed after writing or moved in is ready at once.
//
// Work is proportional to what happens, not to what is held: waiting files
// sit in a timer heap, ready ones in per-card offer queues ordered by their
// offer time, released ones in a recheck queue; watches and cards are found
// by number, handle and inotify watch descriptor.  An offered input that no request
// takes is offered again with back-off; a taken input is released when its
// pending entry (or the run entry that owns it) is removed, and fires again
// only when its size, time or inode change.
//
// Adapter and database triggers are injected through an optional spool
// directory ([Resource Manager] TriggerSpoolDir): "*.evt" files of lines
//   watch <TAB> input-card-from-1 <TAB> name [<TAB> wildcard text]
// Each line is one trigger event; a spool file is removed once every one of
// its events has been taken and released.
//
// Lock: one mutex over everything; it is never held while the launcher is
// called back.
#include "quorrmgr.h"
#include "rmserve.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <queue>
#include <set>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "maprun.h"
#include "vpiobject.h"
#include "vpiprofile.h"

namespace {

constexpr const char* kSrc = "quorrmgr";
constexpr int64_t kSafetyScanMs = 60000;  // every directory read again (safety net)
constexpr int64_t kUnwatchedScanMs = 1000; // directories inotify cannot watch
constexpr int64_t kMinCheckMs = 50;       // shortest wait between two looks at a file
constexpr int64_t kFirstBackoffMs = 250;  // unclaimed input offered again after...
constexpr int64_t kMaxBackoffMs = 4000;   // ...doubling up to this
constexpr size_t kMaxItemsPerList = 500;

// Message numbers of the manager (resource-manager range of the catalogue).
constexpr int kMsgInfo = 2303;   // trigger armed / spool read
constexpr int kMsgWarn = 3303;   // trigger event refused
constexpr int kMsgError = 4303;  // directory cannot be watched

int64_t nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Sig {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const Sig&) const = default;
};

Sig sigOf(const struct stat& st) {
  Sig s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

enum class St { Waiting, Ready, Offered, Claimed, Done };

// One file of a file card, or one injected event of an adapter card.
struct Input {
  St st = St::Waiting;
  Sig sig{};            // last observed (files)
  Sig claimSig{};       // at the claim
  int64_t sigSince = 0;
  int64_t checkAt = 0;
  int64_t nextOffer = 0;
  int64_t backoff = 0;
  int64_t pending = 0;
  bool present = true;
  bool dirty = false;     // written again while taken
  bool recheck = false;   // released: look at it again
  bool seen = false;      // during a rescan
  bool queued = false;    // in its card's offer queue, under nextOffer
  uint64_t gen = 0;       // of its latest timer entry
  // events
  bool event = false;
  std::string name;  // event name
  std::string wild;
  bool hasWild = false;
  std::string spool;  // spool file the event came from
};

struct Card {
  uint16_t watch = 0;
  uint16_t card = 0;  // input card, from 0
  uint16_t kind = 0;
  std::string configured;
  std::string prefix;  // directory part as configured, with its '/'
  std::string absDir;
  std::string mask;
  int wd = -1;
  bool warned = false;
  size_t index = 0;  // in Core::cards
  std::map<std::string, Input> inputs;  // entry name, or "#<seq>" for events
  // Ready and offered inputs by the time of their next offer.
  std::set<std::pair<int64_t, std::string>> offerQ;
};

// A look at a waiting file that is due at `at`; stale once the input has
// been scheduled again (gen) or has left the waiting state.
struct Check {
  int64_t at;
  size_t card;
  std::string key;
  uint64_t gen;
  bool operator>(const Check& o) const { return at > o.at; }
};

struct Watch {
  void* handle = nullptr;
  uint16_t index = 0;
  bool paused = false;
};

struct PendingEntry {
  uint16_t watch = 0;
  uint16_t type = 0;
  std::string name;
  uint16_t priority = 0;
  uint16_t deleteAction = 0;
  int pid = 0;
  int64_t runEntry = 0;
  int card = -1;  // index in Core::cards, -1 unlinked
  std::string key;
};

struct RunEntry {
  uint16_t watch = 0;
  int instance = 0;
  int pid = 0;
  uint16_t priority = 0;
  uint64_t worker = 0;
  unsigned cards = 0;
  std::string runPath;
  std::vector<int64_t> pendings;
};

struct SpoolFile {
  int outstanding = 0;
};

struct Core {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_t thread{};
  bool threadStarted = false;
  bool stop = false;
  int inotifyFd = -1;
  int wakeFd = -1;
  RM_LOGPROC log = nullptr;
  int64_t triggerTimeMs = 1000;
  std::string spoolDir;
  int spoolWd = -1;
  // callbacks (from the table)
  RM_LAUNCHPROC launch = nullptr;
  RM_MAPSTATUSPROC mapStatus = nullptr;
  bool haveTable = false;
  std::vector<Watch> watches;
  std::vector<std::unique_ptr<Card>> cards;
  // Indexes: watch number -> position in watches (-1 none), map object ->
  // position, watch number -> its cards, (watch, card) -> card, inotify
  // watch descriptor -> the cards of that directory.
  std::vector<int> watchSlot;
  std::unordered_map<void*, size_t> watchByHandle;
  std::vector<std::vector<size_t>> cardsOfWatch;
  std::map<std::pair<uint16_t, uint16_t>, size_t> cardByNo;
  std::unordered_map<int, std::vector<size_t>> cardsByWd;
  std::priority_queue<Check, std::vector<Check>, std::greater<Check>> checks;
  std::set<size_t> offerCards;  // cards whose offer queue is not empty
  std::vector<std::pair<size_t, std::string>> rechecks;
  int globalPause = 0;
  bool rescanNow = true;
  bool spoolNow = false;
  int64_t nextScan = 0;
  int64_t nextUnwatchedScan = 0;
  uint64_t eventSeq = 0;
  std::map<std::string, SpoolFile> spools;
  std::map<int64_t, PendingEntry> pendings;
  std::map<int64_t, RunEntry> runs;
  int64_t nextPending = 1;
  int64_t nextRun = 1;
  uint32_t delivered = 0;
  uint32_t pendingTotal = 0;
  uint32_t runTotal = 0;
};

struct Manager {
  int pid = 0;
  RMCALLBACKS_B callbacks{};
};

struct Table {
  RMCALLBACKS_A callbacks{};
};

pthread_mutex_t gCoreLock = PTHREAD_MUTEX_INITIALIZER;  // guards gCore itself
Core* gCore = nullptr;

// The figures of the statistics calls, published by the manager whenever
// they change (under the core's lock) and read without a lock: status
// clients ask for them with every counter request, from many threads at
// once, and must not queue on the manager's locks for four numbers.
struct PublishedStats {
  std::atomic<bool> live{false};  // a manager is running
  std::atomic<uint32_t> pendings{0}, pendingTotal{0}, runs{0}, delivered{0};
};
PublishedStats gStats;

void publishStats(const Core* c) {
  gStats.pendings.store(static_cast<uint32_t>(c->pendings.size()), std::memory_order_relaxed);
  gStats.pendingTotal.store(c->pendingTotal, std::memory_order_relaxed);
  gStats.runs.store(static_cast<uint32_t>(c->runs.size()), std::memory_order_relaxed);
  gStats.delivered.store(c->delivered, std::memory_order_relaxed);
}
Manager* gManager = nullptr;
Table* gTable = nullptr;

struct Locked {
  explicit Locked(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~Locked() { pthread_mutex_unlock(m_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pthread_mutex_t* m_;
};

void logMsg(Core* c, int number, const std::string& text, int instance, int line) {
  if (c->log != nullptr) c->log(number, text.c_str(), instance, kSrc, line);
}

void wake(Core* c) {
  if (c->wakeFd >= 0) {
    uint64_t one = 1;
    ssize_t n = write(c->wakeFd, &one, sizeof one);
    (void)n;
  }
}

// '?' any one character, '*' any run (also none), others themselves.
bool matchMask(std::string_view mask, std::string_view text) {
  size_t m = 0, t = 0, starM = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    if (m < mask.size() && (mask[m] == '?' || mask[m] == text[t])) {
      ++m;
      ++t;
    } else if (m < mask.size() && mask[m] == '*') {
      starM = m++;
      starT = t;
    } else if (starM != std::string_view::npos) {
      m = starM + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

bool endsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// ---- file cards ---------------------------------------------------------

void addWatch(Core* c, Card* card) {
  if (c->inotifyFd < 0 || card->wd >= 0) return;
  card->wd = inotify_add_watch(c->inotifyFd, card->absDir.c_str(),
                               IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB |
                                   IN_ONLYDIR);
  if (card->wd < 0 && !card->warned) {
    card->warned = true;
    logMsg(c, kMsgError, "cannot watch directory " + card->absDir + ": " + strerror(errno) + " (rescanned)",
           card->watch, __LINE__);
  } else if (card->wd >= 0) {
    card->warned = false;
    std::vector<size_t>& same = c->cardsByWd[card->wd];
    if (std::find(same.begin(), same.end(), card->index) == same.end()) same.push_back(card->index);
  }
}

using InputIt = std::map<std::string, Input>::iterator;

void queueOffer(Core* c, Card* card, const std::string& key, Input& in, int64_t at) {
  if (in.queued) card->offerQ.erase({in.nextOffer, key});
  in.nextOffer = at;
  in.queued = true;
  card->offerQ.emplace(at, key);
  c->offerCards.insert(card->index);
}

void unqueueOffer(Core* c, Card* card, const std::string& key, Input& in) {
  if (!in.queued) return;
  card->offerQ.erase({in.nextOffer, key});
  in.queued = false;
  if (card->offerQ.empty()) c->offerCards.erase(card->index);
}

InputIt eraseInput(Core* c, Card* card, InputIt it) {
  unqueueOffer(c, card, it->first, it->second);
  return card->inputs.erase(it);
}

void scheduleCheck(Core* c, Card* card, const std::string& key, Input& in, int64_t at) {
  in.checkAt = at;
  c->checks.push(Check{at, card->index, key, ++in.gen});
}

// The input's contents changed (or it is new): it waits until it has held
// still for TriggerTime.  With TriggerTime 0, a file that was closed after
// writing or moved in (`written`) is complete, so it is ready at once.
void restartInput(Core* c, Card* card, const std::string& key, Input& in, const Sig& s, bool written, int64_t now) {
  in.sig = s;
  in.sigSince = now;
  in.backoff = 0;
  if (written && c->triggerTimeMs == 0) {
    in.st = St::Ready;
    queueOffer(c, card, key, in, now);
    return;
  }
  in.st = St::Waiting;
  unqueueOffer(c, card, key, in);
  scheduleCheck(c, card, key, in, now + std::max(c->triggerTimeMs, kMinCheckMs));
}

// Looks at one entry of a file card's directory.
void observe(Core* c, Card* card, const std::string& entry, bool written, int64_t now) {
  if (!matchMask(card->mask, entry) || endsWith(entry, ".tmp")) return;
  std::string path = card->absDir + "/" + entry;
  struct stat st {};
  bool regular = lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  auto it = card->inputs.find(entry);
  if (!regular) {
    if (it != card->inputs.end()) {
      if (it->second.st == St::Claimed) it->second.present = false;
      else eraseInput(c, card, it);
    }
    return;
  }
  Sig s = sigOf(st);
  if (it == card->inputs.end()) {
    it = card->inputs.emplace(entry, Input{}).first;
    it->second.seen = true;
    restartInput(c, card, it->first, it->second, s, written, now);
    return;
  }
  Input& in = it->second;
  in.seen = true;
  in.present = true;
  switch (in.st) {
    case St::Claimed:
      if (written || !(s == in.claimSig)) in.dirty = true;
      in.sig = s;
      break;
    case St::Done:
      if (written || !(s == in.claimSig)) restartInput(c, card, it->first, in, s, written, now);
      break;
    case St::Waiting:
    case St::Ready:
    case St::Offered:
      if (!(s == in.sig) || written) restartInput(c, card, it->first, in, s, written, now);
      break;
  }
}

void forget(Core* c, Card* card, const std::string& entry) {
  auto it = card->inputs.find(entry);
  if (it == card->inputs.end()) return;
  if (it->second.st == St::Claimed) it->second.present = false;
  else eraseInput(c, card, it);
}

void rescanCard(Core* c, Card* card, int64_t now) {
  addWatch(c, card);
  for (auto& [k, in] : card->inputs) in.seen = false;
  DIR* d = opendir(card->absDir.c_str());
  if (d != nullptr) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0'))) continue;
      observe(c, card, e->d_name, false, now);
    }
    closedir(d);
  }
  for (auto it = card->inputs.begin(); it != card->inputs.end();) {
    if (it->second.event) {
      ++it;
      continue;
    }
    if (!it->second.seen && it->second.st != St::Claimed) it = eraseInput(c, card, it);
    else {
      if (!it->second.seen) it->second.present = false;
      ++it;
    }
  }
}

// Waiting files whose look is due: ready once they held still long enough.
void runChecks(Core* c, int64_t now) {
  while (!c->checks.empty() && c->checks.top().at <= now) {
    Check k = c->checks.top();
    c->checks.pop();
    if (k.card >= c->cards.size()) continue;
    Card* card = c->cards[k.card].get();
    auto it = card->inputs.find(k.key);
    if (it == card->inputs.end() || it->second.gen != k.gen || it->second.st != St::Waiting || it->second.event)
      continue;
    Input& in = it->second;
    struct stat st {};
    std::string path = card->absDir + "/" + it->first;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      eraseInput(c, card, it);
      continue;
    }
    Sig s = sigOf(st);
    if (!(s == in.sig)) {
      in.sig = s;
      in.sigSince = now;
      scheduleCheck(c, card, it->first, in, now + std::max(c->triggerTimeMs, kMinCheckMs));
    } else if (now - in.sigSince >= c->triggerTimeMs) {
      in.st = St::Ready;
      queueOffer(c, card, it->first, in, now);
    } else {
      scheduleCheck(c, card, it->first, in, in.sigSince + c->triggerTimeMs);
    }
  }
}

// Released file inputs looked at again: gone, changed while taken, or kept.
void runRechecks(Core* c, int64_t now) {
  std::vector<std::pair<size_t, std::string>> due;
  due.swap(c->rechecks);
  for (const auto& [ci, key] : due) {
    if (ci >= c->cards.size()) continue;
    Card* card = c->cards[ci].get();
    auto it = card->inputs.find(key);
    if (it == card->inputs.end() || !it->second.recheck) continue;
    Input& in = it->second;
    in.recheck = false;
    if (in.st != St::Done) continue;
    if (!in.present) {
      eraseInput(c, card, it);
      continue;
    }
    if (in.dirty) {
      in.dirty = false;
      restartInput(c, card, key, in, in.sig, false, now);
    } else {
      observe(c, card, key, false, now);  // may erase the entry
    }
  }
}

// ---- spool of injected events -------------------------------------------

Card* findCard(Core* c, uint16_t watch, uint16_t card) {
  auto it = c->cardByNo.find({watch, card});
  return it == c->cardByNo.end() ? nullptr : c->cards[it->second].get();
}

void readSpoolFile(Core* c, const std::string& file) {
  std::string path = c->spoolDir + "/" + file;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return;
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  SpoolFile& sf = c->spools[file];
  size_t start = 0, lineNo = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    ++lineNo;
    auto refuse = [&](const char* why) {
      logMsg(c, kMsgWarn, file + " line " + std::to_string(lineNo) + ": " + why, -1, __LINE__);
    };
    RMSPOOLLINE ev{};
    const char* why = nullptr;
    const int parsed = RMParseSpoolLine(line.data(), line.size(), &ev, &why);
    if (parsed == 0) continue;
    if (parsed < 0) {
      refuse(why);
      continue;
    }
    Card* card = findCard(c, ev.usWatch, static_cast<uint16_t>(ev.usCard - 1));
    if (card == nullptr || card->kind == CARD_KIND_FILE) {
      refuse("no armed adapter or database trigger for that watch and card");
      continue;
    }
    if (ev.nNameLength == 0 || ev.nNameLength > 2049) {
      refuse("empty or too long name");
      continue;
    }
    Input in;
    in.event = true;
    in.st = St::Ready;
    in.name.assign(ev.pName, ev.nNameLength);
    if (ev.pWild != nullptr) {
      in.hasWild = true;
      in.wild.assign(ev.pWild, ev.nWildLength);
    }
    in.spool = file;
    auto added = card->inputs.emplace("#" + std::to_string(++c->eventSeq), std::move(in)).first;
    queueOffer(c, card, added->first, added->second, nowMs());
    ++sf.outstanding;
  }
  logMsg(c, kMsgInfo, "trigger events read from " + path, -1, __LINE__);
  if (sf.outstanding == 0) {
    unlink(path.c_str());
    c->spools.erase(file);
  }
}

void rescanSpool(Core* c) {
  if (c->spoolDir.empty()) return;
  if (c->spoolWd < 0 && c->inotifyFd >= 0)
    c->spoolWd = inotify_add_watch(c->inotifyFd, c->spoolDir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR);
  DIR* d = opendir(c->spoolDir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> files;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (endsWith(name, ".evt") && name[0] != '.' && c->spools.count(name) == 0) files.push_back(name);
  }
  closedir(d);
  std::sort(files.begin(), files.end());
  for (const auto& f : files) readSpoolFile(c, f);
}

void eventDone(Core* c, const Input& in) {
  auto it = c->spools.find(in.spool);
  if (it == c->spools.end()) return;
  if (--it->second.outstanding <= 0) {
    unlink((c->spoolDir + "/" + it->first).c_str());
    c->spools.erase(it);
  }
}

// ---- releasing inputs ---------------------------------------------------

void release(Core* c, PendingEntry& p) {
  if (p.card < 0 || static_cast<size_t>(p.card) >= c->cards.size()) return;
  Card* card = c->cards[static_cast<size_t>(p.card)].get();
  auto it = card->inputs.find(p.key);
  if (it == card->inputs.end() || it->second.pending == 0) return;
  Input& in = it->second;
  in.pending = 0;
  if (in.event) {
    eventDone(c, in);
    eraseInput(c, card, it);
    return;
  }
  in.st = St::Done;
  in.recheck = true;
  c->rechecks.emplace_back(card->index, it->first);
  wake(c);
}

// ---- the manager's thread -----------------------------------------------

struct Offer {
  size_t card;
  std::string key;
};

void readInotify(Core* c, int64_t now) {
  alignas(inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = read(c->inotifyFd, buf, sizeof buf);
    if (n <= 0) return;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        c->rescanNow = true;  // events were lost: read every directory
        continue;
      }
      if (ev->wd == c->spoolWd && c->spoolWd >= 0) {
        if (ev->mask & IN_IGNORED) c->spoolWd = -1;
        c->spoolNow = true;  // read the spool on this round
        continue;
      }
      auto w = c->cardsByWd.find(ev->wd);
      if (w == c->cardsByWd.end()) continue;
      if (ev->mask & IN_IGNORED) {
        // The directory went (or its file system): read every second until
        // it can be watched again.
        for (size_t ci : w->second) c->cards[ci]->wd = -1;
        c->cardsByWd.erase(w);
        continue;
      }
      if (ev->len == 0) continue;
      std::string entry = ev->name;
      for (size_t ci : w->second) {
        Card* card = c->cards[ci].get();
        if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) forget(c, card, entry);
        else observe(c, card, entry, (ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0, now);
      }
    }
  }
}

const Watch* watchOf(const Core* c, uint16_t index) {
  if (index >= c->watchSlot.size() || c->watchSlot[index] < 0) return nullptr;
  return &c->watches[static_cast<size_t>(c->watchSlot[index])];
}

// Offers the due inputs of the watches that may fire; returns the time of the
// next offer that is due (or `limit`).
int64_t deliver(Core* c, int64_t limit) {
  int64_t now = nowMs();
  int64_t next = limit;
  if (c->launch == nullptr || c->globalPause > 0) return next;  // woken by the callbacks or a continue
  std::vector<Offer> offers;
  for (size_t ci : c->offerCards) {
    Card* card = c->cards[ci].get();
    const Watch* w = watchOf(c, card->watch);
    if (w == nullptr || w->paused) continue;  // woken when it continues
    for (const auto& [at, key] : card->offerQ) {
      if (at > now) {
        next = std::min(next, at);
        break;
      }
      if (offers.size() >= kMaxItemsPerList) break;
      Input& in = card->inputs.find(key)->second;
      in.st = St::Offered;
      offers.push_back({ci, key});
    }
    if (offers.size() >= kMaxItemsPerList) {
      next = now;  // more are due
      break;
    }
  }
  if (offers.empty()) return next;
  std::vector<std::string> names;
  names.reserve(offers.size() * 2);
  for (const Offer& o : offers) {
    Card* card = c->cards[o.card].get();
    const Input& in = card->inputs.find(o.key)->second;
    names.push_back(in.event ? in.name : card->prefix + o.key);
    names.push_back(in.wild);
  }
  size_t bytes = offsetof(RMTRIGGERLIST, items) + sizeof(RMTRIGGERITEM) * offers.size();
  std::unique_ptr<uint8_t[]> raw(new (std::nothrow) uint8_t[bytes]());
  if (!raw) return now + kFirstBackoffMs;
  auto* list = reinterpret_cast<RMTRIGGERLIST*>(raw.get());
  list->dwCount = static_cast<uint32_t>(offers.size());
  for (size_t i = 0; i < offers.size(); ++i) {
    Card* card = c->cards[offers[i].card].get();
    const Input& in = card->inputs.find(offers[i].key)->second;
    RMTRIGGERITEM& it = list->items[i];
    it.pszName = names[2 * i].c_str();
    it.pszWildText = in.hasWild ? names[2 * i + 1].c_str() : nullptr;
    it.dwWildLength = in.hasWild ? static_cast<uint32_t>(names[2 * i + 1].size()) : 0;
    it.usWatch = card->watch;
    it.usCard = card->card;
  }
  RM_LAUNCHPROC launch = c->launch;
  RM_MAPSTATUSPROC status = c->mapStatus;
  c->delivered += static_cast<uint32_t>(offers.size());
  publishStats(c);
  pthread_mutex_unlock(&c->lock);
  bool running = status == nullptr || status(nullptr, "", nullptr) != 0;
  if (running) launch(list);
  pthread_mutex_lock(&c->lock);
  now = nowMs();
  for (const Offer& o : offers) {
    if (o.card >= c->cards.size()) continue;
    Card* card = c->cards[o.card].get();
    auto it = card->inputs.find(o.key);
    if (it == card->inputs.end() || it->second.st != St::Offered) continue;
    Input& in = it->second;
    if (running && in.event && card->kind == CARD_KIND_DATABASE) {
      // Database triggers are never registered: delivered means taken.
      eventDone(c, in);
      eraseInput(c, card, it);
      continue;
    }
    // Not taken: offered again later, less and less often.
    in.backoff = in.backoff == 0 ? kFirstBackoffMs : std::min(in.backoff * 2, kMaxBackoffMs);
    queueOffer(c, card, it->first, in, now + in.backoff);
    next = std::min(next, in.nextOffer);
  }
  return now;  // look again at once: more may be due
}

void* managerThread(void* arg) {
  auto* c = static_cast<Core*>(arg);
  pthread_mutex_lock(&c->lock);
  while (!c->stop) {
    int64_t now = nowMs();
    if (c->rescanNow || now >= c->nextScan) {
      c->rescanNow = false;
      for (auto& card : c->cards)
        if (card->kind == CARD_KIND_FILE) rescanCard(c, card.get(), now);
      c->spoolNow = true;
      c->nextScan = now + kSafetyScanMs;
      c->nextUnwatchedScan = now + kUnwatchedScanMs;
    } else if (now >= c->nextUnwatchedScan) {
      for (auto& card : c->cards)
        if (card->kind == CARD_KIND_FILE && card->wd < 0) rescanCard(c, card.get(), now);
      if (!c->spoolDir.empty() && c->spoolWd < 0) c->spoolNow = true;
      c->nextUnwatchedScan = now + kUnwatchedScanMs;
    }
    if (c->spoolNow) {
      c->spoolNow = false;
      rescanSpool(c);
    }
    runRechecks(c, now);
    runChecks(c, now);
    int64_t next = std::min(c->nextScan, c->nextUnwatchedScan);
    if (!c->checks.empty()) next = std::min(next, c->checks.top().at);
    next = deliver(c, next);
    if (c->stop) break;
    if (c->rescanNow || c->spoolNow || !c->rechecks.empty()) continue;
    int timeout = static_cast<int>(std::clamp<int64_t>(next - nowMs(), 0, kUnwatchedScanMs));
    pollfd fds[2] = {{c->wakeFd, POLLIN, 0}, {c->inotifyFd, POLLIN, 0}};
    pthread_mutex_unlock(&c->lock);
    poll(fds, c->inotifyFd >= 0 ? 2 : 1, timeout);
    pthread_mutex_lock(&c->lock);
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      ssize_t n = read(c->wakeFd, &v, sizeof v);
      (void)n;
    }
    if (c->inotifyFd >= 0 && (fds[1].revents & POLLIN)) readInotify(c, nowMs());
  }
  pthread_mutex_unlock(&c->lock);
  return nullptr;
}

Core* core() { return gCore; }

// Arms one watch: its input cards whose source is set.
void armWatch(Core* c, void* handle, uint16_t index) {
  if (c->watchByHandle.count(handle) != 0) return;  // armed already
  Watch w;
  w.handle = handle;
  w.index = index;
  c->watchByHandle[handle] = c->watches.size();
  if (c->watchSlot.size() <= index) c->watchSlot.resize(static_cast<size_t>(index) + 1, -1);
  c->watchSlot[index] = static_cast<int>(c->watches.size());
  c->watches.push_back(w);
  if (c->cardsOfWatch.size() <= index) c->cardsOfWatch.resize(static_cast<size_t>(index) + 1);
  unsigned count = 0;
  const auto* cards = static_cast<const CARDINFO*>(vpiMapGetCardInfo(handle, &count));
  const char* mapPath = vpiMapGetPath(handle);
  if (cards == nullptr || mapPath == nullptr) return;
  std::string mapDir = dirOf(absolute(mapPath));
  uint16_t input = 0;
  for (unsigned i = 0; i < count; ++i) {
    const CARDINFO& ci = cards[i];
    if (!(ci.bFlags & CARDFLAG_INPUT)) continue;
    uint16_t cardNo = input++;
    // The watch's own source of the card, where it set one.
    int set = 0;
    uint16_t kind = 0;
    char source[sizeof ci.szSource];
    if (vpiMapGetCardSource(handle, i, &kind, &set, source, sizeof source) != 0 || !set) continue;
    auto card = std::make_unique<Card>();
    card->watch = index;
    card->card = cardNo;
    card->kind = kind;
    card->index = c->cards.size();
    card->configured = source;
    if (kind == CARD_KIND_FILE) {
      size_t slash = card->configured.rfind('/');
      card->prefix = slash == std::string::npos ? "" : card->configured.substr(0, slash + 1);
      card->mask = slash == std::string::npos ? card->configured : card->configured.substr(slash + 1);
      if (card->prefix.find_first_of("*?") != std::string::npos || card->mask.empty()) {
        logMsg(c, kMsgError, "wildcards are taken in the file name only: " + card->configured, index, __LINE__);
        continue;
      }
      std::string dir = card->prefix.empty() ? "." : card->prefix.substr(0, card->prefix.size() - 1);
      if (dir.empty()) dir = "/";
      card->absDir = dir[0] == '/' ? dir : mapDir + "/" + dir;
      addWatch(c, card.get());
    }
    logMsg(c, kMsgInfo, "trigger armed: watch " + std::to_string(index) + ", card " + std::to_string(cardNo + 1) +
                            ": " + card->configured, index, __LINE__);
    c->cardsOfWatch[index].push_back(card->index);
    c->cardByNo[{index, cardNo}] = card->index;
    c->cards.push_back(std::move(card));
  }
}

void putBE32(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 24));
  b.push_back(static_cast<uint8_t>(v >> 16));
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void putBE16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void putText(std::vector<uint8_t>& b, const std::string& s) {
  putBE32(b, static_cast<uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
  while (b.size() % 4) b.push_back(0);
}

void* finishDetails(std::vector<uint8_t>& b, uint32_t* length) {
  uint32_t size = static_cast<uint32_t>(b.size());
  b[0] = static_cast<uint8_t>(size >> 24);
  b[1] = static_cast<uint8_t>(size >> 16);
  b[2] = static_cast<uint8_t>(size >> 8);
  b[3] = static_cast<uint8_t>(size);
  void* out = malloc(b.size());
  if (out == nullptr) {
    *length = 0;
    return nullptr;
  }
  memcpy(out, b.data(), b.size());
  *length = size;
  return out;
}

// The locks of a call into the manager: the handle lock, then the core's.
class CoreCall {
 public:
  CoreCall() {
    pthread_mutex_lock(&gCoreLock);
    c_ = gCore;
    if (c_ != nullptr) pthread_mutex_lock(&c_->lock);
  }
  ~CoreCall() {
    if (c_ != nullptr) pthread_mutex_unlock(&c_->lock);
    pthread_mutex_unlock(&gCoreLock);
  }
  CoreCall(const CoreCall&) = delete;
  CoreCall& operator=(const CoreCall&) = delete;
  Core* get() const { return c_; }

 private:
  Core* c_ = nullptr;
};

}  // namespace

bool rmserve::TableIsLive(const void* table) {
  Locked g(&gCoreLock);
  return table != nullptr && table == gTable;
}

extern "C" {

void* RMInit(const char* iniFile, RM_LOGPROC log, int, int, int) {
  Locked g(&gCoreLock);
  if (gCore != nullptr) return gManager;
  auto* c = new (std::nothrow) Core;
  auto* m = new (std::nothrow) Manager;
  if (c == nullptr || m == nullptr) {
    delete c;
    delete m;
    return nullptr;
  }
  c->log = log;
  if (iniFile != nullptr && *iniFile) {
    if (HPROFILE p = myOpenPrivateProfile(iniFile, nullptr, 0)) {
      int t = myGetPrivateProfileInt("Launcher", "TriggerTime", 1, p);
      c->triggerTimeMs = t < 0 ? 0 : static_cast<int64_t>(t) * 1000;
      char spool[4096] = "";
      myGetPrivateProfileString("Resource Manager", "TriggerSpoolDir", "", spool, sizeof spool, p);
      if (spool[0]) c->spoolDir = absolute(spool);
      myClosePrivateProfile(p);
    }
  }
  c->inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (c->inotifyFd < 0) logMsg(c, kMsgError, std::string("no directory events, rescans only: ") + strerror(errno), -1, __LINE__);
  c->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // The manager's thread takes no signals: the launcher's signal thread does.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  const int created = c->wakeFd < 0 ? -1 : pthread_create(&c->thread, nullptr, managerThread, c);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (created != 0) {
    if (c->wakeFd >= 0) close(c->wakeFd);
    if (c->inotifyFd >= 0) close(c->inotifyFd);
    delete c;
    delete m;
    return nullptr;
  }
  c->threadStarted = true;
  gCore = c;
  gManager = m;
  for (auto* figure : {&gStats.pendings, &gStats.pendingTotal, &gStats.runs, &gStats.delivered})
    figure->store(0, std::memory_order_relaxed);
  gStats.live.store(true, std::memory_order_release);
  return m;
}

void* InitTable(const char*, RM_LOGPROC) {
  Locked g(&gCoreLock);
  if (gTable != nullptr) return gTable;
  gTable = new (std::nothrow) Table;
  return gTable;
}

int RMSetCallbacks(void* hpt, const RMCALLBACKS_A* callbacks) {
  if (hpt == nullptr || callbacks == nullptr || callbacks->dwSize != sizeof(RMCALLBACKS_A)) return -1;
  Locked g(&gCoreLock);
  if (hpt != gTable) return -1;
  gTable->callbacks = *callbacks;
  if (Core* c = core()) {
    Locked l(&c->lock);
    c->launch = reinterpret_cast<RM_LAUNCHPROC>(callbacks->lpfnLaunchAdapter);
    c->mapStatus = reinterpret_cast<RM_MAPSTATUSPROC>(callbacks->lpfnSetMapStatus);
    wake(c);
  }
  return 0;
}

int RM_RMSetCallbacks(void* hrm, const RMCALLBACKS_B* callbacks) {
  if (hrm == nullptr || callbacks == nullptr || callbacks->dwSize != sizeof(RMCALLBACKS_B)) return -1;
  Locked g(&gCoreLock);
  if (hrm != gManager) return -1;
  gManager->callbacks = *callbacks;
  return 0;
}

int RMInitTriggers(int count, void** triggers) {
  if (count < 0 || (count > 0 && triggers == nullptr) || count > 0xFFFF) return -1;
  CoreCall call;
  Core* c = call.get();
  if (c == nullptr) return -1;
  for (int i = 0; i < count; ++i)
    if (triggers[i] != nullptr) armWatch(c, triggers[i], static_cast<uint16_t>(i));
  c->rescanNow = true;
  wake(c);
  return 0;
}

static int setTrigger(void* trigger, bool paused) {
  CoreCall call;
  Core* c = call.get();
  if (c == nullptr || trigger == nullptr) return -1;
  auto it = c->watchByHandle.find(trigger);
  if (it == c->watchByHandle.end()) return -1;
  c->watches[it->second].paused = paused;
  wake(c);
  return 0;
}

int RMPauseTrigger(void* trigger) { return setTrigger(trigger, true); }
int RMContinueTrigger(void* trigger) { return setTrigger(trigger, false); }

int RMPauseTriggers(void) {
  CoreCall call;
  Core* c = call.get();
  if (c == nullptr) return -1;
  ++c->globalPause;
  return 0;
}

int RMContinueTriggers(void) {
  CoreCall call;
  Core* c = call.get();
  if (c == nullptr) return -1;
  if (c->globalPause > 0) --c->globalPause;
  wake(c);
  return 0;
}

int64_t RMAddPendingEntry(void* hrm, uint16_t watch, uint16_t type, const char* name, uint16_t priority,
                          uint16_t deleteAction, int pid) {
  if (hrm == nullptr || name == nullptr) return -1;
  CoreCall call;
  Core* c = call.get();
  if (c == nullptr || hrm != gManager) return -1;
  if (c->nextPending >= INT32_MAX) return -1;
  PendingEntry p;
  p.watch = watch;
  p.type = type;
  p.name = name;
  p.priority = priority;
  p.deleteAction = deleteAction;
  p.pid = pid;
  std::string_view n(name);
  const int64_t handle = c->nextPending;
  // The input this names: an offered one first, else any not taken.
  static const std::vector<size_t> kNone;
  const std::vector<size_t>& ofWatch = watch < c->cardsOfWatch.size() ? c->cardsOfWatch[watch] : kNone;
  for (int pass = 0; pass < 2 && p.card < 0; ++pass) {
    for (size_t k = 0; k < ofWatch.size() && p.card < 0; ++k) {
      const size_t ci = ofWatch[k];
      Card* card = c->cards[ci].get();
      if (card->kind == CARD_KIND_FILE) {
        if (type != CARD_KIND_FILE || n.substr(0, card->prefix.size()) != card->prefix) continue;
        auto it = card->inputs.find(std::string(n.substr(card->prefix.size())));
        if (it == card->inputs.end() || it->second.pending != 0) continue;
        if (pass == 0 && it->second.st != St::Offered) continue;
        if (it->second.st == St::Done) continue;
        unqueueOffer(c, card, it->first, it->second);
        it->second.st = St::Claimed;
        it->second.claimSig = it->second.sig;
        it->second.pending = handle;
        it->second.dirty = false;
        p.card = static_cast<int>(ci);
        p.key = it->first;
      } else {
        for (auto& [key, in] : card->inputs) {
          if (in.pending != 0 || in.name != n || (pass == 0 && in.st != St::Offered)) continue;
          unqueueOffer(c, card, key, in);
          in.st = St::Claimed;
          in.pending = handle;
          p.card = static_cast<int>(ci);
          p.key = key;
          break;
        }
      }
    }
  }
  c->pendings.emplace(handle, std::move(p));
  ++c->nextPending;
  ++c->pendingTotal;
  publishStats(c);
  return handle;
}

int RMRemovePendingEntry(void* hpt, int64_t handle, int) {
  if (hpt == nullptr) return -1;
  CoreCall call;
  Core* c = call.get();
  if (c == nullptr) return -1;
  auto it = c->pendings.find(handle);
  if (it == c->pendings.end()) return -1;
  if (it->second.runEntry != 0) {
    auto r = c->runs.find(it->second.runEntry);
    if (r != c->runs.end()) std::erase(r->second.pendings, handle);
  }
  release(c, it->second);
  c->pendings.erase(it);
  publishStats(c);
  return 0;
}

int64_t RMAddRunEntry(void* hrm, uint32_t watch, CARDINFO*, uint16_t cardCount, const char*, const char* runPath,
                      uint32_t instance, int pid, uint16_t priority, uint64_t worker, uint32_t* pendingIds,
                      uint8_t*) {
  if (hrm == nullptr) return -1;
  CoreCall call;
  Core* c = call.get();
  if (c == nullptr || hrm != gManager) return -1;
  RunEntry r;
  r.watch = static_cast<uint16_t>(watch);
  r.instance = static_cast<int>(instance);
  r.pid = pid;
  r.priority = priority;
  r.worker = worker;
  r.cards = cardCount;
  r.runPath = runPath ? runPath : "";
  const int64_t id = c->nextRun++;
  for (unsigned i = 0; pendingIds != nullptr && i < cardCount; ++i) {
    auto p = c->pendings.find(static_cast<int64_t>(pendingIds[i]));
    if (pendingIds[i] == 0 || p == c->pendings.end() || p->second.runEntry != 0) continue;
    p->second.runEntry = id;
    r.pendings.push_back(pendingIds[i]);
  }
  c->runs.emplace(id, std::move(r));
  ++c->runTotal;
  publishStats(c);
  return id;
}

int RMRemoveRunEntry(void* handle, int64_t runEntry, int) {
  if (handle == nullptr) return -1;
  CoreCall call;
  Core* c = call.get();
  if (c == nullptr) return -1;
  auto r = c->runs.find(runEntry);
  if (r == c->runs.end()) return -1;
  for (int64_t h : r->second.pendings) {
    auto p = c->pendings.find(h);
    if (p == c->pendings.end()) continue;
    release(c, p->second);
    c->pendings.erase(p);
  }
  c->runs.erase(r);
  publishStats(c);
  return 0;
}

int RMGetStats(void* hpt, uint32_t* stats) {
  if (hpt == nullptr || stats == nullptr || !gStats.live.load(std::memory_order_acquire)) return -1;
  stats[21] = gStats.pendings.load(std::memory_order_relaxed);
  stats[22] = gStats.pendingTotal.load(std::memory_order_relaxed);
  return 0;
}

int RM_RMGetStats(void* hrm, uint32_t* stats) {
  if (hrm == nullptr || stats == nullptr || !gStats.live.load(std::memory_order_acquire)) return -1;
  stats[23] = gStats.runs.load(std::memory_order_relaxed);
  stats[24] = gStats.delivered.load(std::memory_order_relaxed);
  return 0;
}

// Pending entries: u32 handle, u16 watch, u16 type, u16 priority, u16
// delete action, u32 run entry, then the name (u32 length, bytes, padded to 4).
void* RMGetDetails(void* hpt, uint16_t kind, uint32_t value1, uint32_t, uint32_t* length) {
  if (length == nullptr) return nullptr;
  *length = 0;
  if (hpt == nullptr) return nullptr;
  CoreCall call;
  Core* c = call.get();
  if (c == nullptr) return nullptr;
  std::vector<uint8_t> b;
  putBE32(b, 0);
  putBE32(b, kind);
  putBE32(b, static_cast<uint32_t>(c->pendings.size()));
  putBE32(b, value1);
  for (const auto& [h, p] : c->pendings) {
    putBE32(b, static_cast<uint32_t>(h));
    putBE16(b, p.watch);
    putBE16(b, p.type);
    putBE16(b, p.priority);
    putBE16(b, p.deleteAction);
    putBE32(b, static_cast<uint32_t>(p.runEntry));
    putText(b, p.name);
  }
  return finishDetails(b, length);
}

// Run entries of process `pid`: u32 id, u16 watch, u16 priority, u32
// instance, u32 worker, u32 card count, u32 pending entries, then the run path.
void* RM_RMGetDetails(void* hrm, int pid, uint32_t kind, uint32_t value1, uint32_t, uint32_t* length) {
  if (length == nullptr) return nullptr;
  *length = 0;
  if (hrm == nullptr) return nullptr;
  CoreCall call;
  Core* c = call.get();
  if (c == nullptr) return nullptr;
  std::vector<uint8_t> b;
  putBE32(b, 0);
  putBE32(b, kind);
  putBE32(b, 0);
  putBE32(b, value1);
  uint32_t n = 0;
  for (const auto& [id, r] : c->runs) {
    if (r.pid != pid) continue;
    ++n;
    putBE32(b, static_cast<uint32_t>(id));
    putBE16(b, r.watch);
    putBE16(b, r.priority);
    putBE32(b, static_cast<uint32_t>(r.instance));
    putBE32(b, static_cast<uint32_t>(r.worker));
    putBE32(b, r.cards);
    putBE32(b, static_cast<uint32_t>(r.pendings.size()));
    putText(b, r.runPath);
  }
  b[8] = static_cast<uint8_t>(n >> 24);
  b[9] = static_cast<uint8_t>(n >> 16);
  b[10] = static_cast<uint8_t>(n >> 8);
  b[11] = static_cast<uint8_t>(n);
  return finishDetails(b, length);
}

void RMFreeDetails(void* d) { free(d); }
void RM_RMFreeDetails(void* d) { free(d); }

int RMDestroy(void* hrm, int) {
  if (hrm == nullptr) return -1;
  Core* c = nullptr;
  {
    Locked g(&gCoreLock);
    if (hrm != gManager) return -1;
    c = gCore;
    gCore = nullptr;
    gStats.live.store(false, std::memory_order_release);
    delete gManager;
    gManager = nullptr;
  }
  if (c == nullptr) return -1;
  {
    Locked l(&c->lock);
    c->stop = true;
    c->launch = nullptr;
    wake(c);
  }
  if (c->threadStarted) {
    if (pthread_equal(pthread_self(), c->thread)) {
      pthread_detach(c->thread);  // called from the callback: the thread ends on return
      return 0;                   // and the record is left to the process
    }
    pthread_join(c->thread, nullptr);
  }
  if (c->inotifyFd >= 0) close(c->inotifyFd);
  if (c->wakeFd >= 0) close(c->wakeFd);
  delete c;
  return 0;
}

int DestroyTable(void* hpt) {
  if (hpt == nullptr) return -1;
  Locked g(&gCoreLock);
  if (hpt != gTable) return -1;
  rmserve::RollBackAll();
  if (Core* c = core()) {
    Locked l(&c->lock);
    c->launch = nullptr;
    c->mapStatus = nullptr;
  }
  delete gTable;
  gTable = nullptr;
  return 0;
}

}  // extern "C"

// ---- spool lines ------------------------------------------------------------

extern "C" int RMParseSpoolLine(const char* text, size_t length, RMSPOOLLINE* out, const char** why) {
  *out = RMSPOOLLINE{};
  *why = nullptr;
  std::string_view line(text, length);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line[0] == '#') return 0;
  std::vector<std::string_view> f;
  size_t p = 0;
  for (;;) {
    size_t tab = line.find('\t', p);
    f.push_back(line.substr(p, tab == std::string_view::npos ? std::string_view::npos : tab - p));
    if (tab == std::string_view::npos) break;
    p = tab + 1;
  }
  if (f.size() < 3 || f.size() > 4) {
    *why = "expected watch, card, name and an optional wildcard text separated by tabs";
    return -1;
  }
  const std::string watchText(f[0]), cardText(f[1]);
  char* e1 = nullptr;
  char* e2 = nullptr;
  long watch = strtol(watchText.c_str(), &e1, 10);
  long card = strtol(cardText.c_str(), &e2, 10);
  // The number must take its whole field: a zero byte inside ends it early.
  const bool whole = e1 == watchText.c_str() + watchText.size() && e2 == cardText.c_str() + cardText.size();
  if (watchText.empty() || !whole || cardText.empty() || watch < 0 || watch > 0xFFFF || card < 1 || card > 0xFFFF) {
    *why = "bad watch or card number";
    return -1;
  }
  out->usWatch = static_cast<uint16_t>(watch);
  out->usCard = static_cast<uint16_t>(card);
  out->pName = f[2].data();
  out->nNameLength = f[2].size();
  if (f.size() == 4) {
    out->pWild = f[3].data();
    out->nWildLength = f[3].size();
  }
  return 1;
}
