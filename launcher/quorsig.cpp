// Fatal signals: the handlers of SIGSEGV, SIGABRT, SIGBUS and SIGILL, the
// abort report, the crash log with the stack trace, the abort script and the
// per-thread alternate signal stack.
//
// Everything a handler reaches is async-signal-safe: plain system calls,
// texts built in fixed buffers, no lock, no allocation, nothing loaded.  The
// records of the crashing run are copied with process_vm_readv before any
// field of them is used, so a corrupt record cannot fault a second time.
#include "quorsig.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "lnchglob.h"
#include "quorcard.h"
#include "quorstop.h"
#include "quorthr.h"
#include "quorutil.h"
#include "writeall.h"

extern char** environ;

int snNumCall;

namespace {
char gszProgramName[QUOR_MAX_PATH];
}
const char* gpszProgramName = gszProgramName;

namespace {

constexpr const char* kSrc = "quorsig";
constexpr int kMaxFrames = 59;
constexpr int kMaxCards = 720;            // 360 cards in each direction
constexpr size_t kAltStackSize = 64 * 1024;
constexpr int kScriptSeconds = 30;        // the abort script may run this long
constexpr int kOtherThreadWaitSeconds = kScriptSeconds + 10;

// ---- texts built without allocating ----------------------------------------

// A text in a fixed buffer, cut at its capacity.
template <size_t N>
class Text {
 public:
  Text& add(const char* s) {
    while (s != nullptr && *s != '\0' && n_ < N - 1) buf_[n_++] = *s++;
    buf_[n_] = '\0';
    return *this;
  }
  // v in decimal, right-aligned in `width` characters.
  Text& dec(long long v, int width = 0) {
    char digits[24];
    int k = 0;
    unsigned long long u = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
      digits[k++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (v < 0) digits[k++] = '-';
    for (int pad = width - k; pad > 0 && n_ < N - 1; --pad) buf_[n_++] = ' ';
    while (k > 0 && n_ < N - 1) buf_[n_++] = digits[--k];
    buf_[n_] = '\0';
    return *this;
  }
  // v in lower-case hexadecimal digits.
  Text& hex(uint64_t v) {
    char digits[16];
    int k = 0;
    do {
      digits[k++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v != 0);
    while (k > 0 && n_ < N - 1) buf_[n_++] = digits[--k];
    buf_[n_] = '\0';
    return *this;
  }
  // Two digits with a leading zero.
  Text& two(int v) { return add(v < 10 ? "0" : "").dec(v); }
  void clear() { buf_[n_ = 0] = '\0'; }
  const char* c_str() const { return buf_; }
  size_t size() const { return n_; }

 private:
  char buf_[N] = {};  // {} rather than "": clang 14 refuses "" for an array of template size
  size_t n_ = 0;
};

using Path = Text<QUOR_MAX_PATH + 64>;

template <size_t N>
void put(int fd, const Text<N>& t) {
  writeAll(fd, t.c_str(), t.size());
}
void put(int fd, const char* s) { writeAll(fd, s, strlen(s)); }

int threadId() { return static_cast<int>(syscall(SYS_gettid)); }

// ---- reading records that may be corrupt -----------------------------------

// Copies n bytes at `from` into `to`; false when any of them cannot be read.
bool peek(void* to, uintptr_t from, size_t n) {
  if (from == 0) return false;
  struct iovec local {to, n};
  struct iovec remote {reinterpret_cast<void*>(from), n};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
}
uintptr_t at(const void* base, size_t offset) { return reinterpret_cast<uintptr_t>(base) + offset; }
template <class T>
bool peekField(T* out, const void* base, size_t offset) {
  return base != nullptr && peek(out, at(base, offset), sizeof(T));
}

// The NUL-terminated text at `from` into `to` (cap bytes); false when it
// cannot be read or does not end within cap - 1 bytes.
bool peekText(char* to, size_t cap, const void* from) {
  to[0] = '\0';
  if (from == nullptr) return false;
  const uintptr_t start = reinterpret_cast<uintptr_t>(from);
  size_t n = 0;
  while (n < cap - 1) {
    constexpr size_t kPage = 4096;
    size_t chunk = kPage - (start + n) % kPage;
    if (chunk > cap - 1 - n) chunk = cap - 1 - n;
    struct iovec local {to + n, chunk};
    struct iovec remote {reinterpret_cast<void*>(start + n), chunk};
    const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (got <= 0) break;
    if (memchr(to + n, '\0', static_cast<size_t>(got)) != nullptr) return true;
    n += static_cast<size_t>(got);
  }
  to[n < cap ? n : cap - 1] = '\0';
  return false;
}

// Text an operator can read: printable characters, tabs and UTF-8 bytes.
bool isText(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    const unsigned char c = static_cast<unsigned char>(*s);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// ---- trace records, written with a plain write ------------------------------

// Offset of local time from UTC, noted outside the handlers (the time-zone
// functions take a lock).
long gnUtcOffset;

void noteUtcOffset() {
  time_t now = time(nullptr);
  struct tm tm;
  if (localtime_r(&now, &tm) != nullptr) __atomic_store_n(&gnUtcOffset, tm.tm_gmtoff, __ATOMIC_RELAXED);
}

// The trace's date text, "Thu Dec 17 09:24:33.123456 2026".
Text<40> clockText() {
  Text<40> t;
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return t;
  const long long local = static_cast<long long>(ts.tv_sec) + __atomic_load_n(&gnUtcOffset, __ATOMIC_RELAXED);
  long long days = local / 86400;
  long long secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  static const char* const kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* weekday = kDays[((days % 7) + 7) % 7];
  // Civil date from days since 1970-01-01.
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  t.add(weekday).add(" ").add(kMonths[month - 1]).dec(day, 3).add(" ");
  t.two(static_cast<int>(secs / 3600)).add(":").two(static_cast<int>(secs / 60 % 60)).add(":");
  t.two(static_cast<int>(secs % 60)).add(".");
  const long micros = ts.tv_nsec / 1000;
  for (long div = 100000; div > 0; div /= 10) t.dec(micros / div % 10);
  t.add(" ").dec(year);
  return t;
}

int apiRef() {
  int* slot = nullptr;
  int ref = 0;
  if (threadGetSpecificData(&slot) != 0 || !peek(&ref, reinterpret_cast<uintptr_t>(slot), sizeof ref)) return 0;
  return ref;
}

// One trace record in the trace's own form, without its lock.
void traceRecord(int line, const char* message) {
  const int fd = ghQuorDebugInfo;
  if (!gnQuorDoDebug || fd < 0) return;
  Text<160> head;
  head.add("PROCESS_ID: ").dec(getpid()).add(", API_REF: ").dec(apiRef()).add("\n\tDate/Time: ");
  head.add(clockText().c_str()).add("\n");
  Text<64> where;
  where.add("FILE: ").add(kSrc).add(", line: ").dec(line).add("\n");
  Text<QUOR_TRACE_LINE> info;
  info.add("  info: [").add(message).add("]\n\n");
  lseek(fd, 0, SEEK_END);
  put(fd, head);
  put(fd, where);
  put(fd, info);
}

// ---- files of the crash ------------------------------------------------------

// Opens `name` (relative to dirFd) for appending, creating it with mode
// 0600; never through a link, and only a regular file.  -1 on failure.
int openAppending(int dirFd, const char* name) {
  const int fd = openat(dirFd, name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

bool homeExists() {
  struct stat st;
  return gszQuorHomeDir[0] != '\0' && stat(gszQuorHomeDir, &st) == 0 && S_ISDIR(st.st_mode);
}

// The crash directory <tmp>/launcher_<pid>, made with mode 0700.  It is used
// only when it is a directory of this user: a link or a directory of
// another user is left alone and the home directory taken instead (the
// working directory when there is no home).  The name used goes to dir.
int openCrashDirectory(Path& dir) {
  if (gszQuorTmpDir[0] != '\0') {
    dir.add(gszQuorTmpDir).add("/launcher_").dec(getpid());
    int err = mkdir(dir.c_str(), 0700) == 0 ? 0 : errno;
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) return fd;
    if (err == 0 || err == EEXIST) err = fd < 0 ? errno : EPERM;
    if (fd >= 0) close(fd);
    Text<QUOR_MAX_PATH + 96> t;
    t.add("Warning: quorStackTrace(): Could not create dir = ").add(dir.c_str()).add(" errno = ").dec(err);
    traceRecord(__LINE__, t.c_str());
  }
  dir.clear();
  dir.add(homeExists() ? gszQuorHomeDir : ".");
  return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// crash.log while the stack-trace step has it open, else -1.
int gnCrashLogFd = -1;

// A last line in the crash log before the process ends.
void lastCrashLogLine(const char* text) {
  int fd = __atomic_load_n(&gnCrashLogFd, __ATOMIC_ACQUIRE);
  if (fd < 0) {
    Path dir;
    const int dirFd = openCrashDirectory(dir);
    fd = openAppending(dirFd >= 0 ? dirFd : AT_FDCWD, "crash.log");
  }
  if (fd < 0) return;
  put(fd, text);
  put(fd, "\n");
}

// A second fatal signal while one is handled: the process ends now.
// The abort script that runs now (the leader of its own process group), 0
// while none does.
pid_t gAbortScript;

// Stops the abort script and whatever it started.
void stopAbortScript() {
  const pid_t child = __atomic_exchange_n(&gAbortScript, 0, __ATOMIC_SEQ_CST);
  if (child <= 0) return;
  kill(-child, SIGKILL);
  kill(child, SIGKILL);
}

[[noreturn]] void endAfterSecondSignal(const char* text) {
  // The process ends here: its abort script does not run on without it.
  stopAbortScript();
  traceRecord(__LINE__, text);
  lastCrashLogLine(text);
  _exit(1);
}

void defaultAction(int sig) {
  if (sig <= 0) return;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

// ---- the abort report ----------------------------------------------------------

// What the report reads of one run record.
struct RunView {
  THREADPARAM* pThreadParam = nullptr;
  CARDINFO* pCards = nullptr;
  CARDSTATE* pCardStates = nullptr;
  IOSTATE* pIOState = nullptr;
  int32_t nCards = 0;
  int32_t nInputs = 0;
  uint16_t wExitKind = 0;
  uint16_t wCleanup = 0;
  char szMap[QUOR_PATH_LEN] = "";
};

bool readRun(RunView& v, const MAPSTORUN* run) {
  if (run == nullptr) return false;
  const bool ok = peekField(&v.pThreadParam, run, offsetof(MAPSTORUN, pThreadParam)) &&
                  peekField(&v.pCards, run, offsetof(MAPSTORUN, loadOptions.pCards)) &&
                  peekField(&v.nCards, run, offsetof(MAPSTORUN, loadOptions.nCards)) &&
                  peekField(&v.nInputs, run, offsetof(MAPSTORUN, nInputCards)) &&
                  peekField(&v.pCardStates, run, offsetof(MAPSTORUN, pCardStates)) &&
                  peekField(&v.pIOState, run, offsetof(MAPSTORUN, pIOState)) &&
                  peekField(&v.wExitKind, run, offsetof(MAPSTORUN, wExitKind)) &&
                  peekField(&v.wCleanup, run, offsetof(MAPSTORUN, wCleanup)) &&
                  peek(v.szMap, at(run, offsetof(MAPSTORUN, szMapPath)), sizeof v.szMap);
  if (!ok) return false;
  v.szMap[sizeof v.szMap - 1] = '\0';
  if (v.szMap[0] == '\0' && peek(v.szMap, at(run, offsetof(MAPSTORUN, szMapName)), sizeof(MAPSTORUN::szMapName)))
    v.szMap[sizeof(MAPSTORUN::szMapName) - 1] = '\0';
  return true;
}

// A card is active while its I/O slot is open.
bool cardActive(const RunView& v, const IOSTATE* state, int c) {
  int32_t slot = 0;
  int32_t closed = 1;
  return state != nullptr && state->pSlots != nullptr &&
         peekField(&slot, v.pCardStates, sizeof(CARDSTATE) * static_cast<size_t>(c) + offsetof(CARDSTATE, nSlot)) &&
         slot > 0 && slot < state->wSlots &&
         peekField(&closed, state->pSlots, sizeof(IOSLOT) * static_cast<size_t>(slot) + offsetof(IOSLOT, bClosed)) &&
         closed == 0;
}

// The card's source or target as logs show it: the masked form when the
// card has one.
void cardName(char (&name)[CARDINFO_SOURCE_LEN], const CARDINFO* card) {
  CARDALIAS* alias = nullptr;
  char* masked = nullptr;
  if (peekField(&alias, card, offsetof(CARDINFO, pResourceInfo)) && alias != nullptr &&
      peekField(&masked, alias, offsetof(CARDALIAS, pszMasked)) && masked != nullptr) {
    if (!peekText(name, sizeof name, masked)) name[0] = '\0';
    return;
  }
  if (!peek(name, at(card, offsetof(CARDINFO, szSource)), sizeof name)) name[0] = '\0';
  name[sizeof name - 1] = '\0';
}

// The identity of a file input as it is at the crash, on the line after its
// card: the next start holds that very file, not one put under its name
// since.  Nothing when it cannot be read.
void writeIdentity(int fd, const CARDINFO* card) {
  char source[CARDINFO_SOURCE_LEN];
  if (!peek(source, at(card, offsetof(CARDINFO, szSource)), sizeof source)) return;
  source[sizeof source - 1] = '\0';
  struct stat st {};
  if (source[0] == '\0' || stat(source, &st) != 0 || !S_ISREG(st.st_mode)) return;
  Text<160> line;
  line.add("\n          identity: dev=").dec(static_cast<long long>(st.st_dev));
  line.add(" ino=").dec(static_cast<long long>(st.st_ino)).add(" size=").dec(static_cast<long long>(st.st_size));
  line.add(" mtime_ns=").dec(static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
  put(fd, line);
}

void writeCards(int fd, const RunView& v) {
  IOSTATE state;
  const bool haveState = v.pIOState != nullptr && peek(&state, reinterpret_cast<uintptr_t>(v.pIOState), sizeof state);
  const int cards = v.nCards < 0 ? 0 : v.nCards > kMaxCards ? kMaxCards : v.nCards;
  const int inputs = v.nInputs < 0 ? 0 : v.nInputs > cards ? cards : v.nInputs;
  for (int c = 0; c < cards; ++c) {
    const CARDINFO* card = reinterpret_cast<const CARDINFO*>(at(v.pCards, sizeof(CARDINFO) * static_cast<size_t>(c)));
    uint16_t code = 0;
    if (!peekField(&code, card, offsetof(CARDINFO, wAdapter))) break;
    char name[CARDINFO_SOURCE_LEN];
    cardName(name, card);
    const bool input = c < inputs;
    Text<CARDINFO_SOURCE_LEN + 64> line;
    line.add("\n ").add(cardActive(v, haveState ? &state : nullptr, c) ? "ACTIVE->" : "INACTIVE");
    line.add(input ? " Input Card " : " Output Card ").dec(input ? c + 1 : c - inputs + 1);
    line.add(input ? ":  " : ": ").dec(code, 3).add(" ").add(name);
    put(fd, line);
    if (input && code == CARD_KIND_FILE) writeIdentity(fd, card);
  }
}

// The component name of watch `watch` in the loaded system files.
void componentName(char (&name)[sizeof(EVENT_TRIGGER::szComponent)], uint32_t watch) {
  name[0] = '\0';
  EVENT_TRIGGER* watches = nullptr;
  if (watch >= se.dwWatchCount || !peek(&watches, reinterpret_cast<uintptr_t>(se.pWatches), sizeof watches) ||
      !peek(name, at(watches, sizeof(EVENT_TRIGGER) * watch + offsetof(EVENT_TRIGGER, szComponent)), sizeof name))
    name[0] = '\0';
  name[sizeof name - 1] = '\0';
}

// What the report reads of the crashing thread's request.
struct RequestView {
  uint64_t tidWorker = 0;
  uint32_t nWatch = 0;
  char* pWaitName = nullptr;
  MAPSTORUN* pMapRun = nullptr;
  MAPSTORUN* pRunChild = nullptr;
};

// The request of the thread's general slot, read only when the request is
// the one this worker runs.
bool readRequest(RequestView& r, const GENTSDBLOCK* block) {
  const THREADPARAM* request = nullptr;
  if (!peekField(&request, block, offsetof(GENTSDBLOCK, pThreadParam)) || request == nullptr) return false;
  if (!peekField(&r.tidWorker, request, offsetof(THREADPARAM, tidWorker)) ||
      r.tidWorker != static_cast<uint64_t>(pthread_self()) ||
      !peekField(&r.nWatch, request, offsetof(THREADPARAM, nWatch)) ||
      !peekField(&r.pWaitName, request, offsetof(THREADPARAM, pWaitName)) ||
      !peekField(&r.pMapRun, request, offsetof(THREADPARAM, pMapRun)) ||
      !peekField(&r.pRunChild, request, offsetof(THREADPARAM, pRunChild)))
    return false;
  // The run record must name the request back.
  RunView run;
  if (r.pMapRun != nullptr && (!readRun(run, r.pMapRun) || run.pThreadParam != request)) r.pMapRun = nullptr;
  return true;
}

void writeRunInformation(int fd, const RequestView& r) {
  char section[THREADIO_NAME_LEN];
  if (r.pWaitName != nullptr && peekText(section, sizeof section, r.pWaitName) && isText(section)) {
    Text<THREADIO_NAME_LEN + 16> t;
    t.add("Section: ").add(section).add("\n");
    put(fd, t);
  }
  RunView run;
  if (r.pMapRun == nullptr || !readRun(run, r.pMapRun)) {
    put(fd, "No information available\n");
    return;
  }
  char component[sizeof(EVENT_TRIGGER::szComponent)];
  componentName(component, r.nWatch);
  Path head;
  head.add("Component: ").add(component).add("\nMap:       ").add(run.szMap).add("\n");
  put(fd, head);
  writeCards(fd, run);
  RunView child;
  Path tail;
  if (r.pRunChild != nullptr && readRun(child, r.pRunChild)) {
    tail.add("\n\nEXIT type: ").dec(run.wExitKind).add("\nCleanup: 0\n\nRUN map: ").add(child.szMap).add("\n");
    put(fd, tail);
    writeCards(fd, child);
    tail.clear();
    tail.add("\n\nRUN EXIT type: ").dec(child.wExitKind).add("\nCleanup: ").dec(child.wCleanup).add("\n");
  } else {
    tail.add("\n\nEXIT type: ").dec(run.wExitKind).add("\nCleanup: ").dec(run.wCleanup);
    tail.add("\n\nRUN map: <none>\n");
  }
  put(fd, tail);
}

int openReport() {
  Path path;
  path.add(homeExists() ? gszQuorHomeDir : ".").add("/ABORT-").dec(getpid()).add(".txt");
  return openAppending(AT_FDCWD, path.c_str());
}

// Writes the abort report with `cause` ("Signal Received: SIGSEGV") as its
// reason line; 1 when the calling thread runs a map-run request, else 0.
int writeAbortReport(const char* cause) {
  const int fd = openReport();
  if (fd < 0) return 0;
  Path program;
  program.add(" -- Program Name: ").add(gpszProgramName).add("\n\n");
  Text<64> reference;
  reference.add(" -- Thread Reference: ").dec(apiRef()).add(" - \n");
  Path received;
  GENTSDBLOCK* block = nullptr;
  int result = 0;
  if (getGenTsd(&block)) {
    received.add(cause).add("\n\n");
    put(fd, "\n -- ABORT report - \n");
    put(fd, program);
    put(fd, reference);
    put(fd, received);
    RequestView request;
    if (readRequest(request, block)) {
      writeRunInformation(fd, request);
      result = 1;
    } else {
      put(fd, "No Kelmora QK Map Information Available\n");
    }
    put(fd, "\n -- end of ABORT report\n");
  } else {
    traceRecord(__LINE__, "sigSegvHandler()- Unable To Get Thread Specific Data.");
    received.add("\n").add(cause).add("\n\n");
    put(fd, "\n -- ABORT report - \n");
    put(fd, program);
    put(fd, reference);
    put(fd, received);
    put(fd, " -- end of ABORT report\n");
  }
  close(fd);
  return result;
}

// ---- the abort script ------------------------------------------------------------

// A child without the process's fork handlers, which may hold locks the
// crashing thread owns.
pid_t plainFork() { return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }

// Runs <home>/bin/<system>_abort.sh <pid> <thread id> launcher without a
// shell, its output and errors appended to the crash log; nothing when the
// script is missing.  A script that runs longer than kScriptSeconds is
// stopped.
void runAbortScript(const char* system, int logFd) {
  if (!homeExists()) return;
  Path script;
  script.add(gszQuorHomeDir).add("/bin/").add(system).add("_abort.sh");
  struct stat st;
  if (stat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  Text<24> pid, tid;
  pid.dec(getpid());
  tid.dec(threadId());
  char launcher[] = "launcher";
  char* argv[] = {const_cast<char*>(script.c_str()), const_cast<char*>(pid.c_str()), const_cast<char*>(tid.c_str()),
                  launcher, nullptr};
  Text<QUOR_MAX_PATH + 160> command;
  command.add("system command : >").add(script.c_str()).add(" ").add(pid.c_str()).add(" ").add(tid.c_str());
  command.add(" launcher<");
  traceRecord(__LINE__, command.c_str());

  // A second fault sent while the script starts (by the script itself) is
  // held back until the script is recorded: the process then never ends
  // leaving the script and what it started running.
  sigset_t faults, before;
  sigemptyset(&faults);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGFPE}) sigaddset(&faults, sig);
  pthread_sigmask(SIG_BLOCK, &faults, &before);
  const pid_t child = plainFork();
  if (child == 0) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // A process group of its own: stopped with everything it starts.
    setpgid(0, 0);
    const int in = open("/dev/null", O_RDONLY);
    if (in > 0) dup2(in, 0);
    dup2(logFd, 1);
    dup2(logFd, 2);
    execve(argv[0], argv, environ);
    Text<QUOR_MAX_PATH + 64> t;
    t.add("Could not execute ").add(argv[0]).add(" errno=").dec(errno).add("\n");
    put(2, t);
    _exit(127);
  }
  if (child < 0) {
    Text<64> t;
    t.add("Could not execute system command : errno=").dec(errno);
    traceRecord(__LINE__, t.c_str());
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return;
  }
  QUOR_TEST_STOP("abort.script");
  setpgid(child, child);
  __atomic_store_n(&gAbortScript, child, __ATOMIC_SEQ_CST);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  int status = 0;
  for (int tick = 0; tick < kScriptSeconds * 100; ++tick) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child || (done < 0 && errno != EINTR)) {
      __atomic_store_n(&gAbortScript, 0, __ATOMIC_SEQ_CST);
      return;
    }
    struct timespec pause {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  stopAbortScript();
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  Text<96> t;
  t.add("abort script stopped after ").dec(kScriptSeconds).add(" seconds\n");
  put(logFd, t);
}

// ---- the stack ---------------------------------------------------------------------

// The frames of the stack walk: kept here, not on the (alternate) stack.
void* gFrames[kMaxFrames];

void writeFrame(int fd, void* address) {
  const uintptr_t pc = reinterpret_cast<uintptr_t>(address);
  Dl_info info{};
  Text<1100> line;
  if (dladdr(address, &info) == 0) {
    line.add("??:0x").hex(pc).add("\n");
    put(fd, line);
    return;
  }
  const char* object = info.dli_fname != nullptr ? info.dli_fname : "";
  const char* symbol = info.dli_sname != nullptr ? info.dli_sname : "";
  // Without a symbol the offset is taken from the start of the object.
  const uintptr_t start = reinterpret_cast<uintptr_t>(info.dli_sname != nullptr ? info.dli_saddr : info.dli_fbase);
  const uintptr_t offset = pc - start;
  const size_t symbolLength = strlen(symbol);
  if (symbolLength >= 503)
    line.add("NAME TO LONG! 0x").hex(start).add("+0x").hex(offset);
  else if (symbolLength + strlen(object) >= 503)
    line.add(symbol).add("+0x").hex(offset);
  else
    line.add(object).add(":").add(symbol).add("+0x").hex(offset);
  line.add("\n");
  put(fd, line);
}

// ---- alternate signal stacks ---------------------------------------------------

pthread_once_t gPrepared = PTHREAD_ONCE_INIT;
pthread_key_t gkeyAltStack;
bool gbAltStackKey;

size_t pageSize() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

// Key destructor: the thread ends, its alternate stack goes.
void freeAltStack(void* mapping) {
  const size_t page = pageSize();
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == static_cast<char*>(mapping) + page) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
  munmap(mapping, page + kAltStackSize);
}

void prepareProcess() {
  gbAltStackKey = pthread_key_create(&gkeyAltStack, freeAltStack) == 0;
  // The first stack walk loads the unwinder: done here, not in a handler.
  void* frames[4];
  backtrace(frames, 4);
}

void fatalSignal(const char* handler, const char* name, int sig, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const int tid = threadId();
  const int count = __atomic_add_fetch(&snNumCall, 1, __ATOMIC_SEQ_CST);
  static int handlingThread;
  int expected = 0;
  if (!__atomic_compare_exchange_n(&handlingThread, &expected, tid, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    // Another thread's report is being written: its signal ends the process
    // once it is done.  Only if it never is does this thread end it.
    for (int tick = 0; expected != tid && tick < kOtherThreadWaitSeconds * 10; ++tick) {
      struct timespec pause {0, 100 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    Text<96> t;
    t.add("Multiple Signal Handlers called: sig=").dec(sig).add(", cnt=").dec(count);
    endAfterSecondSignal(t.c_str());
  }
  Text<96> t;
  t.add(handler).add("() - received ").add(name).add(": ").dec(sig).add(".");
  traceRecord(__LINE__, t.c_str());
  quorExceptHandler(name, sig, info, context);
  defaultAction(sig);
  // A fault recurs when the handler returns and then ends the process by
  // the default action; a signal sent by kill, raise or sigqueue does not,
  // so it is sent once more.
  if (info == nullptr || info->si_code <= 0) syscall(SYS_tgkill, getpid(), tid, sig);
  errno = savedErrno;
}

}  // namespace

extern "C" {

const char* quorProgramName(const char* path) {
  const char* name = path != nullptr ? path : "";
  if (strlen(name) >= 2)
    if (const char* slash = strrchr(name, '/')) name = slash + 1;
  Text<sizeof gszProgramName> copy;
  copy.add(name);
  memcpy(gszProgramName, copy.c_str(), copy.size() + 1);
  return gpszProgramName;
}

int quorSignal(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = sig == SIGALRM ? 0 : SA_RESTART;
  return sigaction(sig, &sa, nullptr) == 0 ? 0 : -1;
}

int quorSignal2(int sig, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction sa {};
  sa.sa_sigaction = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | (sig == SIGALRM ? 0 : SA_RESTART);
  if (sig == SIGSEGV || sig == SIGABRT || sig == SIGBUS || sig == SIGILL) sa.sa_flags |= SA_ONSTACK | SA_NODEFER;
  return sigaction(sig, &sa, nullptr) == 0 ? 0 : -1;
}

void sigSegvHandler(int sig, siginfo_t* info, void* context) {
  fatalSignal("sigSegvHandler", "SIGSEGV", sig, info, context);
}
void sigAbortHandler(int sig, siginfo_t* info, void* context) {
  fatalSignal("sigAbortHandler", "SIGABRT", sig, info, context);
}
void sigBusHandler(int sig, siginfo_t* info, void* context) {
  fatalSignal("sigBusHandler", "SIGBUS", sig, info, context);
}
void sigIllHandler(int sig, siginfo_t* info, void* context) {
  fatalSignal("sigIllHandler", "SIGILL", sig, info, context);
}
void sigPipeHandler(int) {}
void sigXfszHandler(int) {}

void quorRegSigHandlers(void) {
  pthread_once(&gPrepared, prepareProcess);
  noteUtcOffset();
  stack_t current{};
  // A thread that has an alternate stack keeps it (a sanitizer runtime
  // gives every thread one of its own).
  if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE) || !gbAltStackKey) return;
  const size_t page = pageSize();
  void* mapping = mmap(nullptr, page + kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
  if (mapping == MAP_FAILED) {
    fnDoDebug(kSrc, __LINE__, errno, "Warning: quorRegSigHandlers(): No Alternate Signal Stack.", nullptr, 1);
    return;
  }
  // The page below the stack stays unmapped: an overflow of the handler
  // faults instead of writing over other memory.
  mprotect(mapping, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = kAltStackSize;
  if (sigaltstack(&stack, nullptr) != 0) {
    fnDoDebug(kSrc, __LINE__, errno, "Warning: quorRegSigHandlers(): No Alternate Signal Stack.", nullptr, 1);
    munmap(mapping, page + kAltStackSize);
    return;
  }
  if (pthread_setspecific(gkeyAltStack, mapping) != 0) freeAltStack(mapping);
}

int quorExceptHandler(const char* signalName, int sig, siginfo_t* info, void* context) {
  Text<64> received;
  received.add("Signal Received: ").add(signalName);
  const int result = writeAbortReport(received.c_str());
  quorStackTrace(sig, info, context);
  return result;
}

int quorEndReport(const char* how) {
  Path ended;
  ended.add("Ended By: ").add(how);
  const int result = writeAbortReport(ended.c_str());
  quorStackTrace(0, nullptr, nullptr);
  return result;
}

void quorStackTrace(int sig, siginfo_t*, void*) {
  static int calls;
  if (sig != 0) {
    const int count = __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST);
    if (count > 1) {
      Text<96> t;
      t.add("Info: quorStackTrace(): called more then once : sig=").dec(sig).add(" cnt=").dec(count);
      endAfterSecondSignal(t.c_str());
    }
  }
  traceRecord(__LINE__, "In quorStackTrace");
  struct utsname uts;
  if (uname(&uts) != 0) {
    Text<96> t;
    t.add("Warning: quorStackTrace(): uname failed - errno=").dec(errno);
    traceRecord(__LINE__, t.c_str());
    defaultAction(sig);
    return;
  }
  Path dir;
  const int dirFd = openCrashDirectory(dir);
  const int fd = openAppending(dirFd >= 0 ? dirFd : AT_FDCWD, "crash.log");
  if (fd < 0) {
    Text<64> t;
    t.add("Could not open file errno=").dec(errno);
    traceRecord(__LINE__, t.c_str());
    if (dirFd >= 0) close(dirFd);
    defaultAction(sig);
    return;
  }
  __atomic_store_n(&gnCrashLogFd, fd, __ATOMIC_RELEASE);
  Text<sizeof uts.sysname + 32> line;
  line.add(uts.sysname).add(" -> inside stack trace\n");
  put(fd, line);
  line.clear();
  if (sig != 0)
    line.add("Received signal: ").dec(sig).add("\n");
  else
    line.add("QuorStackTrace is called\n");
  put(fd, line);
  sun_stack_trace(fd);
  line.clear();
  line.add(uts.sysname).add(" -> stack trace end\n");
  put(fd, line);
  runAbortScript(uts.sysname, fd);
  __atomic_store_n(&gnCrashLogFd, -1, __ATOMIC_RELEASE);
  close(fd);
  if (sig == 0) {
    if (dirFd >= 0) close(dirFd);
    return;
  }
  // A core file goes to the working directory: the crash directory.
  if (dirFd < 0 || fchdir(dirFd) != 0) {
    Text<QUOR_MAX_PATH + 96> t;
    t.add("Warning - quorStackTrace(): Could not chdir dir = ").add(dir.c_str()).add(" errno = ").dec(errno);
    traceRecord(__LINE__, t.c_str());
  }
  if (dirFd >= 0) close(dirFd);
  defaultAction(sig);
}

void sun_stack_trace(int fd) {
  const int frames = backtrace(gFrames, kMaxFrames);
  for (int i = 0; i < frames; ++i) writeFrame(fd, gFrames[i]);
}

}  // extern "C"
