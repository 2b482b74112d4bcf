// Launcher configuration: ZYR_HOME_DIR, the initialisation file and the
// command line.
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lnchglob.h"
#include "lnchsock.h"
#include "quorrun.h"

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

// The decimal number at `p` (at most 999999999: more digits keep that
// value), up to the first character that is not a digit; false when there
// is no digit.
bool takeNumber(const char*& p, long* value) {
  long v = 0;
  int n = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); ++p, ++n)
    if (v <= 99999999) v = v * 10 + (*p - '0');
    else v = 999999999;
  *value = v;
  return n > 0;
}

bool endOfWord(const char* p) { return *p == '\0' || isspace(static_cast<unsigned char>(*p)); }

// The option's word, from its '-', for messages.
std::string optionWord(const char* letter) {
  std::string word = "-";
  for (const char* q = letter; !endOfWord(q); ++q) word.push_back(*q);
  return word;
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
char gszBadOptionWhy[200];

namespace {
// Settings the command line gave: the initialisation file's value of them
// is not used.
int gbMaxThreadsGiven, gbPauseTimeoutGiven, gbTriggerTimeGiven;
// WatchMaxThreads was not set and follows MaxThreads.
int gbWatchMaxFollows;
// What the command line said of its values (warnings), for the report.
std::vector<std::string> gOptionWarnings;
}  // namespace

void lnchResetSettings() {
  szINIfile[0] = '\0';
  if (ghProf != nullptr) myClosePrivateProfile(ghProf);
  ghProf = nullptr;
  logFilePermissions = 0;
  gbDebug1 = gbDebug2 = gbDebug3 = gbDebug4 = gbDebug5 = gbDebug6 = 0;
  bdebugResmgrConmgr = 0;
  gnMaxThreads = 80;
  gdwPauseTimeout = 5000;
  gnStopGraceSeconds = 10;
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
  gszBadOption[0] = gszBadOptionWhy[0] = '\0';
  gbMaxThreadsGiven = gbPauseTimeoutGiven = gbTriggerTimeGiven = gbWatchMaxFollows = 0;
  gOptionWarnings.clear();
}

int gnIniErrno;
char gszIniError[256];

namespace {
// Every key of the sections the launcher reads, whether its value is a
// number (a decimal number; LogFilePermissions an octal one) and the range
// of a number.  A value outside its range is clamped to it, with warning
// 3104 naming the key; a value below the range of a key marked kRefuse
// would leave the launcher unable to run any map and refuses the start.
enum KeyKind { kText, kNumber, kOctal };
enum BelowRange { kClamp, kRefuse };
constexpr long kNoValue = LONG_MIN;
constexpr const char* kNoPolling =
    "the resource manager is told of arriving files by the system and needs no polling settings";
struct KnownKey {
  const char* section;
  const char* key;
  KeyKind kind;
  long lo = 0, hi = 0;
  BelowRange below = kClamp;
  long lowTo = kNoValue;           // the value taken below the range, when not `lo`
  bool offAndDefault = false;      // -1 and 0 are taken too (the run-map cache)
  const char* unused = nullptr;    // why the key is accepted and has no effect
  const int* given = nullptr;      // set when the command line gave the value
  const char* refusal = nullptr;   // what a value below the range would do
};
const KnownKey kKnownKeys[] = {
    {"Launcher", "LogFilePermissions", kOctal, 0400, 0777},
    {"Launcher", "Debug1", kNumber, 0, 1},
    {"Launcher", "Debug2", kNumber, 0, 1},
    {"Launcher", "Debug3", kNumber, 0, 1},
    {"Launcher", "Debug4", kNumber, 0, 1},
    {"Launcher", "Debug5", kNumber, 0, 1},
    {"Launcher", "Debug6", kNumber, 0, 1},
    {"Launcher", "MaxThreads", kNumber, 1, 9999, kRefuse, kNoValue, false, nullptr, &gbMaxThreadsGiven,
     "no map could ever run"},
    {"Launcher", "PauseTimeout", kNumber, 0, INT_MAX, kClamp, kNoValue, false, nullptr, &gbPauseTimeoutGiven},
    {"Launcher", "TriggerTime", kNumber, 0, 86400, kClamp, kNoValue, false, nullptr, &gbTriggerTimeGiven},
    {"Launcher", "LauncherLog", kText},
    {"Launcher", "InitPendingHigh", kNumber, 0, INT_MAX},
    {"Launcher", "InitPendingLow", kNumber, 0, INT_MAX},
    {"Launcher", "DirmonScanDelay", kNumber, 0, 60000},
    {"Launcher", "WatchMaxThreads", kNumber, 0, 9999, kRefuse, kNoValue, false, nullptr, nullptr,
     "no watch could ever run a map"},
    {"Launcher", "DisableMaxThreads", kNumber, 0, 1},
    {"Launcher", "ResourceCfgFile", kText},
    {"Launcher", "DebugLog", kText},
    {"Launcher", "InitPendingIdleMS", kNumber, 0, 10000, kClamp, 10000},
    {"Launcher", "MapAdapterTraceOff", kNumber, 0, 1},
    {"Launcher", "RunMapCacheMaxNum", kNumber, 10, 10000, kClamp, 10, true},
    {"Launcher", "ListenAddress", kText},
    {"Launcher", "StatusFifo", kNumber, 0, 1},
    {"Launcher", "StopGraceSeconds", kNumber, 0, 3600},
    {"Resource Manager", "TriggerSpoolDir", kText},
    {"Q7File", "Journaling", kText},
    {"Q7File", "Logging", kText, 0, 0, kClamp, kNoValue, false, "nothing in this system writes a file-adapter log"},
    {"Q7File", "FileListenCount", kNumber, 0, INT_MAX, kClamp, kNoValue, false, kNoPolling},
    {"Q7File", "ListenSleepTime", kNumber, 0, INT_MAX, kClamp, kNoValue, false, kNoPolling},
    {"Q7File", "DirScanWaitTime", kNumber, 0, INT_MAX, kClamp, kNoValue, false, kNoPolling},
};
// The logging flags of each of these sections (0 or 1), and the resource
// manager's debug keys Debug0 to Debug9.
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
  static thread_local KnownKey found;
  for (const KnownKey& k : kKnownKeys)
    if (sameName(k.section, section) && sameName(k.key, key)) return &k;
  for (const char* s : kSections)
    for (const char* l : kLogKeys)
      if (sameName(s, section) && sameName(l, key)) {
        found = KnownKey{s, l, kNumber, 0, 1};
        // Nothing reads logging flags of the file adapter's section.
        if (sameName(s, "Q7File")) found.unused = "the file adapter here keeps no log of its own";
        return &found;
      }
  if (sameName(section, "Resource Manager") && strncasecmp(key, "Debug", 5) == 0 && key[5] >= '0' &&
      key[5] <= '9' && key[6] == '\0')
    return &(found = KnownKey{"Resource Manager", "Debug", kNumber, 0, INT_MAX});
  return nullptr;
}

// The value a number of the file stands for once its range is applied (a
// value that refuses the start is kept as it is).
long applyRange(const KnownKey& k, long v) {
  if (k.offAndDefault && (v == -1 || v == 0)) return v;
  if (v < k.lo) return k.below == kRefuse ? v : k.lowTo != kNoValue ? k.lowTo : k.lo;
  if (v > k.hi) return k.hi;
  return v;
}

// A number of the initialisation file, within its range.
int rangedInt(const char* section, const char* key, int defaultValue) {
  const int v = myGetPrivateProfileInt(section, key, defaultValue, ghProf);
  const KnownKey* k = findKey(section, key);
  return k != nullptr ? static_cast<int>(applyRange(*k, v)) : v;
}

// The mode of LogFilePermissions: an octal number, only its permission bits
// (a set-id or sticky bit on a log file is never what an operator means);
// below octal 400 (also an empty or non-numeric text) QLOG_FILE_MODE.
mode_t permissionsOf(const char* text) {
  long mode = strtol(text, nullptr, 8);
  return mode < 0400 ? QLOG_FILE_MODE : static_cast<mode_t>(mode & 0777);
}

// What the report of the settings found: warnings and refusals, each said
// on standard error and in the message log.
struct Report {
  int refusals = 0;
  // Once on the standard error: the message log there says it already.
  void warn(int number, const std::string& text) { QKLogWarning(number, text.c_str(), -1, kSrc, __LINE__); }
  void refuse(const std::string& text) {
    if (QKLogMsg(5125, text.c_str(), -1, kSrc, __LINE__) == 0 || !gbMessageLogOnStderr)
      fprintf(stderr, "launcher: %s\n", text.c_str());
    ++refusals;
  }
};

struct CheckState {
  Report* report;
  void* profile;
  struct Seen {
    std::string id;  // section and key, in lower case
    int line;
    std::string key, value;
  };
  std::vector<Seen> seen;  // the entries looked at

  int lowLine = 0;                // of InitPendingLow
};

std::string where(int line, const char* key, const char* value, const char* section) {
  char text[700];
  snprintf(text, sizeof text, "%s line %d: %s=%s in [%s]", szINIfile, line, key, value, section);
  return text;
}

// MaxThreads below 1 is no limit of its own when DisableMaxThreads makes
// the limit watches x WatchMaxThreads + 1.
bool limitFromWatches(const KnownKey& k, void* profile) {
  return sameName(k.key, "MaxThreads") && myGetPrivateProfileInt(kLauncher, "DisableMaxThreads", 0, profile) != 0 &&
         myGetPrivateProfileInt(kLauncher, "WatchMaxThreads", 0, profile) > 0;
}

void checkNumber(CheckState* st, const KnownKey& k, const char* section, const char* key, const char* value,
                 int line) {
  Report* r = st->report;
  const std::string at = where(line, key, value, section);
  if (k.kind == kOctal) {
    const mode_t used = permissionsOf(value);
    char mode[16];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(used));
    const long given = strtol(value, nullptr, 8);
    if (!isDecimal(value, true))
      r->warn(3104, at + " is not an octal number: " + mode + " is used");
    else if (given < k.lo)
      r->warn(3104, at + " is below 400: " + mode + " is used");
    else if (given > k.hi)
      r->warn(3104, at + " is more than permission bits: " + mode + " is used");
    return;
  }
  const int raw = myGetPrivateProfileInt(section, key, INT_MIN, st->profile);
  if (!isDecimal(value, false)) {
    r->warn(3104, at + " is not a number: " +
                      (raw == INT_MIN ? std::string("its default is used")
                                      : std::to_string(applyRange(k, raw)) + " is used"));
    return;
  }
  if (k.given != nullptr && *k.given) return;  // the command line's value is used
  if (raw < k.lo && k.below == kRefuse && !limitFromWatches(k, st->profile)) {
    r->refuse(at + " is below " + std::to_string(k.lo) + ": " + k.refusal);
    return;
  }
  const long used = applyRange(k, raw);
  if (used == raw) return;
  const bool above = raw > k.hi;
  r->warn(3104, at + " is " + (above ? "above " + std::to_string(k.hi) : "below " + std::to_string(k.lo)) +
                    ": " + std::to_string(used) + " is used");
}

