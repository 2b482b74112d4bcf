// The launcher process: start-up initialisation, the PID and exit-status
// files, the pause coordinator and the stop sequence.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fileappend.h"
#include "ldebug.h"
#include "ldispatch.h"
#include "lnchglob.h"
#include "lnchsock.h"
#include "lthread.h"
#include "q7file.h"
#include "quorcard.h"
#include "quorrmgr.h"
#include "quorrun.h"
#include "quorshm.h"
#include "quorstop.h"
#include "quorver.h"
#include "rundurable.h"
#include "writeall.h"

namespace {
constexpr const char* kSrc = "lnchproc";
// How long the recovery of a killed launcher's commit waits for its target
// when another process holds it (its lock, or its grant in the registry).
constexpr uint32_t kRecoveryGrantWait = 30;
// How long start-up waits for another process's recovery of the journal
// directory to end.
constexpr uint32_t kRecoveryTurnWait = 600;

void trace(int line, const char* msg, const char* data = nullptr, long err = 0) {
  fnDoDebug(kSrc, line, err, msg, data, 1);
}

void sleepMs(long ms) {
  struct timespec ts {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Read at most 79 bytes of a small status file.
bool readSmall(const char* path, char* out, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n;
  do n = read(fd, out, size - 1);
  while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0) return false;
  out[n] = '\0';
  return true;
}

void closeStartupFiles() {
  fnCloseAbortLog();
  if (ghQuorDebugMaps >= 0) fnCloseJodsDebug(&ghQuorDebugMaps);
  if (ghQuorDebugInfo >= 0) fnCloseDebug(&ghQuorDebugInfo);
  if (ghQuorShm >= 0) fnCloseShmFile(&ghQuorShm);
  if (ghQuorPid >= 0) fnCloseShmFile(&ghQuorPid);
  if (ghEventLog >= 0) fnCloseTxt(&ghEventLog);
}

std::string homeFile(const char* name) { return std::string(gszQuorHomeDir) + name; }
}  // namespace

volatile int gnStopLauncher;
volatile int gnPauseLauncher;
volatile int gnInitedLauncher;
int gnLauncherStartUp;
volatile int gnThreadNo;
volatile int gnAdminThreadNo;
volatile int gbMainIsSuspended;
volatile int bReallyPaused;
int gbPauseTakenUp;
pthread_t tidMain, tidPauseThread;
int gpid;
char szpidFile[262];
int bmissingINI;
void* hrm;
void* hpt;
char szAppName[100], szTitleName[100], szComputerName[257];
unsigned dwstarttime, dwMapCount, dwInstance = 1;
int gpidChildNo = -1;
char szPIDandTIME[64];
unsigned uUniqueFile;
SYSTEM_EVENTS se;
// The card I/O takes gmtThreadIO around the engine's I/O lock calls.
CRITICAL_SECTION gmtThreadIO = PTHREAD_MUTEX_INITIALIZER;
// gmtExit belongs to the exit-library table (quorexlib).
CRITICAL_SECTION gmtQuorvaneThreadStartup, gmtUniqueFile, gmtThread, gmtThreadSuspend,
    gmtThreadCount, gmtStatus, gmtNetStatus, gmtMiscMonitor, gmtLauncherLog, gmtMonitor, gmtMiscComm,
    gmtRunMap, gmtStatInfo, gmtThreadResume, gmtInstance, gmtPTI, csMapThread;

namespace {
// Created by startupInit in this order; the null entry is the built-in
// default section.
CRITICAL_SECTION* const kLocks[] = {
    &gmtQuorvaneThreadStartup, nullptr, &gmtUniqueFile, &gmtThread, &gmtThreadIO, &gmtThreadData,
    &gmtThreadSuspend, &gmtThreadCount, &gmtDebug, &gmtExit, &gmtShm, &gmtStatus, &gmtNetStatus,
    &gmtMiscMonitor, &gmtTmpName, &gmtLauncherLog, &gmtMonitor, &gmtMiscComm, &gmtRunMap, &gmtStatInfo,
    &gmtThreadResume, &gmtInstance, &gmtPTI};
int gLocksCreated;
}  // namespace

void lnchPidFileName(const char* path, char* out, size_t size) {
  snprintf(out, size, ".launcherPID");
  if (path == nullptr) return;
  size_t len = strlen(path);
  size_t dot = 0;  // the last '.', looked for from the end down to index 1
  for (size_t k = len; k-- > 1;)
    if (path[k] == '.') {
      dot = k;
      break;
    }
  if (dot == 0) return;
  size_t slash = 0;  // the last '/' before the dot; index 0 is not examined
  for (size_t k = dot; k-- > 1;)
    if (path[k] == '/') {
      slash = k;
      break;
    }
  if (slash == 0) return;
  std::string base(path + slash + 1, dot - slash - 1);
  // A long base name is shortened to 20 characters.
  if (base.size() > 20) base.resize(20);
  snprintf(out, size, ".%sPID", base.c_str());
}

int removeErrLog(const char* name) {
  if (strlen(gszQuorTmpDir) + strlen(name) > 259) return -1;
  std::string p = std::string(gszQuorTmpDir) + name;
  if (access(p.c_str(), F_OK) != 0) return 0;
  return remove(p.c_str());
}

int removeHomeFile(const char* name) {
  if (strlen(gszQuorHomeDir) + strlen(name) > 259) return -1;
  std::string p = homeFile(name);
  if (access(p.c_str(), F_OK) != 0) return 0;
  return remove(p.c_str());
}

int updateLExitStatFile(int status) {
  std::string p = homeFile("/.launcherExitStatus");
  int fd = openLogFile(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, QLogFileMode());
  if (fd < 0) {
    trace(__LINE__, "Unable To Open Launcher Status File: ", p.c_str(), errno);
    return 0;
  }
  char text[24];
  int n = snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(static_cast<uint32_t>(status)));
  bool ok = writeAll(fd, text, static_cast<size_t>(n) + 1);
  close(fd);
  return ok ? 1 : 0;
}

