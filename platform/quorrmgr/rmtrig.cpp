// rmtrig - the resource manager's thread: detection of trigger inputs and
// their delivery to the tables' callbacks.
//
// The thread waits on inotify (create, modify, close-write and moved-to in
// every watched directory).  Every directory is read at the start and after
// an inotify overflow; a directory that inotify cannot watch is read every
// second, and all of them again once a minute as a safety net, so that
// nothing that arrived is ever missed.  A file fires once it is a regular
// file that matches its card's mask, is not a "*.tmp", and its size and
// times have held still for TriggerTime seconds; with TriggerTime 0 a file
// reported closed after writing or moved in is ready at once.  A file seen
// modified is not ready until it is reported closed (a writer that pauses
// has not finished), or until it has held still for TriggerTime and
// kUnclosedQuietMs more: a change made without an open (truncate on the
// path) brings no close report.  Where no report can come at all (files
// there before the start, directories inotify cannot watch, events lost to
// an overflow) holding still for TriggerTime is all there is to go by.
//
// Work is proportional to what happens, not to what is held: waiting files
// sit in a timer heap, ready ones in per-card offer queues ordered by their
// offer time, released ones in a recheck queue; cards are found by inotify
// watch descriptor.  An input of the manager's table that no request takes
// is offered again with back-off; a taken input is released when its
// pending entry (or the run entry that owns it) is removed, and fires again
// only when its size, time or inode change.  An input of another table is
// taken when it is delivered.
//
// Adapter and database triggers are injected through an optional spool
// directory ([Resource Manager] TriggerSpoolDir): "*.evt" files whose lines
// name a watch of the manager's table and its card, or an adapter and its
// command (every armed trigger card listening on them fires); see
// quorrmgr.h.  A spool file is removed once every one of its events has
// been taken and released.
#include "rmcore.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "maprun.h"
#include "quoradpt.h"

