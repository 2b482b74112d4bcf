// The engine's worker pool: jobs dispatched, ended and collected through
// the three I/O-table slots, the pool's growth, the ids it refuses, and the
// engine handing its validation to the pool on sixteen runs at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "maprunfixture.h"
#include "quorpapi.h"
#include "quorvthr.h"

using namespace maprun;

namespace {

// Exercises ThreadStart, ThreadEnd and ThreadsWait on a pool record that the test itself owns.
// Pool publishes the record through the globals prvt and bvthreadAlive, so one Pool can be in
// place at a time, and its destructor brings the workers home. Job lets a test hold a worker busy:
// start(), running(), finish(), then ThreadsWait to collect the id. ValidatedRuns loads one map
// set and runs it with and without a Pool, comparing codes and output.
[[maybe_unused]] auto *const gEnvironment = ::testing::AddGlobalTestEnvironment(new MapRunEnvironment);


// A pool record as a library supplies it, with a shutdown that waits until
// every worker has left before its slots go.
struct Pool {
    ENGINETHREADPOOL pool{};
    // With capacity 0 there is no slot array, and the first ThreadStart has to create it. A
    // nonzero capacity supplies zeroed slots, so a test can choose how full the pool is.
    explicit Pool(int capacity = 0, bool alive = true) {
        vpiCriticalSectionInitialize(&pool.lock, 0);
        if (capacity) {
            pool.pSlots = static_cast<ENGINETHREADSLOT *>(std::calloc(static_cast<size_t>(capacity), sizeof(ENGINETHREADSLOT)));
            pool.nCapacity = capacity;
        }
        __atomic_store_n(&bvthreadAlive, alive ? 1 : 0, __ATOMIC_RELEASE);
        // The pointer is published last, with release order, so a thread that loads it with
        // acquire order sees the lock and slots ready.
        __atomic_store_n(&prvt, &pool, __ATOMIC_RELEASE);
    }
    ~Pool() {
        // The flag must drop before the start events are set. In the other order a worker could
        // wake, still read 1 and wait again.
        __atomic_store_n(&bvthreadAlive, 0, __ATOMIC_RELEASE);
        vpiCriticalSectionEnter(&pool.lock);
        const int used = pool.nUsed;
        for (int i = 0; i < used; ++i) vpiEventSet(pool.pSlots[i].hStart);
        vpiCriticalSectionLeave(&pool.lock);
        // Workers still use their slots and events until bStarted is 0. The lock is already
        // released here, so a worker that needs it on its way out can get it.
        EXPECT_TRUE(waitUntil([&] {
            for (int i = 0; i < used; ++i)
                if (__atomic_load_n(&pool.pSlots[i].bStarted, __ATOMIC_ACQUIRE)) return false;
            return true;
        })) << "a worker did not leave";
        for (int i = 0; i < used; ++i) {
            vpiEventDestroy(pool.pSlots[i].hStart);
            vpiEventDestroy(pool.pSlots[i].hDone);
        }
        // The global is cleared before the slots are freed, so it does not point at a dead record,
        // and a test without a pool finds it null.
        __atomic_store_n(&prvt, static_cast<ENGINETHREADPOOL *>(nullptr), __ATOMIC_RELEASE);
        std::free(pool.pSlots);
        vpiCriticalSectionDestroy(&pool.lock);
    }
    int used() {
        vpiCriticalSectionEnter(&pool.lock);
        const int n = pool.nUsed;
        vpiCriticalSectionLeave(&pool.lock);
        return n;
    }
    int capacity() {
        vpiCriticalSectionEnter(&pool.lock);
        const int n = pool.nCapacity;
        vpiCriticalSectionLeave(&pool.lock);
        return n;
    }
};

// A job that runs until it is released, then ends itself.
struct Job {
    // Guards the fields below, which the test thread and the worker share.
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    bool ran = false;
    int32_t id = 0;
    std::thread::id thread;
    // Runs on a worker. It may begin before ThreadStart has returned the id to start(), so it
    // waits for the id as well as for the release; ThreadEnd needs both settled.
    static void *routine(void *argument) {
        auto *job = static_cast<Job *>(argument);
        int32_t id;
        {
            std::unique_lock<std::mutex> g(job->lock);
            job->ran = true;
            job->thread = std::this_thread::get_id();
            job->changed.notify_all();
            job->changed.wait(g, [job] { return job->release && job->id != 0; });
            id = job->id;
        }
        // Called with the lock dropped and from a local copy of the id: once the job has ended,
        // the waiting test may destroy the Job, so nothing of it is touched after this point.
        ThreadEnd(nullptr, id);
        return nullptr;
    }
    int32_t start() {
        const int32_t got = ThreadStart(nullptr, routine, this);
        // Taken only after ThreadStart, since the worker may already be inside routine with this
        // lock. A refused job leaves id at 0.
        std::lock_guard<std::mutex> g(lock);
        id = got;
        changed.notify_all();
        return got;
    }
    void finish() {
        std::lock_guard<std::mutex> g(lock);
        release = true;
        changed.notify_all();
    }
    bool running() {
        std::unique_lock<std::mutex> g(lock);
        // The limit turns a job that is not picked up into a failed check instead of a hanging
        // test.
        return changed.wait_for(g, std::chrono::seconds(30), [this] { return ran; });
    }
};

TEST(EngineThreads, WithoutAPoolNoJobIsTakenAndNoIdIsKnown) {
    // A Pool left in place by an earlier test would make the refusals below meaningless.
    ASSERT_EQ(__atomic_load_n(&prvt, __ATOMIC_ACQUIRE), nullptr);
    Job job;
    EXPECT_EQ(ThreadStart(nullptr, Job::routine, &job), 0);
    EXPECT_EQ(ThreadEnd(nullptr, 1), 0);
    int32_t ids[] = {1};
    EXPECT_EQ(ThreadsWait(nullptr, ids, 1), 0);
    // An empty list has nothing to wait for and succeeds even without a pool.
    EXPECT_EQ(ThreadsWait(nullptr, ids, 0), 1);
    EXPECT_EQ(InitVThreadStuff(), 1);
    TerminateVThreadStuff();
}

TEST(EngineThreads, AJobEndsAndItsSlotTakesTheNextJob) {
    // Declared before the jobs and so destroyed after them. Each started job must therefore be
    // collected before the test ends.
    Pool p;
    Job first;
    const int32_t id = first.start();
    ASSERT_EQ(id, 1);
    ASSERT_TRUE(first.running());
    EXPECT_NE(first.thread, std::this_thread::get_id());
    first.finish();
    int32_t ids[] = {id, id};
    EXPECT_EQ(ThreadsWait(nullptr, ids, 2), 1) << "a job listed twice is waited for once";
    Job second;
    EXPECT_EQ(second.start(), 1) << "the collected slot is free again";
    ASSERT_TRUE(second.running());
    second.finish();
    EXPECT_EQ(ThreadsWait(nullptr, &ids[0], 1), 1);
    // nUsed counts the slots set up so far, not the busy ones: it stays 1 after both jobs are
    // collected.
    EXPECT_EQ(p.used(), 1);
}

TEST(EngineThreads, IdsOutsideThePoolAreRefusedAtOnce) {
    Pool p;
    Job job;
    const int32_t id = job.start();
    ASSERT_EQ(id, 1);
    for (int32_t bad : {0, -1, 2, 99}) {
        int32_t ids[] = {id, bad};
        // The valid id comes first and its job is still running. If the list were not checked
        // before waiting, this call would hang, because finish() comes only after the loop.
        EXPECT_EQ(ThreadsWait(nullptr, ids, 2), 0) << bad;
        EXPECT_EQ(ThreadEnd(nullptr, bad), 0) << bad;
    }
    job.finish();
    int32_t ids[] = {id};
    EXPECT_EQ(ThreadsWait(nullptr, ids, 1), 1);
}

TEST(EngineThreads, WithoutLiveWorkersAFullPoolTakesNoJobAndLeavesItsLockFree) {
    Pool p;
    Job busy;
    ASSERT_EQ(busy.start(), 1);
    ASSERT_TRUE(busy.running());
    // The only slot is busy, so the next job would need a new worker, which is not created while
    // this flag is 0.
    __atomic_store_n(&bvthreadAlive, 0, __ATOMIC_RELEASE);
    Job refused;
    EXPECT_EQ(ThreadStart(nullptr, Job::routine, &refused), 0);
    std::atomic<bool> entered{false};
    // Tried from a second thread, because a lock that its owner may enter again would hide one
    // left held by this thread.
    std::thread other([&] {
        entered = vpiCriticalSectionEnter(&p.pool.lock) == VPI_OK;
        vpiCriticalSectionLeave(&p.pool.lock);
    });
    other.join();
    EXPECT_TRUE(entered);
    EXPECT_EQ(p.used(), 1);
    // Raised again before the busy job is released, so that it ends and is collected with the
    // workers alive.
    __atomic_store_n(&bvthreadAlive, 1, __ATOMIC_RELEASE);
    busy.finish();
    int32_t ids[] = {1};
    EXPECT_EQ(ThreadsWait(nullptr, ids, 1), 1);
}

TEST(EngineThreads, AFourthJobOnThreeBusySlotsOfFourGrowsThePoolBy20) {
    Pool p(4);
    Job jobs[4];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(jobs[i].start(), i + 1);
        ASSERT_TRUE(jobs[i].running());
    }
    EXPECT_EQ(p.capacity(), 4);
    EXPECT_EQ(jobs[3].start(), 4);
    // The pool grows while one slot is still free: the fourth job takes slot 4 and the capacity
    // goes from 4 to 4 + 20 = 24.
    EXPECT_EQ(p.capacity(), 24);
    EXPECT_EQ(p.used(), 4);
    ASSERT_TRUE(jobs[3].running());
    int32_t ids[4];
    for (int i = 0; i < 4; ++i) {
        // Jobs 1 to 3 began before the growth, so ending them now shows that their ids stay valid
        // across it.
        jobs[i].finish();
        ids[i] = i + 1;
    }
    EXPECT_EQ(ThreadsWait(nullptr, ids, 4), 1);
}

