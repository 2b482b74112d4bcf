// main() of the launcher: start-up in its fixed order, then supervision of
// the running process until a stop.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lnchglob.h"
#include "quorrmgr.h"

namespace {
constexpr const char* kSrc = "lnchmain";
constexpr const char* kVersion = "8.2(183)";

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
  snprintf(line, sizeof line, "%s -- process ID %d", kVersion, gpidNo);
  QKLogMsg(number, line, -1, kSrc, __LINE__);
}

// Sizes of the records named in the start-up report; records that are not
// part of this build yet are reported as 0.
#if __has_include("maprun.h")
constexpr int kMapsToRunSize = static_cast<int>(sizeof(MAPSTORUN));
#else
constexpr int kMapsToRunSize = 0;
#endif
constexpr int kThreadParamSize = 0;
constexpr int kThreadIoSize = 0;
constexpr int kErrorStatInfoSize = 0;

bool pauseStillAsked() { return lnchGet(gnPauseLauncher) == 1; }

// The main thread's part of a pause and the resume that ends it.
void pauseAndResume() {
  QKLogMsg(2126, "getting ready to pause", -1, kSrc, __LINE__);
  DoStat(13, 2, nullptr);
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
  DoStat(13, 5);
  ResumeThread(ttr[0].tidDispatcher);
  if (!gbQuorTimerNotStarted && gnQuorTimerIsRunning == 1 && gbQuorTimerProcIsSuspended == 1)
    ResumeThread(tidQuorTimerThread);
  else
    trace(__LINE__, "Error - main(): Starting Resume But Found QuorTimerProc Thread Not Paused.");
  bReallyPaused = 0;
  RMContinueTriggers();
  QKLogMsg(2127, "", -1, kSrc, __LINE__);
  DoStat(13, 4, nullptr);
}
}  // namespace

void lnchRunSupervision() {
  bool stopRequested = false;
  bool firstPass = true;
  static int dispatcherStarted;
  for (;;) {
    // A stop is never paused.
    if (lnchGet(gnPauseLauncher) == 1 && lnchGet(gnStopLauncher) != 1) pauseAndResume();
    while (gnThreadNo != 0) sleepMs(500);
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
          char text[96];
          snprintf(text, sizeof text, "Error- %d, main(): Unable To Reset Schedule Parameter For Priority", rc);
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
    DoStat(13, 4, nullptr);
    sleepMs(500);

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
    if (!stopRequested) continue;
    QKLogMsg(2128, "", -1, kSrc, __LINE__);
    DoStat(13, 1, nullptr);
    while (gnQuorTimerIsRunning == 1) sleepMs(1000);
    trace(__LINE__, "main() - Warning: Shutting Down Launcher ...");
    launcherExit(0);
  }
}

int main(int argc, char** argv) {
  // A process-group leader cannot start a new session; that is not an error.
  setsid();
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
  if (GetCommandLineFlags(text) == 0) return 0;
  if (!bmissingINI) {
    INILoggingFlags(ghProf);
    myClosePrivateProfile(ghProf);
    ghProf = nullptr;
  }

  int rc = startupInit();
  if (rc != 0) exit(rc);

  QKLogMsg(2104, text, -1, kSrc, __LINE__);
  free(text);

  if (makePidFile() != 0) {
    trace(__LINE__, "Shutting Down, Error In Making PID File.");
    QKLogMsg(5120, szpidFile, -1, kSrc, __LINE__);
    launcherExit(-1);
  }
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
  snprintf(szTitleName, sizeof szTitleName, "Launcher for Solaris(TM)");
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  lpfnExitFn = GetExitFunction;
  DoStat(0, 0, nullptr);
  if (gethostname(szComputerName, sizeof szComputerName - 1) != 0) {
    QKLogMsg(4134, "", -1, kSrc, __LINE__);
    snprintf(szComputerName, sizeof szComputerName, "UNKNOWN");
  }
  szComputerName[sizeof szComputerName - 1] = '\0';

  LLogHeader();
  QKLogMsg(2140, szINIfile, -1, kSrc, __LINE__);
  if (bmissingINI) {
    LLogAddNoIniToStartup();
    LLogConfigEnd();
    ReportError("Missing INI file.");
    LLogStartUp(0);
    launcherExit(-1);
  }

  if (!quorSetupThreadPriority()) lnchFailStartup("Error- main(): Unabe To Set Thread Priority.");
  if (fnMainSetupSignals() != 0) lnchFailStartup("Error: In Setting Up Signal Blocking.");
  if (!startThread("SIGthread", SIGthread, nullptr, nThreadPriority[5], &tidSigHandler))
    lnchFailStartup("Error: In Creating Signal Handling Thread.");

  quorRegSigHandlers();
  if (quorSignal(SIGPIPE, sigPipeHandler) != 0)
    trace(__LINE__, "Signal Handler - Setup Error For SIGPIPE.", nullptr, errno);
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
  quorProgramName(argv[0]);

  char sizes[400];
  snprintf(sizes, sizeof sizes,
           "THREADPARAM = %d, THREADIO = %d, MAPSTORUN = %d, CARDINFO = %d, EXEOPTS = %d, EVENT_TRIGGER = %d, "
           "TIMETORUN = %d, MAPINPUTCARDS = %d, MAPOUTPUTCARDS = %d, ERRORSTATINFO = %d",
           kThreadParamSize, kThreadIoSize, kMapsToRunSize, static_cast<int>(sizeof(CARDINFO)),
           static_cast<int>(sizeof(EXEOPTS)), static_cast<int>(sizeof(EVENT_TRIGGER)),
           static_cast<int>(sizeof(TIMETORUN)), static_cast<int>(sizeof(MAPINPUTCARDS)),
           static_cast<int>(sizeof(MAPOUTPUTCARDS)), kErrorStatInfoSize);
  QKLogMsg(1116, sizes, -1, kSrc, __LINE__);

  InitLibExit();

  if (szResNameCfgFile[0] != '\0') {
    unsigned short err = 0;
    mrah = LoadResourceNameAliases(szResNameCfgFile, 1, &err, 0);
    QKLogMsg(err ? 3105 : 2108, szResNameCfgFile, -1, kSrc, __LINE__);
  } else {
    QKLogMsg(2141, "", -1, kSrc, __LINE__);
  }

  if (!ReadLauncherFile(&se)) {
    trace(__LINE__, "ReadLauncherFile failed");
    QKLogMsg(5113, "", -1, kSrc, __LINE__);
    LLogStartUp(0);
    launcherExit(-1);
  }
  free(pszZPF);
  pszZPF = nullptr;
  nNumZPFs = 0;

  if (!LoadTriggers(&se)) {
    trace(__LINE__, "Loading triggers failed");
    QKLogMsg(5114, "", -1, kSrc, __LINE__);
    LLogStartUp(0);
    launcherExit(-1);
  }
  // Before any trigger can start a run: what killed runs of this home left.
  lnchRemoveStaleRunFiles();
  if (gnDisableMaxThreads && gnWatchMaxThreads != 0)
    gnMaxThreads = static_cast<int>(se.dwWatchCount) * gnWatchMaxThreads + 1;
  DoStat(7, se.dwWatchCount, nullptr);
  DoStat(8, tCnt, nullptr);

  atexit(LauncherDestroyLocks);
  atexit(FreeLibExit);
  InitSocketStuff();
  InitStartBuf();
  if (!InitAdapters()) lnchFailStartup("InitAdapters Failed");

  dwMapCount = 0;
  dwInstance = 1;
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

  lnchRunSupervision();
  return 0;
}
