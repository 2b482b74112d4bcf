/*
 * The records of one map run.
 *
 * CARDINFO and LOADOPTIONS are exchanged with the map engine; MAPSETBLOCK and
 * RUNMAPINSTANCE cross the exported interface (RunMap, LoadMapSet, the
 * run-map cache).  Those four keep their exact offsets and sizes in native
 * byte order and are pinned below.  MAPSTORUN, RUNOPTIONS and ECHOENTRY are
 * in-memory records of the launcher whose byte layout is free.
 */
#ifndef QUOR_MAPRUN_H
#define QUOR_MAPRUN_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "cardstate.h"
#include "exeopts.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QUOR_PATH_LEN 260
#define CARDINFO_SIZE 8072
#define CARDINFO_SOURCE_LEN 2051
#define CARDINFO_KTEXT_LEN 262
#define LOADOPTIONS_SIZE 80
#define MAPSETBLOCK_SIZE 1536
#define RUNMAPINSTANCE_SIZE 168

/* Opaque records of other parts of the launcher. */
typedef struct THREADPARAM THREADPARAM;
typedef struct IOSTATE IOSTATE;

/* CARDINFO.wAdapter: card kinds. */
#define CARD_KIND_FILE 0
#define CARD_KIND_MEMORY 4
#define CARD_KIND_DATABASE 5
#define CARD_KIND_APPLICATION 6
#define CARD_KIND_ECHO22 22
#define CARD_KIND_POINTER_ECHO 24
#define CARD_KIND_ADAPTER_FIRST 100

/* CARDINFO.bFlags. */
#define CARDFLAG_INPUT 0x01
#define CARDFLAG_REUSE_WORK 0x02
#define CARDFLAG_APPEND 0x04
#define CARDFLAG_INPUT_SHADOW 0x10

/* CARDINFO.wOverrideBits: modifiers given on an override. */
#define OVR_B 0x001
#define OVR_X 0x002
#define OVR_R 0x004
#define OVR_U 0x008
#define OVR_P 0x010
#define OVR_F 0x020
#define OVR_A 0x040
#define OVR_K 0x080
#define OVR_E 0x100

/*
 * One card of a compiled map, 8072 bytes.  The engine fills the array; a
 * command-line override uses the same layout.  Several fields sit at odd
 * offsets, so the record is byte-packed; bytes named bEngine* belong to the
 * engine and are passed through unchanged.
 *
 * Once a run has ended, the 20 bytes from offset 2089 carry the card's result
 * instead (low 32 bits of the slot's time stamp at 2089, 64-bit byte count at
 * 2093, eight zero bytes): write them with memcpy at those offsets.
 * Fields at odd offsets must be copied to a local before a reference or a
 * pointer to them is taken (gtest's EXPECT_EQ binds references).
 */
#pragma pack(push, 1)
typedef struct CARDINFO {
    uint16_t wCard;                 /*    0 */
    uint16_t wAdapter;              /*    2  card kind */
    uint8_t  bFlags;                /*    4 */
    uint8_t  bEngine5[33];          /*    5 */
    char     szSource[2051];        /*   38 */
    int32_t  nRetryCount;           /* 2089 */
    int32_t  nRetryInterval;        /* 2093 */
    int32_t  bRollback;             /* 2097 */
    int16_t  wDelete;               /* 2101  1 always (X), 2 only when empty (X0) */
    uint8_t  bModSet;               /* 2103 */
    uint8_t  bZero2104;             /* 2104 */
    uint8_t  bEngine2105[7];        /* 2105 */
    uint32_t bNotU;                 /* 2112 */
    int32_t  bSourceSet;            /* 2116 */
    int32_t  bK1;                   /* 2120 */
    int32_t  bK2;                   /* 2124 */
    int32_t  bK3;                   /* 2128 */
    int32_t  bK4;                   /* 2132 */
    uint8_t  bEngine2136[8];        /* 2136 */
    int32_t  bAFlag;                /* 2144 */
    uint8_t  bEngine2148[2];        /* 2148 */
    int16_t  wPMode;                /* 2150  1 PM, 2 PB, 4 PC */
    uint8_t  bEngine2152[4];        /* 2152 */
    uint32_t dwFValue;              /* 2156 */
    int32_t  bKu;                   /* 2160 */
    int16_t  wKReserved;            /* 2164 */
    uint16_t wOverrideBits;         /* 2166 */
    uint8_t  bEMode;                /* 2168  0 EN, 1 EA, 2 EF, 3 ES */
    uint8_t  bEngine2169[7];        /* 2169 */
    char     szKText[262];          /* 2176  backup path */
    uint8_t  bEngine2438[5626];     /* 2438 */
    void    *pResourceInfo;         /* 8064 */
} CARDINFO;
#pragma pack(pop)