int getLExitStat(int* status) {
  std::string p = homeFile("/.launcherExitStatus");
  if (access(p.c_str(), F_OK) != 0) {
    trace(__LINE__, "getLExitStat()- Error: Exit Status File Not Found.");
    return 0;
  }
  char text[80];
  if (!readSmall(p.c_str(), text, sizeof text)) {
    trace(__LINE__, "getLExitStat()- Error:  In Reading Launcher Exit Status Info.");
    return 0;
  }
  *status = atoi(text);
  return 1;
}

namespace {
// The PID file, open and locked (flock) for the launcher's life: a second
// launcher on the same home finds it locked and is refused.
int ghPidFile = -1;
}  // namespace

long gnOtherLauncherPid;
int gnPidFileErrno;

int makePidFile() {
  char name[64];
  lnchPidFileName(gszJodsDebugFile, name, sizeof name);
  std::string pidPath = std::string(gszQuorHomeDir) + "/" + name;
  gnOtherLauncherPid = 0;
  gnPidFileErrno = 0;
  if (pidPath.size() >= sizeof szpidFile) {
    gnPidFileErrno = ENAMETOOLONG;
    return -1;
  }
  memcpy(szpidFile, pidPath.c_str(), pidPath.size() + 1);
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    // Readable by all, writable by the launcher's user only: the number in
    // it decides which process a stop script signals.
    fd = open(szpidFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      gnPidFileErrno = errno;
      char err[32];
      snprintf(err, sizeof err, "%d", errno);
      trace(__LINE__, "Unable to create PID file: ", (std::string(szpidFile) + " errno " + err).c_str(), errno);
      return -1;
    }
    int rc;
    while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      const int e = errno;
      if (e == EWOULDBLOCK) {
        char text[80];
        ssize_t n = pread(fd, text, sizeof text - 1, 0);
        text[n > 0 ? n : 0] = '\0';
        gnOtherLauncherPid = atol(text);
        if (gnOtherLauncherPid <= 0) gnOtherLauncherPid = -1;  // still starting: not written yet
      }
      close(fd);
      gnPidFileErrno = e;
      return e == EWOULDBLOCK ? 1 : -1;
    }
    // The launcher that held it may have ended and removed it between the
    // open and the lock: the lock must be on the file that has the name.
    struct stat held {}, named {};
    if (fstat(fd, &held) != 0 || stat(szpidFile, &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev) {
      close(fd);
      fd = -1;
      if (attempt >= 8) {
        gnPidFileErrno = EAGAIN;
        return -1;
      }
    }
  }
  // What the launcher that held it before left in it: its number, written
  // when it started (a crash of it is looked for at the start-up).
  {
    char before[32];
    const ssize_t got = pread(fd, before, sizeof before - 1, 0);
    before[got > 0 ? got : 0] = '\0';
    struct stat written {};
    if (got > 0 && fstat(fd, &written) == 0) lnchNotePreviousLauncher(atol(before), written.st_mtime);
  }
  char text[24];
  int n = snprintf(text, sizeof text, "%ld", static_cast<long>(gpidNo));
  bool ok = ftruncate(fd, 0) == 0 && writeAll(fd, text, static_cast<size_t>(n) + 1);
  if (!ok) {
    gnPidFileErrno = errno;
    trace(__LINE__, "Error - makePidFile(): In Writing PID Info To File.");
    unlink(szpidFile);
    close(fd);
    return -1;
  }
  ghPidFile = fd;
  return 0;
}

void lnchForgetLastExit() {
  if (ghPidFile >= 0) {
    removeHomeFile("/.launcherExitStatus");
    return;
  }
  // Refused before the PID file was taken (an option, a setting, the
  // environment): the PID file is taken for the moment, when no launcher
  // holds it, and left as it was found (a number a killed launcher left in
  // it is looked for at the next start).
  struct stat home {};
  if (gszQuorHomeDir[0] == '\0' || stat(gszQuorHomeDir, &home) != 0 || !S_ISDIR(home.st_mode)) return;
  char name[64];
  lnchPidFileName(gszJodsDebugFile, name, sizeof name);
  const std::string path = std::string(gszQuorHomeDir) + "/" + name;
  bool made = false;
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    made = fd >= 0;
  }
  if (fd < 0) return;
  int rc;
  while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  struct stat held {}, named {};
  // Held by another launcher, or ended and removed meanwhile: not ours to write.
  if (rc == 0 && fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
      held.st_dev == named.st_dev) {
    removeHomeFile("/.launcherExitStatus");
    if (made) unlink(path.c_str());
  }
  close(fd);
}

