/* vorncore.h - the map engine (libvorncore).
 *
 * The engine loads, runs and unloads compiled maps (*.kvb, made from map
 * source by tools/mapc; format in platform/vorncore/README.md) and reports
 * their cards. It reads and writes nothing itself: the compiled map and every
 * card go through the IOFUNCTABLE of the run, whose IOSTATE every callback
 * gets first. Map functions reach the host through the exit procedure.
 *
 * A loaded map is never changed by a run: one handle may be run by several
 * threads at once, and re-entered on one thread (a RUN inside a run). */
#ifndef VORNCORE_H
#define VORNCORE_H

#include <stdint.h>

#include "exitcall.h"
#include "exeopts.h"
#include "maprun.h"
#include "quorio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The exit procedure: (run's I/O state, map-function kind, first argument,
 * second argument, call block) -> 1 success, 0 failure. The arguments are
 * NUL-terminated with 256 bytes of room behind each for in-place alias
 * resolution; a data area at pInput has the same room, which dwInputLen
 * counts (RUN excepted: its pInput is a 264-byte map-name area followed by
 * the options text). */
typedef int32_t (*LPFN_QUOREXITPROC)(IOSTATE *io, uint16_t wKind, char *pszFirst, char *pszSecond,
                                     EXIT_CALL_BLOCK *pBlock);

/* The engine's status record handed to the status procedure: eleven 32-bit
 * words. */
typedef struct VORNSTATUS {
    uint32_t dwBurst;          /*  0 burst number, from 1 */
    uint32_t dwInRecords;      /*  4 input records read in this burst */
    uint32_t dwInputCards;     /*  8 input cards */
    uint32_t dwOutRecords;     /* 12 output records built in this burst */
    uint32_t dwObjectsFound;   /* 16 input records of the run */
    uint32_t dwObjectsBuilt;   /* 20 output records of the run */
    uint32_t dwBurstRecords;   /* 24 records per burst, 0 all */
    uint32_t dwReserved;       /* 28 */
    uint32_t dwInterval;       /* 32 records between status calls; the procedure may change it */
    uint32_t dwPhase;          /* 36 1 reading input, 0 building output */
    uint32_t dwCards;          /* 40 cards of the map */
} VORNSTATUS;

/* Engine bytes of CARDINFO that carry a card's compiled settings (inside the
 * bytes the launcher passes through unchanged). */
#define VORN_CARD_NAME_OFFSET       5     /* char[33]: card name, NUL-terminated */
#define VORN_CARD_ONSUCCESS_OFFSET  2438  /* u16: 1 keep, 2 delete, 4 keep when not empty, 8 other */
#define VORN_CARD_ROLLBACK_OFFSET   2440  /* i32: roll back on failure */
#define VORN_CARD_RETRYCOUNT_OFFSET 2444  /* i32 */
#define VORN_CARD_RETRYWAIT_OFFSET  2448  /* i32: seconds */
#define VORN_CARD_RETRYSET_OFFSET   2452  /* i32: the card has retry settings */

/* Database information of a database card (GetDBInfo, GetDBInfoFromKVB):
 * one malloc'ed block, released with free. */
typedef struct VORNDBINFO {
    char *pszResource;         /* the database named by the card text */
    char *pszBackup;           /* NULL: none */
    char *pszText;             /* the whole card text */
} VORNDBINFO;

/* Statuses are map return codes; handles are 0 on failure. */
CARDINFO *GetCardInfo(const char *pszMapPath, uint16_t *pwCards, IOFUNCTABLE *io, EXEOPTS *pExeOpts,
                      uint16_t *pwStatus);
void *GetDBInfoFromKVB(const char *pszMapPath, const char *pszCardName, IOFUNCTABLE *io);
void *GetDBInfo(const char *pszCardText);
int64_t LoadQuorMap(const char *pszMapPath, LPFN_RUNSTATUSPROC lpfnStatus, LOADOPTIONS *pOptions, IOFUNCTABLE *io,
                    LPFN_QUOREXITPROC lpfnExit, uint16_t *pwStatus);
uint16_t RunQuorMap(int64_t hMap, CARDINFO *pCards, uint16_t wCards, const char *pszWorkPrefix, int32_t hAuditBurst,
                    IOFUNCTABLE *io, MAPRESULTAREA *pResult, LOADOPTIONS *pOptions);
uint16_t PerformMapping(const char *pszMapPath, LPFN_RUNSTATUSPROC lpfnStatus, LOADOPTIONS *pOptions, IOFUNCTABLE *io,
                        LPFN_QUOREXITPROC lpfnExit, MAPRESULTAREA *pResult);
void UnLoadQuorMap(int64_t hMap, IOFUNCTABLE *io);
int64_t GetInstance(int64_t hMap, IOFUNCTABLE *io);
void FreeInstance(int64_t hInstance, IOFUNCTABLE *io);
/* Breakpoint records (288 bytes: u32 card number from 1, u32 record number
 * from 1, the rest 0) stop the run with status 1 before that record of that
 * input card is used; bMore 0 starts a new list, 1 adds to it. Returns 1, or 0
 * for a bad handle or record. */
int32_t SetBreakPoint(int64_t hMap, IOFUNCTABLE *io, const void *pRecord, int32_t bMore);

#ifdef __cplusplus
}
#endif

#endif
