// The launcher's TCP services: ports, listener threads, one thread per
// accepted connection, the send routine, the monitor and control client
// tables, the status-client table and the status service.
#pragma once

#include <pthread.h>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lnchglob.h"
#include "lnchstat.h"
#include "lnchwire.h"
#include "success.h"

// ---- ports, listening sockets, buffers ---------------------------------------
extern uint16_t portno, portnoMon, portnoCtrl, portnoComm;
extern int gSock, gSockMon, sockCtrl;
extern char* lpszstartbuf;  // monitor start text (InitStartBuf)
inline constexpr int kSendBufSize = 786431;

// Addresses the listeners bind, from the [Launcher] setting ListenAddress
// (default: the loopback addresses "::1" and "127.0.0.1"; "*" = every
// address).  Filled by InitSocketStuff.
extern std::vector<std::string> gListenAddresses;
// A [Launcher] setting of the initialisation file as text ("" when unset).
std::string lnchLauncherSetting(const char* key);
// Splits a ListenAddress value into addresses (separated by commas or
// white space); an empty value gives the loopback pair.
std::vector<std::string> lnchParseListenAddresses(const char* value);

struct SvcConn;
// Monitor client table (under gmtMiscMonitor): descriptors (-1 = free slot)
// and beside each its connection.
extern int* pmonSock;
extern SvcConn** pmonConn;
extern int nNumMonSockets, nMaxNumSocks;
// Control client table (under csCtrlSock), laid out alike.
extern CRITICAL_SECTION csCtrlSock;
extern int* pctrlSocks;
extern SvcConn** pctrlConn;
extern int numCtrlSocks, nmaxCtrlSocks;

extern pthread_t tidStatSockThread, tidMonitorSockThread, tidControlSockThread;

