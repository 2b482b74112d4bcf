// lnchworkseam.cpp - weak stand-ins for lnchworkseam.h until the monitor
// service and the activity record of a failed run are built.
#include "lnchworkseam.h"

#include "lnchwork.h"

#define WEAK __attribute__((weak))

WEAK void DoMonitor(THREADPARAM*, int) {}
WEAK void PMIOtoLPTP(IOFUNCTABLE*, MAPSTORUN* run) {
  if (run) run->nActivityCard = 0;
}
