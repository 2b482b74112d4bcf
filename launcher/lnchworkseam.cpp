// lnchworkseam.cpp - weak stand-ins for lnchworkseam.h until the run-map
// cache is built.
#include "lnchworkseam.h"

#include "lnchwork.h"

#define WEAK __attribute__((weak))

WEAK void DecUsageRunMapTable(uint32_t) {}
