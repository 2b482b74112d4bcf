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
//   <time> UPDATE instance=<n> output=<k> state=<v> size=<bytes> name=<file> crc=<x>
//   <time> CLOSE instance=<n> crc=<x>
// Control characters, blanks and backslashes in names are written as \xHH,
// so every record stays on its own line (q7jrecord).  An update that begins
// an append reaches the disk before the append does; its size is the
// target's size before it.  Records are written one at a time, and a record
// that must reach the disk waits outside that turn, for a sync that covers
// it: runs that wait at the same time share one.  A journal grown past
// 1 MiB is written anew, when a run closes, with the records of the runs
// still open.  Recovery reads these journals after a crash (q7jrecover).
#include "q7file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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
// that recovery could need of it), under gLock.
int gJournalFd = -1;
std::string gJournalPath;
std::map<int32_t, std::string> gOpenRuns;
// Records written to the journal so far (under gLock), and how many of them
// are known to be on the disk (under gSyncLock).
uint64_t gWritten = 0;
uint64_t gSynced = 0;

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

// This process's journal, opened on first use; -errno when it cannot be.
int journalFd() {
  if (gJournalFd >= 0) return gJournalFd;
  if (gJournalDir.empty()) return -ENOENT;
  const std::string tag = gPidAndTime.empty() ? std::to_string(getpid()) : gPidAndTime;
  gJournalPath = gJournalDir + "/q7file_" + tag + ".jnl";
  // Owner and group, less what the umask takes away.
  gJournalFd = open(gJournalPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  return gJournalFd >= 0 ? gJournalFd : -errno;
}

bool grown() {
  struct stat st {};
  return gJournalFd >= 0 && fstat(gJournalFd, &st) == 0 && st.st_size > kCompactAt;
}

// A journal past kCompactAt is replaced, in one rename, by one that holds the
// records of the runs still open: whatever moment a crash picks, the journal
// is the old one or the new one, whole.  The new one is on the disk before
// it takes the old one's name, and its name after that, so that every
// record written so far is on the disk then.  A journal that cannot be
// replaced goes on growing.  Under gSyncLock and gLock.
void compactJournal() {
  if (!grown()) return;
  std::string records;
  for (const auto& [instance, text] : gOpenRuns) records += text;
  const std::string fresh = gJournalPath + ".new";
  const int fd = open(fresh.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return;
  if (writeRecords(fd, records, true) != 0 || rename(fresh.c_str(), gJournalPath.c_str()) != 0) {
    close(fd);
    unlink(fresh.c_str());
    return;
  }
  syncDirectory(gJournalPath.c_str());
  close(gJournalFd);
  gJournalFd = fd;
  gSynced = gWritten;
}

}  // namespace

std::string q7j::journalDirectory() {
  Locked g;
  return gJournalDir;
}

extern "C" {

void SetJournalDir(EXIT_CALL_BLOCK* b) {
  if (!sane(b)) return;
  const char* dir = b->pszMapName;
  if (dir == nullptr || *dir == '\0') return fail(b, -1, "no journal directory");
  struct stat st {};
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    char why[99];
    snprintf(why, sizeof why, "%s", stat(dir, &st) != 0 ? strerror(errno) : "not a directory");
    return fail(b, -2, why);
  }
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
  gOpenRuns.clear();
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
        sync = !start || !(start->dwFlags & Q7AS_MORE);
      }
      rec = updateRecord(b->nInstance, k, state, size, outs[k].pszName);
      break;
    }
    case JOURNAL_CLOSE:
      rec = line("CLOSE instance=" + std::to_string(b->nInstance));
      break;
    default:
      return fail(b, -2, "unknown journal operation");
  }
  int rc;
  uint64_t mine = 0;
  bool compact = false;
  {
    Locked g;
    rc = journalFd();
    if (rc >= 0) rc = writeRecords(rc, rec, false);
    if (rc == 0) {
      mine = ++gWritten;
      if (b->nScope == JOURNAL_CLOSE) {
        gOpenRuns.erase(b->nInstance);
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
