/* The version label stamped into every program and library. */
#include "quorver.h"

/* Shared libraries keep the label to themselves: several of them live in one
 * process, and each must still carry its own copy for the version checker. */
#ifdef QUOR_LABEL_HIDDEN
#define QUOR_LABEL_SYMBOL __attribute__((visibility("hidden"), used))
#else
#define QUOR_LABEL_SYMBOL __attribute__((visibility("default"), used))
#endif

QUOR_LABEL_SYMBOL const char szQuorVersionLabel[] = QUOR_VERSION_LABEL;
QUOR_LABEL_SYMBOL const char szVersion[] = QUOR_VERSION_TEXT;
QUOR_LABEL_SYMBOL const char szFullPLWVersion[] = QUOR_FULL_VERSION;
