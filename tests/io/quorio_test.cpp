// The file I/O callbacks and the run I/O state, driven as the map engine
// drives them: through the handles of one run.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "iofixture.h"
#include "quorio_int.h"
#include "lnchstat.h"
#include "quorcard.h"
#include "threadprm.h"
#include "success.h"

using namespace iotest;

namespace {

// Calls the I/O callbacks on hand-built runs and checks both what they return and what they leave
// in slots, card states, the run record, echo entries and files. Handles rise from 2 in the order
// of the opens, and closing one does not free its number, so the expected numbers depend on the
// opens before them. For memory cards the order of calls matters: writes collect in segments, end
// of card or end of burst joins them into one buffer, and close hands the data to the echo entry.
// The later tests cover adapter trace banners, adapter streams and outputs spanning several
// bursts.
enum class Kind { File, Memory };

struct TypeCase {
    uint16_t type;
    const char *label;
    Kind kind;
    // One type code can lead to either place: IOTYPE_WORK goes to a file unless this flag sets the
    // run's bWorkMemory, and auditMemory does the same for IOTYPE_AUDIT. That is why both types
    // have two rows in the table.
    bool workMemory;
    bool auditMemory;
};

const TypeCase kTypes[] = {
    {IOTYPE_PLAIN, "plain file", Kind::File, false, false},
    {IOTYPE_WORK, "work file", Kind::File, false, false},
    {IOTYPE_TRACE, "map trace", Kind::File, false, false},
    {IOTYPE_AUDIT, "audit log", Kind::File, false, false},
    {IOTYPE_CMDFILE, "command file", Kind::File, false, false},
    {IOTYPE_CARD, "card file", Kind::File, false, false},
    {IOTYPE_STAMPED, "stamped card file", Kind::File, false, false},
    {IOTYPE_MEMORY, "memory card", Kind::Memory, false, false},
    {IOTYPE_WORK, "work area in memory", Kind::Memory, true, false},
    {IOTYPE_AUDIT, "audit log in memory", Kind::Memory, false, true},
};

TEST(QuorIO, EveryTypeCreatesWritesSeeksReadsTruncatesAndCloses) {
    for (const TypeCase &tc : kTypes) {
        SCOPED_TRACE(tc.label);
        TempDir dir;
        // A fresh run per row, so each one starts at handle 2. The one output card and one echo
        // entry are there for the card and memory rows.
        RunFixture f(0, 1, 1);
        f.run->bWorkMemory = tc.workMemory;
        f.run->bAuditMemory = tc.auditMemory;
        // The O01 ending makes the work rows belong to the first output. With no inputs that is
        // card 1, so its size is recorded in cards[0].
        std::string path = dir.file("target.O01");
        std::string trace = dir.file("map.mtr");
        f.run->loadOptions.pszTraceFile = trace.data();
        f.run->loadOptions.bTraceFlags = LOADTRACE_SUMMARY;
        // A trace is written to the file named in the load options, not to the path passed to
        // quorCreat, so its row has to look there.
        const std::string onDisk = tc.type == IOTYPE_TRACE ? trace : path;

        int32_t h = quorCreat(f.io, path.c_str(), tc.type, O_RDWR);
        ASSERT_EQ(h, 2) << "the first open of a run returns handle 2";
        EXPECT_EQ(f.write(h, "hello, "), 7);
        EXPECT_EQ(f.write(h, "world"), 5);
        // "hello, " is 7 bytes long, so offset 7 is the first letter of "world".
        EXPECT_EQ(quorSeek(f.io, h, 7, SEEK_SET), 7);
        char buf[16] = {};
        EXPECT_EQ(quorRead(f.io, h, buf, 5), 5);
        EXPECT_STREQ(buf, "world");
        EXPECT_EQ(quorSeek(f.io, h, 0, SEEK_END), 12);
        EXPECT_EQ(quorSeek(f.io, h, -5, SEEK_CUR), 7);
        // Each type accepts the cut, but its effect differs in the checks below: files and the
        // audit log in memory end up as the 5 bytes "hello", while the memory card still hands
        // over 12 bytes and the work area's recorded size stays 12.
        EXPECT_EQ(quorTruncate(f.io, h, 5), 0);
        EXPECT_EQ(quorClose(f.io, h, 0), 0);

        if (tc.kind == Kind::File) {
            EXPECT_EQ(readFile(onDisk), "hello");
            // Read it back through a new handle, then move and remove it.
            int32_t r = quorOpen(f.io, onDisk.c_str(), IOTYPE_PLAIN, O_RDONLY);
            ASSERT_GT(r, h);
            EXPECT_EQ(f.readAll(r), "hello");
            EXPECT_EQ(quorClose(f.io, r, 0), 0);
            std::string moved = dir.file("moved");
            EXPECT_EQ(quorRename(f.io, onDisk.c_str(), moved.c_str()), 0);
            EXPECT_FALSE(std::filesystem::exists(onDisk));
            EXPECT_EQ(quorRemove(f.io, moved.c_str(), 0), 0);
            EXPECT_FALSE(std::filesystem::exists(moved));
        } else if (tc.auditMemory) {
            ASSERT_NE(f.run->pAuditMemory, nullptr);
            EXPECT_EQ(std::string(f.run->pAuditMemory, f.run->nAuditMemory), "hello");
            EXPECT_FALSE(std::filesystem::exists(path));
        } else if (tc.workMemory) {
            EXPECT_EQ(f.cards[0].lWorkFileSize, 12) << "work size recorded for card O01";
            EXPECT_FALSE(std::filesystem::exists(path));
        } else {
            ASSERT_NE(f.echoes[0].pData, nullptr);
            EXPECT_EQ(std::string(f.echoes[0].pData, f.echoes[0].dwLength), "hello, world");
        }
    }
}

TEST(QuorIO, HandlesOutsideTheRunAreRefused) {
    TempDir dir;
    RunFixture f(0, 0);
    std::string path = dir.file("plain");
    int32_t h = quorCreat(f.io, path.c_str(), IOTYPE_PLAIN, O_RDWR);
    ASSERT_EQ(h, 2);
    char buf[4];
    // Handle 2 is the one that is open. -1 and 0 lie below it, 3 and 99 were not handed out, and
    // 70000 does not fit 16 bits: narrowed, it would turn into 4464.
    for (int32_t bad : {-1, 0, 3, 99, 70000}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(quorRead(f.io, bad, buf, sizeof buf), -1);
        EXPECT_EQ(quorWrite(f.io, bad, "x", 1), -1);
        EXPECT_EQ(quorSeek(f.io, bad, 0, SEEK_SET), -1);
        EXPECT_EQ(quorEndCard(f.io, bad, 0, 0, 0), -1);
        EXPECT_EQ(Seek64(f.io, bad, 0, SEEK_SET), -1);
        // Closing handle 0 reports success, although the other callbacks refuse the same handle.
        EXPECT_EQ(quorClose(f.io, bad, 0), bad == 0 ? 0 : -1);
    }
    EXPECT_EQ(quorClose(f.io, h, 0), 0);
    EXPECT_EQ(quorClose(f.io, h, 0), -1) << "a closed descriptor is never closed twice";
}

TEST(QuorIO, QueryTablesWithoutARunRecordOpenNoCards) {
    IOFUNCTABLE *table = InitQuorIO();
    ASSERT_NE(table, nullptr);
    IOSTATE *io = table->pIOState;
    // A new state already counts one slot, which is why the first handle opened is 2.
    EXPECT_EQ(io->wSlots, 1);
    EXPECT_EQ(table->pIOState->pTable, table);
    // These types depend on the run record, for a card, an echo entry, a caller's context or the
    // trace path, and the table here has none attached. A plain file does not need it and opens
    // further down.
    for (int type : {IOTYPE_CARD, IOTYPE_MEMORY, IOTYPE_DATABASE, IOTYPE_ADAPTER, IOTYPE_STAMPED,
                          IOTYPE_ADPFILE, 150, IOTYPE_VIEW, IOTYPE_TRACE}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(quorOpen(io, "/dev/null", static_cast<uint16_t>(type), O_RDONLY), -1);
        EXPECT_EQ(quorCreat(io, "/dev/null", static_cast<uint16_t>(type), O_RDWR), -1);
    }
    EXPECT_EQ(quorEndBurst(io, 0, 0), 0);
    ResetIO(io);
    int32_t h = quorOpen(io, "/dev/null", IOTYPE_PLAIN, O_RDONLY);
    // The 18 refused calls above, nine types through two callbacks, counted no slot, so the first
    // success still gets handle 2.
    EXPECT_EQ(h, 2);
    EXPECT_EQ(quorClose(io, h, 0), 0);
    FreeQuorIO(&table);
    EXPECT_EQ(table, nullptr);
}

TEST(QuorIO, WorkFileNamesDecodeToCardNumbers) {
    struct Case {
        const char *name;
        int inputs;
        uint16_t card;
    } cases[] = {
        {nullptr, 2, 0},      {"ab", 2, 0},         {"mapI01", 2, 1},    {"map.I00", 2, 100},
        {"map.O03", 2, 5},    {"map.F12", 2, 0},    {"map.f12", 2, 0},   {"map.i99", 0, 99},
        {"map.I0A", 0, 101},  {"map.I0T", 0, 120},  {"map.I1A", 0, 127}, {"map.O0A", 3, 104},
        {"map.I0?", 0, 0},    {"map.IX1", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(GetIOfromName(c.name, c.inputs), c.card);
    }
}

TEST(QuorIO, MemoryOutputRewrittenAfterSeekStaysContiguous) {
    RunFixture f(0, 1, 1);
    int32_t h = quorOpen(f.io, "", IOTYPE_MEMORY, O_RDWR);
    ASSERT_EQ(h, 2);
    EXPECT_EQ(f.write(h, "abcdef"), 6);
    EXPECT_EQ(f.write(h, "ghij"), 4);
    EXPECT_EQ(quorSeek(f.io, h, 4, SEEK_SET), 4);
    // The two writes above left segments of 6 and 4 bytes. Offsets 4 and 5 are the end of the
    // first and offset 6 is the start of the second, so "efg" becomes "XYZ" across the border.
    EXPECT_EQ(f.write(h, "XYZ"), 3);      // inside the data, across two segments
    EXPECT_EQ(quorSeek(f.io, h, 8, SEEK_SET), 8);
    // Offsets 8 and 9 are overwritten and 10 and 11 are new, which takes the size from 10 to 12.
    EXPECT_EQ(f.write(h, "1234"), 4);     // passes the end: the last segment grows
    EXPECT_EQ(f.slot(h).nSize, 12);
    EXPECT_EQ(quorSeek(f.io, h, -100, SEEK_CUR), 0) << "seeks clamp at the start";
    EXPECT_EQ(quorSeek(f.io, h, 100, SEEK_SET), 12) << "seeks clamp at the end";
    EXPECT_EQ(quorSeek(f.io, h, 0, SEEK_SET), 0);
    EXPECT_EQ(f.readAll(h), "abcdXYZh1234");
    EXPECT_EQ(quorEndCard(f.io, h, 12, 0, 0), 0);
    ASSERT_NE(f.slot(h).pBuffer, nullptr);
    EXPECT_EQ(std::string(f.slot(h).pBuffer, 12), "abcdXYZh1234") << "segments joined at end of card";
    EXPECT_EQ(quorClose(f.io, h, 0), 0);
    EXPECT_EQ(std::string(f.echoes[0].pData, f.echoes[0].dwLength), "abcdXYZh1234");
    // The card is already closed here, yet its slot is still counted, and the end of the burst has
    // to accept that.
    EXPECT_EQ(quorEndBurst(f.io, 0, 0), 0);
}

TEST(QuorIO, MemoryInputReadsItsEchoEntry) {
    RunFixture f(1, 0, 1);
    // A static array cannot be passed to free, so bBorrowed must be set below to keep the
    // fixture's destructor away from it.
    static char data[] = "echo data for the map";
    f.echoes[0].pData = data;
    // The length leaves out the terminating zero, which is not part of the card's data.
    f.echoes[0].dwLength = sizeof data - 1;
    f.echoes[0].bBorrowed = 1;
    f.echoes[0].bInput = 1;
    int32_t h = quorOpen(f.io, "", IOTYPE_MEMORY, O_RDONLY);
    ASSERT_EQ(h, 2);
    EXPECT_TRUE(f.slot(h).bInput);
    // The cursor now stands behind the single echo entry, which is why the second memory input at
    // the end of this test is refused.
    EXPECT_EQ(f.run->nEchoCursor, 1);
    EXPECT_EQ(f.readAll(h, 5), "echo data for the map");
    EXPECT_EQ(f.write(h, "x"), 0) << "the caller's echo data is never written";
    EXPECT_EQ(quorEndCard(f.io, h, sizeof data - 1, 0, 0), 0);
    EXPECT_EQ(quorClose(f.io, h, 0), 0);
    EXPECT_EQ(quorEndBurst(f.io, 0, 0), 0);
    EXPECT_EQ(f.echoes[0].pData, data) << "borrowed data stays the caller's";
    // A second memory input finds no echo entry.
    EXPECT_EQ(quorOpen(f.io, "", IOTYPE_MEMORY, O_RDONLY), -1);
}

TEST(QuorIO, EndOfBurstRebuildsAMemoryOutputWrittenAfterItsEndOfCard) {
    RunFixture f(0, 1, 1);
    int32_t h = quorCreat(f.io, "", IOTYPE_MEMORY, O_RDWR);
    ASSERT_EQ(h, 2);
    f.write(h, "first");
    // Joins what was written so far into pBuffer and sets wRewind to 1, which marks the buffer as
    // complete.
    EXPECT_EQ(quorEndCard(f.io, h, 5, 0, 0), 0);
    EXPECT_EQ(f.slot(h).wRewind, 1);
    // This write comes after the join, so the buffer no longer holds everything. wRewind 2 records
    // that and makes the end of the burst build the buffer again.
    f.write(h, "+more");
    EXPECT_EQ(f.slot(h).wRewind, 2);
    EXPECT_EQ(quorEndBurst(f.io, 0, 0), 0);
    IOSLOT &s = f.slot(h);
    EXPECT_EQ(s.wRewind, 0);
    ASSERT_NE(s.pBuffer, nullptr);
    EXPECT_EQ(std::string(s.pBuffer, static_cast<size_t>(s.nSize)), "first+more");
    ASSERT_EQ(s.nSegments, 1u);
    // After the rebuild a single segment describes the joined buffer and shares its memory. nLast
    // is the index of the last byte, so the 10 bytes of "first+more" give 9.
    EXPECT_EQ(s.pSegments[0].pData, s.pBuffer);
    EXPECT_EQ(s.pSegments[0].nLast, 9);
    EXPECT_EQ(f.io->dwBurstCount, 1u);
}

TEST(QuorIO, EndOfBurstJudgesTheCleanupResult) {
    // The run's clean-up has no card to commit here, so it gives back the
    // engine's status; the end of the burst judges it by the run's fail and
    // ignore settings.
    struct Case {
        uint16_t status;
        uint32_t flags;
        int32_t result;
    } cases[] = {{0, 0, 0}, {21, 0, 0}, {21, MAP_FAIL_BIT(2), 21}, {30, 0, 30}, {14, MAP_IGNORE_BIT(0), 0}};
    // Status 21 lets the burst pass with 0 until its fail bit is set, and then comes back as 21.
    // Status 30 fails with no flag set, and 14 gives 0 under the ignore bit. Whatever the verdict,
    // wStatus keeps the status that was passed in.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        RunFixture f(0, 0);
        f.run->dwFailIgnore = c.flags;
        EXPECT_EQ(quorEndBurst(f.io, c.status, 0), c.result);
        EXPECT_EQ(f.run->wStatus, c.status);
        EXPECT_EQ(f.run->nLastPhase, -1);
        EXPECT_EQ(f.run->nActivity, ACTIVITY_INPUT_DONE);
    }
}

TEST(QuorIO, InputCardEndsAtEndOfData) {
    TempDir dir;
    std::string in = dir.file("in.txt");
    writeFile(in, "abc");
    RunFixture f(1, 1);
    int32_t h = quorOpen(f.io, in.c_str(), IOTYPE_CARD, O_RDONLY);
    ASSERT_EQ(h, 2);
    EXPECT_EQ(f.run->nCardCursor, 1);
    EXPECT_TRUE(f.slot(h).bInput);
    // The card state stores the slot's index from 0, which is one less than the handle.
    EXPECT_EQ(f.cards[0].nSlot, h - 1);
    EXPECT_EQ(quorEndCard(f.io, h, 0, 0, 0), 0) << "not at the end yet";
    // End of card moves the activity on to the next of the two cards: from 0 to 1 here, and back
    // to 0 at the second call below.
    EXPECT_EQ(f.run->nActivityCard, 1u);
    EXPECT_EQ(f.run->nActivity, ACTIVITY_OUTPUT_DONE);
    EXPECT_EQ(f.readAll(h), "abc");
    // The whole file has been read by now, so end of card answers 1 for end of data. The count
    // passed in is kept as lBurstBytes.
    EXPECT_EQ(quorEndCard(f.io, h, 3, 0, 0), 1);
    EXPECT_EQ(f.slot(h).lBurstBytes, 3);
    EXPECT_EQ(f.run->nActivityCard, 0u) << "wraps after the last card";
    EXPECT_EQ(f.run->nActivity, ACTIVITY_INPUT_DONE);
    EXPECT_EQ(Seek64(f.io, h, 0, SEEK_SET), -1) << "Seek64 serves work files only";
    EXPECT_EQ(quorClose(f.io, h, 0), 0);
}

TEST(QuorIO, CardsBeyondTheMapAreRefused) {
    TempDir dir;
    std::string in = dir.file("in.txt");
    writeFile(in, "abc");
    RunFixture f(1, 0);
    int32_t h = quorOpen(f.io, in.c_str(), IOTYPE_CARD, O_RDONLY);
    ASSERT_EQ(h, 2);
    // The run has one card and its cursor already stands at 1, so another card open is refused
    // even for a file that can be read.
    EXPECT_EQ(quorOpen(f.io, in.c_str(), IOTYPE_CARD, O_RDONLY), -1);
    // Puts the card cursor back to 0 but leaves handle 2 open. The next open therefore gets handle
    // 3, and both need closing.
    ResetIO(f.io);
    EXPECT_EQ(f.run->nCardCursor, 0);
    int32_t again = quorOpen(f.io, in.c_str(), IOTYPE_CARD, O_RDONLY);
    EXPECT_EQ(again, 3);
    quorClose(f.io, h, 0);
    quorClose(f.io, again, 0);
}

TEST(QuorIO, CardPathFromItsSettingsWins) {
    TempDir dir;
    std::string shadow = dir.file("shadow.tmp");
    std::string target = dir.file("target.txt");
    RunFixture f(0, 1);
    // A path in the card state replaces the one passed to quorOpen, so the target file is not even
    // created.
    f.cards[0].pszText = shadow.data();
    int32_t h = quorOpen(f.io, target.c_str(), IOTYPE_CARD, O_WRONLY);
    ASSERT_EQ(h, 2);
    f.write(h, "shadowed");
    quorClose(f.io, h, 0);
    EXPECT_EQ(readFile(shadow), "shadowed");
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(f.cards[0].wScope, CARD_SCOPE_MAP);
}

TEST(QuorIO, MissingOutputIsCreatedUnderTheUmask) {
    for (mode_t mask : {022u, 077u, 0u}) {
        SCOPED_TRACE(mask);
        TempDir dir;
        std::string out = dir.file("out.txt");
        RunFixture f(0, 1);
        mode_t old = umask(mask);
        int32_t h = quorOpen(f.io, out.c_str(), IOTYPE_CARD, O_WRONLY);  // no O_CREAT from the engine
        // The umask can be read only by setting it, so this call restores the old mask and returns
        // the one that was in force after the open. It comes before the assertions, so a failing
        // one cannot leave the test's mask behind.
        mode_t during = umask(old);
        ASSERT_EQ(h, 2);
        EXPECT_EQ(during, mask) << "the process umask is left alone";
        struct stat st;
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        // The file is created with 0666 less the mask: 022 gives 0644, 077 gives 0600 and 0 gives
        // 0666.
        EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
        quorClose(f.io, h, 0);
    }
}

TEST(QuorIO, CreatingAnExistingFileEmptiesIt) {
    TempDir dir;
    std::string path = dir.file("old.txt");
    writeFile(path, "old content");
    RunFixture f(0, 0);
    int32_t h = quorCreat(f.io, path.c_str(), IOTYPE_PLAIN, O_RDWR);
    ASSERT_EQ(h, 2);
    // Checked before any write or close, so it is the create call itself that emptied the file.
    EXPECT_EQ(readFile(path), "");
    quorClose(f.io, h, 0);
}

TEST(QuorIO, FailedInputOpenRetriesThenStaysCountedWithItsStatus) {
    TempDir dir;
    std::string missing = dir.file("missing.txt");
    RunFixture f(1, 0);
    // With one retry the open is tried twice, one second apart. The lower bound below is 900 ms to
    // leave some room for timer accuracy.
    f.cards[0].nRetries = 1;
    f.cards[0].nRetryInterval = 1;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(quorOpen(f.io, missing.c_str(), IOTYPE_CARD, O_RDONLY), -1);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(900)) << "one retry after the card's interval";
    EXPECT_EQ(f.io->wSlots, 2) << "the failed slot stays counted";
    // The same code that a whole run returns when its input file is missing.
    EXPECT_EQ(f.io->pSlots[1].wEngineError, 12);
    EXPECT_EQ(f.io->wNextCard, 0) << "the card ordinal is given back";
    // The run's cursor has moved past the failed card, although the ordinal in wNextCard was given
    // back.
    EXPECT_EQ(f.run->nCardCursor, 1);
}

