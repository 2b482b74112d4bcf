// quortranseam.cpp - weak stand-ins for quortranseam.h until the
// exit-library table is built: without it no card is bound to an exit, so
// the stand-ins report the call as not possible.  Also the audit log's
// entries, until it is built.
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

// Audit log entries, until the audit log is built.
QUOR_WEAK int WriteAuditMsg(IOFUNCTABLE *, const char *, int32_t, uint32_t) { return 1; }
QUOR_WEAK int DoAuditLogHeader(IOFUNCTABLE *) { return 1; }
QUOR_WEAK int DoAuditPlus(IOFUNCTABLE *, int) { return 1; }
QUOR_WEAK int DoMapSettings(IOFUNCTABLE *) { return 1; }
QUOR_WEAK int DoCardSettings(IOFUNCTABLE *) { return 1; }
QUOR_WEAK int DoAuditLogTrailer(IOFUNCTABLE *) { return 1; }

}  // extern "C"
