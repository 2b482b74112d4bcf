// Weak stand-ins for the units the launcher core calls that are not part of
// this build yet.  Each keeps the final signature; the real definition, once
// linked, replaces it.  The stand-ins do the least that lets the launcher
// start, run idle and stop cleanly:
//   runtime support     environment check, trace file, message log lines,
//                       INI reader, critical sections (no registry)
//   map engine          card information taken from the watch's own cards
//   launcher log        nothing is written
#include <fcntl.h>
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
#include "lnchmaprun.h"

#define WEAK __attribute__((weak))

// ---- runtime support --------------------------------------------------------
extern "C" {
WEAK char gszQuorHomeDir[260];
WEAK char gszQuorTmpDir[260];
WEAK int gnQuorDoDebug;
WEAK int gnQuorDoFileLocks;
WEAK int gpidNo;
WEAK int gnUidNo;
WEAK int ghQuorDebugInfo = -1, ghQuorAbortLog = -1, ghEventLog = -1, ghQuorDebugMaps = -1, ghQuorShm = -1,
         ghQuorPid = -1;
static int seamDebugSem = -1, seamShmSem = -1;
WEAK int* gpnDebugSemID = &seamDebugSem;
WEAK int* gpnShmSemID = &seamShmSem;
WEAK CRITICAL_SECTION gmtDebug = PTHREAD_MUTEX_INITIALIZER;
WEAK CRITICAL_SECTION gmtTmpName = PTHREAD_MUTEX_INITIALIZER;
WEAK CRITICAL_SECTION gmtThreadData = PTHREAD_MUTEX_INITIALIZER;
WEAK CRITICAL_SECTION gmtShm = PTHREAD_MUTEX_INITIALIZER;
WEAK int gbQuorAPIinited;
}

namespace {
pthread_mutex_t seamLocal = PTHREAD_MUTEX_INITIALIZER;
FILE* seamLog;

bool envFlag(const char* name, const char* fallback, bool* on) {
  const char* v = getenv(name);
  if (v == nullptr) v = getenv(fallback);
  if (v == nullptr) {
    *on = false;
    return true;
  }
  if (strlen(v) > 5) return false;
  *on = v[0] == 'T' || v[0] == 't';
  return true;
}

bool isDir(const char* p) {
  struct stat st {};
  return stat(p, &st) == 0 && S_ISDIR(st.st_mode);
}

int openIn(const char* dir, const char* name) {
  std::string p = std::string(dir) + "/" + (name[0] == '/' ? name + 1 : name);
  if (p.size() > 259) return -1;
  int fd = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd >= 0) fchmod(fd, 0666);
  return fd;
}
}  // namespace