namespace rmcore {

namespace {

constexpr int64_t kSafetyScanMs = 60000;  // every directory read again (safety net)
constexpr int64_t kUnwatchedScanMs = 1000; // directories inotify cannot watch
constexpr int64_t kMinCheckMs = 50;       // shortest wait between two looks at a file
constexpr int64_t kUnclosedQuietMs = 5000; // a file seen modified and never closed: quiet this much longer
constexpr int64_t kFirstBackoffMs = 250;  // unclaimed input offered again after...
constexpr int64_t kMaxBackoffMs = 4000;   // ...doubling up to this
constexpr size_t kMaxItemsPerList = 500;
constexpr size_t kMaxEventBytes = 256 * 1024;  // inotify events taken in one round
constexpr size_t kReleaseRoom = 256;            // releases left between two rounds, without a new allocation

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

}  // namespace

Sig sigOf(const struct stat& st) {
  Sig s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

// ---- looking at files without the lock -----------------------------------

namespace {

// lstat of `path`: what the round found of it without the lock, else now.
bool lookAt(Core* c, const std::string& path, struct stat* st) {
  auto it = c->looked.find(path);
  if (it == c->looked.end()) return lstat(path.c_str(), st) == 0;
  if (it->second.first != 0) return false;
  *st = it->second.second;
  return true;
}

// The core's lock is left while `look` runs (on the manager's thread, which
// alone keeps Core::looked), and taken again.
template <class Look>
void withoutLock(Core* c, Look look) {
  pthread_mutex_unlock(&c->lock);
  look();
  pthread_mutex_lock(&c->lock);
}

// Takes lstat of each path (once each) with the lock left.
void lookOutside(Core* c, std::vector<std::string>& paths) {
  if (paths.empty()) return;
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::vector<std::pair<int, struct stat>> found(paths.size());
  withoutLock(c, [&] {
    for (size_t i = 0; i < paths.size(); ++i)
      found[i].first = lstat(paths[i].c_str(), &found[i].second) == 0 ? 0 : (errno != 0 ? errno : EIO);
  });
  for (size_t i = 0; i < paths.size(); ++i) c->looked[paths[i]] = found[i];
}

}  // namespace

// ---- file cards ---------------------------------------------------------

void addWatch(Core* c, Card* card) {
  if (c->inotifyFd < 0 || card->wd >= 0) return;
  card->wd = inotify_add_watch(c->inotifyFd, card->absDir.c_str(),
                               IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                   IN_ATTRIB | IN_MOVE_SELF | IN_ONLYDIR);
  if (card->wd < 0) {
    const int err = errno;
    if (err == ENOENT) card->gone = true;  // told when it is made
    if (!card->warned) {
      card->warned = true;
      logMsg(c, kMsgError, "cannot watch directory " + card->absDir + ": " + strerror(err) + " (rescanned)",
             card->watch, __LINE__);
    }
  } else if (card->wd >= 0) {
    card->warned = false;
    if (card->gone) {
      card->gone = false;
      logMsg(c, kMsgDirBack, "watch " + std::to_string(card->watch) + ": " + card->absDir, card->watch, __LINE__);
    }
    std::vector<size_t>& same = c->cardsByWd[card->wd];
    if (std::find(same.begin(), same.end(), card->index) == same.end()) same.push_back(card->index);
  }
}

using InputIt = std::map<std::string, Input, std::less<>>::iterator;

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
  if (!matchMask(card->mask(), entry) || endsWith(entry, ".tmp")) return;
  std::string path = card->absDir + "/" + entry;
  struct stat st {};
  bool regular = lookAt(c, path, &st) && S_ISREG(st.st_mode);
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
    if (std::find(c->held.begin(), c->held.end(), s) != c->held.end()) {
      // Held as it is: done, as a file kept after its run is.
      it->second.st = St::Done;
      it->second.sig = it->second.claimSig = s;
      return;
    }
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

// The file was written to: it is still being written until it is reported
// closed.  A file already known to be written and waiting has nothing new.
void modified(Core* c, Card* card, const std::string& entry, int64_t now) {
  auto it = card->inputs.find(entry);
  if (it != card->inputs.end() && it->second.writing && it->second.st == St::Waiting) return;
  observe(c, card, entry, false, now);
  it = card->inputs.find(entry);
  if (it != card->inputs.end() && !it->second.event) it->second.writing = true;
}

// No close report can come for the writers of `card` (its directory is no
// longer watched, or events were lost): its files go by holding still again.
void forgetWriters(Core* c, Card* card, int64_t now) {
  for (auto& [key, in] : card->inputs) {
    if (!in.writing) continue;
    in.writing = false;
    if (in.st == St::Waiting) scheduleCheck(c, card, key, in, now + std::max(c->triggerTimeMs, kMinCheckMs));
  }
}

void forget(Core* c, Card* card, const std::string& entry) {
  auto it = card->inputs.find(entry);
  if (it == card->inputs.end()) return;
  if (it->second.st == St::Claimed) it->second.present = false;
  else eraseInput(c, card, it);
}

// A directory's entries as read (with the lock left), each looked at.
struct Listing {
  std::vector<std::string> names;
};

void rescanCard(Core* c, Card* card, const Listing& listing, int64_t now);

// Reads each directory of `dirs` with the lock left: its entries, and the
// lstat of each, for the round.
std::map<std::string, Listing> readDirs(Core* c, const std::vector<std::string>& dirs) {
  std::map<std::string, Listing> out;
  for (const std::string& dir : dirs) out[dir];
  std::vector<std::pair<std::string, std::pair<int, struct stat>>> found;
  withoutLock(c, [&] {
    for (auto& [dir, listing] : out) {
      DIR* d = opendir(dir.c_str());
      if (d == nullptr) continue;
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0'))) continue;
        listing.names.emplace_back(e->d_name);
        std::pair<int, struct stat> st{};
        st.first = fstatat(dirfd(d), e->d_name, &st.second, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : (errno ? errno : EIO);
        found.emplace_back(dir + "/" + e->d_name, st);
      }
      closedir(d);
    }
  });
  for (auto& [path, st] : found) c->looked[std::move(path)] = st;
  return out;
}

// Reads the directory of each file card again (all, or those inotify does
// not watch): its watch is tried first, so that nothing that arrives while
// the directory is read is missed.
void rescanCards(Core* c, int64_t now, bool all) {
  std::vector<size_t> due;
  std::vector<std::string> dirs;
  for (auto& card : c->cards) {
    if (!card || card->kind != CARD_KIND_FILE || (!all && card->wd >= 0)) continue;
    addWatch(c, card.get());
    due.push_back(card->index);
    dirs.push_back(card->absDir);
  }
  if (due.empty()) return;
  const std::map<std::string, Listing> listings = readDirs(c, dirs);
  for (size_t ci : due) {
    Card* card = cardAt(c, ci);
    auto listing = card != nullptr ? listings.find(card->absDir) : listings.end();
    if (listing == listings.end()) continue;  // disarmed, or armed anew, meanwhile
    rescanCard(c, card, listing->second, now);
  }
  c->looked.clear();
}

void rescanCard(Core* c, Card* card, const Listing& listing, int64_t now) {
  for (auto& [k, in] : card->inputs) in.seen = false;
  for (const std::string& name : listing.names) observe(c, card, name, false, now);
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
  // A backlog leaves the queue as large as it was: once empty, its memory
  // goes.
  if (c->checks.empty()) c->checks = {};
  while (!c->checks.empty() && c->checks.top().at <= now) {
    Check k = c->checks.top();
    c->checks.pop();
    Card* card = cardAt(c, k.card);
    if (card == nullptr) continue;
    auto it = card->inputs.find(k.key);
    if (it == card->inputs.end() || it->second.gen != k.gen || it->second.st != St::Waiting || it->second.event)
      continue;
    Input& in = it->second;
    // Still open for writing, or changed without an open: its close starts
    // the wait again, else holding still for the longer wait ends it.
    const int64_t wait = c->triggerTimeMs + (in.writing ? kUnclosedQuietMs : 0);
    struct stat st {};
    std::string path = card->absDir + "/" + it->first;
    if (!lookAt(c, path, &st) || !S_ISREG(st.st_mode)) {
      eraseInput(c, card, it);
      continue;
    }
    Sig s = sigOf(st);
    if (!(s == in.sig)) {
      in.sig = s;
      in.sigSince = now;
      scheduleCheck(c, card, it->first, in, now + std::max(wait, kMinCheckMs));
    } else if (now - in.sigSince >= wait) {
      in.writing = false;
      in.st = St::Ready;
      queueOffer(c, card, it->first, in, now);
    } else {
      scheduleCheck(c, card, it->first, in, in.sigSince + wait);
    }
  }
}


// Released file inputs looked at again: gone, changed while taken, or kept.
void runRechecks(Core* c, int64_t now) {
  std::vector<std::pair<size_t, std::string>> due;
  due.swap(c->rechecks);
  // Those still there and unchanged while taken are looked at again: first
  // all of them, with the lock left.
  std::vector<std::string> paths;
  for (const auto& [ci, key] : due) {
    const Card* card = cardAt(c, ci);
    if (card == nullptr || card->kind != CARD_KIND_FILE) continue;
    auto it = card->inputs.find(key);
    if (it != card->inputs.end() && it->second.recheck && it->second.present && !it->second.dirty &&
        !it->second.event)
      paths.push_back(card->absDir + "/" + key);
  }
  lookOutside(c, paths);
  for (const auto& [ci, key] : due) {
    Card* card = cardAt(c, ci);
    if (card == nullptr) continue;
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
  c->looked.clear();
}

// ---- spool of injected events -------------------------------------------

namespace {

// The card kind an adapter is named by in a spool line: its number, or its
// name as maps write it (or its full name); ADPT_UNKNOWN when none.
uint16_t adapterKind(std::string_view name) {
  if (!name.empty() && name.size() <= 5 && std::all_of(name.begin(), name.end(), [](char ch) {
        return ch >= '0' && ch <= '9';
      })) {
    const long n = strtol(std::string(name).c_str(), nullptr, 10);
    return n <= 0xFFFF ? static_cast<uint16_t>(n) : ADPT_UNKNOWN;
  }
  const std::string text(name);
  const uint16_t kind = GetAdptFromString(text.c_str(), ADPT_STR_SHORTNAME);
  return kind != ADPT_UNKNOWN ? kind : GetAdptFromString(text.c_str(), ADPT_STR_NAME);
}

// The armed adapter and database trigger cards a spool line names.
std::vector<Card*> spoolTargets(Core* c, const RMSPOOLLINE& ev, int parsed, const char** why) {
  std::vector<Card*> out;
  if (parsed == 1) {
    Watch* w = managerWatch(c, ev.usWatch);
    for (size_t ci : w != nullptr ? w->cards : std::vector<size_t>{}) {
      Card* card = cardAt(c, ci);
      if (card != nullptr && card->card == ev.usCard - 1 && card->kind != CARD_KIND_FILE) out.push_back(card);
    }
    if (out.empty()) *why = "no armed adapter or database trigger for that watch and card";
    return out;
  }
  const uint16_t kind = adapterKind(std::string_view(ev.pAdapter, ev.nAdapterLength));
  if (kind == ADPT_UNKNOWN || kind == CARD_KIND_FILE) {
    *why = "no such adapter (file cards are watched directly)";
    return out;
  }
  const std::string_view command(ev.pCommand, ev.nCommandLength);
  for (const Watch& w : c->watches) {
    if (!w.live) continue;
    for (size_t ci : w.cards) {
      Card* card = cardAt(c, ci);
      if (card != nullptr && card->kind == kind && card->configured == command) out.push_back(card);
    }
  }
  if (out.empty()) *why = "no armed trigger listens on that adapter and command";
  return out;
}

}  // namespace

// A spool entry that is not a regular file (a FIFO, a device, a link, a
// directory) is never read: the refusal is logged once for the name.
void refuseSpoolEntry(Core* c, const std::string& file) {
  if (!c->spoolSkipped.insert(file).second) return;
  logMsg(c, kMsgWarn, c->spoolDir + "/" + file + ": not a regular file, not read", -1, __LINE__);
}

void readSpoolFile(Core* c, const std::string& file) {
  std::string path = c->spoolDir + "/" + file;
  // Without blocking: a FIFO put in its place since the directory was read
  // would hold the manager's thread in its open for good.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) refuseSpoolEntry(c, file);
    return;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    refuseSpoolEntry(c, file);
    return;
  }
  c->spoolSkipped.erase(file);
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
    if (ev.nNameLength == 0 || ev.nNameLength > 2049) {
      refuse("empty or too long name");
      continue;
    }
    const std::vector<Card*> targets = spoolTargets(c, ev, parsed, &why);
    if (targets.empty()) {
      refuse(why);
      continue;
    }
    for (Card* card : targets) {
      Input in;
      in.event = true;
      in.st = St::Ready;
      in.text = std::make_unique<EventText>();
      in.text->name.assign(ev.pName, ev.nNameLength);
      if (ev.pWild != nullptr) {
        in.text->hasWild = true;
        in.text->wild.assign(ev.pWild, ev.nWildLength);
      }
      in.text->spool = file;
      auto added = card->inputs.emplace("#" + std::to_string(++c->eventSeq), std::move(in)).first;
      queueOffer(c, card, added->first, added->second, nowMs());
      ++sf.outstanding;
    }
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
    if (!endsWith(name, ".evt") || name[0] == '.' || c->spools.count(name) != 0) continue;
    struct stat st {};
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      refuseSpoolEntry(c, name);
      continue;
    }
    files.push_back(name);
  }
  closedir(d);
  std::sort(files.begin(), files.end());
  for (const auto& f : files) readSpoolFile(c, f);
}

