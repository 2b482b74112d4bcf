// quortranseam.h - calls of the clean-up into other units: the resource
// manager's resource commits (libquorrmgr) and, built later, the
// exit-library table.  Each has its final signature; quortranseam.cpp holds
// weak stand-ins for the exit-library table that the real definitions
// replace at link time.
#ifndef QUORTRANSEAM_H
#define QUORTRANSEAM_H

#include <stdint.h>

#include "quorcard.h"
#include "vpibase.h"

#ifdef __cplusplus
extern "C" {
#endif

// Resource manager: commit (flags 3) or keep open (1) the unit of work of an
// adapter object; a negative result is a failure, RMGetLastError its text.
int32_t RMGetResource(void *table, VPIHANDLE hAdapter, uint8_t flags);
int32_t RMPutResource(void *table, VPIHANDLE hAdapter, uint8_t flags);
const char *RMGetLastError(void *table, int32_t code);

// Exit-library table: calls the adapter function of a card (cs->nExit) or of
// a deferred entry with the block; the block's nReturnCode.
int32_t CallCardAdapter(IOFUNCTABLE *io, CARDSTATE *cs, EXIT_CALL_BLOCK *block);
int32_t CallDeferredExit(IOFUNCTABLE *io, CLEANUPENTRY *entry, EXIT_CALL_BLOCK *block);

#ifdef __cplusplus
}
#endif

#endif
