/*
 * EXIT_CALL_BLOCK: the one parameter record of every call that crosses a
 * library boundary in the map-run code (exits, library adapters, map-function
 * libraries, external parsers, RUN requests, delete callbacks, file-adapter
 * requests).  Libraries are built apart from the launcher: the layout is a
 * binary contract, 808 bytes, native byte order, 64-bit pointers.
 *
 * Every callee takes a pointer to one block as its only argument; its own
 * return value is ignored.  pResult is allocated by the callee with malloc
 * and released by the caller with free.
 */
#ifndef QUOR_EXITCALL_H
#define QUOR_EXITCALL_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EXIT_CALL_BLOCK_SIZE 808
#define EXIT_MESSAGE_LEN 99        /* characters kept from szMessage */
#define EXIT_RESULT_FILE_LEN 264

/* Failure codes the launcher itself puts into nReturnCode. */
#define EXIT_RC_NOT_FOUND (-99999)   /* "AdptAdaptNotFound" */
#define EXIT_RC_SHADOW_MOVE (-99998) /* "AdptShadowRenameFail" */

/* bRunFlags of a RUN request. */
#define EXIT_RUNFLAG_LAUNCHER 0x01
#define EXIT_RUNFLAG_LOGGING 0x02
#define EXIT_RUNFLAG_PRELOADED 0x08

/* The status procedure handed to adapters (MapStatusProc): 1 go on, 0 stop. */
typedef int32_t (*LPFN_EXIT_STATUSPROC)(void *pIgnored, const char *pszText, void *pRecord);

typedef struct EXIT_CALL_BLOCK {
    uint32_t dwSize;              /*   0  always 808 */
    uint32_t dwInputLen;          /*   4  in */
    uint32_t dwResultLen;         /*   8  out */
    int32_t  nInstance;           /*  12  in */
    void    *pContext;            /*  16  in/out, by kind of call */
    char    *pszCommand;          /*  24  in */
    char    *pInput;              /*  32  in, caller's */
    char    *pResult;             /*  40  out, malloc'ed by the callee */
    int32_t  nRetries;            /*  48 */
    int32_t  nRetryInterval;      /*  52  seconds */
    int32_t  nRollback;           /*  56 */
    int32_t  nPending;            /*  60 */
    int32_t  nReturnCode;         /*  64  out: negative = failure */
    char     szMessage[99];       /*  68 */
    uint8_t  bRunFlags;           /* 167  RUN requests only */
    char     szResultFile[264];   /* 168 */
    int64_t  hMapObject;          /* 432  adapter types 32 and 190-200 */
    void    *pEngineCard;         /* 440  slot 13 of the IOFUNCTABLE */
    uint64_t qwReserved448;       /* 448 */
    void    *pAdapterData;        /* 456 */
    void    *pAdapterData2;       /* 464 */
    uint64_t qwReserved472;       /* 472 */
    LPFN_EXIT_STATUSPROC lpfnStatusProc; /* 480 */
    void    *pStatus;             /* 488  the process-wide status record */
    uint64_t qwReserved496;       /* 496 */
    char    *pszMapName;          /* 504 */
    int16_t  nCard;               /* 512 */
    int16_t  nAction;             /* 514 */
    uint16_t nScope;              /* 516 */
    uint16_t wReserved518;        /* 518 */
    uint32_t dwCardOption;        /* 520 */
    int32_t  nCardTransaction;    /* 524 */
    int32_t  bMapFunction;        /* 528 */
    int32_t  bInput;              /* 532 */
    int32_t  nSlotValue;          /* 536 */
    char     szTraceFile[260];    /* 540 */
    uint16_t wTraceMode;          /* 800 */
    uint8_t  bReserved802[6];     /* 802 */
} EXIT_CALL_BLOCK;

/* Every exit, adapter entry and RUN entry has this form. */
typedef void (*LPFN_EXIT_CALL)(EXIT_CALL_BLOCK *pBlock);

