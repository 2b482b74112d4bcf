// Platform interface: locks, events, threads, streams, traces, exceptions,
// objects and properties, memory helpers, library loading.
#include "vpi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The process id in the name keeps test processes that run at once off each other's files. An
// unset or empty TMPDIR falls back to /tmp, so process 812 asking for "x" gets
// /tmp/vpi_test_812_x. Nothing is created here, and a test unlinks what it makes.
std::string tempPath(const char* name)
{
    const char* t = getenv("TMPDIR");
    return std::string(t && *t ? t : "/tmp") + "/vpi_test_" + std::to_string(getpid()) + "_" + name;
}

// A file that cannot be opened also gives an empty string, so a caller that must tell a missing
// file from an empty one needs a check of its own, such as access().
std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Moves the stream's position: it reads from the start whatever the position was, so a test that
// goes on at a certain place must seek again afterwards.
std::string readAll(CVpiStream& s)
{
    s.Seek(0, 0);
    std::string out(static_cast<size_t>(s.GetSize()), '\0');
    EXPECT_EQ(s.Read(out.data(), out.size()), out.size());
    return out;
}

}  // namespace

TEST(VpiCriticalSection, FitsItsRecordAndIsRecursiveAndExclusive)
{
    // Checked at compile time, so a lock that outgrows its slot stops the build.
    static_assert(sizeof(VPI_CRITICAL_SECTION) == 24, "embedded in 24-byte slots");
    VPI_CRITICAL_SECTION cs;
    ASSERT_EQ(vpiCriticalSectionInitialize(&cs, 0), 0);
    ASSERT_EQ(vpiCriticalSectionEnter(&cs), 0);
    ASSERT_EQ(vpiCriticalSectionEnter(&cs), 0);  // again on the same thread
    ASSERT_EQ(vpiCriticalSectionLeave(&cs), 0);
    ASSERT_EQ(vpiCriticalSectionLeave(&cs), 0);
    // Two enters were paired with two leaves above, so this third leave has nothing to release and
    // must report an error.
    EXPECT_NE(vpiCriticalSectionLeave(&cs), 0);  // not held any more

    // A plain long on purpose: the increment is a separate read and write, so only the lock keeps
    // updates from being lost. Eight threads of 20000 rounds must give exactly 160000.
    long counter = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                vpiCriticalSectionEnter(&cs);
                ++counter;
                vpiCriticalSectionLeave(&cs);
            }
        });
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(counter, 8 * 20000);
    EXPECT_EQ(vpiCriticalSectionDestroy(&cs), 0);
    EXPECT_NE(vpiCriticalSectionEnter(&cs), 0);  // destroyed
    EXPECT_NE(vpiCriticalSectionEnter(nullptr), 0);
}

TEST(VpiEvent, SetBeforeWaitIsNotLostAndOneWaitConsumesIt)
{
    // The second argument chooses manual reset and the third the initial state, so this event is
    // auto reset and starts unset.
    VPIHANDLE e = vpiEventCreate(0, 0, 0, 0);
    ASSERT_NE(e, nullptr);
    // A timeout of 0 polls the state and comes back at once.
    EXPECT_EQ(vpiWaitForSingleObject(e, 0), VPI_WAIT_TIMEOUT);
    ASSERT_EQ(vpiEventSet(e), 0);
    // The event was set before anyone waited. If that set were lost, this wait would hang.
    EXPECT_EQ(vpiWaitForSingleObject(e, VPI_INFINITE), VPI_WAIT_OBJECT_0);
    EXPECT_EQ(vpiWaitForSingleObject(e, 10), VPI_WAIT_TIMEOUT);  // auto reset
    EXPECT_EQ(vpiEventDestroy(e), 0);

    VPIHANDLE m = vpiEventCreate(0, 1, 1, 0);  // manual, initially set
    EXPECT_EQ(vpiWaitForSingleObject(m, 0), VPI_WAIT_OBJECT_0);
    // A manual event is not used up by a wait, so the second wait succeeds too, until the reset
    // below.
    EXPECT_EQ(vpiWaitForSingleObject(m, 0), VPI_WAIT_OBJECT_0);
    vpiEventReset(m);
    EXPECT_EQ(vpiWaitForSingleObject(m, 0), VPI_WAIT_TIMEOUT);
    vpiEventDestroy(m);
    EXPECT_EQ(vpiWaitForSingleObject(nullptr, 0), VPI_WAIT_FAILED);
}