#define CARDINFO_RESULT_OFFSET 2089 /* u32 time stamp, u64 bytes, 8 zero bytes */

static_assert(sizeof(CARDINFO) == CARDINFO_SIZE, "CARDINFO is 8072 bytes");
static_assert(offsetof(CARDINFO, wAdapter) == 2, "CARDINFO.wAdapter");
static_assert(offsetof(CARDINFO, bFlags) == 4, "CARDINFO.bFlags");
static_assert(offsetof(CARDINFO, szSource) == 38, "CARDINFO.szSource");
static_assert(offsetof(CARDINFO, nRetryCount) == 2089, "CARDINFO.nRetryCount");
static_assert(offsetof(CARDINFO, nRetryInterval) == 2093, "CARDINFO.nRetryInterval");
static_assert(offsetof(CARDINFO, bRollback) == 2097, "CARDINFO.bRollback");
static_assert(offsetof(CARDINFO, wDelete) == 2101, "CARDINFO.wDelete");
static_assert(offsetof(CARDINFO, bModSet) == 2103, "CARDINFO.bModSet");
static_assert(offsetof(CARDINFO, bZero2104) == 2104, "CARDINFO byte 2104");
static_assert(offsetof(CARDINFO, bNotU) == 2112, "CARDINFO.bNotU");
static_assert(offsetof(CARDINFO, bSourceSet) == 2116, "CARDINFO.bSourceSet");
static_assert(offsetof(CARDINFO, bK1) == 2120, "CARDINFO.bK1");
static_assert(offsetof(CARDINFO, bK4) == 2132, "CARDINFO.bK4");
static_assert(offsetof(CARDINFO, bAFlag) == 2144, "CARDINFO.bAFlag");
static_assert(offsetof(CARDINFO, wPMode) == 2150, "CARDINFO.wPMode");
static_assert(offsetof(CARDINFO, dwFValue) == 2156, "CARDINFO.dwFValue");
static_assert(offsetof(CARDINFO, bKu) == 2160, "CARDINFO.bKu");
static_assert(offsetof(CARDINFO, wKReserved) == 2164, "CARDINFO.wKReserved");
static_assert(offsetof(CARDINFO, wOverrideBits) == 2166, "CARDINFO.wOverrideBits");
static_assert(offsetof(CARDINFO, bEMode) == 2168, "CARDINFO.bEMode");
static_assert(offsetof(CARDINFO, szKText) == 2176, "CARDINFO.szKText");
static_assert(offsetof(CARDINFO, pResourceInfo) == 8064, "CARDINFO.pResourceInfo");

/* LOADOPTIONS.bTraceFlags and bValidFlags. */
#define LOADTRACE_INPUTS 0x01
#define LOADTRACE_OUTPUTS 0x02
#define LOADTRACE_SUMMARY 0x04
#define LOADVALID_R 0x01
#define LOADVALID_S 0x02
#define LOADVALID_P 0x04
#define LOADVALID_T 0x08

