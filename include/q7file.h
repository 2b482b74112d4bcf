// libq7file: the file adapter.  The launcher loads it by name ("q7file") and
// calls its entries with an EXIT_CALL_BLOCK:
//   SetJournalDir       text at offset 504: the journal directory
//   SetQ7FileExtras     offset 16: Q7FILEEXTRAS
//   JournalFileTrigger  offset 12 instance, 32 the run's journal block,
//                       516 operation (1 open, 2 update, 3 close, 4 check,
//                       5 sync), 512 output index of an update, 16 for an
//                       update that begins an append: Q7APPENDSTART or null
//   RecoverJournals     offset 16: Q7RECOVERY; completes or undoes the runs
//                       that the journals of ended launchers left open
//                       (-4: another process's recovery did not end in
//                       time, -5: stopped while waiting for it, -6: a
//                       target of a run could not be held: that journal
//                       is kept, whole, for the next recovery)
//   FileDelete          offset 24: the file to delete
// Each sets nReturnCode: 0, or negative with the reason in szMessage;
// JournalFileTrigger sets 1 when it wrote the record into a journal it made
// again (its directory or file had been removed), and says so in szMessage.
#ifndef Q7FILE_H
#define Q7FILE_H

#include <stddef.h>
#include <stdint.h>

#include "exitcall.h"

#ifdef __cplusplus
extern "C" {
#endif

// File-watch settings, 32 bytes.
typedef struct Q7FILEEXTRAS {
  const char* pszLog;        //  0  the adapter's log file, or empty
  const char* pszPIDandTIME; //  8  process-and-time text of the launcher
  uint32_t dwMaxFileLoop;    // 16
  uint32_t dwWatchDirSleep;  // 20
  uint32_t dwDirScanWaitTime;// 24
  uint32_t dwTriggerTime;    // 28
} Q7FILEEXTRAS;

// The entries of a run's journal block (JOURNALBLOCK, threadprm.h), 24 bytes
// each: the trigger files deleted on success, and the file outputs with the
// audit log.
typedef struct JOURNALINPUT {
  const char* pszName;  //  0  the input's file name
  uint32_t dwSize;      //  8  low 32 bits of its size, 0 when stat fails
  uint32_t dwZero;      // 12
  int64_t tModified;    // 16  modification time (change time when it reads 0xFFFFFFFF)
} JOURNALINPUT;

typedef struct JOURNALOUTPUT {
  const char* pszName;    //  0  the output's file name
  const char* pszShadow;  //  8  its shadow (audit entry: the temporary audit name)
  uint16_t usState;       // 16  0 at open, set by updates (JOURNAL_STATE_*)
  uint16_t usOnSuccess;   // 18  the card's wOnSuccess
  uint32_t dwFlags;       // 20  JOURNAL_OUT_*
} JOURNALOUTPUT;

// Journal operations (EXIT_CALL_BLOCK nScope).  A check records the length
// and CRC-32 of each output's shadow as it stands when the run's commit
// begins, so that recovery after a power cut tests a shadow before it moves
// it instead of trusting it; a sync has every record written so far on the
// disk when it returns (runs that sync at the same time share one).
enum { JOURNAL_OPEN = 1, JOURNAL_UPDATE = 2, JOURNAL_CLOSE = 3, JOURNAL_CHECK = 4, JOURNAL_SYNC = 5 };

// The start of an append as the committer knows it (JournalFileTrigger,
// offset 16, with an update to JOURNAL_STATE_APPEND), 16 bytes.  Without it
// the adapter records the target's size as it finds it and has the record
// on the disk before it returns.  Appends committed one after another in a
// group are recorded first, each with the size its data will start at, and
// only the last record of the group waits for the disk: that wait covers
// every record written before it.
typedef struct Q7APPENDSTART {
  int64_t lSizeBefore;  //  0  the target's size before this append
  uint32_t dwFlags;     //  8  Q7AS_*
  uint32_t dwZero;      // 12
} Q7APPENDSTART;

#define Q7AS_MORE 1u   // another record follows at once: this one need not wait for the disk
#define Q7AS_GROUP 2u  // the committer has it on the disk with its group's wait (JOURNAL_SYNC)

// Output flags.
#define JOURNAL_OUT_APPEND 1u  // the card appends to its target
#define JOURNAL_OUT_AUDIT 2u   // the run's audit log, written whatever the run's outcome
// Committed with the run's outcome only, and only from its shadow: the
// shadow stands until the commit is made (a card not of card scope that
// keeps its output, whatever its size or when it is not empty, its target
// its own among the run's cards).  A journal without the flag: the shadow
// may have gone with a commit of its card's own, or for a card that keeps
// nothing.
#define JOURNAL_OUT_RUN 4u

// States of an output, sent by the commit of a run that succeeded, each
// before or after the step it names.  A rename or append that has begun and
// whose shadow is gone has been done (a shadow goes only with its commit or
// after JOURNAL_STATE_FAILED), and so has an append whose whole shadow
// stands after the target's recorded size; one whose target is no longer
// than that size has not begun (in a group, an append after one that a
// crash cut short).
#define JOURNAL_STATE_RENAME 5     // the shadow is about to be renamed onto the target
#define JOURNAL_STATE_RENAMED 6    // renamed
#define JOURNAL_STATE_APPEND 7     // about to be appended (the target's size before it is recorded)
#define JOURNAL_STATE_APPENDED 8   // appended, the shadow removed
#define JOURNAL_STATE_FAILED 9     // the commit failed and was undone; the shadow is about to go

// Offsets in the run's journal block (32 bytes).
#define Q7JB_INPUTS 4      // u16
#define Q7JB_OUTPUTS 6     // u16
#define Q7JB_PINPUTS 8     // pointer
#define Q7JB_POUTPUTS 16   // pointer
#define Q7JB_OPEN 24       // i32

// What recovery did, one report each (Q7RECOVERY lpfnReport).
enum {
  Q7R_JOURNAL = 1,       // a journal of an ended launcher recovered and removed (its path, the counts)
  Q7R_COMPLETED,         // a run completed (the instance, the journal)
  Q7R_COMMITTED,         // an output's commit finished (the target)
  Q7R_INPUT_DELETED,     // an input of a completed run deleted (the input)
  Q7R_CUT_BACK,          // an interrupted append undone (the target, its size)
  Q7R_RUN_AGAIN,         // a run that committed nothing: left as it was, its input runs again
  Q7R_INPUT_CHANGED,     // an input changed since its run: kept, it runs again
  Q7R_NOT_COMPLETED,     // a run that could not be completed: its input runs again (why)
  Q7R_NOT_UNDONE,        // an interrupted append that cannot be undone (the target changed since)
  Q7R_UNREADABLE,        // a journal that cannot be read (its path, why)
  Q7R_NOT_OURS,          // a journal another user could have written: left alone (its path, why)
  Q7R_WAITING,           // another process recovers the directory's journals: waited for (the lock file)
  Q7R_UNDONE,            // a commit of a run that cannot be completed undone (the target)
  Q7R_NOT_UNDOABLE,      // such a commit that cannot be undone: the output keeps the data (the target)
  Q7R_KEPT,              // a journal kept whole: a target of its runs cannot be held (the journal, the target, why;
                         // the whole of what RecoverJournals' -6 message may cut short)
  Q7R_TARGET_WAITING,    // a target that another process holds: waited for, up to dwWaitSeconds (the target)
  Q7R_INPUT_HELD         // an input of a completed run that cannot be deleted: held, its journal kept (the input,
                         // ": ", the system's error)
};

// The launcher's side of a recovery, 56 bytes (48 before lpfnHoldStamp).
typedef struct Q7RECOVERY {
  uint32_t dwSize;         //  0  sizeof(Q7RECOVERY)
  uint32_t dwWaitSeconds;  //  4  how long a commit waits for the grant of its target
  // Not consulted: a journal that no process holds locked is the journal of
  // a launcher that no longer runs, whatever its process id says.
  int (*lpfnIsStale)(const char* digits);  //  8
  // The launcher's cross-process file-access control (quorFAC), null when
  // file locking is off.
  int (*lpfnAccess)(int fd, int command, int* result, const char* path);  // 16
  void (*lpfnReport)(int what, int instance, const char* detail);        // 24
  // 1 once the launcher is asked to stop (ends a wait for another
  // process's recovery), or null.
  int (*lpfnStopping)(void);  // 32
  // How long to wait for another process's recovery of the directory to
  // end (0: not at all).
  uint32_t dwTurnSeconds;  // 40
  uint32_t dwZero;         // 44
  // Marks the launcher of a journal's digits as running for as long as the
  // descriptor it returns stays open (-1: it cannot), so that no other
  // process's sweep of left-over run files takes the shadows the journal
  // names while it is recovered; or null.
  int (*lpfnHoldStamp)(const char* digits);  // 48
} Q7RECOVERY;

void SetJournalDir(EXIT_CALL_BLOCK* block);
void SetQ7FileExtras(EXIT_CALL_BLOCK* block);
void JournalFileTrigger(EXIT_CALL_BLOCK* block);
// Makes this process's journal now, on the disk and locked, instead of at
// the first record (after SetJournalDir and SetQ7FileExtras, which give it
// its directory and name); -1 with the reason when it cannot be made.
void OpenJournal(EXIT_CALL_BLOCK* block);
void RecoverJournals(EXIT_CALL_BLOCK* block);
void FileDelete(EXIT_CALL_BLOCK* block);

#ifdef __cplusplus
}
static_assert(sizeof(Q7FILEEXTRAS) == 32, "Q7FILEEXTRAS is 32 bytes");
static_assert(offsetof(Q7FILEEXTRAS, dwMaxFileLoop) == 16 && offsetof(Q7FILEEXTRAS, dwTriggerTime) == 28,
              "Q7FILEEXTRAS offsets");