namespace {
// The stopping mark: a file of the home that a launcher holds locked (flock)
// from the moment its stop begins until it has ended.  Between the close of
// its services and its end a launcher still holds its PID file and listens
// on no port, as one still starting does; quorctl tells the two apart by the
// mark.  The kernel drops the lock when the process dies, so a mark left by
// a killed launcher marks nothing.
int ghStoppingMark = -1;
constexpr const char* kStoppingMark = "/.launcherStopping";

void markStopping() {
  if (ghStoppingMark >= 0 || ghPidFile < 0) return;
  const std::string path = homeFile(kStoppingMark);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  int rc;
  while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    close(fd);
    return;
  }
  ghStoppingMark = fd;
}
}  // namespace

int removePidFile() {
  // Only the launcher that holds the lock removes the file, still holding it.
  if (ghPidFile < 0) return 0;
  if (szpidFile[0] != '\0') unlink(szpidFile);
  close(ghPidFile);
  ghPidFile = -1;
  // The mark after the PID file: no moment shows a launcher of the home
  // that holds its PID file and no mark.
  if (ghStoppingMark >= 0) {
    unlink(homeFile(kStoppingMark).c_str());
    close(ghStoppingMark);
    ghStoppingMark = -1;
  }
  return 0;
}

long getPidNo() {
  std::string p = homeFile("/.launcherPID");
  char text[80];
  if (!readSmall(p.c_str(), text, sizeof text)) {
    trace(__LINE__, "Unable To Open PID File: ", p.c_str(), errno);
    return -1;
  }
  return atol(text);
}

void closeLdebugFiles() { closeStartupFiles(); }

