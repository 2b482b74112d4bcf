// The resource manager: its handles, tables and callback records, the
// arming of triggers, pending and run entries, statistics and details.  The
// detection and delivery of trigger inputs are in rmtrig.cpp, the data the
// manager serves for adapter objects in rmserve.cpp.
//
// One core per process (rmcore.h).  The manager (RMInit) is the launcher's:
// it keeps the pending and run entries, and its table (the first one made
// while it lives) gets the triggers of the watches.  Further tables stand
// beside it (the platform API's, the adapter listeners'): each has its own
// callbacks and its own triggers, numbered by their map objects' property
// 102, so that their events never reach the launcher's LaunchAdapter.
// Without a manager, triggers can be armed too: the manager's thread then
// runs while any is armed.
#include "quorrmgr.h"
#include "rmcore.h"
#include "rmserve.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "maprun.h"
#include "vpiobject.h"
#include "vpiprofile.h"

using namespace rmcore;

namespace rmcore {

// Made on the first call, which the language keeps to one thread, and kept until the process ends.
// A descriptor that could not be opened is negative; RMInit reports a missing inotify descriptor
// and goes on.
Core* core() {
  static Core* const made = [] {
    auto* c = new Core;
    c->inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    c->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return c;
  }();
  return made;
}

// Copies of the figures in atomics, so that the statistics calls can read them without taking the
// lock of the entries.
PublishedStats gStats;

// Called with the entries lock held, after each change of the pending or run entries. Relaxed
// order is enough because each figure is read on its own.
void publishEntries(const Core* c) {
  gStats.pendings.store(static_cast<uint32_t>(c->pendings.size()), std::memory_order_relaxed);
  gStats.pendingTotal.store(c->pendingTotal, std::memory_order_relaxed);
  gStats.runs.store(static_cast<uint32_t>(c->runs.size()), std::memory_order_relaxed);
}

// Hands the input an entry had claimed to the manager's thread; an entry without one (card below
// 0) needs nothing. The key is moved out, so the entry must be on its way out. True only for the
// first item on an empty list: the caller then has to wake the thread, while later items join a
// list whose wake-up is already due.
bool leaveForRelease(Core* c, PendingEntry& p, int64_t h) {
  if (p.card < 0) return false;
  const bool first = c->released.empty();
  c->released.push_back(Released{p.card, std::move(p.key), h});
  return first;
}

// Numbers are unique only within one table, so the manager's table is part of the key. The pointer
// leads into a vector and must not be kept while triggers are armed.
Watch* managerWatch(Core* c, uint16_t number) {
  if (c->bound == nullptr) return nullptr;
  auto it = c->watchByNo.find({c->bound, number});
  return it == c->watchByNo.end() ? nullptr : &c->watches[it->second];
}

// A map object may have been destroyed and another one made at the same address. The serial number
// written into the object when it was armed tells them apart, as the new object does not carry it.
bool triggerAlive(const Watch& w) {
  int64_t serial = 0;
  return vpiMapGetPath(w.handle) != nullptr &&
         vpiPropertyGetInteger(w.handle, kPropTriggerSerial, 0, &serial) == VPI_OK && serial == w.serial;
}

}  // namespace rmcore

