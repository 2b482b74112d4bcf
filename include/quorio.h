/*
 * The I/O function table of a map run and its run I/O state.
 *
 * The map engine does no I/O of its own: for every run (and every query that
 * makes it read a compiled map) the launcher builds an IOFUNCTABLE, 25
 * pointer slots; the engine calls slot k at byte offset 8k, so the order is a
 * contract.  Every callback but the lock pair and the resource lookup gets
 * the run's IOSTATE first (reached by the engine through slot 12).  Handles
 * are slot indexes plus 1; slot 0 is never handed out, so the first open
 * returns 2; -1 is failure.
 */
#ifndef QUOR_QUORIO_H
#define QUOR_QUORIO_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>
#include <pthread.h>
#include <time.h>

#include "maprun.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IOFUNCTABLE_SIZE 200
#define IOFUNCTABLE_SLOTS 25
#define IOSTATE_SIZE 72
#define IOSLOT_STATUS_LEN 101
#define IO_NONE16 0xFFFF

/* I/O types: the u16 the engine passes to open and create. */
#define IOTYPE_CARD 0       /* card of the map: file, or adapter object (test 6) */
#define IOTYPE_PLAIN 1      /* plain file, never locked across processes */
#define IOTYPE_WORK 2       /* work file */
#define IOTYPE_TRACE 3      /* map trace file */
#define IOTYPE_MEMORY 4     /* memory card: echo data in, captured data out */
#define IOTYPE_DATABASE 5   /* database card */
#define IOTYPE_ADAPTER 6    /* adapter card */
#define IOTYPE_AUDIT 20     /* audit log */
#define IOTYPE_CMDFILE 21   /* command file */
#define IOTYPE_VIEW 22      /* view of a range of the calling run's handle */
#define IOTYPE_STAMPED 31   /* card file with open and close time stamps */
#define IOTYPE_ADPFILE 32   /* adapter card opened like a file */
#define IOTYPE_ADAPTER_FIRST 100
#define IOTYPE_MEMCLOSE 113 /* a slot whose current type is 113 closes like memory */

/* IOSLOT.nStatus. */
#define IOSTATUS_OK 0
#define IOSTATUS_NOT_FOUND (-99999)
#define IOSTATUS_CANT_ACCESS (-99996)
#define IOSTATUS_NO_MEMORY (-99995)

typedef struct IOSTATE IOSTATE;
typedef struct IOSLOT IOSLOT;

/* Slot signatures. */
typedef int32_t (*LPFN_QUOROPEN)(IOSTATE *io, const char *pszName, uint16_t wType, uint16_t wFlags);
typedef int32_t (*LPFN_QUORSEEK)(IOSTATE *io, int32_t hFile, int32_t lOffset, uint16_t wWhence);
typedef int32_t (*LPFN_QUORREAD)(IOSTATE *io, int32_t hFile, void *pBuffer, uint32_t dwSize);
typedef int32_t (*LPFN_QUORWRITE)(IOSTATE *io, int32_t hFile, const void *pData, uint32_t dwLength);
typedef int32_t (*LPFN_QUORCLOSE)(IOSTATE *io, int32_t hFile, int32_t bKeepOpen);
typedef int32_t (*LPFN_QUORRENAME)(IOSTATE *io, const char *pszFrom, const char *pszTo);
typedef int32_t (*LPFN_QUORREMOVE)(IOSTATE *io, const char *pszPath, uint16_t wMode);
typedef int32_t (*LPFN_QUORENDCARD)(IOSTATE *io, int32_t hFile, uint32_t dwBytes, int32_t bMore, uint16_t wStatus);
typedef int32_t (*LPFN_QUORENDBURST)(IOSTATE *io, uint16_t wStatus, uint16_t wRestart);
typedef void (*LPFN_QUORLOCK)(void);
typedef int64_t (*LPFN_SEEK64)(IOSTATE *io, int32_t hFile, int64_t lOffset, int32_t nWhence);
typedef void *(*LPFN_ENGINE_ROUTINE)(void *pArg);
typedef int32_t (*LPFN_THREADSTART)(IOSTATE *io, LPFN_ENGINE_ROUTINE lpfnRoutine, void *pArg);
typedef int32_t (*LPFN_THREADEND)(IOSTATE *io, int32_t nId);
typedef void (*LPFN_RESETIO)(IOSTATE *io);
typedef int32_t (*LPFN_THREADSWAIT)(IOSTATE *io, int32_t *pIds, int32_t nCount);
typedef char *(*LPFN_GETSTRINGFROMRESOURCE)(int nIgnored, const char *pszKey, char *pBuffer, int nSize);

