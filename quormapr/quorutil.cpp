// Runtime environment, settings, the debug trace, console output and the
// string and file-name helpers.

#include "quorutil.h"
#include "quormask.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "lnchlog.h"
#include "quorsem.h"
#include "quorshm.h"
#include "quorthr.h"
#include "vpiprofile.h"
#include "writeall.h"

// Process-wide switches and paths that quorEnvSetup fills from the environment. quorIPC_Setup and
// the trace routines read them later, so the environment has to be read first; until then tracing
// and file locking are off and both directories are empty strings.
int gnQuorDoDebug = 0;
int gnQuorDoFileLocks = 0;
int32_t glMaxDebugFileSize = QUOR_DBG_SIZE_MIN;
char gszQuorTmpDir[QUOR_MAX_PATH] = "";
char gszQuorHomeDir[QUOR_MAX_PATH] = "";
char *gpszQuorTmpDir = gszQuorTmpDir;
char *gpszQuorHomeDir = gszQuorHomeDir;

int gpidNo = 0;
int gnUidNo = 0;

// Minus one means not open: traceDirect and fnDD test ghQuorDebugInfo for it and write nothing.
int ghQuorDebugInfo = -1;
int ghQuorAbortLog = -1;
int ghEventLog = -1;
int ghQuorDebugMaps = -1;
int ghQuorShm = -1;
int ghQuorPid = -1;

namespace {
// The ids are reached through the pointers below, which the set-up and the trace lock pass on; -1
// stands until a set-up stores an id.
int gnDebugSem = -1;
int gnShmSem = -1;
int gnRmgrSem = -1;
}  // namespace
int *gpnDebugSemID = &gnDebugSem;
int *gpnShmSemID = &gnShmSem;
int *gpnRmgrSemID = &gnRmgrSem;

int bScreenControl = 0;
int nScreenLines = 25;

namespace {

const char kSource[] = "quorutil";

// A trace record written by a helper that holds the trace lock itself.
void traceDirect(long line, long error, const char *message, const char *data) {
  // Helpers such as fnGetTmpNam report their own failures here. A switched-off trace, a closed
  // file or a failed lock drops the record silently, so the helper's result does not depend on
  // tracing.
  if (!gnQuorDoDebug || ghQuorDebugInfo == -1)
    return;
  if (lockProcessResource(&gmtDebug, gpnDebugSemID) != 0)
    return;
  fnDD(kSource, line, error, message, data, ghQuorDebugInfo);
  unlockProcessResource(&gmtDebug, gpnDebugSemID);
}

// A flag variable (ZYR_DEBUG, ZYR_FILE_LOCKING): 0 read, -1 too long.
int readFlag(const char *name, const char *fallback, int *flag) {
  const char *value = getenv(name);
  if (value == nullptr)
    value = getenv(fallback);
  if (value == nullptr) {
    *flag = 0;
    return 0;
  }
  // Five characters leave room for "false". Only the first letter decides: "TRUE" and "t" give 1,
  // "false" and "1" give 0, while "enabled" is refused and leaves the flag as it was.
  if (strlen(value) > 5)
    return -1;
  *flag = (value[0] == 'T' || value[0] == 't') ? 1 : 0;
  return 0;
}

bool isDirectory(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void printEnvError(const char *key) {
  char text[QUOR_ENV_MSG_BUF];
  // Emptied first so that the print below has a terminated string even if the lookup writes
  // nothing.
  text[0] = '\0';
  GetStringFromResource(0, key, text, sizeof text);
  quor_printf(text);
}

// One semaphore set of quorIPC_Setup; a failure is told on standard error.
void setupSemaphore(int project, int *id) {
  if (initProcCriticalSection(project, id) != 0) {
    // errno is kept before any further library call can change it.
    int saved = errno;
    fprintf(stderr, "quorIPC_Setup: cannot create process semaphore %d for %s: %s\n", project,
            gszQuorTmpDir, strerror(saved));
  }
}

// Text for an error number.
std::string errorText(long error) {
  char buf[256];
  // This is the GNU strerror_r, which returns the text and may point to a constant string instead
  // of filling buf, so the returned pointer must be used.
  const char *text = strerror_r(static_cast<int>(error), buf, sizeof buf);
  return text != nullptr ? text : "";
}

}  // namespace

extern "C" {

// Copies a variable into a zeroed buffer. An unset variable gives 0 and an empty string, just like
// an empty one, so the caller cannot tell them apart; a value that does not fit gives -1 and is
// not cut.
int quorGetEnv(const char *name, char *out, size_t size) {
  if (out == nullptr)
    return -1;
  // A size of 0 stands for QUOR_MAX_PATH, so such a caller must really own that many bytes.
  if (size == 0)
    size = QUOR_MAX_PATH;
  memset(out, 0, size);
  const char *value = name != nullptr ? getenv(name) : nullptr;
  if (value == nullptr)
    return 0;
  size_t len = strlen(value);
  if (len > size - 1)
    return -1;
  // No terminator is copied; the memset above has already put it there, as len is at most size -
  // 1.
  memcpy(out, value, len);
  return 0;
}

int quorGetEnvTmpDir(const char *name, char *out) {
  if (out == nullptr)
    return -1;
  memset(out, 0, QUOR_MAX_PATH);
  const char *value = name != nullptr ? getenv(name) : nullptr;
  if (value != nullptr && strlen(value) > QUOR_MAX_PATH - 1)
    return -1;
  // The default covers an unset or empty variable only. A value that names no directory is an
  // error and does not fall back to /tmp.
  if (value == nullptr || *value == '\0')
    value = "/tmp";
  strcpy(out, value);
  return isDirectory(out) ? 0 : -1;
}

// Unlike the temporary directory there is no default: an unset, empty or overlong value fails. The
// buffer must hold QUOR_MAX_PATH bytes.
int quorGetEnvHomeDir(const char *name, char *out) {
  if (out == nullptr)
    return -1;
  memset(out, 0, QUOR_MAX_PATH);
  const char *value = name != nullptr ? getenv(name) : nullptr;
  if (value == nullptr || *value == '\0' || strlen(value) > QUOR_MAX_PATH - 1)
    return -1;
  strcpy(out, value);
  return isDirectory(out) ? 0 : -1;
}

// Rewrites a relative ZYR_HOME_DIR against the current directory. It has to run before
// quorEnvSetup, which copies the value, and before any change of directory. With /opt/app as
// current directory, "./x//y/../z" becomes "/opt/app/x/y/../z".
int quorAbsoluteHomeEnv(void) {
  const char *value = getenv("ZYR_HOME_DIR");
  if (value == nullptr || *value == '\0' || *value == '/')
    return 0;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr)
    return -1;
  // Joined and without "." steps or doubled '/'; ".." stays, as a link on
  // the way may need it.
  std::string path = cwd;
  std::string_view rest = value;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view step = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (step.empty() || step == ".")
      continue;
    // The test matters when the current directory is "/" itself, which already ends in a slash.
    if (path.back() != '/')
      path += '/';
    path.append(step);
  }
  return setenv("ZYR_HOME_DIR", path.c_str(), 1) == 0 ? 0 : -1;
}

