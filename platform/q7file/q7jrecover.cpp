// q7jrecover.cpp - the recovery of the file adapter: the runs that launchers
// which no longer run left open in their journals are completed or left to
// run again, before a new launcher's triggers fire (RecoverJournals).  A
// launcher runs while it holds its journal's lock; one recovery at a time
// works in a directory, and only on this user's own journals.  A journal one
// of whose targets cannot be held is left whole for the next recovery: a
// recovery that cannot look at a commit never guesses it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fileappend.h"
#include "q7file_int.h"

using namespace q7j;

namespace {

std::string readAll(int fd) {
  std::string all;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::string errorText(int err) { return strerror(err); }

// The shadow is as the run's commit found it: its length and CRC-32 are those
// of the journal's check (a journal without one: as it stands).  Shadows are
// not synced when they are closed (a rename's is just before its rename, an
// append's never): after a power cut one may hold less, or other bytes, and
// moving it now would commit what the run did not write.
bool shadowIntact(const OutputEntry& out) {
  if (!out.checked) return true;
  long long length = -1;
  uint32_t sum = 0;
  return fileSum(out.shadow.c_str(), &length, &sum) && length == out.length && sum == out.sum;
}

class Recovery {
public:
  Recovery(const Q7RECOVERY* r, int journal, std::string path, std::string stamp)
      : r_(r), journal_(journal), path_(std::move(path)), stamp_(std::move(stamp)) {}
  ~Recovery() {
    // The notes of appends of this journal that others cut back are read;
    // so is the intent of one that the crash came to before its record
    // (its target held, it is cut back and becomes a note first).  A
    // journal kept for the next recovery keeps its notes.
    if (!unheld_.empty()) return;
    std::sort(appended_.begin(), appended_.end());
    appended_.erase(std::unique(appended_.begin(), appended_.end()), appended_.end());
    for (const std::string& target : appended_) {
      { TargetHold hold(*this, target, O_RDWR); }
      unlink(intentName(target.c_str(), stamp_).c_str());
    }
  }

  void run(JournaledRun& run);
  unsigned completed = 0, again = 0;
  // A run completed but for an input that could not be deleted: the
  // journal is kept for the next recovery, once the others are done.
  bool keep = false;
  // A target that could not be held (and why), or empty: the journal's
  // runs from the one at hand on are left as the crash left them.
  const std::string& unheld() const { return unheld_; }

private:
  // The target locked against other committers (flock) and granted
  // exclusively in the registry, for one commit.  It is reached as the run
  // reached it, through a symbolic link too.  Held for writing, a torn
  // append that another holder before it left is cut back first.  The lock
  // and the grant are waited for together up to the launcher's wait, and
  // no longer than until it is asked to stop: a target still held by
  // another process then, or still refused by the registry, is left unheld
  // (EBUSY) and the recovery of the journal ends there.
  class TargetHold {
  public:
    TargetHold(Recovery& rec, const std::string& target, int flags) : access_(rec.r_->lpfnAccess) {
      fd_ = open(target.c_str(), flags | O_CLOEXEC);
      if (fd_ < 0) {
        err_ = errno;
        return;
      }
      timespec began{};
      clock_gettime(CLOCK_MONOTONIC, &began);
      // The wait is over (its time is up, or the launcher stops).
      auto over = [&] {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long waited = (now.tv_sec - began.tv_sec) * 1000000000LL + (now.tv_nsec - began.tv_nsec);
        return waited >= rec.r_->dwWaitSeconds * 1000000000LL || (rec.r_->lpfnStopping && rec.r_->lpfnStopping());
      };
      bool told = false;
      // Said once, when the target is found held.
      auto waiting = [&] {
        if (!told) rec.report(Q7R_TARGET_WAITING, -1, target);
        told = true;
      };
      int rc;
      while ((rc = flock(fd_, LOCK_EX | LOCK_NB)) != 0 && (errno == EWOULDBLOCK || errno == EINTR)) {
        if (errno != EWOULDBLOCK) continue;
        if (over()) {
          refuse(rec, target, "another process holds it locked");
          return;
        }
        waiting();
        const timespec step{0, 100 * 1000 * 1000};
        nanosleep(&step, nullptr);
      }
      if (rc == 0 && (flags & O_ACCMODE) == O_RDWR) {
        AppendIntent cut;
        if (cutBackTorn(fd_, target.c_str(), &cut) > 0)
          rec.report(Q7R_CUT_BACK, -1, target + " (" + std::to_string(cut.from) + " bytes)");
      }
      if (!access_) return;
      for (;;) {
        int result = 0;
        if (access_(fd_, 2, &result, target.c_str()) != 0) break;
        if (result == 4) {
          granted_ = true;
          return;
        }
        if (over()) break;
        waiting();
        sleep(1);
      }
      refuse(rec, target, "the registry does not grant it");
    }
    ~TargetHold() {
      if (fd_ < 0) return;
      int result = 0;
      if (granted_) access_(fd_, 3, &result, nullptr);
      close(fd_);
    }
    int fd() const { return fd_; }
    int error() const { return err_; }

  private:
    void refuse(Recovery& rec, const std::string& target, const char* why) {
      err_ = EBUSY;
      close(fd_);
      fd_ = -1;
      if (rec.unheld_.empty()) rec.unheld_ = target + ": " + why;
    }

    int (*access_)(int, int, int*, const char*);
    int fd_ = -1;
    int err_ = 0;
    bool granted_ = false;
  };

  // A commit of the run, made before the crash or by the recovery: how it
  // is undone when a later commit of the run fails, or finished (its kept
  // shadow or replaced target removed) when the run's commits are done.
  struct Made {
    unsigned k;
    bool append;
    bool undoable;       // an append whose shadow is there, a rename whose replaced target is kept
    long long from = -1;  // where an append's data starts
  };

  void report(int what, int32_t instance, const std::string& detail) const {
    if (r_->lpfnReport) r_->lpfnReport(what, instance, detail.c_str());
  }
  // What recovery does next is in the journal before it does it.
  bool note(const std::string& records) {
    const int rc = writeRecords(journal_, records, true);
    if (rc != 0) why_ = "the journal " + path_ + " cannot be written: " + errorText(-rc);
    return rc == 0;
  }
  enum class AppendLeft;
  AppendLeft appendLeft(const JournaledRun& run, const OutputEntry& out);
  bool noted(const OutputEntry& out, const struct stat& st) const;
  bool cutBack(const OutputEntry& out);
  bool renameMade(const OutputEntry& out) const;
  bool targetIntact(const OutputEntry& out) const;
  void forgetKept(const OutputEntry& out) const;
  bool commit(const JournaledRun& run, unsigned k, OutputEntry& out);
  bool append(const JournaledRun& run, unsigned k, const OutputEntry& out, long long* from);
  bool rename(const JournaledRun& run, unsigned k, const OutputEntry& out, bool keepTarget, bool* exists);
  void undo(const JournaledRun& run);
  void finish(const JournaledRun& run);
  bool deleteInputs(const JournaledRun& run);

  const Q7RECOVERY* r_;
  int journal_;
  std::string path_;
  std::string stamp_;  // the digits of the journal's name
  std::string why_;
  std::vector<Made> made_;  // of the run being recovered
  std::vector<std::string> appended_;  // the targets of the journal's appends
  std::string unheld_;
};

// An append whose shadow is still there, as the crash left it: complete (the
// whole shadow stands after the size the journal recorded; the crash came
// before the shadow went), cut short (a part of it stands there: the target
// is cut back to that size), not begun (the target ends at that size or
// before it: nothing of the append is there; so it is for an append of a
// group after one that the crash cut short, and for one that the next holder
// of the target cut back), or unknown (something else stands there, the
// target was appended to by somebody else since: left alone).  Swept: the
// shadow went after all, taken by the sweep of another launcher sharing its
// directory, as one gone before the recovery began.
enum class Recovery::AppendLeft { Complete, CutBack, NotBegun, Unknown, Swept };

// Cut back by a holder of the target (the next one to append, or this
// recovery), whatever came after it since: its note says so.  st: the
// target as it is now.
bool Recovery::noted(const OutputEntry& out, const struct stat& st) const {
  AppendIntent cut;
  return readIntent(intentName(out.name.c_str(), stamp_), &cut) > 0 &&
         cut.dev == static_cast<unsigned long long>(st.st_dev) && cut.ino == static_cast<unsigned long long>(st.st_ino) &&
         out.sizeBefore >= cut.from && out.sizeBefore < cut.to;
}

bool Recovery::cutBack(const OutputEntry& out) {
  TargetHold hold(*this, out.name, O_RDWR);
  struct stat st {};
  return hold.fd() >= 0 && fstat(hold.fd(), &st) == 0 && noted(out, st);
}

Recovery::AppendLeft Recovery::appendLeft(const JournaledRun& run, const OutputEntry& out) {
  TargetHold hold(*this, out.name, O_RDWR);
  if (!unheld_.empty()) return AppendLeft::Unknown;
  // Opened once the target is held: what it holds then is what is compared.
  const int shadow = open(out.shadow.c_str(), O_RDONLY | O_CLOEXEC);
  if (shadow < 0 && errno == ENOENT && hold.fd() >= 0) return AppendLeft::Swept;
  struct stat st {}, sh {};
  if (hold.fd() < 0 || shadow < 0 || fstat(hold.fd(), &st) != 0 || fstat(shadow, &sh) != 0 || out.sizeBefore < 0) {
    why_ = out.name + ": " + (hold.fd() < 0 ? errorText(hold.error()) : "the append's record or shadow cannot be read");
    if (shadow >= 0) close(shadow);
    report(Q7R_NOT_UNDONE, run.instance, out.name);
    return AppendLeft::Unknown;
  }
  if (noted(out, st)) {
    close(shadow);
    return AppendLeft::NotBegun;
  }
  if (st.st_size <= out.sizeBefore) {
    close(shadow);
    return AppendLeft::NotBegun;
  }
  if (!shadowIntact(out)) {
    // A shadow is not synced before its append: a power cut may have taken
    // a part of it.  What stands after the recorded size is then told by the
    // run's check: the whole append, a part of it (cut back), or another's.
    close(shadow);
    const long long added = static_cast<long long>(st.st_size) - out.sizeBefore;
    uint32_t sum = 0;
    if (added >= out.length && rangeSum(hold.fd(), out.sizeBefore, out.length, &sum) && sum == out.sum)
      return AppendLeft::Complete;
    if (added > out.length) {
      why_ = out.name + ": the target has changed since the append";
      report(Q7R_NOT_UNDONE, run.instance, out.name);
      return AppendLeft::Unknown;
    }
    if (ftruncate(hold.fd(), out.sizeBefore) != 0 || fdatasync(hold.fd()) != 0) {
      why_ = out.name + ": " + errorText(errno);
      return AppendLeft::Unknown;
    }
    report(Q7R_CUT_BACK, run.instance, out.name + " (" + std::to_string(out.sizeBefore) + " bytes)");
    return AppendLeft::CutBack;
  }
  const long long added = static_cast<long long>(st.st_size) - out.sizeBefore;
  const long long compared = std::min<long long>(added, static_cast<long long>(sh.st_size));
  bool same = true;
  std::vector<char> a(65536), b(65536);
  for (long long done = 0; same && done < compared;) {
    const size_t want = static_cast<size_t>(std::min<long long>(compared - done, static_cast<long long>(a.size())));
    const ssize_t got = pread(hold.fd(), a.data(), want, out.sizeBefore + done);
    const ssize_t had = pread(shadow, b.data(), want, done);
    same = got == static_cast<ssize_t>(want) && had == got && memcmp(a.data(), b.data(), want) == 0;
    done += static_cast<long long>(want);
  }
  close(shadow);
  if (!same) {
    why_ = out.name + ": the target has changed since the append";
    report(Q7R_NOT_UNDONE, run.instance, out.name);
    return AppendLeft::Unknown;
  }
  if (added >= static_cast<long long>(sh.st_size)) return AppendLeft::Complete;
  if (ftruncate(hold.fd(), out.sizeBefore) != 0 || fdatasync(hold.fd()) != 0) {
    why_ = out.name + ": " + errorText(errno);
    return AppendLeft::Unknown;
  }
  report(Q7R_CUT_BACK, run.instance, out.name + " (" + std::to_string(out.sizeBefore) + " bytes)");
  return AppendLeft::CutBack;
}

// A rename whose shadow is gone was made when the target is the file the
// shadow was as the rename began (its device and inode) and of its size,
// or larger for the target of an appending output (made by this rename,
// then appended to).  A target that is another file, or none, was not
// renamed onto.  A journal that did not record the shadow: taken as made,
// as a shadow goes only with its commit there.
bool Recovery::renameMade(const OutputEntry& out) const {
  const ShadowId& was = out.shadowAtCommit;
  if (was.ino == 0) return true;
  struct stat st {};
  if (lstat(out.name.c_str(), &st) != 0) return false;
  if (static_cast<unsigned long long>(st.st_dev) != was.dev || static_cast<unsigned long long>(st.st_ino) != was.ino)
    return false;
  return (out.flags & JOURNAL_OUT_APPEND) ? st.st_size >= was.size : st.st_size == was.size;
}

// The target of a rename made holds the shadow's bytes as the run's check
// gives them (a journal without a check: taken as it stands).
bool Recovery::targetIntact(const OutputEntry& out) const {
  if (!out.checked) return true;
  const int fd = open(out.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  uint32_t sum = 0;
  const bool intact = fd >= 0 && fstat(fd, &st) == 0 &&
                      ((out.flags & JOURNAL_OUT_APPEND) ? st.st_size >= out.length : st.st_size == out.length) &&
                      rangeSum(fd, 0, out.length, &sum) && sum == out.sum;
  if (fd >= 0) close(fd);
  return intact;
}

// The target a rename not made would have replaced, kept under a second
// name: that name goes while it is still the target's file.
void Recovery::forgetKept(const OutputEntry& out) const {
  const std::string kept = keptName(out.shadow.c_str());
  struct stat k {}, t {};
  if (!kept.empty() && lstat(kept.c_str(), &k) == 0 && lstat(out.name.c_str(), &t) == 0 && k.st_dev == t.st_dev &&
      k.st_ino == t.st_ino)
    unlink(kept.c_str());
}

// Appends the shadow; the shadow stays until the run's commits are done.
bool Recovery::append(const JournaledRun& run, unsigned k, const OutputEntry& out, long long* from) {
  TargetHold hold(*this, out.name, O_RDWR | O_APPEND);
  if (hold.fd() < 0) {
    why_ = out.name + ": " + errorText(hold.error());
    return false;
  }
  struct stat st {};
  const long long length = sizeOf(out.shadow.c_str());
  if (fstat(hold.fd(), &st) != 0 || length < 0) {
    why_ = out.name + ": " + errorText(errno);
    return false;
  }
  const ShadowId shadow = shadowId(out.shadow.c_str());
  if (!note(updateRecord(run.instance, k, JOURNAL_STATE_APPEND, st.st_size, out.name.c_str(), &shadow)))
    return false;
  AppendIntent intent;
  intent.dev = st.st_dev;
  intent.ino = st.st_ino;
  intent.from = st.st_size;
  intent.to = st.st_size + length;
  intent.journaled = true;
  intent.owner = stamp_;
  const std::string name = intentName(out.name.c_str());
  writeIntent(name, intent);
  bool restored = true;
  const int err = appendFileTo(hold.fd(), out.shadow.c_str(), st.st_size, true, &restored);
  dropIntent(name);
  if (err != 0) {
    why_ = out.name + ": " + errorText(err) + (restored ? "" : " (the target keeps a part of the append)");
    return false;
  }
  *from = st.st_size;
  return true;
}

// Renames the shadow onto the target; a target it replaces is kept (under
// the name the run would have kept it under) until the run's commits are
// done.
bool Recovery::rename(const JournaledRun& run, unsigned k, const OutputEntry& out, bool keepTarget, bool* exists) {
  *exists = false;
  TargetHold hold(*this, out.name, O_RDONLY);
  if (hold.fd() < 0 && hold.error() != ENOENT) {
    why_ = out.name + ": " + errorText(hold.error());
    return false;
  }
  if (hold.fd() >= 0 && keepTarget) {
    *exists = true;
    return false;
  }
  // The shadow's bytes are on the disk before its name is the target's: the
  // input goes once this recovery is done.
  const int shadowFd = open(out.shadow.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const int synced = shadowFd < 0 ? errno : fdatasync(shadowFd) == 0 ? 0 : errno;
  if (shadowFd >= 0) close(shadowFd);
  if (synced != 0) {
    why_ = out.shadow + ": " + errorText(synced);
    return false;
  }
  const ShadowId shadow = shadowId(out.shadow.c_str());
  if (!note(updateRecord(run.instance, k, JOURNAL_STATE_RENAME, -1, out.name.c_str(), &shadow))) return false;
  const std::string kept = keptName(out.shadow.c_str());
  const bool keeping = hold.fd() >= 0 && !kept.empty() && linkAnew(out.name.c_str(), kept);
  int rc;
  while ((rc = renameat2(AT_FDCWD, out.shadow.c_str(), AT_FDCWD, out.name.c_str(), keepTarget ? RENAME_NOREPLACE : 0)) !=
             0 &&
         errno == EINTR) {
  }
  if (rc != 0) {
    const int err = errno;
    if (keeping) unlink(kept.c_str());
    *exists = keepTarget && err == EEXIST;
    why_ = out.name + ": " + errorText(err);
    return false;
  }
  syncDirectory(out.name.c_str());
  note(updateRecord(run.instance, k, JOURNAL_STATE_RENAMED, -1, out.name.c_str()));
  return true;
}

// The commit the run would have made of output k, by its on-success code.
bool Recovery::commit(const JournaledRun& run, unsigned k, OutputEntry& out) {
  const long long size = sizeOf(out.shadow.c_str());
  if (size < 0) {
    // Gone with its commit made, or removed by the run itself (its card
    // kept nothing, or nothing empty: one that the run's check did not find
    // holding data).  A commit that had begun, or one that only its shadow
    // can make, was not made: its shadow was taken by the sweep of another
    // launcher sharing the directory, and the run cannot be completed.
    const bool made = std::any_of(made_.begin(), made_.end(), [k](const Made& m) { return m.k == k; });
    const bool needed = (out.flags & JOURNAL_OUT_RUN) && (out.onSuccess != 2 || (out.checked && out.length > 0));
    if (made || out.shadow.empty() || (out.state != JOURNAL_STATE_APPEND && !needed)) return true;
    why_ = out.name + ": its shadow " + out.shadow + " is gone and its commit was not made";
    return false;
  }
  if (out.onSuccess != 1 && !shadowIntact(out)) {
    why_ = out.name + ": the shadow " + out.shadow + " is not as the run left it (cut short by a power cut)";
    return false;
  }
  if (out.onSuccess == 1 || (out.onSuccess == 2 && size == 0)) {
    unlink(out.shadow.c_str());
    return true;
  }
  bool done = false, appended = false;
  long long from = -1;
  for (int tries = 0; tries < 8 && !done; ++tries) {
    bool targetThere = false;
    struct stat st {};
    if ((out.flags & JOURNAL_OUT_APPEND) && stat(out.name.c_str(), &st) == 0)
      done = appended = append(run, k, out, &from);
    else if (rename(run, k, out, (out.flags & JOURNAL_OUT_APPEND) != 0, &targetThere))
      done = true;
    if (!done && !targetThere) return false;  // else: made meanwhile, append to it
  }
  if (!done) return false;
  made_.push_back(Made{k, appended, true, from});
  report(Q7R_COMMITTED, run.instance, out.name);
  return true;
}

// A later commit of the run cannot be made, or failed before the crash: the
// commits made are undone, the last first, each while its target is as the
// commit left it (an append's target ends with the whole shadow, a renamed
// target has a kept one to put back); each undone is told to the journal as
// failed.  What cannot be undone is named (4159 in the message log).
void Recovery::undo(const JournaledRun& run) {
  for (auto m = made_.rbegin(); m != made_.rend(); ++m) {
    const OutputEntry& out = run.outputs[m->k];
    bool undone = false;
    if (m->undoable && m->append) {
      TargetHold hold(*this, out.name, O_RDWR);
      struct stat st {};
      // Its shadow taken by another launcher's sweep, or not as the run
      // left it: the length the journal recorded.
      long long length = out.checked ? out.length : sizeOf(out.shadow.c_str());
      if (length < 0) length = out.shadowAtCommit.size;
      if (!unheld_.empty()) return;
      undone = hold.fd() >= 0 && length >= 0 && m->from >= 0 && fstat(hold.fd(), &st) == 0 &&
               st.st_size == m->from + length && ftruncate(hold.fd(), m->from) == 0 && fdatasync(hold.fd()) == 0;
    } else if (m->undoable) {
      const std::string kept = keptName(out.shadow.c_str());
      TargetHold hold(*this, out.name, O_RDONLY);
      if (!unheld_.empty()) return;
      undone = !kept.empty() && ::rename(kept.c_str(), out.name.c_str()) == 0;
      if (undone) syncDirectory(out.name.c_str());
    }
    if (undone) {
      note(updateRecord(run.instance, m->k, JOURNAL_STATE_FAILED, -1, out.name.c_str()));
      report(Q7R_UNDONE, run.instance, out.name);
    } else {
      report(Q7R_NOT_UNDOABLE, run.instance, out.name);
    }
    if (m->append) unlink(out.shadow.c_str());
  }
  made_.clear();
}

// The run's commits are all done: the appends' shadows and the replaced
// targets kept go.
void Recovery::finish(const JournaledRun& run) {
  for (const Made& m : made_) {
    const OutputEntry& out = run.outputs[m.k];
    if (!m.undoable) continue;
    if (m.append) {
      note(updateRecord(run.instance, m.k, JOURNAL_STATE_APPENDED, -1, out.name.c_str()));
      unlink(out.shadow.c_str());
    } else {
      const std::string kept = keptName(out.shadow.c_str());
      if (!kept.empty()) unlink(kept.c_str());
    }
  }
  made_.clear();
}

// false when an input that was to go could not be deleted (held).
bool Recovery::deleteInputs(const JournaledRun& run) {
  bool deleted = true;
  for (const InputEntry& in : run.inputs) {
    struct stat st {};
    if (in.name.empty() || lstat(in.name.c_str(), &st) != 0) continue;  // gone already
    const bool same = static_cast<uint32_t>(st.st_size) == in.size &&
                      (st.st_mtime == in.mtime || st.st_ctime == in.mtime) &&
                      (in.ino == 0 || (st.st_dev == in.dev && st.st_ino == in.ino));
    if (!same) {
      report(Q7R_INPUT_CHANGED, run.instance, in.name);
      continue;
    }
    if (unlink(in.name.c_str()) == 0) {
      report(Q7R_INPUT_DELETED, run.instance, in.name);
    } else if (errno != ENOENT) {
      // Its run is done, its outputs delivered: the input is held, not run
      // again, and the run stays open in the journal, kept for the next
      // recovery to delete it.
      report(Q7R_INPUT_HELD, run.instance, in.name + ": " + errorText(errno));
      deleted = false;
    }
  }
  return deleted;
}

// One run opened and never closed: when any of its outputs was committed the
// run had succeeded, and what is left of its commit and its inputs'
// deletion is done now; otherwise it is left as it was and its input runs
// again.  An append cut short is undone first in either case.  The run's
// commits are one unit: when one had failed before the crash, or one
// cannot be made now, those made are undone and the input runs again.
void Recovery::run(JournaledRun& run) {
  if (run.closed) return;
  const std::string which = "instance " + std::to_string(run.instance) + " of " + path_;
  bool committed = false, failed = false, undone = true;
  made_.clear();
  for (unsigned k = 0; k < run.outputs.size(); ++k) {
    OutputEntry& out = run.outputs[k];
    if (out.flags & JOURNAL_OUT_AUDIT) continue;
    if (out.flags & JOURNAL_OUT_APPEND) appended_.push_back(out.name);
    const bool shadowThere = !out.shadow.empty() && exists(out.shadow);
    const bool kept = !keptName(out.shadow.c_str()).empty() && exists(keptName(out.shadow.c_str()));
    switch (out.state) {
      case JOURNAL_STATE_FAILED: failed = true; break;
      case JOURNAL_STATE_RENAMED:
      case JOURNAL_STATE_APPENDED:
        committed = true;
        made_.push_back(Made{k, out.state == JOURNAL_STATE_APPENDED, out.state == JOURNAL_STATE_RENAMED && kept});
        break;
      case JOURNAL_STATE_RENAME: {
        if (shadowThere) break;
        const bool made = renameMade(out);
        if (made && !targetIntact(out)) {
          // Made, but its file is synced only after the rename: a power cut
          // took a part of it.  The target it replaced is put back (or the
          // new one goes, when it replaced none and nothing was appended to
          // it since), and the input, kept, makes the output again.
          if (kept)
            made_.push_back(Made{k, false, true});
          else if (sizeOf(out.name.c_str()) == out.length)
            unlink(out.name.c_str());  // nobody appended to it since
          why_ = out.name + ": renamed onto, but not as the run left it (cut short by a power cut)";
          undone = false;
          break;
        }
        if (made) {
          committed = true;
          made_.push_back(Made{k, false, kept});
          break;
        }
        // Its shadow went without the rename: taken by the sweep of another
        // launcher sharing the directory.  The run cannot be completed; its
        // input, kept, makes the output again.
        forgetKept(out);
        why_ = out.name + ": the rename of its shadow " + out.shadow + " was not made and the shadow is gone";
        undone = false;
        break;
      }
      case JOURNAL_STATE_APPEND: {
        const AppendLeft left = shadowThere ? appendLeft(run, out) : AppendLeft::Swept;
        if (left == AppendLeft::Swept) {
          // Its shadow went with the append, or was taken by the sweep of
          // another launcher sharing the directory: then it was cut back by
          // the next holder of the target, or is now, and its note tells.
          if (cutBack(out) || !unheld_.empty()) break;
          committed = true;
          // Undone, when a later commit of the run cannot be made, by the
          // length the journal recorded.
          made_.push_back(Made{k, true, out.shadowAtCommit.size >= 0 && out.sizeBefore >= 0, out.sizeBefore});
          break;
        }
        switch (left) {
          case AppendLeft::Complete:
            out.state = JOURNAL_STATE_APPENDED;
            committed = true;
            made_.push_back(Made{k, true, true, out.sizeBefore});
            break;
          case AppendLeft::CutBack:
          case AppendLeft::NotBegun: break;
          default: undone = false; break;
        }
        break;
      }
      default: break;
    }
    if (!unheld_.empty()) return;
  }
  if (!undone) {
    undo(run);
    report(Q7R_NOT_COMPLETED, run.instance, which + ": " + why_);
    ++again;
    return;
  }
  if (!committed || failed) {
    undo(run);
    report(Q7R_RUN_AGAIN, run.instance, which);
    ++again;
    return;
  }
  for (unsigned k = 0; k < run.outputs.size(); ++k) {
    OutputEntry& out = run.outputs[k];
    if (out.flags & JOURNAL_OUT_AUDIT) continue;
    if (out.state == JOURNAL_STATE_RENAMED || out.state == JOURNAL_STATE_APPENDED) continue;
    if (out.state == JOURNAL_STATE_RENAME && !exists(out.shadow)) continue;
    if (!commit(run, k, out)) {
      if (!unheld_.empty()) return;
      undo(run);
      report(Q7R_NOT_COMPLETED, run.instance, which + ": " + why_);
      ++again;
      return;
    }
  }
  finish(run);
  if (deleteInputs(run))
    note(line("CLOSE instance=" + std::to_string(run.instance)));
  else
    keep = true;
  report(Q7R_COMPLETED, run.instance, which);
  ++completed;
}

// One recovery at a time in a journal directory: the pass holds the lock of
// the directory's lock file from before it looks at the first journal until
// it has removed the last.  A launcher that finds it held waits for the
// other pass to end (every journal it could have taken up is then
// recovered), up to the launcher's bound and no longer than until it is
// asked to stop.  The descriptor holding the lock, or -4 (waited in vain),
// -5 (asked to stop) or -errno.
int recoveryTurn(const std::string& dir, const Q7RECOVERY* r) {
  const std::string path = dir + "/q7file.lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -errno;
  timespec began{};
  clock_gettime(CLOCK_MONOTONIC, &began);
  for (bool told = false;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const int err = errno;
      close(fd);
      return -err;
    }
    if (!told && r->lpfnReport) r->lpfnReport(Q7R_WAITING, -1, path.c_str());
    told = true;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const bool late = now.tv_sec - began.tv_sec >= static_cast<time_t>(r->dwTurnSeconds);
    if (late || (r->lpfnStopping && r->lpfnStopping())) {
      close(fd);
      return late ? -4 : -5;
    }
    const timespec step{0, 100 * 1000 * 1000};
    nanosleep(&step, nullptr);
  }
}

// A journal (or the new one a rewrite left) found in the directory, opened
// without following a link or waiting on a special file, when it is this
// user's own and nobody else could have written it; otherwise named in a
// warning and left alone.  The descriptor, or -1.
int openOwnJournal(const Q7RECOVERY* r, const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && r->lpfnReport) r->lpfnReport(Q7R_UNREADABLE, -1, (path + ": " + strerror(errno)).c_str());
    return -1;
  }
  struct stat st {};
  std::string why;
  char text[120];
  if (fstat(fd, &st) != 0) {
    why = strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (st.st_uid != geteuid()) {
    snprintf(text, sizeof text, "it belongs to user %u", static_cast<unsigned>(st.st_uid));
    why = text;
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    snprintf(text, sizeof text, "other users can write it (mode %04o)", static_cast<unsigned>(st.st_mode & 07777));
    why = text;
  }
  if (why.empty()) return fd;
  close(fd);
  if (r->lpfnReport) r->lpfnReport(Q7R_NOT_OURS, -1, (path + ": " + why).c_str());
  return -1;
}

// Takes the journal's lock when no process holds it: the launcher that
// wrote it has ended.
bool ownerEnded(int fd) {
  int rc;
  while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  return rc == 0;
}

}  // namespace

extern "C" {

void RecoverJournals(EXIT_CALL_BLOCK* b) {
  if (!sane(b)) return;
  const auto* r = static_cast<const Q7RECOVERY*>(b->pContext);
  if (r == nullptr || r->dwSize < offsetof(Q7RECOVERY, lpfnHoldStamp)) return fail(b, -1, "no recovery settings");
  auto holdStamp = r->dwSize >= sizeof(Q7RECOVERY) ? r->lpfnHoldStamp : nullptr;
  const std::string dir = journalDirectory();
  if (dir.empty()) return fail(b, -2, "no journal directory");
  const std::string unsafe = unsafeJournalDir(dir.c_str());
  if (!unsafe.empty()) return fail(b, -3, ("the journal directory cannot be used: " + unsafe).c_str());
  const int turn = recoveryTurn(dir, r);
  if (turn < 0) {
    char why[160];
    if (turn == -4)
      snprintf(why, sizeof why, "another process recovering its journals did not end within %u seconds",
               static_cast<unsigned>(r->dwTurnSeconds));
    else if (turn == -5)
      snprintf(why, sizeof why, "stopped while another process recovers its journals");
    else
      snprintf(why, sizeof why, "its lock file cannot be used: %s", strerror(-turn));
    return fail(b, turn == -4 || turn == -5 ? turn : -3, why);
  }
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    close(turn);
    return fail(b, -3, "the journal directory cannot be read");
  }
  // Oldest first: a later launcher's runs come after an earlier one's.
  std::vector<std::pair<long long, std::string>> journals;
  std::vector<std::string> leftovers;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    // A journal being made or written anew when its launcher was killed:
    // the old one, if any, is still there, whole.
    const bool leftover = name.size() > 4 && name.substr(name.size() - 4) == ".new";
    if (leftover) name.remove_suffix(4);
    if (journalStamp(name).empty()) continue;
    const std::string path = dir + "/" + e->d_name;
    struct stat st {};
    if (leftover)
      leftovers.push_back(path);
    else if (lstat(path.c_str(), &st) == 0)
      journals.emplace_back(static_cast<long long>(st.st_mtime), path);
  }
  closedir(d);
  for (const std::string& path : leftovers) {
    const int fd = openOwnJournal(r, path);
    if (fd < 0) continue;
    if (ownerEnded(fd)) unlink(path.c_str());
    close(fd);
  }
  std::sort(journals.begin(), journals.end());
  for (const auto& [when, path] : journals) {
    const int fd = openOwnJournal(r, path);
    if (fd < 0) continue;
    // Locked: its launcher runs (this one's own journal among them).
    if (!ownerEnded(fd)) {
      close(fd);
      continue;
    }
    std::vector<JournaledRun> runs = parseJournal(readAll(fd));
    unsigned completed = 0, again = 0;
    const std::string stamp = journalStamp(path.substr(path.rfind('/') + 1));
    // The ended launcher counts as running while its journal is recovered:
    // the shadows its journal names stay where the recovery reads them.
    const int mark = holdStamp ? holdStamp(stamp.c_str()) : -1;
    std::string unheld;
    bool keep = false;
    {
      Recovery rec(r, fd, path, stamp);
      for (JournaledRun& run : runs) {
        rec.run(run);
        if (!rec.unheld().empty()) break;
      }
      completed = rec.completed;
      again = rec.again;
      unheld = rec.unheld();
      keep = rec.keep;
    }
    if (!unheld.empty()) {
      // Kept whole, its lock given up: the next recovery takes it up again
      // where this one could not go on.
      if (mark >= 0) close(mark);
      close(fd);
      close(turn);
      const std::string why = path + " is kept: " + unheld;
      if (r->lpfnReport) r->lpfnReport(Q7R_KEPT, -1, why.c_str());
      return fail(b, -6, why.c_str());
    }
    if (keep) {
      if (mark >= 0) close(mark);
      close(fd);
      continue;
    }
    unlink(path.c_str());
    if (mark >= 0) close(mark);
    close(fd);
    if (r->lpfnReport) {
      const std::string text = path + " (" + std::to_string(completed) + " runs completed, " +
                               std::to_string(again) + " left to run again)";
      r->lpfnReport(Q7R_JOURNAL, -1, text.c_str());
    }
  }
  close(turn);
  ok(b);
}

}  // extern "C"