void eventDone(Core* c, const Input& in) {
  auto it = c->spools.find(in.spoolFile());
  if (it == c->spools.end()) return;
  if (--it->second.outstanding <= 0) {
    unlink((c->spoolDir + "/" + it->first).c_str());
    c->spools.erase(it);
  }
}

// ---- releasing inputs ---------------------------------------------------

namespace {

// An input stays taken (it is not offered, nor taken by another entry)
// until its release is applied here.
void release(Core* c, const Released& r) {
  Card* card = cardAt(c, static_cast<size_t>(r.card));
  if (card == nullptr) return;
  auto it = card->inputs.find(r.key);
  if (it == card->inputs.end() || it->second.pending != r.handle) return;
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
}

}  // namespace

void releaseLeft(Core* c) {
  // Those who leave inputs to release find room made for them here, not
  // while they hold the entries' lock.
  std::vector<Released> left;
  left.reserve(kReleaseRoom);
  {
    EntriesLock entries(c);
    left.swap(c->released);
  }
  for (const Released& r : left) release(c, r);
}

// ---- disarming ------------------------------------------------------------

void disarm(Core* c, size_t watchPos) {
  if (watchPos >= c->watches.size() || !c->watches[watchPos].live) return;
  Watch& w = c->watches[watchPos];
  w.live = false;
  c->watchByHandle.erase(w.handle);
  c->watchByNo.erase({w.owner, w.number});
  for (size_t ci : w.cards) {
    Card* card = cardAt(c, ci);
    if (card == nullptr) continue;
    for (auto& [key, in] : card->inputs)
      if (in.event) eventDone(c, in);
    c->offerCards.erase(ci);
    if (card->wd >= 0) {
      auto same = c->cardsByWd.find(card->wd);
      if (same != c->cardsByWd.end()) {
        std::erase(same->second, ci);
        if (same->second.empty()) {
          inotify_rm_watch(c->inotifyFd, card->wd);
          c->cardsByWd.erase(same);
        }
      }
    }
    {
      EntriesLock entries(c);
      for (auto& [h, p] : c->pendings)
        if (p.card == static_cast<int>(ci)) p.card = -1;
    }
    c->cards[ci].reset();
  }
  w.cards.clear();
  w.cards.shrink_to_fit();
  w.owner = nullptr;
}