TEST(QuorIO, MissingWorkFileIsCreatedAtTheFirstFailure) {
    TempDir dir;
    std::string work = dir.file("map.I01");
    RunFixture f(1, 0);
    f.run->nRetryCount = 5;
    f.run->nRetryInterval = 30;  // never waited for: the work file is created at once
    int32_t h = quorOpen(f.io, work.c_str(), IOTYPE_WORK, O_RDWR);
    ASSERT_EQ(h, 2);
    EXPECT_EQ(f.slot(h).wCard, 1);
    EXPECT_EQ(f.write(h, "work"), 4);
    EXPECT_EQ(f.cards[0].lWorkFileSize, 4);
    // The four bytes written put the end at 4, the same figure the card state has recorded as its
    // work file size.
    EXPECT_EQ(Seek64(f.io, h, 0, SEEK_END), 4);
    quorClose(f.io, h, 0);
}

// A work file is made without a look for its name first; a name already
// there is still taken over and emptied at once (no retry, no failure), and
// one that cannot be taken over fails as it did, with one slot counted.
TEST(QuorIO, WorkFileOverANameAlreadyThere) {
    struct Case {
        const char *label;
        bool dangling;
    };
    for (const Case &tc : {Case{"an old work file", false}, Case{"a link to nothing", true}}) {
        SCOPED_TRACE(tc.label);
        TempDir dir;
        std::string work = dir.file("map.O01");
        if (tc.dangling)
            ASSERT_EQ(symlink(dir.file("nowhere").c_str(), work.c_str()), 0);
        else
            writeFile(work, "an earlier run's data");
        RunFixture f(0, 1);
        // The link case is meant to fail, so it gets no retries and fails without a wait. The old
        // file gets five, so that a needless retry would show as a long delay.
        f.run->nRetryCount = tc.dangling ? 0 : 5;
        f.run->nRetryInterval = 30;  // a retry would be seen as a hang
        int32_t h = quorCreat(f.io, work.c_str(), IOTYPE_WORK, O_RDWR);
        // Taking over an existing name needs a second attempt after the first one fails, and that
        // attempt must not count another slot.
        EXPECT_EQ(f.io->wSlots, 2) << "one slot, counted once";
        if (tc.dangling) {
            EXPECT_EQ(h, -1);
            EXPECT_NE(std::string(f.run->szCause), "") << "the failure says why";
            continue;
        }
        ASSERT_EQ(h, 2);
        EXPECT_EQ(std::string(f.run->szCause), "");
        EXPECT_EQ(readFile(work), "");
        EXPECT_EQ(f.write(h, "new"), 3);
        quorClose(f.io, h, 0);
        EXPECT_EQ(readFile(work), "new");
    }
}