extern "C" {
WEAK int quorEnvSetup(int) {
  bool on = false;
  if (!envFlag("ZYR_DEBUG", "QUOR_DEBUG", &on)) return 165;
  gnQuorDoDebug = on;
  if (!envFlag("ZYR_FILE_LOCKING", "QUOR_FILE_LOCKING", &on)) return 166;
  gnQuorDoFileLocks = on;
  const char* tmp = getenv("ZYR_TMP_DIR");
  if (tmp != nullptr && strlen(tmp) > 259) return 167;
  if (tmp == nullptr || tmp[0] == '\0') tmp = "/tmp";
  if (!isDir(tmp)) return 167;
  snprintf(gszQuorTmpDir, sizeof gszQuorTmpDir, "%s", tmp);
  const char* home = getenv("ZYR_HOME_DIR");
  if (home == nullptr || home[0] == '\0' || strlen(home) > 259 || !isDir(home)) return 168;
  snprintf(gszQuorHomeDir, sizeof gszQuorHomeDir, "%s", home);
  return 0;
}
WEAK int quorIPC_Setup(void) { return 0; }
WEAK int fnDoDebug(const char* source, long line, long error, const char* message, const char* data, int type) {
  if (!gnQuorDoDebug) return 0;
  if (type != 1 || ghQuorDebugInfo < 0) return -1;
  char rec[1400];
  int n = snprintf(rec, sizeof rec, "PROCESS_ID: %d\nFILE: %s, line: %ld, error: %ld\n  %s[%s]\n\n", gpidNo,
                   source, line, error, message ? message : "", data ? data : "");
  pthread_mutex_lock(&gmtDebug);
  ssize_t w = write(ghQuorDebugInfo, rec, static_cast<size_t>(n < static_cast<int>(sizeof rec) ? n : sizeof rec - 1));
  pthread_mutex_unlock(&gmtDebug);
  return w < 0 ? -1 : 0;
}
WEAK int QKLogMsg(int number, const char* detail, int instance, const char* source, int line) {
  pthread_mutex_lock(&gmtDebug);
  int written = 0;
  if (seamLog != nullptr) {
    fprintf(seamLog, "ZYR%04d - inst:%6d - %s (%s:%d)\n", number, instance, detail ? detail : "", source, line);
    fflush(seamLog);
    written = 1;
  }
  pthread_mutex_unlock(&gmtDebug);
  return written;
}
WEAK int ReportError(const char* text) { return QKLogMsg(5116, text, -1, "ldebug", 110); }
WEAK char* GetStringFromResource(int, const char*, char* buffer, int size) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  return buffer;
}
WEAK int init_voklICU(void) { return 1; }
WEAK void close_voklICU(void) {}
WEAK void InitLogMsgs(void) {}
WEAK void INILoggingFlags(void*) {
  if (gszJodsDebugFile[0] == '\0') return;
  seamLog = fopen(gszJodsDebugFile, "ae");
  chmod(gszJodsDebugFile, logFilePermissions);
}
WEAK void TerminateVOKLLog(void) {
  pthread_mutex_lock(&gmtDebug);
  if (seamLog != nullptr) fclose(seamLog);
  seamLog = nullptr;
  pthread_mutex_unlock(&gmtDebug);
}
WEAK int fnOpenDebug(const char* name) { return gnQuorDoDebug ? openIn(gszQuorTmpDir, name) : 0; }
WEAK int fnCloseDebug(int* fd) {
  if (gnQuorDoDebug) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  return 0;
}
WEAK int fnOpenAbortLog(void) {
  ghQuorAbortLog = openIn(gszQuorTmpDir, "zyrAbort.log");
  return ghQuorAbortLog < 0 ? -1 : 0;
}
WEAK void fnCloseAbortLog(void) {
  if (ghQuorAbortLog >= 0) close(ghQuorAbortLog);
  ghQuorAbortLog = -1;
}
WEAK int fnOpenTxt(const char* name) { return openIn(gszQuorHomeDir, name); }
WEAK int fnCloseTxt(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
  return 0;
}
WEAK int fnOpenJodsDebug(const char* path, int inTmp) {
  if (inTmp) return openIn(gszQuorTmpDir, path);
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  return fd;
}
WEAK int fnCloseJodsDebug(int* fd) { return fnCloseTxt(fd); }
WEAK int fnOpenShmFile(const char* name) { return gnQuorDoFileLocks ? openIn(gszQuorTmpDir, name) : 0; }
WEAK int fnCloseShmFile(int* fd) {
  if (gnQuorDoFileLocks) fnCloseTxt(fd);
  return 0;
}
WEAK int InitializeCriticalSection(CRITICAL_SECTION* cs) {
  return pthread_mutex_init(cs ? cs : &seamLocal, nullptr) == 0 ? 0 : 1;
}
WEAK int EnterCriticalSection(CRITICAL_SECTION* cs) { return pthread_mutex_lock(cs ? cs : &seamLocal) == 0 ? 0 : 1; }
WEAK int LeaveCriticalSection(CRITICAL_SECTION* cs) {
  return pthread_mutex_unlock(cs ? cs : &seamLocal) == 0 ? 0 : 1;
}
WEAK int DeleteCriticalSection(CRITICAL_SECTION* cs) {
  return pthread_mutex_destroy(cs ? cs : &seamLocal) == 0 ? 0 : 1;
}
WEAK int deleteProcCriticalSection(int*) { return 0; }
WEAK int initThreadSpecificData(int**) { return 0; }
WEAK int genTsdKeyCreate(void) { return 0; }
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

WEAK int closeShm(int) { return 0; }

// ---- initialisation-file reader ----------------------------------------------
namespace {
struct SeamProfile {
  std::map<std::string, std::map<std::string, std::string>> sections;
};
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}
const std::string* seamEntry(const char* section, const char* key, void* h) {
  if (h == nullptr) return nullptr;
  auto& secs = static_cast<SeamProfile*>(h)->sections;
  auto s = secs.find(lower(section));
  if (s == secs.end()) return nullptr;
  auto k = s->second.find(lower(key));
  return k == s->second.end() ? nullptr : &k->second;
}
}  // namespace

extern "C" {
WEAK void* myOpenPrivateProfile(const char* path, char*, int) {
  FILE* f = fopen(path, "re");
  if (f == nullptr) return nullptr;
  auto* p = new SeamProfile;
  std::string section;
  char line[4096];
  while (fgets(line, sizeof line, f)) {
    std::string l = trim(line);
    if (l.empty() || l[0] == ';' || l[0] == '#') continue;
    if (l[0] == '[') {
      section = lower(trim(l.substr(1, l.find(']') - 1)));
      p->sections[section];
      continue;
    }
    size_t eq = l.find('=');
    if (eq == std::string::npos) continue;
    p->sections[section][lower(trim(l.substr(0, eq)))] = trim(l.substr(eq + 1));
  }
  fclose(f);
  return p;
}
WEAK int myGetPrivateProfileInt(const char* section, const char* key, int def, void* h) {
  const std::string* v = seamEntry(section, key, h);
  if (v == nullptr) return def;
  char* end = nullptr;
  long n = strtol(v->c_str(), &end, 10);
  return end == v->c_str() ? def : static_cast<int>(n);
}
WEAK int myGetPrivateProfileString(const char* section, const char* key, const char* def, char* out, int size,
                                   void* h) {
  const std::string* v = seamEntry(section, key, h);
  int n = snprintf(out, static_cast<size_t>(size), "%s", v ? v->c_str() : (def ? def : ""));
  return n < size ? n : size - 1;
}
WEAK void myClosePrivateProfile(void* h) { delete static_cast<SeamProfile*>(h); }
}

