// libquorrmgr: the resource manager the launcher hands its triggers to.
// Handles: the manager (RMInit) and its table (InitTable), which holds the
// launcher's callbacks.  Failures: null, or a result below zero.
#ifndef QUORRMGR_H
#define QUORRMGR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*RM_LOGPROC)(int number, const char* detail, int instance, const char* source, int line);

// Callback record A (handed with the table): size 40.
typedef struct RMCALLBACKS_A {
  uint32_t dwSize;  // 40
  uint32_t dwReserved;
  void* lpfnLaunchAdapter;
  void* lpfnSNMPThreshChangedEx;
  void* lpfnSNMPSendDetailsEx;
  void* lpfnSetMapStatus;
} RMCALLBACKS_A;

// Callback record B (handed with the manager): size 24.
typedef struct RMCALLBACKS_B {
  uint32_t dwSize;  // 24
  uint32_t dwReserved;
  void* lpfnSNMPThreshChangedEx;
  void* lpfnSNMPSendDetailsEx;
} RMCALLBACKS_B;

void* RMInit(const char* iniFile, RM_LOGPROC log, int one, int global, int zero);
void* InitTable(const char* iniFile, RM_LOGPROC log);
int RMSetCallbacks(void* hpt, const RMCALLBACKS_A* callbacks);
int RM_RMSetCallbacks(void* hrm, const RMCALLBACKS_B* callbacks);
// Arms the triggers of `count` watches; 0 = armed.
int RMInitTriggers(int count, void** triggers);
int RMPauseTrigger(void* trigger);
int RMContinueTrigger(void* trigger);
int RMPauseTriggers(void);
int RMContinueTriggers(void);
int RMDestroy(void* hrm, int pid);
int DestroyTable(void* hpt);

// Statistics: the manager adds what it counts to the launcher's counter
// record (31 words, host order).  0, or -1 without a handle or record.
int RMGetStats(void* hpt, uint32_t* stats);
int RM_RMGetStats(void* hrm, uint32_t* stats);
// Details buffers, sent unchanged to status clients.  Each starts with its
// size: u32 size, u32 kind, u32 record count, u32 value1 (big-endian), then
// the records.  Null without a handle; released with the matching free.
void* RMGetDetails(void* hpt, uint16_t kind, uint32_t value1, uint32_t value2, uint32_t* length);
void* RM_RMGetDetails(void* hrm, int pid, uint32_t kind, uint32_t value1, uint32_t value2, uint32_t* length);
void RMFreeDetails(void* details);
void RM_RMFreeDetails(void* details);

#ifdef __cplusplus
}
static_assert(sizeof(RMCALLBACKS_A) == 40, "record A is 40 bytes");
static_assert(sizeof(RMCALLBACKS_B) == 24, "record B is 24 bytes");
#endif

#endif
