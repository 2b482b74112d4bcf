// Record files and segment lists of the registry, in one process: formats
// byte by byte and the list and file operations on prepared contents.
#include "quorshm.h"
#include "ldebug.h"
#include "quorsem.h"
#include "quorutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Checks the registry's fixed-width text records, its shared memory segment image and the
// functions that keep both in step. Plain tests work on byte buffers and a hand-built segment.
// Fixture tests point the global temporary directory at a fresh one, set the pid, uid and
// descriptor globals that the functions read, prepare contents and then compare whole files byte
// for byte. The later tests create real System V segments, which outlive the process, so each
// detaches and removes its own and resets gpShm and gnShmID. Record-file functions mostly return 1
// for success, while attach, growth and list upkeep return 0.
std::vector<unsigned char> bytes(const std::string &s) { return {s.begin(), s.end()}; }

// Record text with explicit NULs: '~' stands for NUL.
std::vector<unsigned char> rec(std::string s)
{
    // The NULs go in after the string is built, because a string made from a literal with a real
    // NUL would end there.
    for (char &c : s)
        if (c == '~')
            c = '\0';
    return bytes(s);
}

// A record is 30 bytes: flag and value take 2 bytes each with their NUL, uid and segment id 11
// each, plus three bars and a newline, so 2+1+2+1+11+1+11+1. Unused bytes of a field are NUL.
TEST(RegistryRecords, ShmRecordBytes)
{
    unsigned char out[QUOR_SHMREC_SIZE];
    ASSERT_EQ(quorEncodeShmRecord(ShmRecord{'Y', 1, 1000, 65538}, out), 0);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 30), rec("Y~|1~|1000~~~~~~~|65538~~~~~~\n"));
    ASSERT_EQ(quorEncodeShmRecord(QUOR_EMPTY_SHMREC, out), 0);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 30), rec("N~|0~|-1~~~~~~~~~|-1~~~~~~~~~\n"));
    // Numbers that do not fit their field are refused, not cut.
    EXPECT_EQ(quorEncodeShmRecord(ShmRecord{'N', 10, 1, 1}, out), -1);
    // INT32_MIN prints as 11 characters, -2147483648, which leaves no room for the NUL in an
    // 11-byte field. In the same way the value 10 above needs 3 bytes where the field has 2.
    EXPECT_EQ(quorEncodeShmRecord(ShmRecord{'N', 0, INT32_MIN, 1}, out), -1);
}

// Two 11-byte number fields, a bar and a newline make 24 bytes, so record n starts at offset 24*n.
TEST(RegistryRecords, PidRecordBytes)
{
    unsigned char out[QUOR_PIDREC_SIZE];
    ASSERT_EQ(quorEncodePidRecord(PidRecord{0, 4194304}, out), 0);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 24), rec("0~~~~~~~~~~|4194304~~~~\n"));
    ASSERT_EQ(quorEncodePidRecord(QUOR_EMPTY_PIDREC, out), 0);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 24), rec("-1~~~~~~~~~|-1~~~~~~~~~\n"));
}

TEST(RegistryRecords, ReaderTakesTheNumberBeforeItsNul)
{
    // A short number written over a longer one: the rest is not significant.
    auto r = rec("N~|2~|5~345678901|77~99999999\n");
    // The uid field holds 5, a NUL and then the digits 345678901 of an older number. Decoding has
    // to stop at the NUL and give 5, since an update in place may leave such a tail.
    ShmRecord d = quorDecodeShmRecord(r.data());
    EXPECT_EQ(d.cInUse, 'N');
    EXPECT_EQ(d.nValue, 2);
    EXPECT_EQ(d.nUid, 5);
    EXPECT_EQ(d.nShmId, 77);
    auto p = rec("12~4567890~|-1~45678901\n");
    PidRecord pd = quorDecodePidRecord(p.data());
    EXPECT_EQ(pd.nUid, 12);
    EXPECT_EQ(pd.nPid, -1);
}