TEST(QuorIO, RemoveOfAMissingFileGivesENOENT) {
    TempDir dir;
    RunFixture f(0, 0);
    // The two calls report failure differently: quorRemove returns the errno value itself,
    // quorRename returns -1.
    EXPECT_EQ(quorRemove(f.io, dir.file("nothing").c_str(), 0), ENOENT);
    EXPECT_EQ(quorRename(f.io, dir.file("nothing").c_str(), dir.file("else").c_str()), -1);
}

TEST(QuorIO, ViewsReadARangeOfTheCallersHandle) {
    TempDir dir;
    std::string path = dir.file("caller.dat");
    std::string data;
    // The letters repeat every 26 bytes, so a view that starts a few bytes off shows different
    // text.
    for (int i = 0; i < 200; ++i) data.push_back(static_cast<char>('A' + i % 26));
    writeFile(path, data);

    RunFixture caller(1, 0);
    int32_t ch = quorOpen(caller.io, path.c_str(), IOTYPE_PLAIN, O_RDONLY);
    ASSERT_EQ(ch, 2);
    // A position other than 0, so that the check after the view is closed can tell whether it was
    // put back.
    EXPECT_EQ(quorSeek(caller.io, ch, 20, SEEK_SET), 20);

    RunFixture sub(1, 0);
    sub.opts.bLauncher = 1;
    // The view's handle number is looked up in this I/O state, the caller's, and not in that of
    // the sub-run.
    sub.opts.pExitContext = caller.io;
    // A view is named by three numbers, handle.offset.length. These names have too few or too many
    // parts, an empty part, a character that is not a digit, or a handle the caller has not
    // opened.
    for (const char *bad : {"", "2.100", "2.100.50.1", "x.1.2", "2..50", "9.0.10", "1 .0.10"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(quorOpen(sub.io, bad, IOTYPE_VIEW, O_RDONLY), -1);
    }
    int32_t v = quorOpen(sub.io, "2.100.50", IOTYPE_VIEW, O_RDONLY);
    ASSERT_EQ(v, 2);
    // The seven refused names used up no card, so the single card was still free for this open.
    EXPECT_EQ(sub.run->nCardCursor, 1);
    EXPECT_EQ(sub.readAll(v, 16), data.substr(100, 50));
    EXPECT_EQ(quorSeek(sub.io, v, 1000, SEEK_SET), 50) << "clamped to the range";
    EXPECT_EQ(quorSeek(sub.io, v, -1000, SEEK_END), 0);
    EXPECT_EQ(quorSeek(sub.io, v, 45, SEEK_SET), 45);
    // Position 45 in the view is offset 100 + 45 = 145 in the file, and the 50-byte range leaves 5
    // bytes to read.
    EXPECT_EQ(sub.readAll(v), data.substr(145, 5));
    EXPECT_EQ(quorWrite(sub.io, v, "x", 1), -1);
    EXPECT_EQ(quorClose(sub.io, v, 0), 0);
    EXPECT_EQ(quorSeek(caller.io, ch, 0, SEEK_CUR), 20) << "the caller's position is restored";
    // All cards open: no further view.
    EXPECT_EQ(quorOpen(sub.io, "2.0.1", IOTYPE_VIEW, O_RDONLY), -1);
    // Only RUN requests of launcher runs may view.
    RunFixture plain(1, 0);
    // bLauncher stays 0 in this run, so a valid exit context alone is not enough to open a view.
    plain.opts.pExitContext = caller.io;
    EXPECT_EQ(quorOpen(plain.io, "2.0.1", IOTYPE_VIEW, O_RDONLY), -1);
    quorClose(caller.io, ch, 0);
}

TEST(QuorIO, MemoryWorkAreaBeyondTheCardsRecordsNoSize) {
    RunFixture f(1, 1);
    f.run->bWorkMemory = 1;
    // O99 with one input decodes to 1 + 99 = 100, far beyond the run's two cards. The slot
    // therefore belongs to card 0, and the write succeeds without touching a card state.
    int32_t h = quorCreat(f.io, "map.O99", IOTYPE_WORK, O_RDWR);
    ASSERT_EQ(h, 2);
    EXPECT_EQ(f.slot(h).wCard, 0);
    EXPECT_EQ(f.write(h, "data"), 4);
    EXPECT_EQ(f.cards[0].lWorkFileSize, 0);
    EXPECT_EQ(f.cards[1].lWorkFileSize, 0);
}

// Writes interrupted by a signal go on.
void noteSignal(int) {}

TEST(QuorIO, WriteInterruptedBySignalIsRetried) {
    struct sigaction sa {};
    sa.sa_handler = noteSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: blocked writes return early
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Reads must not block: the loop below has to keep sending signals even while the pipe is
    // empty.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    RunFixture f(0, 0);
    TempDir dir;
    std::string path = dir.file("sink");
    int32_t h = quorCreat(f.io, path.c_str(), IOTYPE_PLAIN, O_RDWR);
    ASSERT_EQ(h, 2);
    // The slot's own descriptor is closed before it is replaced, as nothing would refer to it
    // afterwards. From then on the slot owns the write end of the pipe, and quorClose closes it at
    // the end.
    close(f.slot(h).hFile);
    f.slot(h).hFile = fds[1];  // the slot now writes into the pipe

    // 1 MiB is far more than a pipe holds by default, so the writer has to block and the signals
    // can hit it in the middle of a write.
    const std::string data(1 << 20, 'q');
    std::atomic<int32_t> result{-2};
    std::atomic<bool> done{false};
    pthread_t writer{};
    std::thread t([&] {
        writer = pthread_self();
        result = f.write(h, data);
        done = true;
    });
    std::string got;
    char buf[8192];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
        // Two signals between reads: the second hits a write that has moved
        // nothing yet, which then fails with EINTR.
        for (int i = 0; i < 2 && !done; ++i) {
            if (writer) pthread_kill(writer, SIGUSR2);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // An empty pipe gives -1 here, and the loop simply goes round again. The write end stays
        // open after the writer has finished, so there is no end of file to wait for; done is what
        // tells that no more will come.
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
        else if (done)
            break;
    }
    t.join();
    // The interrupted call still has to report the full length, as a caller sees one write and not
    // its parts.
    EXPECT_EQ(result.load(), static_cast<int32_t>(data.size()));
    EXPECT_EQ(got.size(), data.size());
    sigaction(SIGUSR2, &old, nullptr);
    close(fds[0]);
    quorClose(f.io, h, 0);
}

}  // namespace

