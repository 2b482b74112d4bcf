// Status counters: every change of quorStat goes through DoStat, but for the
// start time moved with a step of the clock (lnchStatClockStepped).
#include "lnchstat.h"

#include <ctime>

#include "lnchglob.h"

// Keeps the launcher's status counters as an array of 32-bit words and turns each event kind into
// counter changes plus the matching DoEvent or state-change call. Writers hold gmtStatus, while
// the getters read single words atomically without it. Two words read one after the other may
// therefore come from different moments; a consistent set needs the lock.
QUORSTAT quorStat;

namespace {
// The load and the store are separate atomic steps, so two unlocked callers could lose a change;
// gmtStatus must be held. Negative values work by wrap-around: 5 plus -1 (0xFFFFFFFF) gives 4.
void add(int word, int32_t value) {
  uint32_t* w = &quorStat.dw[word];
  __atomic_store_n(w, __atomic_load_n(w, __ATOMIC_RELAXED) + static_cast<uint32_t>(value), __ATOMIC_RELAXED);
}
void set(int word, uint32_t value) { __atomic_store_n(&quorStat.dw[word], value, __ATOMIC_RELAXED); }
uint32_t get(int word) { return __atomic_load_n(&quorStat.dw[word], __ATOMIC_RELAXED); }
}  // namespace

void lnchStatClockStepped(long moved) {
  EnterCriticalSection(&gmtStatus);
  add(QS_START_TIME, static_cast<int32_t>(moved));
  LeaveCriticalSection(&gmtStatus);
}

extern "C" int DoStat(int kind, long wide, THREADPARAM* request) {
  // Only the low 32 bits of the value count.
  const int32_t value = static_cast<int32_t>(wide);
  // A wait changes no counter; the run shows it.
  if (static_cast<uint16_t>(kind) == 6) lnchShowFileWait(request, value);
  // With both stop flags set the counters stay frozen and the caller gets 0; a kind 6 wait has
  // been passed on by then.
  if (lnchGet(gnStopLauncher) == 1 && __atomic_load_n(&gnStopSocThreadsNow, __ATOMIC_ACQUIRE) == 1) return 0;
  uint32_t size = 0, count = 0;
  EnterCriticalSection(&gmtStatus);
  switch (static_cast<uint16_t>(kind)) {
    case 0:
      for (int k = 0; k < QUORSTAT_WORDS; ++k) set(k, 0);
      set(QS_SIZE, QUORSTAT_SIZE);
      set(QS_ONE, 1);
      set(QS_STATE, QS_STATE_STARTING);
      set(QS_START_TIME, static_cast<uint32_t>(time(nullptr)));
      break;
    case 1:
      add(QS_STARTED, 1);
      add(QS_RUNNING, 1);
      DoEventRunningMaps(request, 1, 1, &size, &count);
      // A nonzero value marks a run that was counted as pending, so it moves from pending to
      // running.
      if (value != 0) {
        add(QS_PENDING, -1);
        DoEventInitPending(request, value, 1, &size, &count);
      }
      break;
    case 2:
      add(QS_RUNNING, -1);
      DoEventRunningMaps(request, 0, 1, &size, &count);
      break;
    case 3:
      add(QS_FAILED, 1);
      add(QS_FAIL_SECONDS, value);
      DoEventFailures(request, value, 1, &size, &count);
      break;
    case 4:
      add(QS_OK_SECONDS, value);
      break;
    case 5:
      add(QS_PENDING, value);
      // The high-water mark only rises here: with pending 3 and high 4, a value of 2 makes both 5,
      // and a later -2 leaves high at 5.
      if (get(QS_PENDING) > get(QS_PENDING_HIGH)) set(QS_PENDING_HIGH, get(QS_PENDING));
      DoEventInitPending(request, value, 1, &size, &count);
      break;
    case 7:
      set(QS_WATCHES, static_cast<uint32_t>(value));
      DoEventWatches(request, value, 1, &size, &count);
      break;
    case 8:
      set(QS_WATCH_DIRS, static_cast<uint32_t>(value));
      DoEventWatchDirs(request, value, 1, &size, &count);
      break;
    case 9:
      set(QS_PENDING_HIGH, static_cast<uint32_t>(value));
      break;
    case 10:
      add(QS_EXITS, 1);
      DoEventExits(request, value, 1, &size, &count);
      break;
    case 11:
      add(QS_REGISTERING, value);
      break;
    case 13:
      // Called before the word is stored, so quorStat still holds the previous state during the
      // call.
      SendStateChange(value);
      set(QS_STATE, static_cast<uint32_t>(value));
      // The request merely carries the error's site and errno in two of its fields; without one,
      // both words keep their earlier values.
      if (value == QS_STATE_ERROR && request != nullptr) {
        set(QS_ERROR_SITE, static_cast<uint32_t>(request->lRunEntry));
        set(QS_ERROR_ERRNO, static_cast<uint32_t>(request->nExeFlags));
      }
      break;
    case 14:
      add(QS_FUNCTION_FAILURES, 1);
      DoEventFunctionFailures(request, value, 1, &size, &count);
      break;
    default:  // 6 (above), 12 and unknown kinds change no counter
      break;
  }
  LeaveCriticalSection(&gmtStatus);
  return 1;
}

void lnchStopTaken() {
  const uint32_t state = GetStatWord(QS_STATE);
  // A stop already under way or finished is not announced again, and a stopped state is not turned
  // back into stopping.
  if (state != QS_STATE_STOPPED && state != QS_STATE_STOPPING) DoStat(13, QS_STATE_STOPPING, nullptr);
}

long GetStatMapsRunning() { return static_cast<long>(get(QS_RUNNING)); }
uint32_t GetStatWord(int word) { return word >= 0 && word < QUORSTAT_WORDS ? get(word) : 0; }
