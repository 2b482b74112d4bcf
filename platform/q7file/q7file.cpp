// The file adapter's entries: its settings, the journal of the trigger
// files and outputs of each run, and deleting files.
//
// The journal is one text file per launcher process in the journal
// directory, "q7file_<process-and-time>.jnl" (the process id alone until the
// settings bring that text), appended one whole record per write; every line
// ends with the CRC-32 of what stands before it, so that a journal cut or
// damaged by a crash is read up to its last whole record:
//   <time> OPEN instance=<n> inputs=<i> outputs=<o> crc=<x>
//   <time>   IN <k> size=<bytes> mtime=<seconds> dev=<d> ino=<i> name=<file> crc=<x>
//   <time>   OUT <k> state=<v> onsuccess=<v> flags=<f> name=<file> shadow=<file> crc=<x>
//   <time>   CHECK instance=<n> output=<k> length=<bytes> sum=<crc-32> crc=<x>
//   <time> UPDATE instance=<n> output=<k> state=<v> size=<bytes> name=<file>
//          [shadowdev=<d> shadowino=<i> shadowsize=<bytes>] crc=<x>
//   <time> CLOSE instance=<n> crc=<x>
// Control characters, blanks and backslashes in names are written as \xHH,
// so every record stays on its own line (q7jrecord).  A check gives the
// length and CRC-32 of an output's shadow as the run's commit begins: the
// shadow is not synced when it is closed (an append's never is), so recovery
// after a power cut tests it against its check before it moves it, and tells
// by it what an append left in its target.  An update that begins an append
// reaches the disk before the append does; its size is the target's size
// before it.  An update that begins a rename or an append names the shadow
// as it stands then (its file and size): once the shadow is gone, recovery
// takes a rename as made only when the target is that file.  Records are
// written one at a time, and a record that must reach the disk waits outside
// that turn, for a sync that covers it: runs that wait at the same time
// share one.  A run's check goes in one write with the run's next record
// (or with the next sync, whichever comes first).  A journal grown past
// 1 MiB is written anew, when a run closes, with the records of the runs
// still open.  Recovery reads these journals after a crash (q7jrecover).
// The journal is made by OpenJournal, at the launcher's start, or else at
// the first record: its making waits for the disk twice (the file, its
// directory), with every record behind it.
//
// The journal is locked (flock, exclusive) from before it has its name until
// the process ends: the kernel drops the lock at the death of its holder,
// zombie or not, so a journal found unlocked is one whose launcher no longer
// runs.  A journal no longer reachable by its name (its directory or the file
// removed while the launcher runs) is made again at the next record, with the
// records of the runs still open.
#include "q7file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "fileappend.h"
#include "q7file_int.h"

using namespace q7j;