// A map whose records are checked on the engine's workers.  Its runs keep
// their work files in memory: runs of one map set side by side in one
// directory would otherwise share (and lock each other out of) the map's
// named work files.
const char *kValidatedMap =
    "map \"checked\"\n"
    "validation threads\n"
    "option workfiletype 2\n"
    "input 1 \"Orders\" file \"orders.txt\"\n"
    "  fields 3\n"
    "end\n"
    "output 1 \"Report\" file \"report.txt\"\n"
    "  record $1 + \"=\" + $3\n"
    "end\n";

struct ValidatedRuns : ::testing::Test {
    MapDir maps;
    // A member, so that the compiled map outlives the set loaded from it.
    std::string bytes;
    RUNMAPINSTANCE *set = nullptr;
    EXEOPTS *exe = nullptr;
    CARDINFO *cards = nullptr;
    uint16_t count = 0;
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(vorn::CompileSource(kValidatedMap, bytes, error)) << error;
        ASSERT_EQ(InitPAPI(nullptr), 0);
        uint16_t status = 0;
        set = LoadMapSet(maps.dir.c_str(), &exe, &cards, &count, &status, bytes.data(),
                         static_cast<uint32_t>(bytes.size()));
        ASSERT_NE(set, nullptr) << status;
    }
    void TearDown() override {
        FreeMapSet(set, exe);
        ExitPAPI();
    }
    // One run with the records of run r; the code and what came back.
    uint16_t run(int r, int records, int badRecord, std::string *result) {
        // Record 5 of run 0 is "r0n5|x|5" and comes out as "r0n5=5". The run number in the key
        // would expose records mixed up between runs. A badRecord of -1 matches no index.
        std::string data, expected;
        for (int i = 0; i < records; ++i) {
            const std::string key = "r" + std::to_string(r) + "n" + std::to_string(i);
            data += i == badRecord ? key + "|only two\n" : key + "|x|" + std::to_string(i) + "\n";
            expected += key + "=" + std::to_string(i) + "\n";
        }
        // Points into data without copying, so data must live until RunMapSet has returned.
        ECHODATAENTRY in{data.data(), static_cast<uint32_t>(data.size()), 1, 0};
        ECHODATAENTRY out{nullptr, 0, 1, 0};
        ECHODATA inputs{nullptr, &in, 1, {}};
        ECHODATA outputs{nullptr, &out, 1, {}};
        char message[100];
        const uint16_t rc = RunMapSet(set, exe, cards, count, &inputs, &outputs, message, sizeof message);
        // Copied before FreeEchoData releases the output; a run that produced none compares as an
        // empty string.
        const std::string got = out.pData ? std::string(out.pData, out.dwLength) : std::string();
        *result = got == expected ? "ok" : "output differs: " + got.substr(0, 80);
        FreeEchoData(&outputs);
        return rc;
    }
};

