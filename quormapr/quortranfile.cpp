// quortranfile.cpp - the commit of a run's file cards: each shadow moved
// onto its target (renamed over it, or appended to its end) or removed, with
// the target held against other committers and readers meanwhile, and each
// step told to the file adapter's journal first.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fileappend.h"
#include "lnchlog.h"
#include "quorcount.h"
#include "q7file.h"
#include "quorcard.h"
#include "quorrun.h"
#include "quorshm.h"
#include "quorstop.h"
#include "quortran_int.h"
#include "quorutil.h"
#include "threadprm.h"

using namespace quortran;

namespace {

constexpr const char *kSource = "quortranfile";

void trace(long line, const char *text, const char *data) { fnDoDebug(kSource, line, errno, text, data, 1); }

int64_t nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A commit waiting for its target shows in the status counters and in the
// request as an input open waiting for its file does.  Its waits end at once
// when the process's runs stop.
// A run whose worker has gone on (its commit left to its completion) shows
// among the maps running while it waits.
struct AppendQueue;
void queueHeldUp(AppendQueue &q, bool held);

class TargetWait {
public:
    explicit TargetWait(MAPSTORUN *run, bool handedOff = false) : run_(run), handedOff_(handedOff) {}
    ~TargetWait() { end(); }
    TargetWait(const TargetWait &) = delete;
    TargetWait &operator=(const TargetWait &) = delete;