// ---- the manager's thread -----------------------------------------------

namespace {

struct Offer {
  size_t card;
  std::string key;
  size_t batch;
};

// The items of one table's trigger list and what became of them.
struct Batch {
  Table* owner = nullptr;
  RM_LAUNCHPROC launch = nullptr;
  RM_MAPSTATUSPROC status = nullptr;
  bool bound = false;
  bool delivered = false;
  std::vector<size_t> offers;  // in the round's offers
};

// The events inotify has for the manager, read with no lock held: whole
// events, at most about kMaxEventBytes a round (the rest is read on the next).
std::string readEvents(const Core* c) {
  std::string events;
  alignas(inotify_event) char buf[16384];
  while (events.size() < kMaxEventBytes) {
    const ssize_t n = read(c->inotifyFd, buf, sizeof buf);
    if (n <= 0) break;
    events.append(buf, static_cast<size_t>(n));
  }
  return events;
}

// Calls `each` with every event of `events` (header and name).
template <class Each>
void forEachEvent(const std::string& events, Each each) {
  for (size_t at = 0; at + sizeof(inotify_event) <= events.size();) {
    inotify_event ev;
    std::memcpy(&ev, events.data() + at, sizeof ev);
    const size_t end = at + sizeof(inotify_event) + ev.len;
    if (end > events.size()) break;
    const char* name = events.data() + at + sizeof(inotify_event);
    each(ev, ev.len != 0 ? std::string(name, strnlen(name, ev.len)) : std::string());
    at = end;
  }
}

// The files the events name, in the cards of their directories, looked at
// before the events are applied, with the lock left.
void lookAtNamed(Core* c, const std::string& events) {
  std::vector<std::string> paths;
  forEachEvent(events, [&](const inotify_event& ev, const std::string& entry) {
    if (entry.empty() || (ev.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_MOVE_SELF | IN_DELETE | IN_MOVED_FROM))) return;
    auto w = c->cardsByWd.find(ev.wd);
    if (w == c->cardsByWd.end()) return;
    for (size_t ci : w->second) {
      const Card* card = cardAt(c, ci);
      if (card != nullptr && matchMask(card->mask(), entry) && !endsWith(entry, ".tmp"))
        paths.push_back(card->absDir + "/" + entry);
    }
  });
  lookOutside(c, paths);
}