// A segment image in ordinary memory.
std::vector<unsigned char> segmentImage(int pidCap, int fileCap)
{
    // Zero filling also sets both used counts to 0, so only the two guards and the two capacities
    // need writing.
    std::vector<unsigned char> seg(quorShmSize(pidCap, fileCap), 0);
    std::memcpy(seg.data(), QUOR_SHM_GUARD, 16);
    std::memcpy(seg.data() + 16, &pidCap, 4);
    // The place of the file capacity depends on the pid capacity, because the pid list lies before
    // it; the tail guard in turn depends on both.
    std::memcpy(seg.data() + quorShmFileCapOff(pidCap), &fileCap, 4);
    std::memcpy(seg.data() + quorShmTailOff(pidCap, fileCap), QUOR_SHM_GUARD, 16);
    return seg;
}

TEST(RegistrySegment, GuardsAndCountsMustFitTheSegment)
{
    auto seg = segmentImage(256, 512);
    EXPECT_EQ(quorShmGuardsOk(seg.data(), seg.size()), 1);
    EXPECT_EQ(quorShmGuardsOk(seg.data(), seg.size() - 1), 0) << "tail beyond the segment";
    auto bad = seg;
    // 17440 is the tail guard's offset for capacities 256 and 512 only, and changes with either of
    // them or with the layout. One wrong byte out of 16 must be enough to refuse the segment.
    bad[17440 + 3] = 'x';
    EXPECT_EQ(quorShmGuardsOk(bad.data(), bad.size()), 0) << "broken tail guard";
    bad = seg;
    // 0x3fffffff pids of 4 bytes take 4294967292 bytes, more than a signed 32-bit number holds, so
    // a size check done in that width would wrap and could accept the segment.
    int32_t huge = 0x3fffffff;
    std::memcpy(bad.data() + 16, &huge, 4);
    EXPECT_EQ(quorShmGuardsOk(bad.data(), bad.size()), 0) << "pid capacity far past the segment";
    // 100000 pids take 400000 bytes, which overflows nothing but puts the file capacity and count
    // outside the buffer. They must not be read before the pid capacity has been checked.
    huge = 100000;
    std::memcpy(bad.data() + 16, &huge, 4);
    EXPECT_EQ(quorShmGuardsOk(bad.data(), bad.size()), 0) << "file counts would lie past the segment";
    bad = seg;
    // 513 is one more than the capacity of 512, the smallest count that must be refused; 1052 is
    // the offset of the file count when the pid capacity is 256.
    int32_t over = 513;
    std::memcpy(bad.data() + 1052, &over, 4);
    EXPECT_EQ(quorShmGuardsOk(bad.data(), bad.size()), 0) << "file count above capacity";
}

TEST(RegistrySegment, RemovingEntriesMovesTheLastIntoTheGap)
{
    auto seg = segmentImage(256, 512);
    void *p = seg.data();
    const FileEntry e[] = {{10, 0, 1, 100, 1, 1}, {20, 0, 1, 200, 0, 2}, {30, 0, 1, 300, 2, 1}};
    for (int i = 0; i < 3; ++i)
        quorShmPutFile(p, i, e[i]);
    *quorShmFileCountPtr(p) = 3;
    int removed = 0;
    // The count is passed by address and lowered in place. Removing pid 10 from 10, 20, 30 copies
    // 30 into slot 0, zeroes slot 2 and leaves 2 entries, so the order of entries is not kept.
    ASSERT_EQ(removeShmFilesForOldPID(quorShmFileList(p), quorShmFileCountPtr(p), 10, &removed), 1);
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(*quorShmFileCountPtr(p), 2);
    EXPECT_EQ(quorShmGetFile(p, 0).nPid, 30) << "the third entry moves into slot 0";
    EXPECT_EQ(quorShmGetFile(p, 0).dwIno, 300u);
    EXPECT_EQ(quorShmGetFile(p, 1).nPid, 20);
    FileEntry zero{};
    FileEntry last = quorShmGetFile(p, 2);
    EXPECT_EQ(std::memcmp(&last, &zero, sizeof zero), 0) << "the freed slot is zeroed";

    int32_t *pids = quorShmPidList(p);
    int32_t *count = quorShmPidCountPtr(p);
    pids[0] = gpidNo;
    pids[1] = 7;
    pids[2] = gpidNo;
    *count = 3;
    // No pid is passed, so the one to remove comes from gpidNo. From own, 7, own the first goes
    // and the last moves into its place, giving own, 7, 0 with count 2.
    ASSERT_EQ(quorCleanShmPIDList(pids, count, &removed), 1);
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(*count, 2);
    EXPECT_EQ(pids[0], gpidNo) << "only the first occurrence goes; the last moves in";
    EXPECT_EQ(pids[1], 7);
    EXPECT_EQ(pids[2], 0);
}

