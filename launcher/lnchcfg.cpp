// Launcher configuration: ZYR_HOME_DIR, the initialisation file and the
// command line.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lnchglob.h"

namespace {
constexpr const char* kSrc = "lnchcfg";
constexpr const char* kLauncher = "Launcher";
constexpr const char* kQ7File = "Q7File";
char gProfWork[1024];

void copyText(char* out, size_t size, const std::string& s) { snprintf(out, size, "%s", s.c_str()); }

// A name that starts with a quote runs to the next single quote (two quotes
// stand for one); any other name runs to the next white space.  `p` points
// at the start of the name; returns the position after it.
const char* takeName(const char* p, std::string* out) {
  out->clear();
  if (*p == '\'') {
    ++p;
    while (*p) {
      if (*p == '\'') {
        if (p[1] == '\'') {
          out->push_back('\'');
          p += 2;
          continue;
        }
        ++p;
        break;
      }
      out->push_back(*p++);
    }
    return p;
  }
  while (*p && !isspace(static_cast<unsigned char>(*p))) out->push_back(*p++);
  return p;
}

// Up to `maxDigits` decimal digits; false when there is none.
bool takeNumber(const char*& p, int maxDigits, long* value) {
  long v = 0;
  int n = 0;
  while (n < maxDigits && isdigit(static_cast<unsigned char>(*p))) {
    v = v * 10 + (*p++ - '0');
    ++n;
  }
  *value = v;
  return n > 0;
}

// The launcher-log options of `text`: the letters up to the first '=', and
// when a file name follows the '=', "=" and the name (placed in the home
// directory when `inHome` and the name has no '/').
std::string llogOptions(std::string text, bool inHome) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  size_t eq = text.find('=');
  if (eq == std::string::npos) return text;
  std::string letters = text.substr(0, eq);
  std::string file = text.substr(eq + 1);
  if (inHome && file.find('/') == std::string::npos) file = std::string(gszQuorHomeDir) + "/" + file;
  return letters + "=" + file;
}

bool appendZpf(const std::string& name) {
  auto* grown = static_cast<ZPFNAME*>(realloc(pszZPF, sizeof(ZPFNAME) * (nNumZPFs + 1)));
  if (grown == nullptr) return false;
  pszZPF = grown;
  if (name.size() >= sizeof(ZPFNAME)) {
    // Too long for its buffer: keep it out of the list and let the reader
    // refuse the start-up instead of opening a cut name.
    ++gnZpfNamesTooLong;
    fnDoDebug(kSrc, __LINE__, 0, "System-file name too long: ", name.c_str(), 1);
    return true;
  }
  copyText(pszZPF[nNumZPFs], sizeof(ZPFNAME), name);
  ++nNumZPFs;
  return true;
}
}  // namespace

char szINIfile[262];
// Read by the message log (declared with it).
char gszJodsDebugFile[260];
mode_t logFilePermissions;
void* ghProf;
int gbDebug1, gbDebug2, gbDebug3, gbDebug4, gbDebug5, gbDebug6;
int bdebugResmgrConmgr;
int gnMaxThreads = 80;
unsigned gdwPauseTimeout = 5000;
int gnTriggerTime = 1;
char gszLLogOptions[520];
int nInitPendingHigh, nInitPendingLow, bInitPendingMet;
int gnDirmonScanDelay = 300;
int gnWatchMaxThreads;
int gnDisableMaxThreads;
char szResNameCfgFile[262];
char szQ7FileJournalDir[262];
int bJournalQ7File;
char szQ7FileLog[262];
unsigned dwMaxFileLoop = 25, dwWatchDirSleep = 50, dwDirScanWaitTime = 50;
unsigned dwInitPendingIdleMS = 1;
int bMapAdapterTraceOff;
int dwRunMapTableMax;
int gbUseRunMapCache = 1;
int bglobalRM;
uint16_t portnoMP, portnoMonMP, portnoCtrlMP = 2224;
ZPFNAME* pszZPF;
int nNumZPFs;
int gnZpfNamesTooLong;
char gszBadOption[64];

