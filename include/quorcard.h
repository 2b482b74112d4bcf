/*
 * Card settings, shadow files, commit and rollback, backups and the other
 * files of a map run (work files, per-run name, map trace, audit log names),
 * with the clean-up after the run.
 *
 * Every path these functions store in a run is absolute: the run's map
 * directory is made absolute by GotoMapDirectory, and every name built from
 * it keeps working after another run has changed the working directory.
 *
 * Before FixDirectories a run carries its settings in the fields it then
 * replaces: szWorkName the work directory setting, szTracePath the trace
 * setting, szAuditPath the audit setting (empty: the map directory).
 */
#ifndef QUOR_QUORCARD_H
#define QUOR_QUORCARD_H

#include <stddef.h>
#include <stdint.h>

#include "cardstate.h"
#include "exitcall.h"
#include "maprun.h"
#include "quoraudit.h"
#include "quorio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- run files and housekeeping (es_misc) -------------------------------- */
/* Splits szMapPath into the absolute szMapDir and szMapName and changes the
 * process's working directory there; 1, or 0 (no directory part, a name that
 * does not fit, or the change failed). */
int GotoMapDirectory(MAPSTORUN *run);
/* Builds the run's file names (see the header); 1, or 0 when a name does not
 * fit its buffer (the run must not go on then). */
int FixDirectories(MAPSTORUN *run);
/* Resolves aliases in path (capacity 260) in place and makes it absolute
 * against pszDefault; which: 1 audit, 2 trace, 3 work alias copy.  Returns the
 * first character of the result. */
int ResolvePath(MAPSTORUN *run, char *path, const char *pszDefault, int which);
int CreateAuditShadow(MAPSTORUN *run);
uint32_t GetMSTick(uint32_t *out);
int GetTimeBuf(MAPSTORUN *run, char *out, int ignored, uint32_t ms);
void DoReturnCode(MAPSTORUN *run, IOFUNCTABLE *table, int32_t status, long ignored, uint32_t ms);
/* Deletes what the cards of a run that succeeded ask to delete; 1, or 0
 * when an input could not be deleted (said, and it stays). */
int DeleteIOfiles(IOFUNCTABLE *table, int success);
void DeleteWorkFiles(MAPSTORUN *run);
/* Splits a path into drive (always empty), directory (up to and including
 * the last '/'), name and extension (from the last '.' of the name, with
 * it).  Each out may be null and holds SPLITPATH_PART bytes; a longer part
 * is cut there.  No caller in the system: exported for others. */
#define SPLITPATH_PART 260
void _splitpath(const char *path, char *drive, char *dir, char *name, char *ext);
int HasReuseWFOn(const char *name, IOSTATE *io);
/* The two-character work-file code of card index i within its direction. */
void WorkFileCode(int index, char out[3]);
/* <map dir>/<map name>.dbl into out (size bytes); 1, or 0 when it does not fit. */
int GetDBTraceFileName(MAPSTORUN *run, char *out, size_t size);
/* Marks the launcher of the process-and-time digits as running, for the
 * process's whole life (the kernel ends the mark with the process, zombie or
 * not); 0, or -1 when the mark cannot be made.  Called once at start-up. */
int MarkRunStampAlive(const char *digits);
/* Holds the mark of an ended launcher's digits, as its own launcher did,
 * while the descriptor returned stays open: its run files are then not
 * stale to any sweep (the recovery of its journal reads them).  -1 when the
 * mark cannot be taken (its launcher runs, or a bad stamp). */
int HoldRunStamp(const char *digits);
/* 1 when the process-and-time text of a run-file name ("<pid><time>", the
 * time in seconds) names a launcher that no longer runs: nobody holds its
 * mark.  0 when it may still run (this process's own, a mark held, or one
 * that cannot be tested). */
int RunStampIsStale(const char *digits);
/* Removes from dir the shadows, unique work files, per-run names and audit
 * temporaries of map mapName whose names carry the stamp of a process that no
 * longer runs (a launcher killed during a run); report, when given, is called
 * with each removed path.  Returns the number removed. */
int RemoveStaleRunFiles(const char *dir, const char *mapName, void (*report)(const char *path, void *context),
                        void *context);
/* RemoveStaleRunFiles, sparing the files of each ended launcher's stamp for
 * which spare (when given) returns nonzero. */
int RemoveStaleRunFilesSparing(const char *dir, const char *mapName, int (*spare)(const char *digits),
                               void (*report)(const char *path, void *context), void *context);

