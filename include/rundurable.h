// rundurable.h - the waits for the disk that a journaled launcher run's
// commits leave once they are made, taken by a completion thread for all
// the runs pending at the time at once, and what only may follow them (the
// run's completion: its input's deletion, its journal's end).
#pragma once

#include <functional>
#include <string>

#include "quorcard.h"

namespace quortran {
struct RunDeferral;
}

namespace rundurable {

using Pending = quortran::RunDeferral;

// From now on the commits of the calling thread's run (io, run) leave their
// waits for the disk to its completion.
void deferBegin(IOFUNCTABLE *io, MAPSTORUN *run);
// The deferring ends: what the run's commits left to wait for, or null when
// nothing is left (the run then completes as it always has).
Pending *deferEnd();
// The run's waits are taken with those of every run pending beside it (its
// group); then, on a completion thread, its commits are finished, or undone
// when one of its syncs failed, and done(err, what) is called: err 0, or
// the errno of the sync that failed and `what` the file or directory it was
// for, or (what empty) of the append left to its target's stage that failed,
// its cause told already.  Waits for room while kMostPending runs are
// pending already.
void complete(Pending *p, std::function<void(int, const std::string &)> done);
// The runs whose completion is pending.
long pending();
// The completion threads each call init first (the launcher's set-up of a
// thread of its own); set before the first run.
void setThreadInit(void (*init)());

}  // namespace rundurable
