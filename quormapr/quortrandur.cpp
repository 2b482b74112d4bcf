// quortrandur.cpp - the threads that issue the commits' syncs, and the
// completion of journaled launcher runs whose commits are made: their waits
// for the disk taken for all the runs pending at the time at once, then,
// while the next group's are taken, what only may follow them (rundurable.h).
#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <utility>

#include "fileappend.h"
#include "quorstop.h"
#include "quortran_int.h"
#include "rundurable.h"

using namespace quortran;

namespace {

void (*gThreadInit)() = nullptr;

// The completions of one launcher, in two stages that overlap.  A run whose
// commits are made joins the queue and its worker goes on to its next run.
// The sync stage (one thread) takes every run queued (kGroupMost at most)
// as one group: it has every file and directory the group's commits changed
// synced at once, each once (a file appended to by many runs, a directory
// renamed into by many), on the group sync threads, and the group's wait is
// over when the last of them is.  Then it hands the group's runs to the
// completion threads and takes the next group at once: the runs that came
// during the last group's syncs.  The completion threads (kCompleters at
// most) complete the runs handed to them one by one, in the order handed,
// while the next group syncs.  So a run's completion always follows its own
// syncs; at a low rate a run completes at once, with nobody to wait for.
// A worker waits only when kMostPending runs are pending already (queued,
// syncing or completing), until one of them has completed.
constexpr size_t kGroupMost = 256;
constexpr long kMostPending = 512;
constexpr int kCompleters = 8;
// While runs come faster than groups sync (kGatherFrom or more were queued
// already when a group's syncs ended), the next group gathers for
// kGatherWhile before its syncs begin, or until it is full.  A group's syncs
// write the directories its runs renamed into, and where a file's first sync
// also writes its new name's directory (ext4 without a journal) each such
// write holds up the workers' creations and renames there: in a burst, groups
// of a few runs each, synced one right after the other, kept the workers
// waiting in those directories for most of the burst.  Gathering for a fixed
// while makes the groups of a burst few and large.  A run still waits at
// most about the length of one group before its own; a run that comes alone,
// or with one other, syncs at once.
constexpr size_t kGatherFrom = 2;
constexpr auto kGatherWhile = std::chrono::milliseconds(20);

// A run whose syncs are over: err and what say what kept its commits from
// the disk (0: nothing).
struct Synced {
    RunDeferral *d;
    int err;
    std::string what;
};

struct Completions {
    std::mutex m;
    std::condition_variable work;     // a run was queued
    std::condition_variable synced;   // a group's runs are ready to complete
    std::condition_variable room;     // a run completed
    std::deque<RunDeferral *> queue;  // waiting for a group
    std::deque<Synced> ready;         // synced, waiting for a completion thread
    long pending = 0;                 // queued, syncing or completing
    bool started = false;             // the sync stage's thread runs
    int completers = 0;               // completion threads started
    int idle = 0;                     // of them, waiting for a run
};

Completions &completions() {
    static auto *all = new Completions;  // never destroyed: its threads wait on it to the end
    return *all;
}

// The threads that sync the groups' files and directories: a large group of
// new files is synced faster from many threads at once.  Apart from the
// workers' own syncs (syncThreads()), which never wait behind a group's.
SyncThreads &groupSyncThreads() {
    static auto *pool = new SyncThreads(32);
    return *pool;
}

thread_local RunDeferral *tDeferral = nullptr;

void closeAll(RunDeferral *d) {
    for (int fd : d->fds) close(fd);
    d->fds.clear();
}

// The run's commits finished (err 0) or undone, then its completion.
void completeRun(RunDeferral *d, int err, std::string what) {
#ifdef QUOR_TEST_STOPS
    // The test build holds the first run's completion for the seconds
    // QUOR_TEST_WAIT gives "commit.completing", as a slow deletion would.
    static std::atomic<bool> held{false};
    if (const unsigned hold = QUOR_TEST_SECONDS("commit.completing", 0))
        if (!held.exchange(true)) sleep(hold);
#endif
    if (d->staged) {
        // An append the target's stage could not make fails the run as its
        // own commit would: its cause is told already.
        const int e = finishStaged(d, err);
        if (e != err) what.clear();
        err = e;
    }
    closeAll(d);
    {
        CommitUnit unit(d->io, d->run);
        unit.adopt(std::move(d->steps));
        if (err == 0)
            unit.finish();
        else
            unit.undo();
    }
    auto done = std::move(d->done);
    delete d;
    if (done) done(err, what);
}

// The group's files and directories synced, each once; err[i] and what[i]
// then say what kept run i's commits from the disk (0: nothing).
void syncGroup(const std::vector<RunDeferral *> &group, std::vector<int> &err, std::vector<std::string> &what) {
    std::vector<SyncJob> jobs;
    std::vector<std::string> about;
    std::map<std::pair<dev_t, ino_t>, size_t> files;
    std::map<std::string, size_t> dirs;
    std::vector<std::vector<size_t>> needs(group.size());
    for (size_t i = 0; i < group.size(); ++i) {
        RunDeferral *d = group[i];
        settleStaged(d);
        for (size_t k = 0; k < d->fds.size(); ++k) {
            struct stat st;
            if (fstat(d->fds[k], &st) != 0) {
                if (err[i] == 0) {
                    err[i] = errno;
                    what[i] = d->names[k];
                }
                continue;
            }
            const auto key = std::make_pair(st.st_dev, st.st_ino);
            auto it = files.find(key);
            if (it == files.end()) {
                const int fd = d->fds[k];
                jobs.push_back(SyncJob{[fd] { return syncData(fd); }});
                about.push_back(d->names[k]);
                it = files.emplace(key, jobs.size() - 1).first;
            }
            needs[i].push_back(it->second);
        }
        for (const std::string &dir : d->dirs) {
            auto it = dirs.find(dir);
            if (it == dirs.end()) {
                const std::string inside = dir + "/.";
                jobs.push_back(SyncJob{[inside] { return syncDirectory(inside.c_str()); }});
                about.push_back(dir);
                it = dirs.emplace(dir, jobs.size() - 1).first;
            }
            needs[i].push_back(it->second);
        }
    }
    groupSyncThreads().run(jobs);
#ifdef QUOR_TEST_STOPS
    // The test build fails every sync of the n-th group (QUOR_TEST_WAIT
    // "commit.syncfail=<n>"), as a disk that reports an error would.
    static std::atomic<unsigned> groups{0};
    if (QUOR_TEST_SECONDS("commit.syncfail", 0) == ++groups)
        for (SyncJob &job : jobs) job.err = EIO;
#endif
    for (size_t i = 0; i < group.size(); ++i)
        for (size_t j : needs[i])
            if (err[i] == 0 && jobs[j].err != 0) {
                err[i] = jobs[j].err;
                what[i] = about[j];
            }
}

// The group's syncs, in the order of the runs: what kept each run's
// commits from the disk.
std::vector<Synced> syncedGroup(const std::vector<RunDeferral *> &group) {
    QUOR_TEST_STOP("commit.pending");
#ifdef QUOR_TEST_STOPS
    // The test build holds a group for the seconds QUOR_TEST_WAIT gives
    // "commit.pending", as a slow disk would.
    if (const unsigned hold = QUOR_TEST_SECONDS("commit.pending", 0)) sleep(hold);
    // And only the first group for those it gives "commit.firstgroup".
    static std::atomic<bool> firstHeld{false};
    if (const unsigned hold = QUOR_TEST_SECONDS("commit.firstgroup", 0))
        if (!firstHeld.exchange(true)) sleep(hold);
#endif
    std::vector<int> err(group.size(), 0);
    std::vector<std::string> what(group.size());
    syncGroup(group, err, what);
    std::vector<Synced> out;
    out.reserve(group.size());
    for (size_t i = 0; i < group.size(); ++i) out.push_back(Synced{group[i], err[i], std::move(what[i])});
    return out;
}

// The first ready run completes (c.m released meanwhile), and makes room.
void completeNext(Completions &c, std::unique_lock<std::mutex> &g) {
    Synced s = std::move(c.ready.front());
    c.ready.pop_front();
    g.unlock();
    completeRun(s.d, s.err, std::move(s.what));
    g.lock();
    --c.pending;
    c.room.notify_one();
}

void *completer(void *) {
    if (gThreadInit) gThreadInit();
    Completions &c = completions();
    std::unique_lock<std::mutex> g(c.m);
    // Counted among the idle from its start (handOn).
    for (;;) {
        while (c.ready.empty()) c.synced.wait(g);
        --c.idle;
        completeNext(c, g);
        ++c.idle;
    }
    return nullptr;
}

// The group's runs go to the completion threads, a thread started for each
// run beyond those waiting (kCompleters at most).  Without any completion
// thread the sync stage completes them itself.  Under c.m.
void handOn(Completions &c, std::vector<Synced> &runs, std::unique_lock<std::mutex> &g) {
    for (Synced &s : runs) c.ready.push_back(std::move(s));
    while (c.completers < kCompleters && static_cast<size_t>(c.idle) < c.ready.size()) {
        pthread_t t;
        if (pthread_create(&t, nullptr, completer, nullptr) != 0) break;
        pthread_detach(t);
        ++c.completers;
        ++c.idle;  // counts as waiting until it takes its first run
    }
    if (c.completers > 0) {
        c.synced.notify_all();
        return;
    }
    while (!c.ready.empty()) completeNext(c, g);
}

// A run whose staged append the completion is to try again with waits for
// its target (stagedHeldUp, not parked there) syncs and completes on a
// thread of its own: its retries hold up no group and no completion thread.
void *completeAlone(void *arg) {
    if (gThreadInit) gThreadInit();
    std::vector<Synced> alone = syncedGroup({static_cast<RunDeferral *>(arg)});
    completeRun(alone[0].d, alone[0].err, std::move(alone[0].what));
    Completions &c = completions();
    std::lock_guard<std::mutex> g(c.m);
    --c.pending;
    c.room.notify_one();
    return nullptr;
}

// A held-up run parked at its target is queued again once its append's
// outcome is known: it syncs and completes with the next group.
void backFromTarget(RunDeferral *d) {
    Completions &c = completions();
    std::lock_guard<std::mutex> g(c.m);
    c.queue.push_back(d);
    c.work.notify_one();
}

// A held-up run still queued at its target waits there, parked, with the
// runs queued with it, and comes back once its outcome is known; one that
// the completion is to try again with waits has a thread of its own.
// false: the run stays in its group (not held up, or no thread to be had).
bool leftAlone(RunDeferral *d) {
    if (!stagedHeldUp(d)) return false;
    if (parkStaged(d, backFromTarget)) return true;
    pthread_t t;
    if (pthread_create(&t, nullptr, completeAlone, d) != 0) return false;
    pthread_detach(t);
    return true;
}

void *syncStage(void *) {
    if (gThreadInit) gThreadInit();
    Completions &c = completions();
    std::unique_lock<std::mutex> g(c.m);
    bool gather = false;  // runs came faster than the last group synced
    for (;;) {
        while (c.queue.empty()) c.work.wait(g);
        if (gather) {
            const auto until = std::chrono::steady_clock::now() + kGatherWhile;
            while (c.queue.size() < kGroupMost && c.work.wait_until(g, until) != std::cv_status::timeout) {
            }
        }
        std::vector<RunDeferral *> group;
        while (!c.queue.empty() && group.size() < kGroupMost) {
            group.push_back(c.queue.front());
            c.queue.pop_front();
        }
        g.unlock();
        group.erase(std::remove_if(group.begin(), group.end(), leftAlone), group.end());
        if (group.empty()) {
            g.lock();
            continue;
        }
        std::vector<Synced> runs = syncedGroup(group);
        g.lock();
        gather = c.queue.size() >= kGatherFrom;
        handOn(c, runs, g);
    }
    return nullptr;
}

}  // namespace