// Reads the settings in a fixed order and stops at the first bad one with its own error code;
// settings read before that point stay in force. With print set, the matching message also goes to
// the console.
int quorEnvSetup(int print) {
  // 1. Size limit of the trace file.
  const char *size = getenv("ZYR_DBG_FILE_SIZE");
  if (size == nullptr)
    size = getenv("QUOR_DBG_FILE_SIZE");
  long limit = QUOR_DBG_SIZE_MIN;
  // Eight characters at most keep the number well inside a long. A longer value is ignored and
  // gives the minimum, not the maximum; text that is no number converts to 0 and is raised to the
  // minimum.
  if (size != nullptr && strlen(size) <= 8) {
    limit = strtol(size, nullptr, 10);
    if (limit < QUOR_DBG_SIZE_MIN)
      limit = QUOR_DBG_SIZE_MIN;
    if (limit > QUOR_DBG_SIZE_MAX)
      limit = QUOR_DBG_SIZE_MAX;
  }
  glMaxDebugFileSize = static_cast<int32_t>(limit);

  // 2. and 3. The trace and file-locking switches.
  if (readFlag("ZYR_DEBUG", "QUOR_DEBUG", &gnQuorDoDebug) != 0) {
    if (print)
      printEnvError("ErrorEnvQuorDebug");
    return QUOR_ERR_ENV_DEBUG;
  }
  if (readFlag("ZYR_FILE_LOCKING", "QUOR_FILE_LOCKING", &gnQuorDoFileLocks) != 0) {
    if (print)
      printEnvError("ErrorEnvFileLock");
    return QUOR_ERR_ENV_FILELOCK;
  }

  // 4. The temporary directory, 5. the home directory.
  char dir[QUOR_MAX_PATH];
  if (quorGetEnvTmpDir("ZYR_TMP_DIR", dir) != 0) {
    if (print)
      printEnvError("ErrorTmpDir");
    return QUOR_ERR_ENV_TMPDIR;
  }
  memcpy(gszQuorTmpDir, dir, sizeof dir);
  if (quorGetEnvHomeDir("ZYR_HOME_DIR", dir) != 0) {
    if (print)
      printEnvError("ErrorHomeDir");
    return QUOR_ERR_ENV_HOMEDIR;
  }
  memcpy(gszQuorHomeDir, dir, sizeof dir);
  return 0;
}