namespace {
// Shared by the test and its thread. It lives on the test's stack, and the fields are filled in
// before the event is set, which is what lets the test read the plain stack field after its wait.
struct ThreadJob {
    VPIHANDLE done;
    std::atomic<int> id{0};
    size_t stack = 0;
};
void* threadBody(void* arg)
{
    auto* j = static_cast<ThreadJob*>(arg);
    j->id = vpiThreadId();
    pthread_attr_t a;
    // Asks for the attributes of the running thread, which show the stack it really got. If the
    // call fails, stack stays 0 and the size check in the test fails.
    if (pthread_getattr_np(pthread_self(), &a) == 0) {
        pthread_attr_getstacksize(&a, &j->stack);
        pthread_attr_destroy(&a);
    }
    // Has to come after both fields are written, because the test reads them as soon as its wait
    // returns.
    vpiEventSet(j->done);
    return nullptr;
}
}  // namespace

TEST(VpiThread, DetachedThreadWithStackSizeWakesTheWaiter)
{
    ThreadJob job;
    job.done = vpiEventCreate(0, 0, 0, 0);
    // Larger than the library's default, so a thread made with that default instead of the
    // requested size would fail the check below.
    const size_t want = 4 * vpiThreadDefaultStackSize();
    VPI_THREAD_ID tid = 0;
    ASSERT_EQ(vpiThreadCreate(&tid, threadBody, &job, VPI_THREAD_DETACHED | VPI_THREAD_SYSTEM_SCOPE, want), 0);
    // A detached thread cannot be joined, so the event is the sign that its results are ready. The
    // limit turns a lost wakeup into a failure instead of a hang.
    EXPECT_EQ(vpiWaitForSingleObject(job.done, 60000), VPI_WAIT_OBJECT_0);
    EXPECT_GE(job.stack, want);
    EXPECT_NE(job.id.load(), 0);
    EXPECT_NE(job.id.load(), vpiThreadId());
    EXPECT_EQ(vpiThreadId(), vpiThreadId());
    vpiEventDestroy(job.done);
}

TEST(VpiMemory, BoundedSearches)
{
    // Holds a zero byte at index 2 and has no terminator, so a search that relied on string ends
    // would stop too early or run past the array.
    const char buf[] = {'a', 'b', 0, 'c', 'd', '=', 'e'};
    // Each row gives a pattern, its length and the offset expected. "\0c" is found at 2, across
    // the zero byte. "ef" fits its first byte at 6 but would need a byte beyond the end, so it is
    // not found. An empty pattern matches at 0.
    struct {
        const char* pat;
        size_t len;
        long at;  // -1 none
    } cases[] = {
        {"cd", 2, 3}, {"\0c", 2, 2}, {"e", 1, 6}, {"ef", 2, -1}, {"", 0, 0}, {"abc", 3, -1},
    };
    for (const auto& c : cases) {
        void* r = vpi_memnstr(buf, sizeof buf, c.pat, c.len);
        EXPECT_EQ(r ? static_cast<const char*>(r) - buf : -1, c.at) << c.pat;
    }
    EXPECT_EQ(vpi_memstr(buf, sizeof buf, "d="), buf + 4);
    // With a bound of 5 the 'd' at index 4 is inside but the '=' at 5 is not, so half a match must
    // not count.
    EXPECT_EQ(vpi_memstr(buf, 5, "d="), nullptr);  // the bound is kept
    EXPECT_EQ(vpi_memcspn(buf, sizeof buf, "=;"), 5u);
    // With no stop byte in range the result is the bound itself, here 4, and 7 for the empty set
    // below.
    EXPECT_EQ(vpi_memcspn(buf, 4, "="), 4u);
    EXPECT_EQ(vpi_memcspn(buf, sizeof buf, ""), sizeof buf);
    volatile int32_t n = 0;
    // Both calls return the value after the change, not the one before.
    EXPECT_EQ(vpiInterlockedIncrement(&n), 1);
    EXPECT_EQ(vpiInterlockedIncrement(&n), 2);
    EXPECT_EQ(vpiInterlockedDecrement(&n), 1);
}

