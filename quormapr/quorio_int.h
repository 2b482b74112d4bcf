// quorio_int.h - helpers shared by the I/O table (quorioex) and the file
// callbacks (quorio).  Not part of any interface.
#ifndef QUORIO_INT_H
#define QUORIO_INT_H

#include <cstdint>

#include "lnchlog.h"
#include "lnchwatch.h"
#include "quoradpt.h"
#include "quorio.h"
#include "quorsem.h"
#include "quorutil.h"
#include "vpiobject.h"
#include "vpistream.h"

namespace quorio {

// The slot behind a handle of io, or nullptr when the handle is not one of
// io's (1 to the slot count).
inline IOSLOT *slotFor(IOSTATE *io, int32_t hFile) {
    if (!io || !io->pSlots || hFile < 1 || hFile > static_cast<int32_t>(io->wSlots)) return nullptr;
    return &io->pSlots[hFile - 1];
}

// The run's card count, 0 without a run record.
inline int32_t cardCount(const IOSTATE *io) {
    return io && io->pRun ? io->pRun->loadOptions.nCards : 0;
}

// The CARDSTATE of card index i of the run, nullptr when there is none.
inline CARDSTATE *cardState(IOSTATE *io, int32_t i) {
    if (!io || !io->pRun || !io->pRun->pCardStates || i < 0 || i >= cardCount(io)) return nullptr;
    return &io->pRun->pCardStates[i];
}

// Platform-interface objects are kept as 64-bit integers in the run records.
inline VPIHANDLE vpiHandle(int64_t h) { return reinterpret_cast<VPIHANDLE>(static_cast<intptr_t>(h)); }
inline int64_t handleValue(VPIHANDLE h) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(h)); }

// Property numbers of the adapter objects and map objects used by the card I/O.
constexpr uint32_t kPropOutputStream = 319;
constexpr uint32_t kPropInputStream = 320;
constexpr uint32_t kPropMapRestart = 149;

// The adapter's input or output stream, nullptr when there is none.
inline VPIHANDLE adapterStream(int64_t hAdapter, uint32_t property) {
    VPIHANDLE stream = nullptr;
    if (vpiPropertyGetObject(vpiHandle(hAdapter), property, 0, &stream) != VPI_OK) return nullptr;
    return stream;
}

// The status text of key into the slot.
void setStatus(IOSLOT *slot, int32_t nStatus, const char *key);

// Joins the segments of a memory slot into one new buffer of max(size, 1)
// bytes holding the first nSize bytes; nullptr when out of memory.
char *joinSegments(const IOSLOT *slot);

// Frees the data of the slot's segments that the slot owns (not lent data,
// not data that is also the slot's buffer).
void freeSegmentData(IOSLOT *slot);

// Frees the slot's buffer when the slot owns it, and forgets it.
void dropOwnedBuffer(IOSLOT *slot);

// The banner of WriteMapAdapterTrace into the trace file of a trace setting
// (level bMode 3 only; trace mode bAppend 2 always appends).
int32_t writeAdapterTraceBanner(const MAPADAPTERTRACE *trace, int32_t instance, const char *mapName, int32_t bExe,
                                int32_t bStart);

// Copies src into a fixed field of size bytes, always terminated.
void copyText(char *out, size_t size, const char *src);

}  // namespace quorio

#endif