namespace {

TEST(AdapterTrace, BannersAroundARun) {
    TempDir dir;
    std::string path = dir.file("adapter.trc");
    MAPADAPTERTRACE trace{};
    trace.bMode = 3;
    // With 1 the banner for EXE-START begins the file afresh if this process created it; with 2 it
    // is appended like the others.
    trace.bAppend = 1;
    std::snprintf(trace.szPath, sizeof trace.szPath, "%s", path.c_str());

    // EXE-START starts the file, the other banners append.
    struct Step {
        int exe, start;
        const char *banner;
    } steps[] = {
        {1, 1, "******** Halvex Nimbrel VOKL Map Adapter Trace File (EXE-START) ********\n"},
        {0, 1, "-------- Halvex Nimbrel VOKL Map Adapter Trace File (RUN-START) --------\n"},
        {0, 0, "\n-------- Halvex Nimbrel VOKL Map Adapter Trace File (RUN-END)--------\n"},
        {1, 0, "\n******** Halvex Nimbrel VOKL Map Adapter Trace File (EXE-END)********\n"},
    };
    // Marks the end of the text checked so far. Each new banner must begin exactly there and its
    // instance line must end the file, which shows that the steps after the first append and add
    // nothing else.
    size_t at = 0;
    for (const Step &s : steps) {
        EXPECT_EQ(quorio::writeAdapterTraceBanner(&trace, 7, "/maps/copy.kvb", s.exe, s.start), 1);
        std::string text = readFile(path);
        ASSERT_EQ(text.compare(at, std::strlen(s.banner), s.banner), 0) << text;
        size_t end = text.find("Instance: 7  Map: /maps/copy.kvb\n\n", at);
        ASSERT_NE(end, std::string::npos);
        at = end + std::strlen("Instance: 7  Map: /maps/copy.kvb\n\n");
        EXPECT_EQ(at, text.size());
    }
    // Trace mode 2 always appends, even at EXE-START.
    trace.bAppend = 2;
    EXPECT_EQ(quorio::writeAdapterTraceBanner(&trace, 8, "m", 1, 1), 1);
    // rfind gives the last banner in the file. Its position must be the old end of the file plus
    // the text in front of "(EXE-START)", so nothing before it was removed.
    EXPECT_EQ(readFile(path).rfind("(EXE-START)"), at + std::strlen("******** Halvex Nimbrel VOKL Map Adapter Trace File "));
    // The file this process created starts afresh at the next EXE-START.
    trace.bAppend = 1;
    EXPECT_EQ(quorio::writeAdapterTraceBanner(&trace, 9, "m", 1, 1), 1);
    // rfind with position 0 tests only the start of the text, so this asks whether the file now
    // begins with the banner.
    EXPECT_EQ(readFile(path).rfind("******** Halvex", 0), 0u);
    EXPECT_EQ(readFile(path).find("Instance: 7"), std::string::npos);
    // Other levels write nothing.
    trace.bMode = 1;
    std::string before = readFile(path);
    EXPECT_EQ(quorio::writeAdapterTraceBanner(&trace, 9, "m", 1, 1), 0);
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(WriteMapAdapterTrace(nullptr, "m", 1, 1), 0);
}

TEST(AdapterTrace, FilesTheLauncherDidNotCreateAreNeverEmptiedNorFollowed) {
    TempDir dir;
    MAPADAPTERTRACE trace{};
    trace.bMode = 3;
    trace.bAppend = 1;
    // Someone else's file: the banner goes after what it holds.
    std::string kept = dir.file("notes.trc");
    writeFile(kept, "an operator's notes\n");
    std::snprintf(trace.szPath, sizeof trace.szPath, "%s", kept.c_str());
    // The same settings empty a file that the banner writer created itself. This one was made by
    // the test, so the notes must still stand in front of the banner.
    EXPECT_EQ(quorio::writeAdapterTraceBanner(&trace, 7, "m", 1, 1), 1);
    EXPECT_EQ(readFile(kept).rfind("an operator's notes\n******** Halvex", 0), 0u);
    // A link, or anything but a regular file, is not written through.
    std::string link = dir.file("link.trc");
    ASSERT_EQ(symlink(kept.c_str(), link.c_str()), 0);
    std::string before = readFile(kept);
    std::snprintf(trace.szPath, sizeof trace.szPath, "%s", link.c_str());
    EXPECT_EQ(quorio::writeAdapterTraceBanner(&trace, 7, "m", 1, 0), 0);
    EXPECT_EQ(readFile(kept), before);
    // An empty name gives the path of the directory itself, which serves as the case that is not a
    // regular file.
    std::snprintf(trace.szPath, sizeof trace.szPath, "%s", dir.file("").c_str());
    EXPECT_EQ(quorio::writeAdapterTraceBanner(&trace, 7, "m", 1, 0), 0);
}

}  // namespace