// Applies the events in their order.
void applyEvents(Core* c, const std::string& events, int64_t now) {
  lookAtNamed(c, events);
  forEachEvent(events, [&](const inotify_event& ev, const std::string& entry) {
    if (ev.mask & IN_Q_OVERFLOW) {
      c->rescanNow = true;  // events were lost: read every directory
      for (auto& card : c->cards)
        if (card && card->kind == CARD_KIND_FILE) forgetWriters(c, card.get(), now);
      return;
    }
    if (ev.wd == c->spoolWd && c->spoolWd >= 0) {
      if (ev.mask & IN_IGNORED) c->spoolWd = -1;
      c->spoolNow = true;  // read the spool on this round
      return;
    }
    auto w = c->cardsByWd.find(ev.wd);
    if (w == c->cardsByWd.end()) return;
    if (ev.mask & (IN_IGNORED | IN_MOVE_SELF)) {
      // The directory went (or its file system), or was renamed away (a
      // new one may take its name, as when directories are rotated): read
      // every second until its name can be watched again.  The renamed
      // one is not the watch's any more.
      if (ev.mask & IN_MOVE_SELF) inotify_rm_watch(c->inotifyFd, ev.wd);
      for (size_t ci : w->second)
        if (Card* card = cardAt(c, ci)) {
          card->wd = -1;
          forgetWriters(c, card, now);
          if (!card->gone) {
            card->gone = true;
            logMsg(c, kMsgDirGone,
                   "watch " + std::to_string(card->watch) + ": " + card->absDir +
                       " (removed, renamed away or its file system unmounted)",
                   card->watch, __LINE__);
          }
        }
      c->cardsByWd.erase(w);
      return;
    }
    if (entry.empty()) return;
    for (size_t ci : w->second) {
      Card* card = cardAt(c, ci);
      if (card == nullptr) continue;
      if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
        forget(c, card, entry);
      } else if (ev.mask & IN_MODIFY) {
        modified(c, card, entry, now);
      } else {
        const bool written = (ev.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0;
        if (written) {
          auto it = card->inputs.find(entry);
          if (it != card->inputs.end()) it->second.writing = false;
        }
        observe(c, card, entry, written, now);
      }
    }
  });
  c->looked.clear();
}

