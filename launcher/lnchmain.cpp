// main() of the launcher: start-up in its fixed order, then supervision of
// the running process until a stop.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "filekind.h"
#include "ldispatch.h"
#include "lnchglob.h"
#include "lthread.h"
#include "quormask.h"
#include "lnchsock.h"
#include "quoraudit.h"
#include "quorver.h"
#include "quorrmgr.h"
#include "quorrun.h"
#include "rundurable.h"
#include "stdfds.h"
#include "quorsig.h"
#include "quorstop.h"

namespace {
constexpr const char* kSrc = "lnchmain";

void trace(int line, const char* msg, const char* data = nullptr, long err = 0) {
  fnDoDebug(kSrc, line, err, msg, data, 1);
}

void sleepMs(long ms) {
  struct timespec ts {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void countAdminThread() {
  EnterCriticalSection(&gmtThreadCount);
  gnAdminThreadNo = gnAdminThreadNo + 1;
  LeaveCriticalSection(&gmtThreadCount);
}

bool startThread(const char* name, void* (*fn)(void*), void* arg, int priority, pthread_t* tid) {
  THREADSTART t{};
  snprintf(t.szName, sizeof t.szName, "%s", name);
  t.start = fn;
  t.arg = arg;
  t.usPriority = static_cast<uint16_t>(priority);
  t.usReserved = 1;
  t.pTid = tid;
  if (CreateThread(&t) != 0) return false;
  countAdminThread();
  return true;
}

void logVersion(int number) {
  char line[96];
  snprintf(line, sizeof line, "%s -- process ID %d", QUOR_VERSION_TEXT, gpidNo);
  QKLogMsg(number, line, -1, kSrc, __LINE__);
}

// What the directory or file named by an environment variable is missing.
std::string whyNoDirectory(const char* value) {
  struct stat st {};
  if (stat(value, &st) != 0) return strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  return strlen(value) > 259 ? "longer than 259 characters" : "not usable";
}

// A registry record file that cannot be opened: what it is when it is not a
// regular file (a FIFO, a link), else the system's error `sys`.
std::string registryFileText(const char* name, const std::string& sys) {
  const std::string path = std::string(gszQuorTmpDir) + name;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return "the registry file " + path + " cannot be opened: it is not a regular file but " +
           fileKindText(st.st_mode);
  return "the registry file " + path + " cannot be opened" + sys;
}

// The message for a code of the start-up initialisation: what is wrong,
// with the file or setting it is about.
std::string startupCodeText(int rc, int err) {
  const std::string sys = err != 0 ? std::string(": ") + strerror(err) : std::string();
  const char* tmp = getenv("ZYR_TMP_DIR");
  const char* home = getenv("ZYR_HOME_DIR");
  char text[2000] = "";
  switch (rc) {
    case 165:
      GetStringFromResource(0, "ErrorEnvQuorDebug", text, sizeof text);
      break;
    case 166:
      GetStringFromResource(0, "ErrorEnvFileLock", text, sizeof text);
      break;
    case 167:
      return tmp != nullptr ? "ZYR_TMP_DIR=" + std::string(tmp) + " names no directory: " + whyNoDirectory(tmp)
                            : "the temporary directory /tmp cannot be used";
    case 168:
      // Unset: the settings reader has said so already.
      if (home == nullptr) return std::string();
      return *home ? "ZYR_HOME_DIR=" + std::string(home) + " names no directory: " + whyNoDirectory(home)
                   : "ZYR_HOME_DIR is empty: it names the installation directory";
    case kStartupAnotherLauncher:
      return gnOtherLauncherPid > 0
                 ? "another launcher (process " + std::to_string(gnOtherLauncherPid) + ") runs on the home " +
                       gszQuorHomeDir + ": its PID file " + szpidFile + " is locked"
                 : std::string("another launcher is starting on the home ") + gszQuorHomeDir + ": its PID file " +
                       szpidFile + " is locked";
    case kStartupNoPidFile:
      return std::string("the PID file ") + szpidFile + " cannot be made: " + strerror(gnPidFileErrno);
    case 190:
      return std::string("the abort log ") + gszQuorTmpDir + "/zyrAbort.log cannot be opened" + sys;
    case 186:
      return std::string("the map-debug file ") + (gszJodsDebugFile[0] ? gszJodsDebugFile : "debug.log") +
             " cannot be opened" + sys;
    case 159:
      return std::string("the debug trace ") + gszQuorTmpDir + "/ioDebug_" + std::to_string(gpidNo) +
             ".log cannot be opened" + sys;
    case 155:
      return registryFileText("/.quorShm", sys);
    case 158:
      return registryFileText("/.quorPid", sys);
    case 189:
      return std::string("the event file ") + gszQuorHomeDir + "/events.txt cannot be opened" + sys;
    default:
      return std::string("the shared-memory registry of ") + gszQuorTmpDir + " cannot be set up (code " +
             std::to_string(rc) + ")" + sys;
  }
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}


// The process ends other than through launcherExit while maps run: a
// library function called exit (on its run's thread), or another library
// did.  Nothing waits for the runs, which may hold what the handlers after
// this one destroy: the end is told, written as a crash's report (so that
// the next start holds the run's inputs as after a crash), and the process
// ends at once with the status it was given.
void exitDuringRuns(int status, void*) {
  if (__atomic_load_n(&gbLauncherExiting, __ATOMIC_ACQUIRE) != 0 || GetStatMapsRunning() == 0) return;
  char call[1024] = "";
  std::string how = "exit(" + std::to_string(status) + ")";
  if (CurrentLibraryCall(call, sizeof call))
    how += std::string(" in ") + call;
  else
    how += " while " + std::to_string(GetStatMapsRunning()) + " maps ran";
  QKLogMsg(4163, how.c_str(), -1, kSrc, __LINE__);
  fprintf(stderr, "launcher: ended by a library: %s\n", how.c_str());
  quorEndReport(how.c_str());
  _exit(status);
}

bool pauseStillAsked() { return lnchGet(gnPauseLauncher) == 1; }

// A stop asked for while the launcher starts (the signal thread takes it
// from its start on) ends it after the step under way, which gives up its
// waits at a stop.
void stopIfAsked() {
  if (lnchGet(gnStopLauncher) == 0) return;
  const std::string when = std::string("during start-up") + (lnchStopCause()[0] ? ", asked by " : "") + lnchStopCause();
  QKLogMsg(2128, when.c_str(), -1, kSrc, __LINE__);
  trace(__LINE__, "main() - Warning: Stop Requested During Start-up.");
  launcherExit(0);
}

// The state reported once the main thread runs: pausing while a pause is
// asked and not yet taken up, else running; a stop already taken keeps
// saying stopping.
void reportRunning() {
  EnterCriticalSection(&gmtThreadResume);
  if (lnchGet(gnStopLauncher) != 1)
    DoStat(13, pauseStillAsked() ? QS_STATE_PAUSING : QS_STATE_RUNNING, nullptr);
  LeaveCriticalSection(&gmtThreadResume);
}

// The main thread's part of a pause and the resume that ends it; a pause
// withdrawn before the main thread came to it is no pause.
void pauseAndResume() {
  EnterCriticalSection(&gmtThreadResume);
  const bool asked = pauseStillAsked();
  if (asked) {
    gbPauseTakenUp = 1;
    DoStat(13, 2, nullptr);
  }
  LeaveCriticalSection(&gmtThreadResume);
  if (!asked) return;
  QKLogMsg(2126, "getting ready to pause", -1, kSrc, __LINE__);
  static int pauseDone;
  __atomic_store_n(&pauseDone, 0, __ATOMIC_RELEASE);
  if (!startThread("PauseThread", PauseThread, &pauseDone, nThreadPriority[0], &tidPauseThread)) {
    trace(__LINE__, "Error: In Creating Pause Thread.");
    LLogStartUp(0);
    launcherExit(-1);
  }
  // The flag is raised under the suspend lock once the wait is registered, so
  // a resume that follows it always reaches this thread; a resume (or stop)
  // that came first leaves it running.
  SuspendThreadWhile(pthread_self(), &gbMainIsSuspended, pauseStillAsked);
  // Resumed: the pause thread is told to end (unless it has), and its
  // trigger pause and its state are behind us once it has.
  int running = 0;
  __atomic_compare_exchange_n(&pauseDone, &running, -1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  while (__atomic_load_n(&pauseDone, __ATOMIC_ACQUIRE) <= 0) sleepMs(10);
  // A stop that withdrew the pause is no resume: the stop sequence that
  // follows says what the launcher does and reports it stopping.
  const bool stopping = lnchGet(gnStopLauncher) == 1;
  if (!stopping) DoStat(13, 5);
  ResumeThread(ttr[0].tidDispatcher);
  if (!gbQuorTimerNotStarted && gnQuorTimerIsRunning == 1 && gbQuorTimerProcIsSuspended == 1)
    ResumeThread(tidQuorTimerThread);
  else
    trace(__LINE__, "Error - main(): Starting Resume But Found QuorTimerProc Thread Not Paused.");
  bReallyPaused = 0;
  RMContinueTriggers();
  if (!stopping) QKLogMsg(2127, "", -1, kSrc, __LINE__);
  EnterCriticalSection(&gmtThreadResume);
  gbPauseTakenUp = 0;
  LeaveCriticalSection(&gmtThreadResume);
  if (!stopping) reportRunning();
}

// The stop asked for while the launcher runs: its stop sequence, which
// waits for the runs at most the grace and the time the runs it ends take.
[[noreturn]] void stopRunning() {
  QKLogMsg(2128, lnchStopCause()[0] ? (std::string("asked by ") + lnchStopCause()).c_str() : "", -1, kSrc,
           __LINE__);
  DoStat(13, 1, nullptr);
  while (gnQuorTimerIsRunning == 1) sleepMs(50);
  trace(__LINE__, "main() - Warning: Shutting Down Launcher ...");
  launcherExit(lnchStopFailed() ? -1 : 0);
}
}  // namespace

void lnchRunSupervision() {
  bool stopRequested = false;
  bool firstPass = true;
  static int dispatcherStarted;
  for (;;) {
    // A stop is never paused.
    if (lnchGet(gnPauseLauncher) == 1 && lnchGet(gnStopLauncher) != 1) pauseAndResume();
    // The runs under way end before the launcher says it runs again; a stop
    // or a new pause is taken up at once, whatever a run does (a library
    // function that never returns would hold them for ever).
    while (lnchGet(gnThreadNo) != 0 && lnchGet(gnStopLauncher) != 1 && lnchGet(gnPauseLauncher) != 1) sleepMs(500);
    if (!firstPass && lnchGet(gnStopLauncher) == 1) stopRunning();
    if (!firstPass && lnchGet(gnPauseLauncher) == 1) continue;
    if (firstPass) {
      firstPass = false;
      // Priorities are advisory here: under the default policy the value
      // cannot be raised, and that never stops the launcher.
      int policy = 0;
      struct sched_param sp {};
      if (pthread_getschedparam(pthread_self(), &policy, &sp) == 0) {
        sp.sched_priority = nThreadPriority[0];
        int rc = pthread_setschedparam(pthread_self(), policy, &sp);
        if (rc != 0) {
          char text[128];
          snprintf(text, sizeof text, "Info- main(): priority %d is not used under scheduling policy %d.",
                   nThreadPriority[0], policy);
          trace(__LINE__, text);
        }
      }
      dispatcherStarted = 0;
      if (!startThread("QuorInitPendingProc", QuorInitPendingProc, &dispatcherStarted, nThreadPriority[0],
                       &ttr[0].tidDispatcher)) {
        trace(__LINE__, "Error: In Creating QuorInitPendingProc Thread.");
        QKLogMsg(5111, "InitPendingProc", -1, kSrc, __LINE__);
        LLogStartUp(0);
        launcherExit(-1);
      }
      while (__atomic_load_n(&dispatcherStarted, __ATOMIC_ACQUIRE) == 0) sleepMs(10);
      trace(__LINE__, "Info- main(): Created 1 QuorInitPendingProc Threads.");
    }
    LLogStartUp(1);
    gnInitedLauncher = 1;
    gnLauncherStartUp = 1;
    reportRunning();
    for (int n = 0; n < 10 && !gnStopLauncher; ++n) sleepMs(50);

    while (gnAdminThreadNo > 0) {
      if (gnStopLauncher == 1) {
        stopRequested = true;
        break;
      }
      if (gnPauseLauncher == 1) break;
      while (gbQuorTimerNotStarted && !gnStopLauncher) sleepMs(100);
      if (gnQuorTimerIsRunning == 1) {
        for (int n = 0; n < 30 && !gnStopLauncher && gnPauseLauncher != 1; ++n) sleepMs(100);
      } else {
        DoStat(13, 1, nullptr);
        sleepMs(100);
      }
      if (gnAdminThreadNo < 1) break;
    }
    if (stopRequested) stopRunning();
  }
}

namespace {
// The command line, with the initialisation file's settings, read and
// checked.  The command line's text for the start-up log (the caller frees
// it); null when the launcher ends here, with the status to end with in
// *status.
char* takeSettings(int argc, char** argv, int* status) {
  std::string joined;
  for (int i = 1; i < argc; ++i) {
    joined += argv[i];
    joined += ' ';
  }
  char* text = static_cast<char*>(calloc(joined.size() + 260, 1));
  if (text == nullptr) {
    trace(__LINE__, "Unable To Allocate More Memory");
    launcherExit(-1);
  }
  memcpy(text, joined.c_str(), joined.size());

  GetINIfile(text, szINIfile);
  bmissingINI = loadSettingsFromConfig() != 0;
  const int flags = GetCommandLineFlags(text);
  if (flags <= 0) free(text);
  if (flags == 0) {
    *status = 0;
    return nullptr;
  }
  if (flags < 0) {
    if (gszBadOptionWhy[0] != '\0')
      fprintf(stderr, "launcher: %s\n%s", gszBadOptionWhy, lnchUsage());
    else
      fprintf(stderr, "launcher: unknown option %s\n%s", gszBadOption, lnchUsage());
    lnchForgetLastExit();
    *status = 2;
    return nullptr;
  }
  if (!bmissingINI) INILoggingFlags(ghProf);
  // Said on standard error too, so that a launcher without a message log
  // still tells.
  const int refused = lnchCheckSettings(bmissingINI ? nullptr : ghProf);
  if (!bmissingINI) {
    myClosePrivateProfile(ghProf);
    ghProf = nullptr;
  }
  if (refused > 0) {
    free(text);
    lnchForgetLastExit();
    exit(2);
  }
  return text;
}

// The process's start (environment, registry, PID file, logs); a start
// refused ends the launcher with its code, said why.
void startOrRefuse() {
  int rc = startupInit();
  if (rc != 0) {
    const int err = errno;
    // Said on standard error, and in the message log when it is open.
    const std::string why = startupCodeText(rc, err);
    if (!why.empty()) fprintf(stderr, "launcher: %s\n", why.c_str());
    if (rc == kStartupNoPidFile) trace(__LINE__, "Shutting Down, Error In Making PID File.");
    QKLogMsg(rc == kStartupAnotherLauncher ? 5103 : rc == kStartupNoPidFile ? 5120 : 5116, why.c_str(), -1, kSrc,
             __LINE__);
    if (rc != kStartupAnotherLauncher && rc != kStartupNoPidFile) lnchForgetLastExit();
    removePidFile();
    exit(rc);
  }
}

// The resource manager, the pending table, the process's names and limits
// and the status record's start.
void openRunServices() {
  logVersion(103);
  logVersion(1103);
  logVersion(2103);
  QKLogMsg(105, "", -1, kSrc, __LINE__);
  QKLogMsg(1105, "", -1, kSrc, __LINE__);

  hrm = RMInit(szINIfile, QKLogMsg, 1, bglobalRM, 0);
  if (hrm == nullptr) lnchFailStartup("Error: hrm rminit Error.");
  QKLogMsg(1106, "", -1, kSrc, __LINE__);
  QKLogMsg(106, "", -1, kSrc, __LINE__);
  QKLogMsg(107, "", -1, kSrc, __LINE__);
  QKLogMsg(1107, "", -1, kSrc, __LINE__);
  hpt = InitTable(szINIfile, QKLogMsg);
  if (hpt == nullptr) lnchFailStartup("Error: hpt InitTable Error.");
  QKLogMsg(1108, "", -1, kSrc, __LINE__);
  QKLogMsg(108, "", -1, kSrc, __LINE__);

  snprintf(szAppName, sizeof szAppName, "Nimbrel Ostrevin");
  snprintf(szTitleName, sizeof szTitleName, "Launcher for %s", quorPlatformName());
  snprintf(szTitleNameRun, sizeof szTitleNameRun, "RUN Function for %s", quorPlatformName());
  lpfnExitFn = GetExitFunction;
  DoStat(0, 0, nullptr);
  if (gethostname(szComputerName, sizeof szComputerName - 1) != 0) {
    QKLogMsg(4134, "", -1, kSrc, __LINE__);
    snprintf(szComputerName, sizeof szComputerName, "UNKNOWN");
  }
  szComputerName[sizeof szComputerName - 1] = '\0';
}

// The start-up log's header; a missing initialisation file ends the
// launcher here, said on standard error and in the log.
void logHeaderOrRefuse() {
  LLogHeader();
  QKLogMsg(2140, szINIfile, -1, kSrc, __LINE__);
  if (bmissingINI) {
    fprintf(stderr, "launcher: the initialisation file %s cannot be read: %s\n", szINIfile,
            gszIniError[0] != '\0' ? gszIniError : strerror(gnIniErrno != 0 ? gnIniErrno : ENOENT));
    LLogAddNoIniToStartup();
    LLogConfigEnd();
    ReportError("Missing INI file.");
    LLogStartUp(0);
    launcherExit(-1);
  }
}

// Thread priorities, the signal thread and the handlers of the signals
// that are not its own (a broken pipe, a file too large, the fatal ones).
void setUpSignals(int signalsBlocked, int xfszHandled, const char* program) {
  if (!quorSetupThreadPriority()) lnchFailStartup("Error- main(): Unabe To Set Thread Priority.");
  if (signalsBlocked != 0) lnchFailStartup("Error: In Setting Up Signal Blocking.");
  if (!startThread("SIGthread", SIGthread, nullptr, nThreadPriority[5], &tidSigHandler))
    lnchFailStartup("Error: In Creating Signal Handling Thread.");

  quorRegSigHandlers();
  // The threads that complete runs are set up as the workers are.
  rundurable::setThreadInit([] {
    quorRegSigHandlers();
    initThreadSpecificData(nullptr);
  });
  if (quorSignal(SIGPIPE, sigPipeHandler) != 0)
    trace(__LINE__, "Signal Handler - Setup Error For SIGPIPE.", nullptr, errno);
  if (xfszHandled != 0) trace(__LINE__, "Signal Handler - Setup Error For SIGXFSZ.", nullptr, EINVAL);
  const struct {
    int sig;
    void (*handler)(int, siginfo_t*, void*);
    const char* text;
  } fatal[] = {{SIGSEGV, sigSegvHandler, "Signal Handler - Setup Error For SIGSEGV."},
               {SIGABRT, sigAbortHandler, "Signal Handler - Setup Error For SIGABRT."},
               {SIGBUS, sigBusHandler, "Signal Handler - Setup Error For SIGBUS."},
               {SIGILL, sigIllHandler, "Signal Handler - Setup Error For SIGILL."}};
  for (const auto& f : fatal)
    if (quorSignal2(f.sig, f.handler) != 0) trace(__LINE__, f.text, nullptr, errno);
  quorProgramName(program);
}

// The sizes of the run records, for the message log.
void logRecordSizes() {
  char sizes[400];
  snprintf(sizes, sizeof sizes,
           "THREADPARAM = %d, THREADIO = %d, MAPSTORUN = %d, CARDINFO = %d, EXEOPTS = %d, EVENT_TRIGGER = %d, "
           "TIMETORUN = %d, MAPINPUTCARDS = %d, MAPOUTPUTCARDS = %d, ERRORSTATINFO = %d",
           static_cast<int>(sizeof(THREADPARAM)), static_cast<int>(sizeof(THREADIO)),
           static_cast<int>(sizeof(MAPSTORUN)), static_cast<int>(sizeof(CARDINFO)),
           static_cast<int>(sizeof(EXEOPTS)), static_cast<int>(sizeof(EVENT_TRIGGER)),
           static_cast<int>(sizeof(TIMETORUN)), static_cast<int>(sizeof(MAPINPUTCARDS)),
           static_cast<int>(sizeof(MAPOUTPUTCARDS)), static_cast<int>(sizeof(ERRORSTATINFO)));
  QKLogMsg(1116, sizes, -1, kSrc, __LINE__);
}

// The resource-name aliases of the alias file, when one is set.
void loadAliases() {
  if (szResNameCfgFile[0] != '\0') {
    unsigned short err = 0;
    mrah = LoadResourceNameAliases(szResNameCfgFile, 1, &err, 0);
    // The values of its secret aliases show nowhere.
    ListResourceSecrets(mrah, [](const char* value, void*) { AddMaskedSecret(value); }, nullptr);
    QKLogMsg(err ? 3105 : 2108, szResNameCfgFile, -1, kSrc, __LINE__);
  } else {
    QKLogMsg(2141, "", -1, kSrc, __LINE__);
  }
}

// The system files read and their watches set up, the inputs of a crashed
// run held, the thread limit and the watch counts; a system file or a watch
// refused ends the launcher, said why.
void loadWatches() {
  if (!ReadLauncherFile(&se)) {
    fprintf(stderr, "launcher: %s\n", gszZpfMessage);
    trace(__LINE__, "ReadLauncherFile failed");
    QKLogMsg(5113, "", -1, kSrc, __LINE__);
    LLogStartUp(0);
    launcherExit(-1);
  }
  free(pszZPF);
  pszZPF = nullptr;
  nNumZPFs = 0;
  stopIfAsked();

  if (!LoadTriggers(&se)) {
    fprintf(stderr, "launcher: %s\n", gszTriggerError[0] ? gszTriggerError : "the watches cannot be set up");
    trace(__LINE__, "Loading triggers failed");
    QKLogMsg(5114, "", -1, kSrc, __LINE__);
    LLogStartUp(0);
    launcherExit(-1);
  }
  stopIfAsked();
  LLogReportMissingDirectories();
  // Before the triggers are armed: the inputs of a run the previous launcher
  // crashed in are held where they are.
  lnchHoldCrashedInputs();
  if (gnDisableMaxThreads && gnWatchMaxThreads != 0) {
    gnMaxThreads = static_cast<int>(se.dwWatchCount) * gnWatchMaxThreads + 1;
    char limit[160];
    snprintf(limit, sizeof limit, "MaxThreads = %d: %u watches x WatchMaxThreads %d + 1 (DisableMaxThreads)",
             gnMaxThreads, se.dwWatchCount, gnWatchMaxThreads);
    QKLogMsg(2105, limit, -1, kSrc, __LINE__);
  }
  DoStat(7, se.dwWatchCount, nullptr);
  DoStat(8, tCnt, nullptr);
}

// The exit handlers, the sockets, the adapters, the suspend pool, then the
// control, status and monitor services and the time-trigger thread.
void startServices() {
  atexit(LauncherDestroyLocks);
  atexit(FreeLibExit);
  // Registered after the handlers above, so run before them.
  on_exit(exitDuringRuns, nullptr);
  InitSocketStuff();
  InitStartBuf();
  if (!InitAdapters()) lnchFailStartup("InitAdapters Failed");
  stopIfAsked();

  dwMapCount = 0;
  dwInstance = QUOR_TEST_NUMBER("runs.first", 1);
  if (initSuspendedList() != 0) lnchFailStartup("Error: main() - Initialization Error");
  dwstarttime = GetTickCount();
  InitVThreadStuff();

  if (!startThread("QuorControlProcThread", QuorControlProcThread, nullptr, nThreadPriority[0],
                   &tidQuorControlThread))
    lnchFailStartup("Error: In Creating QuorControlProc Thread.");
  if (!startThread("QuorStatProcThread", QuorStatProcThread, nullptr, nThreadPriority[0], &tidQuorStatProcThread))
    lnchFailStartup("Error: In Creating QuorStatProc Thread.");
  if (!startThread("QuorMonProcThread", QuorMonProcThread, nullptr, nThreadPriority[0], &tidQuorMonProcThread))
    lnchFailStartup("Error: In Creating QuorMonProc Thread.");
  lnchStartStatusFifo();
  while (!gbQuorMonProcIsReady && !gnStopLauncher) sleepMs(50);
  if (!startThread("QuorTimerProc", QuorTimerProc, nullptr, nThreadPriority[0], &tidQuorTimerThread))
    lnchFailStartup("Error: In Creating QuorTimerProc Thread.");
}
// The descriptor table a burst of runs reaches (the targets the pending
// completions hold open, the workers' cards and shadows, the sync threads'),
// made at the start while the process has one thread.  Grown later, with
// threads running, each doubling of the table waits for every CPU to pass a
// quiescent point (tens of milliseconds on a busy machine), and every thread
// that opens a file meanwhile waits behind it; the kernel never shrinks it.
constexpr int kDescriptorsAtStart = 4096;

// The process may open as many files as its hard limit allows, and its
// descriptor table holds kDescriptorsAtStart (fewer under a lower limit).
void reserveDescriptors() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  const rlim_t top = rl.rlim_cur == RLIM_INFINITY ? kDescriptorsAtStart : std::min<rlim_t>(rl.rlim_cur, kDescriptorsAtStart);
  const int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, static_cast<int>(top) - 1);
  if (fd >= 0) close(fd);
}
}  // namespace

int main(int argc, char** argv) {
  holdStandardDescriptors();
  // Before any thread starts.
  reserveDescriptors();
  if (lnchWantsHelp(argc, argv)) {
    fputs(lnchUsage(), stdout);
    return 0;
  }
  // A process-group leader cannot start a new session; that is not an error.
  setsid();
  // The signals that stop the launcher are blocked before anything else, so
  // that one arriving during start-up waits for the signal thread and stops
  // the launcher in order, instead of ending it with its files left behind.
  const int signalsBlocked = fnMainSetupSignals();
  // A log or run file at the file-size limit fails its write (EFBIG, told
  // where it is written) instead of ending the launcher, from the first
  // line it writes on.
  const int xfszHandled = quorSignal(SIGXFSZ, sigXfszHandler);
  lnchSetupHeap();
  gnStopLauncher = 0;
  gnPauseLauncher = 0;
  gnInitedLauncher = 0;
  gnThreadNo = 0;
  gnAdminThreadNo = 0;
  bReallyPaused = 0;
  tidMain = pthread_self();
  gpidNo = gpid = static_cast<int>(getpid());
  gnUidNo = static_cast<int>(geteuid());
  gbQuorAPIinited = 1;

  if (!init_voklICU()) {
    fputs("\nUnable to load string resource library\n", stdout);
    fflush(stdout);
    exit(-1);
  }

  // Card names, run files and the programs a run starts all build on the
  // home: named relative to the working directory it would move with every
  // run's change of directory.
  if (quorAbsoluteHomeEnv() != 0) {
    fprintf(stderr, "launcher: ZYR_HOME_DIR=%s is relative and the working directory cannot be read: %s\n",
            getenv("ZYR_HOME_DIR"), strerror(errno));
    exit(168);
  }

  int status = 0;
  char* text = takeSettings(argc, argv, &status);
  if (text == nullptr) return status;
  startOrRefuse();
  QKLogMsg(2104, text, -1, kSrc, __LINE__);
  free(text);

  openRunServices();
  logHeaderOrRefuse();
  setUpSignals(signalsBlocked, xfszHandled, argv[0]);
  logRecordSizes();
  InitLibExit();
  loadAliases();
  loadWatches();
  startServices();

  lnchRunSupervision();
  return 0;
}
