// The status FIFO server: up to two local client processes read the counter
// record through named pipes in <home>/data.  A client writes 24-byte
// requests into the launcher's FIFO LSTATUS_FIFO and reads the record from a
// FIFO of its own beside it.  Started when [Launcher] StatusFifo=1.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lnchsock.h"
#include "lnchwire.h"
#include "lthread.h"
#include "quorthr.h"

using namespace lnchwire;

namespace {
constexpr const char* kSrc = "lstatpipe";
constexpr const char* kServerFifo = "LSTATUS_FIFO";
constexpr int kClientSlots = 2;

void trace(int line, const char* msg, const char* data = nullptr, long err = 0) {
  fnDoDebug(kSrc, line, err, msg, data, 1);
}

struct FifoClient {
  char name[kFifoNameLen] = "";
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};

bool isFifo(int fd, struct stat* st) { return fstat(fd, st) == 0 && S_ISFIFO(st->st_mode); }

// Opens a FIFO without following a link and without waiting for its other
// end; -1 for anything that is not a FIFO.
int openFifo(const std::string& path, int how) {
  int fd;
  do fd = open(path.c_str(), how | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  struct stat st {};
  if (fd >= 0 && !isFifo(fd, &st)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

std::string fifoDirectory() { return std::string(gszQuorHomeDir) + "/data"; }

void drop(FifoClient& c) {
  if (c.fd >= 0) close(c.fd);
  c = FifoClient{};
}

// The client is gone once its name no longer names the FIFO it was opened as
// (deleted or replaced), or once nobody holds that FIFO open for reading (a
// client that ended without leaving): its place is free for another.
bool gone(const FifoClient& c) {
  struct stat st {};
  if (lstat((fifoDirectory() + "/" + c.name).c_str(), &st) != 0 || st.st_dev != c.dev || st.st_ino != c.ino)
    return true;
  struct pollfd p {c.fd, POLLOUT, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

// The record as the status service sends it, written in one piece; a client
// whose pipe is full misses this one, a client that went away loses its slot.
void sendRecord(FifoClient& c) {
  uint8_t wire[kStatSize];
  lnchCounterRecord(wire);
  ssize_t n;
  do n = write(c.fd, wire, sizeof wire);
  while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE) drop(c);
}

struct Server {
  FifoClient slots[kClientSlots];

  FifoClient* find(const char* name) {
    for (FifoClient& c : slots)
      if (c.fd >= 0 && strcmp(c.name, name) == 0) return &c;
    return nullptr;
  }

  void leave(const char* name) {
    if (FifoClient* c = find(name)) {
      drop(*c);
      return;
    }
    // A leave from a client that holds no slot changes nothing.
    char text[64];
    snprintf(text, sizeof text, "Fifo%d Name Mismatch: %s", slots[0].fd >= 0 ? 2 : 1, name);
    trace(__LINE__, text);
  }

  void status(const char* name) {
    for (FifoClient& c : slots)
      if (c.fd >= 0 && gone(c)) drop(c);
    if (FifoClient* c = find(name)) {
      sendRecord(*c);
      return;
    }
    for (FifoClient& c : slots) {
      if (c.fd >= 0) continue;
      const std::string path = fifoDirectory() + "/" + name;
      c.fd = openFifo(path, O_WRONLY);
      struct stat st {};
      if (c.fd < 0 || !isFifo(c.fd, &st)) {
        char text[96];
        snprintf(text, sizeof text, "Error - QuorStatPipeProc(): Unable To Open Client Pipe; [%s]", name);
        trace(__LINE__, text, path.c_str(), errno);
        drop(c);
        return;
      }
      snprintf(c.name, sizeof c.name, "%s", name);
      c.dev = st.st_dev;
      c.ino = st.st_ino;
      sendRecord(c);
      return;
    }
    trace(__LINE__, "Info - QuorStatPipeProc(): Reached Maximun # Of Status Monitors.");
  }

  void request(const uint8_t* req) {
    if (!lnchFifoNameAllowed(reinterpret_cast<const char*>(req), kFifoNameLen)) {
      trace(__LINE__, "Error - QuorStatPipeProc() - Invalid Client Name.");
      return;
    }
    char name[kFifoNameLen];
    memcpy(name, req, sizeof name);
    switch (get32(req + kFifoCommandOff)) {
      case FIFO_STATUS: status(name); break;
      case FIFO_LEAVE: leave(name); break;
      default: trace(__LINE__, "Error - QuorStatPipeProc() - Invalid Client For Exiting Command."); break;
    }
  }

  ~Server() {
    for (FifoClient& c : slots) drop(c);
  }
};

void adminThreadEnds() {
  EnterCriticalSection(&gmtThreadCount);
  gnAdminThreadNo = gnAdminThreadNo - 1;
  LeaveCriticalSection(&gmtThreadCount);
}

void serve(int rfd) {
  Server server;
  uint8_t req[kFifoRequestSize];
  size_t have = 0;
  for (;;) {
    if (lnchLauncherStopping()) {
      trace(__LINE__, "Info: QuorStatPipeProc: Shutdown Detected, Thread Exiting.");
      return;
    }
    struct pollfd p {rfd, POLLIN, 0};
    int rc = poll(&p, 1, 1000);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    ssize_t n = read(rfd, req + have, sizeof req - have);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) continue;  // never while the server holds its own write end
    have += static_cast<size_t>(n);
    if (have < sizeof req) continue;
    have = 0;
    server.request(req);
  }
  trace(__LINE__, "Leaving QuorStatPipeProc()", nullptr, errno);
}
}  // namespace

char* pszFifoDir;

int lnchFifoNameAllowed(const char* name, size_t field) {
  if (name == nullptr || memchr(name, '\0', field) == nullptr || name[0] == '\0') return 0;
  if (strchr(name, '/') != nullptr || strstr(name, "..") != nullptr) return 0;
  return strcmp(name, kServerFifo) != 0 ? 1 : 0;
}

int makeFifo(const char* name, char** pathOut, mode_t mode, int addPid) {
  if (name == nullptr || pathOut == nullptr || gszQuorHomeDir[0] == '\0') {
    trace(__LINE__, "Error - makeFifo(): Creating FIFO Dir Path Name");
    return -1;
  }
  const std::string dir = fifoDirectory();
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
      trace(__LINE__, "Error - makeFifo(): Creating FIFO Directory.", dir.c_str(), errno);
      return -1;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    trace(__LINE__, "Error - makeFifo(): Creating FIFO Directory.", dir.c_str(), ENOTDIR);
    return -1;
  }
  std::string path = dir + "/" + name;
  if (addPid) path += std::to_string(gpidNo);
  if (mkfifo(path.c_str(), mode) != 0) {
    // One that is there already is taken, if it is a FIFO (not a link).
    if (errno != EEXIST || lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
      trace(__LINE__, "Error - makeFifo():  Unable To Create FIFO.", path.c_str(), errno);
      return -1;
    }
  }
  *pathOut = strdup(path.c_str());
  if (*pathOut == nullptr) {
    trace(__LINE__, addPid ? "Error - makeFifo(): Creating FIFO Name With PidNo." : "Error - makeFifo(): Creating FIFO Name.");
    return -1;
  }
  return 0;
}

void* QuorStatPipeProc(void*) {
  initThreadSpecificData(nullptr);
  char* path = nullptr;
  if (makeFifo(kServerFifo, &path, 0600, 0) != 0) {
    trace(__LINE__, "Error - QuorStatPipeProc(): Unable To Create FIFO.");
    adminThreadEnds();
    return nullptr;
  }
  pszFifoDir = strdup(fifoDirectory().c_str());
  // Read end first; the server's own write end keeps reads from ever seeing
  // the end of the pipe while no client has it open.
  const int rfd = openFifo(path, O_RDONLY);
  const int wfd = rfd >= 0 ? openFifo(path, O_WRONLY) : -1;
  if (rfd < 0 || wfd < 0) {
    trace(__LINE__, "Error - QuorStatPipeProc(): Unable to open Status Pipe.", path, errno);
  } else {
    serve(rfd);
  }
  if (rfd >= 0) close(rfd);
  if (wfd >= 0) close(wfd);
  free(path);
  free(pszFifoDir);
  pszFifoDir = nullptr;
  adminThreadEnds();
  return nullptr;
}

int lnchStartStatusFifo() {
  if (atoi(lnchLauncherSetting("StatusFifo").c_str()) != 1) return 0;
  static pthread_t tid;
  THREADSTART t{};
  snprintf(t.szName, sizeof t.szName, "QuorStatPipeProc");
  t.start = QuorStatPipeProc;
  t.usPriority = static_cast<uint16_t>(nThreadPriority[0]);
  t.usReserved = 1;
  t.pTid = &tid;
  EnterCriticalSection(&gmtThreadCount);
  gnAdminThreadNo = gnAdminThreadNo + 1;
  LeaveCriticalSection(&gmtThreadCount);
  if (CreateThread(&t) != 0) {
    adminThreadEnds();
    trace(__LINE__, "Error: In Creating QuorStatPipeProc Thread.", nullptr, errno);
    return 0;
  }
  return 1;
}
