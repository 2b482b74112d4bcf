// Interfaces the launcher core calls in units that are built elsewhere
// (runtime support, map engine, resource-name aliases, platform interface,
// launcher log, listeners, dispatcher, trigger intake, signal thread).
// Where the real unit is not yet part of the build, lnchseams.cpp holds a
// weak stand-in with the same signature; the real definition replaces it at
// link time.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>
#include <cstddef>
#include <cstdint>

#include "lnchwatch.h"

struct CARDINFO;
struct THREADPARAM;
struct IOFUNCTABLE;
struct EXIT_CALL_BLOCK;

// ---- runtime support (declarations as in quorutil.h, ldebug.h, quorsem.h,
// quorthr.h, lnchlog.h and vpiprofile.h of the runtime support) ------------
extern "C" {
typedef pthread_mutex_t CRITICAL_SECTION;
extern char gszQuorHomeDir[260];
extern char gszQuorTmpDir[260];
extern int gnQuorDoDebug;
extern int gnQuorDoFileLocks;
extern int gpidNo;
extern int gnUidNo;
extern int ghQuorDebugInfo, ghQuorAbortLog, ghEventLog, ghQuorDebugMaps, ghQuorShm, ghQuorPid;
extern int* gpnDebugSemID;
extern int* gpnShmSemID;
extern CRITICAL_SECTION gmtDebug, gmtTmpName, gmtThreadData, gmtShm;
extern char gszJodsDebugFile[260];
extern mode_t logFilePermissions;

int quorEnvSetup(int print);
int quorIPC_Setup(void);
int fnDoDebug(const char* source, long line, long error, const char* message, const char* data, int type);
int ReportError(const char* text);
char* GetStringFromResource(int ignored, const char* key, char* buffer, int size);
int init_voklICU(void);
void close_voklICU(void);
void InitLogMsgs(void);
int QKLogMsg(int number, const char* detail, int instance, const char* source, int line);
void INILoggingFlags(void* profile);
void TerminateVOKLLog(void);
int fnOpenDebug(const char* name);
int fnCloseDebug(int* fd);
int fnOpenAbortLog(void);
void fnCloseAbortLog(void);
int fnOpenTxt(const char* name);
int fnCloseTxt(int* fd);
int fnOpenJodsDebug(const char* path, int inTmp);
int fnCloseJodsDebug(int* fd);
int fnOpenShmFile(const char* name);
int fnCloseShmFile(int* fd);
int InitializeCriticalSection(CRITICAL_SECTION* cs);
int EnterCriticalSection(CRITICAL_SECTION* cs);
int LeaveCriticalSection(CRITICAL_SECTION* cs);
int DeleteCriticalSection(CRITICAL_SECTION* cs);
int deleteProcCriticalSection(int* id);
int initThreadSpecificData(int** slot);
int genTsdKeyCreate(void);
void* myOpenPrivateProfile(const char* path, char* workBuffer, int workSize);
int myGetPrivateProfileInt(const char* section, const char* key, int defaultValue, void* profile);
int myGetPrivateProfileString(const char* section, const char* key, const char* defaultValue, char* buffer,
                              int size, void* profile);
void myClosePrivateProfile(void* profile);
}
// Shared-memory registry (quorshm.h).
int closeShm(int bFull);
// Fatal-signal handlers and the program name (abort reports).
extern "C" {
void quorProgramName(const char* argv0);
int quorSignal(int sig, void (*handler)(int));
int quorSignal2(int sig, void (*handler)(int, siginfo_t*, void*));
void sigSegvHandler(int sig, siginfo_t* info, void* context);
void sigAbortHandler(int sig, siginfo_t* info, void* context);
void sigBusHandler(int sig, siginfo_t* info, void* context);
void sigIllHandler(int sig, siginfo_t* info, void* context);
unsigned GetTickCount(void);
extern int gbQuorAPIinited;
}

// ---- map engine, I/O table, platform interface, exits, adapters ----------
typedef int (*MAPSTATUSPROC)(void* context, const char* text, void* record);
IOFUNCTABLE* InitQuorIO(void* runRecord, void* runOptions);
void FreeQuorIO(IOFUNCTABLE* io);
CARDINFO* GetCardInfo(const char* map, uint16_t* cards, IOFUNCTABLE* io, EXEOPTS* opts, uint16_t* status);
void* GetDBInfoFromKVB(const char* map, const char* card, IOFUNCTABLE* io);
void* LoadQuorMap(const char* map, MAPSTATUSPROC status, void* loadOptions, IOFUNCTABLE* io, void* exitProc,
                  uint16_t* st);
void UnLoadQuorMap(void* map, IOFUNCTABLE* io);
extern "C" {
int vpiMapCreateAllObjects(void** phMap, const char* mapPath, const void* exeOpts, const void* cards,
                           unsigned cardCount, MAPSTATUSPROC statusProc, void* context);
int vpiObjectDestroy(void* hObject);
int vpiPropertySetInteger(void* hObject, uint32_t id, uint32_t index, int64_t value);
}
int SetMapStatus(void* context, const char* text, void* record);
int QuorExitProc(void* callBlock);
char* GetAdptString(int type, int what, int size, char* out);
void* GetExitFunction(const char* library, const char* function);
extern void* (*lpfnExitFn)(const char*, const char*);
extern void* lpfnFileDelete;

// ---- resource-name aliases -------------------------------------------------
extern void* mrah;
void* LoadResourceNameAliases(const char* file, int flag, int* error, int reserved);
int ResolveCommandLineAlias(void* table, const char* systemFile, const char* in, char* out, char* masked,
                            int size, int* failed, int* resolved);
void FreeResourceAliasTable(void* table);

// ---- launcher log ----------------------------------------------------------
int LLogInit(const char* options, int mark);
void LLogHeader();
void LLogStartUp(int running);
void LLogConfigEnd();
void LLogCfg(const EVENT_TRIGGER* w, const char* file, const char* system, int index);
void LLogAddNoIniToStartup();
void LLogAddCantOpenZPFErrorToStartup(const char* name);
void LLogAddCantReadZPFErrorToStartup(const char* name);
void LLogAddInvalidZPFErrorToStartup(const char* name);
void LLogAddVerErrorToStartup(const char* name);
void LLogAddNoSystemsErrorToStartup();
void LLogAddMapErrorToStartup(const char* map, int status);
void LLogAddMapIOcountErrorToStartup(const char* map, int cards, int inputs, int outputs);
void LLogExitStatistics();
void LLogFree();

// ---- status counters, exits, services, intake, dispatcher ------------------
int InitLibExit();
void FreeLibExit();
void InitSocketStuff();
void InitStartBuf();
int InitAdapters();
void InitVThreadStuff();
void TerminateVThreadStuff();
int InitializeRunMapTable(int entries);
void DestroyRunMapTable();
void QuorStatTerminate();
void* QuorControlProcThread(void*);
void* QuorStatProcThread(void*);
void* QuorMonProcThread(void*);
extern int gbQuorMonProcIsReady;
extern int gnStopSocThreadsNow;
extern pthread_t tidQuorControlThread, tidQuorStatProcThread, tidQuorMonProcThread;

// ---- status counters, requests, pending lists, dispatcher, worker pool,
// time-trigger thread, thread utilities and signal thread -------------------
#include "ldispatch.h"
#include "lnchstat.h"
#include "lthread.h"