TEST(VpiStream, PagesOverCallerMemoryReadAcrossBoundaries)
{
    char a[] = "hello ", b[] = "paged ", c[] = "world";
    CVpiStream s;
    // A length of -1 writes the whole page, and the return value is the number of bytes taken: 6,
    // 6 and 5, which make the size of 17.
    for (char* p : {a, b, c})
        ASSERT_EQ(s.WritePage(s.NewPage(p, strlen(p)), -1), static_cast<int64_t>(strlen(p)));
    EXPECT_EQ(s.GetSize(), 17);
    EXPECT_TRUE(s.IsEnd());
    ASSERT_EQ(s.Seek(4, 0), 4);
    char out[9] = {};
    // From position 4 these are the last two bytes of the first page and all six of the second,
    // which ends the read at 12. The ninth byte of out stays zero and terminates the text.
    EXPECT_EQ(s.Read(out, 8), 8u);  // spans the first two pages
    EXPECT_STREQ(out, "o paged ");
    EXPECT_EQ(s.Tell(), 12);
    // Pages lie over the caller's memory: no copy was made.
    s.Seek(6, 0);
    CVpiStreamPage* pg = s.ReadPage();
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(pg->GetData(), reinterpret_cast<unsigned char*>(b));
    EXPECT_EQ(pg->GetSize(), 6u);
    EXPECT_EQ(s.Tell(), 12);
    // Origin 1 counts from the current position: 12 + 1 = 13, one byte into the last page, so
    // ReadPage hands out only the rest of that page.
    s.Seek(1, 1);
    pg = s.ReadPage();
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pg->GetData()), pg->GetSize()), "orld");
    EXPECT_EQ(s.ReadPage(), nullptr);
    // Overwriting the middle never changes the caller's memory.
    s.Seek(5, 0);
    // Replaces bytes 5 to 7, the last of the first page and the first two of the second. The size
    // stays 17, and b must still read as before.
    s.Write("_X_", 3);
    EXPECT_EQ(readAll(s), "hello_X_ged world");
    EXPECT_STREQ(b, "paged ");
    // Positions from 0 up to and including the size are valid. So 18 is refused, while the end
    // itself, 17, is reached below with origin 2.
    EXPECT_EQ(s.Seek(18, 0), -1);
    EXPECT_EQ(s.Seek(-1, 0), -1);
    EXPECT_EQ(s.Seek(0, 2), 17);
}

TEST(VpiStream, WritesSizesAndOwnPages)
{
    CVpiStream s;
    std::string expect;
    // The pieces run from "0," to "2999,", 13890 bytes in all.
    for (int i = 0; i < 3000; ++i) {  // many appends, over several page buffers
        std::string piece = std::to_string(i) + ",";
        s.Write(piece.data(), piece.size());
        expect += piece;
    }
    EXPECT_EQ(readAll(s), expect);
    // Write past the end of the data: overwrites then appends.
    s.Seek(-2, 2);
    // Starts two bytes before the end, so "AB" replaces the last two bytes and "CD" makes the
    // stream two bytes longer.
    s.Write("ABCD", 4);
    expect.replace(expect.size() - 2, 2, "ABCD");
    EXPECT_EQ(readAll(s), expect);
    // A page of our own, partly written.
    CVpiStreamPage* pg = s.NewPage(10);
    memcpy(pg->GetData(), "0123456789", 10);
    s.Seek(0, 2);
    // Only the first 4 of the page's 10 bytes go in, and the count returned is that length.
    EXPECT_EQ(s.WritePage(pg, 4), 4);
    EXPECT_EQ(s.WritePage(pg, 4), -1);  // a page goes in once
    expect += "0123";
    EXPECT_EQ(readAll(s), expect);
    s.SetSize(5);
    EXPECT_EQ(readAll(s), expect.substr(0, 5));
    // Growing after a cut must fill with zero bytes and not bring the old data back: "0,1,2"
    // followed by two zeros.
    s.SetSize(7);
    EXPECT_EQ(readAll(s), expect.substr(0, 5) + std::string(2, '\0'));
    s.SetSize(0);
    EXPECT_EQ(s.GetSize(), 0);
    // readAll left the position beyond the new end, so cutting the stream has to pull it back to
    // 0.
    EXPECT_EQ(s.Tell(), 0);
    EXPECT_EQ(s.ReadPage(), nullptr);
}