// Record-file operations on files of a temporary directory of this test.
class RecordFiles : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/quorshm-rec-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Must be set before the files are opened, since fnOpenShmFile gets only a name and finds
        // the directory here.
        std::snprintf(gszQuorTmpDir, sizeof gszQuorTmpDir, "%s", tmpl);
        gnQuorDoFileLocks = 1;
        gpidNo = static_cast<int>(getpid());
        gnUidNo = static_cast<int>(geteuid());
        ghQuorShm = fnOpenShmFile("/.quorShm");
        ghQuorPid = fnOpenShmFile("/.quorPid");
        ASSERT_GE(ghQuorShm, 0);
        ASSERT_GE(ghQuorPid, 0);
    }
    // Closes whatever descriptors the globals hold at that moment, including read-only ones a test
    // has put in. The error code keeps a failed removal from throwing.
    void TearDown() override
    {
        fnCloseShmFile(&ghQuorShm);
        fnCloseShmFile(&ghQuorPid);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Reads through the path and not through the registry's descriptor, so it sees what another
    // process would. A file that cannot be opened gives the same empty result as an empty one.
    std::vector<unsigned char> content(const std::string &name)
    {
        std::vector<unsigned char> out;
        FILE *f = std::fopen((dir + "/" + name).c_str(), "rb");
        if (f == nullptr)
            return out;
        // An int, because a byte of 0xFF kept in a char could be taken for EOF.
        int c;
        while ((c = std::fgetc(f)) != EOF)
            out.push_back(static_cast<unsigned char>(c));
        std::fclose(f);
        return out;
    }
    // Truncating first keeps the end of a longer earlier content from surviving, and pwrite leaves
    // the descriptor's file offset as it was.
    static void put(int fd, const std::vector<unsigned char> &data)
    {
        ASSERT_EQ(ftruncate(fd, 0), 0);
        ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    }
    static std::vector<unsigned char> pids(std::initializer_list<PidRecord> list)
    {
        std::vector<unsigned char> out;
        for (const PidRecord &r : list) {
            unsigned char b[QUOR_PIDREC_SIZE];
            quorEncodePidRecord(r, b);
            out.insert(out.end(), b, b + QUOR_PIDREC_SIZE);
        }
        return out;
    }
    static std::vector<unsigned char> slots(std::initializer_list<ShmRecord> list)
    {
        std::vector<unsigned char> out;
        for (const ShmRecord &r : list) {
            unsigned char b[QUOR_SHMREC_SIZE];
            quorEncodeShmRecord(r, b);
            out.insert(out.end(), b, b + QUOR_SHMREC_SIZE);
        }
        return out;
    }
};