namespace quortran {

void SyncThreads::start(std::vector<SyncJob> &jobs, Batch &batch) {
    std::lock_guard<std::mutex> g(m_);
    batch.left += jobs.size();
    for (SyncJob &job : jobs) queue_.push_back(Item{&job, &batch});
    while (started_ < most_ - 1 && started_ < static_cast<int>(queue_.size())) {
        pthread_t t;
        if (pthread_create(&t, nullptr, helper, this) != 0) break;
        pthread_detach(t);
        ++started_;
    }
    work_.notify_all();
}

void SyncThreads::finish(Batch &batch) {
    std::unique_lock<std::mutex> g(m_);
    while (batch.left > 0)
        if (!takeOne(g)) batch.done.wait(g);
}

// Runs the next queued job, if any (the lock released meanwhile).
bool SyncThreads::takeOne(std::unique_lock<std::mutex> &g) {
    if (queue_.empty()) return false;
    const Item item = queue_.front();
    queue_.pop_front();
    g.unlock();
    item.job->err = item.job->fn();
    g.lock();
    if (--item.batch->left == 0) item.batch->done.notify_all();
    return true;
}

void *SyncThreads::helper(void *self) {
    if (gThreadInit) gThreadInit();
    auto *pool = static_cast<SyncThreads *>(self);
    std::unique_lock<std::mutex> g(pool->m_);
    for (;;)
        if (!pool->takeOne(g)) pool->work_.wait(g);
    return nullptr;
}

SyncThreads &syncThreads() {
    static auto *pool = new SyncThreads(8);  // never destroyed: its threads wait on it to the end
    return *pool;
}

void runThreadInit() {
    if (gThreadInit) gThreadInit();
}

RunDeferral *deferral(const MAPSTORUN *run) { return tDeferral && run && tDeferral->run == run ? tDeferral : nullptr; }

void deferSync(RunDeferral *d, int fd, const std::string &name) {
    d->fds.push_back(fd);
    d->names.push_back(name);
}

void deferDirectoryOf(RunDeferral *d, const char *path) {
    const std::string dir = directoryOf(path);
    for (const std::string &known : d->dirs)
        if (known == dir) return;
    d->dirs.push_back(dir);
}

}  // namespace quortran