namespace {

// The platform interface's own map-object calls.  Taken from the library
// itself: a stand-in linked into the program would otherwise answer them.
template <typename F>
F platformCall(const char *name) {
    // RTLD_NOLOAD returns a handle only if the library is already in the process, so the call
    // cannot bring in a copy of its own.
    void *lib = dlopen("libvoklpi.so", RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(lib, nullptr);
    F f = lib ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
    // This drops just the reference taken above. The library was loaded before, so the function
    // pointer stays usable.
    if (lib) dlclose(lib);
    EXPECT_NE(f, nullptr) << name;
    return f;
}

// Adapter cards whose adapter objects serve the data (test 6 of the adapter
// services) read and write the streams of their adapter objects.
TEST(AdapterObjects, CardsUseTheStreamsOfTheirAdapterObjects) {
    auto createMap = platformCall<decltype(&vpiMapCreateAllObjects)>("vpiMapCreateAllObjects");
    auto destroy = platformCall<decltype(&vpiObjectDestroy)>("vpiObjectDestroy");
    ASSERT_TRUE(createMap && destroy);
    RunFixture f(1, 1);
    std::vector<CARDINFO> cards(2);
    std::memset(cards.data(), 0, cards.size() * sizeof(CARDINFO));
    cards[0].bFlags = CARDFLAG_INPUT;
    cards[0].wAdapter = cards[1].wAdapter = ADPT_TESTSTREAM;
    VPIHANDLE hMap = nullptr;
    ASSERT_EQ(createMap(&hMap, "map.kvb", nullptr, cards.data(), 2, nullptr, nullptr), VPI_OK);
    // The cards find their adapter objects through this handle, so it must be set before the first
    // open. The next test shows the open failing without it.
    f.run->hMapObject = quorio::handleValue(hMap);

    int32_t in = quorOpen(f.io, "", ADPT_TESTSTREAM, O_RDONLY);
    ASSERT_EQ(in, 2);
    EXPECT_TRUE(f.slot(in).bStream);
    EXPECT_TRUE(f.slot(in).bCondition7);
    // The slot's type is changed from the adapter's number to the memory type, while bStream
    // records that the data goes through a stream.
    EXPECT_EQ(f.slot(in).wType, IOTYPE_MEMORY);
    EXPECT_NE(f.cards[0].hAdapter, 0);
    int32_t out = quorCreat(f.io, "", ADPT_TESTSTREAM, 0);
    ASSERT_EQ(out, 3);
    EXPECT_EQ(f.write(out, "abc"), 3);
    EXPECT_EQ(f.write(out, "def"), 3);
    EXPECT_EQ(quorSeek(f.io, out, 0, SEEK_SET), 0);
    // Overwrites the first of the six bytes and leaves the rest, so the end stays at 6 and the
    // stream holds "Xbcdef".
    EXPECT_EQ(f.write(out, "X"), 1);
    EXPECT_EQ(quorSeek(f.io, out, 0, SEEK_END), 6);

    // Reads the result through the platform calls and not through quorRead, which proves that the
    // bytes reached the adapter's own stream. The stream has to be set back to its start before
    // the read.
    VPIHANDLE stream = quorio::adapterStream(f.cards[1].hAdapter, quorio::kPropOutputStream);
    ASSERT_NE(stream, nullptr);
    char buf[16] = {};
    uint32_t got = 0;
    ASSERT_EQ(vpiStreamSeek(stream, 0, SEEK_SET), VPI_OK);
    ASSERT_EQ(vpiStreamRead(stream, buf, sizeof buf, &got), VPI_OK);
    EXPECT_EQ(std::string(buf, got), "Xbcdef");
    EXPECT_EQ(quorClose(f.io, in, 0), 0);
    EXPECT_EQ(quorClose(f.io, out, 0), 0);
    // Destroyed after both cards are closed, because their slots work on streams that belong to
    // its adapter objects.
    destroy(hMap);
}

TEST(AdapterObjects, ACardWithoutItsObjectIsNotFound) {
    RunFixture f(1, 0);  // no map object
    EXPECT_EQ(quorOpen(f.io, "", ADPT_TESTSTREAM, O_RDONLY), -1);
    // Unlike an input file that cannot be opened, whose slot stays counted, this failure leaves
    // wSlots at 1. The card cursor moves on in both cases.
    EXPECT_EQ(f.io->wSlots, 1) << "the slot is not counted";
    EXPECT_EQ(f.io->pSlots[1].nStatus, IOSTATUS_NOT_FOUND) << "its status stays readable";
    EXPECT_EQ(f.run->nCardCursor, 1);
}

}  // namespace

namespace {

// A memory output of a run whose input has more data keeps what each burst
// wrote; an adapter memory card starts each burst afresh.
TEST(MemoryCards, OutputKeepsEveryBurstsData) {
    TempDir dir;
    std::string in = dir.file("in.txt");
    writeFile(in, "0123456789ab");
    RunFixture f(1, 1, 1);
    int32_t hi = quorOpen(f.io, in.c_str(), IOTYPE_CARD, O_RDONLY);
    int32_t ho = quorCreat(f.io, "", IOTYPE_MEMORY, O_RDWR);
    ASSERT_EQ(hi, 2);
    ASSERT_EQ(ho, 3);
    const char *bursts[] = {"first;", "second;", "third"};
    std::string all;
    for (int b = 0; b < 3; ++b) {
        SCOPED_TRACE(b);
        char buf[4];
        EXPECT_EQ(quorRead(f.io, hi, buf, 4), 4);
        // Each burst takes 4 of the 12 bytes, and the fourth argument is 1 while more input
        // follows. After the third burst the data is used up, but no read has come back empty yet,
        // and the card still answers 0.
        EXPECT_EQ(quorEndCard(f.io, hi, 4, b < 2 ? 1 : 0, 0), 0);
        EXPECT_EQ(f.write(ho, bursts[b]), static_cast<int32_t>(std::strlen(bursts[b])));
        all += bursts[b];
        // The length passed is that of the whole output so far, not of this burst: 6, then 13,
        // then 18.
        EXPECT_EQ(quorEndCard(f.io, ho, static_cast<uint32_t>(all.size()), 0, 0), 0);
        ASSERT_NE(f.slot(ho).pBuffer, nullptr);
        EXPECT_EQ(std::string(f.slot(ho).pBuffer, static_cast<size_t>(f.slot(ho).nSize)), all);
        EXPECT_EQ(quorEndBurst(f.io, 0, 0), 0);
    }
    // lBase adds up the bytes of the finished bursts, 3 * 4 = 12.
    EXPECT_EQ(f.slot(hi).lBase, 12) << "bytes consumed over the bursts";
    EXPECT_EQ(quorClose(f.io, ho, 0), 0);
    EXPECT_EQ(std::string(f.echoes[0].pData, f.echoes[0].dwLength), "first;second;third");
    EXPECT_EQ(quorClose(f.io, hi, 0), 0);
}

}  // namespace