/* 200 bytes, 25 slots of 8 bytes. */
typedef struct IOFUNCTABLE {
    LPFN_QUOROPEN     lpfnOpen;         /*  0 quorOpen */
    LPFN_QUOROPEN     lpfnCreat;        /*  1 quorCreat */
    LPFN_QUORSEEK     lpfnSeek;         /*  2 quorSeek */
    LPFN_QUORREAD     lpfnRead;         /*  3 quorRead */
    LPFN_QUORWRITE    lpfnWrite;        /*  4 quorWrite */
    LPFN_QUORCLOSE    lpfnClose;        /*  5 quorClose */
    LPFN_QUORRENAME   lpfnRename;       /*  6 quorRename */
    LPFN_QUORREMOVE   lpfnRemove;       /*  7 quorRemove */
    LPFN_QUORENDCARD  lpfnEndCard;      /*  8 quorEndCard */
    LPFN_QUORENDBURST lpfnEndBurst;     /*  9 quorEndBurst */
    LPFN_QUORLOCK     lpfnECS;          /* 10 quorECS: enter gmtThreadIO */
    LPFN_QUORLOCK     lpfnLCS;          /* 11 quorLCS: leave gmtThreadIO */
    IOSTATE          *pIOState;         /* 12 data: the run's IOSTATE */
    void             *pEngineCard;      /* 13 reserved, 0 */
    LPFN_SEEK64       lpfnSeek64;       /* 14 Seek64 */
    LPFN_THREADSTART  lpfnThreadStart;  /* 15 ThreadStart */
    LPFN_THREADEND    lpfnThreadEnd;    /* 16 ThreadEnd */
    void             *pReserved17[5];   /* 17-21 reserved, 0 */
    LPFN_RESETIO      lpfnResetIO;      /* 22 ResetIO */
    LPFN_THREADSWAIT  lpfnThreadsWait;  /* 23 ThreadsWait */
    LPFN_GETSTRINGFROMRESOURCE lpfnGetString; /* 24 GetStringFromResource */
} IOFUNCTABLE;

static_assert(sizeof(IOFUNCTABLE) == IOFUNCTABLE_SIZE, "IOFUNCTABLE is 200 bytes");
static_assert(offsetof(IOFUNCTABLE, lpfnCreat) == 8, "IOFUNCTABLE slot 1");
static_assert(offsetof(IOFUNCTABLE, lpfnSeek) == 16, "IOFUNCTABLE slot 2");
static_assert(offsetof(IOFUNCTABLE, lpfnRead) == 24, "IOFUNCTABLE slot 3");
static_assert(offsetof(IOFUNCTABLE, lpfnWrite) == 32, "IOFUNCTABLE slot 4");
static_assert(offsetof(IOFUNCTABLE, lpfnClose) == 40, "IOFUNCTABLE slot 5");
static_assert(offsetof(IOFUNCTABLE, lpfnRename) == 48, "IOFUNCTABLE slot 6");
static_assert(offsetof(IOFUNCTABLE, lpfnRemove) == 56, "IOFUNCTABLE slot 7");
static_assert(offsetof(IOFUNCTABLE, lpfnEndCard) == 64, "IOFUNCTABLE slot 8");
static_assert(offsetof(IOFUNCTABLE, lpfnEndBurst) == 72, "IOFUNCTABLE slot 9");
static_assert(offsetof(IOFUNCTABLE, lpfnECS) == 80, "IOFUNCTABLE slot 10");
static_assert(offsetof(IOFUNCTABLE, lpfnLCS) == 88, "IOFUNCTABLE slot 11");
static_assert(offsetof(IOFUNCTABLE, pIOState) == 96, "IOFUNCTABLE slot 12");
static_assert(offsetof(IOFUNCTABLE, pEngineCard) == 104, "IOFUNCTABLE slot 13");
static_assert(offsetof(IOFUNCTABLE, lpfnSeek64) == 112, "IOFUNCTABLE slot 14");
static_assert(offsetof(IOFUNCTABLE, lpfnThreadStart) == 120, "IOFUNCTABLE slot 15");
static_assert(offsetof(IOFUNCTABLE, lpfnThreadEnd) == 128, "IOFUNCTABLE slot 16");
static_assert(offsetof(IOFUNCTABLE, pReserved17) == 136, "IOFUNCTABLE slots 17-21");
static_assert(offsetof(IOFUNCTABLE, lpfnResetIO) == 176, "IOFUNCTABLE slot 22");
static_assert(offsetof(IOFUNCTABLE, lpfnThreadsWait) == 184, "IOFUNCTABLE slot 23");
static_assert(offsetof(IOFUNCTABLE, lpfnGetString) == 192, "IOFUNCTABLE slot 24");

