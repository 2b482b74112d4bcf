// quoraudit_int.h - helpers shared by the audit-log writers (quoraudit) and
// its settings sections (quoraudset).  Not part of any interface.
#ifndef QUORAUDIT_INT_H
#define QUORAUDIT_INT_H

#include <cstdint>
#include <string>
#include <string_view>

#include "quorio.h"

namespace quoraudit {

// The outcome of a run or a burst, judged by IsSuccess.
enum class Outcome { Clean, Warning, Failing };
Outcome outcomeOf(uint32_t failIgnore, int32_t status, int32_t *code = nullptr);
// A section of level `level` is written for this outcome.
bool says(uint32_t level, Outcome outcome);

// The run of an I/O state or table; nullptr without one.
inline MAPSTORUN *runOf(IOSTATE *io) { return io ? io->pRun : nullptr; }
inline IOSTATE *stateOf(IOFUNCTABLE *io) { return io ? io->pIOState : nullptr; }
// The run's audit log is open.
inline bool auditOpen(IOSTATE *io) { return runOf(io) && io->pRun->hAudit > 0; }

// Writes text to the run's audit handle through the I/O table.
void put(IOSTATE *io, std::string_view text);
// printf-formatted text (every %s argument already escaped by the caller).
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The text with &, <, > and " as XML entities.
std::string esc(std::string_view text);
// esc of the text with its secrets masked.
std::string escMasked(std::string_view text);

// The first (0) or second (1) text of a card's resource information, or
// nullptr when the card has none.
const char *resourceText(const CARDINFO *ci, int which);
// The directory and file parts of a path (SplitDirectoryAndFile).
void splitPath(std::string_view path, std::string *directory, std::string *file);

// Positions of the audit handle (64-bit; -1 when unknown).
int64_t tell(IOSTATE *io);
int64_t endOf(IOSTATE *io);
bool seekTo(IOSTATE *io, int64_t pos);

}  // namespace quoraudit

#endif