TEST(VpiStream, DelimitedLengthAcrossPages)
{
    // The null pointer ends the list, so lens needs no entry for it. The index reported is a place
    // in this array.
    const char* stops[] = {"!", "]", "||", nullptr};
    const size_t lens[] = {1, 1, 2};
    // len counts the bytes from the position up to the stop, and -1 means no stop. In the first
    // row the pages join to "abc||def", where "||" starts at 3. In the third the "!" at 1 comes
    // before "||" and wins.
    struct {
        std::vector<std::string> pages;
        int64_t from;
        int64_t len;
        int index;
    } cases[] = {
        {{"abc|", "|def"}, 0, 3, 2},      // a two-byte stop split over two pages
        {{"ab|c", "]"}, 0, 4, 1},         // a single "|" is no stop
        {{"x!y", "||"}, 0, 1, 0},
        {{"x!y", "||"}, 2, 1, 2},         // from the position, not the start
        {{"abc", "def|"}, 0, -1, -1},     // an unfinished stop at the end
        {{"", "]"}, 0, 0, 1},
    };
    for (const auto& c : cases) {
        CVpiStream s;
        // A writable copy, since c is const. The pages lie over these strings, so they must not
        // change or move while the stream is read.
        std::vector<std::string> mem = c.pages;
        for (auto& m : mem)
            s.WritePage(s.NewPage(m.data(), m.size()), -1);
        s.Seek(c.from, 0);
        int idx = -1;
        EXPECT_EQ(s.GetDelimitedLength(stops, lens, &idx), c.len) << c.pages[0] << c.pages[1];
        // The index is compared only where a stop was found.
        if (c.len >= 0) {
            EXPECT_EQ(idx, c.index) << c.pages[0];
        }
        // Measuring only looks ahead, so the caller can still read the measured bytes from the
        // same place.
        EXPECT_EQ(s.Tell(), c.from);
    }
}

// A stream of one page over the caller's data, through the C entries.
VPIHANDLE streamOver(char* data, uint32_t size)
{
    VPIHANDLE s = vpiStreamCreate();
    VPIHANDLE pg = nullptr;
    // The page refers to the caller's data, so that buffer must stay valid while the stream is in
    // use. The caller also has to destroy the returned stream.
    EXPECT_EQ(vpiStreamNewPageRef(s, data, size, &pg), 0);
    // This entry returns 0 for success, unlike the WritePage method, which returns the byte count.
    EXPECT_EQ(vpiStreamWritePage(s, pg, -1), 0);
    return s;
}

TEST(VpiStream, CEntriesAndFile)
{
    char data[] = "one page of data";
    VPIHANDLE s = streamOver(data, 16);
    int64_t size = 0, pos = -1;
    vpiStreamGetSize(s, &size);
    EXPECT_EQ(size, 16);
    ASSERT_EQ(vpiStreamSeek(s, 4, 0), 0);
    vpiStreamTell(s, &pos);
    EXPECT_EQ(pos, 4);
    // A refused seek must leave the position at 4, which the 12 bytes read below confirm.
    EXPECT_NE(vpiStreamSeek(s, 40, 0), 0);
    char buf[32] = {};
    uint32_t got = 0;
    // Asking for 32 bytes with 12 left is no error; got tells how many came.
    ASSERT_EQ(vpiStreamRead(s, buf, sizeof buf, &got), 0);
    EXPECT_EQ(got, 12u);
    EXPECT_STREQ(buf, "page of data");
    const std::string f = tempPath("stream.out");
    // The read above left the position at the end, yet the whole stream must be written, both here
    // and in the append that follows.
    ASSERT_EQ(vpiStreamToFile(s, f.c_str(), 0), 0);
    ASSERT_EQ(vpiStreamToFile(s, f.c_str(), 1), 0);
    EXPECT_EQ(slurp(f), std::string(data) + data);
    unlink(f.c_str());
    EXPECT_NE(vpiStreamToFile(s, "/nonexistent-dir/x", 0), 0);
    vpiStreamDestroy(s);
}

