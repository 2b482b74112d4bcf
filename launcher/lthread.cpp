// Thread utilities: thread creation with priorities, self-suspension and
// resumption by thread id, the wait for socket input and two text helpers.
#include "lthread.h"

#include <poll.h>
#include <sched.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lnchglob.h"
#include "quorthr.h"

namespace {
constexpr const char* kSrc = "lthread";

void trace(int line, long err, const char* text, const char* data = nullptr) {
  fnDoDebug(kSrc, line, err, text, data, 1);
}

// One suspended thread.
struct SuspendNode {
  // The condition the sleeper's wait loop tests. It is read and written with gmtThreadSuspend
  // held.
  int flag;            // set by ResumeThread
  pthread_t tid;       // 0 when free
  bool used;
  volatile int* pUserFlag;
  // Each node has its own condition, so a resume wakes just the thread it names.
  pthread_cond_t cond;  // waits with gmtThreadSuspend
  SuspendNode *next, *prev;
};

// Nodes from the head through gpSTLastU are in use; the rest are free.
SuspendNode *gpSTHead, *gpSTTail, *gpSTLastU;
// Threads registered in the pool and not yet running again; guarded by gmtThreadSuspend.
int gnSuspended;

// Appends one free node; 0, 1 no memory, -1 condition failed.
int appendNode() {
  // calloc leaves the node free from the start: flag 0, used false and no links.
  auto* n = static_cast<SuspendNode*>(calloc(1, sizeof(SuspendNode)));
  if (n == nullptr) {
    trace(__LINE__, errno, "initSuspendedNode: Error - Unable To Malloc Node.");
    return 1;
  }
  if (pthread_cond_init(&n->cond, nullptr) != 0) {
    trace(__LINE__, errno, "Error - initSuspendedNode(): THREAD_COND_INIT failure.");
    free(n);
    return -1;
  }
  n->prev = gpSTTail;
  if (gpSTTail != nullptr) gpSTTail->next = n;
  gpSTTail = n;
  if (gpSTHead == nullptr) gpSTHead = n;
  return 0;
}

// Appends 50 nodes; false when one could not be made.
bool growPool() {
  // Nodes appended before a failure stay in the list, so a later suspend can still use them
  // although this call returned false. The caller holds gmtThreadSuspend.
  for (int i = 0; i < 50; ++i)
    if (appendNode() != 0) {
      char text[64];
      snprintf(text, sizeof text, "initSuspendedList: Error Adding Node: [%d].", i);
      trace(__LINE__, 0, text);
      return false;
    }
  return true;
}

// Unlinks n from the list (the caller relinks it).
void unlinkNode(SuspendNode* n) {
  // gpSTLastU is not adjusted here: a caller that unlinks the last node in use must move it back
  // first.
  if (n->prev != nullptr) n->prev->next = n->next;
  else gpSTHead = n->next;
  if (n->next != nullptr) n->next->prev = n->prev;
  else gpSTTail = n->prev;
  n->next = n->prev = nullptr;
}

void appendAtTail(SuspendNode* n) {
  n->prev = gpSTTail;
  n->next = nullptr;
  if (gpSTTail != nullptr) gpSTTail->next = n;
  gpSTTail = n;
  if (gpSTHead == nullptr) gpSTHead = n;
}

bool stopping() { return lnchGet(gnStopLauncher) == 1; }

// Every thread of the launcher first gets its fatal-signal set-up.
struct StartBlock {
  // Carries the start function and its argument into the new thread. It lives on the heap because
  // CreateThread may return before the thread reads it.
  void* (*start)(void*);
  void* arg;
};
void* startThread(void* p) {
  // Copied and freed first, so nothing is left to release however the start function ends.
  const StartBlock block = *static_cast<StartBlock*>(p);
  free(p);
  quorRegSigHandlers();
  return block.start(block.arg);
}
}  // namespace

// Priorities for THREADSTART.usPriority, filled by quorSetupThreadPriority.
int nThreadPriority[6];
int gbLciShutdown;

