// libquorrmgr: the resource manager the launcher hands its triggers to.
// Handles: the manager (RMInit) and tables (InitTable).  Failures: null, or
// a result below zero.
//
// The manager watches the trigger inputs of the map objects it is armed
// with (RMInitTriggers), calls the trigger callback of their table on its
// own thread with the trigger list below when inputs are ready, and keeps
// the pending entries (inputs a request has taken) and run entries (running
// maps) that decide when an input may fire again.  Every call is
// thread-safe and may be made from inside a callback.
//
// Tables stand side by side, each with its own callback record: every
// InitTable makes a new one.  The first table made while the manager lives
// is the manager's own (the launcher's); the inputs of its triggers are
// offered until a pending entry takes them.  The inputs of any other
// table's triggers (a library's adapter listeners) are taken when they are
// delivered.  Triggers are armed for the table that was given a trigger
// callback last (RMSetCallbacks), else for the manager's; they are numbered
// by their map object's property 102 (the launcher's watch index), one
// number once per table, and are forgotten once their map object is
// destroyed.  Triggers can be armed without a manager (outside the
// launcher); the manager's thread then runs while any is armed.
#ifndef QUORRMGR_H
#define QUORRMGR_H

#include <stddef.h>
#include <stdint.h>

#include "maprun.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*RM_LOGPROC)(int number, const char* detail, int instance, const char* source, int line);

// Callback record A (handed with the table): size 40.
typedef struct RMCALLBACKS_A {
  uint32_t dwSize;  // 40
  uint32_t dwReserved;
  void* lpfnLaunchAdapter;        // void LaunchAdapter(RMTRIGGERLIST*)
  void* lpfnSNMPThreshChangedEx;
  void* lpfnSNMPSendDetailsEx;
  void* lpfnSetMapStatus;         // RM_MAPSTATUSPROC: 1 until the launcher stops
} RMCALLBACKS_A;

// Callback record B (handed with the manager): size 24.
typedef struct RMCALLBACKS_B {
  uint32_t dwSize;  // 24
  uint32_t dwReserved;
  void* lpfnSNMPThreshChangedEx;
  void* lpfnSNMPSendDetailsEx;
} RMCALLBACKS_B;

// One fired trigger, 56 bytes.
typedef struct RMTRIGGERITEM {
  uint64_t qwReserved0;
  const char* pszName;      //  8  fired name (file: configured directory + entry name)
  uint64_t qwReserved16;
  uint64_t qwReserved24;
  const char* pszWildText;  // 32  wildcard text or null
  uint32_t dwWildLength;    // 40
  uint16_t usWatch;         // 44  the trigger's number: property 102 of its map object
  uint16_t usCard;          // 46  input card, from 0
  uint64_t qwReserved48;
} RMTRIGGERITEM;

// The list LaunchAdapter receives; valid only during the call.
typedef struct RMTRIGGERLIST {
  uint32_t dwReserved0;
  uint32_t dwCount;  // 4
  uint64_t qwReserved8;
  RMTRIGGERITEM items[1];  // 16, dwCount of them
} RMTRIGGERLIST;

typedef void (*RM_LAUNCHPROC)(RMTRIGGERLIST* list);
// The launcher's map-status procedure: 1 while it runs, 0 once it stops.
typedef int (*RM_MAPSTATUSPROC)(void* state, const char* text, void* progress);