void lnchResetSettings() {
  szINIfile[0] = '\0';
  if (ghProf != nullptr) myClosePrivateProfile(ghProf);
  ghProf = nullptr;
  logFilePermissions = 0;
  gbDebug1 = gbDebug2 = gbDebug3 = gbDebug4 = gbDebug5 = gbDebug6 = 0;
  bdebugResmgrConmgr = 0;
  gnMaxThreads = 80;
  gdwPauseTimeout = 5000;
  gnTriggerTime = 1;
  gszLLogOptions[0] = '\0';
  nInitPendingHigh = nInitPendingLow = bInitPendingMet = 0;
  gnDirmonScanDelay = 300;
  gnWatchMaxThreads = gnDisableMaxThreads = 0;
  szResNameCfgFile[0] = szQ7FileJournalDir[0] = '\0';
  bJournalQ7File = 0;
  gszJodsDebugFile[0] = szQ7FileLog[0] = '\0';
  dwMaxFileLoop = 25;
  dwWatchDirSleep = dwDirScanWaitTime = 50;
  dwInitPendingIdleMS = 1;
  bMapAdapterTraceOff = 0;
  dwRunMapTableMax = 0;
  gbUseRunMapCache = 1;
  bglobalRM = 0;
  portnoMP = portnoMonMP = 0;
  portnoCtrlMP = 2224;
  free(pszZPF);
  pszZPF = nullptr;
  nNumZPFs = 0;
  gnZpfNamesTooLong = 0;
  gszBadOption[0] = '\0';
}

int gnIniErrno;
char gszIniError[256];

