// Thread-specific data: the per-thread API reference number shown in every
// trace record, and the general slot that holds the map-run request a
// thread works on (read by the abort report).
#ifndef QUORTHR_H
#define QUORTHR_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

// The general thread block: 16 bytes, the request pointer first.
typedef struct GENTSDBLOCK {
  void *pThreadParam;  // the thread's map-run request (THREADPARAM), not owned
  void *pReserved;
} GENTSDBLOCK;

#define QUOR_APIREF_MAX 65535

extern pthread_key_t gkeyNum;     // API reference slot (int, heap)
extern pthread_key_t gkeyGenTsd;  // general block (GENTSDBLOCK, heap)
extern int gnInitTsdIsDone;       // set once initThreadSpecificData ran

// Gives the calling thread the next API reference number (1 ... 65535, then
// 1 again); slot receives the thread's slot.  0 or -1.
int initThreadSpecificData(int **slot);
// The calling thread's slot; -1 when it has none (slot then null), else 0.
int threadGetSpecificData(int **slot);
int threadSetSpecificData(void *pointer);
// Advances the counter without lock or key; out receives the number.
int newApiRef(int *out);
// The calling thread's API reference number, 0 when it has none.
int quorApiRef(void);

int genTsdKeyCreate(void);          // 0, or 188 on failure
int genTsdAlloc(void *request);     // 1 stored, 0 not
int setGenTsd(void *request);       // 1 stored, 0 not
int getGenTsd(GENTSDBLOCK **block); // 1 with a block, 0 without (block null)
void genTsdDestructor(void);

#ifdef __cplusplus
}
#endif

#endif
