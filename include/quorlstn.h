/*
 * Adapter listeners: a library loaded into the process is told whenever an
 * adapter's input trigger fires, without running a map.  Each listener is a
 * map object made from a built-in compiled map whose one input card is bound
 * to the listener's adapter and command; its trigger is armed with the
 * resource manager on the platform API's table (never the launcher's own),
 * numbered by the listener's index, and the manager's trigger lists reach
 * the listener's callback.  Also three small exported helpers: ProfileMap,
 * DoLauncherBLF and (in quorrun.h) run_QKLogMsg.
 *
 * Calling order: InitPAPI, InitListeners, then any number of registrations;
 * ExitListeners after the last, before ExitPAPI.
 */
#ifndef QUOR_QUORLSTN_H
#define QUOR_QUORLSTN_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "exitcall.h"
#include "maprun.h"
#include "quorrmgr.h"
#include "vpisync.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LISTENER_ADAPTER_LEN 50   /* szAdapter: the adapter name as given */
#define LISTENER_GROW 50          /* entries at start, and added when full */
#define LISTENER_EVENT_LEN 2052   /* an event text and its NUL */

/* A listener's callback, on the resource manager's thread: the listener id,
 * the adapter name given at registration and the event text (the name the
 * trigger fired with), both valid during the call only.  It may pause,
 * resume or unregister listeners, its own included. */
typedef void (*LPFN_ADAPTERLISTENER)(int id, const char *adapter, const char *event);

typedef struct LISTENERENTRY {
    LPFN_ADAPTERLISTENER lpfnCallback;  /*  0 */
    int64_t hMapObject;                 /*  8  the listener's map object */
    uint32_t bInUse;                    /* 16 */
    int16_t wAdapter;                   /* 20  adapter code */
    char szAdapter[LISTENER_ADAPTER_LEN]; /* 22 */
} LISTENERENTRY;

/* The listener table: lfiMax entries allocated, lfiCnt in use, under
 * lfiCS.  A listener's id is its index plus 1. */
extern LISTENERENTRY *lfi;
extern uint32_t lfiMax;
extern uint32_t lfiCnt;
extern VPI_CRITICAL_SECTION lfiCS;

/* Gives the platform API's resource-manager table the listeners' trigger
 * callback and makes the table for 50 listeners: 0, or -1 when there is no
 * API table (InitPAPI first) or no memory.  A second call keeps the table. */
int InitListeners(void);
/* Unregisters every listener left and frees the table: 0. */
int ExitListeners(void);
/* The id (1 and up) of a new listener on the adapter (its short name as
 * maps write it) and command, or 0: no table (or the platform API ended
 * since InitListeners), no callback, an unknown
 * adapter, an adapter name or command too long for a card, or the trigger
 * refused by the resource manager.  A failed registration changes nothing.
 * Ids of unregistered listeners are given again, the lowest first. */
int RegisterAdapterListener(const char *adapterName, const char *commandText, LPFN_ADAPTERLISTENER callback);
/* 0, or -1 when id is not a live listener.  Once it returns, the callback
 * is not called again for the listener. */
int UnregisterAdapterListener(int id);
/* The listener's events wait (pause) or flow again (resume): 0, or -1 when
 * id is not a live listener. */
int PauseAdapterListener(int id);
int ResumeAdapterListener(int id);
/* The resource manager's trigger callback of the listeners: each event goes
 * to the callback of the listener its trigger number names.  An event for a
 * listener that is gone, or whose text is longer than 2051 characters, is
 * dropped (logged in the trace); the others are delivered. */
void lfCallback(RMTRIGGERLIST *batch);

/* A RUN request (RunMap) with profile information: every map run of the
 * request gets profileInfo in its load options.  Profile requests are taken
 * one at a time.  Returns block. */
EXIT_CALL_BLOCK *ProfileMap(EXIT_CALL_BLOCK *block, void *profileInfo);
/* The status pair of source (its 32-bit words at offsets 108 and 4) and
 * three zero words into the card's result area (offset 2089): 1. */
int DoLauncherBLF(CARDINFO *card, const void *source);

#ifdef __cplusplus
}
#endif

static_assert(offsetof(LISTENERENTRY, hMapObject) == 8, "LISTENERENTRY map object");
static_assert(offsetof(LISTENERENTRY, bInUse) == 16, "LISTENERENTRY in use");
static_assert(offsetof(LISTENERENTRY, wAdapter) == 20, "LISTENERENTRY adapter code");
static_assert(offsetof(LISTENERENTRY, szAdapter) == 22, "LISTENERENTRY adapter name");

#endif