namespace {

// Compares addresses only, so a pointer to a table already freed can be asked about without being
// read.
bool isLive(const Core* c, const void* table) {
  return table != nullptr && std::find(c->tables.begin(), c->tables.end(), table) != c->tables.end();
}

// The table that triggers armed now belong to: the latest one given a
// trigger callback, else the manager's.
Table* currentTable(Core* c) {
  Table* best = nullptr;
  for (Table* t : c->tables)
    if (t->callbackSeq != 0 && (best == nullptr || t->callbackSeq > best->callbackSeq)) best = t;
  // With tables at 3 and 5 the one at 5 is taken. A table whose callbacks have no launch function
  // has 0 and is passed over.
  return best != nullptr ? best : c->bound;
}

bool anyArmed(const Core* c) { return !c->watchByHandle.empty(); }

// Arms one map object for `owner`: its input cards whose source is set.
// False when it cannot be numbered or its number is taken.
bool armTrigger(Core* c, void* handle, Table* owner) {
  auto known = c->watchByHandle.find(handle);
  if (known != c->watchByHandle.end()) {
    if (triggerAlive(c->watches[known->second])) return true;  // armed already
    disarm(c, known->second);  // a new object where a destroyed one was
  }
  const char* mapPath = vpiMapGetPath(handle);
  int64_t number = -1;
  if (mapPath == nullptr || vpiPropertyGetInteger(handle, kPropTriggerNumber, 0, &number) != VPI_OK || number < 0 ||
      number > 0xFFFF) {
    logMsg(c, kMsgError, "trigger refused: not a map object, or its number (property 102) is not 0 to 65535", -1,
           __LINE__);
    return false;
  }
  const uint16_t no = static_cast<uint16_t>(number);
  // The same number may be armed once under each table. Within one table a living trigger keeps
  // its number, and only a dead one makes room.
  auto clash = c->watchByNo.find({owner, no});
  if (clash != c->watchByNo.end()) {
    if (triggerAlive(c->watches[clash->second])) {
      logMsg(c, kMsgError, "trigger refused: number " + std::to_string(no) + " is armed already", no, __LINE__);
      return false;
    }
    disarm(c, clash->second);
  }
  // Serial numbers are counted up and not reused. The property is set before anything is recorded,
  // so a failure here leaves no half-armed trigger behind.
  const int64_t serial = ++c->serialSeq;
  if (vpiPropertySetInteger(handle, kPropTriggerSerial, 0, serial) != VPI_OK) return false;
  Watch w;
  w.handle = handle;
  w.owner = owner;
  w.number = no;
  w.serial = serial;
  w.live = true;
  // The maps and cards keep this position rather than a pointer, because the vector may move its
  // elements when it grows.
  const size_t pos = c->watches.size();
  c->watches.push_back(w);
  c->watchByHandle[handle] = pos;
  c->watchByNo[{owner, no}] = pos;
  unsigned count = 0;
  const auto* cards = static_cast<const CARDINFO*>(vpiMapGetCardInfo(handle, &count));
  if (cards == nullptr) return true;
  const std::string mapDir = dirOf(absolute(mapPath));
  const std::string what = owner->bound ? "watch " + std::to_string(no) : "trigger " + std::to_string(no) + " of a library";
  uint16_t input = 0;
  for (unsigned i = 0; i < count; ++i) {
    const CARDINFO& ci = cards[i];
    if (!(ci.bFlags & CARDFLAG_INPUT)) continue;
    // Input cards are counted by themselves from 0, and also when they are skipped below. For the
    // cards output, input, input the numbers are 0 and 1, while the map's index i is 1 and 2; the
    // log shows them from 1.
    uint16_t cardNo = input++;
    // The trigger's own source of the card, where it set one.
    int set = 0;
    uint16_t kind = 0;
    char source[sizeof ci.szSource];
    // Here the map's own index is needed, not cardNo. A card without a source of its own is left
    // out, but the trigger stays armed.
    if (vpiMapGetCardSource(handle, i, &kind, &set, source, sizeof source) != 0 || !set) continue;
    auto card = std::make_unique<Card>();
    card->watch = no;
    card->card = cardNo;
    card->kind = kind;
    card->watchPos = pos;
    // The position the card gets when it is pushed at the end of the loop. Nothing else may be
    // added to c->cards in between, and a card given up before then leaves no gap.
    card->index = c->cards.size();
    card->configured = source;
    if (kind == CARD_KIND_FILE) {
      size_t slash = card->configured.rfind('/');
      card->maskAt = slash == std::string::npos ? 0 : slash + 1;
      const std::string_view prefix = card->prefix();
      if (prefix.find_first_of("*?") != std::string::npos || card->mask().empty()) {
        logMsg(c, kMsgError, "wildcards are taken in the file name only: " + card->configured, no, __LINE__);
        continue;
      }
      // The slash at the end is cut off: "in/" gives "in", an empty prefix gives ".", and "/"
      // alone becomes empty and is set to "/" again. A relative directory is taken from the map's
      // directory, not from the process's.
      std::string dir = prefix.empty() ? "." : std::string(prefix.substr(0, prefix.size() - 1));
      if (dir.empty()) dir = "/";
      card->absDir = dir[0] == '/' ? dir : mapDir + "/" + dir;
      // The raw pointer stays good when the card is moved into c->cards below, since only the
      // owning pointer moves and not the card.
      addWatch(c, card.get());
    }
    logMsg(c, kMsgInfo, "trigger armed: " + what + ", card " + std::to_string(cardNo + 1) + ": " + card->configured,
           no, __LINE__);
    c->watches[pos].cards.push_back(card->index);
    c->cards.push_back(std::move(card));
  }
  return true;
}

// Everything the manager held goes: triggers, entries, the spool.
void resetManager(Core* c) {
  // Disarming comes first, while the watches, cards and maps it works on are still filled.
  for (size_t i = 0; i < c->watches.size(); ++i) disarm(c, i);
  for (auto& [wd, cards] : c->cardsByWd) inotify_rm_watch(c->inotifyFd, wd);
  if (c->spoolWd >= 0) inotify_rm_watch(c->inotifyFd, c->spoolWd);
  c->spoolWd = -1;
  c->spoolDir.clear();
  c->watches.clear();
  c->cards.clear();
  c->watchByHandle.clear();
  c->watchByNo.clear();
  c->cardsByWd.clear();
  c->checks = {};
  c->offerCards.clear();
  c->rechecks.clear();
  c->spools.clear();
  c->spoolSkipped.clear();
  {
    // These members are also used by calls that take only this lock, so holding the core is not
    // enough to clear them.
    EntriesLock entries(c);
    c->pendings.clear();
    c->runs.clear();
    c->released.clear();
    // Numbering starts at 1 because 0 stands for no entry in the links between pending entries,
    // run entries and inputs.
    c->nextPending = 1;
    c->nextRun = 1;
    c->pendingTotal = c->runTotal = 0;
  }
  c->globalPause = 0;
  c->delivered = 0;
  c->triggerTimeMs = 1000;
  c->log = nullptr;
}

// Most significant byte first, whatever the machine's order: 258 is written as 0, 0, 1, 2.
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

// The length is that of the text without its padding: "abcde" gives 5, the five bytes and three
// zeros. The padding goes by the size of the whole buffer, so what stands before must already be a
// multiple of 4.
void putText(std::vector<uint8_t>& b, const std::string& s) {
  putBE32(b, static_cast<uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
  while (b.size() % 4) b.push_back(0);
}

// Puts the total size, header included, into the first four bytes, which the caller must have
// reserved. The copy comes from malloc and is freed by RMFreeDetails or RM_RMFreeDetails; when
// there is no memory the length is 0.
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

}  // namespace

bool rmserve::TableIsLive(const void* table) {
  CoreCall call;
  return isLive(call.get(), table);
}

extern "C" {

void* RMInit(const char* iniFile, RM_LOGPROC log, int, int, int) {
  CoreCall call;
  Core* c = call.get();
  // A second call gets the existing manager, and its ini file and log function are ignored.
  if (c->manager != nullptr) return c->manager;
  auto* m = new (std::nothrow) Manager;
  if (m == nullptr) return nullptr;
  c->log = log;
  c->triggerTimeMs = 1000;
  if (iniFile != nullptr && *iniFile) {
    if (HPROFILE p = myOpenPrivateProfile(iniFile, nullptr, 0)) {
      // Given in seconds and kept in milliseconds: 5 becomes 5000, a missing entry 1000 and a
      // negative one 0.
      int t = myGetPrivateProfileInt("Launcher", "TriggerTime", 1, p);
      c->triggerTimeMs = t < 0 ? 0 : static_cast<int64_t>(t) * 1000;
      char spool[4096] = "";
      myGetPrivateProfileString("Resource Manager", "TriggerSpoolDir", "", spool, sizeof spool, p);
      if (spool[0]) c->spoolDir = absolute(spool);
      myClosePrivateProfile(p);
    }
  }
  if (c->inotifyFd < 0) logMsg(c, kMsgError, "no directory events, rescans only", -1, __LINE__);
  // The thread must run before the manager is recorded. If it cannot be started, c->manager is
  // still null and a later call can try again.
  if (!startThread(c)) {
    delete m;
    return nullptr;
  }
  {
    // The calls that remove entries or read details check c->manager under this lock alone, so it
    // has to be held for the change.
    EntriesLock entries(c);
    c->manager = m;
  }
  // The figures are cleared before live is set. The release store pairs with the acquire load in
  // the statistics calls, so whoever sees live set cannot see the figures of an earlier manager.
  for (auto* figure : {&gStats.pendings, &gStats.pendingTotal, &gStats.runs, &gStats.delivered})
    figure->store(0, std::memory_order_relaxed);
  gStats.live.store(true, std::memory_order_release);
  c->rescanNow = true;
  wake(c);
  return m;
}

// Works without a manager too. The thread is woken so that it does not go on waiting by the old
// interval.
int RMSetTriggerTime(int seconds) {
  if (seconds < 0) return -1;
  CoreCall call;
  Core* c = call.get();
  c->triggerTimeMs = static_cast<int64_t>(seconds) * 1000;
  wake(c);
  return 0;
}

void* InitTable(const char*, RM_LOGPROC log) {
  CoreCall call;
  Core* c = call.get();
  auto* t = new (std::nothrow) Table;
  if (t == nullptr) return nullptr;
  // Only a table made while a manager has none is bound to it. If that table is destroyed, the
  // next one made takes its place.
  if (c->manager != nullptr && c->bound == nullptr) {
    t->bound = true;
    c->bound = t;
    // The table's log function is used only when RMInit was given none.
    if (c->log == nullptr) c->log = log;
  }
  c->tables.push_back(t);
  return t;
}

int RMSetCallbacks(void* hpt, const RMCALLBACKS_A* callbacks) {
  // The size must match exactly, so a caller built with another layout is refused before anything
  // is copied.
  if (hpt == nullptr || callbacks == nullptr || callbacks->dwSize != sizeof(RMCALLBACKS_A)) return -1;
  CoreCall call;
  Core* c = call.get();
  // The handle is looked up before it is used as a table, so one already destroyed is refused.
  if (!isLive(c, hpt)) return -1;
  auto* t = static_cast<Table*>(hpt);
  t->callbacks = *callbacks;
  t->launch = reinterpret_cast<RM_LAUNCHPROC>(callbacks->lpfnLaunchAdapter);
  t->mapStatus = reinterpret_cast<RM_MAPSTATUSPROC>(callbacks->lpfnSetMapStatus);
  // Setting callbacks again makes this table the latest, so triggers armed from now on belong to
  // it. Without a launch function it gets 0 and currentTable no longer chooses it; triggers armed
  // before keep their owner.
  t->callbackSeq = t->launch != nullptr ? ++c->callbackSeq : 0;
  wake(c);
  return 0;
}

int RM_RMSetCallbacks(void* hrm, const RMCALLBACKS_B* callbacks) {
  if (hrm == nullptr || callbacks == nullptr || callbacks->dwSize != sizeof(RMCALLBACKS_B)) return -1;
  CoreCall call;
  Core* c = call.get();
  // There is one manager, so its handle is compared directly. These callbacks have a different
  // layout from those of a table.
  if (hrm != c->manager) return -1;
  c->manager->callbacks = *callbacks;
  return 0;
}

int RMInitTriggers(int count, void** triggers) {
  if (count < 0 || (count > 0 && triggers == nullptr) || count > 0xFFFF) return -1;
  CoreCall call;
  Core* c = call.get();
  // Chosen once for the whole call, so all its triggers get the same owner.
  Table* owner = currentTable(c);
  if (owner == nullptr) return -1;
  int result = 0;
  for (int i = 0; i < count; ++i)
    if (triggers[i] != nullptr && !armTrigger(c, triggers[i], owner)) result = -1;
  // A refused trigger does not undo the others: the result is -1 although the rest are armed, and
  // they still need the thread. Without a manager this is where it gets started.
  if (anyArmed(c) && !startThread(c)) return -1;
  c->rescanNow = true;
  wake(c);
  return result;
}

static int setTrigger(void* trigger, bool paused) {
  if (trigger == nullptr) return -1;
  CoreCall call;
  Core* c = call.get();
  auto it = c->watchByHandle.find(trigger);
  if (it == c->watchByHandle.end()) return -1;
  // If the armed object has been destroyed, the record is cleared away instead of putting the
  // pause on whatever object now has that address.
  if (!triggerAlive(c->watches[it->second])) {
    disarm(c, it->second);
    return -1;
  }
  c->watches[it->second].paused = paused;
  wake(c);
  return 0;
}

int RMPauseTrigger(void* trigger) { return setTrigger(trigger, true); }
int RMContinueTrigger(void* trigger) { return setTrigger(trigger, false); }

int RMHoldInput(void* hrm, const char* path) {
  struct stat st {};
  // The file is examined before the core is entered, so a slow file system does not keep other
  // calls waiting.
  if (hrm == nullptr || path == nullptr || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  CoreCall call;
  Core* c = call.get();
  if (c->manager == nullptr) return -1;
  // What is kept is the file's signature and not its path.
  c->held.push_back(sigOf(st));
  return 0;
}

int RMHoldInputAs(void* hrm, const char* path, uint64_t dev, uint64_t ino, int64_t size, int64_t mtimeNs) {
  struct stat st {};
  if (hrm == nullptr || path == nullptr || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  Sig crashed;
  crashed.dev = static_cast<dev_t>(dev);
  crashed.ino = static_cast<ino_t>(ino);
  crashed.size = static_cast<off_t>(size);
  crashed.mtimeNs = mtimeNs;
  // 1 tells the caller that the path now names a different or changed file, so nothing is held. A
  // missing file, or one that is not regular, gives -1.
  if (!(sigOf(st) == crashed)) return 1;
  CoreCall call;
  Core* c = call.get();
  if (c->manager == nullptr) return -1;
  c->held.push_back(crashed);
  return 0;
}

int RMPauseTriggers(void) {
  CoreCall call;
  Core* c = call.get();
  if (c->manager == nullptr) return -1;
  // Pauses are counted: after two of them it takes two calls of RMContinueTriggers before inputs
  // flow again.
  ++c->globalPause;
  return 0;
}

int RMContinueTriggers(void) {
  CoreCall call;
  Core* c = call.get();
  if (c->manager == nullptr) return -1;
  // A call with no pause in force changes nothing, so the count cannot go below zero and cancel a
  // later pause.
  if (c->globalPause > 0) --c->globalPause;
  wake(c);
  return 0;
}

int RMOfferAgain(void* trigger) {
  CoreCall call;
  Core* c = call.get();
  std::vector<size_t> cards;
  if (trigger == nullptr) {
    // The positions are copied because queueing offers below may change the set they come from.
    cards.assign(c->offerCards.begin(), c->offerCards.end());
  } else {
    auto it = c->watchByHandle.find(trigger);
    if (it == c->watchByHandle.end()) return -1;
    cards = c->watches[it->second].cards;
  }
  const int64_t now = nowMs();
  for (size_t ci : cards) {
    Card* card = cardAt(c, ci);
    if (card == nullptr) continue;
    // The keys are gathered first, since queueOffer changes the queue that is being walked. Only
    // offers set for a later time are taken; those already due need no help.
    std::vector<std::string> due;
    for (const auto& [at, key] : card->offerQ)
      if (at > now) due.push_back(key);
    for (const std::string& key : due) {
      auto in = card->inputs.find(key);
      if (in == card->inputs.end()) continue;
      // The growing delay is dropped and the offer set to the present time, so an input that was
      // waiting for a later attempt is offered at once.
      in->second.backoff = 0;
      queueOffer(c, card, key, in->second, now);
    }
  }
  wake(c);
  return 0;
}

int64_t RMAddPendingEntry(void* hrm, uint16_t watch, uint16_t type, const char* name, uint16_t priority,
                          uint16_t deleteAction, int pid) {
  if (hrm == nullptr || name == nullptr) return -1;
  // The entry is made before the locks are taken (and freed after they are
  // left, when it is not kept).
  std::map<int64_t, PendingEntry> made;
  // The key 0 is a placeholder. The real handle is known only under the locks, where the node is
  // taken out, given its key and moved into c->pendings without an allocation.
  PendingEntry& p = made[0];
  p.watch = watch;
  p.type = type;
  p.name = name;
  p.priority = priority;
  p.deleteAction = deleteAction;
  p.pid = pid;
  CoreCall call;
  Core* c = call.get();
  // The core comes first and the entries lock second. Code that needs both must keep this order,
  // or two threads could wait for each other.
  EntriesLock entries(c);
  if (hrm != c->manager) return -1;
  // Handles stay below 2147483647, so they fit the 32-bit fields of the details and the ids given
  // to RMAddRunEntry.
  if (c->nextPending >= INT32_MAX) return -1;
  std::string_view n(name);
  const int64_t handle = c->nextPending;
  // The input this names: an offered one first, else any not taken.
  const Watch* w = managerWatch(c, watch);
  const std::vector<size_t> none;
  const std::vector<size_t>& ofWatch = w != nullptr ? w->cards : none;
  // The first pass accepts only inputs that have been offered, the second also others that no
  // entry holds. Both stop at the first match.
  for (int pass = 0; pass < 2 && p.card < 0; ++pass) {
    for (size_t k = 0; k < ofWatch.size() && p.card < 0; ++k) {
      const size_t ci = ofWatch[k];
      Card* card = cardAt(c, ci);
      if (card == nullptr) continue;
      if (card->kind == CARD_KIND_FILE) {
        const std::string_view prefix = card->prefix();
        // With the prefix "in/" the name "in/a.txt" leads to the input "a.txt". A name from
        // another directory does not belong to this card.
        if (type != CARD_KIND_FILE || n.substr(0, prefix.size()) != prefix) continue;
        auto it = card->inputs.find(n.substr(prefix.size()));
        if (it == card->inputs.end() || it->second.pending != 0) continue;
        if (pass == 0 && it->second.st != St::Offered) continue;
        if (it->second.st == St::Done) continue;
        // The input leaves the offer queue while its state is still the old one; once claimed it
        // must not be offered again until it is released.
        unqueueOffer(c, card, it->first, it->second);
        it->second.st = St::Claimed;
        // Records the file as it was when claimed and clears the mark of earlier changes.
        it->second.claimSig = it->second.sig;
        it->second.pending = handle;
        it->second.dirty = false;
        // Card and key lead from the entry back to its input; leaveForRelease needs them when the
        // entry goes.
        p.card = static_cast<int>(ci);
        p.key = it->first;
      } else {
        for (auto& [key, in] : card->inputs) {
          // Inputs of other kinds are found by their event name, which is not the key, so the
          // card's inputs are searched one by one.
          if (in.pending != 0 || in.eventName() != n || (pass == 0 && in.st != St::Offered)) continue;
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
  // The entry is made even if no input matched. Its card is then negative, and removing it
  // releases nothing.
  auto node = made.extract(made.begin());
  node.key() = handle;
  c->pendings.insert(std::move(node));
  ++c->nextPending;
  ++c->pendingTotal;
  publishEntries(c);
  return handle;
}

// The entry goes at once (the figures and details no longer show it); its
// input is released on the manager's thread, woken for it.
int RMRemovePendingEntry(void* hpt, int64_t handle, int) {
  if (hpt == nullptr) return -1;
  // The core is not entered here, so removal does not wait for work done under it. That is why the
  // input is left to the manager's thread.
  Core* c = core();
  bool wakeUp = false;
  std::map<int64_t, PendingEntry>::node_type gone;  // freed with no lock held
  {
    EntriesLock entries(c);
    if (c->manager == nullptr) return -1;
    auto it = c->pendings.find(handle);
    if (it == c->pendings.end()) return -1;
    // The run entry must forget the handle, as its list is used to remove pending entries when the
    // run ends.
    if (it->second.runEntry != 0) {
      auto r = c->runs.find(it->second.runEntry);
      if (r != c->runs.end()) std::erase(r->second.pendings, handle);
    }
    // Called before the entry is taken out, because it moves the key out of it.
    wakeUp = leaveForRelease(c, it->second, it->first);
    gone = c->pendings.extract(it);
    publishEntries(c);
  }
  if (wakeUp) wake(c);
  return 0;
}

int64_t RMAddRunEntry(void* hrm, uint32_t watch, CARDINFO*, uint16_t cardCount, const char*, const char* runPath,
                      uint32_t instance, int pid, uint16_t priority, uint64_t worker, uint32_t* pendingIds,
                      uint8_t*) {
  if (hrm == nullptr) return -1;
  // Made before the lock is taken: nothing is allocated while it is held.
  std::map<int64_t, RunEntry> made;
  RunEntry& r = made[0];
  r.watch = static_cast<uint16_t>(watch);
  r.instance = static_cast<int>(instance);
  r.pid = pid;
  r.priority = priority;
  r.worker = worker;
  r.cards = cardCount;
  r.runPath = runPath ? runPath : "";
  // At most one handle for each card is added, so the push_back under the lock finds its room
  // ready.
  if (pendingIds != nullptr) r.pendings.reserve(cardCount);
  Core* c = core();
  EntriesLock entries(c);
  if (hrm != c->manager) return -1;
  const int64_t id = c->nextRun++;
  for (unsigned i = 0; pendingIds != nullptr && i < cardCount; ++i) {
    auto p = c->pendings.find(static_cast<int64_t>(pendingIds[i]));
    // 0, unknown handles and entries that already belong to a run are passed over without an
    // error, so a pending entry has one run at most.
    if (pendingIds[i] == 0 || p == c->pendings.end() || p->second.runEntry != 0) continue;
    p->second.runEntry = id;
    r.pendings.push_back(pendingIds[i]);
  }
  auto node = made.extract(made.begin());
  node.key() = id;
  c->runs.insert(std::move(node));
  ++c->runTotal;
  publishEntries(c);
  return id;
}

int RMRemoveRunEntry(void* handle, int64_t runEntry, int) {
  if (handle == nullptr) return -1;
  Core* c = core();
  bool wakeUp = false;
  // What goes is freed with no lock held.
  std::map<int64_t, RunEntry>::node_type gone;
  std::map<int64_t, PendingEntry> pendingsGone;
  {
    EntriesLock entries(c);
    if (c->manager == nullptr) return -1;
    auto r = c->runs.find(runEntry);
    if (r == c->runs.end()) return -1;
    // A run takes its pending entries with it, and each input they had claimed goes on the release
    // list.
    for (int64_t h : r->second.pendings) {
      auto p = c->pendings.find(h);
      if (p == c->pendings.end()) continue;
      // The call has to stand before wakeUp. The other way round it would be skipped once wakeUp
      // is true, and the remaining inputs would not be released.
      wakeUp = leaveForRelease(c, p->second, p->first) || wakeUp;
      pendingsGone.insert(c->pendings.extract(p));
    }
    gone = c->runs.extract(r);
    publishEntries(c);
  }
  if (wakeUp) wake(c);
  return 0;
}

int RMGetStats(void* hpt, uint32_t* stats) {
  if (hpt == nullptr || stats == nullptr || !gStats.live.load(std::memory_order_acquire)) return -1;
  // The caller's array needs at least 26 elements, as this call fills 21, 22 and 25. These two
  // come from the atomics and need no lock.
  stats[21] = gStats.pendings.load(std::memory_order_relaxed);
  stats[22] = gStats.pendingTotal.load(std::memory_order_relaxed);
  // Inputs that have arrived and wait to be handed over: while triggers are
  // paused they all wait here, and the launcher has no request for them yet.
  CoreCall call;
  Core* c = call.get();
  uint32_t held = 0;
  for (size_t ci : c->offerCards) {
    const Card* card = cardAt(c, ci);
    if (card == nullptr) continue;
    for (const auto& entry : card->offerQ) {
      const auto in = card->inputs.find(entry.second);
      // The queue also holds inputs that were offered before and wait for another attempt. Only
      // those still Ready are counted.
      if (in != card->inputs.end() && in->second.st == St::Ready) ++held;
    }
  }
  stats[25] = held;
  return 0;
}

int RM_RMGetStats(void* hrm, uint32_t* stats) {
  if (hrm == nullptr || stats == nullptr || !gStats.live.load(std::memory_order_acquire)) return -1;
  stats[23] = gStats.runs.load(std::memory_order_relaxed);
  // Fills 23 and 24 only and takes no lock, so it can be called while the core is busy.
  stats[24] = gStats.delivered.load(std::memory_order_relaxed);
  return 0;
}

// Pending entries: u32 handle, u16 watch, u16 type, u16 priority, u16
// delete action, u32 run entry, then the name (u32 length, bytes, padded to 4).
void* RMGetDetails(void* hpt, uint16_t kind, uint32_t value1, uint32_t, uint32_t* length) {
  if (length == nullptr) return nullptr;
  *length = 0;
  if (hpt == nullptr) return nullptr;
  Core* c = core();
  EntriesLock entries(c);
  if (c->manager == nullptr) return nullptr;
  std::vector<uint8_t> b;
  // The header has four words: the total size, filled in by finishDetails, the kind, the number of
  // entries and value1. Kind and value1 are handed back as given and select nothing. One entry
  // named "a.txt" makes 16 + 16 + 12 = 44 bytes.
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
  Core* c = core();
  EntriesLock entries(c);
  if (c->manager == nullptr) return nullptr;
  std::vector<uint8_t> b;
  putBE32(b, 0);
  putBE32(b, kind);
  // Keeps the place of the count, which is known only after the entries have been filtered; it is
  // written to bytes 8 to 11 below.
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
    // The worker's number is cut to its lower 32 bits to fit the field.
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

// The counterpart of the malloc in finishDetails; NULL is accepted.
void RMFreeDetails(void* d) { free(d); }
void RM_RMFreeDetails(void* d) { free(d); }

int RMDestroy(void* hrm, int) {
  if (hrm == nullptr) return -1;
  CoreCall call;
  Core* c = call.get();
  if (hrm != c->manager) return -1;
  // Done first, so that the statistics calls refuse before the state behind them is taken down.
  gStats.live.store(false, std::memory_order_release);
  {
    EntriesLock entries(c);
    delete c->manager;
    c->manager = nullptr;
  }
  // The table outlives the manager as an unbound one; its owner still has to destroy it.
  if (c->bound != nullptr) c->bound->bound = false;
  c->bound = nullptr;
  // This disarms the triggers of all tables, not only those of the manager's own, and happens
  // before the thread is told to stop.
  resetManager(c);
  stopThread(c);
  return 0;
}

int DestroyTable(void* hpt) {
  if (hpt == nullptr) return -1;
  auto* t = static_cast<Table*>(hpt);
  {
    CoreCall call;
    Core* c = call.get();
    // The table is looked up by address before any member is read, so destroying it a second time
    // gives -1.
    if (!isLive(c, t)) return -1;
    std::erase(c->tables, t);
    if (c->bound == t) c->bound = nullptr;
    t->destroyed = true;
    // With the functions gone and its triggers disarmed, no new callback of this table can begin;
    // only those already running remain to be dealt with.
    t->launch = nullptr;
    t->mapStatus = nullptr;
    for (size_t i = 0; i < c->watches.size(); ++i)
      if (c->watches[i].live && c->watches[i].owner == t) disarm(c, i);
    // No callback of the table runs once it is gone (a callback that
    // destroys its own table frees it when it returns).
    if (onManagerThread(c) && t->calls > 0) {
      // On the manager's thread the running callback is the caller itself, so waiting for it would
      // never end. The null pointer makes the delete below do nothing, and the table is freed when
      // the callback returns.
      t->orphan = true;
      t = nullptr;
    } else {
      while (t->calls > 0) pthread_cond_wait(&c->idle, &c->lock);
    }
    // Without a manager the thread runs only for armed triggers, and the last of them may have
    // gone with this table.
    if (c->manager == nullptr && !anyArmed(c)) stopThread(c);
  }
  // Units of work begun through the table are rolled back with it.
  rmserve::RollBackTable(hpt);
  delete t;
  return 0;
}

}  // extern "C"

// ---- spool lines ------------------------------------------------------------

extern "C" int RMParseSpoolLine(const char* text, size_t length, RMSPOOLLINE* out, const char** why) {
  *out = RMSPOOLLINE{};
  *why = nullptr;
  // The results point into text and are not zero-terminated, so text must live as long as out is
  // used and the lengths must be respected.
  std::string_view line(text, length);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // 0 means nothing to do. Otherwise the result is 1 for a line with watch and card numbers, 2 for
  // an adapter event, and -1 with a reason in why.
  if (line.empty() || line[0] == '#') return 0;
  std::vector<std::string_view> f;
  size_t p = 0;
  for (;;) {
    size_t tab = line.find('\t', p);
    // Empty fields are kept, so a tab at the end of the line counts as one more, empty field.
    f.push_back(line.substr(p, tab == std::string_view::npos ? std::string_view::npos : tab - p));
    if (tab == std::string_view::npos) break;
    p = tab + 1;
  }
  if (f.size() < 3 || f.size() > 4) {
    *why = "expected watch, card, name and an optional wildcard text separated by tabs";
    return -1;
  }
  int form = 1;
  // A lone "@" names no adapter. It goes on to the number form and is refused there.
  if (f[0].size() > 1 && f[0][0] == '@') {
    // "@adapter <TAB> command": every trigger listening on them.
    if (f[1].empty()) {
      *why = "an adapter event needs its command";
      return -1;
    }
    out->pAdapter = f[0].data() + 1;
    out->nAdapterLength = f[0].size() - 1;
    out->pCommand = f[1].data();
    out->nCommandLength = f[1].size();
    form = 2;
  } else {
    // strtol needs a terminating zero, which a part of the line does not have, hence the copies.
    const std::string watchText(f[0]), cardText(f[1]);
    char* e1 = nullptr;
    char* e2 = nullptr;
    long watch = strtol(watchText.c_str(), &e1, 10);
    long card = strtol(cardText.c_str(), &e2, 10);
    // The number must take its whole field: a zero byte inside ends it early.
    const bool whole = e1 == watchText.c_str() + watchText.size() && e2 == cardText.c_str() + cardText.size();
    // Watches count from 0, cards from 1. A number too large for long comes back from strtol as
    // its limit and fails the range test.
    if (watchText.empty() || !whole || cardText.empty() || watch < 0 || watch > 0xFFFF || card < 1 ||
        card > 0xFFFF) {
      *why = "bad watch or card number";
      return -1;
    }
    out->usWatch = static_cast<uint16_t>(watch);
    out->usCard = static_cast<uint16_t>(card);
  }
  out->pName = f[2].data();
  out->nNameLength = f[2].size();
  // Without a fourth field pWild and nWildLength keep their initial values, while an empty fourth
  // field sets pWild with length 0.
  if (f.size() == 4) {
    out->pWild = f[3].data();
    out->nWildLength = f[3].size();
  }
  return form;
}
