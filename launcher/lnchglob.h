// Process-wide state of the launcher core: settings, flags, the watch table
// and the trigger table, with the operations of start-up, configuration,
// system files, triggers and the time schedule.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "quorsig.h"

// ---- interfaces of other units ------------------------------------------------
// The runtime support, the shared records, the map-run code, the platform
// interface, the adapter services and the alias library come from their own
// headers; the rest of what the launcher core calls in other units is
// declared here.
#include "ldebug.h"
#include "lnchlog.h"
#include "maprun.h"
#include "quoradpt.h"
#include "quorexlib.h"
#include "quorio.h"
#include "quorcard.h"
#include "threadprm.h"
#include "quorpapi.h"
#include "quorresname.h"
#include "quorrun.h"
#include "quorsem.h"
#include "quorshm.h"
#include "quorthr.h"
#include "quorutil.h"
#include "quorvthr.h"
#include "vpiobject.h"
#include "vorncore.h"
#include "vpiprofile.h"

#include "lnchwatch.h"

// ---- engine status procedure, exits --------------------------------------------
// The exit procedure and the map-run start-up flag are declared with the
// map-run code (quorrun.h), the exit-library table in quorexlib.h.
extern "C" {
int32_t SetMapStatus(void* state, const char* text, void* progress);
}
// The file adapter's delete function, bound by LoadTriggers (NULL: none).
extern void* lpfnFileDelete;

// ---- clock and the map-run start-up flag --------------------------------------
extern "C" {
unsigned GetTickCount(void);
}

// ---- launcher log ----------------------------------------------------------
#include "llog.h"

// ---- services, intake, exits ------------------------------------------------
void InitSocketStuff();
void InitStartBuf();
int lnchStartStatusFifo();
int InitAdapters();
void QuorStatTerminate();
void* QuorControlProcThread(void*);
void* QuorStatProcThread(void*);
void* QuorMonProcThread(void*);
extern int gbQuorMonProcIsReady;
extern int gnStopSocThreadsNow;
extern pthread_t tidQuorControlThread, tidQuorStatProcThread, tidQuorMonProcThread;

// ---- settings (lnchcfg) -----------------------------------------------------
extern char szINIfile[262];
extern void* ghProf;
extern int gbDebug1, gbDebug2, gbDebug3, gbDebug4, gbDebug5, gbDebug6;
extern int bdebugResmgrConmgr;
extern int gnMaxThreads;
extern unsigned gdwPauseTimeout;
extern int gnTriggerTime;
extern char gszLLogOptions[520];
extern int nInitPendingHigh, nInitPendingLow, bInitPendingMet;
extern int gnDirmonScanDelay;
extern int gnWatchMaxThreads;
extern int gnDisableMaxThreads;
extern char szResNameCfgFile[262];
extern char szQ7FileJournalDir[262];
extern int bJournalQ7File;
extern char szQ7FileLog[262];
extern unsigned dwMaxFileLoop, dwWatchDirSleep, dwDirScanWaitTime;
extern unsigned dwInitPendingIdleMS;
extern int bMapAdapterTraceOff;
extern int dwRunMapTableMax;
extern int gbUseRunMapCache;
extern int bglobalRM;
extern uint16_t portnoMP, portnoMonMP, portnoCtrlMP;
typedef char ZPFNAME[262];
extern ZPFNAME* pszZPF;
extern int nNumZPFs;
extern int gnZpfNamesTooLong;  // names on the command line too long for their buffer
extern char gszBadOption[64];  // the word of an option GetCommandLineFlags refused
extern char gszBadOptionWhy[200];  // why, when its value is refused (else empty)
extern int gnIniErrno;         // why the initialisation file could not be opened
extern char gszIniError[256];  // what the initialisation file is, or the system's error

void GetINIfile(const char* commandLine, char* nameOut);
int loadSettingsFromConfig();
// 1; 0 when the list of system-file names cannot be allocated; -1 for an
// option letter that is not an option (its word in gszBadOption) or an
// option whose value is refused (also gszBadOptionWhy).
int GetCommandLineFlags(const char* commandLine);
// Warns on standard error and in the message log, with the file and line,
// of every section and key of the initialisation file (profile, or null)
// that the launcher does not read or that has no effect, of every value
// that is not a number where a number belongs or lies outside its range
// (clamped), and of what the command line's values were clamped to; returns
// the number of settings that leave the launcher unable to run (said too),
// which refuse the start.
int lnchCheckSettings(void* profile);
// The usage text of the launcher's command line.
const char* lnchUsage();
// 1 when the command line asks for the usage (--help, -? or -h).
int lnchWantsHelp(int argc, char** argv);
int logLauncherConfigParams(int x);
// Reset every setting to its initial (pre-start-up) value; for tests.
void lnchResetSettings();

