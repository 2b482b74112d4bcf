// rmcore.h - the state of the resource manager shared by its two halves:
// the handles, tables and armed triggers (quorrmgr.cpp) and the detection
// and delivery of trigger inputs on the manager's thread (rmtrig.cpp).
// Internal to libquorrmgr.
//
// One core per process, made at the first call and kept for the process.
// Tables (InitTable) are many, side by side: each holds one callback
// record, and the triggers armed while it was the latest table given a
// trigger callback are delivered to it.  The manager (RMInit) has its own
// table, the first one made while it lives: the launcher's.  Inputs of its
// triggers wait to be taken by a pending entry; inputs of the other tables'
// triggers are taken when they are delivered.  A trigger is numbered by
// its map object's property 102 (the launcher's watch index, a listener's
// index), unique within its table.
//
// Locks: `lock` over the triggers, cards and inputs, held by the manager's
// thread while it looks at what arrived and offers it, never while a
// callback runs, nor while it reads a directory or looks at a file;
// `entries` over the pending and run entries and their figures, which the
// workers add and remove for every run and so never wait for the trigger
// side.  Where both are held, `lock` is taken first.  An entry that goes
// leaves its input to be released by the manager's thread (Core::released).
#ifndef RMCORE_H
#define RMCORE_H

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <queue>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quorrmgr.h"

namespace rmcore {

constexpr const char* kSrc = "quorrmgr";
// Message numbers of the manager (resource-manager range of the catalogue).
constexpr int kMsgInfo = 2303;   // trigger armed / spool read
constexpr int kMsgWarn = 3303;   // trigger event refused
constexpr int kMsgError = 4303;  // directory cannot be watched, trigger refused
// A watched input directory went while the launcher runs, and is watched
// again once made (the launcher's messages: an operator's change is told
// with the launcher's warnings, whatever the manager's own flags).
constexpr int kMsgDirGone = 3136;
constexpr int kMsgDirBack = 2171;

// Property of a map object: the number its trigger goes by.
constexpr uint32_t kPropTriggerNumber = 102;
// Property of a map object: the serial the manager stamped on it when it
// armed it, so that an object made later at the address of a destroyed
// one is not taken for it.
constexpr uint32_t kPropTriggerSerial = 346;

int64_t nowMs();

struct Sig {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const Sig&) const = default;
};

// A file's signature as lstat or stat gives it.
Sig sigOf(const struct stat& st);

enum class St { Waiting, Ready, Offered, Claimed, Done };

// What an injected event carries besides its state; a file has none of it
// (a backlog holds one Input per waiting file).
struct EventText {
  std::string name;  // event name
  std::string wild;
  bool hasWild = false;
  std::string spool;  // spool file the event came from
};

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
  bool writing = false;   // seen modified and not yet closed: not ready
  bool recheck = false;   // released: look at it again
  bool seen = false;      // during a rescan
  bool queued = false;    // in its card's offer queue, under nextOffer
  uint64_t gen = 0;       // of its latest timer entry
  // events
  bool event = false;
  std::unique_ptr<EventText> text;  // events only

  const std::string& eventName() const { return text ? text->name : noText(); }
  const std::string& wildText() const { return text ? text->wild : noText(); }
  bool hasWild() const { return text && text->hasWild; }
  const std::string& spoolFile() const { return text ? text->spool : noText(); }

 private:
  static const std::string& noText() {
    static const std::string none;
    return none;
  }
};

// One armed trigger input card.
struct Card {
  uint16_t watch = 0;     // its trigger's number
  uint16_t card = 0;      // input card, from 0
  uint16_t kind = 0;
  size_t watchPos = 0;    // in Core::watches
  std::string configured;
  std::string absDir;
  // A file card's name as configured is its directory part, with its '/'
  // (the prefix), and the mask of the names it takes: the mask begins here.
  size_t maskAt = 0;
  std::string_view prefix() const {
    return kind == CARD_KIND_FILE ? std::string_view(configured).substr(0, maskAt) : std::string_view();
  }
  std::string_view mask() const {
    return kind == CARD_KIND_FILE ? std::string_view(configured).substr(maskAt) : std::string_view();
  }
  int wd = -1;
  bool warned = false;
  bool gone = false;  // its directory went, or was not there: told when it is watched
  size_t index = 0;  // in Core::cards
  std::map<std::string, Input, std::less<>> inputs;  // entry name, or "#<seq>" for events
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

// A table of InitTable with its callback record.
struct Table {
  RMCALLBACKS_A callbacks{};
  RM_LAUNCHPROC launch = nullptr;
  RM_MAPSTATUSPROC mapStatus = nullptr;
  uint64_t callbackSeq = 0;  // when its trigger callback was set; 0 none
  bool bound = false;        // the manager's own table
  int calls = 0;             // its callbacks in progress
  bool destroyed = false;    // DestroyTable: no callback any more
  bool orphan = false;       // destroyed inside its own callback: freed when that returns
};

// One armed trigger: a map object and the input cards it listens on.
struct Watch {
  void* handle = nullptr;
  Table* owner = nullptr;
  uint16_t number = 0;
  int64_t serial = 0;
  bool paused = false;
  bool live = false;            // disarmed entries stay as tombstones
  std::vector<size_t> cards;    // in Core::cards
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

// An input whose pending entry went, to be released on the manager's thread.
struct Released {
  int card = -1;
  std::string key;
  int64_t handle = 0;
};

struct SpoolFile {
  int outstanding = 0;
};

struct Manager {
  int pid = 0;
  RMCALLBACKS_B callbacks{};
};

struct Core {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t idle = PTHREAD_COND_INITIALIZER;  // a table's callback returned
  pthread_t thread{};
  bool threadStarted = false;
  // The manager's thread runs while this equals the generation it was
  // started with; stopping it moves it on.
  std::atomic<uint64_t> generation{0};
  int inotifyFd = -1;
  int wakeFd = -1;
  RM_LOGPROC log = nullptr;
  int64_t triggerTimeMs = 1000;
  std::string spoolDir;
  int spoolWd = -1;
  Manager* manager = nullptr;
  Table* bound = nullptr;         // the manager's table
  std::vector<Table*> tables;     // live ones
  uint64_t callbackSeq = 0;
  int64_t serialSeq = 0;
  std::vector<Watch> watches;
  std::vector<std::unique_ptr<Card>> cards;  // null once disarmed
  // Indexes of the live triggers: map object -> position in watches,
  // (table, number) -> position, inotify watch descriptor -> the cards of
  // that directory.
  std::unordered_map<void*, size_t> watchByHandle;
  std::map<std::pair<const Table*, uint16_t>, size_t> watchByNo;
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
  std::set<std::string> spoolSkipped;  // entries refused as not regular files
  uint32_t delivered = 0;
  std::vector<Sig> held;  // files that do not fire as they are (RMHoldInput)
  // What the manager's thread found of the files of one round, taken with
  // no lock held, by path: lstat's result (errno 0) or its error.  Empty
  // outside a round; a path not in it is looked at when it is needed.
  std::unordered_map<std::string, std::pair<int, struct stat>> looked;