// Triggers whose map object was destroyed are forgotten.
void sweepDead(Core* c) {
  for (size_t i = 0; i < c->watches.size(); ++i)
    if (c->watches[i].live && !triggerAlive(c->watches[i])) disarm(c, i);
}

// One table's trigger list of the round.
std::unique_ptr<uint8_t[]> makeList(const Core* c, const std::vector<Offer>& offers, const Batch& b,
                                    std::vector<std::string>& names) {
  const size_t bytes = offsetof(RMTRIGGERLIST, items) + sizeof(RMTRIGGERITEM) * b.offers.size();
  std::unique_ptr<uint8_t[]> raw(new (std::nothrow) uint8_t[bytes]());
  if (!raw) return raw;
  auto* list = reinterpret_cast<RMTRIGGERLIST*>(raw.get());
  list->dwCount = static_cast<uint32_t>(b.offers.size());
  for (size_t i = 0; i < b.offers.size(); ++i) {
    const size_t o = b.offers[i];
    const Card* card = c->cards[offers[o].card].get();
    const Input& in = card->inputs.find(offers[o].key)->second;
    RMTRIGGERITEM& it = list->items[i];
    it.pszName = names[2 * o].c_str();
    it.pszWildText = in.hasWild() ? names[2 * o + 1].c_str() : nullptr;
    it.dwWildLength = in.hasWild() ? static_cast<uint32_t>(names[2 * o + 1].size()) : 0;
    it.usWatch = card->watch;
    it.usCard = card->card;
  }
  return raw;
}