// ---- process state (lnchproc) ----------------------------------------------
// The flags below and the other words read and written by several threads
// go through these.
inline int lnchGet(const volatile int& flag) { return __atomic_load_n(&flag, __ATOMIC_ACQUIRE); }
inline void lnchSet(volatile int& flag, int value) { __atomic_store_n(&flag, value, __ATOMIC_RELEASE); }
inline int lnchAdd(volatile int& value, int change) {
  return __atomic_add_fetch(&value, change, __ATOMIC_ACQ_REL);
}

extern volatile int gnStopLauncher;
extern volatile int gnPauseLauncher;
extern volatile int gnInitedLauncher;
extern int gnLauncherStartUp;
extern volatile int gnThreadNo;
extern volatile int gnAdminThreadNo;
extern volatile int gbMainIsSuspended;
extern volatile int bReallyPaused;
// 1 from the moment the main thread takes a pause up until it has resumed;
// changed under gmtThreadResume.
extern int gbPauseTakenUp;
// A pause withdrawn by a resume (resumed) or a stop before the main thread
// took it up; under gmtThreadResume.
void lnchPauseWithdrawn(bool resumed);
extern pthread_t tidMain, tidPauseThread;
extern int gpid;
extern char szpidFile[262];
extern int bmissingINI;
extern void* hrm;
extern void* hpt;
extern char szAppName[100], szTitleName[100], szComputerName[257];
extern unsigned dwstarttime, dwMapCount, dwInstance;
extern int gpidChildNo;
extern char szPIDandTIME[64];
extern SYSTEM_EVENTS se;
extern CRITICAL_SECTION gmtQuorvaneThreadStartup, gmtUniqueFile, gmtThread, gmtThreadIO, gmtThreadData,
    gmtThreadSuspend, gmtThreadCount, gmtDebug, gmtExit, gmtShm, gmtStatus, gmtNetStatus, gmtMiscMonitor,
    gmtTmpName, gmtLauncherLog, gmtMonitor, gmtMiscComm, gmtRunMap, gmtStatInfo, gmtThreadResume, gmtInstance,
    gmtPTI, csMapThread;

int startupInit();
[[noreturn]] void launcherExit(int status);
// Set once launcherExit runs: the process ends in order.
extern int gbLauncherExiting;
int terminateLauncher();
void* PauseThread(void* done);
void LauncherDestroyLocks();
void closeLdebugFiles();
int removeErrLog(const char* name);
int removeHomeFile(const char* name);
int updateLExitStatFile(int status);
int getLExitStat(int* status);
// Creates the PID file and holds an flock on it for the process's life, then
// writes the process id: 0; 1 when another launcher holds it (its process id
// in gnOtherLauncherPid, -1 while it has not written it yet); -1 when it
// cannot be made (errno in gnPidFileErrno).
int makePidFile();
// Removes the PID file, when this process holds it.
int removePidFile();
// A start refused before the PID file was taken removes the last launcher's
// exit-status file, as a start does (its status is not the refusal's); only
// while it holds the home's PID file, so that a refusal because another
// launcher runs leaves that launcher's files alone.
void lnchForgetLastExit();
extern long gnOtherLauncherPid;
extern int gnPidFileErrno;
// startupInit codes beside those of the environment and the registry.
inline constexpr int kStartupAnotherLauncher = 192;
inline constexpr int kStartupNoPidFile = 193;
long getPidNo();
// PID file name from the message-log path (".launcherPID" or ".<base>PID").
void lnchPidFileName(const char* debugLog, char* out, size_t size);
[[noreturn]] void lnchFailStartup(const char* trace);
// Removes the shadows and work files that runs of a launcher that no longer
// runs (one killed during a run) left in the loaded watches' directories;
// the number removed.
int lnchRemoveStaleRunFiles();
// The launcher whose PID file this one takes over (makePidFile): its process
// id and when it wrote the file.
void lnchNotePreviousLauncher(long pid, time_t started);
// When that launcher ended by a fatal signal (its abort report is there,
// written after it started): logs it with its report, and holds the file
// inputs of the run it crashed in until they change.  Before the triggers
// are armed; the number of inputs held.
int lnchHoldCrashedInputs();
// A file input of the crashing run, with its identity at the crash when the
// report recorded it.
struct CrashedInput {
  std::string name;
  bool known = false;
  unsigned long long dev = 0, ino = 0;
  long long size = 0, mtimeNs = 0;
};
// The file inputs of the crashing run an abort report names (file cards
// only, not those of a RUN sub-map), and the signal it received.
std::vector<CrashedInput> lnchCrashedInputs(const std::string& report, std::string& signal);
// Why the launcher stops, as the first one to ask for it said it ("signal
// SIGTERM from process 42", "control client 127.0.0.1 port 40112"); the
// stop's log line names it.  Later askers do not replace it.
void lnchNoteStopCause(const char* cause);
// The stop under way ends a launcher that cannot go on (no map-run worker can
// run): it exits with a failure status.
void lnchNoteStopFailed();
int lnchStopFailed();
const char* lnchStopCause();
// Has the file adapter (its entry `recover`) complete or undo the runs left
// open in the journals of launchers that no longer run, each step a line of
// the message log; the entry's return code.
int lnchRecoverJournals(LPFN_EXIT_CALL recover);
// Diagnostic hooks without a caller.
void testResume();
[[noreturn]] void testSuspend();
int FreeLastTriggerFiles();
void checkSizes();
void lnchRunSupervision();

