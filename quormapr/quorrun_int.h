// quorrun_int.h - helpers shared by the units of the map-run driver (quorrun)
// and the RUN request entry (quorrunreq).  Not part of any interface.
#ifndef QUORRUN_INT_H
#define QUORRUN_INT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "quorrun.h"
#include "quorutil.h"

// The launcher's records the driver shares: the resource-manager table of
// the process, the lock under which launcher runs prepare (the working
// directory is the process's), and whether the run-map cache is in use.
extern void *hpt;
extern CRITICAL_SECTION gmtQuorvaneThreadStartup;
extern int gbUseRunMapCache;
extern "C" int32_t SetQuorMapStatus(void *state, const char *text, void *progress);
// The delete flags of a run's cards for its run entry (the launcher's worker).
int DoDelFlagsForRM(IOFUNCTABLE *io, uint8_t *flags);

namespace quorrun {

// Both units trace and log under the driver's source name.
constexpr const char *kSrc = "quorrun";

inline void trace(long line, const char *text, const char *data = "", long error = 0) {
    fnDoDebug(kSrc, line, error, text, data, 1);
}

// Messages of a call that logs through the calling launcher run, with that
// run's instance.
void logRun(const RUNOPTIONS *o, int number, const char *text, int line);

// The RUN return buffer: a heap text without a terminator.
bool appendResponse(RUNOPTIONS *o, const void *data, size_t n);
bool appendResponse(RUNOPTIONS *o, const std::string &text);

// Destroys every map object of the list and empties it.
void destroyListedObjects(MAPOBJECTLIST *list);

}  // namespace quorrun

#endif