TEST_F(RecordFiles, PidFileAddAndRemove)
{
    const PidRecord own{gnUidNo, gpidNo}, a{5, 111}, b{6, 222}, none = QUOR_EMPTY_PIDREC;
    struct Case {
        const char *what;
        std::vector<unsigned char> before;
        int mode;
        int rc;
        std::vector<unsigned char> after;
    };
    // Mode 1 adds the own record and mode 2 removes it. Removing own from a, own, b copies b from
    // offset 48 to 24 and cuts the file to 48 bytes. The file is never cut to nothing: the last
    // record becomes the empty one, and an empty file gets that record even though the call
    // reports 0.
    const Case cases[] = {
        {"add to an empty file", {}, 1, 1, pids({own})},
        {"add replaces the empty record", pids({none}), 1, 1, pids({own})},
        {"add to two records appends", pids({a, b}), 1, 1, pids({a, b, own})},
        {"remove from the middle: last moves in", pids({a, own, b}), 2, 1, pids({a, b})},
        {"remove the first", pids({own, a, b}), 2, 1, pids({b, a})},
        {"remove the last shortens by 24", pids({a, b, own}), 2, 1, pids({a, b})},
        {"remove the only record", pids({own}), 2, 1, pids({none})},
        {"remove without an own record", pids({a, b}), 2, 1, pids({a, b})},
        {"remove from an empty file", {}, 2, 0, pids({none})},
        {"invalid mode", pids({a}), 3, 0, pids({a})},
    };
    for (const Case &c : cases) {
        put(ghQuorPid, c.before);
        EXPECT_EQ(quorPidFileIO(c.mode), c.rc) << c.what;
        EXPECT_EQ(content(".quorPid"), c.after) << c.what;
    }
}

TEST_F(RecordFiles, NewSlotOfRetiredList)
{
    // Both records carry the flag N, so the flag does not tell a free slot from a used one.
    const ShmRecord used{'N', 1, 0, 42}, freed = QUOR_EMPTY_SHMREC;
    struct Case {
        const char *what;
        std::vector<unsigned char> file;
        int slot;
    };
    const Case cases[] = {
        {"empty file", {}, 0},
        {"slots 0 and 1 used, 2 free", slots({used, used, freed}), 2},
        {"no free slot: append", slots({used, used}), 2},
        {"first slot free", slots({freed, used}), 0},
    };
    int fd = fnOpenShmFile(".quorOldShm");
    ASSERT_GE(fd, 0);
    for (const Case &c : cases) {
        put(fd, c.file);
        // A value that is no slot number, so a call that leaves the output unset is noticed.
        int slot = -9;
        EXPECT_EQ(quorNewSlotOldShm(fd, &slot), 1) << c.what;
        EXPECT_EQ(slot, c.slot) << c.what;
    }
    put(fd, slots({used, freed}));
    fnCloseShmFile(&fd);
    // Opens the list by itself and fills the free slot 1 in place, so the file keeps two records.
    // The Y passed in is stored as N.
    EXPECT_EQ(quorSaveStaleInfo(ShmRecord{'Y', 2, 7, 99}), 1);
    EXPECT_EQ(content(".quorOldShm"), slots({used, ShmRecord{'N', 2, 7, 99}})) << "flag always N";
}