namespace {
// Every key of the sections the launcher reads, and whether its value is a
// number (a decimal number; LogFilePermissions an octal one).
enum KeyKind { kText, kNumber, kOctal };
struct KnownKey {
  const char* section;
  const char* key;
  KeyKind kind;
};
constexpr KnownKey kKnownKeys[] = {
    {"Launcher", "LogFilePermissions", kOctal}, {"Launcher", "Debug1", kNumber},
    {"Launcher", "Debug2", kNumber},            {"Launcher", "Debug3", kNumber},
    {"Launcher", "Debug4", kNumber},            {"Launcher", "Debug5", kNumber},
    {"Launcher", "Debug6", kNumber},            {"Launcher", "MaxThreads", kNumber},
    {"Launcher", "PauseTimeout", kNumber},      {"Launcher", "TriggerTime", kNumber},
    {"Launcher", "LauncherLog", kText},         {"Launcher", "InitPendingHigh", kNumber},
    {"Launcher", "InitPendingLow", kNumber},    {"Launcher", "DirmonScanDelay", kNumber},
    {"Launcher", "WatchMaxThreads", kNumber},   {"Launcher", "DisableMaxThreads", kNumber},
    {"Launcher", "ResourceCfgFile", kText},     {"Launcher", "DebugLog", kText},
    {"Launcher", "InitPendingIdleMS", kNumber}, {"Launcher", "MapAdapterTraceOff", kNumber},
    {"Launcher", "RunMapCacheMaxNum", kNumber}, {"Launcher", "ListenAddress", kText},
    {"Launcher", "StatusFifo", kNumber},
    {"Resource Manager", "TriggerSpoolDir", kText},
    {"Q7File", "Journaling", kText},            {"Q7File", "Logging", kText},
    {"Q7File", "FileListenCount", kNumber},     {"Q7File", "ListenSleepTime", kNumber},
    {"Q7File", "DirScanWaitTime", kNumber},
};
// The logging flags of each of these sections, and the resource manager's
// debug keys Debug0 to Debug9.
constexpr const char* kLogKeys[] = {"LogTrace", "LogDebug", "LogInfo", "LogWarning", "LogError", "LogFatal"};
constexpr const char* kSections[] = {"Launcher", "Resource Manager", "Connections Manager", "Q7File"};

bool sameName(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

bool isDecimal(const char* v, bool octal) {
  const char* p = v;
  if (!octal && (*p == '-' || *p == '+')) ++p;
  if (*p == '\0') return false;
  for (; *p; ++p)
    if (!isdigit(static_cast<unsigned char>(*p)) || (octal && *p > '7')) return false;
  return true;
}

const KnownKey* findKey(const char* section, const char* key) {
  static KnownKey found;
  for (const KnownKey& k : kKnownKeys)
    if (sameName(k.section, section) && sameName(k.key, key)) return &k;
  for (const char* s : kSections)
    for (const char* l : kLogKeys)
      if (sameName(s, section) && sameName(l, key)) return &(found = KnownKey{s, l, kNumber});
  if (sameName(section, "Resource Manager") && strncasecmp(key, "Debug", 5) == 0 && key[5] >= '0' &&
      key[5] <= '9' && key[6] == '\0')
    return &(found = KnownKey{"Resource Manager", "Debug", kNumber});
  return nullptr;
}

void checkEntry(const char* section, const char* key, const char* value, int line, void*) {
  bool knownSection = false;
  for (const char* s : kSections) knownSection = knownSection || sameName(s, section);
  char text[700];
  if (key == nullptr) {
    if (knownSection) return;
    snprintf(text, sizeof text, "%s line %d: section [%s] is not read by the launcher", szINIfile, line,
             section);
    QKLogMsg(3103, text, -1, kSrc, __LINE__);
    return;
  }
  if (!knownSection) return;  // the section was reported at its header
  const KnownKey* k = findKey(section, key);
  if (k == nullptr) {
    snprintf(text, sizeof text, "%s line %d: %s=%s in [%s] is not a setting the launcher knows", szINIfile, line,
             key, value, section);
    QKLogMsg(3103, text, -1, kSrc, __LINE__);
  } else if (k->kind != kText && !isDecimal(value, k->kind == kOctal)) {
    snprintf(text, sizeof text, "%s line %d: %s=%s in [%s] is not %s", szINIfile, line, key,
             value, section, k->kind == kOctal ? "an octal number" : "a number");
    QKLogMsg(3104, text, -1, kSrc, __LINE__);
  }
}
}  // namespace

void lnchCheckSettings(void* profile) { myEnumPrivateProfile(profile, checkEntry, nullptr); }

int logLauncherConfigParams(int x) { return x; }

const char* lnchUsage() {
  return "usage: launcher [option ...] [system-file ...]\n"
         "Runs the watches of the system files named, by default of every *.zpf in\n"
         "$ZYR_HOME_DIR/systems, until SIGTERM, SIGUSR1 or SIGHUP stops it.\n"
         "  -N=FILE       initialisation file (default $ZYR_HOME_DIR/config/zyr.ini)\n"
         "  -S[S][,M[,C]] status, monitor and control ports (default 2225, 2226,\n"
         "                2224); a control port left out is chosen by the system\n"
         "  -M<n>         most maps running at once (MaxThreads)\n"
         "  -T<n>         seconds an arriving file stays unchanged before it fires,\n"
         "                at most 60 (TriggerTime)\n"
         "  -D<1-6>[=FILE] debug categories; =FILE names the message log (DebugLog)\n"
         "  -L<opts>[=FILE] launcher-log options and file (LauncherLog)\n"
         "  -C<file>      resource-name alias file (ResourceCfgFile)\n"
         "  -G            global resource manager\n"
         "  -P<n>         pause time-out in ms (PauseTimeout; read by nothing)\n"
         "  -?, --help    this text\n"
         "Environment: ZYR_HOME_DIR (required), ZYR_TMP_DIR (default /tmp),\n"
         "ZYR_DEBUG, ZYR_FILE_LOCKING. A system file whose name begins with '-' is\n"
         "given as ./-name or quoted: '-name'.\n";
}

int lnchWantsHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-?") == 0 || strcmp(argv[i], "-h") == 0) return 1;
  return 0;
}

void GetINIfile(const char* commandLine, char* nameOut) {
  nameOut[0] = '\0';
  if (commandLine == nullptr) return;
  const char* p = strstr(commandLine, "-N=");
  if (p == nullptr) p = strstr(commandLine, "-n=");
  if (p == nullptr) return;
  std::string name;
  takeName(p + 3, &name);
  copyText(nameOut, sizeof szINIfile, name);
}