namespace {

// A journal grown past this is written anew with the open runs' records only.
constexpr off_t kCompactAt = 1 << 20;

// gSyncLock is taken before gLock, never after it.
pthread_mutex_t gSyncLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
std::string gJournalDir;
std::string gPidAndTime;
std::string gLogFile;
Q7FILEEXTRAS gExtras{};
// The journal of this process and the records of its runs still open (all
// that recovery could need of it), under gLock.  Its file (device, inode),
// taken as it is made, tells whether its name still leads to it; its size
// is what this process wrote into it (nobody else writes a locked journal).
int gJournalFd = -1;
std::string gJournalPath;
dev_t gJournalDev = 0;
ino_t gJournalIno = 0;
off_t gJournalEnd = 0;
std::map<int32_t, std::string> gOpenRuns;
// A run's check waits here for the run's next record (under gLock), and goes
// to the journal in one write with it, or with the next sync: a check alone
// tells recovery nothing, as the record of the commit it guards comes after
// it.
std::map<int32_t, std::string> gPendingChecks;
// The open runs whose shadows have their check in the journal (under gLock):
// one check a run, before its first commit.
std::set<int32_t> gChecked;
// Records written to the journal so far (under gLock), and how many of them
// are known to be on the disk (under gSyncLock).
uint64_t gWritten = 0;
uint64_t gSynced = 0;
// A record could not be written since the last sync asked for (under gLock):
// that sync says so, so that its caller does not count on the records.
bool gLost = false;

struct Locked {
  explicit Locked(pthread_mutex_t* m = &gLock) : m_(m) { pthread_mutex_lock(m_); }
  ~Locked() { pthread_mutex_unlock(m_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pthread_mutex_t* m_;
};

// Has record `mine` (counted in gWritten) on the disk: a sync begun after it
// was written covers it.  While one sync runs, the runs whose records it does
// not cover wait for it, and then one of them syncs for all of them.  The
// descriptor stays open meanwhile: it is replaced only under gSyncLock.
// 0 or -errno.
int syncThrough(uint64_t mine) {
  Locked s(&gSyncLock);
  if (gSynced >= mine) return 0;
  int fd;
  uint64_t upto;
  {
    Locked g;
    fd = gJournalFd;
    upto = gWritten;
  }
  if (fd < 0) return -EBADF;
  if (fdatasync(fd) != 0) return -errno;
  gSynced = upto;
  return 0;
}

template <typename T>
T field(const void* base, size_t offset) {
  T v;
  memcpy(&v, static_cast<const char*>(base) + offset, sizeof v);
  return v;
}

// The records of the runs still open, in the order they opened.  Under gLock.
std::string openRunRecords() {
  std::string records;
  for (const auto& [instance, text] : gOpenRuns) records += text;
  return records;
}

// A journal made under `path` + ".new", locked before it holds anything and
// for as long as it stays open, with `records` in it and on the disk, then
// given its name `path` in one rename: a journal that has its name is locked
// from the first moment.  A recovery that took a ".new" left by an ended
// launcher may remove it under us: it is made again.  The descriptor (its
// file and size in gJournalDev, gJournalIno, gJournalEnd), or -errno.  Under
// gLock.
int lockedJournal(const std::string& path, const std::string& records) {
  const std::string fresh = path + ".new";
  for (int tries = 0;; ++tries) {
    // Owner and group, less what the umask takes away.
    const int fd = open(fresh.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return -errno;
    int rc;
    while ((rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc == 0) rc = writeRecords(fd, records, true);
    struct stat st {};
    if (rc == 0 && fstat(fd, &st) != 0) rc = -errno;
    if (rc == 0 && rename(fresh.c_str(), path.c_str()) == 0) {
      gJournalDev = st.st_dev;
      gJournalIno = st.st_ino;
      gJournalEnd = st.st_size;
      return fd;
    }
    const int err = rc < 0 ? -rc : errno;
    close(fd);
    if (err != ENOENT || tries >= 3) {
      unlink(fresh.c_str());
      return -err;
    }
  }
}

// The name of this process's journal.  Under gLock.
void nameJournal() {
  const std::string tag = gPidAndTime.empty() ? std::to_string(getpid()) : gPidAndTime;
  gJournalPath = gJournalDir + "/q7file_" + tag + ".jnl";
}

// `path` leads to the journal's file.
bool leadsTo(const std::string& path, dev_t dev, ino_t ino) {
  struct stat byName {};
  return stat(path.c_str(), &byName) == 0 && byName.st_dev == dev && byName.st_ino == ino;
}

// The journal is still the file that has its name.  Under gLock.
bool reachable() { return gJournalFd < 0 || leadsTo(gJournalPath, gJournalDev, gJournalIno); }

// This process's journal, made on first use (and again after it was
// removed, with the runs still open); -errno when it cannot be.  Under gLock.
int journalFd() {
  if (gJournalFd >= 0) return gJournalFd;
  if (gJournalDir.empty()) return -ENOENT;
  nameJournal();
  gJournalFd = lockedJournal(gJournalPath, openRunRecords());
  if (gJournalFd < 0) {
    const int err = gJournalFd;
    gJournalFd = -1;
    return err;
  }
  syncDirectory(gJournalPath.c_str());
  gSynced = gWritten;
  return gJournalFd;
}

bool grown() { return gJournalFd >= 0 && gJournalEnd > kCompactAt; }

// The journal is replaced, in one rename, by one that holds the records of
// the runs still open: whatever moment a crash picks, the journal is the old
// one or the new one, whole.  The new one is on the disk before it takes the
// old one's name, and its name after that, so that every record written so
// far is on the disk then.  false when it cannot be replaced.  Under
// gSyncLock and gLock.
bool replaceJournal() {
  const int fd = lockedJournal(gJournalPath, openRunRecords());
  if (fd < 0) return false;
  syncDirectory(gJournalPath.c_str());
  if (gJournalFd >= 0) close(gJournalFd);
  gJournalFd = fd;
  gSynced = gWritten;
  return true;
}

// A journal past kCompactAt is written anew with the records of the runs
// still open; one that cannot be goes on growing.  Under gSyncLock and gLock.
void compactJournal() {
  if (grown()) replaceJournal();
}

// The journal that is no longer reachable by its name is made again, its
// directory too when that went (for this user only).  1 made again, 0 it
// was there, or -errno (the records then go nowhere until it can be made:
// the descriptor of the removed file is given up).  Under gSyncLock and
// gLock.
int remakeJournal() {
  if (gJournalFd >= 0 && reachable()) return 0;
  auto giveUp = [](int err) {
    if (gJournalFd >= 0) close(gJournalFd);
    gJournalFd = -1;
    return -err;
  };
  if (mkdir(gJournalDir.c_str(), 0700) != 0 && errno != EEXIST) return giveUp(errno);
  struct stat st {};
  if (stat(gJournalDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return giveUp(ENOTDIR);
  if (!unsafeJournalDir(gJournalDir.c_str()).empty()) return giveUp(EPERM);
  if (gJournalPath.empty()) nameJournal();
  return replaceJournal() ? 1 : giveUp(EIO);
}

// The journal was made and is no longer the file of its name, could not be
// made again since, or its directory went before it was first made.  The
// journal's name is looked up outside gLock, so that the records of other
// runs are written meanwhile: a journal replaced in between (written anew)
// reads as gone here, and remakeJournal, which looks again under the lock,
// then leaves it as it is.
bool gone() {
  std::string path;
  dev_t dev;
  ino_t ino;
  {
    Locked g;
    if (gJournalFd < 0) {
      if (!gJournalPath.empty()) return true;
      struct stat st {};
      return !gJournalDir.empty() && stat(gJournalDir.c_str(), &st) != 0 && errno == ENOENT;
    }
    path = gJournalPath;
    dev = gJournalDev;
    ino = gJournalIno;
  }
  return !leadsTo(path, dev, ino);
}

// The records of `instance` as they go to the journal: its check first when
// it waits for them (taken).  Under gLock.
std::string withPendingCheck(int32_t instance, std::string rec) {
  auto it = gPendingChecks.find(instance);
  if (it == gPendingChecks.end()) return rec;
  std::string all = std::move(it->second);
  gPendingChecks.erase(it);
  return all + rec;
}

// Writes records at the end of the journal (made first when it is not
// there) and counts them as written: 0 or -errno (then gLost).  Under gLock.
int appendToJournal(const std::string& records) {
  const int fd = journalFd();
  if (fd < 0) {
    gLost = true;
    return fd;
  }
  const int rc = writeRecords(fd, records, false, gJournalEnd);
  if (rc == 0) {
    gJournalEnd += static_cast<off_t>(records.size());
    ++gWritten;
    return 0;
  }
  gLost = true;
  // Cut back to where it was, or not: its size as it stands.
  struct stat st {};
  if (fstat(fd, &st) == 0) gJournalEnd = st.st_size;
  return rc;
}

// The checks that wait for their runs' next records, written now: a sync
// covers every record asked for before it.  Under gLock.
int writePendingChecks() {
  if (gPendingChecks.empty()) return 0;
  std::string all;
  for (const auto& [instance, text] : gPendingChecks) all += text;
  const int rc = appendToJournal(all);
  if (rc == 0)
    for (auto& [instance, text] : gPendingChecks) gOpenRuns[instance] += text;
  gPendingChecks.clear();
  return rc;
}

}  // namespace

std::string q7j::unsafeJournalDir(const char* dir) {
  struct stat st {};
  if (stat(dir, &st) != 0) return strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  char why[160];
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    snprintf(why, sizeof why, "another user can write it: it belongs to user %u", static_cast<unsigned>(st.st_uid));
    return why;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    snprintf(why, sizeof why, "other users can write it (mode %04o)", static_cast<unsigned>(st.st_mode & 07777));
    return why;
  }
  return {};
}

std::string q7j::journalDirectory() {
  Locked g;
  return gJournalDir;
}

extern "C" {

void SetJournalDir(EXIT_CALL_BLOCK* b) {
  if (!sane(b)) return;
  const char* dir = b->pszMapName;
  if (dir == nullptr || *dir == '\0') return fail(b, -1, "no journal directory");
  // What recovery finds there steers what it deletes and writes: nobody
  // but this user may put a journal there.
  const std::string unsafe = unsafeJournalDir(dir);
  if (!unsafe.empty()) return fail(b, -2, unsafe.c_str());
  // A journal that cannot be written is no journal: tried with a file of
  // our own, at once.
  std::string probe = std::string(dir) + "/.q7file_XXXXXX";
  const int fd = mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) {
    char why[99];
    snprintf(why, sizeof why, "cannot be written: %s", strerror(errno));
    return fail(b, -3, why);
  }
  close(fd);
  unlink(probe.c_str());
  // Kept absolute: runs move the process's working directory.
  char* absolute = realpath(dir, nullptr);
  Locked s(&gSyncLock);
  Locked g;
  gJournalDir = absolute ? absolute : dir;
  free(absolute);
  while (gJournalDir.size() > 1 && gJournalDir.back() == '/') gJournalDir.pop_back();
  if (gJournalFd >= 0) close(gJournalFd);
  gJournalFd = -1;
  gJournalPath.clear();
  gOpenRuns.clear();
  gPendingChecks.clear();
  gChecked.clear();
  ok(b);
}

void SetQ7FileExtras(EXIT_CALL_BLOCK* b) {
  if (!sane(b)) return;
  const auto* x = static_cast<const Q7FILEEXTRAS*>(b->pContext);
  if (x == nullptr) return fail(b, -1, "no file-watch settings");
  Locked g;
  gExtras = *x;
  gLogFile = x->pszLog ? x->pszLog : "";
  gPidAndTime.clear();
  // The tag becomes part of a file name: only name-safe characters.
  for (const char* p = x->pszPIDandTIME; p && *p && gPidAndTime.size() < 64; ++p)
    if ((*p >= '0' && *p <= '9') || (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || *p == '_' || *p == '-')
      gPidAndTime += *p;
  gExtras.pszLog = nullptr;
  gExtras.pszPIDandTIME = nullptr;
  ok(b);
}

void JournalFileTrigger(EXIT_CALL_BLOCK* b) {
  if (!sane(b)) return;
  const void* jb = b->pInput;
  if (jb == nullptr) return fail(b, -1, "no journal block");
  const uint16_t nIn = field<uint16_t>(jb, Q7JB_INPUTS);
  const uint16_t nOut = field<uint16_t>(jb, Q7JB_OUTPUTS);
  const auto* ins = field<const JOURNALINPUT*>(jb, Q7JB_PINPUTS);
  const auto* outs = field<const JOURNALOUTPUT*>(jb, Q7JB_POUTPUTS);
  std::string rec;
  bool sync = false;
  switch (b->nScope) {
    case JOURNAL_OPEN:
      rec = openRecords(b->nInstance, ins ? nIn : 0, ins, outs ? nOut : 0, outs);
      break;
    case JOURNAL_UPDATE: {
      const auto k = static_cast<uint16_t>(b->nCard);
      if (outs == nullptr || k >= nOut) return fail(b, -3, "output index outside the journal");
      const unsigned state = outs[k].usState;
      long long size = -1;
      if (state == JOURNAL_STATE_APPEND) {
        // The update that begins an append is on the disk before the append:
        // after the machine went down, recovery knows what to cut back.  A
        // rename leaves nothing half done to undo.
        const auto* start = static_cast<const Q7APPENDSTART*>(b->pContext);
        size = start ? start->lSizeBefore : sizeOf(outs[k].pszName);
        sync = !start || !(start->dwFlags & (Q7AS_MORE | Q7AS_GROUP));
      }
      const ShadowId shadow =
          state == JOURNAL_STATE_APPEND || state == JOURNAL_STATE_RENAME ? shadowId(outs[k].pszShadow) : ShadowId{};
      rec = updateRecord(b->nInstance, k, state, size, outs[k].pszName, &shadow);
      break;
    }
    case JOURNAL_CHECK: {
      {
        Locked g;
        if (!gChecked.insert(b->nInstance).second) return ok(b);
      }
      for (unsigned k = 0; outs && k < nOut; ++k) {
        long long length = 0;
        uint32_t sum = 0;
        if (!(outs[k].dwFlags & JOURNAL_OUT_AUDIT) && fileSum(outs[k].pszShadow, &length, &sum))
          rec += checkRecord(b->nInstance, k, length, sum);
      }
      if (rec.empty()) return ok(b);
      // Written with the run's next record (or the next sync).
      Locked g;
      gPendingChecks[b->nInstance] += rec;
      return ok(b);
    }
    case JOURNAL_SYNC: {
      uint64_t upto;
      bool lost;
      {
        Locked g;
        writePendingChecks();
        upto = gWritten;
        lost = gLost;
        gLost = false;
      }
      if (lost) return fail(b, -4, "journal not written: a record since the last sync was lost");
      const int rc = upto > 0 ? syncThrough(upto) : 0;
      if (rc != 0) {
        char why[99];
        snprintf(why, sizeof why, "journal not on the disk: %s", strerror(-rc));
        return fail(b, -4, why);
      }
      return ok(b);
    }
    case JOURNAL_CLOSE:
      rec = line("CLOSE instance=" + std::to_string(b->nInstance));
      break;
    default:
      return fail(b, -2, "unknown journal operation");
  }
  int rc = 0;
  uint64_t mine = 0;
  bool compact = false;
  if (gone()) {
    Locked s(&gSyncLock);
    Locked g;
    rc = remakeJournal();
  }
  const bool remade = rc > 0;
  if (rc >= 0) {
    // Only the write and the count under the lock: the record was formatted
    // and the journal's name looked at before.
    Locked g;
    rec = withPendingCheck(b->nInstance, std::move(rec));
    rc = appendToJournal(rec);
    if (rc == 0) {
      mine = gWritten;
      if (b->nScope == JOURNAL_CLOSE) {
        gOpenRuns.erase(b->nInstance);
        gChecked.erase(b->nInstance);
        compact = grown();
      } else {
        gOpenRuns[b->nInstance] += rec;
      }
    }
  }
  if (rc == 0 && sync) rc = syncThrough(mine);
  if (compact) {
    Locked s(&gSyncLock);
    Locked g;
    compactJournal();
  }
  if (rc != 0) {
    char why[99];
    snprintf(why, sizeof why, "journal not written: %s", strerror(-rc));
    return fail(b, -4, why);
  }
  ok(b);
  if (remade) {
    // Written, and the launcher hears that the journal had gone.
    b->nReturnCode = 1;
    snprintf(b->szMessage, sizeof b->szMessage, "the journal was no longer there and is made again");
  }
}

void OpenJournal(EXIT_CALL_BLOCK* b) {
  if (!sane(b)) return;
  Locked s(&gSyncLock);
  Locked g;
  const int fd = journalFd();
  if (fd < 0) {
    char why[99];
    snprintf(why, sizeof why, "journal not made: %s", strerror(-fd));
    return fail(b, -1, why);
  }
  ok(b);
}

void FileDelete(EXIT_CALL_BLOCK* b) {
  if (!sane(b)) return;
  const char* name = b->pszCommand;
  if (name == nullptr || *name == '\0') return fail(b, -1, "no file name");
  if (unlink(name) != 0 && errno != ENOENT) {
    char why[99];
    snprintf(why, sizeof why, "cannot delete: %s", strerror(errno));
    return fail(b, -2, why);
  }
  ok(b);
}

}  // extern "C"