TEST_F(RecordFiles, ShmFileReadWriteAndInUseByte)
{
    ShmRecord r{};
    int flag = 0;
    // Has to come before the read below, which puts a record into the empty file and would make
    // this update succeed.
    EXPECT_EQ(quorIOShmUpdate(1, &flag), 0) << "an empty file fails the byte update";
    ASSERT_EQ(quorIOShm(1, &r), 1) << "an empty file first receives the empty record";
    EXPECT_EQ(r.nShmId, -1);
    EXPECT_EQ(r.nUid, -1);
    EXPECT_EQ(content(".quorShm"), slots({QUOR_EMPTY_SHMREC}));

    gbShmIsLocked = 1;
    // The N given here is not what gets stored: the write takes the flag from gbShmIsLocked. The
    // seven-digit uid leaves old digits for the one-digit uid written next.
    ShmRecord w{'N', 0, 1234567, 8};
    ASSERT_EQ(quorIOShm(0, &w), 1);
    EXPECT_EQ(content(".quorShm")[0], 'Y') << "written with the flag this process holds";
    ASSERT_EQ(quorUpdUidInShmFile(5), 1);
    ASSERT_EQ(quorIOShm(1, &r), 1);
    EXPECT_EQ(r.nUid, 5) << "a shorter uid over a longer one";
    EXPECT_EQ(r.nShmId, 8);
    EXPECT_EQ(gbShmIsLocked, 1);
    EXPECT_EQ(quorUpdUidInShmFile(-1), 0);

    // For the in-use byte mode 0 writes and mode 1 reads, with flag 0 stored as N.
    flag = 0;
    ASSERT_EQ(quorIOShmUpdate(0, &flag), 1);
    EXPECT_EQ(content(".quorShm")[0], 'N');
    ASSERT_EQ(quorIOShmUpdate(1, &flag), 1);
    EXPECT_EQ(flag, 0);
    flag = 2;
    EXPECT_EQ(quorIOShmUpdate(0, &flag), 0) << "flag must be 0 or 1";
    EXPECT_EQ(quorIOShmUpdate(2, &flag), 0) << "mode must be 0 or 1";
    EXPECT_EQ(quorIOShmUpdate(1, nullptr), 0);

    ASSERT_EQ(quorResetCurrShmFiles(), 1);
    EXPECT_EQ(content(".quorShm"), slots({QUOR_EMPTY_SHMREC}));
    EXPECT_EQ(content(".quorPid"), pids({QUOR_EMPTY_PIDREC}));
}

TEST_F(RecordFiles, LivenessAndOwnersOfListedProcesses)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(0);
    // Until it is reaped, an exited child still occupies its pid and would pass a signal-0 check
    // as existing.
    waitpid(child, nullptr, 0);  // a pid that is certainly dead
    const int dead = static_cast<int>(child);
    // The parent serves as a live process other than this one, which needs no helper to be started
    // and stopped.
    const int live = static_cast<int>(getppid());

    struct Case {
        const char *what;
        std::vector<unsigned char> file;
        int rc;
        int alive;
    };
    // The own pid is skipped because the question is whether others remain. Pid 0 needs its own
    // case: kill with pid 0 addresses the caller's process group and succeeds, so it would look
    // alive.
    const Case cases[] = {
        {"own, none and dead do not count", pids({{gnUidNo, gpidNo}, {-1, -1}, {1, dead}}), 1, 0},
        {"pid 0 is no process", pids({{1, 0}}), 1, 0},
        {"a live other process", pids({{1, dead}, {2, live}}), 1, 1},
        {"empty file fails", {}, 0, 0},
    };
    for (const Case &c : cases) {
        put(ghQuorPid, c.file);
        int alive = -1;
        EXPECT_EQ(quorPidsAreAlive(ghQuorPid, -1, &alive), c.rc) << c.what;
        EXPECT_EQ(alive, c.alive) << c.what;
    }

    int same = -1, other = -9;
    // Both live records share one pid under different uids, so the user is taken from the record
    // and not from the system. The own record does not set same, and the later match 4242 replaces
    // 4141.
    put(ghQuorPid, pids({{gnUidNo, gpidNo}, {4141, live}, {4242, live}, {4343, dead}}));
    ASSERT_EQ(quorCheckPidFileSameUid(&same, &other), 1);
    EXPECT_EQ(same, 0);
    EXPECT_EQ(other, 4242) << "the last record of another user that lives";
    put(ghQuorPid, pids({{4242, live}, {gnUidNo, live}}));
    ASSERT_EQ(quorCheckPidFileSameUid(&same, &other), 1);
    EXPECT_EQ(same, 1);
    put(ghQuorPid, pids({{4242, live}, {gnUidNo, dead}}));
    ASSERT_EQ(quorCheckPidFileSameUid(&same, &other), 1);
    EXPECT_EQ(same, 0) << "a dead process of the own user does not keep the segment from being handed over";
    EXPECT_EQ(other, 4242);
    put(ghQuorPid, {});
    EXPECT_EQ(quorCheckPidFileSameUid(&same, &other), 0);
}