/* The load options handed to the engine, 80 bytes. */
typedef struct LOADOPTIONS {
    CARDINFO *pCards;               /*  0 */
    char     *pszWorkPrefix;        /*  8  NULL: work files in memory */
    char     *pszTraceFile;         /* 16 */
    char     *pszRunName;           /* 24 */
    int32_t   nTraceFrom;           /* 32  trace kind 3 */
    int32_t   nTraceTo;             /* 36 */
    int32_t   nPageSize;            /* 40  bytes */
    int32_t   nCards;               /* 44 */
    int32_t   hAuditBurst;          /* 48  audit handle for the data-burst audit, -1 none */
    uint16_t  wPageCount;           /* 52 */
    uint16_t  wInTraceCard;         /* 54  trace kind 2 */
    uint16_t  wOutTraceCard;        /* 56 */
    uint16_t  wValidation;          /* 58 */
    uint16_t  wCentury;             /* 60 */
    uint8_t   bTraceFlags;          /* 62 */
    uint8_t   bValidFlags;          /* 63 */
    uint8_t   bAuditAD2;            /* 64 */
    uint8_t   bZero65[7];           /* 65 */
    void     *pprofInfo;            /* 72 */
} LOADOPTIONS;

static_assert(sizeof(LOADOPTIONS) == LOADOPTIONS_SIZE, "LOADOPTIONS is 80 bytes");
static_assert(offsetof(LOADOPTIONS, pszWorkPrefix) == 8, "LOADOPTIONS work prefix");
static_assert(offsetof(LOADOPTIONS, pszTraceFile) == 16, "LOADOPTIONS trace file");
static_assert(offsetof(LOADOPTIONS, pszRunName) == 24, "LOADOPTIONS run name");
static_assert(offsetof(LOADOPTIONS, nTraceFrom) == 32, "LOADOPTIONS trace from");
static_assert(offsetof(LOADOPTIONS, nTraceTo) == 36, "LOADOPTIONS trace to");
static_assert(offsetof(LOADOPTIONS, nPageSize) == 40, "LOADOPTIONS page size");
static_assert(offsetof(LOADOPTIONS, nCards) == 44, "LOADOPTIONS card count");
static_assert(offsetof(LOADOPTIONS, hAuditBurst) == 48, "LOADOPTIONS audit handle");
static_assert(offsetof(LOADOPTIONS, wPageCount) == 52, "LOADOPTIONS page count");
static_assert(offsetof(LOADOPTIONS, wInTraceCard) == 54, "LOADOPTIONS input-trace card");
static_assert(offsetof(LOADOPTIONS, wOutTraceCard) == 56, "LOADOPTIONS output-trace card");
static_assert(offsetof(LOADOPTIONS, wValidation) == 58, "LOADOPTIONS validation");
static_assert(offsetof(LOADOPTIONS, wCentury) == 60, "LOADOPTIONS century");
static_assert(offsetof(LOADOPTIONS, bTraceFlags) == 62, "LOADOPTIONS trace flags");
static_assert(offsetof(LOADOPTIONS, bValidFlags) == 63, "LOADOPTIONS validation flags");
static_assert(offsetof(LOADOPTIONS, bAuditAD2) == 64, "LOADOPTIONS AD2 byte");
static_assert(offsetof(LOADOPTIONS, pprofInfo) == 72, "LOADOPTIONS profile information");

/* One pre-loaded compiled map, 1536 bytes. */
typedef struct MAPSETBLOCK {
    CARDINFO *pCards;               /*    0  heap, owned by the block */
    EXEOPTS   exeOpts;              /*    8 */
    int64_t   hMap;                 /* 1232  engine map handle, 0 until loaded */
    int64_t   hInstance;            /* 1240  platform API: engine instance */
    int32_t   nInstances;           /* 1248 */
    uint32_t  dwReserved1252;       /* 1252 */
    int64_t   hMapObject;           /* 1256  launcher runs: reused map object */
    int32_t   nCards;               /* 1264 */
    uint32_t  dwCacheIndex;         /* 1268  run-map cache entry that lent the map */
    uint32_t  dwReserved1272;       /* 1272 */
    char      szMapPath[260];       /* 1276 */
} MAPSETBLOCK;