/* ---- card settings and shadow files (quorcard) ---------------------------- */
int OverrideCards(MAPSTORUN *run, IOFUNCTABLE *io);
int DoShadows(MAPSTORUN *run, IOFUNCTABLE *io);
int CheckForShadowFile(MAPSTORUN *run, IOFUNCTABLE *io, int card);
int CopyShadowFile(void *ignored, IOFUNCTABLE *io, const char *source, const char *shadow);
int DoDBoverride(MAPSTORUN *run, int card, const char *text);
int GetAdapterShadow(MAPSTORUN *run, int card, uint16_t kind);
MAPSTORUN *FreeMaskedAliasesCommandLines(MAPSTORUN *run);
void DummyDelete(EXIT_CALL_BLOCK *block);
/* Removes the shadow files of every output card that has one (a run that
 * ends before its clean-up). */
void RemoveShadowFiles(MAPSTORUN *run);
/* Why the calling thread's last CheckForShadowFile failed: the path and the
 * system's error text ("" when none failed); the failure is also recorded as
 * the card's and the run's cause. */
const char *ShadowFailureText(void);
/* The return code of that failure: 12 for an input, 9 for an output. */
int ShadowFailureCode(void);
/* Records why card `card` of the run (engine order; -1: the run as a whole)
 * failed, printf-style, secrets masked: the first cause of the card and the
 * first of the run stay. */
void RecordRunCause(MAPSTORUN *run, int card, const char *format, ...) __attribute__((format(printf, 3, 4)));
/* Records the map engine's result text (what a failed map function said,
 * return code 30) as the run's cause. */
void RecordFunctionFailure(MAPSTORUN *run);
/* 1 when ZYR_USE83SHADOWFILES is "TRUE" in any case (read once). */
int UseShortShadowNames(void);
extern int gsUse83Names;

/* The masked-alias record a card keeps at CARDINFO.pResourceInfo. */
typedef struct CARDALIAS {
    char *pszMasked;   /* display form of the card text */
    char *pszBackup;   /* display form of the backup path */
} CARDALIAS;

/* Appends an input echo entry with a copy of the card's text (card number
 * from 1) and marks the text as carried data; 1, or 0 without memory. */
int AddInputEchoEntry(MAPSTORUN *run, CARDINFO *ci, int card);
/* The card's masked-alias record, made on first use (NULL without memory). */
CARDALIAS *CardAliasRecord(CARDINFO *ci);
/* Replaces *slot by a heap copy of a non-empty text. */
void SetCardAliasText(char **slot, const char *text);

/* ---- commit, rollback and backup (quortran) ------------------------------- */
/* One deferred unit of work of a run's transaction. */
typedef struct CLEANUPENTRY {
    int64_t  hMapObject;
    int64_t  hCard;
    int64_t  hAdapter;
    CARDINFO *pCardInfo;
    void    *pReserved;
    void    *pContext;
    void    *pAdapterData;
    void    *pAdapterData2;
    int32_t  bInput;
    int32_t  bRollback;
    int32_t  nContext;
    int32_t  bCommitted;
    uint32_t dwCardOption;
    int16_t  nExit;
    int16_t  wAdapter;
} CLEANUPENTRY;

int32_t DoCleanup(MAPSTORUN *run, IOFUNCTABLE *io, uint16_t wStatus, int32_t bFinal, int32_t nCard);
int32_t RenameShadowFile(IOFUNCTABLE *io, MAPSTORUN *run, const char *shadow, const char *target, int input,
                         int append, int card);
int BackupAdapter(IOFUNCTABLE *io, MAPSTORUN *run, void *table, int32_t handle, int card, int append, int final,
                  int mode);
int DoShadowRenamePAC(IOFUNCTABLE *io, CLEANUPENTRY *entry, int failed);
/* The start-up sweep of the backups in dir of the file name base (with base
 * "": of the names generated for map mapName): the parts that ended
 * processes left being written are removed (2112), and the backups that the
 * runs of an ended launcher made before their commits and may take back
 * (their inputs run again) are taken back (3142), except those of the
 * launchers that spare names (their journals are not recovered yet).  The
 * count. */
int SweepBackups(const char *dir, const char *base, const char *mapName, int (*spare)(const char *digits),
                 void (*report)(int number, const char *what, void *context), void *context);
/* The card's on-success action as adapter calls and their commit or rollback
 * get it (nAction): 1 keep, 2 delete, 4 keep only when not empty, 0 the
 * fourth setting; 8 for a card that appends. */
int16_t CardExitAction(const CARDSTATE *cs, const CARDINFO *ci);
/* 1 when a run that fails, is stopped or is killed leaves nothing of what
 * the card wrote: file and echo cards always; a resource-managed card whose
 * rollback is on or that takes part in the run's transaction (its work is
 * kept as a unit of work until the run's outcome); a library adapter card
 * whose adapter kept a unit of work in the run.  0: what the card wrote
 * stays (a resource-managed card commits each of its calls, a library
 * adapter without a unit has written when it was called). */