TEST_F(RecordFiles, CopyFileInBlocks)
{
    // 1300 is 4*325, so with any power of two above 4 as block size the last block is a partial
    // one.
    std::vector<unsigned char> src(1300);
    for (std::size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<unsigned char>(i * 7);
    int a = fnOpenShmFile("src");
    int b = fnOpenShmFile("dst");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    put(a, src);
    put(b, bytes("old"));
    ASSERT_EQ(quorIOCopyFile(a, b, 0), 1);
    EXPECT_EQ(content("dst"), src);
    // The last argument 1 appends where 0 replaces. The whole source arrives a second time, 2600
    // bytes in all, so the copy starts at the beginning of the source although the first call has
    // already read it to the end.
    ASSERT_EQ(quorIOCopyFile(a, b, 1), 1);
    auto twice = src;
    twice.insert(twice.end(), src.begin(), src.end());
    EXPECT_EQ(content("dst"), twice);
    fnCloseShmFile(&a);
    fnCloseShmFile(&b);
}

TEST_F(RecordFiles, RecordFilesAreNotFollowedThroughLinks)
{
    std::string target = dir + "/elsewhere";
    // The link points at a name that does not exist, because a creating open that follows such a
    // link would make the target file.
    ASSERT_EQ(symlink(target.c_str(), (dir + "/.quorOldShm").c_str()), 0);
    EXPECT_EQ(quorSaveStaleInfo(ShmRecord{'N', 1, 0, 5}), -1);
    struct stat st;
    EXPECT_NE(stat(target.c_str(), &st), 0) << "nothing created through the link";
    int fd = -1;
    ASSERT_EQ(quorOpenPidRecno(3, &fd), 1);
    ASSERT_EQ(fstat(fd, &st), 0);
    // The mode given to open is reduced by the umask, for example to 0644 with 022, so exactly
    // 0666 for all users needs the mode set afterwards.
    EXPECT_EQ(st.st_mode & 0777, 0666u) << "mode set on the descriptor";
    fnCloseShmFile(&fd);
}

}  // namespace

namespace {

// Appends e to its stripe of the attached segment (size bytes), as a grant
// does.
void putInStripe(std::size_t size, const FileEntry &e)
{
    auto *stripes = const_cast<ShmStripe *>(quorShmStripes(gpShm, size));
    ASSERT_NE(stripes, nullptr);
    const int s = quorShmStripeOf(e.dwDev, e.dwIno);
    // Each stripe owns an equal run of slots in the one file table. If a stripe holds 32, the
    // fourth entry of stripe 2 goes to slot 2*32+3 = 67. Nothing here checks for a full stripe, so
    // callers must stay below that capacity.
    const int cap = quorShmCounts(gpShm).nFileCap / QUOR_SHM_STRIPES;
    quorShmPutFile(gpShm, s * cap + stripes[s].nCount, e);
    ++stripes[s].nCount;
}

// The entries of the attached segment, stripe by stripe.
std::vector<FileEntry> entriesOf(std::size_t size)
{
    // Entries come out by stripe and not in the order they were added. Without a stripe table the
    // result is empty, so callers check the size before they index it.
    std::vector<FileEntry> out;
    const ShmStripe *stripes = quorShmStripes(gpShm, size);
    if (stripes == nullptr)
        return out;
    const int cap = quorShmCounts(gpShm).nFileCap / QUOR_SHM_STRIPES;
    for (int s = 0; s < QUOR_SHM_STRIPES; ++s)
        for (int i = 0; i < stripes[s].nCount; ++i)
            out.push_back(quorShmGetFile(gpShm, s * cap + i));
    return out;
}

// Segments created by this process that still exist and are not marked for removal.
int ownLiveSegments()
{
    struct shm_info info;
    // SHM_INFO returns the highest used index of the kernel's segment table, hence the inclusive
    // loop; on failure it is -1 and the loop does not run.
    int maxIdx = shmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds *>(&info));
    int n = 0;
    for (int i = 0; i <= maxIdx; ++i) {
        struct shmid_ds ds;
        // SHM_STAT takes a table index and returns the segment's id, or -1 for an unused index,
        // which is skipped.
        int id = shmctl(i, SHM_STAT, &ds);
        // A removed segment stays in the table while someone is attached to it. The SHM_DEST bit
        // marks it, so it is not counted as left behind.
        if (id >= 0 && ds.shm_cpid == getpid() && (ds.shm_perm.mode & SHM_DEST) == 0)
            ++n;
    }
    return n;
}