int loadSettingsFromConfig() {
  nInitPendingHigh = nInitPendingLow = bInitPendingMet = 0;
  const char* home = getenv("ZYR_HOME_DIR");
  if (home == nullptr) {
    fputs("Fatal error: ZYR_HOME_DIR not set\n", stderr);
    fflush(stderr);
    return -1;
  }
  snprintf(gszQuorHomeDir, sizeof gszQuorHomeDir, "%s", home);

  gbDebug1 = gbDebug2 = gbDebug3 = gbDebug4 = gbDebug5 = gbDebug6 = 0;
  bdebugResmgrConmgr = 0;
  gdwPauseTimeout = 5000;
  gnTriggerTime = 1;
  gnDisableMaxThreads = 0;
  gnWatchMaxThreads = 0;
  gnDirmonScanDelay = 300;
  gnMaxThreads = 80;

  if (szINIfile[0] == '\0') copyText(szINIfile, sizeof szINIfile, std::string(gszQuorHomeDir) + "/config/zyr.ini");
  errno = 0;
  gnIniErrno = 0;
  ghProf = myOpenPrivateProfile(szINIfile, gProfWork, sizeof gProfWork);
  if (ghProf == nullptr) {
    gnIniErrno = errno != 0 ? errno : ENOENT;
    copyText(gszIniError, sizeof gszIniError, myPrivateProfileError());
    gnWatchMaxThreads = gnMaxThreads;
    return -1;
  }

  int rm = 0;
  for (int i = 0; i <= 9 && rm == 0; ++i) {
    char key[16];
    snprintf(key, sizeof key, "Debug%d", i);
    rm = myGetPrivateProfileInt("Resource Manager", key, rm, ghProf);
  }
  bdebugResmgrConmgr = rm;

  char perm[30] = "";
  myGetPrivateProfileString(kLauncher, "LogFilePermissions", "", perm, sizeof perm, ghProf);
  long mode = strtol(perm, nullptr, 8);
  // Only the permission bits: a set-id or sticky bit on a log file is never
  // what an operator means.
  logFilePermissions = mode < 0400 ? QLOG_FILE_MODE : static_cast<mode_t>(mode & 0777);

  InitLogMsgs();

  int* debug[] = {&gbDebug1, &gbDebug2, &gbDebug3, &gbDebug4, &gbDebug5, &gbDebug6};
  for (int i = 0; i < 6; ++i) {
    char key[16];
    snprintf(key, sizeof key, "Debug%d", i + 1);
    *debug[i] = myGetPrivateProfileInt(kLauncher, key, *debug[i], ghProf);
  }
  gnMaxThreads = myGetPrivateProfileInt(kLauncher, "MaxThreads", gnMaxThreads, ghProf);
  gdwPauseTimeout = static_cast<unsigned>(
      myGetPrivateProfileInt(kLauncher, "PauseTimeout", static_cast<int>(gdwPauseTimeout), ghProf));
  gnTriggerTime = myGetPrivateProfileInt(kLauncher, "TriggerTime", gnTriggerTime, ghProf);

  char llog[262] = "";
  myGetPrivateProfileString(kLauncher, "LauncherLog", "", llog, sizeof llog, ghProf);
  copyText(gszLLogOptions, sizeof gszLLogOptions, llogOptions(llog, true));
  LLogInit(gszLLogOptions, 1);

  nInitPendingHigh = myGetPrivateProfileInt(kLauncher, "InitPendingHigh", nInitPendingHigh, ghProf);
  nInitPendingLow = myGetPrivateProfileInt(kLauncher, "InitPendingLow", nInitPendingLow, ghProf);
  gnDirmonScanDelay = myGetPrivateProfileInt(kLauncher, "DirmonScanDelay", gnDirmonScanDelay, ghProf);
  gnWatchMaxThreads = myGetPrivateProfileInt(kLauncher, "WatchMaxThreads", gnWatchMaxThreads, ghProf);
  gnDisableMaxThreads = myGetPrivateProfileInt(kLauncher, "DisableMaxThreads", gnDisableMaxThreads, ghProf);
  myGetPrivateProfileString(kLauncher, "ResourceCfgFile", "", szResNameCfgFile, 262, ghProf);
  myGetPrivateProfileString(kQ7File, "Journaling", "", szQ7FileJournalDir, 262, ghProf);
  bJournalQ7File = szQ7FileJournalDir[0] != '\0';
  myGetPrivateProfileString(kLauncher, "DebugLog", "", gszJodsDebugFile, 260, ghProf);
  myGetPrivateProfileString(kQ7File, "Logging", "", szQ7FileLog, 262, ghProf);
  dwMaxFileLoop = static_cast<unsigned>(myGetPrivateProfileInt(kQ7File, "FileListenCount", 25, ghProf));
  dwWatchDirSleep = static_cast<unsigned>(myGetPrivateProfileInt(kQ7File, "ListenSleepTime", 50, ghProf));
  dwDirScanWaitTime = static_cast<unsigned>(myGetPrivateProfileInt(kQ7File, "DirScanWaitTime", 50, ghProf));
  int idle = myGetPrivateProfileInt(kLauncher, "InitPendingIdleMS", 1, ghProf);
  dwInitPendingIdleMS = (idle < 0 || idle > 10000) ? 10000u : static_cast<unsigned>(idle);
  bMapAdapterTraceOff = myGetPrivateProfileInt(kLauncher, "MapAdapterTraceOff", 0, ghProf);
  dwRunMapTableMax = myGetPrivateProfileInt(kLauncher, "RunMapCacheMaxNum", 0, ghProf);
  gbUseRunMapCache = dwRunMapTableMax != -1;
  if (gnWatchMaxThreads == 0) {
    gnWatchMaxThreads = gnMaxThreads;
    gnDisableMaxThreads = 0;
  }
  return 0;
}

