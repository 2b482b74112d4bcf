/* The version label stamped into every program and library. */
#include "quorver.h"

__attribute__((visibility("default"), used)) const char szQuorVersionLabel[] = QUOR_VERSION_LABEL;
__attribute__((visibility("default"), used)) const char szVersion[] = QUOR_VERSION_TEXT;
__attribute__((visibility("default"), used)) const char szFullPLWVersion[] = QUOR_FULL_VERSION;
