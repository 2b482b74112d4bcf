// Weak stand-ins for the units the launcher core calls that are not part of
// this build yet.  Each keeps the final signature; the real definition, once
// linked, replaces it.  The stand-ins do the least that lets the launcher
// start, run and stop cleanly:
//   status buffer, engine worker threads, run-map cache: nothing to set up
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "lnchglob.h"

#define WEAK __attribute__((weak))

// ---- aliases -------------------------------------------------------------------
WEAK RESALIASTABLE* mrah;

// ---- status counters, exits, services, intake, dispatcher, timer ------------
WEAK void InitVThreadStuff() {}
WEAK void TerminateVThreadStuff() {}
WEAK int InitializeRunMapTable(int) { return 1; }
WEAK void DestroyRunMapTable() {}