namespace {
std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// name relative to dir unless absolute.
std::string under(const std::string& dir, const char* name) {
  if (name[0] == '/') return name;
  return dir + "/" + name;
}

bool isDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A torn append that a launcher killed in its middle left at the end of an
// appended target (its intent beside it) is cut back at the start, when no
// other process holds the target, as the next appender would.
void cutBackTornAppend(const std::string& target) {
  if (target.find('*') != std::string::npos || target.find('?') != std::string::npos) return;
  // Only a file can hold a torn append: a FIFO opened here would end the
  // read of a process already waiting on it.
  struct stat before;
  if (stat(target.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return;
  const int fd = open(target.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  AppendIntent cut;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      cutBackTorn(fd, target.c_str(), &cut) > 0) {
    const std::string what = target + " (" + std::to_string(cut.from) + " bytes)";
    QKLogMsg(3133, what.c_str(), -1, kSrc, __LINE__);
  }
  close(fd);
}

void reportStale(const char* path, void* watch) {
  QKLogMsg(2112, path, static_cast<int>(reinterpret_cast<intptr_t>(watch)), kSrc, __LINE__);
}

// The journal directory as the file adapter keeps it (absolute), set for
// the sweep.
std::string gSweepJournalDir;

// An ended launcher whose journal is still there (not yet recovered: its
// launcher's next start or another launcher's recovers it) keeps its run
// files: its journal names its shadows, and whoever recovers it needs them.
// The sweep after that recovery takes what is left.
int journalUnrecovered(const char* digits) {
  if (gSweepJournalDir.empty()) return 0;
  // The journal's tag is the launcher's "_<pid><time>_".
  const std::string journal = gSweepJournalDir + "/q7file__" + digits + "_.jnl";
  struct stat st;
  return lstat(journal.c_str(), &st) == 0 || errno != ENOENT ? 1 : 0;
}

void reportBackup(int number, const char* what, void* watch) {
  QKLogMsg(number, what, static_cast<int>(reinterpret_cast<intptr_t>(watch)), kSrc, __LINE__);
}

// A card's backups, written where the run puts them (the directory of the
// configured name or the map's, under that name or one generated for the
// map): an append that a launcher ended in left torn is cut back as the
// next append would, then SweepBackups takes what ended launchers left.
void sweepBackups(const std::string& mapDir, const std::string& mapName, const char* backup, uint16_t flags,
                  void* watch) {
  if ((flags & 0x04) == 0 || backup[0] == '\0') return;
  const std::string name = backup;
  if (name.find_first_of("*?%") != std::string::npos) return;  // wildcards, aliases: known only to the run
  const size_t slash = name.rfind('/');
  const std::string dir = (flags & 0x10) && slash != std::string::npos ? dirOf(under(mapDir, backup)) : mapDir;
  const std::string base = (flags & 0x20) ? std::string() : name.substr(slash == std::string::npos ? 0 : slash + 1);
  if ((flags & 0x02) && !base.empty()) cutBackTornAppend(dir + "/" + base);
  SweepBackups(dir.c_str(), base.c_str(), mapName.c_str(), journalUnrecovered, reportBackup, watch);
}
}  // namespace

int lnchRemoveStaleRunFiles() {
  QUOR_TEST_STOP("runfiles.sweep");
  if (se.pWatches == nullptr) return 0;
  int removed = 0;
  gSweepJournalDir.clear();
  if (bJournalQ7File && szQ7FileJournalDir[0] != '\0') {
    // Made absolute as the file adapter made it, from the same working
    // directory.
    char* absolute = realpath(szQ7FileJournalDir, nullptr);
    gSweepJournalDir = absolute ? absolute : szQ7FileJournalDir;
    free(absolute);
    while (gSweepJournalDir.size() > 1 && gSweepJournalDir.back() == '/') gSweepJournalDir.pop_back();
  }
  // Every directory a watch's runs write run files into: the map directory,
  // the work directory, the audit directory and the directories of the file
  // cards (shadows).
  std::vector<std::pair<std::string, std::string>> seen;
  for (uint32_t i = 0; i < se.dwWatchCount; ++i) {
    const EVENT_TRIGGER* w = &(*se.pWatches)[i];
    const std::string map = w->mapFile();
    const std::string mapDir = dirOf(map);
    std::string mapName = map.substr(map.rfind('/') == std::string::npos ? 0 : map.rfind('/') + 1);
    if (const size_t dot = mapName.rfind('.'); dot != std::string::npos && dot > 0) mapName.resize(dot);
    const EXEOPTS& o = w->exeOpts();
    std::vector<std::string> dirs{mapDir};
    if (!o.bWorkInMapDir && o.szWorkDir[0] != '\0') dirs.push_back(under(mapDir, o.szWorkDir));
    if (o.bAudit && !(o.bAuditInMapDir && o.bAuditDefaultName) && o.szAuditFile[0] != '\0') {
      const std::string audit = under(mapDir, o.szAuditFile);
      dirs.push_back(isDir(audit) ? audit : dirOf(audit));
    }
    for (uint16_t k = 0; w->pInputCards != nullptr && k < w->usInputs; ++k)
      if (w->pInputCards[k].usType == 0 && w->pInputCards[k].szSource[0] != '\0')
        dirs.push_back(dirOf(under(mapDir, w->pInputCards[k].szSource)));
    for (uint16_t k = 0; w->pOutputCards != nullptr && k < w->usOutputs; ++k)
      if (w->pOutputCards[k].usType == 0 && w->pOutputCards[k].szTarget[0] != '\0') {
        dirs.push_back(dirOf(under(mapDir, w->pOutputCards[k].szTarget)));
        if (w->pOutputCards[k].bAppend) cutBackTornAppend(under(mapDir, w->pOutputCards[k].szTarget));
      }
    void* watch = reinterpret_cast<void*>(static_cast<intptr_t>(i));
    for (uint16_t k = 0; w->pInputCards != nullptr && k < w->usInputs; ++k)
      sweepBackups(mapDir, mapName, w->pInputCards[k].szBackup, w->pInputCards[k].usBackupFlags, watch);
    for (uint16_t k = 0; w->pOutputCards != nullptr && k < w->usOutputs; ++k)
      sweepBackups(mapDir, mapName, w->pOutputCards[k].szBackup, w->pOutputCards[k].usBackupFlags, watch);
    for (const std::string& d : dirs) {
      if (d.find('*') != std::string::npos || d.find('?') != std::string::npos) continue;
      std::pair<std::string, std::string> key{d, mapName};
      bool done = false;
      for (const auto& k : seen) done = done || k == key;
      if (done) continue;
      seen.push_back(key);
      removed += RemoveStaleRunFilesSparing(d.c_str(), mapName.c_str(), journalUnrecovered, reportStale,
                                            reinterpret_cast<void*>(static_cast<intptr_t>(i)));
    }
  }
  return removed;
}

namespace {
// Why the recovery kept a journal whole, in full (its return message holds
// only the first 98 characters of it).
std::string gKeptJournal;

// One message-log line for each thing the journal recovery did.  The runs
// are those of an ended launcher: their instance numbers are in the text,
// not in the line's instance column.
void reportRecovery(int what, int, const char* detail) {
  if (what == Q7R_KEPT) {
    // Said with the recovery's end (4165).
    gKeptJournal = detail ? detail : "";
    return;
  }
  if (what == Q7R_INPUT_HELD && detail) {
    // Not run again at this start: the next recovery deletes it.
    const std::string text = detail;
    const size_t colon = text.rfind(": ");
    if (colon != std::string::npos) RMHoldInput(hrm, text.substr(0, colon).c_str());
    QKLogMsg(3134, (text + "; its journal is kept, the deletion tried again at the next start").c_str(), -1, kSrc,
             __LINE__);
    return;
  }
  static const struct {
    int what, number;
  } numbers[] = {{Q7R_JOURNAL, 2153},      {Q7R_COMPLETED, 2154},      {Q7R_COMMITTED, 2155},
                 {Q7R_INPUT_DELETED, 2156}, {Q7R_CUT_BACK, 2157},       {Q7R_RUN_AGAIN, 3111},
                 {Q7R_INPUT_CHANGED, 3112}, {Q7R_NOT_COMPLETED, 4135}, {Q7R_NOT_UNDONE, 4136},
                 {Q7R_UNREADABLE, 4137},    {Q7R_NOT_OURS, 3129},       {Q7R_WAITING, 3130},
                 {Q7R_UNDONE, 3132},        {Q7R_NOT_UNDOABLE, 4159},  {Q7R_TARGET_WAITING, 3138}};
  for (const auto& n : numbers)
    if (n.what == what) QKLogMsg(n.number, detail ? detail : "", -1, kSrc, __LINE__);
  QUOR_TEST_STOP("recovery.report");
}

int stopAsked() { return lnchGet(gnStopLauncher) != 0 ? 1 : 0; }
}  // namespace

int lnchRecoverJournals(LPFN_EXIT_CALL recover) {
  if (recover == nullptr) {
    QKLogMsg(4137, "the file adapter has no recovery", -1, kSrc, __LINE__);
    return -1;
  }
  Q7RECOVERY r{};
  r.dwSize = sizeof r;
  r.dwWaitSeconds = QUOR_TEST_SECONDS("recovery.grant", kRecoveryGrantWait);
  r.lpfnIsStale = RunStampIsStale;
  r.lpfnAccess = gnQuorDoFileLocks ? quorFAC : nullptr;
  r.lpfnReport = reportRecovery;
  r.lpfnStopping = stopAsked;
  r.dwTurnSeconds = kRecoveryTurnWait;
  r.lpfnHoldStamp = HoldRunStamp;
  EXIT_CALL_BLOCK b;
  memset(&b, 0, sizeof b);
  b.dwSize = EXIT_CALL_BLOCK_SIZE;
  b.pContext = &r;
  gKeptJournal.clear();
  recover(&b);
  // Asked to stop while waiting: start-up ends, and says so itself.
  if (b.nReturnCode < 0 && b.nReturnCode != -5) {
    b.szMessage[sizeof b.szMessage - 1] = '\0';
    const std::string why = std::string(szQ7FileJournalDir) + ": " +
                            (b.nReturnCode == -6 && !gKeptJournal.empty() ? gKeptJournal : std::string(b.szMessage));
    // Waited in vain for another process's recovery, or for a target of a
    // run of a journal: the journals not recovered may name inputs that
    // this launcher would run again.
    QKLogMsg(b.nReturnCode == -4 ? 4156 : b.nReturnCode == -6 ? 4165 : 4137, why.c_str(), -1, kSrc, __LINE__);
    if (b.nReturnCode == -4 || b.nReturnCode == -6)
      fprintf(stderr, "launcher: the file-adapter journals are not recovered: %s\n", why.c_str());
  }
  return b.nReturnCode;
}

int startupInit() {
  int rc = quorEnvSetup(0);
  if (rc != 0) return rc;

  for (CRITICAL_SECTION* cs : kLocks) InitializeCriticalSection(cs);
  InitializeCriticalSection(&csMapThread);
  gLocksCreated = 1;
  initThreadSpecificData(nullptr);

  // One launcher a home: the PID file is locked before start-up touches any
  // file of the home or the temporary directory.
  rc = makePidFile();
  if (rc != 0) return rc > 0 ? kStartupAnotherLauncher : kStartupNoPidFile;
  // The last launcher's exit status goes first: a start refused from here on
  // must not leave it as if it were its own.
  removeHomeFile("/.launcherExitStatus");

  snprintf(szPIDandTIME, sizeof szPIDandTIME, "_%d%ld_", gpidNo, static_cast<long>(time(nullptr)));
  uUniqueFile = QUOR_TEST_NUMBER("runs.first", 1) - 1;
  // While this process lives, its run files are not another launcher's to
  // sweep.
  {
    std::string digits(szPIDandTIME + 1);
    digits.pop_back();
    if (MarkRunStampAlive(digits.c_str()) != 0)
      trace(__LINE__, "Warning: the mark of the running launcher cannot be made: ", digits.c_str(), errno);
  }

  if (fnOpenAbortLog() != 0) return 190;
  removeErrLog("/debug.log");
  removeHomeFile("/events.txt");

  if (gbDebug1 || gbDebug2 || gbDebug3 || gbDebug4 || gbDebug5 || gbDebug6 || bdebugResmgrConmgr) {
    ghQuorDebugMaps = gszJodsDebugFile[0] ? fnOpenJodsDebug(gszJodsDebugFile, 0)
                                          : fnOpenJodsDebug("debug.log", 1);
    if (ghQuorDebugMaps < 0) {
      closeStartupFiles();
      return 186;
    }
  }
  char dbg[64];
  snprintf(dbg, sizeof dbg, "/ioDebug_%d.log", gpidNo);
  ghQuorDebugInfo = fnOpenDebug(dbg);
  if (ghQuorDebugInfo < 0) {
    closeStartupFiles();
    return 159;
  }
  if (gnQuorDoFileLocks) {
    if ((ghQuorShm = fnOpenShmFile("/.quorShm")) < 0) {
      closeStartupFiles();
      return 155;
    }
    if ((ghQuorPid = fnOpenShmFile("/.quorPid")) < 0) {
      closeStartupFiles();
      return 158;
    }
    if ((ghEventLog = fnOpenTxt("/events.txt")) < 0) {
      closeStartupFiles();
      return 189;
    }
    // The registry's record files are handed over between the users of the
    // temporary directory; the event file in the home follows the umask.
    fchmod(ghQuorShm, 0666);
    fchmod(ghQuorPid, 0666);
  }
  rc = quorIPC_Setup();
  if (rc != 0) {
    trace(__LINE__, "Error - startupInit(); Unable To Open Shared Memory, Exiting.");
    closeStartupFiles();
    return rc;
  }
  char line[256];
  snprintf(line, sizeof line,
           "MaxThreads = %d, TriggerTime = %d, InitPendingLow = %d, InitPendingHigh = %d, WatchMaxThreads = %d, "
           "DisableMaxThreads = %d",
           gnMaxThreads, gnTriggerTime, nInitPendingLow, nInitPendingHigh, gnWatchMaxThreads, gnDisableMaxThreads);
  QKLogMsg(2105, line, -1, kSrc, __LINE__);
  const char* label = strchr(QUOR_VERSION_LABEL, '=');
  snprintf(line, sizeof line, "Kelmora QK Product Version: %s", label ? label + 1 : QUOR_VERSION_LABEL);
  trace(__LINE__, line);
  time_t now = time(nullptr);
  char when[32] = "";
  ctime_r(&now, when);
  when[strcspn(when, "\n")] = '\0';
  snprintf(line, sizeof line, "LAUNCHER RUNNING: %s", when);
  trace(__LINE__, line);
  rc = genTsdKeyCreate();
  if (rc != 0) {
    closeStartupFiles();
    return rc;
  }
  if (gbUseRunMapCache) InitializeRunMapTable(dwRunMapTableMax, &lpfnRunMapTableFn, &lpfnDecUsageRunMapTableFn);
  return 0;
}

void LauncherDestroyLocks() {
  TerminateVThreadStuff();
  if (!gLocksCreated) return;
  for (CRITICAL_SECTION* cs : kLocks) {
    if (cs == nullptr || cs == &gmtUniqueFile || cs == &gmtThreadIO || cs == &gmtThreadData) continue;
    DeleteCriticalSection(cs);
  }
  DeleteCriticalSection(nullptr);
  gLocksCreated = 0;
}

namespace {
// A resume or a stop before the pause was complete (*done is -1 once the
// main thread runs again).
bool pauseWithdrawn(const int* done) {
  return lnchGet(gnPauseLauncher) != 1 || lnchGet(gnStopLauncher) == 1 || __atomic_load_n(done, __ATOMIC_ACQUIRE) < 0;
}

// The pause thread's last step: *done tells the main thread it has ended
// (1 paused, 2 withdrawn), after everything else it does.
void* pauseEnds(int* done, int how) {
  EnterCriticalSection(&gmtThreadCount);
  gnAdminThreadNo = gnAdminThreadNo - 1;
  LeaveCriticalSection(&gmtThreadCount);
  __atomic_store_n(done, how, __ATOMIC_RELEASE);
  return nullptr;
}
}  // namespace

void* PauseThread(void* arg) {
  auto* done = static_cast<int*>(arg);
  initThreadSpecificData(nullptr);
  RMPauseTriggers();
  while (!(ttr[0].bDispatcherSuspended && gbQuorTimerProcIsSuspended && gbMainIsSuspended)) {
    if (pauseWithdrawn(done)) return pauseEnds(done, 2);
    sleepMs(50);
  }
  QKLogMsg(2126, "threads suspended", -1, kSrc, __LINE__);
  // A pause waits for the runs to complete, their inputs deleted or kept.
  while (GetStatMapsRunning() != 0 || rundurable::pending() != 0) {
    if (pauseWithdrawn(done)) return pauseEnds(done, 2);
    sleepMs(100);
  }
  bReallyPaused = 1;
  QKLogMsg(2126, "completed", -1, kSrc, __LINE__);
  DoStat(13, 3, nullptr);
  return pauseEnds(done, 1);
}

int terminateLauncher() {
  if (!gnStopLauncher) return 0;
  EnterCriticalSection(&gmtThread);
  // The signal thread is told to end first: it ends only when told, so it
  // would hold the wait for the service threads to its full length.  The
  // signal thread tells its own end; a thread that may have ended is never
  // probed by its id.
  if (!SignalThreadRunning())
    trace(__LINE__, "Info- terminateLauncher(): Signal Handling Thread Not Found.");
  else if (StopSignalThread(2000))
    trace(__LINE__, "Info- terminateLauncher(): Signal Handling Thread Terminated.");
  else
    trace(__LINE__, "Error- terminateLauncher(): Signal Handling Thread Is Still Alive!.");
  // At most 8 s for the service threads that are still busy; a connection
  // waiting for its client's next request, or for the rest of one, is not.
  for (int n = 0; n < 160 && gnAdminThreadNo > lnchIdleConnections(); ++n) sleepMs(50);
  // Status and detail requests read the handles under gmtStatus and gmtPTI:
  // take them away under both before they are destroyed.
  EnterCriticalSection(&gmtStatus);
  EnterCriticalSection(&gmtPTI);
  void* rm = hrm;
  void* pt = hpt;
  hrm = nullptr;
  hpt = nullptr;
  LeaveCriticalSection(&gmtPTI);
  LeaveCriticalSection(&gmtStatus);
  QKLogMsg(119, "", -1, kSrc, __LINE__);
  if (rm != nullptr) RMDestroy(rm, gpidNo);
  QKLogMsg(120, "", -1, kSrc, __LINE__);
  QKLogMsg(117, "", -1, kSrc, __LINE__);
  if (pt != nullptr) DestroyTable(pt);
  QKLogMsg(118, "", -1, kSrc, __LINE__);
  trace(__LINE__, "BEGIN: Wait for Threads To Complete ...");
  while (gnThreadNo != 0) sleepMs(500);
  trace(__LINE__, "END: All Threads Have Completed.");
  for (uint32_t i = 0; i < se.dwWatchCount; ++i) {
    if (!ttr[i].bLocksCreated) continue;
    EnterCriticalSection(&ttr[i].csPending);
    LogPendingRequests(static_cast<int>(i));
    LeaveCriticalSection(&ttr[i].csPending);
  }
  if (mrah != nullptr) FreeResourceAliasTable(mrah);
  mrah = nullptr;

  for (uint32_t i = 0; i < se.dwWatchCount; ++i) {
    TIMETORUN* t = &ttr[i];
    if (!t->bLocksCreated) continue;
    FreePendingRequests(static_cast<int>(i));
    DeleteCriticalSection(&t->csPending);
    DeleteCriticalSection(&t->csRequests);
    t->bLocksCreated = 0;
  }
  trace(__LINE__, "Info - TerminateLauncher(): Pending Threads Removed.");
  QKLogMsg(2139, "", -1, kSrc, __LINE__);
  QKLogMsg(122, "", -1, kSrc, __LINE__);
  TerminateVOKLLog();
  if (se.pWatches != nullptr) {
    DestroyTriggers();
    if (gbUseRunMapCache) DestroyRunMapTable();
    FreePET(se.pWatches, se.dwWatchCount);
    se.pWatches = nullptr;
    se.dwWatchCount = 0;
  }
  gnStopLauncher = 1;
  LeaveCriticalSection(&gmtThread);
  return 1;
}

namespace {
std::mutex gStopCauseLock;
char gszStopCause[200];
}  // namespace

void lnchNoteStopCause(const char* cause) {
  std::lock_guard<std::mutex> g(gStopCauseLock);
  if (gszStopCause[0] == '\0' && cause != nullptr) snprintf(gszStopCause, sizeof gszStopCause, "%s", cause);
}

namespace {
std::atomic<bool> gStopFailed;
}  // namespace

void lnchNoteStopFailed() { gStopFailed = true; }

int lnchStopFailed() { return gStopFailed ? 1 : 0; }

const char* lnchStopCause() {
  std::lock_guard<std::mutex> g(gStopCauseLock);
  return gszStopCause;
}

namespace {
// After the stop's grace, the programs of exits still running are sent
// SIGTERM, then SIGKILL 2 s later, and their output is read for 1 s more;
// their runs, stopped then, are rolled back within this long after the
// grace (a second more than the programs take, for a loaded machine).
constexpr int64_t kEndedProgramsMs = 4000;

// Waits until no map runs, at most until the stop's grace (which a second
// stop signal ends where it comes) and the time ended programs take have
// passed, on the clock the runs' programs are ended by; false when maps
// still run then.
bool runsEnded() {
  // Runs whose completion is pending count: their inputs are still there.
  while (GetStatMapsRunning() != 0 || rundurable::pending() != 0) {
    if (RunStopGraceSinceMs() >= RunStopGraceMs() + kEndedProgramsMs) return false;
    sleepMs(50);
  }
  return true;
}

// What every end of the launcher does last: the registry left, the exit
// status written, the process semaphores and the PID file removed.
int leaveProcess(int status) {
  if (gnQuorDoFileLocks) {
    int rc = closeShm(1);
    if (rc != 0) {
      ReportError("Error - launcherExit(); Unable To Close Shared Memory, Exiting.");
      if (status == 0) status = rc;
    }
  }
  updateLExitStatFile(status);
  if (gnQuorDoFileLocks && gpnShmSemID != nullptr && *gpnShmSemID != -1) deleteProcCriticalSection(gpnShmSemID);
  if (gnQuorDoDebug && gpnDebugSemID != nullptr && *gpnDebugSemID != -1) deleteProcCriticalSection(gpnDebugSemID);
  if (gnQuorDoDebug && gpnRmgrSemID != nullptr && *gpnRmgrSemID != -1) deleteProcCriticalSection(gpnRmgrSemID);
  return status;
}

// Runs that the stop could not end (a library function that does not
// return) hold on to what the orderly end would destroy under them: they
// are named, and the process ends without them, its clients told, the
// registry left and its PID file removed.  Nothing of such a run was
// committed: its input stays and runs at the next start.
[[noreturn]] void endWithRunsRunning(int status) {
  lnchControlCloses();
  char calls[2048] = "";
  const int inCalls = LibraryCallsInProgress(calls, sizeof calls);
  const long running = GetStatMapsRunning();
  std::string detail = std::to_string(running) + (running == 1 ? " run" : " runs") + " after " +
                       std::to_string(RunStopGraceMs() / 1000) + " s";
  if (inCalls > 0) detail += std::string(", in ") + calls;
  QKLogMsg(4162, detail.c_str(), -1, kSrc, __LINE__);
  fprintf(stderr, "launcher: runs still running after the stop's grace, ended with the launcher: %s\n",
          detail.c_str());
  trace(__LINE__, "Launcher Exiting Now, Runs Still Running.");
  DoStat(13, 0, nullptr);
  lnchWaitConnectionsSent(500);
  __atomic_store_n(&gnStopSocThreadsNow, 1, __ATOMIC_RELEASE);
  lnchEndConnections();
  if (gnLauncherStartUp == 1) LLogExitStatistics();
  status = leaveProcess(status);
  if (gpidChildNo != -1 && kill(gpidChildNo, 0) == 0) kill(gpidChildNo, SIGKILL);
  removePidFile();
  _exit(status);
}
}  // namespace

int gbLauncherExiting;

void launcherExit(int status) {
  trace(__LINE__, "Launcher Exiting Now.");
  markStopping();
  __atomic_store_n(&gbLauncherExiting, 1, __ATOMIC_RELEASE);
  gnStopLauncher = 1;
  // Running maps go on for the grace (begun where the stop was asked; a
  // stop from elsewhere begins it now), then their status procedure ends
  // them.
  RunStopGraceBegins();
  if (!runsEnded()) endWithRunsRunning(status);
  lnchControlCloses();
  ReleaseMapThreadSlots();
  terminateLauncher();
  DoStat(13, 0, nullptr);
  // Connected clients get up to 2 s to take what is queued for them (the
  // stop's state change); then every connection ends at once, idle or not.
  lnchWaitConnectionsSent(2000);
  __atomic_store_n(&gnStopSocThreadsNow, 1, __ATOMIC_RELEASE);
  lnchEndConnections();
  QUOR_TEST_STOP("stop.end");
  QuorStatTerminate();
  if (gnLauncherStartUp == 1) LLogExitStatistics();
  LLogFree();
  status = leaveProcess(status);
  closeStartupFiles();
  freeSuspendedList();
  close_voklICU();
  if (gpidChildNo != -1 && kill(gpidChildNo, 0) == 0) kill(gpidChildNo, SIGKILL);
  removePidFile();
  exit(status);
}

void lnchFailStartup(const char* text) {
  fprintf(stderr, "launcher: start-up failed: %s\n", text);
  ReportError(text);
  trace(__LINE__, text);
  LLogStartUp(0);
  launcherExit(-1);
}

// ---- hooks without a caller --------------------------------------------------

void testResume() { ResumeThread(tidQuorTimerThread); }

void testSuspend() {
  SuspendThread(pthread_self());
  for (;;) sleepMs(1000);
}

int FreeLastTriggerFiles() { return 1; }

void checkSizes() {
  printf("\nSize of various types ...\n");
  printf("Sizeof char: %d\n", static_cast<int>(sizeof(char)));
  printf("Sizeof int: %d\n", static_cast<int>(sizeof(int)));
  printf("Sizeof PNAME: %d\n", static_cast<int>(sizeof(char*)));
  printf("Sizeof PFILE: %d\n", static_cast<int>(sizeof(FILE*)));
  printf("Sizeof BOOL: %d\n", static_cast<int>(sizeof(int)));
  printf("Sizeof UINT: %d\n", static_cast<int>(sizeof(unsigned)));
  printf("Sizeof WORD: %d\n", static_cast<int>(sizeof(uint16_t)));
  printf("Sizeof DWORD: %d\n", static_cast<int>(sizeof(uint32_t)));
  printf("Sizeof LONG: %d\n", static_cast<int>(sizeof(long)));
  printf("Sizeof LPSTR: %d\n", static_cast<int>(sizeof(char*)));
  printf("Sizeof LPVOID: %d\n", static_cast<int>(sizeof(void*)));
  printf("Size of various structures ...\n");
  printf("Sizeof SYSTEM_EVENTS: %d\n", static_cast<int>(sizeof(SYSTEM_EVENTS)));
  printf("Sizeof EVENT_TRIGGER: %d\n", static_cast<int>(sizeof(EVENT_TRIGGER)));
  printf("Sizeof TIME_TRIGGER: %d\n", static_cast<int>(sizeof(TIME_TRIGGER)));
  printf("Sizeof EXEOPTS: %d\n", static_cast<int>(sizeof(EXEOPTS)));
  printf("Sizeof MAPINPUTCARDS: %d\n", static_cast<int>(sizeof(MAPINPUTCARDS)));
  printf("Sizeof MAPOUTPUTCARDS: %d\n", static_cast<int>(sizeof(MAPOUTPUTCARDS)));
}
