// The numbered message catalogue, the logging flags and the message log.

#include "lnchlog.h"
#include "quormask.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>

#include "ldebug.h"
#include "quorsem.h"
#include "vpiprofile.h"
#include "vpisync.h"
#include "writeall.h"

LogFlagWords loggingFlags = {};
CatalogueEntry esLog[QLOG_CATALOGUE_SIZE];
int32_t nlogOffset[QLOG_RANGES + 1];
int32_t nhighestLogOffset = 0;
FILE *flog = nullptr;
int bvoklLogClosed = 0;
// The message log's lines lost since it was last written.
static QLogGap messageLogGap = {};
// The message log's name as it was opened, from the directory it was
// opened in: the launcher's working directory changes later.
static std::string messageLogPath;


namespace {

const char kSource[] = "lnchlog";

// Range bases in catalogue order.
constexpr int kBases[QLOG_RANGES] = {100,  300,  500,  1100, 1300, 1500, 2100, 2300, 2500,
                                     3100, 3300, 3500, 4100, 4300, 4500, 5100, 5300, 5500};

// The range slot of a number (the lookup thresholds: below 300 is slot 0, ...).
int slotOf(int number) {
  for (int slot = 1; slot < QLOG_RANGES; ++slot)
    if (number < kBases[slot])
      return slot - 1;
  return QLOG_RANGES - 1;
}

char severityLetter(int digit) {
  static const char letters[] = "TDIWEF";
  return digit >= 0 && digit <= 5 ? letters[digit] : '\0';
}

const char *componentCode(int digit) {
  switch (digit) {
    case 1: return "LN";
    case 3: return "RM";
    case 5: return "CM";
    default: return "";
  }
}

uint16_t componentWord(const LogFlagWords &flags, int component) {
  switch (component) {
    case 1: return flags.wLauncher;
    case 3: return flags.wResourceMgr;
    case 5: return flags.wConnectionsMgr;
    default: return 0;
  }
}

}  // namespace

std::string QLogEscaped(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b != 0x7f) {
      out += ch;
      continue;
    }
    out += '\\';
    switch (b) {
      case '\n': out += 'n'; break;
      case '\r': out += 'r'; break;
      case '\t': out += 't'; break;
      default:
        out += 'x';
        out += hex[b >> 4];
        out += hex[b & 0xf];
    }
  }
  return out;
}

