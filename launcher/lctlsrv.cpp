// The control service: one thread per control connection, the commands it
// carries out (stop, pause, resume, state, the watches' map-adapter trace
// settings, the logging flags) and ServiceHandler, which sets the flags the
// main thread acts on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ldispatch.h"
#include "lnchsock.h"
#include "lnchstat.h"
#include "lnchwire.h"
#include "lnchwork.h"
#include "lthread.h"
#include "quorio.h"
#include "quorrun.h"

using namespace lnchwire;

namespace {
constexpr const char* kSrc = "lctlsrv";
constexpr long kWaitMs = 5000;    // one idle wait for a command
constexpr int kBodySeconds = 20;  // the rest of a command, once its code is in
// The longest command 5 any launcher takes (every watch of the largest
// table); the body of a longer one is not read, the connection ends.
constexpr size_t kTraceCommandMax = kTraceCommandHeader + kTraceRecordSize * kMaxWatches;
constexpr size_t kFlagsCommandMax = 4096;

#define logMsg(number, line, ...) lnchSvcLog(number, kSrc, line, __VA_ARGS__)

void trace(int line, const char* msg) { fnDoDebug(kSrc, line, 0, msg, nullptr, 1); }

uint32_t watchCount() { return se.pWatches != nullptr ? se.dwWatchCount : 0; }

// The directory a watch's relative trace names are taken from: its map's.
std::string mapDirectory(uint32_t watch) {
  std::string map = se.pWatches != nullptr && watch < se.dwWatchCount ? (*se.pWatches)[watch].mapFile() : "";
  if (map.empty() || map[0] != '/') map = std::string(lnchStartDirectory()) + "/" + map;
  return map.substr(0, map.rfind('/'));
}

// A watch's trace record, read and written under its request lock: a
// request being filled copies it at the same time.
void lockWatch(uint32_t w) {
  if (ttr[w].bLocksCreated) EnterCriticalSection(&ttr[w].csRequests);
}
void unlockWatch(uint32_t w) {
  if (ttr[w].bLocksCreated) LeaveCriticalSection(&ttr[w].csRequests);
}

bool replyWord(SvcConn* c, uint32_t v) {
  uint8_t w[4];
  put32(w, v);
  return lnchConnReplyCopy(c, w, sizeof w) == 0;
}

// What one receive step gave: true to go on; false ends the connection
// (logged as the service logs its receive failures).
bool received(RecvResult r, int fd) {
  if (r == RECV_OK) return true;
  if (r == RECV_CLOSED) logMsg(2135, __LINE__, "no status-sock %d", fd);
  if (r == RECV_ERROR) logMsg(4105, __LINE__, "%d", errno);
  if (r == RECV_TIMEOUT) logMsg(4105, __LINE__, "err=%d socket=%d ret=%d", ETIMEDOUT, fd, 0);
  return false;
}

bool receive(SvcConn* c, void* buffer, size_t n) {
  return received(lnchRecvExact(c->fd, buffer, n, kBodySeconds, lnchLauncherStopping), c->fd);
}

// Reads and drops n bytes of a refused command, so that they are never
// taken for commands.
bool discard(SvcConn* c, size_t n) {
  uint8_t scratch[4096];
  while (n > 0) {
    size_t k = n < sizeof scratch ? n : sizeof scratch;
    if (!receive(c, scratch, k)) return false;
    n -= k;
  }
  return true;
}

// A sized command whose size word is refused: its body is read and dropped
// when its size is plausible, and answered 0; otherwise the stream cannot
// be found again and the connection ends.
bool refuseSized(SvcConn* c, uint32_t size, size_t most) {
  if (size < kControlSizedHeader || size > most) {
    replyWord(c, 0);
    return false;
  }
  return discard(c, size - kControlSizedHeader) && replyWord(c, 0);
}

bool setTrace(SvcConn* c) {
  uint8_t word[4];
  if (!receive(c, word, sizeof word)) return false;
  const uint32_t size = get32(word);
  const uint32_t watches = watchCount();
  const size_t most = kTraceCommandHeader + kTraceRecordSize * watches;
  if (size < kControlSizedHeader || size > most) {
    logMsg(4124, __LINE__, "%u vs %zu", size, most);
    return refuseSized(c, size, kTraceCommandMax);
  }
  const size_t length = size - kControlSizedHeader;
  std::vector<uint8_t> body;
  std::vector<MAPADAPTERTRACE> records;
  try {
    body.resize(length);
    records.resize(watches);
  } catch (const std::bad_alloc&) {
    logMsg(4123, __LINE__, "control port");
    return discard(c, length) && replyWord(c, 0);
  }
  if (!receive(c, body.data(), length)) return false;
  const char* why = "";
  const int n = lnchDecodeTraceCommand(body.data(), length, watches, records.data(), &why);
  if (n < 0) {
    logMsg(4116, __LINE__, "trace settings: %s", why);
    return replyWord(c, 0);
  }
  bool set = true;
  for (int i = 0; i < n; ++i) {
    const uint32_t w = records[static_cast<size_t>(i)].dwWatch;
    lockWatch(w);
    if (!lnchSetWatchTrace(w, records[static_cast<size_t>(i)])) set = false;
    unlockWatch(w);
  }
  if (!set) {
    logMsg(4123, __LINE__, "control port: trace paths");
    return replyWord(c, 0);
  }
  return replyWord(c, CTL_SET_TRACE);
}

bool getTrace(SvcConn* c) {
  const uint32_t n = watchCount();
  const size_t size = kTraceCommandHeader + kTraceRecordSize * n;
  auto* reply = static_cast<uint8_t*>(malloc(size));
  if (reply == nullptr) {
    logMsg(4123, __LINE__, "control port");
    return replyWord(c, 0);
  }
  put32(reply, CTL_GET_TRACE);
  put32(reply + 4, static_cast<uint32_t>(size));
  put32(reply + 8, n);
  for (uint32_t w = 0; w < n; ++w) {
    lockWatch(w);
    const MAPADAPTERTRACE t = lnchWatchTrace(w);
    unlockWatch(w);
    putTrace(reply + kTraceCommandHeader + kTraceRecordSize * w, t);
  }
  return lnchConnReply(c, lnchMessageTake(reply, size)) == 0;
}

bool setFlags(SvcConn* c) {
  uint8_t word[4];
  if (!receive(c, word, sizeof word)) return false;
  const uint32_t size = get32(word);
  if (size != kFlagsCommandSize) {
    logMsg(4124, __LINE__, "%u vs %zu", size, kFlagsCommandSize);
    return refuseSized(c, size, kFlagsCommandMax);
  }
  uint8_t body[kFlagsCommandSize - kControlSizedHeader];
  if (!receive(c, body, sizeof body)) return false;
  if (!replyWord(c, CTL_SET_FLAGS)) return false;
  const LogFlagWords old = loggingFlags;
  LogFlagWords next = old;
  next.wLauncher = get16(body);
  next.wResourceMgr = get16(body + 2);
  next.wConnectionsMgr = get16(body + 4);
  // The log filters by the flags in force: the first notice lets through the
  // flags switched off, the second those switched on.
  LogLoggingFlags(&old, &next);
  __atomic_store_n(&loggingFlags.wLauncher, next.wLauncher, __ATOMIC_RELAXED);
  __atomic_store_n(&loggingFlags.wResourceMgr, next.wResourceMgr, __ATOMIC_RELAXED);
  __atomic_store_n(&loggingFlags.wConnectionsMgr, next.wConnectionsMgr, __ATOMIC_RELAXED);
  LogLoggingFlags(&old, &next);
  return true;
}

bool getFlags(SvcConn* c) {
  uint8_t reply[kFlagsCommandSize] = {};
  put32(reply, CTL_GET_FLAGS);
  put32(reply + 4, kFlagsCommandSize);
  put16(reply + 8, __atomic_load_n(&loggingFlags.wLauncher, __ATOMIC_RELAXED));
  put16(reply + 10, __atomic_load_n(&loggingFlags.wResourceMgr, __ATOMIC_RELAXED));
  put16(reply + 12, __atomic_load_n(&loggingFlags.wConnectionsMgr, __ATOMIC_RELAXED));
  return lnchConnReplyCopy(c, reply, sizeof reply) == 0;
}

// The client's address and port, as the stop's log names it.
std::string peerOf(int fd) {
  sockaddr_storage peer {};
  socklen_t length = sizeof peer;
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
    if (peer.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
      inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
      port = ntohs(in->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
      inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
      port = ntohs(in6->sin6_port);
    }
  }
  return std::string(host) + " port " + std::to_string(port);
}

// One command; false when the connection must end.
bool command(SvcConn* c, uint32_t code) {
  // A stopping launcher tells its state and takes a stop as already given
  // (quorctl stop --wait then waits for its end); it serves nothing else.
  if (lnchLauncherStopping()) {
    if (code == CTL_STATE) return replyWord(c, GetStatWord(QS_STATE));
    return code == CTL_STOP && replyWord(c, code);
  }
  switch (code) {
    case CTL_STOP:
    case CTL_PAUSE:
    case CTL_RESUME:
      if (code == CTL_STOP) {
        lnchNoteStopCause(("control client " + peerOf(c->fd)).c_str());
        // Told before the answer: whoever asks next hears stopping.
        lnchStopTaken();
      }
      // The answer goes first: a stop may end the connection right after.
      if (!replyWord(c, code)) return false;
      ServiceHandler(static_cast<int>(code) - 1);
      return true;
    case CTL_STATE: return replyWord(c, GetStatWord(QS_STATE));
    case CTL_SET_TRACE: return setTrace(c);
    case CTL_GET_TRACE: return getTrace(c);
    case CTL_SET_FLAGS: return setFlags(c);
    case CTL_GET_FLAGS: return getFlags(c);
    default: return true;  // no answer; the connection stays
  }
}

void serve(SvcConn* c) {
  const int fd = c->fd;
  for (;;) {
    if (lnchConnAwait(c, kWaitMs, lnchControlEnds) != CONN_READABLE) return;
    uint8_t word[4];
    RecvResult r = lnchRecvExact(fd, word, sizeof word, kBodySeconds, lnchControlEnds);
    if (r == RECV_STOP || !received(r, fd)) return;
    const uint32_t code = get32(word);
    logMsg(2136, __LINE__, "control command %u (%u)", code, code);
    if (!command(c, code)) return;
  }
}
}  // namespace