    // The target is held by another: the wait shows from now on.
    void show(const char *target) {
        if (leading_) queueHeldUp(*leading_, true);
        if (shown_) return;
        shown_ = true;
        trace(__LINE__, "Info: DoShadowRename()- Target In Use, Waiting: ", target);
        waiting_ = run_ != nullptr;
        if (!waiting_) return;
        if (handedOff_) LauncherRunShown(run_, 1);
        DoStat(6, 1, request());
        if (request()) RequestSetWaitName(request(), const_cast<char *>(target));
    }
    // The wait shows no more (on the thread that showed it); shown again by
    // the next show.
    void end() {
        shown_ = false;
        if (!waiting_) return;
        waiting_ = false;
        DoStat(6, -1, request());
        if (request()) RequestSetWaitName(request(), nullptr);
        if (handedOff_) LauncherRunShown(run_, 0);
    }
    // One refusal of `target`; sleeps `interval` seconds when a try is left.
    // false: the runs stop, the commit gives up.
    bool refused(const char *target, bool tryLeft, int interval) {
        show(target);
        return !tryLeft || pause(interval);
    }
    // The interval between two tries; false when the runs stop.
    static bool pause(int interval) {
        return interval > 0 ? RunStopSleepMs(static_cast<int64_t>(interval) * 1000) != 0 : RunStopRequested() == 0;
    }
    // The queue whose group the caller leads: the runs queued there are
    // held up while it waits for the target (queueHeldUp).
    void leading(AppendQueue *q) { leading_ = q; }

private:
    THREADPARAM *request() const { return run_ ? run_->pThreadParam : nullptr; }
    MAPSTORUN *run_;
    AppendQueue *leading_ = nullptr;
    const bool handedOff_;
    bool shown_ = false;
    bool waiting_ = false;
};

// How long one try of a commit waits for its turn on a target that another
// holds with flock (a committer of another process, or a program outside:
// a reader, a backup tool, an editor) before the try counts as refused.
constexpr int64_t kTurnWaitMs = 10000;
// The same in ms, as the test build may set it (QUOR_TEST_WAIT "commit.turn").
int64_t turnWaitMs() { return int64_t{QUOR_TEST_SECONDS("commit.turn", kTurnWaitMs / 1000)} * 1000; }

// A committer's hold on an existing target for the time of its rename or
// append.  Committers of one target take turns: threads of this process
// through one of a few mutexes picked by the file, other processes through
// an exclusive flock on it.  With file locking on, the target is besides
// granted exclusively in the registry, as a map's output is, so that no run
// of any process sharing the registry reads it half-committed or writes it
// meanwhile.  A target whose flock another holds is waited for up to
// kTurnWaitMs, without the mutex, and that wait ends at once at a stop; so
// is a registry that refuses the grant while the flock is held.  A target
// still held then, or one in use in the registry, is refused: the hold is
// given up whole and the commit waits and tries again as an input open
// does.  Appends hold it for the time of their group's appends (below).
class TargetLock {
public:
    // wait: shows the wait for the flock (none when null); until: when the
    // wait for a flock another holds ends (0: kTurnWaitMs from now).
    TargetLock(const char *target, int flags, TargetWait *wait = nullptr, int64_t until = 0)
        : target_(target), until_(until) {
        for (int reopen = 0;; ++reopen) {
            fd_ = openTarget(target, flags);
            if (fd_ < 0) {
                gone_ = errno == ENOENT;
                return;
            }
            struct stat held;
            if (fstat(fd_, &held) != 0) {
                release();
                return;
            }
            if (!takeTurn(held, wait)) {
                refuse();
                return;
            }
            // The target may have been replaced or removed while waiting:
            // what is held is the file under the name, never one it had
            // before.  Replaced again and again, it counts as held by
            // another (refused) and the commit tries again later.
            struct stat now;
            if (stat(target, &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) break;
            release();
            if (reopen >= 8) {
                errno = EAGAIN;
                refuse();
                return;
            }
        }
        if (!gnQuorDoFileLocks) {
            granted_ = true;
            return;
        }
        registered_ = grant(wait);
        granted_ = registered_;
        if (!granted_) refuse();
    }
    ~TargetLock() { release(); }
    TargetLock(const TargetLock &) = delete;
    TargetLock &operator=(const TargetLock &) = delete;

    int fd() const { return fd_; }
    // The target did not exist.
    bool gone() const { return gone_; }
    // The target is held: granted() is false then, and nothing is held.
    bool refused() const { return refused_; }
    // The target is held: false while another holds it (refused) or it
    // could not be opened.
    bool granted() const { return fd_ >= 0 && granted_; }
    // Its flock is held: no other committer of any process is at the target.
    bool locked() const { return fd_ >= 0 && locked_; }
    // Ends the hold (the registry's grant, the flock, the turn) and gives the
    // caller the descriptor, still open, to sync and close.
    int handOver() {
        const int fd = fd_;
        release(false);
        return fd;
    }

private:
    // The target opened with flags.  A FIFO is never opened read-write,
    // which Linux grants without a reader: the data would go into the pipe's
    // buffer and be lost at the close.  It is opened for writing once a
    // reader has it open, waited for up to kTurnWaitMs and no longer than
    // until a stop; then it fails with ENXIO.  Held only to be replaced, it
    // is opened without waiting for a writer.
    static int openTarget(const char *target, int flags) {
        struct stat st;
        if (stat(target, &st) != 0 || !S_ISFIFO(st.st_mode)) return open(target, flags | O_CLOEXEC);
        if ((flags & O_ACCMODE) == O_RDONLY) return open(target, flags | O_NONBLOCK | O_CLOEXEC);
        const int64_t until = nowMs() + kTurnWaitMs;
        for (;;) {
            const int fd = open(target, (flags & ~O_ACCMODE) | O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                // Written as a file is: a write waits while the reader is behind.
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                return fd;
            }
            if (errno != ENXIO || nowMs() >= until || !RunStopSleepMs(50)) return -1;
        }
    }
    static std::mutex &stripe(const struct stat &st) {
        static std::mutex stripes[64];
        const uint64_t key = static_cast<uint64_t>(st.st_dev) * 1000003u ^ static_cast<uint64_t>(st.st_ino);
        return stripes[key % 64];
    }
    // This process's turn and the flock on the open target; false when
    // another still holds the flock after kTurnWaitMs, or at a stop.  The
    // mutex is held only while the flock is tried, never while waiting.
    bool takeTurn(const struct stat &held, TargetWait *wait) {
        const int64_t until = until_ > 0 ? until_ : nowMs() + turnWaitMs();
        for (;;) {
            guard_ = std::unique_lock<std::mutex>(stripe(held));
            int rc;
            while ((rc = flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
            }
            locked_ = rc == 0;
            if (rc == 0) return true;
            if (errno != EWOULDBLOCK) {
                trace(__LINE__, "Error - DoShadowRename(): Unable To Lock Target: ", target_);
                return true;
            }
            guard_.unlock();
            if (wait) wait->show(target_);
            if (nowMs() >= until || !RunStopSleepMs(20)) {
                errno = EWOULDBLOCK;
                return false;
            }
        }
    }
    // The registry's exclusive grant of the target.  Every live committer
    // takes the target's flock before its grant, so a refusal while this
    // process holds the flock comes from a holder that takes none: a run of
    // any process reading the target, or a committer that has ended (the
    // kernel dropped its flock) and that the registry cannot yet tell from
    // a live one.  Such a refusal is waited out, asking again every 20 ms
    // without the stripe's mutex, for up to kTurnWaitMs; the wait ends at
    // once at a stop.  false: not granted (refused: EBUSY).
    bool grant(TargetWait *wait) {
        int result = 0;
        if (quorFAC(fd_, QUOR_FAC_EXCLUSIVE, &result, target_) != 0) return false;
        if (result == QUOR_FAC_GRANTED) return true;
        if (locked_) {
            const int64_t until = nowMs() + int64_t{QUOR_TEST_SECONDS("commit.grant", kTurnWaitMs / 1000)} * 1000;
            guard_.unlock();
            if (wait) wait->show(target_);
            while (nowMs() < until && RunStopSleepMs(20)) {
                if (quorFAC(fd_, QUOR_FAC_EXCLUSIVE, &result, target_) != 0) return false;
                if (result == QUOR_FAC_GRANTED) {
                    guard_.lock();
                    return true;
                }
            }
        }
        errno = EBUSY;
        return false;
    }
    void refuse() {
        const int err = errno;
        release();
        refused_ = true;
        errno = err;
    }
    void release(bool closeIt = true) {
        if (registered_) {
            int result = 0;
            if (quorFAC(fd_, QUOR_FAC_RELEASE, &result, target_) != 0)
                trace(__LINE__, "Error In Doing IO Lock Release.", target_);
            registered_ = false;
        }
        if (fd_ >= 0 && closeIt) close(fd_);  // drops the flock
        else if (fd_ >= 0) flock(fd_, LOCK_UN);
        fd_ = -1;
        if (guard_.owns_lock()) guard_.unlock();
    }
    const char *target_;
    const int64_t until_;
    int fd_ = -1;
    bool gone_ = false;
    bool locked_ = false;
    bool granted_ = false;
    bool registered_ = false;
    bool refused_ = false;
    std::unique_lock<std::mutex> guard_;
};

void stopMidAppend() { QUOR_TEST_STOP("commit.append"); }

constexpr uint16_t kNoEntry = 0xFFFF;

// One commit of a shadow onto its target.  journal: the output's entry in
// the run's file-adapter journal when the commit belongs to the outcome of a
// run that succeeded, else kNoEntry.  A journaled commit tells the journal
// each step before it takes it (JOURNAL_STATE_*), and is on the disk before
// it counts as done, so that after a crash the input's deletion never
// outruns it.
struct Commit {
    IOFUNCTABLE *io;
    MAPSTORUN *run;
    const char *shadow;
    const char *target;
    uint16_t journal;
    // The run's commits so far, when this one belongs to them and another
    // follows it (it is then kept undoable until the run's commits are done).
    CommitUnit *unit = nullptr;
    int card = -1;

    bool journaled() const { return journal != kNoEntry && run; }
    // Its run leaves the commit's wait for the disk to the run's completion
    // (a journaled commit of the run's outcome while its launcher defers).
    RunDeferral *deferred() const { return unit && journaled() ? deferral(run) : nullptr; }
    void note(uint16_t state) const {
        if (journaled()) LauncherJournalUpdate(run, state, journal);
    }
    // The start of its append at sizeBefore, the target's size before it;
    // more: Q7AS_MORE another record follows at once, and the wait for the
    // disk comes with that one; Q7AS_GROUP its group waits for the disk.
    void noteAppend(off_t sizeBefore, unsigned more) const {
        if (journaled()) LauncherJournalAppend(run, journal, sizeBefore, static_cast<int>(more));
    }
};

// ---- the group's wait for the disk ----------------------------------------------
// A journaled append waits for the disk twice: before any of its data goes
// to the target, for its records (the run's check, where its data starts),
// and after it, for the target (then its run's input may go).  Its shadow is
// never synced: recovery after a power cut tells what stands after the
// recorded size by the shadow's length and CRC-32 in the run's check, and
// appends a shadow again only when it passes that check.  The appends of
// this process that wait at the same time, whatever their targets, wait
// together, up to kGroupBound groups of appenders: the one that finds no
// group at work leads, the others join the next.  The leader writes the
// group's records, then has every target of the group and the journal
// synced at once, each sync on a thread of its own (syncThreads(), 8 at most),
// and the group's wait is over when the last of them is.  A group of
// targets alone, when the next group of the same target's appenders follows
// at once, waits up to kGroupWindowUs for it to join: the one's wait for its
// data and the other's for its records are then one.  An append thus waits
// for the group at work before its own, if any, then for that window at
// most, then for its group's syncs.
constexpr size_t kGroupBound = 64;
constexpr int64_t kGroupWindowUs = 3000;

// One group of appenders' part in a wait for the disk.
struct DurablePart {
    MAPSTORUN *run = nullptr;          // a journaled run of the group
    std::vector<int> fds;              // the targets it appended to, open
    std::function<void()> record;      // its records, written by the leader before the syncs
    bool companyComing = false;        // a part with records follows at once: the group waits for it
    int err = 0;                       // 0, or what kept a target from the disk
    bool done = false;
};

struct DurableGroups {
    std::mutex m;
    std::condition_variable done;     // a group ended
    std::condition_variable arrived;  // a part with records came while a group waited for one
    std::deque<DurablePart *> waiting;
    bool running = false;
};

DurableGroups &durableGroups() {
    static auto *all = new DurableGroups;  // never destroyed, as the append queues
    return *all;
}

int64_t nowUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The leader's work for its group.
void syncGroup(const std::vector<DurablePart *> &group) {
    bool records = false;
    for (DurablePart *p : group)
        if (p->record) {
            p->record();
            records = true;
        }
    std::vector<SyncJob> jobs;
    std::vector<DurablePart *> owner;
    auto add = [&](DurablePart *p, std::function<int()> fn) {
        jobs.push_back(SyncJob{std::move(fn)});
        owner.push_back(p);
    };
    for (DurablePart *p : group)
        for (int fd : p->fds) add(p, [fd] { return syncData(fd); });
    // A journal that did not take the records is no reason to fail the
    // commits: the runs go on without it (the launcher has said so).
    if (records) add(nullptr, [&group] {
            LauncherJournalSync(group.front()->run);
            return 0;
        });
    syncThreads().run(jobs);
    for (size_t i = 0; i < jobs.size(); ++i)
        if (owner[i] && jobs[i].err != 0 && owner[i]->err == 0) owner[i]->err = jobs[i].err;
}

// The part joins the commits waiting for the disk (awaitDurable waits).
void submitDurable(DurablePart &part) {
    DurableGroups &d = durableGroups();
    std::lock_guard<std::mutex> g(d.m);
    d.waiting.push_back(&part);
    if (part.record) d.arrived.notify_all();
}

// The part's targets and records on the disk, with its group; 0 or the errno
// of what kept one from it.
int awaitDurable(DurablePart &part) {
    DurableGroups &d = durableGroups();
    std::unique_lock<std::mutex> g(d.m);
    while (!part.done) {
        if (d.running) {
            d.done.wait(g);
            continue;
        }
        d.running = true;
        auto withRecords = [&] {
            for (const DurablePart *p : d.waiting)
                if (p->record) return true;
            return false;
        };
        auto companyComing = [&] {
            for (const DurablePart *p : d.waiting)
                if (p->companyComing) return true;
            return false;
        };
        if (!withRecords() && companyComing()) {
            const int64_t until = nowUs() + kGroupWindowUs;
            while (!withRecords() && d.waiting.size() < kGroupBound) {
                const int64_t left = until - nowUs();
                if (left <= 0) break;
                d.arrived.wait_for(g, std::chrono::microseconds(left));
            }
        }
        std::vector<DurablePart *> group;
        while (!d.waiting.empty() && group.size() < kGroupBound) {
            group.push_back(d.waiting.front());
            d.waiting.pop_front();
        }
        g.unlock();
        syncGroup(group);
        g.lock();
        for (DurablePart *p : group) p->done = true;
        d.running = false;
        d.done.notify_all();
    }
    return part.err;
}

int waitDurable(DurablePart &part) {
    submitDurable(part);
    return awaitDurable(part);
}

// ---- appends in groups -----------------------------------------------------
// Runs of this process that append to one target at the same time commit in
// groups, so that what they wait for on the disk is waited for once for all
// of them.  The first run in a target's queue leads: it holds the target
// (TargetLock), takes every run queued for it, records each run's append in
// the journal with the size its data will start at (one wait for the disk
// covers these records), appends each shadow in turn, hands the target on
// to the next group, and only then waits for the disk to have the group's
// data, while the next group already records and appends.  What is on the
// disk before each step is as for a run alone: a run's record before any of
// its data, its data before it counts as appended and so before its input
// is deleted.  Each run then removes its own shadow and tells its journal.

// One run's try at appending its shadow, queued for its target.
struct AppendTurn {
    enum Outcome {
        kQueued,       // not done yet
        kAppended,     // appended and, when journaled, on the disk
        kFailed,       // not appended; the target is as it was before (err)
        kNotRestored,  // not appended, and a part of it could not be cut back
        kRefused,      // the registry does not grant the target now
        kNoTarget,     // there is no target yet
        kNotOpened,    // the target cannot be opened (err)
        kUnstaged,     // staged, and no stage could be had: not tried
        kMade          // staged, and there was no target: the stage made it of the shadow
    };
    AppendTurn(const Commit &commit, TargetWait &targetWait)
        : c(commit), wait(targetWait), deferred(commit.deferred() != nullptr) {}
    const Commit &c;
    TargetWait &wait;  // the run's, shown while its leader waits for the target
    Outcome outcome = kQueued;  // under its queue's lock
    // The leader's, until it sets the outcome.
    Outcome result = kQueued;
    int err = 0;
    bool deferred = false;  // its run leaves the wait for its target to its completion
    bool staged = false;    // queued by a run that went on (the target's stage leads it)
    int64_t length = 0;     // a staged one's shadow, in bytes
    // While its queue's leader waits for a target another holds: when its own
    // wait for it ends (0: the target is not known held).  Under its queue's lock.
    int64_t until = 0;
    // A staged one waiting without a thread of its own: called with its run
    // once the outcome is set (parkStaged).  Under its queue's lock.
    void (*back)(RunDeferral *) = nullptr;
    RunDeferral *backRun = nullptr;
    int syncFd = -1;        // then the target, open for that wait (the run's to close)
    bool written = false;  // appended, not yet known to be on the disk
    off_t sizeBefore = 0;  // where its data starts, as recorded
    off_t end = 0;         // and where it ends
    dev_t dev = 0;         // the target's file
    ino_t ino = 0;
};

// The runs of this process waiting to append to one target (by its name).
struct AppendQueue {
    std::mutex m;
    std::condition_variable changed;  // a leader stepped down, or outcomes were set
    std::deque<AppendTurn *> waiting;
    bool leading = false;
    bool staging = false;  // the target's stage thread is at work
    bool heldUp = false;   // its leader waits for the target, which another holds
    int users = 0;  // under gQueuesLock
};

// Marks q held up (its leader waits for a target another holds) or not.
// Each run queued has its own wait for the held target from the moment it
// is known held (or it joins), and no longer: the leader's wait ends at its
// own, and the runs whose waits are over by then are refused with it.
void queueHeldUp(AppendQueue &q, bool held) {
    std::lock_guard<std::mutex> g(q.m);
    if (q.heldUp == held) return;
    q.heldUp = held;
    const int64_t until = held ? nowMs() + turnWaitMs() : 0;
    for (AppendTurn *t : q.waiting)
        if (!held || t->until == 0) t->until = until;
    q.changed.notify_all();
}

// A run joins the queue (under its lock), its wait for a held target begun.
void joinWaiting(AppendQueue &q, AppendTurn &turn) {
    turn.until = q.heldUp ? nowMs() + turnWaitMs() : 0;
    q.waiting.push_back(&turn);
}

// The parked runs of turns whose outcome was just set (under the queue's
// lock), to be handed back once it is let go.
using Parked = std::vector<std::pair<void (*)(RunDeferral *), RunDeferral *>>;
void takeParked(AppendTurn &t, Parked &parked) {
    if (!t.back) return;
    parked.emplace_back(t.back, t.backRun);
    t.back = nullptr;
}
void handBack(const Parked &parked) {
    for (const auto &p : parked) p.first(p.second);
}

// The queues of the targets being appended to, under gQueuesLock; never
// destroyed, so that no run still committing meets a destroyed one at exit.
std::mutex gQueuesLock;
std::map<std::string, AppendQueue> &queues() {
    static auto *all = new std::map<std::string, AppendQueue>;
    return *all;
}

AppendQueue &joinQueue(const char *target) {
    std::lock_guard<std::mutex> g(gQueuesLock);
    AppendQueue &q = queues().try_emplace(target).first->second;
    ++q.users;
    return q;
}

void leaveQueue(const char *target) {
    std::lock_guard<std::mutex> g(gQueuesLock);
    auto it = queues().find(target);
    if (it != queues().end() && --it->second.users == 0) queues().erase(it);
}

// Records the appends of group[from...] in the journal, each at the size its
// data will start at, the first at `size`; only the last journaled record
// waits for the disk, for all of them (grouped: none, the group's wait comes
// after them).
void recordGroup(const std::vector<AppendTurn *> &group, size_t from, off_t size, bool grouped = false) {
    size_t last = group.size();
    for (size_t i = from; i < group.size(); ++i)
        if (group[i]->c.journaled()) last = i;
    for (size_t i = from; i < group.size(); ++i) {
        AppendTurn &t = *group[i];
        t.sizeBefore = size;
        t.c.noteAppend(size, grouped ? Q7AS_GROUP : i < last ? Q7AS_MORE : 0u);
        const int64_t length = fileSize(t.c.shadow);
        size += length > 0 ? length : 0;
        t.end = size;
    }
}

// The group's appends to the held target fd, one after another.  An append
// that cannot complete is undone: the target is cut back to its size before
// it, so that no part of it stays behind to be added again by the next try
// or the next run, and the appends after it are recorded anew where they now
// start.  true when the target's data must reach the disk (a journaled
// append was written).
bool appendGroup(int fd, const std::vector<AppendTurn *> &group, const std::string &intent) {
    // Where the target's size is not known, the rest are not appended.
    auto failFrom = [&](size_t i) {
        const int err = errno;
        for (; i < group.size(); ++i) {
            group[i]->result = AppendTurn::kFailed;
            group[i]->err = err;
        }
    };
    struct stat st;
    if (fstat(fd, &st) != 0) {
        failFrom(0);
        return false;
    }
    for (AppendTurn *t : group) {
        t->dev = st.st_dev;
        t->ino = st.st_ino;
    }
    // The group's intent stands beside the target from before its records
    // until its appends are done.  One that can be neither removed nor
    // emptied would have the next append cut these back: told (3137).
    struct Intent {
        const std::string &name;
        MAPSTORUN *run;
        ~Intent() {
            if (name.empty() || dropIntent(name)) return;
            const std::string what = name + ": " + std::strerror(errno);
            RunLogMsg(run, 3137, what.c_str(), kSource, __LINE__);
        }
    } written{intent, group.empty() ? nullptr : group.front()->c.run};
    if (!intent.empty()) {
        AppendIntent a;
        a.dev = st.st_dev;
        a.ino = st.st_ino;
        a.from = a.to = st.st_size;
        for (const AppendTurn *t : group) {
            const int64_t length = fileSize(t->c.shadow);
            a.to += length > 0 ? length : 0;
            a.journaled = a.journaled || t->c.journaled();
        }
        for (const char *p = szPIDandTIME; *p; ++p)
            if (*p >= '0' && *p <= '9') a.owner += *p;
        if (!writeIntent(intent, a)) trace(__LINE__, "Error - DoShadowRename(): Unable To Write The Intent Of: ", intent.c_str());
    }
    // The group's shadows and records on the disk before any of its data is
    // appended: one wait, with the other commits waiting at the same time.
    DurablePart part;
    for (const AppendTurn *t : group)
        if (t->c.journaled()) part.run = t->c.run;
    if (part.run) {
        const off_t size = st.st_size;
        part.record = [&group, size] {
            for (const AppendTurn *t : group)
                if (t->c.journaled()) LauncherJournalCheck(t->c.run);
            recordGroup(group, 0, size, true);
        };
        errno = waitDurable(part);
        if (errno != 0) {
            trace(__LINE__, "Error - DoShadowRename(): Shadow Files Not On The Disk, Not Appended To: ", group.front()->c.target);
            failFrom(0);
            return false;
        }
    } else {
        recordGroup(group, 0, st.st_size);
    }
    bool durable = false;
    for (size_t i = 0; i < group.size(); ++i) {
        AppendTurn &t = *group[i];
        bool restored = true;
        const int err = appendFileTo(fd, t.c.shadow, t.sizeBefore, false, &restored, stopMidAppend);
        if (err == 0) {
            t.written = true;
            durable = durable || t.c.journaled();
        } else {
            errno = err;
            trace(__LINE__, "Error - DoShadowRename(): Append To Target Failed: ", t.c.target);
            if (!restored) trace(__LINE__, "Error - DoShadowRename(): Unable To Restore The Size Of: ", t.c.target);
            t.result = restored ? AppendTurn::kFailed : AppendTurn::kNotRestored;
            t.err = err;
        }
        if (i + 1 == group.size()) break;
        if (fstat(fd, &st) != 0) {
            failFrom(i + 1);
            break;
        }
        if (st.st_size != group[i + 1]->sizeBefore) recordGroup(group, i + 1, st.st_size);
    }
    return durable;
}

// The disk did not take the group's data (err): its appends are undone as a
// failed append is, the target cut back to where the first of them began,
// while nobody has appended after them (its size is still `end`); else they
// stay, not undone.
void undoGroup(const std::vector<AppendTurn *> &group, const char *target, off_t end, int err) {
    off_t first = end;
    for (const AppendTurn *t : group)
        if (t->written && t->sizeBefore < first) first = t->sizeBefore;
    TargetLock again(target, O_RDWR | O_APPEND);
    struct stat st;
    const bool restored = again.granted() && fstat(again.fd(), &st) == 0 && st.st_size == end &&
                          ftruncate(again.fd(), first) == 0 && fdatasync(again.fd()) == 0;
    errno = err;
    trace(__LINE__, restored ? "Error - DoShadowRename(): Appends Not On The Disk, Undone: "
                             : "Error - DoShadowRename(): Unable To Restore The Size Of: ",
          target);
    for (AppendTurn *t : group) {
        if (!t->written) continue;
        t->written = false;
        t->result = restored ? AppendTurn::kFailed : AppendTurn::kNotRestored;
        t->err = err;
    }
}

// The most one group appends.
constexpr size_t kGroupMost = 256;
constexpr int64_t kGroupBytes = int64_t{4} << 20;

bool madeByStage(AppendQueue &q, AppendTurn &self);

// Leads the group of q, which self heads.
void leadGroup(AppendQueue &q, AppendTurn &self) {
    if (self.staged && madeByStage(q, self)) return;
    const char *target = self.c.target;
    self.wait.leading(&q);
    int64_t until;
    {
        std::lock_guard<std::mutex> g(q.m);
        until = self.until;
    }
    TargetLock lock(target, O_RDWR | O_APPEND, &self.wait, until);
    self.wait.leading(nullptr);
    // A staged run's wait shows on the stage's thread while the stage waits.
    if (self.staged) self.wait.end();
    if (!lock.granted()) {
        // This run meets what keeps it from the target, and so do the runs
        // queued behind it whose own waits for the held target are over; the
        // next one tries for itself, for what is left of its wait.
        const int err = errno;
        Parked parked;
        {
            std::lock_guard<std::mutex> g(q.m);
            q.waiting.erase(std::find(q.waiting.begin(), q.waiting.end(), &self));
            self.err = err;
            self.outcome = lock.refused() ? AppendTurn::kRefused
                           : lock.gone()  ? AppendTurn::kNoTarget
                                          : AppendTurn::kNotOpened;
            takeParked(self, parked);
            const int64_t now = nowMs();
            for (auto it = q.waiting.begin(); lock.refused() && it != q.waiting.end();) {
                AppendTurn &t = **it;
                if (t.until == 0 || t.until > now) {
                    ++it;
                    continue;
                }
                t.err = err;
                t.outcome = AppendTurn::kRefused;
                takeParked(t, parked);
                it = q.waiting.erase(it);
            }
            if (!lock.refused() || q.waiting.empty()) {
                q.heldUp = false;
                for (AppendTurn *t : q.waiting) t->until = 0;
            }
            q.leading = false;
            q.changed.notify_all();
        }
        handBack(parked);
        return;
    }
    queueHeldUp(q, false);
    std::vector<AppendTurn *> group;
    {
        // Every run queued, up to kGroupMost runs or kGroupBytes of shadows.
        std::lock_guard<std::mutex> g(q.m);
        int64_t bytes = 0;
        while (!q.waiting.empty() && group.size() < kGroupMost &&
               (group.empty() || bytes + q.waiting.front()->length <= kGroupBytes)) {
            bytes += q.waiting.front()->length;
            group.push_back(q.waiting.front());
            q.waiting.pop_front();
        }
    }
    // What a holder of the target before it, a process that ended in the
    // middle of its appends, left of them goes first: nothing is added
    // after a torn record.
    std::string intent;
    bool torn = false;
    if (lock.locked()) {
        intent = intentName(target);
        AppendIntent cut;
        const int rc = cutBackTorn(lock.fd(), target, &cut);
        torn = rc < 0;
        if (rc > 0) {
            const std::string what = std::string(target) + " (" + std::to_string(cut.from) + " bytes)";
            RunLogMsg(self.c.run, 3133, what.c_str(), kSource, __LINE__);
        }
    }
    if (torn) {
        const int err = errno;
        trace(__LINE__, "Error - DoShadowRename(): Unable To Cut Back A Torn Append To: ", target);
        for (AppendTurn *t : group) {
            t->result = AppendTurn::kNotRestored;
            t->err = err;
        }
    }
    bool durable = !torn && appendGroup(lock.fd(), group, intent);
    struct stat st;
    const off_t end = fstat(lock.fd(), &st) == 0 ? st.st_size : -1;
    // Runs that leave their wait for the target to their completion each
    // take the target, open, for it: nobody here waits for it then.
    bool deferAll = durable;
    for (const AppendTurn *t : group)
        if (t->written && t->c.journaled() && !t->deferred) deferAll = false;
    for (AppendTurn *t : group) {
        if (!deferAll || !t->written || !t->c.journaled()) continue;
        t->syncFd = fcntl(lock.fd(), F_DUPFD_CLOEXEC, 0);
        deferAll = t->syncFd >= 0;
    }
    if (!deferAll)
        for (AppendTurn *t : group)
            if (t->syncFd >= 0) {
                close(t->syncFd);
                t->syncFd = -1;
            }
    const bool deferred = deferAll;
    if (deferred) durable = false;
    // The group's wait for its target joins the commits waiting for the disk
    // before the next group can record its appends: those two wait as one.
    DurablePart part;
    if (durable) {
        for (const AppendTurn *t : group)
            if (t->c.journaled()) part.run = t->c.run;
        part.fds.push_back(lock.fd());
        std::lock_guard<std::mutex> g(q.m);
        part.companyComing = !q.waiting.empty();
    }
    if (part.run) submitDurable(part);
    const int fd = lock.handOver();
    {
        std::lock_guard<std::mutex> g(q.m);
        q.leading = false;
    }
    q.changed.notify_all();
    int err = 0;
    if (durable || deferred) QUOR_TEST_STOP("commit.released");
    if (durable) {
        err = part.run ? awaitDurable(part) : syncData(fd);
    }
    close(fd);
    if (err != 0) undoGroup(group, target, end, err);
    Parked parked;
    {
        std::lock_guard<std::mutex> g(q.m);
        for (AppendTurn *t : group) {
            t->outcome = t->written                        ? AppendTurn::kAppended
                         : t->result == AppendTurn::kQueued ? AppendTurn::kFailed
                                                            : t->result;
            takeParked(*t, parked);
        }
        q.changed.notify_all();
    }
    handBack(parked);
}

// The run's try at appending its shadow to its target: it leads a group
// when it comes first in the target's queue, else a leader does it.
AppendTurn::Outcome takeTurn(AppendTurn &turn) {
    AppendQueue &q = joinQueue(turn.c.target);
    {
        std::unique_lock<std::mutex> g(q.m);
        joinWaiting(q, turn);
        while (turn.outcome == AppendTurn::kQueued) {
            if (!q.leading && q.waiting.front() == &turn) {
                q.leading = true;
                g.unlock();
                leadGroup(q, turn);
                g.lock();
                continue;
            }
            q.changed.wait(g);
        }
    }
    leaveQueue(turn.c.target);
    return turn.outcome;
}

// ---- the append stage -----------------------------------------------------
// A run whose commits' waits its completion takes, and whose last commit is
// the append of its only journaled output, does not wait for that append
// either: it queues it to its target's stage and its worker goes on.  The
// stage, a thread of the target's made when an append is queued and ended
// once none has come for kStageIdleMs, leads the target's groups as a run
// at the head of the queue does, with every append queued meanwhile in
// one group (up to kGroupMost, kGroupBytes): one wait for the journal then
// covers the records of them all, however many the workers.  A run that
// appends by itself joins the same queue, and the stage or the run leads,
// whichever comes first.  The run's completion waits for its append's
// outcome before its syncs (settleStaged); an append the stage could not
// make is tried by the completion as its worker would have (finishStaged).
constexpr int kStageIdleMs = 200;

struct StageStart {
    AppendQueue *q;
    std::string target;
};

bool stagedWaiting(const AppendQueue &q) {
    for (const AppendTurn *t : q.waiting)
        if (t->staged) return true;
    return false;
}

void *stageThread(void *arg) {
    const std::unique_ptr<StageStart> s(static_cast<StageStart *>(arg));
    runThreadInit();
    AppendQueue &q = *s->q;
    {
        std::unique_lock<std::mutex> g(q.m);
        for (;;) {
            AppendTurn *head = q.waiting.empty() ? nullptr : q.waiting.front();
            if (head && head->staged && !q.leading) {
                q.leading = true;
                g.unlock();
                leadGroup(q, *head);
                g.lock();
                continue;
            }
            if (stagedWaiting(q)) {
                // A run of its own or a leader is at the target: the stage
                // leads once it steps down.
                q.changed.wait(g);
                continue;
            }
            if (q.changed.wait_for(g, std::chrono::milliseconds(kStageIdleMs)) == std::cv_status::timeout &&
                !stagedWaiting(q)) {
                q.staging = false;
                break;
            }
        }
    }
    leaveQueue(s->target.c_str());
    return nullptr;
}

// The staged turn queued to its target's stage (the queue returned, joined
// until the outcome is taken).  With no stage to be had, every staged turn
// still waiting there ends as kUnstaged: their completions append them.
AppendQueue &stageTurn(AppendTurn &turn) {
    AppendQueue &q = joinQueue(turn.c.target);
    bool start = false;
    {
        std::lock_guard<std::mutex> g(q.m);
        joinWaiting(q, turn);
        start = !q.staging;
        q.staging = true;
        q.changed.notify_all();
    }
    if (!start) return q;
    auto *s = new StageStart{&joinQueue(turn.c.target), turn.c.target};
    pthread_t t;
    if (pthread_create(&t, nullptr, stageThread, s) == 0) {
        pthread_detach(t);
        return q;
    }
    delete s;
    leaveQueue(turn.c.target);
    Parked parked;
    {
        std::lock_guard<std::mutex> g(q.m);
        q.staging = false;
        for (auto it = q.waiting.begin(); it != q.waiting.end();)
            if ((*it)->staged) {
                (*it)->outcome = AppendTurn::kUnstaged;
                takeParked(**it, parked);
                it = q.waiting.erase(it);
            } else {
                ++it;
            }
        q.changed.notify_all();
    }
    handBack(parked);
    return q;
}

constexpr int32_t kTargetExists = 1;

// ---- directory syncs shared ---------------------------------------------------
// Runs of this process that rename into one directory at the same time wait
// for one sync of it: a sync begun after a run's rename has that rename on
// the disk, so a run whose rename an earlier sync did not cover waits for
// the one running to end and then, if nobody has begun one since, syncs for
// every rename made until then.
struct DirectorySync {
    std::mutex m;
    std::condition_variable done;
    uint64_t renames = 0;  // renames into the directory told so far
    uint64_t synced = 0;   // the renames a finished sync covers
    bool running = false;
};

std::mutex gDirSyncsLock;
DirectorySync &directorySync(const std::string &dir) {
    static auto *all = new std::map<std::string, DirectorySync>;  // never destroyed, as the append queues
    std::lock_guard<std::mutex> g(gDirSyncsLock);
    return (*all)[dir];
}

// The directory of `target` synced after the caller's rename into it; 0 or
// the errno of the sync that was to cover it.
int syncDirectoryAfterRename(const char *target) {
    const std::string dir = directoryOf(target);
    DirectorySync &d = directorySync(dir);
    std::unique_lock<std::mutex> g(d.m);
    const uint64_t mine = ++d.renames;
    while (d.synced < mine) {
        if (d.running) {
            d.done.wait(g);
            continue;
        }
        d.running = true;
        const uint64_t upto = d.renames;
        g.unlock();
        const int err = syncDirectory((dir + "/.").c_str());
        g.lock();
        d.running = false;
        if (err == 0 && upto > d.synced) d.synced = upto;
        d.done.notify_all();
        if (err != 0) return err;
    }
    return 0;
}

// The file a rename is about to put under the target's name (the shadow):
// once it is there, the commit joins the run's unit with it.
class Made {
public:
    explicit Made(const Commit &c) {
        struct stat st;
        known_ = c.unit && c.shadow && stat(c.shadow, &st) == 0;
        if (known_) {
            dev_ = st.st_dev;
            ino_ = st.st_ino;
            size_ = st.st_size;
        }
    }
    void join(const Commit &c, const std::string &kept, bool keepFailed = false) const {
        if (!c.unit) return;
        CommitUnit::Step step{CommitUnit::Step::kRenamed, c.target, c.shadow, kept, c.journal, c.card};
        step.dev = dev_;
        step.ino = ino_;
        step.end = size_;
        step.keepFailed = keepFailed || !known_;
        step.noteRenamed = c.deferred() != nullptr;
        c.unit->add(std::move(step));
    }

private:
    bool known_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    off_t size_ = 0;
};

// The run's file outputs that its journal knows.
int journaledOutputs(const MAPSTORUN *run) {
    int n = 0;
    for (int c = run->nInputCards; run->pCardStates && c < run->loadOptions.nCards; ++c)
        n += run->pCardStates[c].wJournal != kNoEntry && !run->pCardStates[c].bInput ? 1 : 0;
    return n;
}

// A journaled rename's records written (the run's check, the rename about to
// be made).  Where another output of the run may be committed first or after
// it, they are on the disk before the rename: recovery then completes the
// run only with shadows that pass their check.
void renameRecorded(const Commit &c) {
    if (!c.journaled() || !c.shadow) return;
    LauncherJournalCheck(c.run);
    c.note(JOURNAL_STATE_RENAME);
    if (journaledOutputs(c.run) > 1) LauncherJournalSync(c.run);
}

// Renames the shadow onto the target.  keepTarget: a target that exists
// (made meanwhile by another appending run) is not replaced; kTargetExists
// then.  recorded: the journal has the rename already (renameRecorded).  A
// journaled rename counts as made once it and its directory are on the disk.
int32_t renameShadow(const Commit &c, bool keepTarget, bool recorded = false) {
    if (!c.shadow || !c.target) return EXIT_RC_SHADOW_MOVE;
    if (!recorded) c.note(JOURNAL_STATE_RENAME);
    // The file that is about to become the target, held to be synced after
    // its rename.
    struct Held {
        int fd;
        ~Held() {
            if (fd >= 0) close(fd);
        }
    } held{c.journaled() ? open(c.shadow, O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1};
    QUOR_TEST_STOP("commit.rename");
    int32_t rc = -1;
    bool exists = false;
    if (keepTarget) {
        while ((rc = renameat2(AT_FDCWD, c.shadow, AT_FDCWD, c.target, RENAME_NOREPLACE)) != 0 && errno == EINTR) {
        }
        exists = rc != 0 && errno == EEXIST;
        // A file system that cannot refuse to replace: a plain rename.
        keepTarget = rc == 0 || exists || (errno != EINVAL && errno != ENOSYS);
    }
    if (!keepTarget)
        rc = c.io && c.io->lpfnRename ? c.io->lpfnRename(c.io->pIOState, c.shadow, c.target)
                                      : (rename(c.shadow, c.target) == 0 ? 0 : -1);
    if (exists) return kTargetExists;
    if (rc != 0) return EXIT_RC_SHADOW_MOVE;
    if (RunDeferral *d = c.deferred()) {
        QUOR_TEST_STOP("commit.renamed");
        // The file renamed and its new name reach the disk with the run's
        // group, before its input goes; the journal is told the rename then.
        if (held.fd < 0) held.fd = open(c.target, O_RDONLY | O_CLOEXEC);
        if (held.fd >= 0) {
            deferSync(d, held.fd, c.target);
            held.fd = -1;
            deferDirectoryOf(d, c.target);
            return 0;
        }
        errno = errno ? errno : EIO;
        trace(__LINE__, "Error - DoShadowRename(): Output Not On The Disk After Renaming Onto: ", c.target);
        return EXIT_RC_SHADOW_MOVE;
    }
    if (c.journaled()) {
        QUOR_TEST_STOP("commit.renamed");
        // The file renamed and its new name on the disk, in one wait: the
        // file synced on another thread while this one has the directory
        // synced.
        std::vector<SyncJob> file(1);
        // A shadow that could not be held open is reached by its new name.
        if (held.fd < 0) held.fd = open(c.target, O_RDONLY | O_CLOEXEC);
        const int fd = held.fd, openErr = fd < 0 ? errno : 0;
        file[0].fn = [fd, openErr] { return fd < 0 ? openErr : syncData(fd); };
        SyncThreads::Batch batch;
        syncThreads().start(file, batch);
        const int dirErr = syncDirectoryAfterRename(c.target);
        syncThreads().finish(batch);
        const int err = file[0].err ? file[0].err : dirErr;
        if (err != 0) {
            // The rename stands, but the disk may not have it: the run fails
            // and its input, kept, makes the output again.
            errno = err;
            trace(__LINE__, "Error - DoShadowRename(): Output Not On The Disk After Renaming Onto: ", c.target);
            return EXIT_RC_SHADOW_MOVE;
        }
    }
    c.note(JOURNAL_STATE_RENAMED);
    return 0;
}

// Adds the shadow to the end of the target with up to `attempts` tries, or
// moves it there if there is no target yet.  Every failed try leaves the
// target as it was before it.
// first: the outcome of the first try, made already (by the target's stage).
int32_t appendWithRetries(const Commit &c, int attempts, int interval, TargetWait &wait,
                          const AppendTurn *first = nullptr) {
    if (!c.shadow || !c.target) return EXIT_RC_SHADOW_MOVE;
    int raced = 0;
    for (int a = 0; a < attempts;) {
        std::optional<AppendTurn> own;
        const AppendTurn &turn = first ? *first : own.emplace(c, wait);
        const AppendTurn::Outcome outcome = first ? first->outcome : takeTurn(*own);
        first = nullptr;
        if (turn.syncFd >= 0) {
            // The target reaches the disk with the run's group.
            RunDeferral *d = outcome == AppendTurn::kAppended ? c.deferred() : nullptr;
            if (d)
                deferSync(d, turn.syncFd, c.target);
            else
                close(turn.syncFd);
        }
        switch (outcome) {
        case AppendTurn::kAppended:
            if (c.unit) {
                // The shadow stays, with where its data stands, until the
                // run's other commits are done.
                CommitUnit::Step step{CommitUnit::Step::kAppended, c.target, c.shadow, "", c.journal, c.card};
                step.dev = turn.dev;
                step.ino = turn.ino;
                step.sizeBefore = turn.sizeBefore;
                step.end = turn.end;
                c.unit->add(std::move(step));
                return 0;
            }
            // Told before the shadow goes: an append whose shadow is gone
            // and that the journal does not know done was never made whole
            // (its shadow was removed by another launcher's sweep).
            c.note(JOURNAL_STATE_APPENDED);
            unlink(c.shadow);
            return 0;
        case AppendTurn::kRefused:
            ++a;
            if (!wait.refused(c.target, a < attempts, interval)) return EXIT_RC_SHADOW_MOVE;
            continue;
        case AppendTurn::kNotRestored:
            errno = turn.err;
            return EXIT_RC_SHADOW_MOVE;
        case AppendTurn::kNoTarget: {
            renameRecorded(c);
            const Made made(c);
            const int32_t rc = renameShadow(c, true, true);
            if (rc == 0) {
                made.join(c, "");
                return 0;
            }
            // Another run made the target first: append to it.
            if (rc == kTargetExists && ++raced < 8) continue;
            break;
        }
        case AppendTurn::kNotOpened:
            errno = turn.err;
            trace(__LINE__, "Error - DoShadowRename(): In Accessing Original File: [%s] For Map: ", c.target);
            break;
        default:
            errno = turn.err;
            break;
        }
        const int err = errno;
        const bool stopped = ++a < attempts && !TargetWait::pause(interval);
        errno = err;
        if (stopped) break;
    }
    return EXIT_RC_SHADOW_MOVE;
}

// A staged run's target that is not there yet is made of the run's shadow
// by the stage, as the run's own commit would make it (renamed there and
// synced), while the stage leads the target's queue: the runs queued after
// it append to it.  false: the target is there (made by another meanwhile),
// and the run's append is led as any.
bool madeByStage(AppendQueue &q, AppendTurn &self) {
    struct stat st;
    if (lstat(self.c.target, &st) == 0 || errno != ENOENT) return false;
    renameRecorded(self.c);
    const Made made(self.c);
    const int32_t rc = renameShadow(self.c, true, true);
    if (rc == kTargetExists) return false;
    const int err = errno;
    if (rc == 0) made.join(self.c, "");
    Parked parked;
    {
        std::lock_guard<std::mutex> g(q.m);
        q.waiting.erase(std::find(q.waiting.begin(), q.waiting.end(), &self));
        self.err = err;
        self.outcome = rc == 0 ? AppendTurn::kMade : AppendTurn::kFailed;
        takeParked(self, parked);
        q.leading = false;
        q.changed.notify_all();
    }
    handBack(parked);
    return true;
}

// Renames the shadow onto the target, replacing it, with up to `attempts`
// tries; an existing target is held for the time of the rename.
int32_t replaceWithRetries(const Commit &c, int attempts, int interval) {
    TargetWait wait(c.run);
    // Before the target is held: nobody waits behind this commit for the
    // disk.
    renameRecorded(c);
    for (int a = 0; a < attempts; ++a) {
        const bool tryLeft = a + 1 < attempts;
        bool refused = false;
        {
            // A target that cannot be opened (not readable) is replaced as
            // before, unheld: the rename needs only its directory.
            TargetLock lock(c.target, O_RDONLY, &wait);
            refused = lock.refused();
            if (!refused) {
                // The target replaced is kept under a name of its own, to be
                // put back, while a later commit of the run may fail.
                std::string kept;
                bool keepFailed = false;
                if (c.unit && !lock.gone()) {
                    kept = keptName(c.shadow);
                    keepFailed = kept.empty() || !linkAnew(c.target, kept);
                    if (keepFailed) kept.clear();
                }
                const Made made(c);
                if (renameShadow(c, false, c.journaled()) == 0) {
                    made.join(c, kept, keepFailed);
                    return 0;
                }
                const int err = errno;
                if (!kept.empty()) unlink(kept.c_str());
                errno = err;
            }
        }
        // Nothing is held while waiting for the next try.
        const int err = errno;
        const bool stopped = refused ? !wait.refused(c.target, tryLeft, interval) : tryLeft && !TargetWait::pause(interval);
        errno = err;
        if (stopped) break;
    }
    return EXIT_RC_SHADOW_MOVE;
}

// Moves the card's shadow onto its target with the card's retries; 0 or
// -99998.  A commit that fails removes its shadow, whether it was to replace
// the target or to be appended to it: the target is as it was before, the
// run fails, and its input, kept, makes the same data again when it runs
// again; a shadow left behind would only hold the space a full disk lacks.
int32_t moveFailed(const Commit &c, const CARDINFO *ci, IOSLOT *slot);

int32_t moveWithRetries(IOFUNCTABLE *io, MAPSTORUN *run, int card, CARDSTATE *cs, CARDINFO *ci, IOSLOT *slot,
                        uint16_t journal, CommitUnit *unit) {
    const Commit c{io, run, cs->pszText, ci->szSource, journal, unit, card};
    const int input = (ci->bFlags & CARDFLAG_INPUT) ? 1 : 0;
    const int append = (ci->bFlags & CARDFLAG_APPEND) ? 1 : 0;
    const int attempts = (cs->nRetries > 0 ? cs->nRetries : 0) + 1;
    TargetWait wait(run);
    // An output onto a FIFO is written into it, as an append is, once a
    // reader has it: a rename would put a file in the place of the pipe its
    // reader opens.
    struct stat st;
    const bool pipe = !input && !append && stat(ci->szSource, &st) == 0 && S_ISFIFO(st.st_mode);
    const int32_t rc = !input && (append || pipe) ? appendWithRetries(c, attempts, cs->nRetryInterval, wait)
                                                  : replaceWithRetries(c, attempts, cs->nRetryInterval);
    if (rc == 0) {
        cs->bShadowMoved = 1;
        return 0;
    }
    return moveFailed(c, ci, slot);
}

// The commit c of card ci failed (errno): its shadow goes, and the run is
// told why; -99998.
int32_t moveFailed(const Commit &c, const CARDINFO *ci, IOSLOT *slot) {
    MAPSTORUN *run = c.run;
    const int card = c.card;
    const int input = (ci->bFlags & CARDFLAG_INPUT) ? 1 : 0;
    const int append = (ci->bFlags & CARDFLAG_APPEND) ? 1 : 0;
    // The target and the system's error as the card's cause.
    const int err = errno;
    c.note(JOURNAL_STATE_FAILED);
    struct stat st;
    const bool noReader = err == ENXIO && stat(ci->szSource, &st) == 0 && S_ISFIFO(st.st_mode);
    const char *why = noReader ? "it is a FIFO that no process opened for reading" : err ? std::strerror(err) : "";
    if (RunStopRequested())
        // Cut short by the stop: the run did not commit, its input is kept.
        RecordRunCause(run, card, "the launcher stopped while the commit onto %s waited", ci->szSource);
    else if (!input && (append || noReader))
        RecordRunCause(run, card, "the output cannot be %s %s%s%s", append ? "appended to" : "written into",
                       ci->szSource, err ? ": " : "", why);
    else
        RecordRunCause(run, card, "the shadow file %s cannot be moved onto %s%s%s", c.shadow, ci->szSource,
                       err ? ": " : "", why);
    unlink(c.shadow);
    setSlotText(slot, "AdptShadowRenameFail");
    trace(__LINE__, "DoCleanup- Shadow File Not Moved Onto: ", ci->szSource);
    return EXIT_RC_SHADOW_MOVE;
}

void noteShadow(IOSLOT *slot, const char *shadow) {
    struct stat st;
    if (!slot || stat(shadow, &st) != 0) return;
    slot->tStamp = st.st_mtime;
    slot->lBase = 0;
    slot->lBurstBytes = st.st_size;
}

}  // namespace

namespace quortran {

// A run's append queued to its target's stage, from the end of its commits
// to its completion: its commit (names of its own, the card's outlive the
// run's clean-up) and its turn in the target's queue.
struct StagedAppend {
    StagedAppend(IOFUNCTABLE *io, MAPSTORUN *run, int card, uint16_t journal)
        : shadow(run->pCardStates[card].pszText),
          target(run->loadOptions.pCards[card].szSource),
          unit(io, run),
          c{io, run, shadow.c_str(), target.c_str(), journal, &unit, card},
          wait(run, true),
          turn(c, wait) {
        const CARDSTATE *cs = &run->pCardStates[card];
        attempts = (cs->nRetries > 0 ? cs->nRetries : 0) + 1;
        interval = cs->nRetryInterval;
        turn.staged = turn.deferred = true;
    }
    const std::string shadow, target;
    CommitUnit unit;  // the commit once made (not an append the stage made: that is its run's)
    const Commit c;
    TargetWait wait;
    AppendTurn turn;
    IOSLOT *slot = nullptr;
    int attempts = 1, interval = 0;
    AppendQueue *q = nullptr;  // queued there, its outcome not yet taken
};

}  // namespace quortran

namespace {

// The card's commit, an append, is the last of the run's and the only one
// its journal knows, and its run defers its waits: the append can be left
// to the target's stage.  Not while a backup of the run may still be taken
// back (its commits are then to be made before the run's end says so).
bool stageable(MAPSTORUN *run, int card, uint16_t journal, bool later) {
    const CARDINFO *ci = &run->loadOptions.pCards[card];
    if (later || journal == kNoEntry || (ci->bFlags & CARDFLAG_INPUT) || !(ci->bFlags & CARDFLAG_APPEND)) return false;
    const RunDeferral *d = deferral(run);
    return d && !d->staged && journaledOutputs(run) == 1 && !backupPending(run);
}

}  // namespace

namespace quortran {

int64_t fileSize(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

void setSlotText(IOSLOT *slot, const char *key) {
    if (!slot) return;
    GetStringFromResource(0, key, slot->szStatus, IOSLOT_STATUS_LEN);
}

// The commits of the run, the last first, each while its target is still as
// the commit left it: an append's target cut back to where its data began,
// a renamed target put back (the replaced file renamed onto it again, or
// the new file removed when there was none).  What was written after the
// commit, by another run or process, stays: that commit cannot be undone
// (4159) and the output keeps the run's data.  Each one undone is told to
// the journal as failed.
void CommitUnit::undo() {
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
        const Step &s = *step;
        const Commit c{io_, run_, s.shadow.c_str(), s.target.c_str(), s.journal};
        const bool append = s.kind == Step::kAppended;
        TargetLock lock(s.target.c_str(), append ? O_RDWR | O_APPEND : O_RDONLY);
        struct stat st;
        const bool same = lock.granted() && fstat(lock.fd(), &st) == 0 && st.st_dev == s.dev &&
                          st.st_ino == s.ino && st.st_size == s.end;
        bool undone = false;
        if (append && same) {
            undone = ftruncate(lock.fd(), s.sizeBefore) == 0 && (!c.journaled() || fdatasync(lock.fd()) == 0);
        } else if (!append && same && !s.keepFailed) {
            undone = s.kept.empty() ? unlink(s.target.c_str()) == 0
                                    : rename(s.kept.c_str(), s.target.c_str()) == 0;
            if (undone && c.journaled()) syncDirectory(s.target.c_str());
        }
        const int err = errno;
        if (append) unlink(s.shadow.c_str());
        if (!s.kept.empty() && !undone) unlink(s.kept.c_str());
        if (undone) {
            c.note(JOURNAL_STATE_FAILED);
            if (run_ && run_->pCardStates && s.card >= 0) run_->pCardStates[s.card].bShadowMoved = 0;
            RunLogMsg(run_, 3132, s.target.c_str(), kSource, __LINE__);
            trace(__LINE__, "DoCleanup- Commit Undone, A Later Commit Failed: ", s.target.c_str());
        } else {
            errno = err;
            const std::string why = s.target + (same || !lock.granted() ? "" : ": written since the commit");
            RunLogMsg(run_, 4159, why.c_str(), kSource, __LINE__);
            trace(__LINE__, "DoCleanup- Commit Cannot Be Undone: ", s.target.c_str());
        }
    }
    steps_.clear();
}

void CommitUnit::finish() {
    for (const Step &s : steps_) {
        if (s.kind == Step::kRenamed && s.noteRenamed) {
            const Commit c{io_, run_, s.shadow.c_str(), s.target.c_str(), s.journal};
            c.note(JOURNAL_STATE_RENAMED);
        }
        if (s.kind == Step::kAppended) {
            const Commit c{io_, run_, s.shadow.c_str(), s.target.c_str(), s.journal};
            c.note(JOURNAL_STATE_APPENDED);
            unlink(s.shadow.c_str());
        }
        if (!s.kept.empty()) unlink(s.kept.c_str());
    }
    steps_.clear();
}

int32_t commitFileCard(IOFUNCTABLE *io, MAPSTORUN *run, int card, int32_t t, int32_t final, IOSLOT *slot,
                       CommitUnit *unit, bool later) {
    CARDSTATE *cs = &run->pCardStates[card];
    CARDINFO *ci = &run->loadOptions.pCards[card];
    if (!cs->pszText || cs->bShadowDone) return 0;
    cs->bShadowDone = 1;
    bool success = t == 0;
    if (!success && slot && slot->nStatus == 0 && cs->wScope == CARD_SCOPE_CARD) success = true;
    if (!success) {
        // A failed or stopped run never moves a shadow, whatever the card's
        // rollback setting: an output's target keeps its last complete data
        // and an input stays as it arrived (no copy is put over it).
        unlink(cs->pszText);
        return 0;
    }
    // Only the outputs of a run that succeeded tell the journal: a card's own
    // commit (card scope) says nothing of the run's outcome.
    const uint16_t journal = final && t == 0 && !cs->bInput ? cs->wJournal : kNoEntry;
    auto move = [&]() {
        // A run whose commits' waits are deferred keeps every commit undoable
        // until they are over.
        const bool deferred = journal != kNoEntry && deferral(run);
        if (stageable(run, card, journal, later)) {
            // Queued to the target's stage once the run's commits are over.
            RunDeferral *d = deferral(run);
            d->staged = new StagedAppend(io, run, card, journal);
            d->staged->slot = slot;
            cs->bShadowMoved = 1;
            return 0;
        }
        const int32_t rc = moveWithRetries(io, run, card, cs, ci, slot, journal, later || deferred ? unit : nullptr);
        if (rc == 0 && !cs->bInput) QUOR_TEST_STOP("commit.output");
        return rc;
    };
    // A shadow that cannot be reached any more (removed, or its name leads
    // nowhere now) fails the commit, named: it is not taken for an empty one.
    auto unreachable = [&]() -> int32_t {
        RecordRunCause(run, card, "the shadow file %s of %s cannot be reached: %s", cs->pszText, ci->szSource,
                       std::strerror(errno));
        return EXIT_RC_SHADOW_MOVE;
    };
    switch (cs->wOnSuccess) {
    case 1:
        noteShadow(slot, cs->pszText);
        unlink(cs->pszText);
        return 0;
    case 2: {
        noteShadow(slot, cs->pszText);
        const int64_t size = fileSize(cs->pszText);
        if (size < 0) return unreachable();
        if (size > 0) return move();
        unlink(cs->pszText);
        if (!(ci->bFlags & (CARDFLAG_INPUT | CARDFLAG_APPEND))) {
            for (int j = 0; j < run->loadOptions.nCards; ++j)
                if (j == card || std::strcmp(run->loadOptions.pCards[j].szSource, ci->szSource) == 0)
                    run->pCardStates[j].wOnSuccess = 1;
        }
        return 0;
    }
    default:
        return fileSize(cs->pszText) >= 0 ? move() : unreachable();
    }
}

void queueStaged(RunDeferral *d) {
    StagedAppend *s = d->staged;
    if (!s || s->q) return;
    const int64_t length = fileSize(s->c.shadow);
    s->turn.length = length > 0 ? length : 0;
    s->q = &stageTurn(s->turn);
    QUOR_TEST_STOP("commit.staged");
}

void settleStaged(RunDeferral *d) {
    StagedAppend *s = d->staged;
    if (!s || !s->q) return;
    {
        std::unique_lock<std::mutex> g(s->q->m);
        while (s->turn.outcome == AppendTurn::kQueued) s->q->changed.wait(g);
    }
    s->q = nullptr;
    leaveQueue(s->c.target);
    AppendTurn &turn = s->turn;
    if (turn.outcome == AppendTurn::kMade) {
        // Renamed there and on the disk: a commit of the run's, to undo
        // should another of its syncs fail.
        s->unit.handTo(d->steps);
        QUOR_TEST_STOP("commit.output");
        return;
    }
    if (turn.outcome != AppendTurn::kAppended) return;
    // As the run's own append: its target reaches the disk with the run's
    // group, and the shadow stays, with where its data stands, until then.
    if (turn.syncFd >= 0) deferSync(d, turn.syncFd, s->c.target);
    turn.syncFd = -1;
    CommitUnit::Step step{CommitUnit::Step::kAppended, s->target, s->shadow, "", s->c.journal, s->c.card};
    step.dev = turn.dev;
    step.ino = turn.ino;
    step.sizeBefore = turn.sizeBefore;
    step.end = turn.end;
    d->steps.push_back(std::move(step));
    QUOR_TEST_STOP("commit.output");
}

bool stagedHeldUp(RunDeferral *d) {
    StagedAppend *s = d->staged;
    if (!s || !s->q) return false;
    AppendTurn::Outcome o;
    {
        std::unique_lock<std::mutex> g(s->q->m);
        while (s->turn.outcome == AppendTurn::kQueued && !s->q->heldUp) s->q->changed.wait(g);
        o = s->turn.outcome;
    }
    // Still queued behind a wait for the target, or to be tried again by the
    // completion with a wait for it (no stage had it, or the card's retries).
    return o == AppendTurn::kQueued || o == AppendTurn::kUnstaged ||
           (o != AppendTurn::kAppended && o != AppendTurn::kMade && s->attempts > 1);
}

bool parkStaged(RunDeferral *d, void (*back)(RunDeferral *)) {
    StagedAppend *s = d->staged;
    if (!s || !s->q) return false;
    std::lock_guard<std::mutex> g(s->q->m);
    if (s->turn.outcome != AppendTurn::kQueued) return false;
    s->turn.back = back;
    s->turn.backRun = d;
    return true;
}

int finishStaged(RunDeferral *d, int err) {
    const std::unique_ptr<StagedAppend> s(d->staged);
    d->staged = nullptr;
    if (!s || s->turn.outcome == AppendTurn::kAppended || s->turn.outcome == AppendTurn::kMade) return err;
    const Commit &c = s->c;
    CARDSTATE *cs = &c.run->pCardStates[c.card];
    if (err != 0) {
        // Another of the run's files did not reach the disk: no append.
        c.note(JOURNAL_STATE_FAILED);
        unlink(c.shadow);
        cs->bShadowMoved = 0;
        return err;
    }
    // The tries its worker would have gone on with, here, each waiting for
    // the disk itself.
    const AppendTurn *first = s->turn.outcome == AppendTurn::kUnstaged ? nullptr : &s->turn;
    TargetWait wait(c.run, true);
    if (appendWithRetries(c, s->attempts, s->interval, wait, first) == 0) {
        // On the disk already; what undoes it stays until the run completes.
        s->unit.handTo(d->steps);
        QUOR_TEST_STOP("commit.output");
        return 0;
    }
    const int failed = errno ? errno : EIO;
    cs->bShadowMoved = 0;
    moveFailed(c, &c.run->loadOptions.pCards[c.card], s->slot);
    if (s->slot && s->slot->nStatus >= 0) s->slot->nStatus = EXIT_RC_SHADOW_MOVE;
    return failed;
}

void dropStaged(StagedAppend *s) { delete s; }

}  // namespace quortran

extern "C" {

int32_t RenameShadowFile(IOFUNCTABLE *io, MAPSTORUN *run, const char *shadow, const char *target, int input,
                         int append, int card) {
    const bool output = !input && run && run->pCardStates && card >= 0 && card < run->loadOptions.nCards;
    const Commit c{io, run, shadow, target, output ? run->pCardStates[card].wJournal : kNoEntry};
    if (input || !append) return replaceWithRetries(c, 1, 0);
    TargetWait wait(run);
    return appendWithRetries(c, 1, 0, wait);
}

int DoShadowRenamePAC(IOFUNCTABLE *io, CLEANUPENTRY *entry, int failed) {
    if (!entry) return 0;
    char *target = static_cast<char *>(entry->pAdapterData);
    char *shadow = static_cast<char *>(entry->pAdapterData2);
    const int input = (entry->dwCardOption & CARDFLAG_INPUT) ? 1 : 0;
    const int append = (entry->dwCardOption & CARDFLAG_APPEND) ? 1 : 0;
    auto move = [&]() {
        if (fileSize(shadow) < 0) return;
        if (RenameShadowFile(io, nullptr, shadow, target, input, append, -1) != 0) unlink(shadow);
    };
    if (shadow && target) {
        if (failed) {
            // As for the cards: a failed run never moves a shadow.
            unlink(shadow);
        } else if (entry->nExit == 0) {
            move();
        } else if (entry->nExit == 1) {
            unlink(shadow);
        } else if (fileSize(shadow) > 0) {
            move();
        } else {
            unlink(shadow);
        }
    }
    std::free(target);
    std::free(shadow);
    entry->pAdapterData = entry->pAdapterData2 = nullptr;
    return 0;
}

}  // extern "C"
