// Weak stand-ins for the units the launcher core calls that are not part of
// this build yet.  Each keeps the final signature; the real definition, once
// linked, replaces it.  The stand-ins do the least that lets the launcher
// start, run and stop cleanly:
//   exits               no exit library is bound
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

// ---- exits, aliases -----------------------------------------------------------
WEAK void* GetExitFunction(const char*, const char*) { return nullptr; }
WEAK void* (*lpfnExitFn)(const char*, const char*);
WEAK void* lpfnFileDelete;
WEAK int InitLibExit() { return 1; }
WEAK void FreeLibExit() {}