static_assert(sizeof(EXIT_CALL_BLOCK) == EXIT_CALL_BLOCK_SIZE, "EXIT_CALL_BLOCK is 808 bytes");
static_assert(offsetof(EXIT_CALL_BLOCK, dwInputLen) == 4, "EXIT_CALL_BLOCK.dwInputLen");
static_assert(offsetof(EXIT_CALL_BLOCK, dwResultLen) == 8, "EXIT_CALL_BLOCK.dwResultLen");
static_assert(offsetof(EXIT_CALL_BLOCK, nInstance) == 12, "EXIT_CALL_BLOCK.nInstance");
static_assert(offsetof(EXIT_CALL_BLOCK, pContext) == 16, "EXIT_CALL_BLOCK.pContext");
static_assert(offsetof(EXIT_CALL_BLOCK, pszCommand) == 24, "EXIT_CALL_BLOCK.pszCommand");
static_assert(offsetof(EXIT_CALL_BLOCK, pInput) == 32, "EXIT_CALL_BLOCK.pInput");
static_assert(offsetof(EXIT_CALL_BLOCK, pResult) == 40, "EXIT_CALL_BLOCK.pResult");
static_assert(offsetof(EXIT_CALL_BLOCK, nRetries) == 48, "EXIT_CALL_BLOCK.nRetries");
static_assert(offsetof(EXIT_CALL_BLOCK, nRetryInterval) == 52, "EXIT_CALL_BLOCK.nRetryInterval");
static_assert(offsetof(EXIT_CALL_BLOCK, nRollback) == 56, "EXIT_CALL_BLOCK.nRollback");
static_assert(offsetof(EXIT_CALL_BLOCK, nPending) == 60, "EXIT_CALL_BLOCK.nPending");
static_assert(offsetof(EXIT_CALL_BLOCK, nReturnCode) == 64, "EXIT_CALL_BLOCK.nReturnCode");
static_assert(offsetof(EXIT_CALL_BLOCK, szMessage) == 68, "EXIT_CALL_BLOCK.szMessage");
static_assert(offsetof(EXIT_CALL_BLOCK, bRunFlags) == 167, "EXIT_CALL_BLOCK.bRunFlags");
static_assert(offsetof(EXIT_CALL_BLOCK, szResultFile) == 168, "EXIT_CALL_BLOCK.szResultFile");
static_assert(offsetof(EXIT_CALL_BLOCK, hMapObject) == 432, "EXIT_CALL_BLOCK.hMapObject");
static_assert(offsetof(EXIT_CALL_BLOCK, pEngineCard) == 440, "EXIT_CALL_BLOCK.pEngineCard");
static_assert(offsetof(EXIT_CALL_BLOCK, pAdapterData) == 456, "EXIT_CALL_BLOCK.pAdapterData");
static_assert(offsetof(EXIT_CALL_BLOCK, pAdapterData2) == 464, "EXIT_CALL_BLOCK.pAdapterData2");
static_assert(offsetof(EXIT_CALL_BLOCK, lpfnStatusProc) == 480, "EXIT_CALL_BLOCK.lpfnStatusProc");
static_assert(offsetof(EXIT_CALL_BLOCK, pStatus) == 488, "EXIT_CALL_BLOCK.pStatus");
static_assert(offsetof(EXIT_CALL_BLOCK, pszMapName) == 504, "EXIT_CALL_BLOCK.pszMapName");
static_assert(offsetof(EXIT_CALL_BLOCK, nCard) == 512, "EXIT_CALL_BLOCK.nCard");
static_assert(offsetof(EXIT_CALL_BLOCK, nAction) == 514, "EXIT_CALL_BLOCK.nAction");
static_assert(offsetof(EXIT_CALL_BLOCK, nScope) == 516, "EXIT_CALL_BLOCK.nScope");
static_assert(offsetof(EXIT_CALL_BLOCK, dwCardOption) == 520, "EXIT_CALL_BLOCK.dwCardOption");
static_assert(offsetof(EXIT_CALL_BLOCK, nCardTransaction) == 524, "EXIT_CALL_BLOCK.nCardTransaction");
static_assert(offsetof(EXIT_CALL_BLOCK, bMapFunction) == 528, "EXIT_CALL_BLOCK.bMapFunction");
static_assert(offsetof(EXIT_CALL_BLOCK, bInput) == 532, "EXIT_CALL_BLOCK.bInput");
static_assert(offsetof(EXIT_CALL_BLOCK, nSlotValue) == 536, "EXIT_CALL_BLOCK.nSlotValue");
static_assert(offsetof(EXIT_CALL_BLOCK, szTraceFile) == 540, "EXIT_CALL_BLOCK.szTraceFile");
static_assert(offsetof(EXIT_CALL_BLOCK, wTraceMode) == 800, "EXIT_CALL_BLOCK.wTraceMode");

#ifdef __cplusplus
}
#endif

#endif