TEST_F(ValidatedRuns, SixteenRunsAtOnceValidateOnThePoolsWorkers) {
    Pool p;
    constexpr int kRuns = 16, kRecords = 1000;
    // Sized in advance, so each thread writes only its own element and no lock is needed. The
    // 0xFFFF keeps an element that was not written from passing as success.
    std::vector<uint16_t> codes(kRuns, 0xFFFF);
    std::vector<std::string> results(kRuns);
    std::vector<std::thread> threads;
    for (int r = 0; r < kRuns; ++r)
        threads.emplace_back([&, r] { codes[r] = run(r, kRecords, r == 7 ? 613 : -1, &results[r]); });
    for (auto &t : threads) t.join();
    for (int r = 0; r < kRuns; ++r) {
        // Only this run may fail. The other fifteen share the same map set and must still return 0
        // with their full output.
        if (r == 7) {
            EXPECT_EQ(codes[r], 8) << "record 614 of run 7 has two fields";
            continue;
        }
        EXPECT_EQ(codes[r], 0) << r;
        EXPECT_EQ(results[r], "ok") << r;
    }
    EXPECT_GT(p.used(), 0) << "the engine handed its validation to the pool";
}

TEST_F(ValidatedRuns, WithoutAPoolTheEngineValidatesOnItsOwnThread) {
    std::string result;
    EXPECT_EQ(run(0, 300, -1, &result), 0);
    EXPECT_EQ(result, "ok");
    // Index 299 is the last of 300 records, so the check has to reach the end of the input to
    // return 8.
    EXPECT_EQ(run(1, 300, 299, &result), 8);
}

}  // namespace