// Offers the due inputs of the triggers that may fire, each table's in one
// list to its callback; returns the time of the next offer that is due (or
// `limit`).
int64_t deliver(Core* c, int64_t limit, uint64_t generation) {
  int64_t now = nowMs();
  int64_t next = limit;
  if (c->globalPause > 0) return next;  // woken by a continue
  std::vector<Offer> offers;
  std::vector<Batch> batches;
  std::vector<size_t> dead;
  for (size_t ci : c->offerCards) {
    Card* card = cardAt(c, ci);
    if (card == nullptr) continue;
    const Watch& w = c->watches[card->watchPos];
    // Woken when it continues or when the table gets its callback.
    if (!w.live || w.paused || w.owner == nullptr || w.owner->launch == nullptr) continue;
    if (!triggerAlive(w)) {
      dead.push_back(card->watchPos);
      continue;
    }
    size_t batch = 0;
    while (batch < batches.size() && batches[batch].owner != w.owner) ++batch;
    for (const auto& [at, key] : card->offerQ) {
      if (at > now) {
        next = std::min(next, at);
        break;
      }
      if (offers.size() >= kMaxItemsPerList) break;
      if (batch == batches.size()) {
        Batch b;
        b.owner = w.owner;
        b.launch = w.owner->launch;
        b.status = w.owner->mapStatus;
        b.bound = w.owner->bound;
        batches.push_back(b);
      }
      card->inputs.find(key)->second.st = St::Offered;
      batches[batch].offers.push_back(offers.size());
      offers.push_back({ci, key, batch});
    }
    if (offers.size() >= kMaxItemsPerList) {
      next = now;  // more are due
      break;
    }
  }
  for (size_t wp : dead) disarm(c, wp);
  if (offers.empty()) return next;
  std::vector<std::string> names;
  names.reserve(offers.size() * 2);
  for (const Offer& o : offers) {
    const Card* card = c->cards[o.card].get();
    const Input& in = card->inputs.find(o.key)->second;
    names.push_back(in.event ? in.eventName() : std::string(card->prefix()) + o.key);
    names.push_back(in.wildText());
  }
  std::vector<std::unique_ptr<uint8_t[]>> lists;
  for (Batch& b : batches) {
    lists.push_back(makeList(c, offers, b, names));
    ++b.owner->calls;
  }
  c->delivered += static_cast<uint32_t>(offers.size());
  gStats.delivered.store(c->delivered, std::memory_order_relaxed);
  for (size_t i = 0; i < batches.size(); ++i) {
    // A stop, or the table destroyed, from inside an earlier callback: no
    // further callback.
    if (c->generation.load() != generation) break;
    Batch& b = batches[i];
    if (b.owner->destroyed || !lists[i]) continue;
    pthread_mutex_unlock(&c->lock);
    b.delivered = b.status == nullptr || b.status(nullptr, "", nullptr) != 0;
    if (b.delivered) b.launch(reinterpret_cast<RMTRIGGERLIST*>(lists[i].get()));
    pthread_mutex_lock(&c->lock);
  }
  for (Batch& b : batches) {
    if (--b.owner->calls == 0 && b.owner->orphan) delete b.owner;
    b.owner = nullptr;
  }
  pthread_cond_broadcast(&c->idle);
  now = nowMs();
  for (const Offer& o : offers) {
    Card* card = cardAt(c, o.card);
    if (card == nullptr) continue;
    auto it = card->inputs.find(o.key);
    if (it == card->inputs.end() || it->second.st != St::Offered) continue;
    Input& in = it->second;
    const Batch& b = batches[o.batch];
    if (b.delivered && (!b.bound || (in.event && card->kind == CARD_KIND_DATABASE))) {
      // Taken by being delivered: inputs of a table other than the
      // manager's, and database triggers, which are never registered.
      if (in.event) {
        eventDone(c, in);
        eraseInput(c, card, it);
      } else {
        unqueueOffer(c, card, it->first, in);
        in.st = St::Done;
        in.claimSig = in.sig;
      }
      continue;
    }
    // Not taken: offered again later, less and less often.
    in.backoff = in.backoff == 0 ? kFirstBackoffMs : std::min(in.backoff * 2, kMaxBackoffMs);
    queueOffer(c, card, it->first, in, now + in.backoff);
    next = std::min(next, in.nextOffer);
  }
  return now;  // look again at once: more may be due
}