void checkEntry(const char* section, const char* key, const char* value, int line, void* context) {
  auto* st = static_cast<CheckState*>(context);
  bool knownSection = false;
  for (const char* s : kSections) knownSection = knownSection || sameName(s, section);
  char text[700];
  if (key == nullptr) {
    if (knownSection) return;
    snprintf(text, sizeof text, "%s line %d: section [%s] is not read by the launcher", szINIfile, line,
             section);
    st->report->warn(3103, text);
    return;
  }
  if (!knownSection) return;  // the section was reported at its header
  const KnownKey* k = findKey(section, key);
  if (k == nullptr) {
    snprintf(text, sizeof text, "%s line %d: %s=%s in [%s] is not a setting the launcher knows", szINIfile, line,
             key, value, section);
    st->report->warn(3103, text);
    return;
  }
  // The reader takes the first entry of a key, also from a second section
  // of the same name: a later one is told and not looked at.
  std::string id = std::string(section) + "\n" + key;
  for (char& c : id) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (const CheckState::Seen& s : st->seen)
    if (s.id == id) {
      st->report->warn(3131, where(line, key, value, section) + " is given again and not used: " + s.key + "=" +
                                 s.value + " of line " + std::to_string(s.line) + " holds");
      return;
    }
  st->seen.push_back(CheckState::Seen{id, line, key, value});
  if (sameName(key, "InitPendingLow") && sameName(section, "Launcher")) st->lowLine = line;
  if (k->unused != nullptr) {
    st->report->warn(3122, where(line, key, value, section) + " is accepted and has no effect: " + k->unused);
    return;
  }
  if (k->kind != kText) checkNumber(st, *k, section, key, value, line);
}
}  // namespace

