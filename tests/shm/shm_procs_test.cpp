// Registry and file-access control across real processes: each test has its
// own temporary directory and its own shm_helper processes, and ends with no
// segment and no semaphore left (checked in TearDown).
#include "quorshm.h"
#include "shm_procs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <signal.h>
#include <spawn.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Field of a record file as the format gives it: "%d", NUL, NUL padding.
std::vector<unsigned char> numField(long v, std::size_t width)
{
    std::vector<unsigned char> f(width, 0);
    std::string t = std::to_string(v);
    std::memcpy(f.data(), t.data(), t.size());
    return f;
}

// The 30 bytes of a ShmRecord, built from the format, not from the codec.
std::vector<unsigned char> shmRecordBytes(char flag, int value, long uid, long id)
{
    std::vector<unsigned char> b(30, 0);
    b[0] = static_cast<unsigned char>(flag);
    b[2] = '|';
    auto v = numField(value, 2);
    std::copy(v.begin(), v.end(), b.begin() + 3);
    b[5] = '|';
    auto u = numField(uid, 11);
    std::copy(u.begin(), u.end(), b.begin() + 6);
    b[17] = '|';
    auto s = numField(id, 11);
    std::copy(s.begin(), s.end(), b.begin() + 18);
    b[29] = '\n';
    return b;
}

std::vector<unsigned char> pidRecordBytes(long uid, long pid)
{
    std::vector<unsigned char> b(24, 0);
    auto u = numField(uid, 11);
    std::copy(u.begin(), u.end(), b.begin());
    b[11] = '|';
    auto p = numField(pid, 11);
    std::copy(p.begin(), p.end(), b.begin() + 12);
    b[23] = '\n';
    return b;
}

// The segment id recorded in .quorShm (the number at byte 18).
int recordedId(const std::string &dir)
{
    auto b = readFileBytes(dir + "/.quorShm");
    if (b.size() < 30)
        return -2;
    return std::atoi(reinterpret_cast<const char *>(b.data() + 18));
}

int32_t i32(const std::vector<unsigned char> &b, std::size_t off)
{
    int32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

uint64_t u64(const std::vector<unsigned char> &b, std::size_t off)
{
    uint64_t v;
    std::memcpy(&v, b.data() + off, 8);
    return v;
}

// A copy of a whole segment, read by the test itself.
std::vector<unsigned char> segmentBytes(int id)
{
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0)
        return {};
    void *p = shmat(id, nullptr, SHM_RDONLY);
    if (p == reinterpret_cast<void *>(-1))
        return {};
    std::vector<unsigned char> out(static_cast<const unsigned char *>(p),
                                   static_cast<const unsigned char *>(p) + ds.shm_segsz);
    shmdt(p);
    return out;
}

// Exists and is not marked for removal (a removed segment lives on until
// the processes still attached to it detach).
bool segmentExists(int id)
{
    struct shmid_ds ds;
    return shmctl(id, IPC_STAT, &ds) == 0 && (ds.shm_perm.mode & SHM_DEST) == 0;
}

// A field of the control block (the last 128 bytes) of a segment's bytes.
int32_t controlI32(const std::vector<unsigned char> &seg, std::size_t off)
{
    return seg.size() < 128 ? -99 : i32(seg, seg.size() - 128 + off);
}

// Removals left pending in a segment's bytes: the control block's and the
// stripes' intents that are set.
int pendingIntents(const std::vector<unsigned char> &seg)
{
    if (seg.size() < 128 + 16 * 128)
        return -99;
    int n = controlI32(seg, 28) != 0;
    for (std::size_t s = 0; s < 16; ++s)
        n += i32(seg, seg.size() - 128 - 16 * 128 + 128 * s + 72) != 0;
    return n;
}

// "id P pids F files" of a helper's state command.
struct State {
    int id = -2, pidCap = 0, pids = 0, fileCap = 0, files = 0;
};
State stateOf(ShmHelper &h)
{
    State s;
    std::sscanf(h.cmd("state").c_str(), "%d %d %d %d %d", &s.id, &s.pidCap, &s.pids, &s.fileCap, &s.files);
    return s;
}