static_assert(sizeof(MAPSETBLOCK) == MAPSETBLOCK_SIZE, "MAPSETBLOCK is 1536 bytes");
static_assert(offsetof(MAPSETBLOCK, exeOpts) == 8, "MAPSETBLOCK.exeOpts");
static_assert(offsetof(MAPSETBLOCK, hMap) == 1232, "MAPSETBLOCK.hMap");
static_assert(offsetof(MAPSETBLOCK, hInstance) == 1240, "MAPSETBLOCK.hInstance");
static_assert(offsetof(MAPSETBLOCK, nInstances) == 1248, "MAPSETBLOCK.nInstances");
static_assert(offsetof(MAPSETBLOCK, hMapObject) == 1256, "MAPSETBLOCK.hMapObject");
static_assert(offsetof(MAPSETBLOCK, nCards) == 1264, "MAPSETBLOCK.nCards");
static_assert(offsetof(MAPSETBLOCK, dwCacheIndex) == 1268, "MAPSETBLOCK.dwCacheIndex");
static_assert(offsetof(MAPSETBLOCK, szMapPath) == 1276, "MAPSETBLOCK.szMapPath");

/* Run-map cache entry points handed over in a RUNMAPINSTANCE. */
typedef int64_t (*LPFN_GETRUNMAPHANDLE)(const char *pszMapPath, uint16_t *pwCards, EXEOPTS *pExeOpts,
                                        MAPSETBLOCK *pTarget, uint32_t *pdwIndex, uint16_t *pwStatus);
typedef void (*LPFN_DECUSAGERUNMAP)(uint32_t dwIndex);

/* The handle of a pre-loaded map given to RunMap and returned by LoadMapSet, 168 bytes. */
typedef struct RUNMAPINSTANCE {
    uint8_t      bZero0[24];        /*   0 */
    MAPSETBLOCK *pMapSet;           /*  24 */
    THREADPARAM *pThreadParam;      /*  32  launcher runs: the calling request */
    uint8_t      bReserved40[40];   /*  40 */
    uint64_t     qwZero80;          /*  80 */
    uint32_t     dwZero88;          /*  88 */
    int32_t      bConsole;          /*  92  1 only for the interactive console */
    void        *pAliasTable;       /*  96 */
    void        *pLauncherAux;      /* 104 */
    LPFN_GETRUNMAPHANDLE lpfnGetRunMapHandle; /* 112 */
    LPFN_DECUSAGERUNMAP  lpfnDecUsageRunMap;  /* 120 */
    uint64_t     qwReserved128;     /* 128 */
    void        *pExitContext;      /* 136 */
    void        *pThreadPool;       /* 144  engine thread pool of the caller */
    char        *pszProp168;        /* 152 */
    int32_t      nProp169;          /* 160 */
    uint32_t     dwReserved164;     /* 164 */
} RUNMAPINSTANCE;

static_assert(sizeof(RUNMAPINSTANCE) == RUNMAPINSTANCE_SIZE, "RUNMAPINSTANCE is 168 bytes");
static_assert(offsetof(RUNMAPINSTANCE, pMapSet) == 24, "RUNMAPINSTANCE.pMapSet");
static_assert(offsetof(RUNMAPINSTANCE, pThreadParam) == 32, "RUNMAPINSTANCE.pThreadParam");
static_assert(offsetof(RUNMAPINSTANCE, qwZero80) == 80, "RUNMAPINSTANCE zero at 80");
static_assert(offsetof(RUNMAPINSTANCE, dwZero88) == 88, "RUNMAPINSTANCE zero at 88");
static_assert(offsetof(RUNMAPINSTANCE, bConsole) == 92, "RUNMAPINSTANCE.bConsole");
static_assert(offsetof(RUNMAPINSTANCE, pAliasTable) == 96, "RUNMAPINSTANCE.pAliasTable");
static_assert(offsetof(RUNMAPINSTANCE, pLauncherAux) == 104, "RUNMAPINSTANCE.pLauncherAux");
static_assert(offsetof(RUNMAPINSTANCE, lpfnGetRunMapHandle) == 112, "RUNMAPINSTANCE cache lookup");
static_assert(offsetof(RUNMAPINSTANCE, lpfnDecUsageRunMap) == 120, "RUNMAPINSTANCE cache release");
static_assert(offsetof(RUNMAPINSTANCE, pExitContext) == 136, "RUNMAPINSTANCE.pExitContext");
static_assert(offsetof(RUNMAPINSTANCE, pThreadPool) == 144, "RUNMAPINSTANCE.pThreadPool");
static_assert(offsetof(RUNMAPINSTANCE, pszProp168) == 152, "RUNMAPINSTANCE.pszProp168");
static_assert(offsetof(RUNMAPINSTANCE, nProp169) == 160, "RUNMAPINSTANCE.nProp169");

