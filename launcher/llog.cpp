// llog.cpp - the launcher log: options and file, the checked labels and the
// section buffer, the header, the start-up section with its recorded
// errors, the sections of failed runs and runs with warnings, and the exit
// statistics.
#include "llog.h"
#include "lnchstat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ldebug.h"
#include "lnchglob.h"
#include "llog_int.h"
#include "lnchsock.h"
#include "quorcard.h"
#include "quormask.h"
#include "quorver.h"
#include "success.h"
#include "writeall.h"

uint16_t wLLogType;
char szLLogLoc[kLLogLocLen];
char* lpLLogBuf;
char szyes[32], szno[32], sznone[32];
const char szLLogSeparator[] = "==============================================================================";
const char szLLogCfgSep[] = "      ------------------------------------------------------------------";
StartupErrorRecord* pLLogSUerr;
uint32_t dwLLogSUerrCnt;

static_assert(sizeof szLLogSeparator == 79 && sizeof szLLogCfgSep == 73);

namespace llog {

namespace {

constexpr std::string_view kCutMark = "\n[... the rest of this section is cut: it does not fit the section buffer]\n";
constexpr int kMaxWidth = 256;  // of a conversion in a label

// One conversion of a label: its printf spec rebuilt from what was checked.
struct Conversion {
  std::string spec;  // "%-5lld", "%s", ...
  bool text;
};

// Parses the conversions of format; false when one is not %d %i %u %s (with
// flags, a width, l or ll) or %%.
bool conversions(std::string_view format, std::vector<Conversion>* out, std::vector<std::string>* pieces) {
  std::string literal;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      literal += format[i];
      continue;
    }
    if (++i >= format.size()) return false;
    if (format[i] == '%') {
      literal += '%';
      continue;
    }
    std::string spec = "%";
    while (i < format.size() && std::strchr("-+ 0#", format[i])) spec += format[i++];
    int width = 0;
    while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) {
      width = width * 10 + (format[i++] - '0');
      if (width > kMaxWidth) return false;
    }
    if (width) spec += std::to_string(width);
    while (i < format.size() && format[i] == 'l') ++i;
    if (i >= format.size()) return false;
    const char c = format[i];
    if (c == 's') {
      out->push_back({spec + "s", true});
    } else if (c == 'd' || c == 'i') {
      out->push_back({spec + "lld", false});
    } else if (c == 'u') {
      out->push_back({spec + "llu", false});
    } else {
      return false;
    }
    pieces->push_back(literal);
    literal.clear();
  }
  pieces->push_back(literal);
  return true;
}

std::string render(const Conversion& c, const Arg& a) {
  char small[kMaxWidth + 32];
  if (c.text) {
    if (a.text.size() + kMaxWidth < sizeof small) {
      std::snprintf(small, sizeof small, c.spec.c_str(), a.text.c_str());
      return small;
    }
    return a.text;  // wider than any width: the text itself
  }
  std::snprintf(small, sizeof small, c.spec.c_str(), a.number);
  return small;
}

}  // namespace

std::string label(const char* key) {
  char text[2048] = "";
  GetStringFromResource(0, key, text, sizeof text);
  return text;
}

std::string fillText(std::string_view format, std::initializer_list<Arg> args) {
  std::vector<Conversion> convs;
  std::vector<std::string> pieces;
  bool ok = conversions(format, &convs, &pieces) && convs.size() == args.size();
  for (size_t i = 0; ok && i < convs.size(); ++i) ok = convs[i].text == (args.begin() + i)->isText;
  std::string out;
  if (!ok) {
    // A label that does not take these values: shown as it stands.
    out.assign(format);
    for (const Arg& a : args) out += " " + (a.isText ? a.text : std::to_string(a.number));
    return out;
  }
  for (size_t i = 0; i < convs.size(); ++i) out += pieces[i] + render(convs[i], *(args.begin() + i));
  out += pieces.back();
  return out;
}

std::string fill(const char* key, std::initializer_list<Arg> args) { return fillText(label(key), args); }