TEST_F(RecordFiles, GrowthThatCannotBeRecordedKeepsTheOldSegment)
{
    std::size_t size = 0;
    ASSERT_EQ(quorMakeShm(&size), 1);
    ASSERT_EQ(quorInitShm(size), 1);
    const int oldId = gnShmID;
    void *const oldP = gpShm;
    // The record write below takes its flag from this global, so it is cleared to record a
    // registry that is not in use.
    gbShmIsLocked = 0;
    ShmRecord cur{'N', 0, gnUidNo, oldId};
    ASSERT_EQ(quorIOShm(0, &cur), 1);
    const FileEntry held{gpidNo, 0, 1, 2, 1, 1};
    putInStripe(size, held);
    auto before = content(".quorShm");

    // .quorShm can be read but not written: the new segment is never recorded.
    fnCloseShmFile(&ghQuorShm);
    // Write permission is fixed in the descriptor, so writes through it fail even for root, which
    // a changed file mode would not ensure.
    ghQuorShm = open((dir + "/.quorShm").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ghQuorShm, 0);
    const FileEntry added{gpidNo, 0, 1, 3, 0, 2};
    // Growth has to undo everything when the new id cannot be recorded: other processes find the
    // segment through .quorShm, so switching would split them from this one. Id, address,
    // capacities and entries must stay as before, and the added entry must not show up.
    EXPECT_NE(growShm(QUOR_GROW_BOTH, 1, &added), 0);
    EXPECT_EQ(gnShmID, oldId);
    EXPECT_EQ(gpShm, oldP);
    EXPECT_EQ(quorShmGuardsOk(gpShm, size), 1);
    ShmCounts c = quorShmCounts(gpShm);
    EXPECT_EQ(c.nPidCap, 256);
    EXPECT_EQ(c.nFileCap, 512);
    const auto kept = entriesOf(size);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].dwIno, 2u);
    EXPECT_EQ(content(".quorShm"), before);
    // The one left is the old segment. The count covers the whole process, so a segment leaked by
    // an earlier test would also show here.
    EXPECT_EQ(ownLiveSegments(), 1) << "the new segment is removed again";

    shmdt(gpShm);
    shmctl(oldId, IPC_RMID, nullptr);
    gpShm = nullptr;
    gnShmID = -1;
}

}  // namespace

