/*
 * The audit log of a map run: when the run started, per burst the data the
 * engine audits and an execution log of its cards, and after the run an
 * execution summary with a report per card, the work areas, the map's
 * settings and its card settings.
 *
 * Everything is written through the run's I/O table to its audit handle
 * (MAPSTORUN.hAudit, I/O type 20), a file or a memory slot.  The run driver
 * and the launcher's worker open the handle, then call: DoAuditLogHeader;
 * during the run DoBurstHeader and DoBurstStatus (from the card I/O); after
 * it WriteAuditMsg (from DoReturnCode) or DoAuditPlus(io, 0), DoMapSettings,
 * DoCardSettings and DoAuditLogTrailer, which closes the handle.  A run
 * without an audit log still calls DoAuditPlus(io, 0), so that each card's
 * result reaches its CARDINFO.
 *
 * Levels: 0 never, 1 always, 2 only when failing, 3 when failing or warning
 * (judged by IsSuccess with the run's dwFailIgnore).  Positions in the log
 * are 64-bit.  Inserted texts are XML-escaped; secrets in card commands and
 * in the command line are masked.
 */
#ifndef QUOR_QUORAUDIT_H
#define QUOR_QUORAUDIT_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "quorio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Header; opens burst 1 when burst auditing is on; clears bAuditWritten. 1. */
int DoAuditLogHeader(IOFUNCTABLE *io);
/* Opener of the current burst, when it is not out yet. 1. */
int DoBurstHeader(IOSTATE *io);
/* End of a burst: keeps or drops its data, writes its execution log, closes
 * it; judged on the run's wStatus. 1. */
int DoBurstStatus(IOSTATE *io, int32_t nBurstReturn);
/* Closes the current burst when its opener is out. 1. */
int DoBurstEnd(IOSTATE *io);
/* Execution summary (elapsed: seconds with three decimals). 1. */
int WriteAuditMsg(IOFUNCTABLE *io, const char *elapsed, int32_t status, uint32_t failIgnore);
/* Refreshes every opened card's slot and CARDINFO result block; with write 1
 * also the source and target reports and the work areas. 1. */
int DoAuditPlus(IOFUNCTABLE *io, int write);
/* The map settings and the data settings sections. 1. */
int DoMapSettings(IOFUNCTABLE *io);
int DoCardSettings(IOFUNCTABLE *io);
/* Closes the log: drops an empty conditional log, truncates a rewound tail,
 * appends or renames the temporary file onto the log.  1. */
int DoAuditLogTrailer(IOFUNCTABLE *io);

/* The I/O slot index of the card at position cardNumber among all cards
 * (inputs first, from 0); 0 when it has none. */
int FindIOindex(IOSTATE *io, int cardNumber);

/* "<Month> <day>, <year>" of t (local time) into buffer (at least 24 bytes). 1. */
int GetDate(char *buffer, time_t t);
/* Splits path at its last "/": no "/" gives an empty directory; a path whose
 * only "/" leads gives an empty directory and the rest.  directory and file
 * need strlen(path) + 1 bytes each. 1. */
int SplitDirectoryAndFile(const char *path, char *directory, char *file);

#ifdef __cplusplus
}

/* The object counts of the last run, kept by the console status procedure;
 * shown in the execution summary when not both 0. */
extern uint32_t dwObjectsFound, dwObjectsBuilt;
/* The title on the log's platform line: szTitleNameRun for RUN requests
 * from a launcher run, else szTitleName (set by the program). */
extern char szTitleName[100];
extern char szTitleNameRun[100];
#endif

#endif