// One message-log line with a formatted detail (at most 255 characters).
void lnchSvcLog(int number, const char* source, int line, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

void InitSocketStuff();
void QuorStatTerminate();
// Send time-out in seconds: 5, or TIMEOUT_SLOWNET when it is 30 to 300.
int lnchSendTimeout();
int lnchParseSendTimeout(const char* value);
int quorSocketReady(int fd, int direction, long seconds, long microseconds);
// Looks the service `name` of `protocol` up into a new record at *out (its
// texts in the same allocation; the caller frees it with free()): 0, or -1
// when *out holds a record already, memory is short or the name is unknown.
int quorGetServiceByName(const char* name, const char* protocol, struct servent** out);
int Send_Packet(int fd, const void* data, size_t length, int flags, int tag);
void SetSocketOptions(int fd);
// The client tables: a connection is entered by its own thread when it
// starts and taken out by it before it closes its descriptor, so whoever
// finds a connection in a table under the table's lock may queue to it.
// Add: 1, or 0 when the table cannot grow (the connection is still served).
int AddMonitorSocket(SvcConn* c);
int RemoveMonitorSocket(SvcConn* c);  // 1 when it was in the table
int AddControlSocket(SvcConn* c);
int RemoveControlSocket(SvcConn* c);
// Queues a message to every control client except `except`.
void SendControlUpdate(const SvcConn* except, const void* data, size_t length);
// true while a monitor client is connected.
bool lnchMonitorClients();
// Queues a message to every monitor client; a client that has fallen too
// far behind is left out (its own thread ends its connection).
void lnchBroadcastMonitor(const struct SvcMessage& m);

// What a connection thread is started with, in a heap block it frees: its
// descriptor, and the count of its service's connections, which the
// listener raised before the thread started and the thread lowers as it
// ends.
struct SvcConnStart {
  int fd;
  int* clients;
};
// Connection threads: each is counted here from before it starts until its
// last step, so the teardown can wait for all of them before it frees what
// they use.  `clients` is the count of its start block.
void lnchConnThreadEnds(int* clients);
// The body of a monitor or control connection thread: takes the descriptor
// from its heap block, enters the connection in its table, serves it, takes
// it out again, closes it and ends the thread's count.
void* lnchServeConnection(void* arg, const char* service, int (*add)(SvcConn*), int (*remove)(SvcConn*),
                          void (*serve)(SvcConn*));
// Waits (in short sleeps) for every listener and connection thread to end,
// at most `ms`; true when none is left.
bool lnchWaitServiceThreads(long ms);
extern volatile int gnServiceThreads;
// Connection threads waiting for their client's next request: they hold
// nothing and do nothing until it comes, so a stop does not wait for them.
int lnchIdleConnections();
// Waits (in short sleeps) until no connection has anything queued for its
// client, at most `ms`; true when all is sent.
bool lnchWaitConnectionsSent(long ms);
// Wakes every connection thread from its wait for the client; called once
// the services stop (gnStopSocThreadsNow), so that each ends at once.
void lnchEndConnections();

// Reads exactly `n` bytes from a non-blocking socket, waiting at most
// `seconds` in all and giving up when `stop()` turns true.
enum RecvResult { RECV_OK = 1, RECV_CLOSED = 0, RECV_ERROR = -1, RECV_TIMEOUT = -2, RECV_STOP = -3 };
RecvResult lnchRecvExact(int fd, void* buffer, size_t n, int seconds, bool (*stop)());
// The same into buffer[*have, size): receives until at least `want` bytes
// are in, taking with each receive whatever more has already come (up to
// `size`); *have counts the bytes in the buffer.
RecvResult lnchRecvAtLeast(int fd, void* buffer, size_t want, size_t size, size_t* have, int seconds,
                           bool (*stop)());
bool lnchStopNow();          // both stop flags are 1
bool lnchLauncherStopping(); // gnStopLauncher is 1
// The control service answers a stopping launcher's state and stop requests
// until the stop's runs have ended (lnchControlCloses), so that an operator
// sees it stopping and can wait for its end.
bool lnchControlEnds();
void lnchControlCloses();

// ---- connections and their queues ---------------------------------------------
// One whole message.  A broadcast shares one buffer among the queues of all
// its clients.
struct SvcMessage {
  std::shared_ptr<const uint8_t> data;
  size_t size = 0;
};
// A copy of `length` bytes; an empty message when memory is short.
SvcMessage lnchMessageCopy(const void* data, size_t length);
// Takes over a malloc'd buffer (freed with the last queue holding it).
SvcMessage lnchMessageTake(void* buffer, size_t length);

// Bytes a client may have waiting before it counts as fallen behind.
inline constexpr size_t kConnQueueMax = 8u * 1024u * 1024u;

// One accepted connection.  Only its own thread closes the descriptor.
// Messages go out whole and in the order they were queued, replies among
// them: every send happens under the connection's lock and never waits
// (what the client's buffer cannot take waits in the queue, which the
// connection's thread sends as the client reads).
struct SvcConn {
  int fd = -1;
  std::mutex lock;  // the fields below, and every send
  std::deque<SvcMessage> queue;
  size_t sent = 0;             // bytes of the first message already sent
  uint64_t totalQueued = 0;    // bytes ever queued
  uint64_t totalSent = 0;      // bytes ever sent
  long lastProgressMs = 0;     // last send, or when the queue became non-empty
  bool behind = false;         // fell too far behind: no more messages are taken
  bool behindTold = false;     // its thread has been told
  bool roundReceive = false;   // blocking receives in rounds (lnchConnReceive)
};
// A connection for an accepted descriptor (not closed by lnchConnFree, which
// comes before the descriptor is closed); null when memory is short.
SvcConn* lnchConnNew(int fd);
void lnchConnFree(SvcConn* c);
// Queues a message and sends what goes at once (any thread, never waiting):
// false when the connection has fallen behind (more than kConnQueueMax
// waiting, or nothing sent for the send time-out) and takes no more.
bool lnchConnQueue(SvcConn* c, const SvcMessage& m);
// The connection's thread: sends what goes without waiting; 1 nothing left,
// 0 some left, -1 the send failed.
int lnchConnFlush(SvcConn* c);
// The connection's thread: queues a reply behind what is waiting and sends
// until it has gone; 0, or -1 when the client took nothing for the send
// time-out, the send failed or the services stop.
int lnchConnReply(SvcConn* c, const SvcMessage& m);
// The same for a reply in the caller's buffer, which is copied only when it
// cannot go at once.
int lnchConnReplyCopy(SvcConn* c, const void* data, size_t length);
// The connection's thread: waits at most `ms` for the client to send,
// sending what is queued meanwhile.
enum ConnWait {
  CONN_READABLE = 1,
  CONN_TIMEOUT = 0,
  CONN_ERROR = -1,
  CONN_CLOSED = -2,
  CONN_STOP = -3,
  CONN_BEHIND = -4
};
ConnWait lnchConnWait(SvcConn* c, long ms, bool (*stop)());
// The connection's thread: waits for the client's next request in rounds of
// `ms`.  A silent client stays connected, and is no error; a failed wait is
// logged.  CONN_READABLE, CONN_BEHIND, CONN_STOP, CONN_CLOSED (the client
// went) or CONN_ERROR.
ConnWait lnchConnAwait(SvcConn* c, long ms, bool (*stop)());
// An errno of a send or receive that says the client has gone (closed or
// reset its end): the connection ends, and that is no error.
bool lnchPeerGone(int err);
// The connection's thread: waits at most `ms` for the client to send, as
// lnchConnWait, and receives what has come into buffer[*have, size) (*have
// grows): CONN_READABLE, CONN_CLOSED (the client closed), CONN_TIMEOUT,
// CONN_BEHIND, CONN_STOP or CONN_ERROR.  While nothing waits to be sent the
// wait is the receive itself, with no poll before it: from the first call
// on, the descriptor is in blocking mode with a receive time-out of one
// second (the round in which a stop or a queued message is seen), so every
// other send or receive on it must pass MSG_DONTWAIT, as all of this
// unit's do.
ConnWait lnchConnReceive(SvcConn* c, void* buffer, size_t size, size_t* have, long ms, bool (*stop)());

// ---- status clients ---------------------------------------------------------

// One status connection's subscriptions and threshold settings.
struct MonitorClientEntry {
  int32_t nSocket;            // -1: free, or unsolicited sends to it failed
  uint32_t dwThresh[4][3];    // per kind 1..4: low, high, notify mode
  uint32_t bStateChange;
  uint32_t bMapFailure;
  uint32_t bMet[4][2];        // per kind 1..4: low met, high met
  int32_t nClient;            // index + 1 while the connection runs, else -1
  SvcConn* pConn;             // in memory only: the connection, null when free
};
extern MonitorClientEntry* pti;
extern int nNumPTIs;

int InitEventLogStuff();
void FreeEventLogStuff();
// Takes an entry for a new status connection; its client number, or -1
// when the table cannot grow.
int lnchAddStatusClient(SvcConn* c);
void lnchRemoveStatusClient(int client);
int SendThresholdInfo(int kind, uint32_t value);
int SNMPThreshChangedEx(int kind, uint32_t value);
int SNMPSendDetailsEx(void* buffer, void* unused, uint32_t length);
void DoExtendedEvents(uint32_t type, const uint8_t* request, size_t count, int client, uint32_t upTime, int zero);
void GetCPUandMemUsage(uint32_t* stat);
// The counter record as the status service and the status FIFO send it:
// the counters as they stand at one moment (copied under gmtStatus), with
// the resource manager's statistics, the up-time and the usage words filled
// in, big-endian.
void lnchCounterRecord(uint8_t wire[lnchwire::kStatSize]);

// Report builders (report mode 0, declared with the status counters): a
// new buffer with the 16-byte header in place, its size and record count;
// null when there is nothing to report.
void* DoEventConfig(THREADPARAM* request, int value, int mode, uint32_t* size, uint32_t* count);

// One failed run, as the failure report and the map-failure packet give it.
struct ERRORSTATINFO {
  uint32_t nWatch;
  uint32_t nInstance;
  uint32_t tStarted;        // seconds since the epoch, low 32 bits
  uint16_t usReturnCode;
  uint16_t usActivityCard;  // first card with a negative status, from 1; 0 none
  int32_t nActivity;        // that card's status
};
// One slot of the running-map table.
struct RunningMapSlot {
  THREADPARAM* pRequest;
  int32_t bInUse;
};
// Lists behind the reports: failures and function failures (under
// gmtStatus, slot 0 a placeholder), running maps (under gmtRunMap).
extern ERRORSTATINFO* pesi;
extern uint32_t pesiCnt;
extern FunctionFailureRecord* pffi;
extern uint32_t pffiCnt;
extern RunningMapSlot* prunmapi;
extern uint32_t prunmapCnt, prunmapAlloced;

// Queues the map-failure packet of a request to the status clients.
void SendMapFailure(THREADPARAM* request);
// The resource manager's triggers paused and continued as a whole.
int DoListenerPause();
int DoListenerContinue();
// Notes in the run record the first card whose I/O slot failed (number
// from 1 and its status; 0 and 0 when none).
void PMIOtoLPTP(IOFUNCTABLE* io, MAPSTORUN* run);
// A text as clients are shown it, into a wire field: its secrets (password
// settings and options, the password of a URL) masked.
void lnchPutShownText(uint8_t* p, size_t field, const char* text, size_t maxChars = SIZE_MAX);
// What clients are shown of a card's name: the display form of the watch's
// card when its name had resource-name aliases (their secrets masked), else
// the name itself; lnchPutShownText masks what is left.
const char* lnchCardDisplayName(unsigned watch, unsigned card, const char* name);
// The run's audit path as clients are shown it.
const char* lnchAuditDisplayName(const MAPSTORUN* run);

// ---- connection threads -----------------------------------------------------
void* StatSockThread(void* arg);
void* MonitorSockThread(void* arg);
void* ControlSockThread(void* arg);

// ---- control service (lctlsrv) -------------------------------------------------
// Resets every loaded watch's map-adapter trace record.
void InitMapAdapterTraceFlags();
// 0 stop, 1 pause, 2 resume.
void ServiceHandler(int kind);
// Trims white space at both ends of a text in place; returns it.
char* removeStartEndSpaces(char* text);
// Command 5: the body after the size word (`length` = S - 8 bytes) checked
// and decoded into `out` (room for the watch count): the record count, or
// -1 with the reason in `why` (any record refused refuses them all).
int lnchDecodeTraceCommand(const uint8_t* body, size_t length, uint32_t watches, MAPADAPTERTRACE* out,
                           const char** why);
// 1 when a trace file may be written at `path` (relative names are taken
// from `baseDir`): within the home or the temporary directory.
int lnchTracePathAllowed(const char* path, const char* baseDir);

// ---- monitor service (lmonsrv) -------------------------------------------------
void InitStartBuf();
// start 1 at the start of a run, 0 at its end: numbers the run and sends
// its record to the monitor clients.
void DoMonitor(THREADPARAM* request, int start);
// Type 1 (count 0, a MapStartRecord) or 2 (count cards, `count` encoded card
// records) to every monitor client; other types are ignored.
void SendMonitorInfo(int type, uint32_t count, const void* data);
// Builds the type 2 message of a run (its first cards, at most 50, with the
// run's numbers over the first); the message's length, 0 when memory is short.
size_t lnchMonitorEndMessage(const THREADPARAM* request, uint8_t** out);
// A monitor client's 4-byte request: 1 when it asks for the start text.
int lnchMonitorWantsStartText(const uint8_t* request, size_t length);

// ---- status FIFO (lstatpipe) -----------------------------------------------------
void* QuorStatPipeProc(void*);
int makeFifo(const char* name, char** pathOut, mode_t mode, int addPid);
// Starts the FIFO server when the initialisation file asks for it
// ([Launcher] StatusFifo=1); 1 started, 0 not asked for or failed.
int lnchStartStatusFifo();
// A client's FIFO name from a request (20 bytes): 1 when it may be served
// (NUL-terminated, not empty, no '/' nor "..", not the server's own FIFO).
int lnchFifoNameAllowed(const char* name, size_t field);