extern "C" {

// The local time t as ctimeString gives it (out: at least 25 bytes).
static int timeString(time_t t, char *out) {
  out[0] = '\0';
  struct tm tm;
  char text[32];
  if (t == static_cast<time_t>(-1) || localtime_r(&t, &tm) == nullptr || asctime_r(&tm, text) == nullptr)
    return -1;
  memcpy(out, text, 24);
  out[24] = '\0';
  return 0;
}

int ctimeString(char *out) {
  if (out == nullptr)
    return -1;
  return timeString(time(nullptr), out);
}

void InitLogArray(void) {
  int count = 0;
  memset(esLog, 0, sizeof esLog);
  for (int base : kBases) {
    // Serials run from 01 to 99 inside a range.
    for (int n = base + 1; n < base + 100 && count < QLOG_CATALOGUE_SIZE - 1; ++n) {
      char key[12];
      snprintf(key, sizeof key, "%04d", n);
      CatalogueEntry &e = esLog[count];
      GetStringFromResource(0, key, e.text, sizeof e.text);
      if (e.text[0] == '\0')
        break;
      e.number = n;
      char letter[2] = {severityLetter(key[0] - '0'), '\0'};
      snprintf(e.id, sizeof e.id, "ZYR%s%s%s", componentCode(key[1] - '0'), key, letter);
      ++count;
    }
  }
  esLog[count] = CatalogueEntry{};
  nhighestLogOffset = count;
}

void InitLogMsgs(void) {
  InitLogArray();
  // Each slot starts at its range's first entry; a range without texts
  // starts where the next one does, so that its numbers are never found
  // and later ranges keep their own slots.
  for (int slot = 0; slot <= QLOG_RANGES; ++slot)
    nlogOffset[slot] = -1;
  for (int i = 0; i < nhighestLogOffset; ++i) {
    int slot = slotOf(esLog[i].number);
    if (nlogOffset[slot] == -1)
      nlogOffset[slot] = i;
  }
  nlogOffset[QLOG_RANGES] = nhighestLogOffset;
  for (int slot = QLOG_RANGES - 1; slot >= 0; --slot)
    if (nlogOffset[slot] == -1)
      nlogOffset[slot] = nlogOffset[slot + 1];
}

int GetLogMessageOffset(int number, const LogFlagWords *flags) {
  if (flags == nullptr)
    flags = &loggingFlags;
  int slot = slotOf(number);
  int base = kBases[slot];
  long index = static_cast<long>(nlogOffset[slot]) + number - base - 1;
  if (index < 0 || index > nhighestLogOffset || esLog[index].number != number || number == 0)
    return -1;
  int severity = base / 1000;
  int component = (base / 100) % 10;
  uint16_t bit = static_cast<uint16_t>(1u << severity);
  if ((componentWord(*flags, component) & bit) == 0)
    return -2;
  return static_cast<int>(index);
}

namespace {
// A message log renamed or removed under the launcher (rotated without
// copytruncate) goes on being written where it went: said on standard
// error once for each file renamed, and once more when it is removed,
// looked at once a second at most.
void tellRenamedAway(int fd) {
  static int64_t nextLookMs = 0;
  static dev_t toldDev = 0;
  static ino_t toldIno = 0;
  static bool toldRemoved = false;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  if (ms < nextLookMs || messageLogPath.empty()) return;
  nextLookMs = ms + 1000;
  struct stat open {}, named {};
  if (fstat(fd, &open) != 0 || !S_ISREG(open.st_mode)) return;
  if (stat(messageLogPath.c_str(), &named) == 0 && named.st_dev == open.st_dev && named.st_ino == open.st_ino) return;
  const bool removed = open.st_nlink == 0;
  if (toldDev == open.st_dev && toldIno == open.st_ino && toldRemoved == removed) return;
  toldDev = open.st_dev;
  toldIno = open.st_ino;
  toldRemoved = removed;
  if (removed)
    fprintf(stderr, "launcher: the message log %s was removed: its lines are lost until the launcher starts again "
            "(rotate it with copytruncate)\n", gszJodsDebugFile);
  else
    fprintf(stderr, "launcher: the message log %s was renamed: its lines go on into the renamed file until the "
            "launcher starts again (rotate it with copytruncate)\n", gszJodsDebugFile);
}
}  // namespace

int QKLogMsg(int number, const char *detail, int instance, const char *source, int line) {
  if (bvoklLogClosed || flog == nullptr)
    return 0;
  int index = GetLogMessageOffset(number, &loggingFlags);
  if (index < 0)
    return 0;
  const CatalogueEntry &e = esLog[index];

  char when[32];
  ctimeString(when);
  static const char kFormat[] = "%s - %s - tid:%6d inst:%6d - %s : %s (%s:%d)\n";
  int tid = vpiThreadId();
  const char *src = source != nullptr ? source : "";
  // The detail may carry file names, paths and what clients sent: it is the
  // part of the line that is escaped, here where every line is made, and
  // no secret reaches the log, whoever passed it.
  std::string text;
  char fallback[1000];
  const char *out = fallback;
  try {
    const std::string det = QLogEscaped(MaskSecretsText(detail != nullptr ? detail : "").c_str());
    int need = snprintf(nullptr, 0, kFormat, e.id, when, tid, instance, e.text, det.c_str(), src, line);
    if (need >= 0) {
      text.resize(static_cast<size_t>(need) + 1);
      snprintf(text.data(), text.size(), kFormat, e.id, when, tid, instance, e.text, det.c_str(), src, line);
      text.resize(static_cast<size_t>(need));
      out = text.c_str();
    }
  } catch (const std::bad_alloc &) {
  }
  if (out == fallback)
    snprintf(fallback, sizeof fallback, kFormat, e.id, when, tid, instance, e.text, "FAILED TO ALLOCATE MEMORY",
             src, line);

  EnterCriticalSection(&gmtDebug);
  int written = 0;
  if (flog != nullptr && !bvoklLogClosed) {
    // One write for the whole line: the stream's buffer would send a line
    // longer than itself in two, and a reader, another launcher refused on
    // the same log or a kill between the two could meet half of it.
    const int fd = fileno(flog);
    int err = 0;
    tellRenamedAway(fd);
    if (messageLogGap.lost != 0) {
      // The lines lost are told in the log before the first line after them.
      const long lost = messageLogGap.lost;
      char since[32];
      timeString(messageLogGap.since, since);
      char detail[160];
      snprintf(detail, sizeof detail, "%ld line%s from %s to %s", lost, lost == 1 ? "" : "s", since, when);
      const int note = GetLogMessageOffset(3141, &loggingFlags);
      char noteLine[400];
      if (note >= 0) {
        const CatalogueEntry &n = esLog[note];
        snprintf(noteLine, sizeof noteLine, kFormat, n.id, when, tid, instance, n.text, detail, kSource, __LINE__);
        err = QLogAppend(fd, noteLine, strlen(noteLine));
      }
      if (err == 0) QLogTellWritable("message log", gszJodsDebugFile, "lines", &messageLogGap);
    }
    if (err == 0) err = QLogAppend(fd, out, strlen(out));
    if (err != 0) QLogTellUnwritable("message log", gszJodsDebugFile, err, nullptr, &messageLogGap);
    written = 1;
  }
  LeaveCriticalSection(&gmtDebug);
  return written;
}

int QLogAppend(int fd, const char *text, size_t length) {
  // At the file-size limit a write would put as much of the text as fits
  // and fail on the rest: a text that does not fit whole is not begun.
  struct rlimit limit;
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(st.st_size) + length > limit.rlim_cur)
    return EFBIG;
  size_t done = 0;
  while (done < length) {
    const ssize_t n = write(fd, text + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 && errno != 0 ? errno : EIO;
      // A full disk takes the start of a text and refuses the rest: what
      // this write put is taken back, unless another writer added since.
      struct stat now;
      if (done != 0 && regular && fstat(fd, &now) == 0 && now.st_size == st.st_size + static_cast<off_t>(done)) {
        const int cut = ftruncate(fd, st.st_size);
        static_cast<void>(cut);  // a log that cannot be cut back keeps the part
      }
      return err;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

void QLogTellUnwritable(const char *what, const char *path, int err, const char *why, QLogGap *gap) {
  if (gap->lost++ == 0)
    gap->since = time(nullptr);
  if (gap->told != 0)
    return;
  gap->told = 1;
  struct rlimit limit;
  if (err == EFBIG && getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    fprintf(stderr, "launcher: the %s %s is not written any more: %s (the file-size limit of %llu bytes)\n", what,
            path, strerror(err), static_cast<unsigned long long>(limit.rlim_cur));
    return;
  }
  fprintf(stderr, "launcher: the %s %s cannot be written: %s; what it would hold is lost until it can be written again\n",
          what, path, why != nullptr ? why : strerror(err));
}

long QLogTellWritable(const char *what, const char *path, const char *unit, QLogGap *gap) {
  const long lost = gap->lost;
  if (lost == 0)
    return 0;
  fprintf(stderr, "launcher: the %s %s is written again: %ld %s were not written\n", what, path, lost, unit);
  *gap = QLogGap{};
  return lost;
}

void QKLogWarning(int number, const char *detail, int instance, const char *source, int line) {
  if (QKLogMsg(number, detail, instance, source, line) == 0 || !gbMessageLogOnStderr)
    fprintf(stderr, "launcher: warning: %s\n", detail != nullptr ? detail : "");
}

void LogLoggingFlags(const LogFlagWords *oldFlags, const LogFlagWords *newFlags) {
  if (oldFlags == nullptr || newFlags == nullptr)
    return;
  // Copies: the caller may pass loggingFlags itself, which a control client
  // may replace meanwhile.
  LogFlagWords before = *oldFlags;
  LogFlagWords after = *newFlags;
  static const int kComponents[3] = {1, 3, 5};
  for (int component : kComponents) {
    uint16_t was = componentWord(before, component);
    uint16_t now = componentWord(after, component);
    for (int severity = 0; severity <= 5; ++severity) {
      uint16_t bit = static_cast<uint16_t>(1u << severity);
      if ((was & bit) == (now & bit))
        continue;
      int number = severity * 1000 + component * 100 + ((now & bit) ? 1 : 2);
      QKLogMsg(number, "", -1, kSource, __LINE__);
    }
  }
}

mode_t QLogFileMode(void) { return logFilePermissions != 0 ? logFilePermissions : QLOG_FILE_MODE; }

int gbMessageLogOnStderr;

namespace {
// A message log named as the standard error is written to the standard
// error the launcher was given (a service manager's journal is a socket,
// which cannot be opened by name), and keeps its mode.
bool namesStandardError(const char *path) {
  return strcmp(path, "/dev/stderr") == 0 || strcmp(path, "/dev/fd/2") == 0 || strcmp(path, "/proc/self/fd/2") == 0;
}
}  // namespace

void INILoggingFlags(void *profile) {
  static bool told = false;
  TerminateVOKLLog();
  gbMessageLogOnStderr = gszJodsDebugFile[0] != '\0' && namesStandardError(gszJodsDebugFile);
  int fd = gbMessageLogOnStderr            ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)
           : gszJodsDebugFile[0] != '\0' ? openLogFile(gszJodsDebugFile, O_RDWR | O_APPEND | O_CREAT, QLogFileMode())
                                          : -1;
  messageLogGap = QLogGap{};
  messageLogPath.clear();
  if (fd >= 0 && !gbMessageLogOnStderr) {
    char cwd[4096];
    if (gszJodsDebugFile[0] == '/') messageLogPath = gszJodsDebugFile;
    else if (getcwd(cwd, sizeof cwd) != nullptr) messageLogPath = std::string(cwd) + "/" + gszJodsDebugFile;
  }
  if (fd >= 0) {
    flog = fdopen(fd, "a+");
    if (flog == nullptr)
      close(fd);
  }
  if (flog == nullptr) {
    bvoklLogClosed = 1;
    if (gszJodsDebugFile[0] != '\0' && !told) {
      told = true;
      fprintf(stderr, "launcher: cannot open the message log %s: %s\n", gszJodsDebugFile, openLogFileError(errno));
    }
  } else {
    bvoklLogClosed = 0;
  }

  LogFlagWords before = {};
  loggingFlags = LogFlagWords{};
  static const char *const kSections[3] = {"Launcher", "Resource Manager", "Connections Manager"};
  static const char *const kKeys[6] = {"LogTrace", "LogDebug", "LogInfo", "LogWarning", "LogError", "LogFatal"};
  uint16_t words[3] = {0, 0, 0};
  for (int s = 0; s < 3; ++s)
    for (int k = 0; k < 6; ++k)
      if (myGetPrivateProfileInt(kSections[s], kKeys[k], 0, profile) != 0)
        words[s] = static_cast<uint16_t>(words[s] | (1u << k));
  loggingFlags.wLauncher = words[0];
  loggingFlags.wResourceMgr = words[1];
  loggingFlags.wConnectionsMgr = words[2];
  LogLoggingFlags(&before, &loggingFlags);
}

void TerminateVOKLLog(void) {
  EnterCriticalSection(&gmtDebug);
  if (flog != nullptr) {
    fclose(flog);
    flog = nullptr;
  }
  bvoklLogClosed = 1;
  LeaveCriticalSection(&gmtDebug);
}

}  // extern "C"
