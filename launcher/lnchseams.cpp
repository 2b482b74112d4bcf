// Weak stand-ins for the units the launcher core calls that are not part of
// this build yet.  Each keeps the final signature; the real definition, once
// linked, replaces it.  The stand-ins do the least that lets the launcher
// start, run idle and stop cleanly:
//   status procedure    goes on until the stop
//   exits               no exit library is bound
//   fatal signals       default actions
//   launcher log        nothing is written
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "lnchglob.h"

#define WEAK __attribute__((weak))

// ---- fatal signals, program name, clock -------------------------------------
extern "C" {
WEAK int gbQuorAPIinited;
WEAK void quorProgramName(const char*) {}
WEAK int quorSignal(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = sig == SIGALRM ? 0 : SA_RESTART;
  return sigaction(sig, &sa, nullptr);
}
WEAK int quorSignal2(int sig, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction sa {};
  sa.sa_sigaction = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | (sig == SIGALRM ? 0 : SA_RESTART);
  return sigaction(sig, &sa, nullptr);
}
static void seamFatal(int sig, siginfo_t*, void*) {
  signal(sig, SIG_DFL);
  raise(sig);
}
WEAK void sigSegvHandler(int sig, siginfo_t* i, void* c) { seamFatal(sig, i, c); }
WEAK void sigAbortHandler(int sig, siginfo_t* i, void* c) { seamFatal(sig, i, c); }
WEAK void sigBusHandler(int sig, siginfo_t* i, void* c) { seamFatal(sig, i, c); }
WEAK void sigIllHandler(int sig, siginfo_t* i, void* c) { seamFatal(sig, i, c); }
}  // extern "C"

// ---- engine status procedure, exits, aliases --------------------------------
extern "C" {
WEAK int32_t SetMapStatus(void*, const char*, void*) { return gnStopLauncher ? 0 : 1; }
WEAK int32_t QuorExitProc(IOSTATE*, uint16_t, char*, char*, EXIT_CALL_BLOCK*) { return 0; }
}
WEAK void* GetExitFunction(const char*, const char*) { return nullptr; }
WEAK void* (*lpfnExitFn)(const char*, const char*);
WEAK void* lpfnFileDelete;
WEAK RESALIASTABLE* mrah;
WEAK int InitLibExit() { return 1; }
WEAK void FreeLibExit() {}

// ---- launcher log -------------------------------------------------------------
WEAK int LLogInit(const char*, int) { return 1; }
WEAK void LLogHeader() {}
WEAK void LLogStartUp(int) {}
WEAK void LLogConfigEnd() {}
WEAK void LLogCfg(const EVENT_TRIGGER*, const char*, const char*, int) {}
WEAK void LLogAddNoIniToStartup() {}
WEAK void LLogAddCantOpenZPFErrorToStartup(const char*) {}
WEAK void LLogAddCantReadZPFErrorToStartup(const char*) {}
WEAK void LLogAddInvalidZPFErrorToStartup(const char*) {}
WEAK void LLogAddVerErrorToStartup(const char*) {}
WEAK void LLogAddNoSystemsErrorToStartup() {}
WEAK void LLogAddMapErrorToStartup(const char*, int) {}
WEAK void LLogAddMapIOcountErrorToStartup(const char*, int, int, int) {}
WEAK void LLogExitStatistics() {}
WEAK void LLogFree() {}

// ---- status counters, exits, services, intake, dispatcher, timer ------------
WEAK int InitAdapters() { return 1; }
WEAK void InitVThreadStuff() {}
WEAK void TerminateVThreadStuff() {}
WEAK int InitializeRunMapTable(int) { return 1; }
WEAK void DestroyRunMapTable() {}