/* The run's I/O state, 72 bytes. */
struct IOSTATE {
    IOFUNCTABLE *pTable;            /*  0  the table owning this state */
    uint32_t     dwBurstCount;      /*  8  bursts completed; 0 during the first */
    uint32_t     dwBurstRestarts;   /* 12  only the engine writes it */
    uint32_t     bInputMore;        /* 16  an input card ended with more data */
    uint32_t     bBurstHeaderOut;   /* 20  audit burst header of this burst written */
    uint32_t     dwOpenClear;       /* 24  cleared by every open */
    uint32_t     dwReserved28;      /* 28 */
    IOSLOT      *pSlots;            /* 32  grows by one slot per open */
    MAPSTORUN   *pRun;              /* 40  NULL in tables that only read a map's cards */
    uint32_t     dwReserved48;      /* 48 */
    uint32_t     bBurstAudit;       /* 52  set by the run driver */
    uint16_t     wNextCard;         /* 56  next card ordinal */
    uint16_t     wSlots;            /* 58  slot count, starts at 1 */
    uint32_t     dwReserved60;      /* 60 */
    RUNOPTIONS  *pOptions;          /* 64 */
};

static_assert(sizeof(IOSTATE) == IOSTATE_SIZE, "IOSTATE is 72 bytes");
static_assert(offsetof(IOSTATE, dwBurstCount) == 8, "IOSTATE burst count");
static_assert(offsetof(IOSTATE, dwBurstRestarts) == 12, "IOSTATE burst restarts");
static_assert(offsetof(IOSTATE, bInputMore) == 16, "IOSTATE input-more flag");
static_assert(offsetof(IOSTATE, bBurstHeaderOut) == 20, "IOSTATE burst header flag");
static_assert(offsetof(IOSTATE, dwOpenClear) == 24, "IOSTATE open-cleared word");
static_assert(offsetof(IOSTATE, pSlots) == 32, "IOSTATE slot array");
static_assert(offsetof(IOSTATE, pRun) == 40, "IOSTATE run record");
static_assert(offsetof(IOSTATE, bBurstAudit) == 52, "IOSTATE burst audit");
static_assert(offsetof(IOSTATE, wNextCard) == 56, "IOSTATE next card ordinal");
static_assert(offsetof(IOSTATE, wSlots) == 58, "IOSTATE slot count");
static_assert(offsetof(IOSTATE, pOptions) == 64, "IOSTATE options");

/* One piece of an in-memory card.  Segments of a slot are contiguous. */
typedef struct MEMSEGMENT {
    char   *pData;
    int32_t nLength;
    int32_t nFirst;                 /* position of its first byte */
    int32_t nLast;                  /* position of its last byte */
} MEMSEGMENT;

/* One open handle (in memory). */
struct IOSLOT {
    int64_t     lBase;              /* bytes of the card consumed in earlier bursts */
    int64_t     lBurstBytes;        /* bytes of the current burst, from its end of card */
    MEMSEGMENT *pSegments;
    uint32_t    nSegments;
    IOSTATE    *pParentIO;          /* view: the state owning the viewed handle */
    int32_t     nParentHandle;      /* view: the viewed handle */
    int32_t     nViewOffset;
    int32_t     nViewLength;
    int32_t     bStream;            /* reads and writes through an adapter stream */
    void       *pStream;
    int32_t     bMoreData;
    int32_t     bCardEnded;
    int32_t     bEndOfData;
    int32_t     bReadStarted;
    int32_t     bOwnsBuffer;
    int32_t     bMemClosed;
    int32_t     bCondition7;
    int32_t     bBufferLent;
    int32_t     bFirstSegmentLent;
    time_t      tStamp;
    char       *pBuffer;            /* joined data of a memory slot */
    int32_t     nSize;
    int32_t     nPos;
    int32_t     nAdapterResult;
    int32_t     nSavedPos;
    int32_t     hFile;              /* file descriptor, -1 none */
    int32_t     bInput;
    int32_t     bClosed;
    int32_t     nStatus;
    uint16_t    wEngineError;
    uint16_t    wType;              /* current type (adapter and memory cards become 4) */
    uint16_t    wOrigType;          /* type given at open */
    uint16_t    wCard;              /* card ordinal or decoded work-file card, 0xFFFF none */
    uint16_t    wEcho;              /* echo entry index, 0xFFFF none */
    uint8_t     bFlags;             /* low byte of the open flags */
    char        szStatus[IOSLOT_STATUS_LEN];
    char       *pszName;
    uint16_t    wRewind;            /* memory output: 1 after end of card, 2 after next write */
    int32_t     nCardIndex;         /* cards: index into the run's pCardStates, -1 none */
    int32_t     nOpenFlags;         /* the open flags in effect */
    int32_t     bOwnsName;          /* pszName is a heap copy freed with the slot */
    int32_t     bLocked;            /* cross-process access registered for hFile */
    int64_t     lBytes;             /* the card's byte count as reported after the run (audit) */
    int32_t     bStopEnded;         /* the open gave up waiting on its retries because the run stops */
    int32_t     bToldUnwritten;     /* the map trace: that a write failed was told */
};

