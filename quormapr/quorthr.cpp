// Thread-specific data: API reference numbers and the general thread block.

#include "quorthr.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "quorsem.h"
#include "quorutil.h"
#include "vpiprofile.h"

// Keeps two values per thread under pthread keys: an API reference number and a block holding a
// request pointer. The number's key is made on the first initThreadSpecificData call, while the
// block's key needs genTsdKeyCreate before genTsdAlloc can store anything. Both keys free a
// thread's value when it exits. The number functions return 0 for success, the block's set and get
// functions 1.
pthread_key_t gkeyNum;
pthread_key_t gkeyGenTsd;
int gnInitTsdIsDone = 0;

namespace {

const char kSource[] = "quorthr";

// A pthread_key_t has no value that means "not created", so these flags say whether a key may be
// used.
bool gbKeyNumCreated = false;
bool gbKeyGenCreated = false;
int gnApiRefCounter = 0;

// Numbers run from 1 to QUOR_APIREF_MAX and then start at 1 again, which leaves 0 free for
// quorApiRef to mean "none".
int nextApiRef() {
  if (gnApiRefCounter <= 0 || gnApiRefCounter >= QUOR_APIREF_MAX)
    gnApiRefCounter = 1;
  else
    ++gnApiRefCounter;
  return gnApiRefCounter;
}

}  // namespace

extern "C" {

// A repeated call on the same thread reuses its int but gives it a new number.
int initThreadSpecificData(int **slot) {
  EnterCriticalSection(&gmtThreadData);
  if (!gbKeyNumCreated) {
    if (pthread_key_create(&gkeyNum, free) != 0) {
      LeaveCriticalSection(&gmtThreadData);
      return -1;
    }
    gbKeyNumCreated = true;
  }
  int *own = static_cast<int *>(pthread_getspecific(gkeyNum));
  bool fresh = false;
  if (own == nullptr) {
    fresh = true;
    own = static_cast<int *>(GlobalAllocPtr(1, sizeof(int)));
    if (own == nullptr) {
      // The key stays: the other threads keep their numbers.
      LeaveCriticalSection(&gmtThreadData);
      return -1;
    }
  }
  *own = nextApiRef();
  if (slot != nullptr)
    *slot = own;
  if (pthread_setspecific(gkeyNum, own) != 0) {
    // Only an int allocated by this call is freed; an older one is still the key's value and is
    // freed at thread exit.
    if (fresh)
      free(own);
    if (slot != nullptr)
      *slot = nullptr;
    gnInitTsdIsDone = 1;
    LeaveCriticalSection(&gmtThreadData);
    return -1;
  }
  gnInitTsdIsDone = 1;
  LeaveCriticalSection(&gmtThreadData);
  return 0;
}

int threadGetSpecificData(int **slot) {
  int *own = nullptr;
  // The flags are tested first because reading a key that was never created is undefined.
  if (gnInitTsdIsDone && gbKeyNumCreated)
    own = static_cast<int *>(pthread_getspecific(gkeyNum));
  if (slot != nullptr)
    *slot = own;
  return own == nullptr ? -1 : 0;
}

// The key's destructor is free, so the pointer must be one that free accepts, or null. The value
// it replaces is not released here.
int threadSetSpecificData(void *pointer) {
  if (!gbKeyNumCreated)
    return EINVAL;
  return pthread_setspecific(gkeyNum, pointer);
}

// Draws a number without storing it for the thread, so quorApiRef keeps returning the old one.
int newApiRef(int *out) {
  int n = nextApiRef();
  if (out != nullptr)
    *out = n;
  return 0;
}

int quorApiRef(void) {
  int *own = nullptr;
  if (threadGetSpecificData(&own) != 0 || own == nullptr)
    return 0;
  return *own;
}

int genTsdKeyCreate(void) {
  int rc = pthread_key_create(&gkeyGenTsd, free);
  if (rc != 0) {
    char text[96];
    snprintf(text, sizeof text, "Error - genTsdKeyCreate(): Key Create Failure; Error: %ld.", static_cast<long>(rc));
    fnDoDebug(kSource, __LINE__, rc, text, nullptr, 1);
    return 188;
  }
  gbKeyGenCreated = true;
  return 0;
}

// The first call on a thread allocates its block and later calls only replace the request pointer.
// At thread exit the block is freed, not the request.
int genTsdAlloc(void *request) {
  if (request == nullptr || !gbKeyGenCreated)
    return 0;
  auto *block = static_cast<GENTSDBLOCK *>(pthread_getspecific(gkeyGenTsd));
  bool fresh = false;
  if (block == nullptr) {
    block = static_cast<GENTSDBLOCK *>(GlobalAllocPtr(1, sizeof(GENTSDBLOCK)));
    if (block == nullptr) {
      fnDoDebug(kSource, __LINE__, errno, "Error - genTsdAlloc(): Malloc failure.", nullptr, 1);
      return 0;
    }
    fresh = true;
  }
  block->pThreadParam = request;
  int rc = pthread_setspecific(gkeyGenTsd, block);
  if (rc != 0) {
    if (fresh)
      free(block);
    char text[96];
    snprintf(text, sizeof text, "Error - genTsdAlloc(): THREAD_SET_SPECIFIC failure, Error Code: %ld.",
             static_cast<long>(rc));
    fnDoDebug(kSource, __LINE__, rc, text, nullptr, 1);
    return 0;
  }
  return 1;
}

// Never allocates: genTsdAlloc must have succeeded on this same thread before.
int setGenTsd(void *request) {
  if (request == nullptr)
    return 0;
  auto *block = gbKeyGenCreated ? static_cast<GENTSDBLOCK *>(pthread_getspecific(gkeyGenTsd)) : nullptr;
  if (block == nullptr) {
    fnDoDebug(kSource, __LINE__, errno, "Error - setGenTsd(): Unable To Get Tsd.", nullptr, 1);
    return 0;
  }
  block->pThreadParam = request;
  int rc = pthread_setspecific(gkeyGenTsd, block);
  if (rc != 0) {
    fnDoDebug(kSource, __LINE__, rc, "Error - setGenTsd(): THREAD_SET_SPECIFIC failure.", nullptr, 1);
    return 0;
  }
  return 1;
}

int getGenTsd(GENTSDBLOCK **block) {
  GENTSDBLOCK *own = gbKeyGenCreated ? static_cast<GENTSDBLOCK *>(pthread_getspecific(gkeyGenTsd)) : nullptr;
  if (block != nullptr)
    *block = own;
  return own != nullptr ? 1 : 0;
}

void genTsdDestructor(void) {
  fnDoDebug(kSource, __LINE__, 0, "Info - genTsdDestructor(): Freeing Tsd Key.", nullptr, 1);
  if (gbKeyGenCreated) {
    pthread_key_delete(gkeyGenTsd);
    // With the flag cleared, the block functions report failure instead of using a deleted key,
    // until genTsdKeyCreate runs again.
    gbKeyGenCreated = false;
  }
}

}  // extern "C"