namespace {

TEST_F(RecordFiles, FailedJoinDoesNotLeaveTheRegistryMarkedInUse)
{
    // openShm runs under this semaphore, so it is created first and deleted at the end of the
    // test.
    ASSERT_EQ(initProcCriticalSection(QUOR_SEM_PROJECT_SHM, gpnShmSemID), 0);
    // .quorPid can be read but not written: the join fails at its last step.
    unsigned char empty[QUOR_PIDREC_SIZE];
    quorEncodePidRecord(QUOR_EMPTY_PIDREC, empty);
    // Written while the descriptor is still writable, so that the read-only one opened next finds
    // a valid record to read and only the write fails.
    ASSERT_EQ(pwrite(ghQuorPid, empty, sizeof empty, 0), static_cast<ssize_t>(sizeof empty));
    fnCloseShmFile(&ghQuorPid);
    ghQuorPid = open((dir + "/.quorPid").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ghQuorPid, 0);

    EXPECT_EQ(openShm(), 177);
    EXPECT_EQ(content(".quorShm").at(0), 'N') << "a later join must not take the registry for corrupt";

    // Depending on how far the failed join was undone, a segment may still be attached or only its
    // id known, so each is cleaned up separately.
    if (gpShm != nullptr)
        shmdt(gpShm);
    if (gnShmID != -1)
        shmctl(gnShmID, IPC_RMID, nullptr);
    gpShm = nullptr;
    gnShmID = -1;
    EXPECT_EQ(deleteProcCriticalSection(gpnShmSemID), 0);
}

}  // namespace

namespace {

TEST_F(RecordFiles, ListUpkeepWithoutACallerInTheSystem)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    const int dead = static_cast<int>(child);

    std::size_t size = 0;
    ASSERT_EQ(quorMakeShm(&size), 1);
    ASSERT_EQ(quorInitShm(size), 1);
    const int id = gnShmID;
    gbShmIsLocked = 0;
    ShmRecord cur{'N', 0, gnUidNo, id};
    // Puts the segment's id into .quorShm, which the attach at the end of this test relies on.
    ASSERT_EQ(quorIOShm(0, &cur), 1);

    // The own pid and a dead one holding two files beside one of ours.
    int32_t *pids = quorShmPidList(gpShm);
    // Slot 0 already holds the own pid from setting up the segment, so the dead one goes into slot
    // 1 and the count becomes 2.
    pids[1] = dead;
    *quorShmPidCountPtr(gpShm) = 2;
    putInStripe(size, FileEntry{dead, 0, 1, 10, 1, 1});
    putInStripe(size, FileEntry{gpidNo, 0, 1, 11, 0, 2});
    putInStripe(size, FileEntry{dead, 0, 1, 12, 0, 2});
    putInStripe(size, FileEntry{dead, 0, 1, 10 + 16, 0, 2});  // behind the first in its stripe
    // Inodes 10 and 26 share a stripe and both belong to the dead pid. Removing the first moves
    // the second into its slot, so the scan must look at that slot again or it would miss the
    // moved entry.
    ASSERT_EQ(quorDeleteOldPIDs(), 0);
    EXPECT_EQ(*quorShmPidCountPtr(gpShm), 1);
    EXPECT_EQ(pids[0], gpidNo);
    const auto kept = entriesOf(size);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].dwIno, 11u);

    // Own pid missing: mode 0 leaves the list, mode 1 adds it.
    pids[0] = 77;
    ASSERT_EQ(quorUpdateShmList(0), 0);
    EXPECT_EQ(*quorShmPidCountPtr(gpShm), 1);
    ASSERT_EQ(quorUpdateShmList(1), 0);
    EXPECT_EQ(*quorShmPidCountPtr(gpShm), 2);
    EXPECT_EQ(pids[1], gpidNo);

    // Attach follows .quorShm.
    ASSERT_EQ(shmdt(gpShm), 0);
    gpShm = nullptr;
    ASSERT_EQ(quorAttachToShm(), 0);
    EXPECT_EQ(gnShmID, id);
    ASSERT_NE(gpShm, nullptr);
    // The list is looked up again because pids points into the mapping that was detached. Finding
    // the own pid at index 1 shows that the contents survived the detach.
    EXPECT_EQ(quorShmPidList(gpShm)[1], gpidNo);

    shmdt(gpShm);
    shmctl(id, IPC_RMID, nullptr);
    gpShm = nullptr;
    gnShmID = -1;
}

}  // namespace