namespace rundurable {

void deferBegin(IOFUNCTABLE *io, MAPSTORUN *run) {
    if (tDeferral) dropStaged(tDeferral->staged);
    delete tDeferral;
    tDeferral = new RunDeferral{io, run, {}, {}, {}, {}, {}, nullptr};
}

Pending *deferEnd() {
    RunDeferral *d = tDeferral;
    tDeferral = nullptr;
    if (!d) return nullptr;
    queueStaged(d);
    if (d->fds.empty() && d->dirs.empty() && !d->staged) {
        // Nothing to wait for: the commits finish now.
        completeRun(d, 0, {});
        return nullptr;
    }
    return d;
}

void complete(Pending *p, std::function<void(int, const std::string &)> done) {
    p->done = std::move(done);
    Completions &c = completions();
    std::unique_lock<std::mutex> g(c.m);
    while (c.pending >= kMostPending) c.room.wait(g);
    if (!c.started) {
        pthread_t t;
        c.started = pthread_create(&t, nullptr, syncStage, nullptr) == 0;
        if (c.started) pthread_detach(t);
    }
    if (!c.started) {
        // No thread for the completions: the run completes on its own.
        g.unlock();
        std::vector<Synced> alone = syncedGroup({p});
        completeRun(alone[0].d, alone[0].err, alone[0].what);
        return;
    }
    c.queue.push_back(p);
    ++c.pending;
    c.work.notify_one();
}

long pending() {
    Completions &c = completions();
    std::lock_guard<std::mutex> g(c.m);
    return c.pending;
}

void setThreadInit(void (*init)()) { gThreadInit = init; }

}  // namespace rundurable