// Starts a detached thread through startThread; 0 on success, -1 on failure. A detached thread
// cannot be joined, so whoever needs to know that it ended must be told by the thread itself.
int CreateThread(THREADSTART* t) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  char text[160];
  if (rc != 0) {
    snprintf(text, sizeof text, "Error: %d; Unable To Initialize Attribute Object", rc);
    trace(__LINE__, rc, text);
    return -1;
  }
  rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc != 0) {
    snprintf(text, sizeof text, "Error: %d; Unable To Set Thread Attribute To DETACHED State", rc);
    trace(__LINE__, rc, text);
    pthread_attr_destroy(&attr);
    return -1;
  }
  int policy = 0;
  struct sched_param sp {};
  rc = pthread_getschedparam(pthread_self(), &policy, &sp);
  if (rc != 0) {
    snprintf(text, sizeof text, "Error: %d; Unable To Get Schedule Policy For Current Thread", rc);
    trace(__LINE__, rc, text);
    pthread_attr_destroy(&attr);
    return -1;
  }
  // Priorities are advisory: the thread inherits its creator's scheduling,
  // and a priority the policy does not allow is told once, as information.
  sp.sched_priority = t->usPriority;
  rc = pthread_attr_setschedparam(&attr, &sp);
  static int priorityTold;
  // The atomic exchange returns the old value, so of several threads creating at the same time
  // just one finds 0 and writes the message.
  if (rc != 0 && !__atomic_exchange_n(&priorityTold, 1, __ATOMIC_ACQ_REL)) {
    snprintf(text, sizeof text,
             "Info: thread priorities are advisory; priority %d is not used under scheduling policy %d, threads "
             "run at their creator's priority.",
             t->usPriority, policy);
    trace(__LINE__, 0, text);
  }
  rc = pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
  if (rc != 0) {
    snprintf(text, sizeof text, "Error: %d; Unable To Set Thread Attribute To PTHREAD_SCOPE_SYSTEM Scope", rc);
    trace(__LINE__, rc, text);
    pthread_attr_destroy(&attr);
    return -1;
  }
  auto* block = static_cast<StartBlock*>(malloc(sizeof(StartBlock)));
  rc = block == nullptr ? ENOMEM : 0;
  if (block != nullptr) {
    *block = StartBlock{t->start, t->arg};
    // On success the block belongs to the new thread, which frees it; it is freed here only when
    // no thread was made. The new thread may already be running before this call returns.
    rc = pthread_create(t->pTid, &attr, startThread, block);
    if (rc != 0) free(block);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    snprintf(text, sizeof text, "Error: %d; Unable To Create New Thread, %s.", rc, strerror(rc));
    trace(__LINE__, rc, text);
    return -1;
  }
  return 0;
}

int quorSetupThreadPriority() {
  int policy = 0;
  struct sched_param sp {};
  if (pthread_getschedparam(pthread_self(), &policy, &sp) != 0) return 0;
  // The six levels lie just above the caller's own priority: a caller at 0 gives 1 to 6. If the
  // scheduling cannot be read, the table stays as it was and 0 is returned.
  for (int k = 0; k < 6; ++k) nThreadPriority[k] = sp.sched_priority + k + 1;
  return 1;
}

int initSuspendedList() {
  EnterCriticalSection(&gmtThreadSuspend);
  int rc = 0;
  // A list that already has nodes is left alone, so repeated calls do not enlarge it.
  if (gpSTHead == nullptr && !growPool()) rc = 1;
  LeaveCriticalSection(&gmtThreadSuspend);
  return rc;
}

int initSuspendedNode() {
  EnterCriticalSection(&gmtThreadSuspend);
  int rc = appendNode();
  LeaveCriticalSection(&gmtThreadSuspend);
  return rc;
}

void freeSuspendedList() {
  EnterCriticalSection(&gmtThreadSuspend);
  // Nodes are freed only when none is in use. A suspend after that finds an empty list and grows a
  // new pool.
  if (gpSTLastU == nullptr) {
    for (SuspendNode* n = gpSTHead; n != nullptr;) {
      SuspendNode* next = n->next;
      pthread_cond_destroy(&n->cond);
      free(n);
      n = next;
    }
    gpSTHead = gpSTTail = nullptr;
  }
  // With a thread still suspended the pool stays: its node is in use.
  LeaveCriticalSection(&gmtThreadSuspend);
}

int SuspendThreadFlag(pthread_t tid, volatile int* flag) { return SuspendThreadWhile(tid, flag, nullptr); }

