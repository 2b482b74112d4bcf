// The launcher's TCP services: ports, listener threads, one thread per
// accepted connection, the send routine, the monitor and control client
// tables, the status-client table and the status service.
#pragma once

#include <pthread.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lnchglob.h"
#include "lnchstat.h"

// ---- ports, listening sockets, buffers ---------------------------------------
extern uint16_t portno, portnoMon, portnoCtrl, portnoComm;
extern int gSock, gSockMon, sockCtrl;
extern char* lpMonitorBuf;  // 2 MB, every monitor message is assembled here
extern char* lpszstartbuf;  // monitor start text (InitStartBuf)
inline constexpr size_t kMonitorBufSize = 2097152;
inline constexpr int kSendBufSize = 786431;

// Addresses the listeners bind, from the [Launcher] setting ListenAddress
// (default: the loopback addresses "::1" and "127.0.0.1"; "*" = every
// address).  Filled by InitSocketStuff.
extern std::vector<std::string> gListenAddresses;
// Splits a ListenAddress value into addresses (separated by commas or
// white space); an empty value gives the loopback pair.
std::vector<std::string> lnchParseListenAddresses(const char* value);

// Monitor client table (under gmtMiscMonitor).
extern int* pmonSock;
extern int nNumMonSockets, nMaxNumSocks;
// Control client table (under csCtrlSock).
extern CRITICAL_SECTION csCtrlSock;
extern int* pctrlSocks;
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
int Send_Packet(int fd, const void* data, size_t length, int flags, int tag);
void SetSocketOptions(int fd);
int AddMonitorSocket(int fd);
int RemoveMonitorSocket(int fd);  // 1 when the descriptor was found (and closed)
int AddControlSocket(int fd);
int RemoveControlSocket(int fd);
void SendControlUpdate(int fd, const void* data, size_t length);

// Connection threads: each is counted here from before it starts until its
// last step, so the teardown can wait for all of them before it frees what
// they use.
void lnchConnThreadEnds();
// Waits (in short sleeps) for every listener and connection thread to end,
// at most `ms`; true when none is left.
bool lnchWaitServiceThreads(long ms);
extern volatile int gnServiceThreads;

// Reads exactly `n` bytes from a non-blocking socket, waiting at most
// `seconds` in all and giving up when `stop()` turns true.
enum RecvResult { RECV_OK = 1, RECV_CLOSED = 0, RECV_ERROR = -1, RECV_TIMEOUT = -2, RECV_STOP = -3 };
RecvResult lnchRecvExact(int fd, void* buffer, size_t n, int seconds, bool (*stop)());
// Waits until fd is readable, at most `ms`, in one-second rounds: >0 ready,
// 0 time-out, -1 error (errno), -3 when stop() turned true.
int lnchWaitReadable(int fd, long ms, bool (*stop)());
bool lnchStopNow();          // both stop flags are 1
bool lnchLauncherStopping(); // gnStopLauncher is 1

// ---- status clients ---------------------------------------------------------
// One connection of a service: its descriptor and the lock that keeps one
// message to it whole (replies and unsolicited packets never interleave).
struct SvcConn {
  int fd;
  pthread_mutex_t sendLock;
};
// Send_Packet under the connection's send lock.
int lnchConnSend(SvcConn* c, const void* data, size_t length, int tag);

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

// Report builders (report mode 0, declared with the status counters): a
// new buffer with the 16-byte header in place, its size and record count;
// null when there is nothing to report.  Built here: the watch and the
// configuration reports.
void* DoEventConfig(THREADPARAM* request, int value, int mode, uint32_t* size, uint32_t* count);

// ---- connection threads -----------------------------------------------------
void* StatSockThread(void* arg);
void* MonitorSockThread(void* arg);
void* ControlSockThread(void* arg);
// Resets every loaded watch's map-adapter trace record (control service).
void InitMapAdapterTraceFlags();