// Needs the switches from quorEnvSetup. A semaphore that cannot be created is reported but does
// not stop the set-up; the result is 1 only when file locking is on and openShm fails.
int quorIPC_Setup(void) {
  if (gnQuorDoDebug) {
    setupSemaphore(QUOR_SEM_PROJECT_DEBUG, gpnDebugSemID);
    setupSemaphore(QUOR_SEM_PROJECT_RMGR, gpnRmgrSemID);
  }
  if (!gnQuorDoFileLocks)
    return 0;
  setupSemaphore(QUOR_SEM_PROJECT_SHM, gpnShmSemID);
  return openShm() == 0 ? 0 : 1;
}

// The buffer needs QUOR_CTIMEMS_LEN + 1 bytes. On failure it holds an empty string, which lets
// fnDD write its record without a time.
int ctimeMS(char *out) {
  if (out == nullptr)
    return -1;
  out[0] = '\0';
  struct timespec ts;
  struct tm tm;
  char text[32];
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || localtime_r(&ts.tv_sec, &tm) == nullptr ||
      asctime_r(&tm, text) == nullptr)
    return -1;
  // "Thu Dec 17 09:24:33 2026\n" -> "Thu Dec 17 09:24:33.123456 2026"
  unsigned micros = static_cast<unsigned>(ts.tv_nsec / 1000) % 1000000u;
  char frac[8];
  snprintf(frac, sizeof frac, ".%06u", micros);
  // The first 19 characters end with the seconds, the fraction adds a point and six digits, and
  // the 5 from offset 19 are the space and year. The newline at offset 24 is left out, giving 31
  // characters.
  memcpy(out, text, 19);
  memcpy(out + 19, frac, 7);
  memcpy(out + 26, text + 19, 5);
  out[QUOR_CTIMEMS_LEN] = '\0';
  return 0;
}

// Takes no lock itself: the caller holds gmtDebug, as fnDoDebug and traceDirect do, so that the
// size check, the cut and the write of one record are not mixed with another's.
int fnDD(const char *source, long line, long error, const char *message, const char *data, int fd) {
  if (fd == -1)
    return -1;

  // The seek also places the write at the end of the file. The size is checked before the record
  // is added, so the file can pass the limit by one record before the next call cuts it.
  off_t end = lseek(fd, 0, SEEK_END);
  if (end > static_cast<off_t>(glMaxDebugFileSize)) {
    // Cut to zero, not rotated: the record starts the file anew.
    if (ftruncate(fd, 0) == 0)
      lseek(fd, 0, SEEK_SET);
  }

  char timeText[QUOR_CTIMEMS_LEN + 1];
  ctimeMS(timeText);
  char head[QUOR_TRACE_LINE];
  snprintf(head, sizeof head, "PROCESS_ID: %ld, API_REF: %ld\n\tDate/Time: %s\n", static_cast<long>(getpid()),
           static_cast<long>(quorApiRef()), timeText);

  std::string where;
  {
    char buf[QUOR_TRACE_LINE];
    if (error != 0)
      snprintf(buf, sizeof buf, "FILE: %s, line: %ld, error: %ld\n", source != nullptr ? source : "", line, error);
    else
      snprintf(buf, sizeof buf, "FILE: %s, line: %ld\n", source != nullptr ? source : "", line);
    where = buf;
    if (error != 0)
      where += "  msg : [" + errorText(error) + "]\n";
  }

  // The third piece: one line of at most QUOR_TRACE_LINE - 1 characters.
  // Names in the message and the data are shown with their control
  // characters escaped: a record is never broken or forged by them, and no
  // secret is in them, whoever passed the texts.
  const std::string msgText = QLogEscaped(MaskSecretsText(message != nullptr ? message : "").c_str());
  const std::string dataText = data != nullptr ? QLogEscaped(MaskSecretsText(data).c_str()) : std::string();
  std::string_view msg = msgText;
  std::string text;
  constexpr size_t kLine = QUOR_TRACE_LINE - 1;
  if (data != nullptr) {
    std::string_view d(dataText);
    // Counts two blanks, the opening bracket and the three closing characters: with the
    // 1023-character line, message and data may together take 1017. Lengths are those of the
    // escaped text, since escaping can make it longer.
    if (2 + msg.size() + 1 + d.size() + 3 <= kLine) {
      text.append("  ").append(msg).append("[").append(d).append("]\n\n");
    } else {
      // Keep the tail of the data after "[... "; a message too long for the
      // line is itself cut so that the line never exceeds its buffer.
      constexpr size_t kRoom = kLine - 10;  // 1013: message plus data tail
      if (msg.size() > kRoom)
        msg = msg.substr(0, kRoom);
      // The message has priority and the data gets what is left. A 13-character message leaves
      // 1000 for the data, so of 3000 characters the last 1000 are kept; a message of 1013 or more
      // leaves none.
      size_t keep = kRoom - msg.size();
      if (keep > d.size())
        keep = d.size();
      text.append("  ").append(msg).append("[... ").append(d.substr(d.size() - keep)).append("]\n\n");
    }
  } else if (!msg.empty()) {
    // The 12 are the nine characters before the message and the three after it.
    constexpr size_t kRoom = kLine - 12;
    if (msg.size() > kRoom)
      msg = msg.substr(0, kRoom);
    text.append("  info: [").append(msg).append("]\n\n");
  }

  // The record goes in one write: a reader, or a kill, never meets its head
  // without the rest.
  const std::string record = head + where + text;
  return writeAll(fd, record.data(), record.size()) ? 0 : -1;
}