  // ---- under `entries` (the manager is also set and cleared under it) ----
  pthread_mutex_t entries = PTHREAD_MUTEX_INITIALIZER;
  std::map<int64_t, PendingEntry> pendings;
  std::map<int64_t, RunEntry> runs;
  int64_t nextPending = 1;
  int64_t nextRun = 1;
  uint32_t pendingTotal = 0;
  uint32_t runTotal = 0;
  std::vector<Released> released;  // the manager's thread takes them each round
};

// The process's core (made at the first call).
Core* core();

// The figures of the statistics calls, published by the manager whenever
// they change (under the lock that guards them) and read without a lock: status
// clients ask for them with every counter request, from many threads at
// once, and must not queue on the manager's lock for four numbers.
struct PublishedStats {
  std::atomic<bool> live{false};  // a manager is running
  std::atomic<uint32_t> pendings{0}, pendingTotal{0}, runs{0}, delivered{0};
};
extern PublishedStats gStats;
// With the entries' lock held.
void publishEntries(const Core* c);

// Holds the core's lock for a call into the manager.
class CoreCall {
 public:
  CoreCall() : c_(core()) { pthread_mutex_lock(&c_->lock); }
  ~CoreCall() { pthread_mutex_unlock(&c_->lock); }
  CoreCall(const CoreCall&) = delete;
  CoreCall& operator=(const CoreCall&) = delete;
  Core* get() const { return c_; }

 private:
  Core* c_;
};

// Holds the entries' lock (after the core's, where both are held).
class EntriesLock {
 public:
  explicit EntriesLock(Core* c) : c_(c) { pthread_mutex_lock(&c_->entries); }
  ~EntriesLock() { pthread_mutex_unlock(&c_->entries); }
  EntriesLock(const EntriesLock&) = delete;
  EntriesLock& operator=(const EntriesLock&) = delete;

 private:
  Core* c_;
};

// With the entries' lock held: the input of pending entry `p` (handle h) is
// left for the manager's thread to release; true when it must be woken for
// it (nothing was waiting to be released before).
// Its key is moved into the release.
bool leaveForRelease(Core* c, PendingEntry& p, int64_t h);

// ---- with the core's lock held ---------------------------------------------

void logMsg(Core* c, int number, const std::string& text, int instance, int line);
void wake(Core* c);
// The card, or null once disarmed.
Card* cardAt(Core* c, size_t index);
// The live trigger of the manager's table numbered `number`, or null.
Watch* managerWatch(Core* c, uint16_t number);
// The map object of w is still the one that was armed.
bool triggerAlive(const Watch& w);
// Forgets one armed trigger: its cards stop being watched and its events
// are dropped.
void disarm(Core* c, size_t watchPos);

// rmtrig.cpp: detection and delivery.
void addWatch(Core* c, Card* card);
// Releases the inputs whose entries went (on the manager's thread).
void releaseLeft(Core* c);
void eventDone(Core* c, const Input& in);
void unqueueOffer(Core* c, Card* card, const std::string& key, Input& in);
void queueOffer(Core* c, Card* card, const std::string& key, Input& in, int64_t at);
// Starts the manager's thread when it does not run; false when it cannot.
bool startThread(Core* c);
// Stops the manager's thread; the lock is left while it is joined (not
// when called on that thread, which ends once its callback returns).
void stopThread(Core* c);
bool onManagerThread(const Core* c);

std::string dirOf(const std::string& path);
std::string absolute(const std::string& path);

}  // namespace rmcore

#endif
