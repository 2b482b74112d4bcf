// quortranseam.h - calls of the clean-up into the exit-library table, built
// later.  Each has its final signature; quortranseam.cpp holds weak
// stand-ins that the real definitions replace at link time.
#ifndef QUORTRANSEAM_H
#define QUORTRANSEAM_H

#include <stdint.h>

#include "quorcard.h"
#include "vpibase.h"

#ifdef __cplusplus
extern "C" {
#endif

// Exit-library table: calls the adapter function of a card (cs->nExit) or of
// a deferred entry with the block; the block's nReturnCode.
int32_t CallCardAdapter(IOFUNCTABLE *io, CARDSTATE *cs, EXIT_CALL_BLOCK *block);
int32_t CallDeferredExit(IOFUNCTABLE *io, CLEANUPENTRY *entry, EXIT_CALL_BLOCK *block);

#ifdef __cplusplus
}
#endif

#endif