// The switch is tested before the type, so with tracing off any type returns 0; with it on, a type
// other than 1 is refused. A failed unlock turns a written record into -1.
int fnDoDebug(const char *source, long line, long error, const char *message, const char *data, int type) {
  if (!gnQuorDoDebug)
    return 0;
  if (type != 1)
    return -1;
  if (lockProcessResource(&gmtDebug, gpnDebugSemID) != 0)
    return -1;
  int rc = fnDD(source, line, error, message, data, ghQuorDebugInfo);
  if (unlockProcessResource(&gmtDebug, gpnDebugSemID) != 0)
    rc = -1;
  return rc;
}

// Builds a name from the process id and six random characters and tries up to 100 times for one
// not in use. It creates no file, and out must hold QUOR_MAX_PATH bytes. For process 4711 and
// "/var/tmp/" a result looks like "/var/tmp/4711tmpaB3xYz.tmp"; a null or empty dir gives no
// ".tmp" ending.
int fnGetTmpNam(const char *dir, char *out) {
  if (out == nullptr) {
    traceDirect(__LINE__, EINVAL, "", nullptr);
    return -1;
  }
  out[0] = '\0';
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  EnterCriticalSection(&gmtTmpName);
  int rc = -1;
  long pid = static_cast<long>(getpid());
  for (int attempt = 0; attempt < 100 && rc != 0; ++attempt) {
    unsigned char rnd[6];
    if (getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd))
      break;
    char base[16] = "tmp";
    for (size_t i = 0; i < sizeof rnd; ++i)
      base[3 + i] = kChars[rnd[i] % (sizeof kChars - 1)];
    base[3 + sizeof rnd] = '\0';

    int n;
    if (dir == nullptr) {
      n = snprintf(out, QUOR_MAX_PATH, "%s/%ld%s", P_tmpdir, pid, base);
    } else if (*dir == '\0') {
      n = snprintf(out, QUOR_MAX_PATH, "%ld%s", pid, base);
    } else {
      size_t len = strlen(dir);
      const char *sep = dir[len - 1] == '/' ? "" : "/";
      n = snprintf(out, QUOR_MAX_PATH, "%s%s%ld%s.tmp", dir, sep, pid, base);
    }
    if (n < 0 || n >= QUOR_MAX_PATH) {
      errno = ENAMETOOLONG;
      out[0] = '\0';
      break;
    }
    struct stat st;
    // lstat does not follow links, so a link whose target is gone still counts as taken. An error
    // other than ENOENT does not prove the name free and leads to another try.
    if (lstat(out, &st) != 0 && errno == ENOENT)
      rc = 0;
  }
  // Kept before the unlock, which may change errno, so that the trace shows the cause.
  int saved = errno;
  LeaveCriticalSection(&gmtTmpName);
  if (rc != 0) {
    out[0] = '\0';
    traceDirect(__LINE__, saved, "", nullptr);
  }
  return rc;
}