// ---- system files (lnchzpf) ------------------------------------------------
int ReadLauncherFile(SYSTEM_EVENTS* se);
int processZpfFile(const char* directory, const char* name, SYSTEM_EVENTS* se);
// The watch step of watch `index`, its file record `record` read: the record's
// execution-option names resolved and made absolute, the watch taken into
// `watch` (its options shared), its card space made; 1, or 0 after the
// refusal.
int processZpfWatch(ZPFWATCH* record, EVENT_TRIGGER* watch, const char* systemFile, int index);
// The card step of input (output) card `card` of watch `index`, once read:
// aliases resolved in a file card's name, the name made absolute against the
// map's directory, a ".tmp" input no trigger, its display form kept, its log
// lines; 1, or 0 after the refusal (a name that does not fit).
int processZpfInput(EVENT_TRIGGER* watch, int index, int card, const char* systemFile);
int processZpfOutput(EVENT_TRIGGER* watch, int index, int card, const char* systemFile);
// Resolves aliases in `name` (a buffer of `size` bytes) and makes it absolute
// against the map's directory; 1, or 0 when the result would not fit.
int GetFullPathFromMap(const char* map, char* name, char* masked, int size, const char* systemFile);
int DestroyCardSpace(EVENT_TRIGGER* watches, uint32_t count);
struct TIMETORUN;
// Frees a watch's card names (of `cards` cards) and its alias texts.
void freeCardNames(TIMETORUN* t, unsigned cards);
int FreePET(EVENT_TRIGGER** cell, uint32_t count);
extern uint32_t gnZpfWatchIndex;
// Text of the last refusal of a system file (for messages and tests).
extern char gszZpfError[512];
// What is wrong, for the operator: the first refusal's text, with the file.
extern char gszZpfMessage[1024];

// ---- trigger table (lnchtrig) ----------------------------------------------
struct DBCARD {
  char szText[6];
  uint16_t usCard;
};
struct CARDNAME {
  char* pszMasked;
  char* pszSecond;
};
struct TIMETORUN {
  int64_t hMap;
  // The map's cards as the engine gives them: one array per map file,
  // shared by every watch of that map and never written (lnchtrig).
  const CARDINFO* pCardInfo;
  THREADPARAM *pFifoHead, *pFifoTail;
  THREADPARAM *pOrderedHead, *pOrderedTail;
  CARDNAME* pCardNames;
  char *pszAuditAlias, *pszTraceAlias, *pszWorkAlias;
  void* hMapObject;
  // The execution options compiled into the map (dwExtra1: the trace mode),
  // one copy per map file like the cards.
  const EXEOPTS* pMapExeOpts;
  DBCARD* pDbCards;
  uint16_t usDbCards;
  CRITICAL_SECTION csPending;
  uint32_t nPending;
  pthread_t tidDispatcher;
  volatile int bDispatcherSuspended;
  int64_t tNextRun;
  uint32_t nRuns;  // goes round at 2^32, as the monitor record has it
  uint32_t nMapDelay;
  uint32_t nExpirySeconds;
  uint32_t bTimeTrigger;
  int32_t bHasTriggerInputs;
  uint32_t bSingleRun;
  volatile int32_t bRunning;
  int32_t bHasAdapterTriggers;
  int32_t bHiLoPaused;
  int32_t bFifoMode;
  uint16_t usCards;
  uint16_t usAllOrNone;
  CRITICAL_SECTION csRequests;
  uint32_t nRequests;
  uint16_t usWildCard, usWildOffset, usWildSpan, usWildLength;
  uint16_t usOnce;
  char szSystem[34];
  // The full name of the watch's system file, one copy for all its watches
  // (lnchzpf); "" when not set.
  const char* pszSystemFile;
  // The watch's map and adapter trace setting, under csRequests (a control
  // client may change it): its mode and append flag, and for a trace to a
  // file its path at its length (null: the default name).  Read and set
  // through lnchWatchTrace and lnchSetWatchTrace.
  uint8_t bTraceMode, bTraceAppend;
  char* pszTracePath;
  // Locks created (by the system-file reader) and so to be deleted.
  int bLocksCreated;