void* RMInit(const char* iniFile, RM_LOGPROC log, int one, int global, int zero);
// The seconds a file must hold still, once closed, before it fires: the
// launcher's trigger time (its command line wins over the initialisation
// file's [Launcher] TriggerTime, which RMInit reads).  0, or -1 for a
// negative value.
int RMSetTriggerTime(int seconds);
void* InitTable(const char* iniFile, RM_LOGPROC log);
int RMSetCallbacks(void* hpt, const RMCALLBACKS_A* callbacks);
int RM_RMSetCallbacks(void* hrm, const RMCALLBACKS_B* callbacks);
// Arms the triggers of `count` map objects (each numbered by its property
// 102); 0 = all armed.  -1 when there is no table, or for an object that is
// not a map or whose number its table has armed already (the others are
// armed).  A later call arms the objects it names that are not armed yet.
int RMInitTriggers(int count, void** triggers);
int RMPauseTrigger(void* trigger);
int RMContinueTrigger(void* trigger);
// Holds a file as it is now (an input of the run the previous launcher
// crashed in): an armed file card that finds it does not fire it until its
// size, time or inode change, as after a failed run.  Call it before the
// cards are armed.  0, or -1 without a manager or for no regular file.
int RMHoldInput(void* hrm, const char* path);
// Holds the file of that identity (device, inode, size and modification
// time in nanoseconds, as the crash report recorded it) when it is still the
// one at path: 0 held, 1 another file has the name now (it runs as any new
// file does), -1 without a manager or when nothing regular is there.
int RMHoldInputAs(void* hrm, const char* path, uint64_t dev, uint64_t ino, int64_t size, int64_t mtimeNs);
// The manager's global pause with a depth count (-1 without a manager):
// triggers fire again when every pause has been continued.
int RMPauseTriggers(void);
int RMContinueTriggers(void);
// The inputs of `trigger` (of every trigger when null) that were offered and
// not taken are offered again at once, not after their back-off: the caller
// held them back and now takes them.  0, or -1 for an unknown trigger.
int RMOfferAgain(void* trigger);

// An input a request has taken; the handle (above 0, fits 32 bits) or -1.
int64_t RMAddPendingEntry(void* hrm, uint16_t watch, uint16_t type, const char* name, uint16_t priority,
                          uint16_t deleteAction, int pid);
int RMRemovePendingEntry(void* hpt, int64_t handle, int pid);
// A running map; the pending entries named in pendingIds (one per card, 0 =
// none) belong to the run until RMRemoveRunEntry.  The id (above 0) or -1.
int64_t RMAddRunEntry(void* hrm, uint32_t watch, CARDINFO* cards, uint16_t cardCount, const char* auditPath,
                      const char* enginePath, uint32_t instance, int pid, uint16_t priority, uint64_t tid,
                      uint32_t* pendingIds, uint8_t* deleteFlags);
int RMRemoveRunEntry(void* handle, int64_t runEntry, int pid);

// Data and units of work of the adapter objects the manager serves (the
// cards and map functions of resource-managed adapters; see README.md):
// RMGetResource fills the adapter object's input stream (property 320),
// RMPutResource takes the data of its output stream (319), which keeps it.  What is served follows the
// object's card kind (property 321), mode (305) and command (318), with the
// query (322), data (325) and database settings (328) of database calls.
//
// *flags in: a data call has bit value 4 when the call belongs to the run's
// transaction and 8 when its card is rolled back when the run fails; with
// either its work is kept as a unit of work until a clean-up call, without
// both it is made permanent by the call itself; a clean-up call has bit value 1: 1 finishes the unit's
// present work and keeps the unit open, 3 finishes and ends it.  A unit is
// committed when the result (property 0) of the adapter's map object is 0
// and rolled back otherwise.  *flags out: bit value 1 a unit of work is
// pending for the object, 2 the source has no more data after this call.
// Returns 0 or a negative refusal whose text RMGetLastError gives.
int32_t RMGetResource(void* table, void* hAdapter, uint8_t* flags);
int32_t RMPutResource(void* table, void* hAdapter, uint8_t* flags);
const char* RMGetLastError(void* table, int32_t code);

