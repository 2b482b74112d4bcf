// quorstop.h - stop points of the test build: named places on the commit
// path (before the first commit and the backups made before it, after them,
// in the middle of a backup, after each output's commit, in the middle
// of an append, after a group of appends handed its target on and before
// its data is known to be on the disk, as a group of runs' completions
// begins its wait for the disk, before the inputs' deletion, at each
// report of the journal recovery at start-up, as the crash handler starts
// its abort script) where an
// end-to-end test has the process killed or stopped, so that it can show
// what a crash or a concurrent process at exactly that moment does; and the
// named waits whose length such a test sets, so that what happens when one
// runs out is seen in seconds (and "commit.syncfail", the group of
// completions whose syncs all fail as a failing disk's would, and
// "failures.kept", how many failures each failure list keeps, and
// "put.closefail", the put("FILE") whose close fails after a good write),
// and the named numbers a test starts a counter at ("runs.first", the
// launcher's first run number and each watch's), so that what the counter
// does after years of runs is seen in a few.  They exist only in a build
// configured with QUOR_TEST_STOPS (./run test); in any other build
// QUOR_TEST_STOP expands to nothing, QUOR_TEST_SECONDS to the wait's own
// length and QUOR_TEST_NUMBER to the counter's own start.
#pragma once

#ifdef QUOR_TEST_STOPS
#ifdef __cplusplus
extern "C" {
#endif
// The test names one point and the action in the variable QUOR_TEST_STOP:
// "<point>[:<n>][:stop]" kills the process with SIGKILL (with ":stop",
// stops it with SIGSTOP until a SIGCONT) the n-th time (default the first)
// it passes that point.
void quorTestStop(const char *point);
// The length of the wait named `wait`: the seconds the test gives it in the
// variable QUOR_TEST_WAIT, "<wait>=<seconds>", or its own `seconds`.
unsigned quorTestSeconds(const char *wait, unsigned seconds);
// The number named `name`: the one the test gives in the variable
// QUOR_TEST_NUMBER, "<name>=<number>", or `number`.
unsigned quorTestNumber(const char *name, unsigned number);
#ifdef __cplusplus
}
#endif
#define QUOR_TEST_STOP(point) quorTestStop(point)
#define QUOR_TEST_SECONDS(wait, seconds) quorTestSeconds(wait, seconds)
#define QUOR_TEST_NUMBER(name, number) quorTestNumber(name, number)
#else
#define QUOR_TEST_STOP(point) ((void)0)
#define QUOR_TEST_SECONDS(wait, seconds) (seconds)
#define QUOR_TEST_NUMBER(name, number) (number)
#endif