std::string timeText(time_t t) {
  char text[32] = "";
  struct tm tm {};
  if (!localtime_r(&t, &tm) || !asctime_r(&tm, text)) return "";
  std::string s(text);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string nowText() { return timeText(lnchNow()); }

namespace {
// The text in lpLLogBuf and whether the section being assembled was cut.
size_t gLength;
bool gCut;
}  // namespace

Section::Section(Start start) {
  if (start == Fresh || !lpLLogBuf) {
    gLength = 0;
    gCut = false;
    if (lpLLogBuf) lpLLogBuf[0] = '\0';
  }
}

void Section::add(std::string_view text) {
  if (!lpLLogBuf || gCut) return;
  const size_t room = kLLogBufSize - 1 - kCutMark.size() - gLength;
  if (text.size() > room) {
    std::memcpy(lpLLogBuf + gLength, text.data(), room);
    gLength += room;
    std::memcpy(lpLLogBuf + gLength, kCutMark.data(), kCutMark.size());
    gLength += kCutMark.size();
    gCut = true;
  } else {
    std::memcpy(lpLLogBuf + gLength, text.data(), text.size());
    gLength += text.size();
  }
  lpLLogBuf[gLength] = '\0';
}

int Section::write() { return LLogWrite(); }

std::string lessTwo(std::string text) {
  text.resize(text.size() >= 2 ? text.size() - 2 : 0);
  return text;
}

std::string typeName(unsigned type) {
  char out[41];
  LLogGetDataType(out, type);
  return out;
}

std::string shown(std::string_view text) { return QLogEscaped(MaskSecretsText(text)); }

}  // namespace llog

using namespace llog;