int lnchCheckSettings(void* profile) {
  Report report;
  for (const std::string& w : gOptionWarnings) report.warn(3104, w);
  if (profile != nullptr) {
    CheckState st{&report, profile, {}, 0};
    myEnumPrivateProfile(profile, checkEntry, &st);
    // The low mark must lie below the high mark, or the triggers would be
    // held back and taken again with every request.
    const int high = myGetPrivateProfileInt(kLauncher, "InitPendingHigh", 0, profile);
    const int low = myGetPrivateProfileInt(kLauncher, "InitPendingLow", 0, profile);
    if (high > 0 && low >= high && st.lowLine != 0) {
      char text[700];
      snprintf(text, sizeof text, "%s line %d: InitPendingLow=%d in [Launcher] is not below InitPendingHigh=%d: %d is used",
               szINIfile, st.lowLine, low, high, high - 1);
      report.warn(3104, text);
    }
  }
  return report.refusals;
}

int logLauncherConfigParams(int x) { return x; }

const char* lnchUsage() {
  return "usage: launcher [option ...] [system-file ...]\n"
         "Runs the watches of the system files named, by default of every *.zpf in\n"
         "$ZYR_HOME_DIR/systems, until SIGTERM, SIGUSR1 or SIGHUP stops it.\n"
         "  -N=FILE       initialisation file (default $ZYR_HOME_DIR/config/zyr.ini)\n"
         "  -S[S][,M[,C]] status, monitor and control ports (default 2225, 2226,\n"
         "                2224); a control port left out is chosen by the system\n"
         "  -M<n>         most maps running at once, 1 to 9999 (MaxThreads)\n"
         "  -T<n>         seconds an arriving file stays unchanged once closed before\n"
         "                it fires, 0 to 60 (TriggerTime)\n"
         "  -D<1-6>[=FILE] debug categories; =FILE names the message log (DebugLog)\n"
         "  -L<opts>[=FILE] launcher-log options and file (LauncherLog)\n"
         "  -C<file>      resource-name alias file (ResourceCfgFile)\n"
         "  -G            global resource manager\n"
         "  -P<n>         pause time-out in ms, 0 to 9999 (PauseTimeout; read by nothing)\n"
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
  gnStopGraceSeconds = 10;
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
  logFilePermissions = permissionsOf(perm);

  InitLogMsgs();

  int* debug[] = {&gbDebug1, &gbDebug2, &gbDebug3, &gbDebug4, &gbDebug5, &gbDebug6};
  for (int i = 0; i < 6; ++i) {
    char key[16];
    snprintf(key, sizeof key, "Debug%d", i + 1);
    *debug[i] = rangedInt(kLauncher, key, *debug[i]);
  }
  gnMaxThreads = rangedInt(kLauncher, "MaxThreads", gnMaxThreads);
  gdwPauseTimeout = static_cast<unsigned>(rangedInt(kLauncher, "PauseTimeout", static_cast<int>(gdwPauseTimeout)));
  gnTriggerTime = rangedInt(kLauncher, "TriggerTime", gnTriggerTime);
  gnStopGraceSeconds = rangedInt(kLauncher, "StopGraceSeconds", gnStopGraceSeconds);

  char llog[262] = "";
  myGetPrivateProfileString(kLauncher, "LauncherLog", "", llog, sizeof llog, ghProf);
  copyText(gszLLogOptions, sizeof gszLLogOptions, llogOptions(llog, true));
  LLogInit(gszLLogOptions, 1);

  nInitPendingHigh = rangedInt(kLauncher, "InitPendingHigh", nInitPendingHigh);
  nInitPendingLow = rangedInt(kLauncher, "InitPendingLow", nInitPendingLow);
  if (nInitPendingHigh > 0 && nInitPendingLow >= nInitPendingHigh) nInitPendingLow = nInitPendingHigh - 1;
  gnDirmonScanDelay = rangedInt(kLauncher, "DirmonScanDelay", gnDirmonScanDelay);
  gnWatchMaxThreads = rangedInt(kLauncher, "WatchMaxThreads", gnWatchMaxThreads);
  gnDisableMaxThreads = rangedInt(kLauncher, "DisableMaxThreads", gnDisableMaxThreads);
  myGetPrivateProfileString(kLauncher, "ResourceCfgFile", "", szResNameCfgFile, 262, ghProf);
  myGetPrivateProfileString(kQ7File, "Journaling", "", szQ7FileJournalDir, 262, ghProf);
  bJournalQ7File = szQ7FileJournalDir[0] != '\0';
  myGetPrivateProfileString(kLauncher, "DebugLog", "", gszJodsDebugFile, 260, ghProf);
  myGetPrivateProfileString(kQ7File, "Logging", "", szQ7FileLog, 262, ghProf);
  dwMaxFileLoop = static_cast<unsigned>(rangedInt(kQ7File, "FileListenCount", 25));
  dwWatchDirSleep = static_cast<unsigned>(rangedInt(kQ7File, "ListenSleepTime", 50));
  dwDirScanWaitTime = static_cast<unsigned>(rangedInt(kQ7File, "DirScanWaitTime", 50));
  // Above 10000, or negative, 10000.
  dwInitPendingIdleMS = static_cast<unsigned>(rangedInt(kLauncher, "InitPendingIdleMS", 1));
  bMapAdapterTraceOff = rangedInt(kLauncher, "MapAdapterTraceOff", 0);
  dwRunMapTableMax = rangedInt(kLauncher, "RunMapCacheMaxNum", 0);
  gbUseRunMapCache = dwRunMapTableMax != -1;
  if (gnWatchMaxThreads == 0) {
    gnWatchMaxThreads = gnMaxThreads;
    gnDisableMaxThreads = 0;
    gbWatchMaxFollows = 1;
  }
  return 0;
}