int GetCommandLineFlags(const char* text) {
  bglobalRM = 0;
  portnoCtrlMP = 2224;
  nNumZPFs = 0;
  gnZpfNamesTooLong = 0;
  gszBadOption[0] = '\0';
  if (text == nullptr) return 1;
  const char* p = text;
  std::string name;
  while (*p) {
    if (isspace(static_cast<unsigned char>(*p))) {
      ++p;
      continue;
    }
    if (*p != '-') {
      p = takeName(p, &name);
      if (!appendZpf(name)) return 0;
      continue;
    }
    ++p;  // the '-'
    if (*p == '\0' || isspace(static_cast<unsigned char>(*p))) continue;
    char letter = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    const char* arg = p + 1;
    long v = 0;
    switch (letter) {
      case 'C':
        p = takeName(arg, &name);
        copyText(szResNameCfgFile, sizeof szResNameCfgFile, name);
        continue;
      case 'D': {
        int* debug[] = {&gbDebug1, &gbDebug2, &gbDebug3, &gbDebug4, &gbDebug5, &gbDebug6};
        p = arg;
        while (*p && !isspace(static_cast<unsigned char>(*p))) {
          if (*p == '=') {
            p = takeName(p + 1, &name);
            copyText(gszJodsDebugFile, sizeof gszJodsDebugFile, "/" + name);
            break;
          }
          if (*p >= '1' && *p <= '6') *debug[*p - '1'] = 1;
          ++p;
        }
        continue;
      }
      case 'G':
        bglobalRM = 1;
        break;
      case 'L': {
        std::string opts;
        p = arg;
        while (*p && *p != '=' && !isspace(static_cast<unsigned char>(*p))) opts.push_back(*p++);
        if (*p == '=') {
          p = takeName(p + 1, &name);
          opts += "=" + name;
        }
        copyText(gszLLogOptions, sizeof gszLLogOptions, opts);
        LLogInit(gszLLogOptions, 0);
        continue;
      }
      case 'M':
        p = arg;
        if (takeNumber(p, 4, &v)) gnMaxThreads = static_cast<int>(v);
        break;
      case 'N':
        p = takeName(arg, &name);
        continue;
      case 'P':
        p = arg;
        if (takeNumber(p, 4, &v)) gdwPauseTimeout = static_cast<unsigned>(v);
        break;
      case 'S': {
        portnoMP = portnoMonMP = portnoCtrlMP = 0;
        uint16_t* ports[] = {&portnoMP, &portnoMonMP, &portnoCtrlMP};
        p = arg;
        for (int i = 0; i < 3; ++i) {
          if (takeNumber(p, 6, &v)) {
            // A number beyond the port range is not a port: leave it to the
            // system's choice rather than a wrapped-around number.
            *ports[i] = v <= 65535 ? static_cast<uint16_t>(v) : 0;
          }
          if (*p != ',') break;
          ++p;
        }
        break;
      }
      case 'T':
        p = arg;
        if (takeNumber(p, 4, &v)) gnTriggerTime = static_cast<int>(v);
        if (gnTriggerTime > 60) gnTriggerTime = 60;
        break;
      default: {
        // Not an option: refused (a system file whose name begins with '-'
        // is given quoted, '-name', or as ./-name).
        std::string word = "-";
        for (const char* q = p; *q && !isspace(static_cast<unsigned char>(*q)); ++q) word.push_back(*q);
        copyText(gszBadOption, sizeof gszBadOption, word);
        return -1;
      }
    }
    // Whatever else stands in the option's word is not read.
    while (*p && !isspace(static_cast<unsigned char>(*p))) ++p;
  }
  return 1;
}