static_assert(sizeof(JOURNALINPUT) == 24 && offsetof(JOURNALINPUT, dwSize) == 8 &&
                  offsetof(JOURNALINPUT, tModified) == 16,
              "journal input entry");
static_assert(sizeof(JOURNALOUTPUT) == 24 && offsetof(JOURNALOUTPUT, pszShadow) == 8 &&
                  offsetof(JOURNALOUTPUT, usState) == 16 && offsetof(JOURNALOUTPUT, usOnSuccess) == 18 &&
                  offsetof(JOURNALOUTPUT, dwFlags) == 20,
              "journal output entry");
static_assert(sizeof(Q7APPENDSTART) == 16 && offsetof(Q7APPENDSTART, dwFlags) == 8, "Q7APPENDSTART layout");
static_assert(sizeof(Q7RECOVERY) == 56 && offsetof(Q7RECOVERY, lpfnIsStale) == 8 &&
                  offsetof(Q7RECOVERY, lpfnAccess) == 16 && offsetof(Q7RECOVERY, lpfnReport) == 24 &&
                  offsetof(Q7RECOVERY, lpfnStopping) == 32 && offsetof(Q7RECOVERY, dwTurnSeconds) == 40 &&
                  offsetof(Q7RECOVERY, lpfnHoldStamp) == 48,
              "Q7RECOVERY layout");
#endif

#endif