// Yields the first word, not just trimmed text: "  ab cd" gives "ab", and blanks alone give an
// empty string. src is changed too, as a terminator is written after the word, so it must be
// writable.
int fnStripWhite(char *src, char *out) {
  if (src == nullptr || out == nullptr) {
    traceDirect(__LINE__, EINVAL, "", nullptr);
    return -1;
  }
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  char *p = src;
  while (*p != '\0' && blank(*p))
    ++p;
  char *q = p;
  while (*q != '\0' && !blank(*q))
    ++q;
  *q = '\0';
  // memmove, because out may be src itself or overlap it.
  memmove(out, p, static_cast<size_t>(q - p) + 1);
  return 0;
}

char *_fstrupr(char *text) {
  if (text == nullptr)
    return nullptr;
  for (char *p = text; *p != '\0'; ++p)
    *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  return text;
}

int removeErrorLog(const char *name) {
  if (name == nullptr || gpszQuorTmpDir == nullptr)
    return -1;
  char path[QUOR_MAX_PATH];
  // Directory and name are joined with no separator, unlike in getQuorTmpDirFile, so a slash
  // between them has to come with name.
  int n = snprintf(path, sizeof path, "%s%s", gpszQuorTmpDir, name);
  if (n < 0 || n >= QUOR_MAX_PATH)
    return -1;
  return unlink(path) == 0 ? 0 : -1;
}

// Joins up to three strings into one new block that the caller owns. a and c may be null or empty,
// but b must have text. *out is cleared first, so it is null after a failure.
char *concatStrings(char **out, const char *a, const char *b, const char *c) {
  if (out != nullptr)
    *out = nullptr;
  size_t la = a != nullptr ? strlen(a) : 0;
  size_t lb = b != nullptr ? strlen(b) : 0;
  size_t lc = c != nullptr ? strlen(c) : 0;
  if (out == nullptr || lb == 0 || la + lb + lc == 0) {
    traceDirect(__LINE__, errno, "", nullptr);
    return nullptr;
  }
  char *text = static_cast<char *>(GlobalAllocPtr(1, la + lb + lc + 1));
  if (text == nullptr) {
    traceDirect(__LINE__, errno, "concatString(): Unable To Do Malloc.", nullptr);
    return nullptr;
  }
  if (la != 0)
    memcpy(text, a, la);
  memcpy(text + la, b, lb);
  if (lc != 0)
    memcpy(text + la + lb, c, lc);
  text[la + lb + lc] = '\0';
  *out = text;
  return text;
}

int getQuorTmpDirFile(char **out, const char *name) {
  // *out must be null on entry; a pointer already there is refused, so it is not overwritten and
  // lost. On success the caller owns the new block.
  if (out == nullptr || *out != nullptr || gpszQuorTmpDir == nullptr || name == nullptr)
    return -1;
  size_t ld = strlen(gpszQuorTmpDir);
  size_t ln = strlen(name);
  char *path = static_cast<char *>(GlobalAllocPtr(1, ld + 1 + ln + 1));
  if (path == nullptr)
    return -1;
  memcpy(path, gpszQuorTmpDir, ld);
  path[ld] = '/';
  memcpy(path + ld + 1, name, ln + 1);
  *out = path;
  return 0;
}

const char *quorPlatformName(void) {
  // Built once, on the first call, and kept for the life of the process, so the returned pointer
  // stays valid and must not be freed.
  static const std::string name = [] {
    struct utsname u {};
    return std::string(uname(&u) == 0 && u.sysname[0] ? u.sysname : "an unknown system");
  }();
  return name.c_str();
}

int quor_printf(const char *text) {
  if (text == nullptr)
    return 0;
  // Kept between calls, so several short texts together fill one screen.
  static int row = 1;
  static const char kPrompt[] = "Hit ENTER to continue";
  auto prompt = [] {
    fputs(kPrompt, stderr);
    fflush(stderr);
    getchar();
    fprintf(stderr, "\r%*s\r", static_cast<int>(sizeof kPrompt - 1), "");
    row = 1;
  };
  if (!bScreenControl) {
    fputs(text, stderr);
    fflush(stderr);
    return 0;
  }
  const char *p = text;
  while (*p != '\0') {
    const char *nl = strchr(p, '\n');
    size_t len = nl != nullptr ? static_cast<size_t>(nl - p) + 1 : strlen(p);
    fwrite(p, 1, len, stderr);
    fflush(stderr);
    p += len;
    // With 25 lines the prompt comes once row reaches 24, after 23 line ends. At the end of the
    // text it is left to the check after the loop, so that the user is not asked twice.
    if (nl != nullptr && ++row >= nScreenLines - 1 && *p != '\0')
      prompt();
  }
  if (row >= nScreenLines - 1)
    prompt();
  return 0;
}

}  // extern "C"
