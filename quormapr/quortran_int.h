// quortran_int.h - what the units of a map run's transaction share: the
// clean-up (quortran) commits each file card through quortranfile.
#pragma once

#include <stdint.h>

#include "quorcard.h"
#include "quorio.h"

namespace quortran {

// The size of a file, -1 when it cannot be read.
int64_t fileSize(const char *path);
// The slot's status text becomes the message-resource text of key.
void setSlotText(IOSLOT *slot, const char *key);
// The shadow of file card `card` at the end of that card, or of the run
// (final), by the run's outcome t (0: success): moved onto its target or
// removed.  0, or -99998 when it could not be moved.
int32_t commitFileCard(IOFUNCTABLE *io, MAPSTORUN *run, int card, int32_t t, int32_t final, IOSLOT *slot);

}  // namespace quortran
