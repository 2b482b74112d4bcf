// quortranseam.cpp - weak stand-ins for quortranseam.h until the resource
// manager's resource calls and the exit-library table are built.  Without
// them no card is resource-managed or bound to an exit, so the stand-ins
// report the call as not possible.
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

// Hooks into the launcher: runs outside the launcher have none.
QUOR_WEAK int LauncherFixAdapterTrace(MAPSTORUN *) { return 1; }
QUOR_WEAK int LauncherJournalUpdate(MAPSTORUN *, uint16_t, uint16_t) { return 1; }
QUOR_WEAK CLEANUPLISTHEAD *RunCleanupList(MAPSTORUN *) { return nullptr; }

}  // extern "C"