// A stream written out as a backup never writes through a link that stands
// at its path: the file the link names keeps what it had.
TEST(VpiStream, ToFileFollowsNoLink)
{
    char data[] = "backup";
    VPIHANDLE s = streamOver(data, 6);
    const std::string victim = tempPath("victim"), link = tempPath("backup.lnk");
    struct Case {
        int append;
        bool victimExists;
        bool written;  // the link replaced by a file of the stream
    } cases[] = {
        {0, true, true},    // a new backup: the link goes, a file is made
        {0, false, true},   // a dangling link likewise
        {1, true, false},   // appending through a link is refused
        {1, false, true},   // nothing there to append to: a new backup
    };
    for (const Case& c : cases) {
        // Every case starts with neither path present. A link or file left by the case before
        // would make symlink fail.
        unlink(victim.c_str());
        unlink(link.c_str());
        if (c.victimExists) {
            std::ofstream(victim) << "keep";
        }
        ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
        const int rc = vpiStreamToFile(s, link.c_str(), c.append);
        EXPECT_EQ(rc == 0, c.written) << c.append << c.victimExists;
        EXPECT_EQ(slurp(victim), c.victimExists ? "keep" : "") << c.append << c.victimExists;
        // An empty slurp could also mean an empty file, so this shows that a missing victim was
        // not created through the link.
        EXPECT_EQ(access(victim.c_str(), F_OK) == 0, c.victimExists);
        if (c.written) {
            struct stat st;
            // lstat looks at the path itself, where stat would follow a link and report on its
            // target.
            ASSERT_EQ(lstat(link.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(slurp(link), "backup");
        }
    }
    unlink(victim.c_str());
    unlink(link.c_str());
    vpiStreamDestroy(s);
}

TEST(VpiTrace, LevelsEntriesAndNullHandles)
{
    const std::string f = tempPath("trace.mtr");
    VPIHANDLE t = vpiTraceCreateEx(f.c_str(), 0, 1);
    ASSERT_NE(t, nullptr);
    vpiTraceEntry(t, "Step");
    vpiTracePrintf(t, "value %d", 7);
    // The trace was created with level 1, so this line must be missing from the file.
    vpiTracePrintfLevel(t, 2, "hidden at level 1");
    vpiTraceExit(t, "Step", -1);
    vpiTraceClose(t);
    // Closed but not yet destroyed, so the handle is still valid and the call must simply write
    // nothing.
    vpiTracePrintf(t, "after close");
    vpiTraceDestroy(t);
    EXPECT_EQ(slurp(f), ">> Step\nvalue 7\n<< Step (-1)\n");
    // Append, and the level-2 messages of a level-2 trace.
    CVpiTrace tr(f.c_str(), true, 2);
    tr.Printf(2, "field %s\n", "x");
    {
        // The inner scope makes both destructors run before the trace is closed. Leaving without
        // Success writes the *ERR line, so only "Bad" appears in the file.
        CVpiTraceFunc ok("Good", -2, &tr);
        ok.Success();
        CVpiTraceFunc bad("Bad", -2, &tr);
    }
    tr.Close();
    EXPECT_EQ(slurp(f), ">> Step\nvalue 7\n<< Step (-1)\nfield x\n*ERR: in Bad (-2)\n");
    unlink(f.c_str());
    // Nothing happens without a trace.
    vpiTracePrintf(nullptr, "x");
    vpiTraceEntry(nullptr, "x");
    CVpiTrace closed;
    closed.Printf("nothing");
    EXPECT_EQ(vpiTraceCreateEx("/nonexistent-dir/t", 0, 1), nullptr);
}

TEST(VpiException, TextsAndLastExceptionPerThread)
{
    // The texts come from the caller's table first tried here with -1103. A code such as -10 has a
    // text without any table, and one known nowhere, -4242, gives "Error" and the number.
    static const VPI_ERR_MSG table[] = {{-1101, "Unsupported data type"}, {-1103, "Bad format string"}};
    CVpiException own(-1103, "CAdp::_Read", table, 2);
    EXPECT_STREQ(own.GetText(), "Bad format string");
    EXPECT_STREQ(own.GetMethod(), "CAdp::_Read");
    EXPECT_STREQ(CVpiException(-10, "x").GetText(), "Out of memory");
    EXPECT_STREQ(CVpiException(-4242, "x", table, 2).GetText(), "Error -4242");

    VpiClearLastException();
    EXPECT_EQ(VpiGetLastException(), nullptr);
    try {
        throw CVpiException(-8, "adpCreateContext");
    } catch (const CVpiException& e) {
        // The exception object ends with this handler, but its code and method are read further
        // down, so what is stored must outlive it.
        VpiSetLastException(e);
    }
    std::thread other([] {
        EXPECT_EQ(VpiGetLastExceptionCode(), 0);  // each thread has its own
        VpiSetLastException(CVpiException(-9, "other"));
        // Drops what this thread stored; the main thread's exception must survive it.
        vpiMapThreadDone();
        EXPECT_EQ(VpiGetLastException(), nullptr);
    });
    other.join();
    ASSERT_NE(VpiGetLastException(), nullptr);
    EXPECT_EQ(VpiGetLastExceptionCode(), -8);
    EXPECT_STREQ(VpiGetLastExceptionMethod(), "adpCreateContext");
    auto* heap = new CVpiException(-25, "CVpiAllocator<>::Alloc");
    VpiSetLastException(heap);
    // Deleted right after being stored, so the text read next cannot depend on this object.
    heap->Delete();
    EXPECT_STREQ(VpiGetLastExceptionText(), "Buffer too small");
    VpiClearLastException();
}

namespace {
// Builds raw records with the card number, counted from 1, at byte 0, the kind at 2, the input
// flag at 4 and the text at 38; the rest is zero. Nothing checks the length, so a text and its
// terminator must fit between byte 38 and the end of the record.
std::vector<unsigned char> cardRecords(const std::vector<std::pair<bool, std::string>>& cards)
{
    std::vector<unsigned char> rec(cards.size() * VPI_CARDINFO_SIZE, 0);
    for (size_t i = 0; i < cards.size(); ++i) {
        unsigned char* r = rec.data() + i * VPI_CARDINFO_SIZE;
        const uint16_t no = static_cast<uint16_t>(i + 1), kind = 0;
        memcpy(r, &no, 2);
        memcpy(r + 2, &kind, 2);
        r[4] = cards[i].first ? 1 : 0;
        memcpy(r + 38, cards[i].second.c_str(), cards[i].second.size() + 1);
    }
    return rec;
}
// Counts down the int behind ctx and returns 1 while it is above zero. A budget of 2 gives 1 on
// the first call and 0 on the second.
int stopAfter(void* ctx, const char*, void*)
{
    return --*static_cast<int*>(ctx) > 0;
}
}  // namespace

TEST(VpiObjects, MapCardsAdaptersPropertiesAndStatus)
{
    auto rec = cardRecords({{true, "in1.txt"}, {true, "in2.txt"}, {false, "out.txt"}});
    // The map keeps this address as the context of stopAfter, so it must live as long as status
    // calls can be made.
    int budget = 2;
    VPIHANDLE map = nullptr;
    ASSERT_EQ(vpiMapCreateAllObjects(&map, "/maps/a.kvb", nullptr, rec.data(), 3, stopAfter, &budget), 0);
    EXPECT_STREQ(vpiMapGetPath(map), "/maps/a.kvb");

    VPIHANDLE card = nullptr, adapter = nullptr;
    // Input and output cards are numbered separately, each from 1. The second input is "in2.txt",
    // and the third record is output card 1.
    ASSERT_EQ(vpiMapGetInputCardObject(map, 2, &card), 0);
    ASSERT_EQ(vpiCardGetAdapterObject(card, &adapter), 0);
    char text[64];
    ASSERT_EQ(vpiPropertyGetText(adapter, VPI_PROP_ADAPTER_CMD, 0, text, sizeof text), 0);
    EXPECT_STREQ(text, "in2.txt");
    // Four bytes hold three characters and the terminator: the text is cut but still terminated,
    // and the error tells the caller it is incomplete.
    EXPECT_EQ(vpiPropertyGetText(adapter, VPI_PROP_ADAPTER_CMD, 0, text, 4), VPI_ERR_SMALL);
    EXPECT_STREQ(text, "in2");
    ASSERT_EQ(vpiMapGetOutputCardObject(map, 1, &card), 0);
    EXPECT_NE(vpiMapGetOutputCardObject(map, 2, &card), 0);
    EXPECT_NE(vpiMapGetInputCardObject(map, 0, &card), 0);

    // Unset properties read as zero without error; kinds are kept apart.
    int64_t v = -1;
    // v starts at -1 so that the zero must really have been written.
    EXPECT_EQ(vpiPropertyGetInteger(map, 101, 0, &v), 0);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(vpiPropertySetInteger(map, 101, 0, 42), 0);
    ASSERT_EQ(vpiPropertySetText(map, 168, 0, "abc"), 0);
    int dummy = 0;
    ASSERT_EQ(vpiPropertySetPtr(map, 200, 0, &dummy), 0);
    vpiPropertyGetInteger(map, 101, 0, &v);
    EXPECT_EQ(v, 42);
    // 168 was set as text, so reading it as an integer is a type error and not a zero.
    EXPECT_EQ(vpiPropertyGetInteger(map, 168, 0, &v), VPI_ERR_TYPE);
    void* p = nullptr;
    vpiPropertyGetPtr(map, 200, 0, &p);
    EXPECT_EQ(p, &dummy);

    // The adapter's streams.
    VPIHANDLE in = nullptr, out = nullptr;
    ASSERT_EQ(vpiPropertyGetObject(adapter, VPI_PROP_INPUT_STREAM, 0, &in), 0);
    ASSERT_EQ(vpiPropertyGetObject(adapter, VPI_PROP_OUTPUT_STREAM, 0, &out), 0);
    ASSERT_NE(in, nullptr);
    EXPECT_NE(in, out);
    EXPECT_EQ(vpiStreamWrite(in, "data", 4), 0);

    // An attached card for a map function.
    auto extra = cardRecords({{false, "put command"}});
    VPIHANDLE att = nullptr, attAdapter = nullptr;
    ASSERT_EQ(vpiMapAttachCard(map, extra.data(), &att), 0);
    ASSERT_EQ(vpiCardGetAdapterObject(att, &attAdapter), 0);
    vpiPropertyGetText(attAdapter, VPI_PROP_ADAPTER_CMD, 0, text, sizeof text);
    EXPECT_STREQ(text, "put command");
    ASSERT_EQ(vpiMapDetachCard(map, att), 0);
    EXPECT_NE(vpiCardGetAdapterObject(att, &attAdapter), 0);  // gone
    EXPECT_NE(vpiMapDetachCard(map, att), 0);

    // Events and the stored status procedure.
    vpiMapReportEvent(map, VPI_MAPEVENT_INPUT_CARD, 1, 0);
    vpiMapReportEvent(map, VPI_MAPEVENT_INPUT_CARD, 2, 1);
    uint32_t n = 0;
    int32_t burst = 0, count = 0;
    // n is 2 for the two reports, while burst and count are the values of the last one, not sums.
    vpiMapGetEventCount(map, VPI_MAPEVENT_INPUT_CARD, &n, &burst, &count);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(burst, 2);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(vpiMapStatusProcedure(map), 1);
    EXPECT_EQ(vpiMapStatusProcedure(map), 0);  // the procedure says stop

    ASSERT_EQ(vpiObjectDestroy(map), 0);
    EXPECT_NE(vpiPropertyGetInteger(map, 101, 0, &v), 0);  // a stale handle is refused
    // For a stale handle the status procedure gives 0, the same answer as stop.
    EXPECT_EQ(vpiMapStatusProcedure(map), 0);

    VPIHANDLE bare = nullptr;
    ASSERT_EQ(vpiMapCreateAllObjects(&bare, "zyxwvu", nullptr, nullptr, 0, nullptr, nullptr), 0);
    // With no procedure stored the answer is 1, to go on. A map without any card records is valid
    // as well.
    EXPECT_EQ(vpiMapStatusProcedure(bare), 1);
    vpiObjectDestroy(bare);
}

// Objects on one array of card records, each with a source of its own for a
// card: the records are never written, each object tells its own source and
// its card's adapter takes it as its command.
TEST(VpiObjects, ObjectsOnSharedRecordsKeepTheirOwnCardSources)
{
    const auto rec = cardRecords({{true, "in.txt"}, {false, "out.txt"}});
    const auto before = rec;
    VPIHANDLE a = nullptr, b = nullptr;
    ASSERT_EQ(vpiMapCreateAllObjectsOn(&a, "/maps/m.kvb", nullptr, rec.data(), 2, nullptr, nullptr), 0);
    ASSERT_EQ(vpiMapCreateAllObjectsOn(&b, "/maps/m.kvb", nullptr, rec.data(), 2, nullptr, nullptr), 0);
    // Cards are numbered from 0 over all records here, unlike the input and output lookups that
    // start at 1. With two records, card 2 is already out of range.
    ASSERT_EQ(vpiMapSetCardSource(a, 0, 0, "/data/a/*.txt"), 0);
    ASSERT_EQ(vpiMapSetCardSource(b, 0, 100, "queue b"), 0);
    EXPECT_EQ(vpiMapSetCardSource(b, 2, 0, "x"), VPI_ERR_NOTFOUND);

    // set is 1 where the object was given its own source and 0 where the text still comes from the
    // shared record.
    const struct {
        VPIHANDLE map;
        unsigned card;
        const char* text;
        uint16_t kind;
        int set;
    } kCases[] = {{a, 0, "/data/a/*.txt", 0, 1}, {b, 0, "queue b", 100, 1}, {a, 1, "out.txt", 0, 0}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        // Neither 7 nor -1 is an expected result, so the call must fill in both.
        uint16_t kind = 7;
        int set = -1;
        char text[64];
        ASSERT_EQ(vpiMapGetCardSource(c.map, c.card, &kind, &set, text, sizeof text), 0);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(set, c.set);
        VPIHANDLE card = nullptr, adapter = nullptr;
        ASSERT_EQ(c.card == 0 ? vpiMapGetInputCardObject(c.map, 1, &card) : vpiMapGetOutputCardObject(c.map, 1, &card),
                  0);
        ASSERT_EQ(vpiCardGetAdapterObject(card, &adapter), 0);
        ASSERT_EQ(vpiPropertyGetText(adapter, VPI_PROP_ADAPTER_CMD, 0, text, sizeof text), 0);
        EXPECT_STREQ(text, c.text);
    }

    // New records for one object: it takes a copy of its own.
    const auto other = cardRecords({{true, "new.txt"}, {false, "out2.txt"}});
    // The new record also replaces the source set on a before, so a now tells "new.txt" while b
    // keeps its own.
    ASSERT_EQ(vpiMapUpdateCardInfos(a, other.data()), 0);
    uint16_t kind = 0;
    int set = 0;
    char text[64];
    ASSERT_EQ(vpiMapGetCardSource(a, 0, &kind, &set, text, sizeof text), 0);
    EXPECT_STREQ(text, "new.txt");
    ASSERT_EQ(vpiMapGetCardSource(b, 0, &kind, &set, text, sizeof text), 0);
    EXPECT_STREQ(text, "queue b");
    EXPECT_EQ(rec, before);
    vpiObjectDestroy(a);
    vpiObjectDestroy(b);
}

TEST(VpiLibrary, LoadsByNameAndFindsEntries)
{
    char err[256] = {};
    // The name has no path, prefix or suffix, so finding the real file is left to the loader.
    VPIHANDLE lib = vpiLoadLibrary("voklpi", 0, 0, err, sizeof err);
    ASSERT_NE(lib, nullptr) << err;
    EXPECT_NE(vpiGetProcAddress(lib, "vpiStreamCreate"), nullptr);
    EXPECT_EQ(vpiGetProcAddress(lib, "noSuchEntry"), nullptr);
    EXPECT_EQ(vpiFreeLibrary(lib), 0);
    EXPECT_EQ(vpiLoadLibrary("no_such_library_here", 0, 0, err, sizeof err), nullptr);
    EXPECT_NE(err[0], 0);
    // With no name and no error buffer the call must still just return null.
    EXPECT_EQ(vpiLoadLibrary(nullptr, 0, 0, 0, 0), nullptr);
}

TEST(VpiObjects, DestroyWhileOtherThreadsUseTheObject)
{
    auto rec = cardRecords({{true, "in"}, {false, "out"}});
    for (int round = 0; round < 20; ++round) {
        VPIHANDLE map = nullptr;
        ASSERT_EQ(vpiMapCreateAllObjects(&map, "m", nullptr, rec.data(), 2, nullptr, nullptr), 0);
        // Set before the destroy call, so a thread whose handle is refused must find it true. A
        // refusal while it is still false means a live object was turned away.
        std::atomic<bool> gone{false};
        std::vector<std::thread> users;
        for (int t = 0; t < 4; ++t)
            users.emplace_back([&] {
                int64_t v = 0;
                char text[16];
                VPIHANDLE card = nullptr;
                // Each call either works on the live object or refuses the handle.
                while (vpiPropertySetInteger(map, 101, 0, 7) == 0) {
                    // Results are not checked, because the map may go away between any two calls;
                    // the loop ends at the next refused set.
                    vpiPropertyGetInteger(map, 101, 0, &v);
                    vpiPropertyGetText(map, 168, 0, text, sizeof text);
                    vpiMapGetInputCardObject(map, 1, &card);
                    vpiMapReportEvent(map, 2, 1, 1);
                }
                EXPECT_TRUE(gone.load());
            });
        // Gives the threads time to get into their loops, so the destroy is likely to meet running
        // calls.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        gone = true;
        EXPECT_EQ(vpiObjectDestroy(map), 0);
        for (auto& u : users)
            u.join();
        // A second destroy of the same handle has to be refused like any other stale use.
        EXPECT_NE(vpiObjectDestroy(map), 0);
    }
}
