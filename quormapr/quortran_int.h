// quortran_int.h - what the units of a map run's transaction share: the
// clean-up (quortran) commits each file card through quortranfile.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "quorcard.h"
#include "quorio.h"

namespace quortran {

// The size of a file, -1 when it cannot be read.
int64_t fileSize(const char *path);
// The slot's status text becomes the message-resource text of key.
void setSlotText(IOSLOT *slot, const char *key);

// The file commits of one run's outcome, one unit: each commit keeps what
// undoes it (an append's shadow and where its data starts and ends, the
// target a rename replaced, under a name of its own) until the run's
// commits are all done; when a later commit of the run fails, those made
// before it are undone, the last first, so that the run's input, kept,
// gives every output its data once when it runs again.
class CommitUnit {
public:
    struct Step {
        enum Kind { kAppended, kRenamed } kind;
        std::string target, shadow, kept;  // kept: the replaced target, empty when there was none
        uint16_t journal;                  // the output's journal entry, 0xFFFF for none
        int card;
        dev_t dev = 0;                     // the target's file after the commit
        ino_t ino = 0;
        off_t sizeBefore = 0, end = 0;     // append: where its data starts and ends; rename: the new size
        bool keepFailed = false;           // the replaced target could not be kept
        bool noteRenamed = false;          // the journal is told the rename once it is on the disk
    };
    CommitUnit(IOFUNCTABLE *io, MAPSTORUN *run) : io_(io), run_(run) {}
    ~CommitUnit() { finish(); }
    CommitUnit(const CommitUnit &) = delete;
    CommitUnit &operator=(const CommitUnit &) = delete;

    void add(Step step) { steps_.push_back(std::move(step)); }
    // A later commit failed: the commits so far are undone, the last first.
    void undo();
    // Every commit is done: what was kept to undo them goes.
    void finish();
    // The commits so far go to `steps`, to be finished or undone later.
    void handTo(std::vector<Step> &steps) {
        for (Step &s : steps_) steps.push_back(std::move(s));
        steps_.clear();
    }
    void adopt(std::vector<Step> steps) { steps_ = std::move(steps); }

private:
    IOFUNCTABLE *io_;
    MAPSTORUN *run_;
    std::vector<Step> steps_;
};

// The shadow of file card `card` at the end of that card, or of the run
// (final), by the run's outcome t (0: success): moved onto its target or
// removed.  0, or -99998 when it could not be moved.  unit: the run's
// commits so far, which this one joins (null: a card's own commit, which
// stands alone); later: another commit of the run follows this one.
int32_t commitFileCard(IOFUNCTABLE *io, MAPSTORUN *run, int card, int32_t t, int32_t final, IOSLOT *slot,
                       CommitUnit *unit = nullptr, bool later = false);

// One sync: fn, and its errno (0 when it succeeded) once done.
struct SyncJob {
    std::function<int()> fn;
    int err = 0;
};

// Threads that run jobs at once (`most` of them at most, made as they are
// needed).  A caller works on the queued jobs too, its own or others',
// until its own are done: jobs go on whatever threads there are.
class SyncThreads {
public:
    explicit SyncThreads(int most) : most_(most) {}
    // The jobs of one caller.
    class Batch {
        friend class SyncThreads;
        size_t left = 0;
        std::condition_variable done;
    };
    // The jobs start, as many at once as there are threads.
    void start(std::vector<SyncJob> &jobs, Batch &batch);
    // Returns once every job of the batch is done.
    void finish(Batch &batch);
    void run(std::vector<SyncJob> &jobs) {
        Batch batch;
        start(jobs, batch);
        finish(batch);
    }

private:
    struct Item {
        SyncJob *job;
        Batch *batch;
    };
    bool takeOne(std::unique_lock<std::mutex> &g);
    static void *helper(void *self);
    const int most_;
    std::mutex m_;
    std::condition_variable work_;
    std::deque<Item> queue_;
    int started_ = 0;
};

// The threads that issue the commits' syncs (8 at most).
SyncThreads &syncThreads();

// The launcher's set-up of a thread of its own, on a thread the commits
// start (rundurable::setThreadInit).
void runThreadInit();
// A backup of the run may still be taken back: it is told done only once the
// run's commits are made.
bool backupPending(const MAPSTORUN *run);

struct StagedAppend;

// What a journaled run's commits leave to wait for once the run has made
// them, while its launcher defers that wait (rundurable.h): the files and
// directories to sync, and the commits to finish once they are synced (or
// to undo when they cannot be).
struct RunDeferral {
    IOFUNCTABLE *io;
    MAPSTORUN *run;
    std::vector<int> fds;             // open, synced and closed by the completion
    std::vector<std::string> names;   // what each of fds is, for messages
    std::vector<std::string> dirs;    // directories whose entries the commits changed
    std::vector<CommitUnit::Step> steps;
    std::function<void(int, const std::string &)> done;
    StagedAppend *staged;             // its last commit, an append left to its target's stage
};

// The deferral of the calling thread's run, or null: the run's commits
// wait for the disk themselves.
RunDeferral *deferral(const MAPSTORUN *run);
// The open fd (taken over) is synced before the run completes; name says
// what it is.
void deferSync(RunDeferral *d, int fd, const std::string &name);
// The directory of `path` is synced before the run completes.
void deferDirectoryOf(RunDeferral *d, const char *path);

// The run's staged append (if any) goes to its target's stage; the run's
// commits are over.
void queueStaged(RunDeferral *d);
// Waits for the stage's outcome of the run's staged append; once appended,
// its target joins what the run syncs and the append its commits.
void settleStaged(RunDeferral *d);
// Whether the run's staged append is held up at its target: queued while
// the target's leader waits for it (another process holds it), or left for
// the completion to try again with such a wait.  Waits for the outcome
// otherwise, so that settleStaged then takes it at once.
bool stagedHeldUp(RunDeferral *d);
// The run's staged append, held up at its target and still queued there,
// waits there without a thread of its own: `back(d)` is called once its
// outcome is known (on the thread that made it known, after the target's
// queue is let go).  false: the outcome is known already.
bool parkStaged(RunDeferral *d, void (*back)(RunDeferral *));
// The run's staged append that the stage could not make tried again as its
// run would have (each try waiting for the disk itself), or given up when
// err (another of its syncs failed) is not 0; the error that fails the run
// then (its cause told), or err.  The staged append is done with.
int finishStaged(RunDeferral *d, int err);
void dropStaged(StagedAppend *s);

}  // namespace quortran