// Modes (property 305) and flags of RMGetResource and RMPutResource.
#define RM_MODE_INPUT 14          // input card
#define RM_MODE_TRIGGER_INPUT 15  // trigger input card of the watch that started the run
#define RM_MODE_OUTPUT 16         // output card
#define RM_MODE_GET 17            // GET map function
#define RM_MODE_PUT 18            // PUT map function
#define RM_MODE_DBLOOKUP 19       // DBLOOKUP map function
#define RM_MODE_DBQUERY 20        // DBQUERY map function
#define RM_FLAG_PENDING 1         // out: a unit of work is pending
#define RM_FLAG_NO_MORE_DATA 2    // out: the source has no more data
#define RM_FLAG_CLEANUP 1         // in: a clean-up call
#define RM_FLAG_END_UNIT 3        // in: clean-up that ends the unit
#define RM_FLAG_TRANSACTION 4     // in: the data call belongs to the run's transaction
#define RM_FLAG_ROLLBACK 8        // in: the data call's card is rolled back when the run fails

// Statistics: the manager fills the counter words it owns (21 to 24) of the
// launcher's record (31 words, host order).  0, or -1 without a handle.
int RMGetStats(void* hpt, uint32_t* stats);
int RM_RMGetStats(void* hrm, uint32_t* stats);
// Details buffers, sent unchanged to status clients.  Each starts with its
// size: u32 size, u32 kind, u32 record count, u32 value1 (big-endian), then
// the records.  Null without a handle; released with the matching free.
void* RMGetDetails(void* hpt, uint16_t kind, uint32_t value1, uint32_t value2, uint32_t* length);
void* RM_RMGetDetails(void* hrm, int pid, uint32_t kind, uint32_t value1, uint32_t value2, uint32_t* length);
void RMFreeDetails(void* details);
void RM_RMFreeDetails(void* details);

// Joins the manager's thread and forgets every trigger and entry; no
// callback is made afterwards.
int RMDestroy(void* hrm, int pid);
// Forgets the table's triggers and rolls back the units of work begun
// through it; returns once no callback of the table runs (one that
// destroys its own table returns first).  Other tables are untouched.
int DestroyTable(void* hpt);

// One line of a trigger spool file, its line end removed, in one of two
// forms:
//   watch <TAB> input-card-from-1 <TAB> name [<TAB> wildcard text]
//     an event of that input card of the manager's watch: returns 1;
//   @adapter <TAB> command <TAB> name [<TAB> wildcard text]
//     an event of every armed trigger card of that adapter (its name as
//     maps write it, or its number) whose command is exactly `command`:
//     returns 2.
// The fields are pointers into the line with their lengths; 0 for a blank
// or comment line, -1 for a malformed line with *why set.  The name is not
// checked here: the manager checks it once the card is found.
typedef struct RMSPOOLLINE {
  uint16_t usWatch;
  uint16_t usCard;  // from 1, as written
  const char* pName;
  size_t nNameLength;
  const char* pWild;  // null when the line has no wildcard field
  size_t nWildLength;
  const char* pAdapter;  // form 2
  size_t nAdapterLength;
  const char* pCommand;  // form 2
  size_t nCommandLength;
} RMSPOOLLINE;
int RMParseSpoolLine(const char* line, size_t length, RMSPOOLLINE* out, const char** why);

#ifdef __cplusplus
}
static_assert(sizeof(RMCALLBACKS_A) == 40, "record A is 40 bytes");
static_assert(sizeof(RMCALLBACKS_B) == 24, "record B is 24 bytes");
static_assert(sizeof(RMTRIGGERITEM) == 56, "trigger item is 56 bytes");
static_assert(offsetof(RMTRIGGERITEM, pszName) == 8, "item name");
static_assert(offsetof(RMTRIGGERITEM, pszWildText) == 32, "item wildcard text");
static_assert(offsetof(RMTRIGGERITEM, dwWildLength) == 40, "item wildcard length");
static_assert(offsetof(RMTRIGGERITEM, usWatch) == 44, "item watch");
static_assert(offsetof(RMTRIGGERITEM, usCard) == 46, "item card");
static_assert(offsetof(RMTRIGGERLIST, dwCount) == 4, "list count");
static_assert(offsetof(RMTRIGGERLIST, items) == 16, "list items");
#endif

#endif