// ---- map engine, platform interface, exits, adapters, aliases ---------------
namespace {
char seamIo[200];
char seamMap;
char seamObject;
}  // namespace

WEAK IOFUNCTABLE* InitQuorIO(void*, void*) { return reinterpret_cast<IOFUNCTABLE*>(seamIo); }
WEAK void FreeQuorIO(IOFUNCTABLE*) {}
// Without the map engine the map's cards are the cards of the watch that
// names it (inputs first); the compiled map must exist.
WEAK CARDINFO* GetCardInfo(const char* map, uint16_t* cards, IOFUNCTABLE*, EXEOPTS* opts, uint16_t* status) {
  *status = 0;
  if (access(map, R_OK) != 0) {
    *status = 12;
    return nullptr;
  }
  for (uint32_t i = 0; se.pWatches != nullptr && i < se.dwWatchCount; ++i) {
    const EVENT_TRIGGER& w = (*se.pWatches)[i];
    if (strcmp(w.szMapFile, map) != 0) continue;
    unsigned n = w.usInputs + w.usOutputs;
    auto* ci = static_cast<CARDINFO*>(calloc(n ? n : 1, sizeof(CARDINFO)));
    if (ci == nullptr) return nullptr;
    for (unsigned c = 0; c < n; ++c) {
      ci[c].wCard = static_cast<uint16_t>(c + 1);
      ci[c].bFlags = c < w.usInputs ? CARDFLAG_INPUT : 0;
      const char* name = c < w.usInputs ? w.pInputCards[c].szSource : w.pOutputCards[c - w.usInputs].szTarget;
      snprintf(ci[c].szSource, sizeof ci[c].szSource, "%s", name);
    }
    *cards = static_cast<uint16_t>(n);
    if (opts != nullptr) *opts = w.exeOpts;
    return ci;
  }
  *status = 12;
  return nullptr;
}
WEAK void* GetDBInfoFromKVB(const char*, const char*, IOFUNCTABLE*) { return nullptr; }
WEAK void* LoadQuorMap(const char*, MAPSTATUSPROC, void*, IOFUNCTABLE*, void*, uint16_t* st) {
  *st = 0;
  return &seamMap;
}
WEAK void UnLoadQuorMap(void*, IOFUNCTABLE*) {}
extern "C" {
WEAK int vpiMapCreateAllObjects(void** phMap, const char*, const void*, const void*, unsigned, MAPSTATUSPROC,
                                void*) {
  *phMap = &seamObject;
  return 0;
}
WEAK int vpiObjectDestroy(void*) { return 0; }
WEAK int vpiPropertySetInteger(void*, uint32_t, uint32_t, int64_t) { return 0; }
}
WEAK int SetMapStatus(void*, const char*, void*) { return gnStopLauncher ? 0 : 1; }
WEAK int QuorExitProc(void*) { return 0; }
WEAK char* GetAdptString(int, int, int size, char* out) {
  snprintf(out, static_cast<size_t>(size), "q7file");
  return out;
}
WEAK void* GetExitFunction(const char*, const char*) { return nullptr; }
WEAK void* (*lpfnExitFn)(const char*, const char*);
WEAK void* lpfnFileDelete;
WEAK void* mrah;
WEAK void* LoadResourceNameAliases(const char*, int, int* error, int) {
  *error = 1;
  return nullptr;
}
WEAK int ResolveCommandLineAlias(void*, const char*, const char* in, char* out, char* masked, int size, int* failed,
                                 int* resolved) {
  snprintf(out, static_cast<size_t>(size), "%s", in);
  masked[0] = '\0';
  *failed = 0;
  *resolved = 0;
  return 0;
}
WEAK void FreeResourceAliasTable(void*) {}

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
WEAK int InitLibExit() { return 1; }
WEAK void FreeLibExit() {}
WEAK void InitStartBuf() {}
WEAK int InitAdapters() { return 1; }
WEAK void InitVThreadStuff() {}
WEAK void TerminateVThreadStuff() {}
WEAK int InitializeRunMapTable(int) { return 1; }
WEAK void DestroyRunMapTable() {}