// A live process that is not a participant (/bin/sleep), ended with the test.
class Sleeper {
  public:
    Sleeper()
    {
        char prog[] = "/bin/sleep";
        char arg[] = "300";
        char *argv[] = {prog, arg, nullptr};
        if (posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, nullptr) != 0)
            pid_ = -1;
    }
    ~Sleeper() { end(); }
    pid_t pid() const { return pid_; }
    void end()
    {
        if (pid_ > 0 && kill(pid_, SIGKILL) == 0)
            waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

class Registry : public ::testing::Test {
  protected:
    ShmTestDir dir;
    std::vector<std::unique_ptr<ShmHelper>> helpers;

    ShmHelper &start(int uid = -1, bool trace = false)
    {
        helpers.push_back(std::make_unique<ShmHelper>(dir.path(), uid, trace));
        EXPECT_TRUE(helpers.back()->running());
        return *helpers.back();
    }
    std::string path(const std::string &name) const { return dir.file(name); }
    // A joined participant that holds name exclusively (its slot 0).
    ShmHelper &startWriter(const std::string &name)
    {
        touch(name);
        ShmHelper &h = start();
        EXPECT_EQ(h.rc("join"), 0);
        EXPECT_EQ(h.rc("open w " + path(name)), 0);
        EXPECT_EQ(h.fac(0, QUOR_FAC_EXCLUSIVE), QUOR_FAC_GRANTED);
        return h;
    }
    void touch(const std::string &name) const
    {
        int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    // Every participant ends; then a new first join removes the retired
    // segments ids, since none of their processes lives any more.
    void expectRetiredGoneAtNextFirstJoin(const std::vector<int> &ids)
    {
        for (auto &h : helpers)
            h->quit();
        ShmHelper &h = start();
        ASSERT_EQ(h.rc("join"), 0);
        for (int id : ids)
            EXPECT_FALSE(segmentExists(id)) << "retired segment " << id << " removed by the next first join";
        ASSERT_EQ(h.rc("leave"), 0);
    }
    void TearDown() override
    {
        // Latest first: the first helper (this user) closes the semaphore
        // set last and so removes it.
        for (auto it = helpers.rbegin(); it != helpers.rend(); ++it)
            (*it)->quit();
        EXPECT_EQ(shmLeftovers(dir.path()), "") << "System V objects left behind";
        if (dir.collisions() > 0)
            RecordProperty("ftok_key_collisions", dir.collisions());
    }
};

const uid_t kUid = geteuid();

TEST_F(Registry, JoinAndLeaveWriteRecordFilesAndSegmentByteForByte)
{
    ShmHelper &a = start();
    ASSERT_EQ(a.rc("join"), 0);
    const int id = recordedId(dir.path());
    ASSERT_GE(id, 0);
    EXPECT_EQ(readFileBytes(path(".quorShm")), shmRecordBytes('N', 0, kUid, id));
    EXPECT_EQ(readFileBytes(path(".quorPid")), pidRecordBytes(kUid, a.pid()));

    // The lists, to the next 128 bytes; 16 stripe records of 128 bytes; the
    // control block.
    const std::size_t stripes = 17536, ctl = stripes + 16 * 128;
    auto seg = segmentBytes(id);
    ASSERT_EQ(seg.size(), ctl + 128u) << "the lists, the stripes and the control block behind them";
    EXPECT_EQ(std::memcmp(seg.data(), "SHM_GUARD_ZONE_", 16), 0);
    EXPECT_EQ(std::memcmp(seg.data() + 17440, "SHM_GUARD_ZONE_", 16), 0);
    EXPECT_EQ(i32(seg, 16), 256);
    EXPECT_EQ(i32(seg, 20), 1);
    EXPECT_EQ(i32(seg, 24), a.pid());
    EXPECT_EQ(i32(seg, 28), 0);
    EXPECT_EQ(i32(seg, 1048), 512);
    EXPECT_EQ(i32(seg, 1052), 0);
    struct stat dirSt;
    ASSERT_EQ(stat(dir.path().c_str(), &dirSt), 0);
    EXPECT_EQ(std::memcmp(seg.data() + ctl, "QUORCTL", 8), 0);
    EXPECT_EQ(i32(seg, ctl + 8), 2) << "layout version";
    EXPECT_EQ(i32(seg, ctl + 12), 0) << "state: current";
    EXPECT_EQ(i32(seg, ctl + 16), -1) << "no successor";
    EXPECT_EQ(i32(seg, ctl + 20), -1) << "nothing being built";
    EXPECT_EQ(i32(seg, ctl + 28), 0) << "no intent";
    EXPECT_EQ(u64(seg, ctl + 40), static_cast<uint64_t>(dirSt.st_dev)) << "the registry of this directory";
    EXPECT_EQ(u64(seg, ctl + 48), static_cast<uint64_t>(dirSt.st_ino));
    for (int s = 0; s < 16; ++s)
        EXPECT_EQ(i32(seg, stripes + 128 * s + 68), 0) << "stripe " << s << " empty";

    touch("data");
    ASSERT_EQ(a.rc("open r " + path("data")), 0);
    ASSERT_EQ(a.fac(0, QUOR_FAC_SHARED), QUOR_FAC_GRANTED);
    struct stat st;
    ASSERT_EQ(stat(path("data").c_str(), &st), 0);
    seg = segmentBytes(id);
    // The entry opens the places of its file's stripe (32 of the 512), and
    // the stripe counts it.
    const int s = quorShmStripeOf(st.st_dev, st.st_ino);
    const std::size_t e = 1056 + 32 * 32 * static_cast<std::size_t>(s);
    EXPECT_EQ(i32(seg, 1052), 0) << "the stripes count the entries";
    EXPECT_EQ(i32(seg, stripes + 128 * s + 68), 1);
    EXPECT_EQ(i32(seg, e + 0), a.pid());
    EXPECT_EQ(i32(seg, e + 4), 0);
    EXPECT_EQ(u64(seg, e + 8), static_cast<uint64_t>(st.st_dev));
    EXPECT_EQ(u64(seg, e + 16), static_cast<uint64_t>(st.st_ino));
    EXPECT_EQ(i32(seg, e + 24), 1);
    EXPECT_EQ(i32(seg, e + 28), 1);
    EXPECT_EQ(readFileBytes(path(".quorShm"))[0], 'N') << "in-use flag back to N after the request";

    ShmHelper &b = start();
    ASSERT_EQ(b.rc("join"), 0);
    EXPECT_EQ(recordedId(dir.path()), id);
    seg = segmentBytes(id);
    EXPECT_EQ(i32(seg, 20), 2);
    EXPECT_EQ(i32(seg, 28), b.pid());
    auto pids = pidRecordBytes(kUid, a.pid());
    auto pb = pidRecordBytes(kUid, b.pid());
    pids.insert(pids.end(), pb.begin(), pb.end());
    EXPECT_EQ(readFileBytes(path(".quorPid")), pids);

    ASSERT_EQ(b.rc("leave"), 0);
    EXPECT_EQ(readFileBytes(path(".quorPid")), pidRecordBytes(kUid, a.pid()));
    EXPECT_EQ(i32(segmentBytes(id), 20), 1);

    EXPECT_EQ(a.fac(0, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED);
    ASSERT_EQ(a.rc("leave"), 0);
    EXPECT_FALSE(segmentExists(id)) << "the last process removes the segment";
    EXPECT_EQ(readFileBytes(path(".quorShm")), shmRecordBytes('N', 0, -1, -1));
    EXPECT_EQ(readFileBytes(path(".quorPid")), pidRecordBytes(-1, -1));
}

TEST_F(Registry, SharedAndExclusiveGrantsAndRefusalsAcrossProcesses)
{
    ShmHelper &a = start();
    ShmHelper &b = start();
    ASSERT_EQ(a.rc("join"), 0);
    ASSERT_EQ(b.rc("join"), 0);
    touch("f");
    ASSERT_EQ(a.rc("open r " + path("f")), 0);
    ASSERT_EQ(b.rc("open w " + path("f")), 0);

    struct Step {
        ShmHelper *who;
        int command;
        int expect;
        int files;  // file entries in the segment afterwards
        const char *what;
    };
    const Step steps[] = {
        {&a, QUOR_FAC_SHARED, QUOR_FAC_GRANTED, 1, "A reads"},
        {&b, QUOR_FAC_EXCLUSIVE, QUOR_FAC_IN_USE, 1, "B may not write what A reads"},
        {&b, QUOR_FAC_SHARED, QUOR_FAC_GRANTED, 2, "B reads beside A"},
        {&a, QUOR_FAC_RELEASE, QUOR_FAC_RELEASED, 1, "A releases"},
        {&b, QUOR_FAC_EXCLUSIVE, QUOR_FAC_IN_USE, 1, "B's own read blocks its write"},
        {&b, QUOR_FAC_RELEASE, QUOR_FAC_RELEASED, 0, "B releases"},
        {&b, QUOR_FAC_EXCLUSIVE, QUOR_FAC_GRANTED, 1, "B writes"},
        {&a, QUOR_FAC_SHARED, QUOR_FAC_IN_USE, 1, "A may not read what B writes"},
        {&a, QUOR_FAC_EXCLUSIVE, QUOR_FAC_IN_USE, 1, "A may not write what B writes"},
        {&b, QUOR_FAC_EXCLUSIVE, QUOR_FAC_IN_USE, 1, "B writing again"},
        {&b, QUOR_FAC_SHARED, QUOR_FAC_IN_USE, 1, "B reading what it writes"},
        {&b, QUOR_FAC_RELEASE, QUOR_FAC_RELEASED, 0, "B releases its write"},
        {&a, QUOR_FAC_SHARED, QUOR_FAC_GRANTED, 1, "A reads"},
        {&a, QUOR_FAC_SHARED, QUOR_FAC_GRANTED, 1, "A reads again: one entry, two readers"},
        {&a, QUOR_FAC_RELEASE, QUOR_FAC_RELEASED, 1, "one of two reads released"},
        {&b, QUOR_FAC_EXCLUSIVE, QUOR_FAC_IN_USE, 1, "A still reads once"},
        {&a, QUOR_FAC_RELEASE, QUOR_FAC_RELEASED, 0, "last read released"},
        {&a, QUOR_FAC_RELEASE, QUOR_FAC_GRANTED, 0, "release of nothing: granted, call succeeds"},
        {&b, QUOR_FAC_EXCLUSIVE, QUOR_FAC_GRANTED, 1, "B writes"},
        {&b, QUOR_FAC_RELEASE, QUOR_FAC_RELEASED, 0, "B releases"},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(s.who->fac(0, s.command), s.expect) << s.what;
        EXPECT_EQ(stateOf(*s.who).files, s.files) << s.what;
    }
    EXPECT_EQ(a.cmd("fac 0 4"), "-1 -99") << "an invalid command fails";
    ASSERT_EQ(a.rc("leave"), 0);
    ASSERT_EQ(b.rc("leave"), 0);
}

TEST_F(Registry, HolderKilledWithSigkillDoesNotBlockTheNext)
{
    struct Case {
        int held;
        int asked;
        bool reaped;  // else a zombie: ended, its parent has not waited for it yet
        const char *what;
    };
    const Case cases[] = {
        {QUOR_FAC_EXCLUSIVE, QUOR_FAC_EXCLUSIVE, true, "dead writer, next writer"},
        {QUOR_FAC_EXCLUSIVE, QUOR_FAC_SHARED, true, "dead writer, next reader"},
        {QUOR_FAC_SHARED, QUOR_FAC_EXCLUSIVE, true, "dead reader, next writer"},
        {QUOR_FAC_EXCLUSIVE, QUOR_FAC_EXCLUSIVE, false, "unreaped writer, next writer"},
        {QUOR_FAC_SHARED, QUOR_FAC_EXCLUSIVE, false, "unreaped reader, next writer"},
    };
    touch("f");
    ShmHelper &b = start();
    ASSERT_EQ(b.rc("join"), 0);
    ASSERT_EQ(b.rc("open w " + path("f")), 0);
    for (const Case &c : cases) {
        ShmHelper &a = start();
        ASSERT_EQ(a.rc("join"), 0);
        ASSERT_EQ(a.rc("open w " + path("f")), 0);
        ASSERT_EQ(a.rc("open c " + path(std::string("other-") + std::to_string(a.pid()))), 1);
        ASSERT_EQ(a.fac(0, c.held), QUOR_FAC_GRANTED) << c.what;
        ASSERT_EQ(a.fac(1, QUOR_FAC_EXCLUSIVE), QUOR_FAC_GRANTED) << c.what;
        EXPECT_EQ(b.fac(0, c.asked), QUOR_FAC_IN_USE) << c.what << ": refused while the holder lives";
        if (c.reaped)
            a.kill9();
        else
            a.killUnreaped();
        EXPECT_EQ(b.fac(0, c.asked), QUOR_FAC_GRANTED) << c.what << ": granted once the holder is dead";
        a.kill9();
        State s = stateOf(b);
        EXPECT_EQ(s.files, 1) << c.what << ": all entries of the dead holder are dropped";
        EXPECT_EQ(s.pids, 1) << c.what << ": and its pid";
        EXPECT_EQ(b.fac(0, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED);
    }

    // A process killed without leaving is also swept by the next join.
    ShmHelper &a = startWriter("f");
    a.kill9();
    ShmHelper &c = start();
    ASSERT_EQ(c.rc("join"), 0);
    State s = stateOf(c);
    EXPECT_EQ(s.pids, 2);
    EXPECT_EQ(s.files, 0);
    ASSERT_EQ(c.rc("leave"), 0);
    ASSERT_EQ(b.rc("leave"), 0);
}

TEST_F(Registry, SegmentRemovedBehindTheRegistryIsRecoveredAtNextJoin)
{
    ShmHelper &a = start();
    ASSERT_EQ(a.rc("join"), 0);
    const int oldId = recordedId(dir.path());
    a.kill9();
    // As after a reboot: the recorded segment is gone, its processes too.
    ASSERT_EQ(shmctl(oldId, IPC_RMID, nullptr), 0);
    ASSERT_FALSE(segmentExists(oldId));

    ShmHelper &b = start();
    ASSERT_EQ(b.rc("join"), 0);
    const int newId = recordedId(dir.path());
    EXPECT_TRUE(segmentExists(newId));
    EXPECT_EQ(stateOf(b).id, newId);
    EXPECT_EQ(readFileBytes(path(".quorShm")), shmRecordBytes('N', 0, kUid, newId));
    EXPECT_EQ(readFileBytes(path(".quorPid")), pidRecordBytes(kUid, b.pid())) << "the dead process's record is gone";
    touch("f");
    ASSERT_EQ(b.rc("open w " + path("f")), 0);
    EXPECT_EQ(b.fac(0, QUOR_FAC_EXCLUSIVE), QUOR_FAC_GRANTED);
    EXPECT_EQ(b.fac(0, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED);
    ASSERT_EQ(b.rc("leave"), 0);
}

TEST_F(Registry, FileListGrowthIsFollowedByProcessesThatJoinedBefore)
{
    ShmHelper &a = start();
    ShmHelper &b = start();
    ShmHelper &c = start();
    ASSERT_EQ(a.rc("join"), 0);
    ASSERT_EQ(b.rc("join"), 0);
    ASSERT_EQ(c.rc("join"), 0);
    const int oldId = recordedId(dir.path());
    // The files f0, f1, ... up to the first that finds its stripe's 32
    // places (512 over 16 stripes) taken.
    int n = 0;
    std::vector<int> perStripe(16, 0);
    for (;; ++n) {
        touch("f" + std::to_string(n));
        struct stat st;
        ASSERT_EQ(stat(path("f" + std::to_string(n)).c_str(), &st), 0);
        if (++perStripe[static_cast<std::size_t>(quorShmStripeOf(st.st_dev, st.st_ino))] > 32)
            break;
        ASSERT_LT(n, 512);
    }
    ASSERT_EQ(a.cmd("many " + dir.path() + " 0 " + std::to_string(n) + " 1"), std::to_string(n) + " 0");
    State s = stateOf(a);
    EXPECT_EQ(s.fileCap, 512);
    EXPECT_EQ(s.files, n);
    EXPECT_EQ(s.id, oldId);

    ASSERT_EQ(a.cmd("many " + dir.path() + " " + std::to_string(n) + " 1 1"), "1 0")
        << "a file whose stripe is full is granted";
    const int newId = recordedId(dir.path());
    ASSERT_NE(newId, oldId);
    s = stateOf(a);
    EXPECT_EQ(s.id, newId);
    EXPECT_EQ(s.fileCap, 1024);
    EXPECT_EQ(s.files, n + 1);
    auto seg = segmentBytes(newId);
    ASSERT_EQ(seg.size(), quorShmSegmentSize(256, 1024));
    EXPECT_EQ(std::memcmp(seg.data() + 32 + 4 * 256 + 32 * 1024, "SHM_GUARD_ZONE_", 16), 0);
    EXPECT_EQ(i32(seg, 1048), 1024);
    int counted = 0;
    for (int k = 0; k < 16; ++k) {
        const int inStripe = i32(seg, quorShmStripesOff(256, 1024) + 128 * static_cast<std::size_t>(k) + 68);
        EXPECT_EQ(inStripe, perStripe[static_cast<std::size_t>(k)]) << "stripe " << k << " kept its entries";
        counted += inStripe;
    }
    EXPECT_EQ(counted, n + 1);
    EXPECT_TRUE(segmentExists(oldId)) << "kept while processes may still be attached";
    auto old = segmentBytes(oldId);
    ASSERT_EQ(old.size(), quorShmSegmentSize(256, 512));
    EXPECT_EQ(controlI32(old, 12), 1) << "the old segment says it was grown";
    EXPECT_EQ(controlI32(old, 16), newId) << "and names its successor";
    EXPECT_EQ(readFileBytes(path(".quorOldShm")), shmRecordBytes('N', 1, kUid, oldId));
    EXPECT_EQ(readFileBytes(path(".quorPid0")), readFileBytes(path(".quorPid")));

    // B follows through its next request: it sees A's entries.
    ASSERT_EQ(b.rc("open w " + path("f0")), 0);
    EXPECT_EQ(b.fac(0, QUOR_FAC_EXCLUSIVE), QUOR_FAC_IN_USE);
    ASSERT_EQ(b.rc("open c " + path("g")), 1);
    EXPECT_EQ(b.fac(1, QUOR_FAC_EXCLUSIVE), QUOR_FAC_GRANTED);
    EXPECT_EQ(stateOf(b).id, newId);
    EXPECT_EQ(stateOf(b).files, n + 2);
    // C follows through its next verification.
    EXPECT_EQ(c.rc("verify"), 0);
    EXPECT_EQ(stateOf(c).id, newId);

    EXPECT_EQ(b.fac(1, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED);
    ASSERT_EQ(a.rc("leave"), 0);
    EXPECT_EQ(stateOf(b).files, 0) << "a leaving process's entries are removed";
    ASSERT_EQ(b.rc("leave"), 0);
    ASSERT_EQ(c.rc("leave"), 0);
    EXPECT_FALSE(segmentExists(newId));
    expectRetiredGoneAtNextFirstJoin({oldId});
    EXPECT_EQ(readFileBytes(path(".quorOldShm")), shmRecordBytes('N', 0, -1, -1));
    EXPECT_EQ(readFileBytes(path(".quorPid0")), pidRecordBytes(-1, -1));
}

TEST_F(Registry, PidListGrowthIsFollowedByAProcessThatJoinedBefore)
{
    // 255 places taken by a live process that is not a participant.
    Sleeper sleeper;
    ASSERT_GT(sleeper.pid(), 0);

    ShmHelper &a = start();
    ASSERT_EQ(a.rc("join"), 0);
    const int oldId = recordedId(dir.path());
    ASSERT_EQ(a.rc("fill " + std::to_string(sleeper.pid()) + " 255"), 256);

    ShmHelper &b = start();
    ASSERT_EQ(b.rc("join"), 0) << "a full pid list grows";
    const int newId = recordedId(dir.path());
    ASSERT_NE(newId, oldId);
    State s = stateOf(b);
    EXPECT_EQ(s.pidCap, 512);
    EXPECT_EQ(s.pids, 257);
    auto seg = segmentBytes(newId);
    ASSERT_EQ(seg.size(), quorShmSegmentSize(512, 512));
    EXPECT_EQ(i32(seg, 1048 + 1024), 512) << "the file capacity moved 1024 bytes";
    EXPECT_EQ(i32(seg, 24 + 4 * 256), b.pid());
    EXPECT_EQ(std::memcmp(seg.data() + 18480 - 16, "SHM_GUARD_ZONE_", 16), 0);
    EXPECT_EQ(std::memcmp(seg.data() + seg.size() - 128, "QUORCTL", 8), 0);

    touch("f");
    ASSERT_EQ(b.rc("open w " + path("f")), 0);
    ASSERT_EQ(b.fac(0, QUOR_FAC_EXCLUSIVE), QUOR_FAC_GRANTED);
    ASSERT_EQ(a.rc("open w " + path("f")), 0);
    EXPECT_EQ(a.fac(0, QUOR_FAC_EXCLUSIVE), QUOR_FAC_IN_USE) << "A follows to the grown segment";
    EXPECT_EQ(stateOf(a).id, newId);
    EXPECT_EQ(b.fac(0, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED);

    sleeper.end();
    ASSERT_EQ(b.rc("leave"), 0);
    ASSERT_EQ(a.rc("leave"), 0);
    EXPECT_FALSE(segmentExists(newId)) << "dead pids do not keep the segment";
    expectRetiredGoneAtNextFirstJoin({oldId});
}

// The owner leaves while a process of another user remains: the segment is
// handed over to that user, also when a killed process of the owner's user
// is still listed (it does not count as one that remains).
TEST_F(Registry, OwnerLeavingHandsTheSegmentToAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a participant as another user";
    const int other = 65534;
    for (bool killedBeside : {false, true}) {
        const char *what = killedBeside ? "with a killed process of the owner's user" : "alone";
        ShmHelper &a = start();
        ASSERT_EQ(a.rc("join"), 0);
        const int id = recordedId(dir.path());
        ShmHelper &b = start(other);
        ASSERT_EQ(b.rc("join"), 0);
        if (killedBeside) {
            ShmHelper &c = start();
            ASSERT_EQ(c.rc("join"), 0);
            c.kill9();
        }
        ASSERT_EQ(a.rc("leave"), 0);
        struct shmid_ds ds;
        ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
        EXPECT_EQ(static_cast<int>(ds.shm_perm.uid), other) << what;
        EXPECT_EQ(readFileBytes(path(".quorShm")), shmRecordBytes('N', 0, other, id)) << what;
        EXPECT_EQ(readFileBytes(path(".quorPid")), pidRecordBytes(other, b.pid())) << what;
        EXPECT_EQ(b.rc("leave"), 0) << what;
        EXPECT_FALSE(segmentExists(id)) << what;
        EXPECT_EQ(readFileBytes(path(".quorPid")), pidRecordBytes(-1, -1)) << what;
    }
}

// The owner is killed: the last process, of another user, cannot remove the
// segment; it retires it instead of failing, and a process of the owner's
// user removes it at its first join.
TEST_F(Registry, LastLeaverOfAnotherUserRetiresTheSegmentForItsOwner)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a participant as another user";
    ShmHelper &a = start();
    ASSERT_EQ(a.rc("join"), 0);
    const int id = recordedId(dir.path());
    ShmHelper &b = start(65534);
    ASSERT_EQ(b.rc("join"), 0);
    a.kill9();
    EXPECT_EQ(b.rc("leave"), 0);
    EXPECT_EQ(readFileBytes(path(".quorShm")), shmRecordBytes('N', 0, -1, -1));
    EXPECT_EQ(readFileBytes(path(".quorOldShm")), shmRecordBytes('N', 2, kUid, id));
    expectRetiredGoneAtNextFirstJoin({id});
}

TEST_F(Registry, ConcurrentExclusiveGrantsNeverOverlap)
{
    touch("f");
    const int kProcs = 4;
    for (int i = 0; i < kProcs; ++i)
        ASSERT_EQ(start().rc("join"), 0);
    const std::string line = "stress " + path("f") + " 300 " + path("sentinel");
    for (auto &h : helpers)
        ASSERT_TRUE(h->send(line));
    int grants = 0;
    for (auto &h : helpers) {
        int g = -1, busy = -1, violations = -1, errors = -1;
        ASSERT_EQ(std::sscanf(h->reply().c_str(), "%d %d %d %d", &g, &busy, &violations, &errors), 4);
        EXPECT_EQ(violations, 0);
        EXPECT_EQ(errors, 0);
        grants += g;
    }
    EXPECT_GT(grants, 0);
    EXPECT_EQ(stateOf(*helpers[0]).files, 0);
    for (auto &h : helpers)
        ASSERT_EQ(h->rc("leave"), 0);
}

}  // namespace

namespace {

std::string runViewer(const std::string &dir, int *status)
{
    std::string command = "ZYR_TMP_DIR=" + dir + " " + SHM_VIEWER + " 2>&1";
    FILE *p = popen(command.c_str(), "r");
    std::string out;
    if (p == nullptr)
        return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    *status = pclose(p);
    return out;
}

TEST_F(Registry, ViewerPrintsTheRegistryAndWritesTheCounts)
{
    ShmHelper &a = startWriter("f");
    struct stat st;
    ASSERT_EQ(stat(path("f").c_str(), &st), 0);

    int status = -1;
    std::string out = runViewer(dir.path(), &status);
    EXPECT_EQ(status, 0) << out;
    const std::string expected[] = {
        ".quorShm: in-use N, owner uid " + std::to_string(kUid) + ", segment " + std::to_string(recordedId(dir.path())),
        "uid " + std::to_string(kUid) + " pid " + std::to_string(a.pid()) + " (alive)",
        "pids 1 of 256:",
        "files 1 of 512:",
        "pid " + std::to_string(a.pid()) + " device ",
        "inode " + std::to_string(st.st_ino) + " exclusive readers 0",
        "verification: sound",
    };
    for (const std::string &line : expected)
        EXPECT_NE(out.find(line), std::string::npos) << "missing: " << line << "\n" << out;
    const std::string counts = "Quantity In ID List:   1\nSize Of ID List:       256\n"
                               "Quantity In File List: 1\nSize Of File List:     512\n";
    auto log = readFileBytes(path("quorshm.log"));
    EXPECT_EQ(std::string(log.begin(), log.end()), counts);
    EXPECT_EQ(a.fac(0, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED);
    ASSERT_EQ(a.rc("leave"), 0);
}

// The pids of a segment's list, read from its bytes.
std::vector<int32_t> segmentPids(int id)
{
    auto seg = segmentBytes(id);
    std::vector<int32_t> pids;
    for (int i = 0; seg.size() > 24 && i < i32(seg, 20); ++i)
        pids.push_back(i32(seg, 24 + 4 * static_cast<std::size_t>(i)));
    return pids;
}

// A process killed holding a file: whoever verifies or joins next drops it
// from the segment's pid list, with its grant, as its record leaves .quorPid.
TEST_F(Registry, KilledProcessLeavesTheSegmentAndPidFileAtEveryVerification)
{
    ShmHelper &w = start();
    ASSERT_EQ(w.rc("join"), 0);
    const int id = recordedId(dir.path());
    struct Case {
        const char *next;
        std::function<void()> comes;
    };
    const Case cases[] = {
        {"the viewer",
         [&] {
             int status = -1;
             std::string out = runViewer(dir.path(), &status);
             EXPECT_EQ(status, 0) << out;
         }},
        {"an attached verifier", [&] { EXPECT_EQ(w.rc("verify"), 0); }},
        {"a joiner", [&] { EXPECT_EQ(start().rc("join"), 0); }},
    };
    int n = 0;
    for (const Case &c : cases) {
        ShmHelper &d = startWriter("g" + std::to_string(n++));
        const int dead = d.pid();
        d.kill9();
        c.comes();
        ASSERT_EQ(recordedId(dir.path()), id) << c.next;
        const auto pids = segmentPids(id);
        EXPECT_EQ(std::count(pids.begin(), pids.end(), dead), 0) << c.next << ": the dead pid left the segment";
        EXPECT_EQ(std::count(pids.begin(), pids.end(), w.pid()), 1) << c.next << ": the living one stays";
        EXPECT_EQ(stateOf(w).files, 0) << c.next << ": and the dead one's grant went with it";
        auto rec = readFileBytes(path(".quorPid"));
        const std::string text(rec.begin(), rec.end());
        EXPECT_EQ(text.find(std::to_string(dead)), std::string::npos) << c.next << ": and its record";
    }
    for (auto it = helpers.rbegin(); it != helpers.rend(); ++it) {
        if ((*it)->running()) {
            ASSERT_EQ((*it)->rc("leave"), 0);
        }
    }
    EXPECT_FALSE(segmentExists(id));
}

// Joined processes go by their segment, not by the record files: a joiner
// that finds both emptied (as by hand) joins the registry they share instead
// of making a second one beside it.
TEST_F(Registry, JoinerFindsTheRunningRegistryWhenTheRecordFilesWereEmptied)
{
    ShmHelper &w = startWriter("f");
    const int id = recordedId(dir.path());
    for (const char *name : {".quorShm", ".quorPid"})
        ASSERT_EQ(truncate(path(name).c_str(), 0), 0);
    ShmHelper &j = start();
    ASSERT_EQ(j.rc("join"), 0);
    EXPECT_EQ(recordedId(dir.path()), id) << "the running registry recorded again";
    EXPECT_EQ(stateOf(j).id, id);
    ASSERT_EQ(j.rc("open w " + path("f")), 0);
    EXPECT_EQ(j.fac(0, QUOR_FAC_EXCLUSIVE), QUOR_FAC_IN_USE) << "the writer's grant holds for the joiner";
    EXPECT_EQ(w.fac(0, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED);
    EXPECT_EQ(j.fac(0, QUOR_FAC_EXCLUSIVE), QUOR_FAC_GRANTED);
    EXPECT_EQ(j.fac(0, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED);
    ASSERT_EQ(w.rc("leave"), 0);
    ASSERT_EQ(j.rc("leave"), 0);
    EXPECT_FALSE(segmentExists(id));
}

// A process that died in the middle of a registry change leaves .quorShm
// marked in use.  Whoever comes next to the record files (a joiner, a
// verifier, the viewer, a leaver) checks and repairs the registry in place:
// the segment stays, the living keep their records and grants, the dead lose
// theirs.  A request of a joined process reads no record file: it goes on by
// its segment and leaves the mark to the next of those.
TEST_F(Registry, InUseFlagLeftSetIsRepairedInPlaceKeepingTheLiving)
{
    ShmHelper &w = startWriter("f");
    const int id = recordedId(dir.path());
    touch("g");
    touch("h");
    ShmHelper &j = start();
    ASSERT_EQ(j.rc("open w " + path("f")), 0);
    ASSERT_EQ(j.rc("open w " + path("g")), 1);
    ASSERT_EQ(w.rc("open w " + path("h")), 1);

    auto plantInUse = [&] {
        int fd = open(path(".quorShm").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "Y", 1, 0), 1);
        close(fd);
    };
    struct Case {
        const char *next;
        std::function<void()> comes;
    };
    int dead = -1;
    const Case cases[] = {
        {"a joiner", [&] { EXPECT_EQ(j.rc("join"), 0); }},
        {"a verifier", [&] { EXPECT_EQ(w.rc("verify"), 0); }},
        {"the viewer",
         [&] {
             int status = -1;
             std::string out = runViewer(dir.path(), &status);
             EXPECT_EQ(status, 0) << out;
         }},
        {"a request and then a verifier",
         [&] {
             EXPECT_EQ(w.fac(1, QUOR_FAC_EXCLUSIVE), QUOR_FAC_GRANTED) << "the request goes on";
             EXPECT_EQ(readFileBytes(path(".quorShm"))[0], 'Y') << "a request leaves the mark alone";
             EXPECT_EQ(w.rc("verify"), 0);
         }},
    };
    for (const Case &c : cases) {
        // A participant that dies holding g, then the mark it leaves.
        ShmHelper &d = startWriter("g");
        dead = d.pid();
        d.kill9();
        plantInUse();
        c.comes();
        EXPECT_EQ(recordedId(dir.path()), id) << c.next << ": the segment is kept";
        EXPECT_EQ(readFileBytes(path(".quorShm"))[0], 'N') << c.next << ": the mark is cleared";
        if (c.next == std::string("a joiner")) {
            EXPECT_EQ(j.fac(0, QUOR_FAC_EXCLUSIVE), QUOR_FAC_IN_USE) << c.next << ": the living writer keeps f";
            EXPECT_EQ(j.fac(1, QUOR_FAC_EXCLUSIVE), QUOR_FAC_GRANTED) << c.next << ": the dead one's g is free";
            EXPECT_EQ(j.fac(1, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED);
        }
        auto pids = readFileBytes(path(".quorPid"));
        const std::string text(pids.begin(), pids.end());
        EXPECT_EQ(text.find(std::to_string(dead)), std::string::npos) << c.next << ": the dead record is gone";
        EXPECT_NE(text.find(std::to_string(w.pid())), std::string::npos) << c.next << ": the living one stays";
    }
    EXPECT_EQ(j.fac(0, QUOR_FAC_EXCLUSIVE), QUOR_FAC_IN_USE) << "f was held throughout";
    EXPECT_EQ(w.fac(1, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED);

    // A leaver that finds the mark leaves normally.
    plantInUse();
    EXPECT_EQ(j.rc("leave"), 0);
    EXPECT_EQ(readFileBytes(path(".quorShm")), shmRecordBytes('N', 0, kUid, id));
    EXPECT_EQ(w.fac(0, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED);
    ASSERT_EQ(w.rc("leave"), 0);
    EXPECT_FALSE(segmentExists(id));
}


// A participant killed while it holds the segment lock, at each step of a
// removal: the next joiner finishes or undoes the change.  The entry moved
// into the gap belongs to a living writer: it must be there exactly once.
TEST_F(Registry, HolderKilledInTheMiddleOfAChangeLeavesTheOthersGrantsIntact)
{
    // g1 (removed), then f (the living writer's, the last entry of g1's
    // stripe) in one stripe; g2 (the dead one's read) in a later stripe.
    // Each is the first of the files name-0, name-1, ... whose stripe fits.
    auto pick = [&](const std::string &name, const std::function<bool(int)> &fits) {
        for (int k = 0; k < 1000; ++k) {
            const std::string candidate = name + "-" + std::to_string(k);
            touch(candidate);
            struct stat st;
            if (stat(path(candidate).c_str(), &st) != 0)
                break;
            const int stripe = quorShmStripeOf(st.st_dev, st.st_ino);
            if (fits(stripe) && std::rename(path(candidate).c_str(), path(name).c_str()) == 0)
                return stripe;
        }
        return -1;
    };
    const int sg = pick("g1", [](int stripe) { return stripe < 15; });
    ASSERT_GE(sg, 0);
    ASSERT_EQ(pick("f", [&](int stripe) { return stripe == sg; }), sg);
    ASSERT_GT(pick("g2", [&](int stripe) { return stripe > sg; }), sg);
    for (int step = 0; step <= 4; ++step) {
        const std::string at = "killed at step " + std::to_string(step);
        ShmHelper &w = start();
        ASSERT_EQ(w.rc("join"), 0);
        ShmHelper &d = start();
        ASSERT_EQ(d.rc("join"), 0);
        ASSERT_EQ(d.rc("open w " + path("g1")), 0);
        ASSERT_EQ(d.rc("open r " + path("g2")), 1);
        ASSERT_EQ(d.fac(0, QUOR_FAC_EXCLUSIVE), QUOR_FAC_GRANTED);
        ASSERT_EQ(d.fac(1, QUOR_FAC_SHARED), QUOR_FAC_GRANTED);
        ASSERT_EQ(w.rc("open w " + path("f")), 0);
        ASSERT_EQ(w.fac(0, QUOR_FAC_EXCLUSIVE), QUOR_FAC_GRANTED);  // the last entry
        EXPECT_EQ(d.cmd("die-mid-removal " + std::to_string(step)), "<eof>") << at;
        d.kill9();

        ShmHelper &j = start();
        ASSERT_EQ(j.rc("join"), 0) << at;
        ASSERT_EQ(j.rc("open w " + path("f")), 0);
        ASSERT_EQ(j.rc("open w " + path("g1")), 1);
        ASSERT_EQ(j.rc("open w " + path("g2")), 2);
        State s = stateOf(j);
        EXPECT_EQ(s.files, 1) << at << ": the writer's entry once, the dead one's gone";
        EXPECT_EQ(s.pids, 2) << at;
        auto seg = segmentBytes(s.id);
        EXPECT_EQ(pendingIntents(seg), 0) << at << ": no intent left";
        EXPECT_EQ(j.fac(0, QUOR_FAC_EXCLUSIVE), QUOR_FAC_IN_USE) << at << ": the living writer keeps f";
        EXPECT_EQ(j.fac(1, QUOR_FAC_EXCLUSIVE), QUOR_FAC_GRANTED) << at;
        EXPECT_EQ(j.fac(2, QUOR_FAC_EXCLUSIVE), QUOR_FAC_GRANTED) << at;
        EXPECT_EQ(j.fac(1, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED);
        EXPECT_EQ(j.fac(2, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED);
        EXPECT_EQ(w.fac(0, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED) << at;
        EXPECT_EQ(j.fac(0, QUOR_FAC_EXCLUSIVE), QUOR_FAC_GRANTED) << at << ": no copy of the entry is left behind";
        EXPECT_EQ(j.fac(0, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED);
        ASSERT_EQ(j.rc("leave"), 0);
        ASSERT_EQ(w.rc("leave"), 0);
        j.quit();
        w.quit();
    }
}

// A first joiner killed after it made its segment and before it recorded
// it: the next joiner finds the registry marked in use, and the segment
// nobody recorded goes, even while another process has it attached for a
// look (as every process looking for its directory's registry does with
// each registry of the machine).
TEST_F(Registry, SegmentOfAJoinerKilledBeforeRecordingItIsRemoved)
{
    ShmHelper &d = start();
    const int made = std::atoi(d.cmd("die-mid-create").c_str());
    ASSERT_GE(made, 0);
    d.kill9();
    ASSERT_TRUE(segmentExists(made));
    EXPECT_EQ(readFileBytes(path(".quorShm"))[0], 'Y');
    void *look = shmat(made, nullptr, SHM_RDONLY);
    ASSERT_NE(look, reinterpret_cast<void *>(-1));
    ShmHelper &j = start();
    ASSERT_EQ(j.rc("join"), 0);
    EXPECT_FALSE(segmentExists(made)) << "the unrecorded segment is removed";
    shmdt(look);
    EXPECT_NE(recordedId(dir.path()), made);
    EXPECT_EQ(readFileBytes(path(".quorShm"))[0], 'N');
    ASSERT_EQ(j.rc("leave"), 0);
}

// A participant killed in the middle of a growth, after each of its steps:
// the growth is undone when the successor was not recorded yet, finished
// when it was, and either way one sound registry holds every living grant.
TEST_F(Registry, GrowerKilledInTheMiddleOfAGrowthLeavesOneSoundRegistry)
{
    touch("g");
    touch("h");
    std::vector<int> grown;
    for (int step = 1; step <= 4; ++step) {
        const std::string at = "killed after step " + std::to_string(step);
        ShmHelper &w = startWriter("f");
        const int oldId = recordedId(dir.path());
        ShmHelper &d = start();
        ASSERT_EQ(d.rc("join"), 0);
        ASSERT_EQ(d.rc("open w " + path("g")), 0);
        ASSERT_EQ(d.fac(0, QUOR_FAC_EXCLUSIVE), QUOR_FAC_GRANTED);
        EXPECT_EQ(d.cmd("die-mid-growth " + std::to_string(step)), "<eof>") << at;
        d.kill9();

        ShmHelper &j = start();
        ASSERT_EQ(j.rc("join"), 0) << at;
        const int id = recordedId(dir.path());
        if (step == 1) {
            EXPECT_EQ(id, oldId) << at << ": undone, the successor was not recorded";
        } else {
            EXPECT_NE(id, oldId) << at << ": finished, the successor was recorded";
            grown.push_back(oldId);
        }
        ASSERT_EQ(j.rc("open w " + path("f")), 0);
        ASSERT_EQ(j.rc("open w " + path("g")), 1);
        EXPECT_EQ(j.fac(0, QUOR_FAC_EXCLUSIVE), QUOR_FAC_IN_USE) << at << ": the living writer keeps f";
        EXPECT_EQ(j.fac(1, QUOR_FAC_EXCLUSIVE), QUOR_FAC_GRANTED) << at << ": the dead one's g is free";
        EXPECT_EQ(j.fac(1, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED);
        ASSERT_EQ(w.rc("open c " + path("h")), 1);
        EXPECT_EQ(w.fac(1, QUOR_FAC_EXCLUSIVE), QUOR_FAC_GRANTED) << at;
        EXPECT_EQ(stateOf(w).id, id) << at << ": the writer is on the recorded registry";
        EXPECT_EQ(stateOf(j).files, 2) << at;
        auto old = segmentBytes(oldId);
        EXPECT_EQ(controlI32(old, 20), -1) << at << ": no growth left pending";
        EXPECT_EQ(controlI32(old, 12), step == 1 ? 0 : 1) << at;
        auto retired = readFileBytes(path(".quorOldShm"));
        int slots = 0;
        for (std::size_t off = 0; off + 30 <= retired.size(); off += 30)
            slots += std::atoi(reinterpret_cast<const char *>(retired.data() + off + 18)) == oldId;
        EXPECT_EQ(slots, step == 1 ? 0 : 1) << at << ": the grown one is retired once";
        EXPECT_EQ(w.fac(0, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED);
        EXPECT_EQ(w.fac(1, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED);
        ASSERT_EQ(j.rc("leave"), 0);
        ASSERT_EQ(w.rc("leave"), 0);
        j.quit();
        w.quit();
    }
    expectRetiredGoneAtNextFirstJoin(grown);
}

// A segment whose lists are overwritten (by anything but this system) is
// rebuilt by the first process that meets it; the others attached to it
// move to the new one and register again what they hold, so no grant of a
// living process is lost.
TEST_F(Registry, DamagedSegmentIsRebuiltAndTheLivingRegisterWhatTheyHold)
{
    ShmHelper &w = startWriter("f");
    touch("g");
    touch("h");
    ShmHelper &r = start();
    ASSERT_EQ(r.rc("join"), 0);
    ASSERT_EQ(r.rc("open r " + path("g")), 0);
    ASSERT_EQ(r.fac(0, QUOR_FAC_SHARED), QUOR_FAC_GRANTED);
    ASSERT_EQ(r.fac(0, QUOR_FAC_SHARED), QUOR_FAC_GRANTED);  // two reads
    const int oldId = recordedId(dir.path());

    // Everything but the control block overwritten.
    {
        struct shmid_ds ds;
        ASSERT_EQ(shmctl(oldId, IPC_STAT, &ds), 0);
        void *p = shmat(oldId, nullptr, 0);
        ASSERT_NE(p, reinterpret_cast<void *>(-1));
        std::memset(p, 0xAB, ds.shm_segsz - 128);
        shmdt(p);
    }
    ASSERT_EQ(w.rc("open c " + path("h")), 1);
    EXPECT_EQ(w.fac(1, QUOR_FAC_EXCLUSIVE), QUOR_FAC_GRANTED) << "the writer rebuilds and goes on";
    const int newId = recordedId(dir.path());
    ASSERT_NE(newId, oldId);
    EXPECT_EQ(readFileBytes(path(".quorShm")), shmRecordBytes('N', 0, kUid, newId));
    EXPECT_EQ(controlI32(segmentBytes(oldId), 12), 2) << "the damaged one is marked stale";
    EXPECT_EQ(controlI32(segmentBytes(oldId), 16), newId) << "and names its replacement";

    // The reader moves over with its two reads at its next request.
    ASSERT_EQ(r.rc("open w " + path("f")), 1);
    EXPECT_EQ(r.fac(1, QUOR_FAC_EXCLUSIVE), QUOR_FAC_IN_USE) << "the writer's f came along";
    EXPECT_EQ(stateOf(r).id, newId);
    ShmHelper &j = start();
    ASSERT_EQ(j.rc("join"), 0);
    ASSERT_EQ(j.rc("open w " + path("g")), 0);
    ASSERT_EQ(j.rc("open w " + path("h")), 1);
    EXPECT_EQ(j.fac(0, QUOR_FAC_EXCLUSIVE), QUOR_FAC_IN_USE) << "the reader's g came along";
    EXPECT_EQ(j.fac(1, QUOR_FAC_EXCLUSIVE), QUOR_FAC_IN_USE) << "and the writer's h";
    EXPECT_EQ(r.fac(0, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED);
    EXPECT_EQ(j.fac(0, QUOR_FAC_EXCLUSIVE), QUOR_FAC_IN_USE) << "one of two reads released";
    EXPECT_EQ(r.fac(0, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED);
    EXPECT_EQ(j.fac(0, QUOR_FAC_EXCLUSIVE), QUOR_FAC_GRANTED);
    EXPECT_EQ(j.fac(0, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED);
    EXPECT_EQ(stateOf(j).pids, 3);
    EXPECT_EQ(w.fac(0, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED);
    EXPECT_EQ(w.fac(1, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED);
    for (ShmHelper *h : {&j, &r, &w})
        ASSERT_EQ(h->rc("leave"), 0);
    EXPECT_FALSE(segmentExists(newId));
    expectRetiredGoneAtNextFirstJoin({oldId});
}

// A stripe's count out of its range (written over by something else) is
// taken for damage, never followed out of the stripe's places: the request
// that meets it rebuilds the registry, and every grant comes along.
TEST_F(Registry, StripeCountOutOfRangeIsTakenForDamage)
{
    const int32_t bad[] = {-1, 33, 0x7fffffff};
    for (int32_t count : bad) {
        const std::string at = "count " + std::to_string(count);
        ShmHelper &w = startWriter("f");
        ShmHelper &r = start();
        ASSERT_EQ(r.rc("join"), 0);
        const int oldId = recordedId(dir.path());
        struct stat st;
        ASSERT_EQ(stat(path("f").c_str(), &st), 0);
        {
            struct shmid_ds ds;
            ASSERT_EQ(shmctl(oldId, IPC_STAT, &ds), 0);
            auto *p = static_cast<unsigned char *>(shmat(oldId, nullptr, 0));
            ASSERT_NE(p, reinterpret_cast<unsigned char *>(-1));
            const std::size_t stripe = ds.shm_segsz - 128 - 16 * 128 +
                                       128 * static_cast<std::size_t>(quorShmStripeOf(st.st_dev, st.st_ino));
            std::memcpy(p + stripe + 68, &count, sizeof count);
            shmdt(p);
        }
        ASSERT_EQ(r.rc("open w " + path("f")), 0);
        EXPECT_EQ(r.fac(0, QUOR_FAC_EXCLUSIVE), QUOR_FAC_IN_USE) << at << ": the writer's grant came along";
        const int newId = recordedId(dir.path());
        EXPECT_NE(newId, oldId) << at << ": rebuilt";
        EXPECT_EQ(controlI32(segmentBytes(oldId), 12), 2) << at << ": the damaged one is marked stale";
        EXPECT_EQ(w.fac(0, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED) << at;
        EXPECT_EQ(r.fac(0, QUOR_FAC_EXCLUSIVE), QUOR_FAC_GRANTED) << at;
        EXPECT_EQ(r.fac(0, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED) << at;
        EXPECT_EQ(stateOf(r).files, 0) << at;
        ASSERT_EQ(r.rc("leave"), 0);
        ASSERT_EQ(w.rc("leave"), 0);
        r.quit();
        w.quit();
        expectRetiredGoneAtNextFirstJoin({oldId});
    }
}

// A registry laid out by another build (the lists without a control block
// behind them, or with the control block of the layout before the stripes)
// is never read as this build's: refused while a process it lists lives,
// rebuilt cleanly once none does.
TEST_F(Registry, RegistryOfAnotherLayoutIsRefusedWhileUsedAndRebuiltOnceNot)
{
    struct Case {
        std::size_t size;  // the lists, and a control block of layout 1 behind them when larger
        const char *what;
    };
    const Case cases[] = {
        {17456, "no control block"},
        {17456 + 128, "the control block of layout 1"},
    };
    for (const Case &c : cases) {
        Sleeper sleeper;
        ASSERT_GT(sleeper.pid(), 0);
        const int old = shmget(IPC_PRIVATE, c.size, IPC_CREAT | 0666);
        ASSERT_GE(old, 0);
        {
            auto *p = static_cast<unsigned char *>(shmat(old, nullptr, 0));
            ASSERT_NE(p, reinterpret_cast<unsigned char *>(-1));
            std::memcpy(p, "SHM_GUARD_ZONE_", 16);
            const int32_t head[] = {256, 1, static_cast<int32_t>(sleeper.pid())};
            std::memcpy(p + 16, head, sizeof head);
            const int32_t files[] = {512, 0};
            std::memcpy(p + 1048, files, sizeof files);
            std::memcpy(p + 17440, "SHM_GUARD_ZONE_", 16);
            if (c.size > 17456) {
                struct stat dirSt;
                ASSERT_EQ(stat(dir.path().c_str(), &dirSt), 0);
                std::memcpy(p + 17456, "QUORCTL", 8);
                const int32_t ctl[] = {1, 0, -1, -1};  // version, state, successor, building
                std::memcpy(p + 17456 + 8, ctl, sizeof ctl);
                const uint64_t ident[] = {static_cast<uint64_t>(dirSt.st_dev), static_cast<uint64_t>(dirSt.st_ino)};
                std::memcpy(p + 17456 + 40, ident, sizeof ident);
            }
            shmdt(p);
        }
        int fd = open(path(".quorShm").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        ASSERT_GE(fd, 0);
        const auto rec = shmRecordBytes('N', 0, kUid, old);
        ASSERT_EQ(pwrite(fd, rec.data(), rec.size(), 0), 30);
        close(fd);

        ShmHelper &a = start();
        EXPECT_EQ(a.rc("join"), 156) << c.what << ": refused while a process it lists lives";
        EXPECT_EQ(recordedId(dir.path()), old) << c.what;
        EXPECT_TRUE(segmentExists(old)) << c.what << ": left alone";

        sleeper.end();
        ASSERT_EQ(a.rc("join"), 0) << c.what << ": rebuilt once nobody uses it";
        const int id = recordedId(dir.path());
        EXPECT_NE(id, old) << c.what;
        EXPECT_FALSE(segmentExists(old)) << c.what;
        EXPECT_EQ(segmentBytes(id).size(), quorShmSegmentSize(256, 512)) << c.what;
        EXPECT_EQ(controlI32(segmentBytes(id), 8), 2) << c.what << ": this build's layout";
        ASSERT_EQ(a.rc("leave"), 0);
        a.quit();
    }
}

// Participants that read a common file, write their own and join and leave
// again, killed at random moments: whatever instruction a kill meets, the
// living keep their grants, and the next joiner finds only the living.
TEST_F(Registry, RandomKillsNeverCostTheLivingTheirGrants)
{
    touch("common");
    const int kHolders = 3;
    std::vector<ShmHelper *> holders;
    for (int i = 0; i < kHolders; ++i) {
        const std::string anchor = "anchor" + std::to_string(i);
        holders.push_back(&startWriter(anchor));
        ASSERT_EQ(holders.back()->rc("open r " + path("common")), 1);
        ASSERT_EQ(holders.back()->fac(1, QUOR_FAC_SHARED), QUOR_FAC_GRANTED);
    }
    unsigned seed = static_cast<unsigned>(getpid());
    const int kKills = 80;
    for (int k = 0; k < kKills; ++k) {
        ShmHelper &v = start();
        if (k % 8 == 0) {
            // Killed somewhere in its join.
            ASSERT_TRUE(v.send("join"));
        } else {
            ASSERT_EQ(v.rc("join"), 0);
            ASSERT_TRUE(v.send("churn " + path("common") + " " + path("own" + std::to_string(k)) + " 2000"));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rand_r(&seed) % 20000));
        v.kill9();
    }

    ShmHelper &j = start();
    ASSERT_EQ(j.rc("join"), 0);
    State s = stateOf(j);
    EXPECT_EQ(s.pids, kHolders + 1) << "only the living are listed";
    EXPECT_EQ(s.files, 2 * kHolders) << "each holder's write and read, nothing of the dead";
    auto seg = segmentBytes(s.id);
    EXPECT_EQ(pendingIntents(seg), 0) << "no intent left";
    EXPECT_EQ(controlI32(seg, 20), -1) << "nothing being built";
    EXPECT_EQ(readFileBytes(path(".quorShm"))[0], 'N');
    EXPECT_EQ(readFileBytes(path(".quorPid")).size(), 24u * (kHolders + 1)) << "the dead records are gone";
    for (int i = 0; i < kHolders; ++i) {
        ASSERT_EQ(j.rc("open w " + path("anchor" + std::to_string(i))), i);
        EXPECT_EQ(j.fac(i, QUOR_FAC_EXCLUSIVE), QUOR_FAC_IN_USE) << "holder " << i << " keeps its write";
    }
    ASSERT_EQ(j.rc("open w " + path("common")), kHolders);
    EXPECT_EQ(j.fac(kHolders, QUOR_FAC_EXCLUSIVE), QUOR_FAC_IN_USE) << "and its reads";
    for (ShmHelper *h : holders) {
        EXPECT_EQ(h->fac(0, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED);
        EXPECT_EQ(h->fac(1, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED);
        ASSERT_EQ(h->rc("leave"), 0);
    }
    EXPECT_EQ(j.fac(kHolders, QUOR_FAC_EXCLUSIVE), QUOR_FAC_GRANTED) << "no read was left behind";
    EXPECT_EQ(j.fac(kHolders, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED);
    ASSERT_EQ(j.rc("leave"), 0);
}

TEST_F(Registry, TraceNamesReleasesOfUnregisteredFilesAndDroppedHolders)
{
    touch("f");
    ShmHelper &a = start(-1, true);
    ShmHelper &b = start(-1, true);
    ASSERT_EQ(a.rc("join"), 0);
    ASSERT_EQ(b.rc("join"), 0);
    ASSERT_EQ(a.rc("open w " + path("f")), 0);
    ASSERT_EQ(b.rc("open w " + path("f")), 0);
    EXPECT_EQ(a.fac(0, QUOR_FAC_RELEASE), QUOR_FAC_GRANTED);
    ASSERT_EQ(b.fac(0, QUOR_FAC_EXCLUSIVE), QUOR_FAC_GRANTED);
    const int dead = b.pid();
    b.kill9();
    EXPECT_EQ(a.fac(0, QUOR_FAC_EXCLUSIVE), QUOR_FAC_GRANTED);
    EXPECT_EQ(a.fac(0, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED);
    ASSERT_EQ(a.rc("leave"), 0);

    auto log = readFileBytes(path("ioDebug.log"));
    std::string trace(log.begin(), log.end());
    EXPECT_NE(trace.find("Error - quorFAC(); File Not Deleted From List."), std::string::npos) << trace;
    EXPECT_NE(trace.find("Error - quorFAC(); File - Device: ["), std::string::npos) << trace;
    EXPECT_NE(trace.find("Dropped Dead Holder, Pid: [" + std::to_string(dead)), std::string::npos) << trace;
    EXPECT_NE(trace.find("FILE: quorshm, line: "), std::string::npos) << trace;
}

}  // namespace

namespace {

// Places per stripe of a file list grown only when a stripe had no room:
// the least steps of 32 that hold n entries (32 at the least).
int placesFor(int n) { return std::max(32, (n + 31) / 32 * 32); }

TEST_F(Registry, GrowthWhileOthersLockAndReleaseLosesNothing)
{
    touch("f");
    // The grower's files are made before anyone locks: a file's stripe
    // comes from its inode, and inodes handed out meanwhile (the others'
    // sentinels, other programs' files) would spread them unevenly, so that
    // the stripes that need more room are known only from the files.
    const int kFiles = 700;
    std::vector<int> perStripe(16, 0);
    for (int i = 0; i < kFiles; ++i) {
        touch("f" + std::to_string(i));
        struct stat st;
        ASSERT_EQ(stat(path("f" + std::to_string(i)).c_str(), &st), 0);
        ++perStripe[static_cast<std::size_t>(quorShmStripeOf(st.st_dev, st.st_ino))];
    }
    struct stat fst;
    ASSERT_EQ(stat(path("f").c_str(), &fst), 0);
    const int fStripe = quorShmStripeOf(fst.st_dev, fst.st_ino);
    const int most = *std::max_element(perStripe.begin(), perStripe.end());
    ASSERT_GT(most, 32) << "a stripe of the first 512 places overflows: the segment grows";
    // The grower's entries decide the growth; the one entry of the others
    // (f, held by one of them at a time) takes one more place in its
    // stripe, which needs one more step when the grower filled it exactly.
    const int capLeast = 16 * placesFor(most);
    const int capMost = std::max(capLeast, 16 * placesFor(perStripe[static_cast<std::size_t>(fStripe)] + 1));

    ShmHelper &grower = start();
    ASSERT_EQ(grower.rc("join"), 0);
    const int oldId = recordedId(dir.path());
    const int kOthers = 3;
    for (int i = 0; i < kOthers; ++i)
        ASSERT_EQ(start().rc("join"), 0);
    // The others lock and release from before the growth starts (each has
    // been granted the file once) until after it has ended.
    const std::string until = path("growth-done");
    const std::string line = "stress " + path("f") + " 1 " + path("sentinel") + " " + until;
    for (int i = 1; i <= kOthers; ++i)
        ASSERT_TRUE(helpers[static_cast<std::size_t>(i)]->send(line));
    const auto readyCount = [&] {
        int n = 0;
        for (int i = 1; i <= kOthers; ++i)
            n += access((until + ".ready." + std::to_string(helpers[static_cast<std::size_t>(i)]->pid())).c_str(),
                        F_OK) == 0;
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (readyCount() < kOthers && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(readyCount(), kOthers) << "every other participant is granted the file before the growth";
    ASSERT_TRUE(grower.send("many " + dir.path() + " 0 " + std::to_string(kFiles) + " 1"));
    EXPECT_EQ(grower.reply(), std::to_string(kFiles) + " 0");
    touch("growth-done");
    for (int i = 1; i <= kOthers; ++i) {
        int g = -1, busy = -1, violations = -1, errors = -1;
        ASSERT_EQ(std::sscanf(helpers[static_cast<std::size_t>(i)]->reply().c_str(), "%d %d %d %d", &g, &busy,
                              &violations, &errors),
                  4);
        EXPECT_EQ(violations, 0);
        EXPECT_EQ(errors, 0);
    }
    const int newId = recordedId(dir.path());
    EXPECT_NE(newId, oldId);
    for (auto &h : helpers) {
        EXPECT_EQ(h->rc("verify"), 0);
        State s = stateOf(*h);
        EXPECT_EQ(s.id, newId);
        // Grown step by step as far as a stripe needed room, and no further.
        EXPECT_GE(s.fileCap, capLeast) << "every stripe holds its entries";
        EXPECT_LE(s.fileCap, capMost) << "no growth taken twice";
        EXPECT_EQ(s.fileCap % 512, 0);
        EXPECT_EQ(s.files, kFiles) << "the grower's files, nothing of the others";
    }
    State s = stateOf(grower);
    auto seg = segmentBytes(newId);
    ASSERT_EQ(seg.size(), quorShmSegmentSize(s.pidCap, s.fileCap));
    for (std::size_t k = 0; k < 16; ++k)
        EXPECT_EQ(i32(seg, quorShmStripesOff(s.pidCap, s.fileCap) + 128 * k + 68), perStripe[k])
            << "stripe " << k << " holds each of the grower's files once";
    for (auto &h : helpers)
        ASSERT_EQ(h->rc("leave"), 0);
    for (auto &h : helpers)
        h->quit();
    ShmHelper &last = start();
    ASSERT_EQ(last.rc("join"), 0);
    EXPECT_FALSE(segmentExists(oldId));
    ASSERT_EQ(last.rc("leave"), 0);
}

}  // namespace

namespace {

TEST_F(Registry, ThreadsOfOneProcessShareOneEntry)
{
    touch("f");
    ShmHelper &a = start();
    ASSERT_EQ(a.rc("join"), 0);
    EXPECT_EQ(a.cmd("threads " + path("f") + " 6"), "1 6 0 0") << "one entry, six readers, none after";
    ASSERT_EQ(a.rc("leave"), 0);
}

}  // namespace
