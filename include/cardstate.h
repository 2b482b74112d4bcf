/*
 * CARDSTATE: the run-time settings of one card of a map run, one per card in
 * engine card order (MAPSTORUN.pCardStates).  In-memory record; built by the
 * card settings before the run and read by the file I/O, the adapter calls,
 * commit and rollback, and the clean-up.
 */
#ifndef QUOR_CARDSTATE_H
#define QUOR_CARDSTATE_H

#include <stdint.h>

#include "exitcall.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Transaction scopes (wScope). */
#define CARD_SCOPE_MAP 1
#define CARD_SCOPE_BURST 2
#define CARD_SCOPE_CARD 4

/* Room for the text of why a card failed (CARDSTATE.szCause). */
#define CARDSTATE_CAUSE_LEN 512

typedef struct CARDSTATE {
    int64_t  hCard;               /* the card's object in the run's map object */
    int64_t  hAdapter;            /* the card's adapter object */
    LPFN_EXIT_CALL lpfnDelete;    /* delete callback (DummyDelete by default) */
    void    *pContext;            /* adapter context kept between calls */
    void    *pDBInfo;             /* database cards: database information */
    char    *pszText;             /* owned: shadow path, adapter command or DB text */
    int32_t  nRetries;            /* open and shadow-move retries */
    int32_t  nRetryInterval;      /* seconds */
    int32_t  nCard;               /* index within its direction, from 0 */
    int32_t  nExit;               /* exit-table index, -1 resource manager */
    int32_t  nCommandOffset;      /* offset of the command part of the text */
    int32_t  bInput;
    int32_t  bRollback;
    int32_t  bInCall;
    int32_t  bResourceManaged;
    void    *pAdapterData;
    void    *pAdapterData2;
    uint16_t wScope;              /* 1 map, 2 burst, 4 card */
    uint16_t wBackup;             /* 0 none, 1 always, 2 on failure, +4 append */
    uint32_t dwOption;            /* the card's F value */
    int32_t  nBackupBurst;        /* burst count of the last backup */
    int32_t  hBackup;             /* I/O handle of the open backup file */
    int32_t  bTransaction;
    int32_t  bWarnFail;
    int32_t  bCleanupPending;
    uint16_t wOnSuccess;          /* 0 keep, 1 delete, 2 keep if not empty, 4 keep */
    uint16_t wJournal;            /* file-adapter journal entry */
    uint16_t wBackupSaved;
    /* Kept by the file I/O for the card during a run. */
    uint16_t bOpened;             /* the card has been opened in this run */
    int32_t  nSlot;               /* index of the card's I/O slot, 0 none */
    int64_t  lWorkFileSize;       /* work-file size recorded during the first burst */
    /* Kept by the clean-up. */
    int32_t  bCleanedUp;          /* the card's slot was cleaned up in this burst */
    int32_t  bShadowDone;         /* the shadow file was moved or removed */
    int32_t  bShadowMoved;        /* ... and it was moved onto (or appended to) its target */
    /* Kept by the adapter calls: the card text parsed once (the text itself
     * is never changed): library, function and command, each terminated,
     * the function and the command at their offsets.  Freed with pszText. */
    char    *pszAdapter;
    int32_t  nAdapterFunction;
    int32_t  nAdapterCommand;
    int32_t  bUnitKept;           /* the adapter kept a unit of work for the card in this run */
    /* Kept by the file I/O for an input file: the file the run read (device,
     * inode, size, modification time in nanoseconds), noted at its first
     * open or when its shadow copy was made.  Its on-success action applies
     * to that file only, never to another one put under the same name
     * meanwhile. */
    int32_t  bReadNoted;
    uint64_t dwReadDev;
    uint64_t dwReadIno;
    int64_t  lReadSize;
    int64_t  tReadMtimeNs;
    /* Why the card failed in this run, in words ("" while it has not); the
     * first cause recorded stays (RecordRunCause). */
    char     szCause[CARDSTATE_CAUSE_LEN];
} CARDSTATE;

/* Notes the file open on fd as the one the card's run read (first time
 * only). */
void NoteInputRead(CARDSTATE *cs, int fd);
/* 0 when another file than the one the card's run read stands under path
 * now; 1 when it is the same file, when nothing was noted or when there is
 * no file. */
int IsInputAsRead(const CARDSTATE *cs, const char *path);

#ifdef __cplusplus
}
#endif

#endif