/* Serialises the work the engine brackets with quorECS and quorLCS (one of
 * the launcher's named critical sections). */
extern pthread_mutex_t gmtThreadIO;

/* Construction and release. */
IOFUNCTABLE *InitQuorIO(void);
void FreeQuorIO(IOFUNCTABLE **ppTable);

/* The callbacks. */
int32_t quorOpen(IOSTATE *io, const char *pszName, uint16_t wType, uint16_t wFlags);
int32_t quorCreat(IOSTATE *io, const char *pszName, uint16_t wType, uint16_t wFlags);
int32_t quorSeek(IOSTATE *io, int32_t hFile, int32_t lOffset, uint16_t wWhence);
int32_t quorRead(IOSTATE *io, int32_t hFile, void *pBuffer, uint32_t dwSize);
int32_t quorWrite(IOSTATE *io, int32_t hFile, const void *pData, uint32_t dwLength);
int32_t quorClose(IOSTATE *io, int32_t hFile, int32_t bKeepOpen);
int32_t quorRename(IOSTATE *io, const char *pszFrom, const char *pszTo);
int32_t quorRemove(IOSTATE *io, const char *pszPath, uint16_t wMode);
int32_t quorEndCard(IOSTATE *io, int32_t hFile, uint32_t dwBytes, int32_t bMore, uint16_t wStatus);
int32_t quorEndBurst(IOSTATE *io, uint16_t wStatus, uint16_t wRestart);
void quorECS(void);
void quorLCS(void);
int64_t Seek64(IOSTATE *io, int32_t hFile, int64_t lOffset, int32_t nWhence);
void ResetIO(IOSTATE *io);
int32_t quorTruncate(IOSTATE *io, int32_t hFile, int64_t lLength);

/* The return code of a run once the engine has returned wStatus: 1 (the
 * map stopped) when the engine failed an open (9, 12 or 13) that gave up
 * waiting on its retries because the run stops, else wStatus.  Such a run
 * was cut short by the stop, not by its card. */
uint16_t RunCodeAfterStoppedOpen(const IOSTATE *io, uint16_t wStatus);

/* Helpers. */
uint16_t GetIOfromName(const char *pszName, int32_t nInputCards);
int32_t seekHandleFn(IOSTATE *io, int32_t hFile, int32_t lOffset, uint16_t wWhence);
int32_t readHandleFn(IOSTATE *io, int32_t hFile, void *pBuffer, uint32_t dwSize);
int32_t closeHandleFn(IOSTATE *io, int32_t hFile);

/* The map adapter trace banner of a launcher run (EXE) or of a map started
 * by RUN, at its start or end: 1 written, 0 not (trace level not 3, or the
 * file cannot be opened). */
int32_t WriteMapAdapterTrace(THREADPARAM *pRequest, const char *pszMapName, int32_t bExe, int32_t bStart);

/* 1 when a map adapter trace may be set to pszPath (a relative name is taken
 * from pszBaseDir, else the working directory): the file lies in the home or
 * the temporary directory once the links of its directories are followed,
 * and is not a link nor anything but a regular file; an empty name (the
 * default beside the map) is allowed.  The banners open trace files without
 * following a link and empty them only when this process created them. */
int TracePathAllowed(const char *pszPath, const char *pszBaseDir);

#ifdef __cplusplus
}
#endif

#endif