/* One echo-data card (in memory). */
typedef struct ECHOENTRY {
    char    *pData;                 /* the data; pointer echo: the caller's address as a decimal text */
    uint32_t dwLength;
    int32_t  bInput;                /* 1 input, 0 output */
    int32_t  bNoReturn;             /* modifier X: not appended to the RUN return buffer */
    int32_t  bBorrowed;             /* pData is not owned and never freed */
    int32_t  nReserved;
    int32_t  bLengthPrefix;         /* length and a blank go before the data */
    int32_t  bPointer;              /* pointer echo (kind 24) */
    int16_t  wCard;                 /* 1-360 within its direction */
} ECHOENTRY;

/* One map object kept between RUN calls (MAPOBJECTLIST.pMapObjects). */
typedef struct MAPOBJECTENTRY {
    int64_t  hMapObject;            /* 0: a free entry */
    int32_t  nKeep;                 /* nonzero: an adapter card left a deferred commit or rollback */
    int32_t  nReserved;
} MAPOBJECTENTRY;

struct CLEANUPENTRY;

/* Head of a run's deferred-cleanup list, shared with the map objects kept
 * between the RUN calls of a run.  The outermost run owns it; RUN sub-maps
 * use their caller's list with the context number raised. */
typedef struct MAPOBJECTLIST {
    void    *pMapObjects;           /* MAPOBJECTENTRY array, count usMapObjects */
    struct CLEANUPENTRY *pEntries;  /* count usCount */
    uint16_t usContext;             /* nonzero while a map started by RUN runs */
    uint16_t usCount;
    uint16_t usMapObjects;
} MAPOBJECTLIST;

/* Breakpoints of a debugging caller: records of DEBUG_BREAKPOINT_SIZE bytes. */
#define DEBUG_BREAKPOINT_SIZE 288
typedef struct DEBUGCALLBACKS {
    int32_t     nBreakPoints;
    const void *pBreakPoints;       /* nBreakPoints records */
} DEBUGCALLBACKS;

/* The launcher's message-log function (run_QKLogMsg and QKLogMsg form). */
typedef int32_t (*LPFN_LOGMSG)(int32_t nMsg, const char *pszText, int32_t nInstance, const char *pszSource,
                               int32_t nLine);
/* Status procedure handed to the engine and the map objects: 0 stops the map. */
typedef int32_t (*LPFN_RUNSTATUSPROC)(void *pState, const char *pszText, void *pProgress);

typedef struct RUNOPTIONS RUNOPTIONS;

/* The engine's result area of a run: a text the engine returns and its length. */
typedef struct MAPRESULTAREA {
    char    *pResult;
    uint32_t dwResultLen;
} MAPRESULTAREA;

/* MAPSTORUN.dwFailIgnore / EXEOPTS.dwExeFlags: see IsSuccess. */

#define MAPSTORUN_AUDIT_LINE_LEN 2500
#define MAPSTORUN_AUDIT_SETTINGS_LEN 2500
#define MAPSTORUN_CAUSE_LEN 1024