// ---- the trace settings ---------------------------------------------------------------
char* removeStartEndSpaces(char* text) {
  if (text == nullptr) return text;
  const auto space = [](char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); };
  size_t n = strlen(text);
  while (n > 0 && space(text[n - 1])) text[--n] = '\0';
  size_t first = 0;
  while (first < n && space(text[first])) ++first;
  if (first > 0) memmove(text, text + first, n - first + 1);
  return text;
}

int lnchDecodeTraceCommand(const uint8_t* body, size_t length, uint32_t watches, MAPADAPTERTRACE* out,
                           const char** why) {
  *why = "";
  if (length == 0) return 0;  // a command of 8 bytes carries no records
  if (length < 4) {
    *why = "no record count";
    return -1;
  }
  const uint32_t n = get32(body);
  if (n > watches) {
    *why = "more records than loaded watches";
    return -1;
  }
  if (length != 4 + static_cast<size_t>(n) * kTraceRecordSize) {
    *why = "size does not match the record count";
    return -1;
  }
  for (uint32_t i = 0; i < n; ++i) {
    MAPADAPTERTRACE t{};
    if (!getTrace(body + 4 + static_cast<size_t>(i) * kTraceRecordSize, &t)) {
      *why = "trace path without its terminating zero";
      return -1;
    }
    if (t.dwWatch >= watches) {
      *why = "watch index not loaded";
      return -1;
    }
    removeStartEndSpaces(t.szPath);
    if (!TracePathAllowed(t.szPath, mapDirectory(t.dwWatch).c_str())) {
      *why = "trace path outside the home and temporary directories";
      return -1;
    }
    out[i] = t;
  }
  return static_cast<int>(n);
}