int CardRollsBack(const CARDSTATE *cs, const CARDINFO *ci);

/* ---- hooks to the launcher and the audit log ------------------------------ */
/* The adapter-trace name of a launcher run (see FixDirectories); 1, or 0 when
 * the name cannot be built. */
int LauncherFixAdapterTrace(MAPSTORUN *run);
/* The journal update of a launcher run's output card (state value, index). */
int LauncherJournalUpdate(MAPSTORUN *run, uint16_t value, uint16_t index);
/* The journal update that begins the append of a launcher run's output card
 * (index) at sizeBefore, the target's size before it; more: 0 the record is
 * on the disk when this returns, Q7AS_MORE another run's such update follows
 * at once and the disk is waited for with that one, Q7AS_GROUP the caller
 * waits for the disk with its group (LauncherJournalSync). */
int LauncherJournalAppend(MAPSTORUN *run, uint16_t index, int64_t sizeBefore, int more);
/* The check of a launcher run's shadows (their lengths and CRC-32s) in its
 * journal, as the run's commit begins. */
int LauncherJournalCheck(MAPSTORUN *run);
/* Every journal record written so far on the disk (runs that sync at once
 * share one); 0 when a record could not be written or the disk did not take
 * them. */
int LauncherJournalSync(MAPSTORUN *run);
/* A launcher run that no longer counts as running (its commit left to its
 * completion) shows among the maps running (on 1) or no more (on 0). */
void LauncherRunShown(MAPSTORUN *run, int on);
/* An input of a launcher run that succeeded could not be deleted (err): the
 * launcher holds it, not to run it again, and says so; 0 for a run outside
 * the launcher. */
int LauncherInputNotDeleted(MAPSTORUN *run, const char *input, int err);
/* Head of a run's deferred-cleanup list (shared with the map objects kept
 * for RUN sub-maps). */
typedef MAPOBJECTLIST CLEANUPLISTHEAD;
/* The deferred-cleanup list head the run uses: the one its run options
 * point at (NULL: none). */
CLEANUPLISTHEAD *RunCleanupList(MAPSTORUN *run);
/* Appends a copy of entry to the list (which takes over its temporary card
 * description); 1, or 0 when the list cannot grow (nothing taken over). */
int AppendCleanupEntry(CLEANUPLISTHEAD *list, const CLEANUPENTRY *entry);

/* ---- adapter-backed cards (adptstuf) ---------------------------------------- */
/* Fetches the data of the adapter input card in slot nSlot of io, or hands
 * the adapter the data of the output card there; 1, or 0 with the status
 * and its text in the slot. */
int GetInputBuffer(const char *pszCard, IOSTATE *io, int32_t nSlot);
int SetOutputBuffer(const char *pszCard, IOSTATE *io, int32_t nSlot);
/* Calls the adapter function of a card (cs->nExit) or of a deferred entry
 * (entry->nExit) in the exit-library table with the block; the block's
 * nReturnCode, or -99999 (and its text) when the function is not bound. */
int32_t CallCardAdapter(IOFUNCTABLE *io, CARDSTATE *cs, EXIT_CALL_BLOCK *block);
int32_t CallDeferredExit(IOFUNCTABLE *io, CLEANUPENTRY *entry, EXIT_CALL_BLOCK *block);
/* The resource-manager table the run's adapter calls and their commit or
 * rollback use: its call's (RUNOPTIONS hPool), a launcher run's, or the
 * process's hpt. */
void *RunResourceTable(MAPSTORUN *run);
/* The status record handed to the run's adapters, refreshed from its
 * options' status area; the run's own, never shared with another run. */
int32_t *RunAdapterStatus(MAPSTORUN *run);
/* One message of the run: through the log function of its call (a RUN
 * request of a launcher run logs through the calling launcher), else the
 * process's message log. */
void RunLogMsg(MAPSTORUN *run, int number, const char *text, const char *source, int line);

#ifdef __cplusplus
}
#include <string>
/* The process-and-time text of the launcher ("_<pid><time>_"). */
extern char szPIDandTIME[64];
/* A text an adapter or the resource manager gave as a card's status text:
 * at most 99 characters, its secrets masked. */
void SetAdapterStatusText(IOSLOT *slot, const char *message);
/* The run's database settings, which database cards and the DBQUERY and
 * DBLOOKUP functions whose command names no database (-DB) take it from:
 * the text of the run's first database card that names one, else those of
 * the run that started it with RUN; empty when none does. */
std::string RunDatabaseSettings(const MAPSTORUN *run);
/* printf into a fixed buffer of the run files; false, and the buffer empty,
 * when the result does not fit. */
bool formatInto(char *out, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
#endif

#endif
