// quorctl - an operator's view of a running launcher from a shell: its
// state, pause (waiting until it is paused), resume and stop through the
// control service; its counters and its reports (watches, pending requests,
// running maps, failures) through the status service, as readable tables.
#include <dirent.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lnchlog.h"
#include "lnchwire.h"
#include "quorstat.h"
#include "stdfds.h"
#include "success.h"

using namespace lnchwire;

namespace {

const char kUsage[] =
    "usage: quorctl [--host HOST] [--port PORT] COMMAND [--wait [--timeout SECONDS]]\n"
    "\n"
    "Talks to a running launcher: its control service for\n"
    "  state      print the launcher's state: starting, running, pausing, paused,\n"
    "             stopping, stopped or error (starting also while the launcher of\n"
    "             the home that ZYR_HOME_DIR names has not opened its services yet)\n"
    "  pause      pause the launcher: runs in progress end, no new run starts and\n"
    "             arriving files wait until it is resumed; with --wait quorctl\n"
    "             returns once the launcher is paused\n"
    "  resume     resume a paused launcher\n"
    "  stop       stop the launcher (also while it is paused); with --wait quorctl\n"
    "             returns once its process has ended and its PID file is released,\n"
    "             so that another launcher can start on the home at once (the home\n"
    "             is the one ZYR_HOME_DIR names)\n"
    "and its status service for\n"
    "  status     the counters: state, up time, maps started, running and failed,\n"
    "             requests pending (waiting for their triggers or a worker), files\n"
    "             held back while paused (counted apart, not as requests), ...\n"
    "  watches    the loaded watches with their maps, time triggers and cards\n"
    "  pending    the requests waiting for their triggers or a worker\n"
    "  running    the map runs in progress and what each is doing\n"
    "  failures   the failed runs and the failed map functions and adapters\n"
    "\n"
    "options:\n"
    "  --host HOST       where the launcher runs (default 127.0.0.1)\n"
    "  --port PORT       the service's port: the control port (default 2224) for\n"
    "                    state, pause, resume and stop, the status port (default\n"
    "                    2225) for the others; the launcher's -S option names others\n"
    "  --wait            with pause: wait until the launcher is paused; with stop:\n"
    "                    wait until it has ended\n"
    "  --timeout SECONDS how long --wait waits (default 600)\n"
    "  --help            this text\n"
    "\n"
    "Exit status: 0 done, 1 the launcher could not be reached, did not answer (or\n"
    "its reply was cut short), is no launcher, or was not paused or ended in\n"
    "time, 2 the command line was not understood.\n";

enum class Service { Control, Status };

struct Command {
  const char* name;
  Service service;
  uint32_t code;  // control command or status request type
};

constexpr Command kCommands[] = {
    {"state", Service::Control, CTL_STATE},          {"pause", Service::Control, CTL_PAUSE},
    {"resume", Service::Control, CTL_RESUME},        {"stop", Service::Control, CTL_STOP},
    {"status", Service::Status, STREQ_COUNTERS},     {"watches", Service::Status, STREQ_WATCHES},
    {"pending", Service::Status, STREQ_PENDING},     {"running", Service::Status, STREQ_RUNNING},
    {"failures", Service::Status, STREQ_FAILURES},
};

const char* stateName(uint32_t s) {
  switch (s) {
    case QS_STATE_STOPPED: return "stopped";
    case QS_STATE_STOPPING: return "stopping";
    case QS_STATE_PAUSING: return "pausing";
    case QS_STATE_PAUSED: return "paused";
    case QS_STATE_RUNNING: return "running";
    case QS_STATE_STARTING: return "starting";
    case QS_STATE_ERROR: return "error";
    default: return "unknown";
  }
}

int usage(const std::string& problem) {
  if (!problem.empty()) fprintf(stderr, "quorctl: %s\n", problem.c_str());
  fputs(kUsage, stderr);
  return 2;
}

// ---- connections ----------------------------------------------------------------

struct Target {
  std::string host, port;
  std::string where() const { return host + ":" + port; }
};

long startingLauncher(const Target& t, bool* stopping);
// A refused connection met a launcher that is starting, or at the end of its
// stop (its process id), and whether the command is state, which then
// answers "starting" or "stopping" itself.
long gStartingPid;
bool gStopping;
bool gAskingState;

int connectTo(const Target& t) {
  struct addrinfo hints {};
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  int rc = getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &list);
  if (rc != 0) {
    fprintf(stderr, "quorctl: %s: %s\n", t.where().c_str(), gai_strerror(rc));
    return -1;
  }
  int fd = -1, err = 0;
  for (struct addrinfo* ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(list);
  if (fd >= 0) return fd;
  // Refused: a launcher of the home may be starting, its services not open yet.
  if (err == ECONNREFUSED && (gStartingPid = startingLauncher(t, &gStopping)) > 0) {
    if (gAskingState) return -1;
    if (gStopping)
      fprintf(stderr, "quorctl: the launcher of %s (process %ld) is stopping: its services are closed\n",
              getenv("ZYR_HOME_DIR"), gStartingPid);
    else
      fprintf(stderr, "quorctl: the launcher of %s (process %ld) is starting: its services open once its watches "
              "are loaded\n", getenv("ZYR_HOME_DIR"), gStartingPid);
    return -1;
  }
  fprintf(stderr, "quorctl: no launcher at %s: %s\n", t.where().c_str(), strerror(err));
  return fd;
}

class Connection {
 public:
  explicit Connection(const Target& t) : fd_(connectTo(t)) {}
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool ok() const { return fd_ >= 0; }