// Puts the calling thread to sleep until ResumeThread names it. Returns 1 after a resume, and also
// when it did not sleep because of a stop or because keep returned false; 0 means an error.
int SuspendThreadWhile(pthread_t tid, volatile int* flag, bool (*keep)()) {
  if (!pthread_equal(tid, pthread_self())) {
    trace(__LINE__, 0, "Error: SuspendThread() - Trying To Suspend Thread Other Than Self.");
    return 0;
  }
  // The lock is held from the checks below until the wait releases it. Whoever sets the stop flag
  // and then calls ResumeThread is therefore either noticed by the check or finds the node
  // registered; no wake-up falls between.
  if (EnterCriticalSection(&gmtThreadSuspend) != 0) {
    trace(__LINE__, errno, "Error: SuspendThread() - Unable To Enter Critical Section.");
    return 0;
  }
  // A stop ends every pause: nobody would resume the thread.  Neither would
  // anyone once what the thread waits for has been withdrawn.
  if (stopping() || (keep != nullptr && !keep())) {
    LeaveCriticalSection(&gmtThreadSuspend);
    return 1;
  }
  // Equal pointers mean no free node: either all are in use, as when a 51st thread suspends with
  // 50 nodes, or the list is empty and both are null.
  if (gpSTLastU == gpSTTail && !growPool()) {
    trace(__LINE__, 0, "SuspendThread: Error - initSuspendedList()");
    LeaveCriticalSection(&gmtThreadSuspend);
    return 0;
  }
  // The first free node directly follows the last one in use, so taking it only moves gpSTLastU
  // one step.
  SuspendNode* n = gpSTLastU == nullptr ? gpSTHead : gpSTLastU->next;
  gpSTLastU = n;
  n->tid = tid;
  n->used = true;
  n->flag = 0;
  n->pUserFlag = flag;
  ++gnSuspended;
  if (flag != nullptr) lnchSet(*flag, 1);
  // A condition wait may return without a signal, so only the flag ends the sleep. A failed wait
  // is logged and tried again.
  while (!n->flag) {
    int rc = pthread_cond_wait(&n->cond, &gmtThreadSuspend);
    if (rc != 0) {
      char text[64];
      snprintf(text, sizeof text, "SuspendThread: Error on THREAD_COND_WAIT: [%d].", rc);
      trace(__LINE__, rc, text);
    }
  }
  if (flag != nullptr) lnchSet(*flag, 0);
  --gnSuspended;
  n->flag = 0;
  n->tid = pthread_t{};
  n->used = false;
  n->pUserFlag = nullptr;
  // Back to the free part of the list: the in-use part stays at the front.
  if (n == gpSTLastU) gpSTLastU = n->prev;
  // Example: A, B and C are in use and D is free. When B wakes, gpSTLastU stays at C and the order
  // becomes A, C, D, B. When C wakes instead, gpSTLastU has already moved back to B.
  if (n != gpSTTail) {
    unlinkNode(n);
    appendAtTail(n);
  }
  if (LeaveCriticalSection(&gmtThreadSuspend) != 0) {
    trace(__LINE__, errno, "Error: SuspendThread() - Unable To Leave Critical Section.");
    return 0;
  }
  return 1;
}

int SuspendThread(pthread_t tid) { return SuspendThreadFlag(tid, nullptr); }

// Wakes the thread with this id if it is suspended. A resume that finds no such thread also
// returns 1 and is not remembered, so a later suspend still sleeps.
int ResumeThread(pthread_t tid) {
  if (EnterCriticalSection(&gmtThreadSuspend) != 0) {
    trace(__LINE__, errno, "Error: ResumeThread() - Unable To Enter Critical Section.");
    return 0;
  }
  if (gpSTLastU != nullptr) {
    for (SuspendNode* n = gpSTHead; n != nullptr; n = n->next) {
      // A thread already resumed but not yet awake is skipped, so a second resume has no effect on
      // it.
      if (n->used && !n->flag && pthread_equal(n->tid, tid)) {
        n->flag = 1;
        int rc = pthread_cond_signal(&n->cond);
        if (rc != 0) {
          char text[64];
          snprintf(text, sizeof text, "ResumeThread: Error on THREAD_COND_SIGNAL: [%d].", rc);
          trace(__LINE__, rc, text);
        }
        break;
      }
      // Nodes beyond gpSTLastU are free, so the search ends here.
      if (n == gpSTLastU) break;
    }
  }
  if (LeaveCriticalSection(&gmtThreadSuspend) != 0) {
    trace(__LINE__, errno, "Error: ResumeThread() - Unable To Leave Critical Section.");
    return 0;
  }
  return 1;
}

int SuspendedThreadCount() {
  EnterCriticalSection(&gmtThreadSuspend);
  int n = gnSuspended;
  LeaveCriticalSection(&gmtThreadSuspend);
  return n;
}

// Waits until *fd has input: 0 when a read should be tried, -1 on shutdown, on error or, with mode
// 1, on a pause.
int quorReadyToRead(int* fd, int mode) {
  for (;;) {
    struct pollfd p {*fd, POLLIN, 0};
    // The shutdown and pause flags are looked at only when poll brings no event, so on a quiet
    // descriptor they are noticed within about five seconds.
    int rc = poll(&p, 1, 5000);
    if (rc > 0) {
      // A hang-up or error counts as ready too, because the caller's read then reports it.
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) return 0;
      trace(__LINE__, errno, "Warning: quorReadyToRead() - Select Yielded No Ready File Descriptor.");
      return -1;
    }
    // Saved before the checks below, which could change errno; a plain timeout counts as 0 and
    // leads to another round.
    int err = rc < 0 ? errno : 0;
    if (stopping() || __atomic_load_n(&gnDirMonShutdown, __ATOMIC_ACQUIRE) == 1 ||
        __atomic_load_n(&gbLciShutdown, __ATOMIC_ACQUIRE) == 1 || (mode == 1 && lnchGet(gnPauseLauncher) == 1))
      return -1;
    if (rc < 0 && err != EINTR) {
      trace(__LINE__, err, "Error: quorReadyToRead()- Failed Select.");
      return -1;
    }
  }
}

// Changes the text in place, ASCII letters only, whatever the locale. Null or empty text gives a
// null result, so the return value needs a check before use.
char* stringToUpper(char* text) {
  if (text == nullptr || *text == '\0') return nullptr;
  for (char* p = text; *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  return text;
}

char* stringToLower(char* text) {
  if (text == nullptr || *text == '\0') return nullptr;
  for (char* p = text; *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  return text;
}
