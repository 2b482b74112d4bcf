// quortranseam.cpp - weak stand-ins for quortranseam.h until the
// exit-library table is built: without it no card is bound to an exit, so
// the stand-ins report the call as not possible.
#include "quortranseam.h"

#define QUOR_WEAK __attribute__((weak))

extern "C" {

QUOR_WEAK int32_t CallCardAdapter(IOFUNCTABLE *, CARDSTATE *, EXIT_CALL_BLOCK *block) {
    block->nReturnCode = EXIT_RC_NOT_FOUND;
    return EXIT_RC_NOT_FOUND;
}
QUOR_WEAK int32_t CallDeferredExit(IOFUNCTABLE *, CLEANUPENTRY *, EXIT_CALL_BLOCK *block) {
    block->nReturnCode = EXIT_RC_NOT_FOUND;
    return EXIT_RC_NOT_FOUND;
}

}  // extern "C"