/* The state of one map run (in memory). */
typedef struct MAPSTORUN {
    RUNOPTIONS  *pRunOptions;       /*  1 */
    THREADPARAM *pThreadParam;      /*  2  launcher runs only */
    CARDINFO    *pOverrideCards;    /*  3  count nOverrideCards */
    ECHOENTRY   *pEchoEntries;      /*  4  count nEchoEntries */
    CARDSTATE   *pCardStates;       /*  5  one per card, engine order */
    uint32_t    *pPendingIds;       /*  6  launcher runs: per card */
    MAPSETBLOCK *pSubMaps;          /*  7  count wSubMaps */
    char        *pszEcho;           /*  8  normalised option echo, capacity nEchoSize */
    char        *pAuditMemory;      /*  9  length nAuditMemory */
    char        *pszAuditTemp;      /* 10 */
    void        *pStatusContext;    /* 11 */
    char        *pszAuditAlias;     /* 12 */
    char        *pszTraceAlias;
    char        *pszWorkAlias;
    int64_t      hMapObject;        /* 13 */
    int32_t      nKeep;             /* 1 when an adapter card left a deferred commit or rollback */
    int32_t      nLastProgress;     /* 14 */
    int32_t      nLastPhase;
    MAPRESULTAREA resultArea;       /* 15  pResult, dwResultLen */
    EXEOPTS      exeOpts;           /* 16 */
    int32_t      nInstance;         /* 17 */
    uint32_t     dwBurstStartMs;    /* 18 */
    uint32_t     dwStartMs;         /* 19 */
    uint32_t     dwEndMs;
    uint32_t     nAuditMemory;      /* 20 */
    uint32_t     dwFailIgnore;      /* 21 */
    int64_t      tStart;            /* 22 */
    int64_t      tEnd;
    int32_t      nOverrideCards;    /* 23 */
    int32_t      nEchoCursor;       /* 24 */
    int32_t      nEchoEntries;      /* 25 */
    int32_t      nInputCards;       /* 26 */
    int32_t      nCardCursor;       /* 27 */
    int32_t      nEchoSize;         /* 28 */
    int32_t      nRetryCount;       /* 29 */
    int32_t      nRetryInterval;
    int32_t      nUnique;           /* 30 */
    int32_t      bLauncher;         /* 31 */
    int32_t      bWorkDelete;       /* 32 */
    int32_t      bWorkUnique;
    int32_t      bWorkMemory;
    uint32_t     nAuditSummary;     /* 33 */
    uint32_t     nAuditDataBurst;
    uint32_t     nAuditMapSettings;
    uint32_t     nAuditDataSettings;
    int32_t      bTransactionalInput; /* 34 */
    int32_t      nActivity;         /* 35  1-7 */
    uint32_t     nActivityCard;     /* 36 */
    char         szActivityName[36]; /* 37 */
    uint32_t     nAuditExecBurst;   /* 38 */
    int64_t      lBurstStartPos;    /* 39  audit positions: the burst's opener, */
    int64_t      lBurstEndPos;      /*     and the end of the opener; -1 unknown */
    int32_t      bAuditConditional; /* 40 */
    int32_t      bAuditWritten;     /* 41 */
    int32_t      bAuditAppend;      /* 42 */
    int32_t      bAuditUnique;
    int32_t      bAuditMemory;
    int32_t      bAuditToCaller;
    uint32_t     bCaptureOutput;    /* 43 */
    int32_t      hAudit;            /* 44  -1 none */
    uint16_t     wExitKind;         /* 45 */
    uint16_t     wStatus;           /* 46 */
    uint16_t     wSubMaps;          /* 47 */
    int16_t      wJournalIndex;     /* 48  -1 none */
    char         szMapPath[QUOR_PATH_LEN];  /* 49 */
    char         szWorkName[QUOR_PATH_LEN]; /* 50 */
    char         szMapDir[QUOR_PATH_LEN];   /* 51 */
    char         szTracePath[QUOR_PATH_LEN]; /* 52 */
    char         szAuditPath[QUOR_PATH_LEN]; /* 53 */
    char         szMapName[40];     /* 54 */
    char         szRunName[QUOR_PATH_LEN];  /* 55 */
    char         szProp168[20];     /* 56 */
    int32_t      nProp169;
    char         szAuditSettings[MAPSTORUN_AUDIT_SETTINGS_LEN]; /* 57 */
    char         szAuditLine[MAPSTORUN_AUDIT_LINE_LEN];
    LOADOPTIONS  loadOptions;       /* 58 */
    /* Kept for the abort report.  The run's I/O state (its slots tell which
     * cards are open) while the run's I/O table exists, else NULL; and 1
     * while the run's commit or rollback (DoCleanup) is in progress. */
    IOSTATE     *pIOState;
    uint16_t     wCleanup;
    /* The status record handed to the run's adapters (EXIT_CALL_BLOCK
     * pStatus): the run's own copy of its options' status area. */
    int32_t      adapterStatus[11];
    /* Why the run failed, in words: the file and the system's error, the
     * function and its reason ("" while nothing failed).  The first cause
     * recorded stays (RecordRunCause). */
    char         szCause[MAPSTORUN_CAUSE_LEN];
} MAPSTORUN;