  const char* systemFile() const { return pszSystemFile != nullptr ? pszSystemFile : ""; }
};
// Longest full name of a system file, with its NUL.
inline constexpr size_t kSystemFileNameSize = 264;
extern TIMETORUN ttr[kMaxWatches];

// A watch's next time-trigger run, set by the timer thread and, for a watch
// whose every trigger input starts a request, by the trigger intake (under
// the watch's csPending, as the timer's clock-step handling), and read by the
// intake for a new request's start time.
inline time_t lnchNextRun(const TIMETORUN* t) { return __atomic_load_n(&t->tNextRun, __ATOMIC_RELAXED); }
inline void lnchSetNextRun(TIMETORUN* t, time_t next) { __atomic_store_n(&t->tNextRun, next, __ATOMIC_RELAXED); }

// The trace setting of watch `watch` as its whole record; the caller holds
// the watch's csRequests where a control client may be changing it.
MAPADAPTERTRACE lnchWatchTrace(uint32_t watch);
// Sets it (the path kept only for a trace to a file); false, the setting
// unchanged, when memory runs out.  Same lock as lnchWatchTrace.
bool lnchSetWatchTrace(uint32_t watch, const MAPADAPTERTRACE& trace);
// Gives back its path (the watch table is emptied).
void lnchFreeWatchTrace(uint32_t watch);

int LoadTriggers(SYSTEM_EVENTS* se);
// Why LoadTriggers failed, for the operator (the first reason, with the map).
extern char gszTriggerError[1024];
int DestroyTriggers();
// The map-load options of `request` (its loadOptions and nExeFlags) from its
// watch's execution options and card information, as the map is preloaded.
void LauncherPreInitStuff(THREADPARAM* request);
int UpdateFileTimes();
int AllocTrigger();
// First pass of the trigger table (no map engine): flags, schedule, wildcard
// card, trigger kind and ordering.  Exposed for tests.
void lnchSetupTriggerKinds(SYSTEM_EVENTS* se);
// What watch `watch` sets in the cards of its map, applied to a run's copy
// of the watch's card array (`count` cards): each trigger input takes the
// watch card's kind and source text and is marked as set by the watch.
void lnchApplyWatchCards(unsigned watch, CARDINFO* cards, unsigned count);

// ---- time schedule (lnchtime) ----------------------------------------------
inline constexpr time_t kNeverRun = 0x7FFFFFFE;
time_t FindNextRunTime(const TIME_TRIGGER* tt, time_t last, int first);
time_t GetOnThe(time_t t, const TIME_TRIGGER* tt);
// A watch's next run time `next` taken anew after a step of the system clock
// to `now`: a due time that the step skipped runs once, not once for every
// interval skipped (the latest due time at or before now is returned), and a
// next time more than one interval ahead is brought back to the first time
// on the schedule after now.  Any other next time, a run-once watch's and
// "never" are returned as they are.
time_t lnchNextRunAfterClockStep(const TIME_TRIGGER* tt, time_t next, time_t now);
// The clock FindNextRunTime reads for a first run; tests may replace it.
extern time_t (*lnchNow)();

// ---- system-file discovery (ldir) ------------------------------------------
enum { FOUND_EndOfDir = 22 };
struct FILEINFO;
int fileInfo(FILEINFO* info, const char* dir, int rewind);
int findFile(FILEINFO* info, const char* dir, const char* pattern);
int quorFindZpfFiles(const char* dir, const char* pattern, SYSTEM_EVENTS* se);
int getChangedDir(int command, int count, char** dirs);
extern int tCnt;
extern int gfdToMon, gfdFromMon;  // pipes to and from the directory monitor
extern int gnDirMonShutdown;
