/* The version label stamped into every program and library.  Each
 * deliverable exports its own copy; a process that loads several of them
 * holds several, which is meant (the build keeps ASan from flagging it). */
#include "quorver.h"

__attribute__((visibility("default"), used)) const char szQuorVersionLabel[] = QUOR_VERSION_LABEL;
__attribute__((visibility("default"), used)) const char szVersion[] = QUOR_VERSION_TEXT;
__attribute__((visibility("default"), used)) const char szFullPLWVersion[] = QUOR_FULL_VERSION;