void InitMapAdapterTraceFlags() {
  const uint32_t n = watchCount();
  for (uint32_t w = 0; w < n; ++w) {
    lockWatch(w);
    MAPADAPTERTRACE t{};
    t.dwWatch = w;
    t.bMode = bMapAdapterTraceOff ? 2 : 1;
    t.bAppend = 1;
    lnchSetWatchTrace(w, t);  // no path to keep: cannot fail
    unlockWatch(w);
  }
}

// ---- stop, pause and resume ---------------------------------------------------------
void ServiceHandler(int kind) {
  // Under gmtThreadResume: a stop and a resume never cross a pause half done.
  EnterCriticalSection(&gmtThreadResume);
  switch (kind) {
    case 0: {
      const bool paused = lnchGet(gnPauseLauncher) == 1;
      lnchSet(gnStopLauncher, 1);
      RunStopGraceBegins();
      if (paused) {
        lnchSet(gnPauseLauncher, 0);
        ResumeThread(__atomic_load_n(&tidMain, __ATOMIC_ACQUIRE));
        lnchPauseWithdrawn(false);
      }
      trace(__LINE__, "Info- ServiceHandler(): Received Shutdown Command.");
      break;
    }
    case 1:
      // A stop already under way is not paused.  A running launcher says
      // pausing at once: its main thread takes the pause up at its next look.
      if (lnchGet(gnStopLauncher) != 1) {
        lnchSet(gnPauseLauncher, 1);
        if (GetStatWord(QS_STATE) == QS_STATE_RUNNING) DoStat(13, QS_STATE_PAUSING, nullptr);
      }
      trace(__LINE__, "Info- ServiceHandler(): Received Pause Command.");
      break;
    case 2:
      lnchSet(gnPauseLauncher, 0);
      lnchPauseWithdrawn(true);
      // Woken whether or not it has reached its wait: a main thread that
      // suspends after the flag fell returns at once.
      ResumeThread(__atomic_load_n(&tidMain, __ATOMIC_ACQUIRE));
      trace(__LINE__, "Info- ServiceHandler(): Received Resume Command.");
      break;
    default: break;
  }
  LeaveCriticalSection(&gmtThreadResume);
}

void lnchPauseWithdrawn(bool resumed) {
  // One the main thread took up, it ends itself.
  if (gbPauseTakenUp != 0) return;
  if (resumed && GetStatWord(QS_STATE) == QS_STATE_PAUSING) DoStat(13, QS_STATE_RUNNING, nullptr);
  // The dispatcher and the time-trigger thread may have suspended
  // themselves for it already; only the main thread's resume would wake
  // them otherwise.  A thread not suspended is not touched.
  ResumeThread(ttr[0].tidDispatcher);
  ResumeThread(tidQuorTimerThread);
}

// ---- the connection -----------------------------------------------------------------
void* ControlSockThread(void* arg) {
  return lnchServeConnection(arg, "control", AddControlSocket, RemoveControlSocket, serve);
}