struct ThreadArg {
  Core* core;
  uint64_t generation;
};

void* managerThread(void* arg) {
  const ThreadArg a = *static_cast<ThreadArg*>(arg);
  delete static_cast<ThreadArg*>(arg);
  Core* c = a.core;
  pthread_mutex_lock(&c->lock);
  while (c->generation.load() == a.generation) {
    int64_t now = nowMs();
    if (c->rescanNow || now >= c->nextScan) {
      c->rescanNow = false;
      sweepDead(c);
      rescanCards(c, now, true);
      c->spoolNow = true;
      c->nextScan = now + kSafetyScanMs;
      c->nextUnwatchedScan = now + kUnwatchedScanMs;
    } else if (now >= c->nextUnwatchedScan) {
      rescanCards(c, now, false);
      if (!c->spoolDir.empty() && c->spoolWd < 0) c->spoolNow = true;
      c->nextUnwatchedScan = now + kUnwatchedScanMs;
    }
    if (c->spoolNow) {
      c->spoolNow = false;
      rescanSpool(c);
    }
    releaseLeft(c);
    runRechecks(c, now);
    runChecks(c, now);
    int64_t next = std::min(c->nextScan, c->nextUnwatchedScan);
    if (!c->checks.empty()) next = std::min(next, c->checks.top().at);
    next = deliver(c, next, a.generation);
    if (c->generation.load() != a.generation) break;
    if (c->rescanNow || c->spoolNow || !c->rechecks.empty()) continue;
    int timeout = static_cast<int>(std::clamp<int64_t>(next - nowMs(), 0, kUnwatchedScanMs));
    pollfd fds[2] = {{c->wakeFd, POLLIN, 0}, {c->inotifyFd, POLLIN, 0}};
    pthread_mutex_unlock(&c->lock);
    poll(fds, c->inotifyFd >= 0 ? 2 : 1, timeout);
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      ssize_t n = read(c->wakeFd, &v, sizeof v);
      (void)n;
    }
    const std::string events = c->inotifyFd >= 0 && (fds[1].revents & POLLIN) ? readEvents(c) : std::string();
    pthread_mutex_lock(&c->lock);
    if (!events.empty()) applyEvents(c, events, nowMs());
  }
  pthread_mutex_unlock(&c->lock);
  return nullptr;
}

}  // namespace

bool startThread(Core* c) {
  if (c->threadStarted) return true;
  if (c->wakeFd < 0) return false;
  auto* arg = new (std::nothrow) ThreadArg{c, c->generation.load()};
  if (arg == nullptr) return false;
  // The manager's thread takes no signals: the launcher's signal thread does.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  const int created = pthread_create(&c->thread, nullptr, managerThread, arg);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (created != 0) {
    delete arg;
    return false;
  }
  c->threadStarted = true;
  c->rescanNow = true;
  return true;
}

bool onManagerThread(const Core* c) { return c->threadStarted && pthread_equal(pthread_self(), c->thread); }

void stopThread(Core* c) {
  if (!c->threadStarted) return;
  const pthread_t thread = c->thread;
  const bool self = onManagerThread(c);
  c->threadStarted = false;
  ++c->generation;
  wake(c);
  if (self) {
    pthread_detach(thread);  // called from a callback: the thread ends on return
    return;
  }
  pthread_mutex_unlock(&c->lock);
  pthread_join(thread, nullptr);
  pthread_mutex_lock(&c->lock);
}

// ---- small helpers ----------------------------------------------------------

int64_t nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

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

Card* cardAt(Core* c, size_t index) { return index < c->cards.size() ? c->cards[index].get() : nullptr; }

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

}  // namespace rmcore