namespace {
// A refused option: its word and why, for the caller to say; -1.
int refuseOption(const char* letter, const std::string& why) {
  copyText(gszBadOption, sizeof gszBadOption, optionWord(letter));
  copyText(gszBadOptionWhy, sizeof gszBadOptionWhy, optionWord(letter) + ": " + why);
  return -1;
}

// The number an option's word carries after its letter, within lo and hi:
// 1 with the value (clamped to hi, with a warning for the report), 0 when
// the word ends at the letter, -1 when what follows is not a number or
// lies below lo.
int optionNumber(const char* letter, const char*& p, long lo, long hi, const char* what, long* value) {
  p = letter + 1;
  if (endOfWord(p)) return 0;
  if (!takeNumber(p, value) || !endOfWord(p) || *value < lo) return -1;
  if (*value > hi) {
    gOptionWarnings.push_back(optionWord(letter) + ": " + what + " is at most " + std::to_string(hi) + ": " +
                              std::to_string(hi) + " is used");
    *value = hi;
  }
  return 1;
}
// An option given without its number changes nothing: a warning for the
// report says so.
void noNumber(const char* letter, const char* what) {
  gOptionWarnings.push_back(optionWord(letter) + ": no number follows: " + what + " stays as it is");
}
}  // namespace

int GetCommandLineFlags(const char* text) {
  bglobalRM = 0;
  portnoCtrlMP = 2224;
  nNumZPFs = 0;
  gnZpfNamesTooLong = 0;
  gszBadOption[0] = gszBadOptionWhy[0] = '\0';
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
      case 'M': {
        const int r = optionNumber(p, p, 1, 9999, "the most maps running at once", &v);
        if (r < 0) return refuseOption(arg - 1, "takes the most maps running at once, a number from 1 to 9999");
        if (r == 0) {
          noNumber(arg - 1, "the most maps running at once");
          break;
        }
        gnMaxThreads = static_cast<int>(v);
        gbMaxThreadsGiven = 1;
        if (gbWatchMaxFollows) gnWatchMaxThreads = gnMaxThreads;
        break;
      }
      case 'N':
        p = takeName(arg, &name);
        continue;
      case 'P': {
        const int r = optionNumber(p, p, 0, 9999, "the pause time-out", &v);
        if (r < 0) return refuseOption(arg - 1, "takes the pause time-out in milliseconds, a number from 0 to 9999");
        if (r == 0) {
          noNumber(arg - 1, "the pause time-out");
          break;
        }
        gdwPauseTimeout = static_cast<unsigned>(v);
        gbPauseTimeoutGiven = 1;
        break;
      }
      case 'S': {
        // Up to three ports, separated by commas; one left out (or 0) keeps
        // its default, a control port left out is the system's choice.
        portnoMP = portnoMonMP = portnoCtrlMP = 0;
        uint16_t* ports[] = {&portnoMP, &portnoMonMP, &portnoCtrlMP};
        const char* letter = arg - 1;
        p = arg;
        for (int i = 0; !endOfWord(p); ++i) {
          const bool number = takeNumber(p, &v);
          if (i >= 3 || (number && v > 65535) || (*p != ',' && !endOfWord(p)))
            return refuseOption(letter, "takes the status, monitor and control ports, numbers from 0 to 65535 "
                                        "separated by commas");
          if (number) *ports[i] = static_cast<uint16_t>(v);
          if (*p == ',') ++p;
        }
        // Each service needs a port of its own: of two given one port, one
        // could never listen while the launcher runs.
        const unsigned status = portnoMP != 0 ? portnoMP : portno;
        const unsigned monitor = portnoMonMP != 0 ? portnoMonMP : portnoMon;
        const unsigned control = portnoCtrlMP;
        if (status == monitor || status == control || (control != 0 && monitor == control)) {
          const unsigned twice = status == monitor || status == control ? status : monitor;
          return refuseOption(letter, "gives port " + std::to_string(twice) +
                                          " to two services: the status (default 2225), monitor (default 2226) "
                                          "and control services each take a port of their own");
        }
        break;
      }
      case 'T': {
        const int r = optionNumber(p, p, 0, 60, "the trigger time", &v);
        if (r < 0) return refuseOption(arg - 1, "takes the trigger time in seconds, a number from 0 to 60");
        if (r > 0) {
          gnTriggerTime = static_cast<int>(v);
          gbTriggerTimeGiven = 1;
        } else if (gnTriggerTime > 60) {
          // -T alone cuts the configured trigger time to what -T allows.
          gOptionWarnings.push_back("-T: the trigger time is at most 60 with -T: 60 is used instead of " +
                                    std::to_string(gnTriggerTime));
          gnTriggerTime = 60;
        }
        break;
      }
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