namespace {

constexpr const char* kSrc = "llog";
constexpr const char* kDefaultName = "launcher.txt";

struct Lock {
  Lock() { EnterCriticalSection(&gmtLauncherLog); }
  ~Lock() { LeaveCriticalSection(&gmtLauncherLog); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
};

bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The log path of an option's file name (see LLogInit).
std::string logPath(const std::string& given) {
  const std::string home = gszQuorHomeDir;
  if (given.empty()) return home + "/" + kDefaultName;
  // A name without "/" is in the home directory, also when it names a
  // directory there.
  const std::string path = given.find('/') == std::string::npos ? home + "/" + given : given;
  if (isDirectory(path)) return path + (path.back() == '/' ? "" : "/") + kDefaultName;
  return path;
}

// A quoted name runs to the next single quote, two quotes standing for one;
// any other to the next white space.  `i` is left after the name.
std::string optionName(const char* text, size_t* i) {
  std::string name;
  if (text[*i] == '\'') {
    for (++*i; text[*i]; ++*i) {
      if (text[*i] == '\'') {
        if (text[*i + 1] == '\'') {
          name += '\'';
          ++*i;
          continue;
        }
        ++*i;
        break;
      }
      name += text[*i];
    }
    return name;
  }
  while (text[*i] && !std::isspace(static_cast<unsigned char>(text[*i]))) name += text[(*i)++];
  return name;
}

void readYesNoNone() {
  std::snprintf(szyes, sizeof szyes, "%s", label("LnchLogYes").c_str());
  std::snprintf(szno, sizeof szno, "%s", label("LnchLogNo").c_str());
  std::snprintf(sznone, sizeof sznone, "%s", label("LnchLogNone").c_str());
}

void clearStartupErrors() {
  std::free(pLLogSUerr);
  pLLogSUerr = nullptr;
  dwLLogSUerrCnt = 0;
}

int addStartupError(const char* text, int code) {
  Lock lock;
  auto* grown = static_cast<StartupErrorRecord*>(
      std::realloc(pLLogSUerr, sizeof(StartupErrorRecord) * (dwLLogSUerrCnt + 1u)));
  if (!grown) {
    ReportError(label("LnchLogAllocationError").c_str());
    return 0;
  }
  pLLogSUerr = grown;
  StartupErrorRecord& r = pLLogSUerr[dwLLogSUerrCnt++];
  // A longer text is cut.
  const size_t n = text ? strnlen(text, sizeof r.szText - 1) : 0;
  std::memcpy(r.szText, text ? text : "", n);
  r.szText[n] = '\0';
  r.nCode = static_cast<int16_t>(code);
  return 1;
}

// Directory of a path for the start-up checks.
std::string directoryOf(const char* path) {
  std::string out(path ? std::strlen(path) + 1 : 1, '\0');
  GetDirectoryFromPath(path ? path : "", out.data());
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Each directory of the watches that does not exist (an empty one, or one
// starting with ".", is not checked): `found(watch index, type, directory)`.
// The directory of every file input (also of a trigger input, the directory
// its files arrive in, which the resource manager cannot watch while it is
// missing), of every file output, and of the audit log, work files and
// trace where the runs use them.
template <typename Found>
void missingDirectories(Found found) {
  if (!se.pWatches || !*se.pWatches) return;
  auto check = [&](const std::string& directory, uint32_t watch, int type) {
    if (directory.empty() || directory[0] == '.') return;
    if (access(directory.c_str(), F_OK) != 0) found(static_cast<int>(watch), type, directory);
  };
  for (uint32_t i = 0; i < se.dwWatchCount; ++i) {
    const EVENT_TRIGGER& w = (*se.pWatches)[i];
    const EXEOPTS& o = w.exeOpts();
    for (unsigned c = 0; w.pInputCards && c < w.usInputs; ++c)
      if (w.pInputCards[c].usType == 0) check(directoryOf(w.pInputCards[c].szSource), i, 1);
    for (unsigned c = 0; w.pOutputCards && c < w.usOutputs; ++c)
      if (w.pOutputCards[c].usType == 0) check(directoryOf(w.pOutputCards[c].szTarget), i, 2);
    if (o.bAudit && !o.bAuditInMapDir && !o.dwAuditOption1 &&
        (o.dwBurstDataLevel || o.nSummaryExecLevel || o.nMapSettingsLevel || o.nDataSettingsLevel))
      check(directoryOf(o.szAuditFile), i, 3);
    if (!o.bWorkInMapDir && o.nWorkFileType != 2) check(o.szWorkDir, i, 4);
    if (o.bTrace && !o.bTraceInMapDir && (o.bTraceInput || o.bTraceOutput || o.bTraceSummary))
      check(directoryOf(o.szTraceFile), i, 5);
  }
}

void startupPaths() {
  missingDirectories([](int watch, int type, const std::string& directory) {
    ReportUnknownPathWarning(directory.c_str(), watch, type);
  });
}

void startupErrors(Section& s) {
  s.text("LnchLogStartupErrors", 1);
  if (dwLLogSUerrCnt == 0) s.text("LnchLogStartupMemory", 1);
  static const char* const kKeys[] = {nullptr,
                                      "LnchLogStartupNoMap",
                                      "LnchLogStartupNoDir",
                                      "LnchLogStartupMismatch",
                                      "LnchLogStatupAdapInit",
                                      "LnchLogStartupInvZPF",
                                      "LnchLogStartupReadZPF",
                                      "LnchLogStartupOpenZPF",
                                      "LnchLogStartupNoSystems",
                                      "LnchLogStartupCardCount",
                                      "LnchLogStartupNoINI",
                                      "LnchLogStartupBadINI"};
  for (uint32_t i = 0; i < dwLLogSUerrCnt; ++i) {
    const StartupErrorRecord& r = pLLogSUerr[i];
    if (r.nCode == 8) {
      s.text(kKeys[8], 2);
    } else if (r.nCode >= 9 && r.nCode <= 11) {
      s.value(kKeys[r.nCode], 2, {shown(r.szText)});
    } else {
      // Codes 1 to 7, and any other with the text it was recorded with.
      s.text(r.nCode >= 1 && r.nCode <= 7 ? kKeys[r.nCode] : "LnchLogStartupUnknown", 1);
      s.add("\t\t");
      s.add(shown(r.szText));
      s.nl();
    }
  }
  s.nl();
}

// The card lines of a run section.
void runCards(Section& s, const MAPSTORUN* run) {
  const CARDINFO* cards = run ? run->loadOptions.pCards : nullptr;
  const int n = run ? run->loadOptions.nCards : 0;
  int16_t first = 0;
  if (cards && n == 1) std::memcpy(&first, cards, sizeof first);
  if (!cards || n <= 0 || (n == 1 && first == -1)) {
    s.text("LnchLogMapNoSources", 2);
    return;
  }
  int outputs = 0;
  for (int c = 0; c < n; ++c) {
    const CARDINFO& ci = cards[c];
    const CARDINFO* override = nullptr;
    for (int o = 0; run->pOverrideCards && o < run->nOverrideCards; ++o) {
      const bool input = (run->pOverrideCards[o].bFlags & CARDFLAG_INPUT) != 0;
      const int number = input ? run->pOverrideCards[o].wCard - 1 : run->nInputCards + run->pOverrideCards[o].wCard - 1;
      if (number == c) override = &run->pOverrideCards[o];
    }
    const char* name = override ? override->szSource : ci.szSource;
    if (!override && ci.pResourceInfo) {
      const char* masked = *static_cast<const char* const*>(ci.pResourceInfo);
      if (masked && *masked) name = masked;
    }
    if (ci.bFlags & CARDFLAG_INPUT)
      s.value("LnchLogMapInput", 1, {c + 1, typeName(ci.wAdapter), shown(name)});
    else
      s.value("LnchLogMapOutput", 1, {++outputs, typeName(ci.wAdapter), shown(name)});
  }
}

}  // namespace

// ---- options, buffer, file ------------------------------------------------------

int LLogInit(const char* options, int reset) {
  Lock lock;
  if (reset) wLLogType = 0;
  std::string given;
  bool named = false;
  const char* text = options ? options : "";
  for (size_t i = 0; text[i];) {
    switch (text[i]) {
      case 'c': case 'C': wLLogType |= LLOG_CONFIG; break;
      case 'e': case 'E': wLLogType |= LLOG_ERRORS; break;
      case 'h': case 'H': wLLogType |= LLOG_EXIT; break;
      case 's': case 'S': wLLogType |= LLOG_STARTUP; break;
      case 'w': case 'W': wLLogType |= LLOG_WARNINGS; break;
      case '=': {
        ++i;
        given = optionName(text, &i);
        named = true;
        continue;
      }
      default: break;
    }
    ++i;
  }
  // Letters of the command line without a name keep the setting's file.
  const std::string path = !named && !reset && szLLogLoc[0] ? std::string(szLLogLoc) : logPath(given);
  if (path.size() >= sizeof szLLogLoc) {
    char why[400];
    std::snprintf(why, sizeof why, "The launcher log path is longer than %zu characters: %.300s",
                  sizeof szLLogLoc - 1, path.c_str());
    ReportError(why);
    std::fprintf(stderr, "launcher: %s\n", why);
    wLLogType = 0;
  } else {
    std::memcpy(szLLogLoc, path.c_str(), path.size() + 1);
  }
  // One buffer however often the options are read.
  if (!lpLLogBuf) lpLLogBuf = static_cast<char*>(std::malloc(kLLogBufSize));
  if (!lpLLogBuf) {
    ReportError("Launcher memory allocation error for Launcher Log");
    wLLogType = 0;
    return 0;
  }
  Section empty;
  readYesNoNone();
  clearStartupErrors();
  return 1;
}

void LLogFree() {
  Lock lock;
  std::free(lpLLogBuf);
  lpLLogBuf = nullptr;
  clearStartupErrors();
}

int LLogWrite() {
  if (!lpLLogBuf || !szLLogLoc[0]) return 0;
  // Sections lost since the log was last written (every writer holds the
  // log's lock: the section's buffer is shared).
  static QLogGap gap;
  // Through a link only when an administrator may have made it.
  const int fd = openLogFile(szLLogLoc, O_WRONLY | O_CREAT | O_APPEND, QLogFileMode());
  if (fd < 0) {
    // A log that cannot be opened (its directory missing, a link not
    // followed) loses its sections as one that cannot be written does.
    const int err = errno;
    fnDoDebug(kSrc, __LINE__, err, "LLogWrite- Unable To Open The Launcher Log: ", szLLogLoc, 1);
    QLogTellUnwritable("launcher log", szLLogLoc, err, openLogFileError(err), &gap);
    return 0;
  }
  int err = 0;
  if (gap.lost != 0) {
    // Said where they are missing, before the first section after them.
    const std::string note = "SECTIONS NOT WRITTEN\n\nSections:              " + std::to_string(gap.lost) +
                             "\nFrom:                  " + timeText(gap.since) + "\nTo:                    " +
                             nowText() + "\n\n" + szLLogSeparator + "\n\n";
    err = QLogAppend(fd, note.data(), note.size());
    if (err == 0) QLogTellWritable("launcher log", szLLogLoc, "sections", &gap);
  }
  if (err == 0) err = QLogAppend(fd, lpLLogBuf, std::strlen(lpLLogBuf));
  int ok = 1;
  if (err != 0) {
    fnDoDebug(kSrc, __LINE__, err, "LLogWrite- Unable To Write The Launcher Log: ", szLLogLoc, 1);
    QLogTellUnwritable("launcher log", szLLogLoc, err, nullptr, &gap);
    ok = 0;
  }
  if (close(fd) != 0) ok = 0;
  return ok;
}

// ---- sections ---------------------------------------------------------------------

int LLogHeader() {
  Lock lock;
  if (!wLLogType || !lpLLogBuf) return 0;
  // Each start of the launcher begins a new log, with its header: only once
  // the launcher holds its home, so that a second launcher that is refused
  // leaves the running one's log alone.  A link an administrator made stays
  // and the file it leads to starts empty; any other old log goes, a link
  // anybody could have planted with it.
  struct stat st;
  int kept = -1;
  if (lstat(szLLogLoc, &st) == 0 && S_ISLNK(st.st_mode))
    kept = openLogFile(szLLogLoc, O_WRONLY | O_CREAT | O_TRUNC, QLogFileMode());
  if (kept >= 0)
    close(kept);
  else if (unlink(szLLogLoc) != 0 && errno != ENOENT)
    fnDoDebug(kSrc, __LINE__, errno, "LLogHeader- Unable To Remove The Old Launcher Log: ", szLLogLoc, 1);
  Section s;
  s.add("***\t\t");
  s.add(szAppName);
  s.add(" ");
  s.add(szTitleName);
  s.nl(2);
  s.add(fill("LnchLogVersion", {szVersion}));
  s.value("LnchLogStarted", 1, {nowText()});
  s.value("LnchLogComputer", 2, {szComputerName});
  std::string kinds;
  if (wLLogType & LLOG_CONFIG) kinds += label("LnchLogConfig");
  if (wLLogType & LLOG_STARTUP) kinds += label("LnchLogStartup");
  if (wLLogType & LLOG_ERRORS) kinds += label("LnchLogErrors");
  if (wLLogType & LLOG_WARNINGS) kinds += label("LnchLogWarnings");
  if (wLLogType & LLOG_EXIT) kinds += label("LnchLogExit");
  s.value("LnchLogLogging", 2, {lessTwo(kinds)});
  s.text("LnchLogNote", 2);
  s.separator();
  return s.write();
}

int LLogStartUp(int success) {
  Lock lock;
  if (!(wLLogType & LLOG_STARTUP) || !lpLLogBuf) return 0;
  Section s;
  s.text("LnchLogStartupStatus", 2);
  s.value("LnchLogStartupState", 1, {label(success ? "LnchLogStartupSuccess" : "LnchLogStartupFailure")});
  s.value("LnchLogCfgTime", 2, {nowText()});
  if (success)
    startupPaths();
  else
    startupErrors(s);
  s.separator();
  return s.write();
}

int LLogWarningsAndErrors(THREADPARAM* r, uint32_t ms, int error, int) {
  if (lnchGet(gnStopLauncher) != 0 || !r) return 0;
  Lock lock;
  if (!(wLLogType & (error ? LLOG_ERRORS : LLOG_WARNINGS)) || !lpLLogBuf) return 0;
  const auto* run = static_cast<const MAPSTORUN*>(r->pMapRun);
  const bool known = se.pWatches && *se.pWatches && r->nWatch < se.dwWatchCount;
  Section s;
  s.text(error ? "LnchLogMapError" : "LnchLogMapWarning", 2);
  s.value("LnchLogSystem", 1, {known ? ttr[r->nWatch].szSystem : ""});
  s.value("LnchLogComponent", 1, {known ? (*se.pWatches)[r->nWatch].szComponent : ""});
  const char* map = run && run->szMapPath[0] ? run->szMapPath : r->pszMapName ? r->pszMapName : "";
  s.value("LnchLogMapName", 1, {map});
  s.value("LnchLogMapStartTime", 1, {timeText(r->tStarted)});
  s.value("LnchLogStartInstance", 1, {r->dwWatchRunNumber});
  char seconds[32];
  LLogGetSeconds(ms, seconds);
  s.value("LnchLogRunTime", 1, {seconds});
  const int16_t code = static_cast<int16_t>(r->usReturnCode);
  char text[200];
  LLogReturnMsg(code, text, sizeof text);
  // Why a failed run failed, when its record knows: the file and the
  // system's error, the map function and its reason.
  const bool cause = error && run && run->szCause[0];
  s.value("LnchLogMapReturn", cause ? 1 : 2, {static_cast<int>(code), text});
  if (cause) s.value("LnchLogMapCause", 2, {shown(run->szCause)});
  runCards(s, run);
  s.nl();
  const bool audited = run && run->exeOpts.bAudit && run->szAuditPath[0];
  s.value("LnchLogMapAudit", 2, {audited ? shown(lnchAuditDisplayName(run)) : std::string(sznone)});
  s.separator();
  return s.write();
}

int LLogExitStatistics() {
  Lock lock;
  if (!(wLLogType & LLOG_EXIT) || !lpLLogBuf) return 0;
  Section s;
  s.text("LnchLogExitStatus", 2);
  s.value("LnchLogCfgTime", 2, {nowText()});
  char seconds[32], formatted[48];
  const long up = static_cast<long>(lnchNow()) - static_cast<long>(GetStatWord(QS_START_TIME));
  std::snprintf(seconds, sizeof seconds, "%ld", up > 0 ? up : 0);
  FormatTimeString(seconds, formatted);
  s.value("LnchLogUpTime", 1, {formatted[0] == ' ' ? formatted + 1 : formatted});
  s.value("LnchLogTotalMaps", 1, {GetStatWord(QS_STARTED)});
  s.value("LnchLogFailures", 1, {GetStatWord(QS_FAILED)});
  std::snprintf(seconds, sizeof seconds, "%u", GetStatWord(QS_OK_SECONDS));
  FormatTimeString(seconds, formatted);
  s.value("LnchLogSuccessTime", 1, {formatted[0] == ' ' ? formatted + 1 : formatted});
  return s.write();
}

// ---- start-up errors -------------------------------------------------------------

int LLogAddMapErrorToStartup(const char* map, int status) {
  char text[200];
  GetStatusString(status, text, sizeof text);
  std::string line = std::string(map ? map : "") + " (" + text + ")";
  addStartupError(line.c_str(), 1);
  return 1;
}
int LLogAddDirErrorToStartup(const char* directory) {
  addStartupError(directory, 2);
  return 1;
}
int LLogAddVerErrorToStartup(const char* systemFile) {
  addStartupError(systemFile, 3);
  return 1;
}
int LLogAddAdptErrorToStartup(const char* text) {
  addStartupError(text, 4);
  return 1;
}
int LLogAddInvalidZPFErrorToStartup(const char* systemFile) {
  addStartupError(systemFile, 5);
  return 1;
}
int LLogAddCantReadZPFErrorToStartup(const char* systemFile) {
  addStartupError(systemFile, 6);
  return 1;
}
int LLogAddCantOpenZPFErrorToStartup(const char* systemFile) {
  addStartupError(systemFile, 7);
  return 1;
}
int LLogAddNoSystemsErrorToStartup() {
  addStartupError("", 8);
  return 1;
}
int LLogAddMapIOcountErrorToStartup(const char* map, int cards, int inputs, int outputs) {
  char text[400];
  std::snprintf(text, sizeof text, "%.200s: the map has %d cards, the watch %d inputs and %d outputs", map ? map : "",
                cards, inputs, outputs);
  addStartupError(text, 9);
  return 1;
}
int LLogAddNoIniToStartup() {
  // A file that is not there is missing; one that is there but cannot be
  // read, or that the reader refuses (a FIFO, a binary, UTF-16 text ...),
  // is named with the reader's reason.
  if (gnIniErrno == 0 || gnIniErrno == ENOENT) {
    addStartupError(szINIfile, 10);
  } else {
    const std::string text = std::string(szINIfile) + ": " +
                             (gszIniError[0] != '\0' ? gszIniError : std::strerror(gnIniErrno));
    addStartupError(text.c_str(), 11);
  }
  return 1;
}
int LLogAddErrorToStartup(const char* text, int code) { return addStartupError(text, code); }

// ---- helpers ------------------------------------------------------------------------

int FormatTimeString(const char* seconds, char* out) {
  const long total = seconds ? std::strtol(seconds, nullptr, 10) : 0;
  const long s = total < 0 ? 0 : total;
  const long days = s / 86400, hours = (s % 86400) / 3600, minutes = (s % 3600) / 60, secs = s % 60;
  if (days > 0)
    std::snprintf(out, 32, "%ld:%02ld:%02ld:%02ld", days, hours, minutes, secs);
  else if (hours > 0)
    std::snprintf(out, 32, "%2ld:%02ld:%02ld", hours, minutes, secs);
  else
    std::snprintf(out, 32, "%2ld:%02ld", minutes, secs);
  return 1;
}

void LLogGetSeconds(uint32_t ms, char* out) { GetTimeBuf(nullptr, out, 0, ms); }

void LLogReturnMsg(int code, char* out, int size) {
  if (!out || size <= 0) return;
  out[0] = '\0';
  GetStatusString(code, out, size);
  if (!out[0]) std::snprintf(out, static_cast<size_t>(size), "%s", label("LnchLogUnknown").c_str());
}

void LLogGetDataType(char* out, unsigned type) {
  const char* fixed = type == 0 ? "File" : type == 6 ? "Application" : type == 5 ? "Database" : nullptr;
  if (fixed) {
    std::snprintf(out, 41, "%s", fixed);
    return;
  }
  int length = 0;
  if (!GetAdptString(out, static_cast<unsigned short>(type), 0, 41, &length) || !out[0])
    std::snprintf(out, 41, "%s", label("LnchLogUnknown").c_str());
}

void GetWarningType(char* out, int type) {
  static const char* const kKeys[] = {nullptr, "LnchLogWarningInput", "LnchLogWarningOutput",
                                      "LnchLogWarningAudit", "LnchLogWarningWorkfile", "LnchLogWarningTrace"};
  out[0] = '\0';
  if (type >= 1 && type <= 5) std::snprintf(out, 100, "%s", label(kKeys[type]).c_str());
}

void LLogReportMissingDirectories() {
  missingDirectories([](int watch, int type, const std::string& directory) {
    char kind[100];
    GetWarningType(kind, type);
    const EVENT_TRIGGER& w = (*se.pWatches)[watch];
    const std::string text = "watch " + std::to_string(watch) + " (" + w.szComponent + "): the " + kind +
                             " directory does not exist: " + shown(directory.c_str());
    QKLogMsg(3123, text.c_str(), watch, kSrc, __LINE__);
    // On standard error too, as the settings' warnings: a launcher without
    // a message log still tells.
    std::fprintf(stderr, "launcher: warning: %s\n", text.c_str());
  });
}

void ReportUnknownPathWarning(const char* path, int watchIndex, int type) {
  char kind[100];
  GetWarningType(kind, type);
  Section s(Section::Continue);
  s.value("LnchLogUnknownPath", 1, {watchIndex + 1, kind});
  s.add(shown(path ? path : ""));
  s.nl();
}

void GetDirectoryFromPath(const char* path, char* out) {
  const char* slash = path ? std::strrchr(path, '/') : nullptr;
  if (!slash || slash == path) {
    out[0] = '\0';
    return;
  }
  std::memcpy(out, path, static_cast<size_t>(slash - path));
  out[slash - path] = '\0';
}

int ReportRelativePathWarning() { return 1; }
