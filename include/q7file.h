// libq7file: the file adapter.  The launcher loads it by name ("q7file") and
// calls its entries with an EXIT_CALL_BLOCK:
//   SetJournalDir       text at offset 504: the journal directory
//   SetQ7FileExtras     offset 16: Q7FILEEXTRAS
//   JournalFileTrigger  offset 12 instance, 32 the run's journal block,
//                       516 operation (1 open, 2 update, 3 close),
//                       512 output index of an update
//   FileDelete          offset 24: the file to delete
// Each sets nReturnCode: 0, or negative with the reason in szMessage.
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

// Journal entries, 24 bytes each.
typedef struct Q7JOURNALINPUT {
  const char* pszName;  //  0
  uint32_t dwSize;      //  8  low 32 bits
  uint32_t dwZero;      // 12
  int64_t tModified;    // 16
} Q7JOURNALINPUT;

typedef struct Q7JOURNALOUTPUT {
  const char* pszName;    //  0
  const char* pszShadow;  //  8
  uint16_t wState;        // 16
  uint16_t wOnSuccess;    // 18
  uint32_t dwZero;        // 20
} Q7JOURNALOUTPUT;

// Offsets in the run's journal block (32 bytes).
#define Q7JB_INPUTS 4      // u16
#define Q7JB_OUTPUTS 6     // u16
#define Q7JB_PINPUTS 8     // pointer
#define Q7JB_POUTPUTS 16   // pointer
#define Q7JB_OPEN 24       // i32

void SetJournalDir(EXIT_CALL_BLOCK* block);
void SetQ7FileExtras(EXIT_CALL_BLOCK* block);
void JournalFileTrigger(EXIT_CALL_BLOCK* block);
void FileDelete(EXIT_CALL_BLOCK* block);

#ifdef __cplusplus
}
static_assert(sizeof(Q7FILEEXTRAS) == 32, "Q7FILEEXTRAS is 32 bytes");
static_assert(offsetof(Q7FILEEXTRAS, dwMaxFileLoop) == 16 && offsetof(Q7FILEEXTRAS, dwTriggerTime) == 28,
              "Q7FILEEXTRAS offsets");
static_assert(sizeof(Q7JOURNALINPUT) == 24 && offsetof(Q7JOURNALINPUT, tModified) == 16, "journal input entry");
static_assert(sizeof(Q7JOURNALOUTPUT) == 24 && offsetof(Q7JOURNALOUTPUT, wState) == 16 &&
                  offsetof(Q7JOURNALOUTPUT, wOnSuccess) == 18,
              "journal output entry");
#endif

#endif
