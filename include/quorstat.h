// The launcher's status counters: 31 unsigned 32-bit words (124 bytes),
// sent whole (big-endian on the wire) as the reply to status request type 0.
#ifndef QUOR_QUORSTAT_H
#define QUOR_QUORSTAT_H

#include <stddef.h>
#include <stdint.h>

#define QUORSTAT_WORDS 31
#define QUORSTAT_SIZE 124

// Word indexes.
enum {
  QS_SIZE = 0,
  QS_ZERO = 1,
  QS_ONE = 2,
  QS_UPTIME = 3,
  QS_STARTED = 4,
  QS_RUNNING = 5,
  QS_FAILED = 6,
  QS_OK_SECONDS = 7,
  QS_FAIL_SECONDS = 8,
  QS_START_TIME = 9,
  QS_PENDING = 10,
  QS_REGISTERING = 11,
  QS_WATCHES = 12,
  QS_WATCH_DIRS = 13,
  QS_PENDING_HIGH = 14,
  QS_EXITS = 15,
  QS_STATE = 16,
  QS_ERROR_SITE = 17,
  QS_ERROR_ERRNO = 18,
  QS_CPU = 19,
  QS_MEMORY = 20,
  // Filled by the resource manager's statistics in the status service's
  // copy: its pending entries, all it has made, its run entries, the inputs
  // it has handed over, and the inputs that have arrived and wait to be
  // handed over (held back while the launcher is paused).
  QS_RM_PENDINGS = 21,
  QS_RM_PENDING_TOTAL = 22,
  QS_RM_RUNS = 23,
  QS_RM_DELIVERED = 24,
  QS_RM_HELD = 25,
  QS_FUNCTION_FAILURES = 30
};

// Launcher states (word 16).
enum {
  QS_STATE_STOPPED = 0,
  QS_STATE_STOPPING = 1,
  QS_STATE_PAUSING = 2,
  QS_STATE_PAUSED = 3,
  QS_STATE_RUNNING = 4,
  QS_STATE_STARTING = 5,
  QS_STATE_ERROR = 7
};

typedef struct QUORSTAT {
  uint32_t dw[QUORSTAT_WORDS];
} QUORSTAT;

#ifdef __cplusplus
static_assert(sizeof(QUORSTAT) == QUORSTAT_SIZE, "quorStat is 124 bytes");
#endif

#endif