  bool send(const uint8_t* data, size_t n) {
    while (n > 0) {
      ssize_t sent = ::send(fd_, data, n, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      data += sent;
      n -= static_cast<size_t>(sent);
    }
    return true;
  }
  // Exactly n bytes, each within 30 seconds of the one before.
  bool receive(uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      struct pollfd p {fd_, POLLIN, 0};
      int ready = poll(&p, 1, 30000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      ssize_t r = recv(fd_, out + got, n - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

 private:
  int fd_;
};

// One control command word out, one answer word back.
bool control(const Target& t, uint32_t code, uint32_t* answer) {
  Connection c(t);
  if (!c.ok()) return false;
  uint8_t word[4];
  put32(word, code);
  if (!c.send(word, sizeof word) || !c.receive(word, sizeof word)) {
    fprintf(stderr, "quorctl: the launcher at %s did not answer\n", t.where().c_str());
    return false;
  }
  *answer = get32(word);
  return true;
}

// A launcher answers a state with one of its states, and a stop, pause or
// resume with the command's own code: any other word comes from something
// else that serves the port.
bool launcherAnswer(const Target& t, uint32_t code, uint32_t answer) {
  if (code == CTL_STATE ? strcmp(stateName(answer), "unknown") != 0 : answer == code) return true;
  fprintf(stderr, "quorctl: the server at %s is not a launcher's control service (it answered 0x%08x)\n",
          t.where().c_str(), answer);
  return false;
}

// stop --wait: the launcher of the home that ZYR_HOME_DIR names is the one
// that holds a PID file there (.launcherPID, or the name its message log
// gives it); the kernel tells who holds it (/proc/locks), and drops the lock
// when the launcher has ended.  A number written in a file may be stale, a
// lock is not.
struct HeldPidFile {
  std::string path;
  dev_t dev;
  ino_t ino;
  long pid;
};

// The process that holds an flock on the file dev:ino, 0 when none does.  A
// layered file system (overlayfs) shows the lock on the device of the layer
// beneath: the inode alone is taken when no lock names both.
long flockHolder(dev_t dev, ino_t ino) {
  std::ifstream locks("/proc/locks");
  std::string line;
  long inodeOnly = 0;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; waiters read "1: -> FLOCK ...".
    std::istringstream in(line);
    std::string id, kind, mode, access, where;
    long pid = 0;
    if (!(in >> id >> kind) || kind != "FLOCK" || !(in >> mode >> access >> pid >> where)) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (static_cast<ino_t>(inode) != ino) continue;
    if (makedev(major, minor) == dev) return pid;
    inodeOnly = pid;
  }
  return inodeOnly;
}

// The PID files of home that a process holds; false when home cannot be read.
bool findHeldPidFiles(const char* home, std::vector<HeldPidFile>* held) {
  DIR* dir = opendir(home);
  if (dir == nullptr) return false;
  while (struct dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() < 5 || name[0] != '.' || name.compare(name.size() - 3, 3, "PID") != 0) continue;
    const std::string path = std::string(home) + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (const long pid = flockHolder(st.st_dev, st.st_ino); pid > 0) held->push_back({path, st.st_dev, st.st_ino, pid});
  }
  closedir(dir);
  return true;
}

bool heldPidFiles(std::vector<HeldPidFile>* held) {
  const char* home = getenv("ZYR_HOME_DIR");
  if (home == nullptr || home[0] == '\0') {
    fprintf(stderr, "quorctl: stop --wait waits for the launcher of the home that ZYR_HOME_DIR names, and it is not set\n");
    return false;
  }
  if (!findHeldPidFiles(home, held)) {
    fprintf(stderr, "quorctl: the home %s cannot be read: %s\n", home, strerror(errno));
    return false;
  }
  if (held->empty()) {
    fprintf(stderr, "quorctl: no launcher runs on the home %s (none of its PID files is held); nothing was stopped\n",
            home);
    return false;
  }
  return true;
}

// The process that dropped its PID file's lock a moment ago: still there
// until its last exit handlers have run (a zombie has ended).
bool stillRunning(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// Whether process pid listens on a TCP port (what its own network namespace
// shows); true when that cannot be told.
bool listensOnTcp(long pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  DIR* fds = opendir((proc + "/fd").c_str());
  if (fds == nullptr) return true;
  std::vector<unsigned long> sockets;
  while (struct dirent* e = readdir(fds)) {
    char link[64];
    const ssize_t n = readlinkat(dirfd(fds), e->d_name, link, sizeof link - 1);
    unsigned long inode = 0;
    if (n <= 0) continue;
    link[n] = '\0';
    if (sscanf(link, "socket:[%lu]", &inode) == 1) sockets.push_back(inode);
  }
  closedir(fds);
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // "0: 0100007F:08B0 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 12345 ..."
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
      if (state == "0A" && std::find(sockets.begin(), sockets.end(), inode) != sockets.end()) return true;
    }
  }
  return false;
}

// The launcher of the home that ZYR_HOME_DIR names while it starts: it holds
// its PID file and listens on no port yet (its services open once its
// watches are loaded, and a long start-up takes a while).  Its process id; 0
// when none runs there, when it listens already (the port asked is not its),
// or when the target is another host.
long startingLauncher(const Target& t, bool* stopping) {
  *stopping = false;
  const char* home = getenv("ZYR_HOME_DIR");
  if (home == nullptr || home[0] == '\0' || (t.host != "127.0.0.1" && t.host != "::1" && t.host != "localhost"))
    return 0;
  std::vector<HeldPidFile> held;
  if (!findHeldPidFiles(home, &held)) return 0;
  for (const HeldPidFile& h : held) {
    if (!stillRunning(h.pid) || listensOnTcp(h.pid)) continue;
    // A launcher whose stop has begun holds its stopping mark until its end.
    struct stat st {};
    const std::string mark = std::string(home) + "/.launcherStopping";
    *stopping = lstat(mark.c_str(), &st) == 0 && S_ISREG(st.st_mode) && flockHolder(st.st_dev, st.st_ino) == h.pid;
    return h.pid;
  }
  return 0;
}

int waitEnded(const Target& t, const std::vector<HeldPidFile>& held, int timeout) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  for (const HeldPidFile& h : held) {
    // The lock first: the number may only be trusted while the lock is held.
    bool locked = true;
    while ((locked = locked && flockHolder(h.dev, h.ino) != 0) || stillRunning(h.pid)) {
      if (std::chrono::steady_clock::now() >= end) {
        fprintf(stderr, "quorctl: the launcher at %s (process %ld) has not ended within %d seconds%s%s%s\n",
                t.where().c_str(), h.pid, timeout, locked ? " (its PID file " : "", locked ? h.path.c_str() : "",
                locked ? " is still held)" : "");
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  printf("stopped\n");
  return 0;
}

// How a report's records are laid out: each of `record` bytes, followed by
// its card records when the record counts them (inputs and outputs words).
struct ReportLayout {
  uint32_t type;
  size_t record;
  bool cards;
  size_t inputsOff, outputsOff;
};

constexpr ReportLayout kReportLayouts[] = {
    {STREQ_WATCHES, kWatchRecordSize, true, kWatchInputsOff, kWatchOutputsOff},
    {STREQ_PENDING, kPendingRecordSize, true, kPendInputsOff, kPendOutputsOff},
    {STREQ_RUNNING, kRunningMapRecordSize, true, kRunInputsOff, kRunOutputsOff},
    {STREQ_FAILURES, kErrorStatInfoSize, false, 0, 0},
    {STREQ_FUNCFAILURES, kFunctionFailureSize, false, 0, 0},
};

// The whole records of a report, as far as its bytes go (each with all its
// cards); the count it says may be more when the reply was cut short.
uint32_t wholeRecords(const std::vector<uint8_t>& r, const ReportLayout& l) {
  const uint32_t count = get32(r.data() + 8);
  size_t at = kReportHeaderSize;
  uint32_t n = 0;
  for (; n < count && l.record <= r.size() - at; ++n) {
    uint64_t cards = 0;
    if (l.cards) cards = uint64_t{get32(r.data() + at + l.inputsOff)} + get32(r.data() + at + l.outputsOff);
    if (cards > (r.size() - at - l.record) / kEventCardRecordSize) break;
    at += l.record + static_cast<size_t>(cards) * kEventCardRecordSize;
  }
  return n;
}

// A report that holds fewer records than its count says was cut short on
// its way (or damaged): it is told, never shown as the launcher's report.
bool wholeReport(const Target& t, uint32_t type, const std::vector<uint8_t>& r) {
  for (const ReportLayout& l : kReportLayouts) {
    if (l.type != type) continue;
    const uint32_t count = get32(r.data() + 8), whole = wholeRecords(r, l);
    if (whole == count) return true;
    fprintf(stderr, "quorctl: the reply of the launcher at %s was cut short: it counts %u record%s and holds %u whole\n",
            t.where().c_str(), count, count == 1 ? "" : "s", whole);
    return false;
  }
  return true;
}

// A status request and its reply; the packets the launcher sends a status
// client unasked (state changes, map failures, thresholds) are passed over.
// A report is taken only whole.
bool askStatus(const Target& t, uint32_t type, std::vector<uint8_t>* reply) {
  Connection c(t);
  if (!c.ok()) return false;
  uint8_t request[8];
  put32(request, sizeof request);
  put32(request + 4, type);
  if (!c.send(request, sizeof request)) {
    fprintf(stderr, "quorctl: the launcher at %s did not take the request\n", t.where().c_str());
    return false;
  }
  for (int packets = 0; packets < 10000; ++packets) {
    uint8_t head[8];
    if (!c.receive(head, sizeof head)) break;
    const uint32_t size = get32(head);
    if (size == sizeof head && get32(head + 4) == kFlagsCommandSize) {
      // The control service's answer to "read logging flags", the command
      // it took the request's length word for.
      fprintf(stderr, "quorctl: the server at %s is a launcher's control service, not its status service (the "
              "status port is the first number of the launcher's -S, 2225 by default)\n", t.where().c_str());
      return false;
    }
    if (size < sizeof head || size > (64u << 20)) {
      // No launcher frames a packet so: something else serves the port.
      fprintf(stderr, "quorctl: the server at %s is not a launcher's status service\n", t.where().c_str());
      return false;
    }
    reply->assign(head, head + sizeof head);
    reply->resize(size);
    if (!c.receive(reply->data() + sizeof head, size - sizeof head)) break;
    const uint32_t second = get32(head + 4);
    if (type == STREQ_COUNTERS ? size == kStatSize && second == 0 : size >= kReportHeaderSize && second == type)
      return type == STREQ_COUNTERS || wholeReport(t, type, *reply);
  }
  fprintf(stderr, "quorctl: the launcher at %s did not answer the request\n", t.where().c_str());
  return false;
}

// A launcher's control service takes the words of a status request as
// commands: the length word as "read logging flags", and then the type
// word, where the watches' 1 stops the launcher, the failed runs' 2 pauses
// it and the running maps' 3 resumes it.  So a report is asked for only of
// a service that has answered the counters as the status service does (the
// counters' type word, 0, is no command).
bool gStatusServiceSeen;

bool statusReply(const Target& t, uint32_t type, std::vector<uint8_t>* reply) {
  if (type != STREQ_COUNTERS && !gStatusServiceSeen) {
    std::vector<uint8_t> counters;
    if (!statusReply(t, STREQ_COUNTERS, &counters)) return false;
  }
  if (!askStatus(t, type, reply)) return false;
  if (type == STREQ_COUNTERS) gStatusServiceSeen = true;
  return true;
}

// ---- texts ----------------------------------------------------------------------

// A text field as shown: a new line, a tab or another control character of
// a name is escaped, so that each record stays on its line.
std::string text(const uint8_t* p, size_t field) {
  return QLogEscaped(std::string_view(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), field)));
}

std::string duration(uint32_t seconds) {
  char b[48];
  const uint32_t d = seconds / 86400, h = seconds / 3600 % 24, m = seconds / 60 % 60, s = seconds % 60;
  if (d)
    snprintf(b, sizeof b, "%ud %02u:%02u:%02u", d, h, m, s);
  else
    snprintf(b, sizeof b, "%02u:%02u:%02u", h, m, s);
  return b;
}

std::string clock(uint32_t when) {
  const time_t t = static_cast<time_t>(when);
  struct tm tm {};
  char b[64] = "";
  if (localtime_r(&t, &tm)) strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  return b;
}

std::string codeText(int code) {
  char b[200] = "";
  GetStatusString(code, b, sizeof b);
  return std::to_string(code) + (b[0] ? std::string(" (") + b + ")" : "");
}

// A table printed with its columns as wide as their widest cell.
class Table {
 public:
  explicit Table(std::vector<std::string> head) { rows_.push_back(std::move(head)); }
  void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  // A line under the row before it, indented, outside the columns.
  void note(const std::string& line) { notes_.emplace_back(rows_.size() - 1, line); }
  void print() const {
    std::vector<size_t> width;
    for (const auto& r : rows_)
      for (size_t i = 0; i < r.size(); ++i) {
        if (width.size() <= i) width.push_back(0);
        width[i] = std::max(width[i], r[i].size());
      }
    size_t next = 0;
    for (size_t r = 0; r < rows_.size(); ++r) {
      std::string line;
      for (size_t i = 0; i < rows_[r].size(); ++i) {
        line += rows_[r][i];
        if (i + 1 < rows_[r].size()) line += std::string(width[i] - rows_[r][i].size() + 2, ' ');
      }
      printf("%s\n", line.c_str());
      for (; next < notes_.size() && notes_[next].first == r; ++next) printf("    %s\n", notes_[next].second.c_str());
    }
  }
  bool empty() const { return rows_.size() == 1; }