/* RUNOPTIONS.bRunFlags (same values as EXIT_CALL_BLOCK.bRunFlags). */
#define RUNOPT_FLAG_LAUNCHER 0x01
#define RUNOPT_FLAG_LOGGING 0x02
#define RUNOPT_FLAG_PRELOADED 0x08

/* One call of RunAllMaps (in memory). */
struct RUNOPTIONS {
    MAPSTORUN   *pMaps;             /*  1  count wMaps */
    THREADPARAM *pThreadParam;      /*  2 */
    LPFN_LOGMSG  lpfnLogMsg;        /*  3 */
    void        *pExitContext;      /*  4  the caller's exit context (a RUN request: its IOSTATE) */
    char        *pExtra;            /*  5  command-file text */
    void        *pAliasTable;       /*  6 */
    void        *pLauncherAux;      /*  7 */
    LPFN_RUNSTATUSPROC lpfnStatus;  /*  8 */
    int32_t      bLauncher;         /*  9 */
    void        *pStatusArea;       /* 10 */
    LPFN_RUNSTATUSPROC lpfnPAPIStatus; /* 11 */
    void        *pOwned;            /* 12 */
    int16_t      bOwnsOwned;
    char        *pResponse;         /* 13 */
    MAPSETBLOCK *pMapSet;           /* 14 */
    uint32_t     dwResponseLen;     /* 15 */
    int32_t      nInstance;         /* 16 */
    uint32_t     dwTextEnd;         /* 17 */
    uint32_t     lRunEntry;         /* 18 */
    int32_t      bLogging;          /* 19 */
    int32_t      bParseError;       /* 20 */
    void        *hPool;             /* 21 */
    int16_t      wParseError;       /* 22  54-77 */
    uint16_t     wMaps;             /* 23 */
    char         szCommandFile[266]; /* 24 */
    RUNMAPINSTANCE *pConsole;       /* 25  console flag at offset 92 */
    uint8_t      bRunFlags;         /* 26 */
    char         szParseDetail[10]; /* 27 */
    char        *pszProp168;        /* 28 */
    int32_t      nProp169;
    /* The deferred-cleanup list and kept map objects the call's runs use:
     * objectList for a call of its own, a calling run's list for a RUN
     * request from a launcher run. */
    MAPOBJECTLIST  objectList;
    MAPOBJECTLIST *pObjectList;
    const char  *pTextEnd;          /* end of the text being parsed; NULL: its terminating NUL */
    int32_t      bPointerEcho;      /* the caller may hand echo data over by address (-IP, -OP) */
    const DEBUGCALLBACKS *pDebugCallBacks; /* breakpoints of this call only */
    char         szAppName[100];    /* the application and title texts of this call */
    char         szTitle[100];
};

#ifdef __cplusplus
}
#endif

#endif
