// Stand-ins the services use while the units that own these are not part of
// the build: the counter record of the status counters, the report builders
// of the event recorders that keep lists of runs, and the monitor and
// control connections (their commands).  Each definition in lnchsvcseam.cpp
// is weak; the real one replaces it at link time.
#pragma once

#include <cstdint>

// The status counters: 31 words in host order, under gmtStatus.
extern uint32_t quorStat[31];