 private:
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::pair<size_t, std::string>> notes_;
};

// The card lines that follow a record of the watch, pending and running
// reports: inputs first, then outputs.
size_t cardNotes(Table& t, const std::vector<uint8_t>& r, size_t at, uint32_t inputs, uint32_t outputs,
                 const char* flagged) {
  for (uint32_t c = 0; c < inputs + outputs && at + kEventCardRecordSize <= r.size(); ++c) {
    const uint8_t* card = r.data() + at;
    const bool input = c < inputs;
    const std::string which = input ? "input " + std::to_string(c + 1) : "output " + std::to_string(c - inputs + 1);
    const char* flag = input && get32(card + kCardFlagOff) != 0 && flagged ? flagged : "";
    char line[400];
    snprintf(line, sizeof line, "%-10s %-10s %-16s %s", which.c_str(), text(card + kCardAdapterOff, kCardAdapterLen).c_str(),
             flag, text(card + kCardNameOff, kCardNameLen).c_str());
    t.note(line);
    at += kEventCardRecordSize;
  }
  return at;
}

// ---- the status commands -------------------------------------------------------------

int showStatus(const std::vector<uint8_t>& r) {
  uint32_t w[kStatWords];
  for (size_t i = 0; i < kStatWords; ++i) w[i] = get32(r.data() + 4 * i);
  Table t({"COUNTER", "VALUE"});
  std::string state = stateName(w[QS_STATE]);
  if (w[QS_STATE] == QS_STATE_ERROR)
    state += " (at " + std::to_string(w[QS_ERROR_SITE]) + ": " + strerror(static_cast<int>(w[QS_ERROR_ERRNO])) + ")";
  t.add({"state", state});
  t.add({"started", clock(w[QS_START_TIME])});
  t.add({"up time", duration(w[QS_UPTIME])});
  t.add({"watches loaded", std::to_string(w[QS_WATCHES])});
  t.add({"maps started", std::to_string(w[QS_STARTED])});
  t.add({"maps running", std::to_string(w[QS_RUNNING])});
  t.add({"maps failed", std::to_string(w[QS_FAILED])});
  t.add({"requests pending", std::to_string(w[QS_PENDING])});
  t.add({"files held while paused", std::to_string(w[QS_RM_HELD])});
  t.add({"most requests pending", std::to_string(w[QS_PENDING_HIGH])});
  t.add({"runs being registered", std::to_string(w[QS_REGISTERING])});
  t.add({"time in successful runs", duration(w[QS_OK_SECONDS])});
  t.add({"time in failed runs", duration(w[QS_FAIL_SECONDS])});
  t.add({"function failures", std::to_string(w[QS_FUNCTION_FAILURES])});
  t.print();
  return 0;
}

const char* unitName(uint32_t unit) {
  switch (unit) {
    case 1: return "minutes";
    case 2: return "hours";
    case 3: return "days";
    case 4: return "seconds";
    default: return "units";
  }
}

int showWatches(const std::vector<uint8_t>& r) {
  Table t({"WATCH", "SYSTEM", "COMPONENT", "MAP", "TIME TRIGGER"});
  size_t at = kReportHeaderSize;
  for (uint32_t n = 0; n < get32(r.data() + 8) && at + kWatchRecordSize <= r.size(); ++n) {
    const uint8_t* w = r.data() + at;
    const uint32_t interval = get32(w + kWatchIntervalOff);
    t.add({std::to_string(get32(w + kWatchIndexOff)), text(w + kWatchSystemOff, kWatchSystemLen),
           text(w + kWatchComponentOff, kWatchComponentLen), text(w + kWatchMapOff, kWatchMapLen),
           interval ? "every " + std::to_string(interval) + " " + unitName(get32(w + kWatchUnitOff)) : "-"});
    at = cardNotes(t, r, at + kWatchRecordSize, get32(w + kWatchInputsOff), get32(w + kWatchOutputsOff), "trigger");
  }
  if (t.empty()) printf("no watches loaded\n");
  else t.print();
  return 0;
}

int showPending(const std::vector<uint8_t>& r, uint32_t held) {
  Table t({"WATCH", "INSTANCE", "INPUTS", "OUTPUTS"});
  size_t at = kReportHeaderSize;
  for (uint32_t n = 0; n < get32(r.data() + 8) && at + kPendingRecordSize <= r.size(); ++n) {
    const uint8_t* p = r.data() + at;
    const uint32_t inputs = get32(p + kPendInputsOff), outputs = get32(p + kPendOutputsOff);
    t.add({std::to_string(get32(p + kPendWatchOff)), std::to_string(get32(p + kPendInstanceOff)),
           std::to_string(inputs), std::to_string(outputs)});
    at = cardNotes(t, r, at + kPendingRecordSize, inputs, outputs, "not arrived yet");
  }
  if (t.empty()) printf("no requests pending\n");
  else t.print();
  if (held) printf("%u file%s arrived and not yet taken up (held back while the launcher is paused)\n", held,
                   held == 1 ? "" : "s");
  return 0;
}

const char* activityName(uint32_t a) {
  switch (a) {
    case 1: return "input adapter call";
    case 2: return "input call done";
    case 3: return "output adapter call";
    case 4: return "output call done";
    case 5: return "program exit";
    case 6: return "exit";
    case 7: return "library exit";
    case ACTIVITY_FILE_WAIT: return "waiting: file in use";
    case ACTIVITY_MAP_RUN: return "running the map";
    default: return "-";
  }
}

int showRunning(const std::vector<uint8_t>& r) {
  Table t({"WATCH", "INSTANCE", "ACTIVITY", "CARD", "CALLING", "AUDIT"});
  size_t at = kReportHeaderSize;
  for (uint32_t n = 0; n < get32(r.data() + 8) && at + kRunningMapRecordSize <= r.size(); ++n) {
    const uint8_t* m = r.data() + at;
    const uint32_t inputs = get32(m + kRunInputsOff), outputs = get32(m + kRunOutputsOff);
    const std::string name = text(m + kRunActivityNameOff, kRunActivityNameLen);
    const std::string audit = text(m + kRunAuditOff, kRunAuditLen);
    const uint32_t activity = get32(m + kRunActivityOff);
    t.add({std::to_string(get32(m + kRunWatchOff)), std::to_string(get32(m + kRunInstanceOff)),
           activityName(activity),
           // A file wait whose card is not known carries 0.
           activity && activity != ACTIVITY_MAP_RUN && get32(m + kRunActivityCardOff) != 0
               ? std::to_string(get32(m + kRunActivityCardOff))
               : "-",
           name.empty() ? "-" : name, audit.empty() ? "-" : audit});
    at = cardNotes(t, r, at + kRunningMapRecordSize, inputs, outputs, nullptr);
  }
  if (t.empty()) printf("no map running\n");
  else t.print();
  return 0;
}

// The heading of a failure table; the launcher keeps the newest failures
// only, and its counters say how many there were.
void failureHeading(const char* what, uint32_t listed, uint32_t counted) {
  if (counted > listed)
    printf("%s, the newest %u of %u (the older ones are not kept):\n", what, listed, counted);
  else
    printf("%s:\n", what);
}

int showFailures(const std::vector<uint8_t>& maps, const std::vector<uint8_t>& functions,
                 const std::vector<uint8_t>& counters) {
  Table m({"WATCH", "INSTANCE", "STARTED", "RETURN CODE", "FAILED CARD"});
  size_t at = kReportHeaderSize;
  for (uint32_t n = 0; n < get32(maps.data() + 8) && at + kErrorStatInfoSize <= maps.size(); ++n) {
    const uint8_t* e = maps.data() + at;
    const uint16_t card = get16(e + kErrCardOff);
    m.add({std::to_string(get32(e + kErrWatchOff)), std::to_string(get32(e + kErrInstanceOff)),
           clock(get32(e + kErrStartOff)), codeText(get16(e + kErrReturnCodeOff)),
           card ? std::to_string(card) + " (status " + std::to_string(static_cast<int32_t>(get32(e + kErrStatusOff))) + ")"
                : "-"});
    at += kErrorStatInfoSize;
  }
  failureHeading("Failed runs (launcher.txt tells the cause of each)", get32(maps.data() + 8),
                 get32(counters.data() + 4 * QS_FAILED));
  if (m.empty()) printf("none\n");
  else m.print();
  Table f({"WATCH", "INSTANCE", "CLASS", "RETURN CODE", "NAME"});
  at = kReportHeaderSize;
  for (uint32_t n = 0; n < get32(functions.data() + 8) && at + kFunctionFailureSize <= functions.size(); ++n) {
    const uint8_t* e = functions.data() + at;
    const std::string name = text(e + kFuncNameOff, kFuncNameLen);
    f.add({std::to_string(get32(e + kFuncWatchOff)), std::to_string(get32(e + kFuncInstanceOff)),
           std::to_string(get32(e + kFuncClassOff)), std::to_string(static_cast<int32_t>(get32(e + kFuncReturnCodeOff))),
           name.empty() ? "-" : name});
    at += kFunctionFailureSize;
  }
  printf("\n");
  failureHeading("Failed map functions and adapter calls", get32(functions.data() + 8),
                 get32(counters.data() + 4 * QS_FUNCTION_FAILURES));
  if (f.empty()) printf("none\n");
  else f.print();
  return 0;
}

int status(const Target& t, uint32_t type) {
  std::vector<uint8_t> reply;
  if (type == STREQ_FAILURES) {
    // The counters first: a failure between the replies then never looks
    // like one dropped.
    std::vector<uint8_t> functions, counters;
    if (!statusReply(t, STREQ_COUNTERS, &counters) || !statusReply(t, STREQ_FAILURES, &reply) ||
        !statusReply(t, STREQ_FUNCFAILURES, &functions))
      return 1;
    return showFailures(reply, functions, counters);
  }
  if (!statusReply(t, type, &reply)) return 1;
  switch (type) {
    case STREQ_COUNTERS: return showStatus(reply);
    case STREQ_WATCHES: return showWatches(reply);
    case STREQ_RUNNING: return showRunning(reply);
    case STREQ_PENDING: {
      std::vector<uint8_t> counters;
      if (!statusReply(t, STREQ_COUNTERS, &counters)) return 1;
      return showPending(reply, get32(counters.data() + 4 * QS_RM_HELD));
    }
    default: return 1;
  }
}

// ---- the control commands -------------------------------------------------------------

// pause --wait: the launcher's state is asked again until it says paused.
int waitPaused(const Target& t, int timeout) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  for (;;) {
    uint32_t state = 0;
    if (!control(t, CTL_STATE, &state) || !launcherAnswer(t, CTL_STATE, state)) return 1;
    if (state == QS_STATE_PAUSED) {
      printf("paused\n");
      return 0;
    }
    if (state != QS_STATE_PAUSING && state != QS_STATE_RUNNING && state != QS_STATE_STARTING) {
      fprintf(stderr, "quorctl: the launcher at %s is %s, not pausing\n", t.where().c_str(), stateName(state));
      return 1;
    }
    if (std::chrono::steady_clock::now() >= end) {
      fprintf(stderr, "quorctl: the launcher at %s was not paused within %d seconds (it is %s: runs in progress end first)\n",
              t.where().c_str(), timeout, stateName(state));
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

int controlCommand(const Target& t, const Command& c, bool wait, int timeout) {
  // stop --wait: the launcher of the home is found before it is stopped.
  std::vector<HeldPidFile> held;
  if (wait && c.code == CTL_STOP && !heldPidFiles(&held)) return 1;
  uint32_t answer = 0;
  gAskingState = c.code == CTL_STATE;
  if (!control(t, c.code, &answer)) {
    if (gAskingState && gStartingPid > 0) {
      printf("%s\n", stateName(gStopping ? QS_STATE_STOPPING : QS_STATE_STARTING));
      return 0;
    }
    // A stop asked of a launcher that is stopping is taken as given, as its
    // control service takes it while it still answers.
    if (c.code == CTL_STOP && gStartingPid > 0 && gStopping) return wait ? waitEnded(t, held, timeout) : 0;
    return 1;
  }
  if (!launcherAnswer(t, c.code, answer)) return 1;
  if (c.code == CTL_STATE) {
    printf("%s\n", stateName(answer));
    return 0;
  }
  if (!wait) return 0;
  return c.code == CTL_STOP ? waitEnded(t, held, timeout) : waitPaused(t, timeout);
}

bool portNumber(const std::string& port) {
  return !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
         std::stoi(port) >= 1 && std::stoi(port) <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
  holdStandardDescriptors();
  Target target{"127.0.0.1", ""};
  std::string name, timeoutText = "600";
  bool wait = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--host" || a == "--port" || a == "--timeout") {
      if (i + 1 == argc) return usage(a + " needs a value");
      (a == "--host" ? target.host : a == "--port" ? target.port : timeoutText) = argv[++i];
    } else if (a == "--wait") {
      wait = true;
    } else if (a.rfind("-", 0) == 0) {
      return usage("unknown option " + a);
    } else if (name.empty()) {
      name = a;
    } else {
      return usage("one command at a time");
    }
  }
  const Command* command = nullptr;
  for (const Command& c : kCommands)
    if (name == c.name) command = &c;
  if (command == nullptr) return usage(name.empty() ? "no command given" : "unknown command " + name);
  if (wait && command->code != CTL_PAUSE && command->code != CTL_STOP) return usage("--wait goes with pause or stop");
  if (timeoutText.empty() || timeoutText.size() > 6 || timeoutText.find_first_not_of("0123456789") != std::string::npos)
    return usage("--timeout " + timeoutText + " is not a number of seconds");
  if (target.port.empty()) target.port = command->service == Service::Control ? "2224" : "2225";
  // A port is a number: a service name would be looked up as one.
  if (!portNumber(target.port)) return usage("--port " + target.port + " is not a port number (1 to 65535)");
  if (command->service == Service::Status) {
    init_voklICU();  // the texts of return codes
    const int rc = status(target, command->code);
    close_voklICU();
    return rc;
  }
  return controlCommand(target, *command, wait, std::stoi(timeoutText));
}
