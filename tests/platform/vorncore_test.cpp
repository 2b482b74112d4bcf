// The map engine against its contract, over a fake I/O table: compiled maps
// read in bursts, transformed, written; exit-procedure blocks of every kind;
// the status procedure; concurrency and re-entry; corrupt maps.
#include "vorncore.h"
#include "vornmap.h"

#include "fake_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <cctype>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Compiles small map sources, runs the images through the engine over FakeIO and compares files,
// end calls and return codes. Loaded keeps the image in a FakeIO of its own and holds the cards
// and the map handle, while run takes a second FakeIO, so the logs of loading and running stay
// apart. exitProc answers the map functions and records them in the Exits that tExits points to,
// which a test sets before the run and clears after it. Other tests bring their own exit
// procedures or host threads, and the compiler's messages and image versions are checked too.
const char* kOrders =
    "# two bursts of at most two records\n"
    "map \"orders\"\n"
    "burst 2\n"
    "option retrycount 3\n"
    "option tracefile \"orders.mtr\"\n"
    "input 1 \"Orders\" file \"orders.txt\"\n"
    "  delimiter \"|\"\n"
    "  rollback on\n"
    "  onsuccess delete\n"
    "  retry 2 10\n"
    "end\n"
    "output 1 \"Report\" file \"report.csv\"\n"
    "  from 1\n"
    "  record $2 + \",\" + call(\"resolvo->UPPER\", $1) + \",x\"\n"
    "end\n";

// EXPECT is used because an ASSERT cannot return from a function with a value. A source that does
// not compile marks the test as failed with the compiler's text, and the caller goes on with the
// image as it is.
std::string compile(const std::string& src)
{
    std::string image, error;
    EXPECT_TRUE(vorn::CompileSource(src, image, error)) << error;
    return image;
}

// Holds copies of the texts, so the checks can look at them after the run has ended.
struct Call {
    uint16_t kind;
    std::string first, second, data;
    std::vector<std::string> argv;
    uint32_t dwSize, dwInputLen;
};

struct Exits {
    std::vector<Call> calls;
    // Makes exitProc record the call and then answer it as failed.
    bool fail = false;
};
// One pointer per thread: null means that nothing is recorded. Threads started by a test begin
// with null, so they do not share a log.
thread_local Exits* tExits = nullptr;

// Records each call, then answers with a value the test can predict: the first argument in upper
// case for a call function, or V and the kind number for the others. While doing so it overwrites
// the spare room behind the name and the data, so an engine that allots too little would be
// overrun here.
int32_t exitProc(IOSTATE*, uint16_t kind, char* first, char* second, EXIT_CALL_BLOCK* b)
{
    Call c{kind, first ? first : "", second ? second : "", "", {}, b->dwSize, b->dwInputLen};
    if (first)
        memset(first + strlen(first) + 1, 'r', 255);  // the room behind each text is writable
    if (b->pInput && kind != vorn::FK_RUN) {
        // dwInputLen includes 256 bytes of spare room: for the argument "b" it is 257, and one
        // byte is data.
        c.data.assign(b->pInput, b->dwInputLen - 256);
        memset(b->pInput + c.data.size(), 'r', 256);
    }
    // A run call has 264 bytes ahead of its command line, and its length includes no spare room to
    // subtract.
    if (kind == vorn::FK_RUN)
        c.data.assign(b->pInput + 264, b->dwInputLen - 264);
    // For these two kinds the context is a list of text pointers ended by a null. Other kinds use
    // it differently, so it must not be walked for them.
    if ((kind == vorn::FK_CALL || kind == vorn::FK_EXIT) && b->pContext)
        for (char** a = static_cast<char**>(b->pContext); *a; ++a)
            c.argv.push_back(*a);
    // A parse call passes a 16-bit number through the context. It is logged as text in place of
    // the name, so parse("3", ...) shows "3".
    if (kind == vorn::FK_PARSE)
        c.first = std::to_string(*static_cast<uint16_t*>(b->pContext));
    if (tExits)
        tExits->calls.push_back(c);
    if (tExits && tExits->fail) {
        // Returning 0 reports the failure. The code and the message set here come back in the text
        // that the engine builds for status 30.
        b->nReturnCode = -99999;
        strcpy(b->szMessage, "Adapter not found");
        return 0;
    }
    std::string result = kind == vorn::FK_CALL && !c.argv.empty() ? c.argv[0] : "v" + std::to_string(kind);
    for (char& ch : result)
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    // The result is handed over with its length and without a terminator, and this procedure does
    // not free it.
    b->pResult = static_cast<char*>(malloc(result.size()));
    memcpy(b->pResult, result.data(), result.size());
    b->dwResultLen = static_cast<uint32_t>(result.size());
    return 1;
}

// Status procedure that lets the map continue: 1 means go on, 0 means stop.
int32_t goOn(void*, const char*, void*) { return 1; }

// Owns a compiled and loaded map for the length of a test. Its cards and handle can serve several
// runs, each with a FakeIO of its own.
struct Loaded {
    FakeIO fio;
    int64_t h = 0;
    uint16_t status = 0xFFFF;
    CARDINFO* cards = nullptr;
    uint16_t count = 0;
    explicit Loaded(const std::string& src, LPFN_RUNSTATUSPROC status = goOn)
    {
        fio.files["map.kvb"] = compile(src);
        uint16_t rc = 0xFFFF;
        cards = GetCardInfo("map.kvb", &count, fio.io(), nullptr, &rc);
        EXPECT_EQ(rc, 0);
        // The parameter named status hides the member, so this-> is needed to store the load
        // result in the member.
        h = LoadQuorMap("map.kvb", status, nullptr, fio.io(), exitProc, &this->status);
    }
    ~Loaded()
    {
        // The card array belongs to the caller and is released with free, while the map handle
        // goes back to the engine.
        free(cards);
        UnLoadQuorMap(h, fio.io());
    }
    // By default a run has no work file prefix, no audit handle (-1), no result area and no
    // options.
    uint16_t run(FakeIO& io, const char* work = nullptr, int32_t audit = -1, MAPRESULTAREA* result = nullptr,
                 LOADOPTIONS* opts = nullptr)
    {
        return RunQuorMap(h, cards, count, work, audit, io.io(), result, opts);
    }
};

}  // namespace

TEST(MapEngine, ReadsInTwoBurstsTransformsAndCallsTheExit)
{
    // The map takes at most two records per burst, so the three records below need two bursts.
    Loaded m(kOrders);
    ASSERT_NE(m.h, 0);
    FakeIO io;
    io.files["orders.txt"] = "a|1\nb|2\nc|3";  // the last record has no terminator
    Exits exits;
    tExits = &exits;
    EXPECT_EQ(m.run(io, "/w/orders."), 0);
    // Cleared before exits goes out of scope; a later run on this thread would otherwise record
    // through a dangling pointer.
    tExits = nullptr;
    // Both bursts add to one report. Record a|1 becomes $2, then $1 in upper case, then x: 1,A,x.
    EXPECT_EQ(io.files["report.csv"], "1,A,x\n2,B,x\n3,C,x\n");

    // Each card once, in card order, with its kind as I/O type; then work files.
    ASSERT_EQ(io.handles.size(), 4u);
    EXPECT_EQ(io.handles[0].name, "orders.txt");
    EXPECT_EQ(io.handles[0].type, 0);
    EXPECT_EQ(io.handles[0].flags & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(io.handles[1].name, "report.csv");
    EXPECT_EQ(io.handles[2].name, "/w/orders.I01");
    EXPECT_EQ(io.handles[2].type, IOTYPE_WORK);
    EXPECT_EQ(io.handles[3].name, "/w/orders.O01");
    // The work file has a terminator after the last record although the input had none.
    EXPECT_EQ(io.files["/w/orders.I01"], "a|1\nb|2\nc|3\n");
    EXPECT_EQ(io.openCount(), 0u);  // everything it opened is closed

    // End of every card per burst, then the end of burst.
    ASSERT_EQ(io.endCards.size(), 4u);
    EXPECT_EQ(io.endCards[0].h, 2);
    // The first burst read a|1 and b|2 with their terminators, 4 bytes each.
    EXPECT_EQ(io.endCards[0].bytes, 8u);
    EXPECT_EQ(io.endCards[0].more, 1);
    EXPECT_EQ(io.endCards[1].h, 3);
    // Two report lines of 6 bytes each, terminators included.
    EXPECT_EQ(io.endCards[1].bytes, 12u);
    // The last record counts 3 bytes, because the input holds no terminator after it.
    EXPECT_EQ(io.endCards[2].bytes, 3u);
    EXPECT_EQ(io.endCards[2].more, 0);
    EXPECT_EQ(io.endBursts.size(), 2u);

    // The map function went through the exit procedure, once per record.
    ASSERT_EQ(exits.calls.size(), 3u);
    EXPECT_EQ(exits.calls[0].kind, vorn::FK_CALL);
    EXPECT_EQ(exits.calls[0].first, "resolvo->UPPER");
    EXPECT_EQ(exits.calls[0].dwSize, 808u);
    ASSERT_EQ(exits.calls[1].argv.size(), 1u);
    EXPECT_EQ(exits.calls[1].argv[0], "b");
    EXPECT_EQ(exits.calls[1].data, "b");  // the data area carries 256 bytes of room
}

TEST(MapEngine, CardInformationAndOptions)
{
    FakeIO fio;
    fio.files["map.kvb"] = compile(kOrders);
    uint16_t count = 0, rc = 0xFFFF;
    EXEOPTS eo;
    // Filling the structure with 0x55 shows whether GetCardInfo writes the options that the map
    // leaves out: bAudit must come back as 0 and not keep the pattern.
    memset(&eo, 0x55, sizeof eo);
    CARDINFO* cards = GetCardInfo("map.kvb", &count, fio.io(), &eo, &rc);
    ASSERT_NE(cards, nullptr);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(cards[0].wCard, 1);
    EXPECT_EQ(cards[1].wCard, 2);  // one sequence, inputs first
    EXPECT_EQ(cards[0].bFlags & CARDFLAG_INPUT, CARDFLAG_INPUT);
    EXPECT_EQ(cards[1].bFlags & CARDFLAG_INPUT, 0);
    EXPECT_STREQ(cards[0].szSource, "orders.txt");
    EXPECT_STREQ(reinterpret_cast<char*>(&cards[0]) + VORN_CARD_NAME_OFFSET, "Orders");
    int32_t retries = 0, rollback = 0;
    uint16_t onSuccess = 0;
    // These settings are read at their byte offsets in the card, so the test pins the layout as
    // well as the values: "retry 2 10" gives count 2, "rollback on" gives 1 and "onsuccess delete"
    // gives 2.
    memcpy(&retries, reinterpret_cast<char*>(&cards[0]) + VORN_CARD_RETRYCOUNT_OFFSET, 4);
    memcpy(&rollback, reinterpret_cast<char*>(&cards[0]) + VORN_CARD_ROLLBACK_OFFSET, 4);
    memcpy(&onSuccess, reinterpret_cast<char*>(&cards[0]) + VORN_CARD_ONSUCCESS_OFFSET, 2);
    EXPECT_EQ(retries, 2);
    EXPECT_EQ(rollback, 1);
    EXPECT_EQ(onSuccess, 2);
    EXPECT_EQ(eo.usRetryCount, 3);
    EXPECT_STREQ(eo.szTraceFile, "orders.mtr");
    EXPECT_EQ(eo.bAudit, 0u);  // options not given are 0
    free(cards);
    // The map file is closed again once the card information has been read.
    EXPECT_EQ(fio.openCount(), 0u);
}

namespace {
// Lets the first call pass and stops at the second. The counter is per thread and is not reset, so
// a second run on the same thread would be stopped at its first call.
int32_t stopOnSecondCall(void*, const char*, void* record)
{
    static thread_local int calls = 0;
    EXPECT_NE(record, nullptr);
    return ++calls < 2;
}
}  // namespace

TEST(MapEngine, StatusProcedureZeroStopsTheMap)
{
    Loaded m(kOrders, stopOnSecondCall);
    FakeIO io;
    io.files["orders.txt"] = "a|1\nb|2\nc|3\n";
    Exits exits;
    tExits = &exits;
    // The area starts out null, so the check after the run shows that a stop leaves it alone.
    MAPRESULTAREA result{nullptr, 0};
    EXPECT_EQ(m.run(io, nullptr, -1, &result), 1);
    tExits = nullptr;
    EXPECT_EQ(result.pResult, nullptr);  // only status 30 fills the result area
    EXPECT_EQ(io.openCount(), 0u);
    EXPECT_EQ(io.endBursts.size(), 1u);  // the burst is ended with the stop, for the rollback
    EXPECT_EQ(io.endBursts[0], 1);
    EXPECT_EQ(io.files["report.csv"], "1,A,x\n2,B,x\n");  // no burst after the stop
}

// Eight threads share the map handle and the cards. Each has its own FakeIO, which has no locking
// of its own and must not be shared between running threads.
TEST(MapEngine, OneHandleRunsOnManyThreadsAtOnce)
{
    Loaded m(kOrders);
    std::atomic<int> good{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&, t] {
            FakeIO io;
            std::string in, want;
            for (int i = 0; i < 50; ++i) {
                // Within the loop ts is the thread number as text and hides the vector of threads.
                // Thread 3 at record 7 writes k3|7 and expects 7,K3,x.
                const std::string ts = std::to_string(t), is = std::to_string(i);
                in.append("k").append(ts).append("|").append(is).append("\n");
                want.append(is).append(",K").append(ts).append(",x\n");
            }
            io.files["orders.txt"] = in;
            // 50 records at two per burst make 25 bursts. A mix-up between threads would show as a
            // wrong key in the report or a wrong burst count.
            if (m.run(io) == 0 && io.files["report.csv"] == want && io.endBursts.size() == 25)
                ++good;
        });
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(good.load(), 8);
}

namespace {
// nestedExit has no parameter for test data, so the map and its cards reach it through these
// globals. They must be set before the outer run starts.
int64_t gOuterMap = 0;
CARDINFO* gOuterCards = nullptr;
// Tells the outer run from the inner one, since both use the same exit procedure on the same
// thread.
thread_local int tDepth = 0;
int32_t nestedExit(IOSTATE*, uint16_t kind, char*, char*, EXIT_CALL_BLOCK* b)
{
    if (kind != vorn::FK_RUN)
        return 0;
    std::string out = "leaf";
    if (tDepth == 0) {  // a RUN inside the run: the same loaded map, on the same thread
        // Raised before the inner run, whose own run function then takes the plain "leaf" answer.
        // Without this the nesting would not end.
        ++tDepth;
        FakeIO inner;
        inner.files["orders.txt"] = "inner\n";
        const uint16_t rc = RunQuorMap(gOuterMap, gOuterCards, 2, nullptr, -1, inner.io(), nullptr, nullptr);
        --tDepth;
        // The inner run's return code and report become the value of the outer function.
        out = std::to_string(rc) + "[" + inner.files["report.csv"] + "]";
    }
    b->pResult = static_cast<char*>(malloc(out.size()));
    memcpy(b->pResult, out.data(), out.size());
    b->dwResultLen = static_cast<uint32_t>(out.size());
    return 1;
}
}  // namespace

TEST(MapEngine, ReentersOnTheSameThread)
{
    const char* src =
        "input 1 \"In\" file \"orders.txt\"\nend\n"
        "output 1 \"Out\" file \"report.csv\"\n  record run(\"sub\", \"-x\") + \":\" + $1\nend\n";
    FakeIO fio;
    fio.files["map.kvb"] = compile(src);
    uint16_t rc = 1, count = 0;
    gOuterCards = GetCardInfo("map.kvb", &count, fio.io(), nullptr, &rc);
    gOuterMap = LoadQuorMap("map.kvb", nullptr, nullptr, fio.io(), nestedExit, &rc);
    ASSERT_NE(gOuterMap, 0);
    FakeIO io;
    io.files["orders.txt"] = "outer\n";
    EXPECT_EQ(RunQuorMap(gOuterMap, gOuterCards, count, nullptr, -1, io.io(), nullptr, nullptr), 0);
    // The inner run writes leaf:inner and a line end. The outer function wraps that as 0[...] and
    // the outer record adds a colon and its own text.
    EXPECT_EQ(io.files["report.csv"], "0[leaf:inner\n]:outer\n");
    EXPECT_EQ(io.openCount(), 0u);
    UnLoadQuorMap(gOuterMap, fio.io());
    free(gOuterCards);
}

TEST(MapEngine, ExitBlocksOfEveryMapFunctionKind)
{
    // One record that calls each kind of function in turn. The map has no input card and still
    // builds its record once.
    const char* src =
        "output 1 \"Out\" file \"out.txt\"\n"
        "  record exit(\"libx.so\", \"Fn\", \"d1\") + run(\"sub.kvb\", \"-OF1 o.txt\") + dbquery(\"select 1\", \"-DB q\")"
        " + dblookup(\"k\", \"-DB q\", \"d4\") + get(\"GZIP\", \"-FILE a\") + put(\"GZIP\", \"-FILE b\", \"d7\")"
        " + parse(\"3\", \"<x/>\") + call(\"resolvo->GETLOCALE\", \"p1\", \"p2\")\n"
        "end\n";
    Loaded m(src);
    FakeIO io;
    Exits exits;
    tExits = &exits;
    EXPECT_EQ(m.run(io), 0);
    tExits = nullptr;
    // Each row gives the kind, the name, the second text and the data that the exit procedure
    // should see. For the call function the data is the first argument alone; the full list is
    // checked through argv below.
    struct {
        uint16_t kind;
        const char* first;
        const char* second;
        const char* data;
    } want[] = {
        {1, "libx.so", "Fn", "d1"}, {3, "sub.kvb", "", "-OF1 o.txt"}, {4, "select 1", "-DB q", ""},
        {5, "k", "-DB q", "d4"}, {6, "GZIP", "-FILE a", ""}, {7, "GZIP", "-FILE b", "d7"},
        {8, "3", "", "<x/>"}, {9, "resolvo->GETLOCALE", "", "p1"},
    };
    ASSERT_EQ(exits.calls.size(), sizeof want / sizeof want[0]);
    for (size_t i = 0; i < exits.calls.size(); ++i) {
        const Call& c = exits.calls[i];
        EXPECT_EQ(c.kind, want[i].kind) << i;
        EXPECT_EQ(c.first, want[i].first) << i;
        EXPECT_EQ(c.second, want[i].second) << i;
        EXPECT_EQ(c.data, want[i].data) << i;
        EXPECT_EQ(c.dwSize, 808u);
    }
    // An exit function lists the library and function names ahead of its data, while a call
    // function lists its arguments without its own name.
    EXPECT_EQ(exits.calls[0].argv, (std::vector<std::string>{"libx.so", "Fn", "d1"}));
    EXPECT_EQ(exits.calls[7].argv, (std::vector<std::string>{"p1", "p2"}));
    // The values follow the order of the terms. The last one is P1 because exitProc gives a call
    // function its first argument back in upper case.
    EXPECT_EQ(io.files["out.txt"], "V1V3V4V5V6V7V8P1\n");  // each function's value in the record
}

TEST(MapEngine, FailedFunctionGivesStatus30WithItsText)
{
    Loaded m("output 1 \"Out\" file \"out.txt\"\n  record get(\"HTTP\", \"x\")\nend\n");
    FakeIO io;
    Exits exits;
    exits.fail = true;
    tExits = &exits;
    MAPRESULTAREA result{nullptr, 0};
    // A function that fails ends the run with 30, and the result area then carries the reason.
    EXPECT_EQ(m.run(io, nullptr, -1, &result), 30);
    tExits = nullptr;
    ASSERT_NE(result.pResult, nullptr);
    // Built from the function, its first argument, the return code and the message of the exit
    // block. The length is used because the text need not be terminated.
    EXPECT_EQ(std::string(result.pResult, result.dwResultLen), "GET \"HTTP\" failed (-99999): Adapter not found");
    // The result text is the caller's to free.
    free(result.pResult);
    EXPECT_EQ(io.openCount(), 0u);
    ASSERT_EQ(io.endBursts.size(), 1u);
    EXPECT_EQ(io.endBursts[0], 30);
}

TEST(MapEngine, CorruptOrWrongMapsGiveTheirCodes)
{
    const std::string good = compile(kOrders);
    std::string flipped = good;
    // Changes one bit in the middle of the image, which has to be reported as damage.
    flipped[good.size() / 2] ^= 0x20;
    std::string version = good;
    // Byte 9 holds the image version. Nothing else in the image is adjusted, yet the expected code
    // is the one for a version the engine does not know, not the one for damage.
    version[9] = 7;
    // An image with a sound checksum whose map function lacks the arguments
    // the engine reads: made from a decoded map, not by the compiler.
    vorn::MapDef def;
    ASSERT_EQ(vorn::DecodeImage(good, def), 0);
    // Inputs come before outputs, so the last card is the output, and its record rule holds the
    // call term.
    std::vector<vorn::Term>& terms = def.cards.back().record.terms;
    auto call = std::find_if(terms.begin(), terms.end(), [](const vorn::Term& t) { return t.type == vorn::Term::Func; });
    ASSERT_NE(call, terms.end());
    // EncodeImage writes this definition as a well-formed image, so a checksum cannot catch it.
    // Loading has to check the number of arguments itself.
    call->args.clear();
    const std::string noArguments = vorn::EncodeImage(def);
    struct {
        const char* what;
        std::string image;
        uint16_t code;
    } cases[] = {
        {"damaged", flipped, 4}, {"truncated", good.substr(0, good.size() - 3), 4}, {"not a map", "hello", 6},
        {"empty", "", 6}, {"other compiler", version, 15}, {"function without its arguments", noArguments, 4},
    };
    for (const auto& c : cases) {
        FakeIO io;
        io.files["map.kvb"] = c.image;
        uint16_t rc = 0, count = 0;
        // Loading the map and reading its cards must refuse the same image with the same code, and
        // both must close the file.
        EXPECT_EQ(LoadQuorMap("map.kvb", nullptr, nullptr, io.io(), exitProc, &rc), 0) << c.what;
        EXPECT_EQ(rc, c.code) << c.what;
        EXPECT_EQ(GetCardInfo("map.kvb", &count, io.io(), nullptr, &rc), nullptr) << c.what;
        EXPECT_EQ(rc, c.code) << c.what;
        EXPECT_EQ(io.openCount(), 0u);
    }
    FakeIO io;
    uint16_t rc = 0;
    EXPECT_EQ(LoadQuorMap("missing.kvb", nullptr, nullptr, io.io(), exitProc, &rc), 0);
    EXPECT_EQ(rc, 3);
    // Every single damaged byte is refused, never followed.
    for (size_t i = 0; i < good.size(); ++i) {
        std::string bad = good;
        // The XOR with a nonzero value changes the byte whatever it was, so each position of the
        // image is tested once with a real change.
        bad[i] = static_cast<char>(bad[i] ^ 0x5A);
        vorn::MapDef def;
        EXPECT_NE(vorn::DecodeImage(bad, def), 0) << i;
    }
    // A handle the engine did not give out is refused with 10, the same code as for a freed
    // instance.
    EXPECT_EQ(RunQuorMap(12345, nullptr, 0, nullptr, -1, io.io(), nullptr, nullptr), 10);
}

TEST(MapEngine, RunFailuresCloseWhatWasOpened)
{
    Loaded m(kOrders);
    {
        FakeIO io;  // card count differs from the map's
        // The map has two cards, so a count of 3 is refused with 7.
        EXPECT_EQ(RunQuorMap(m.h, m.cards, 3, nullptr, -1, io.io(), nullptr, nullptr), 7);
    }
    {
        FakeIO io;  // the input is missing
        EXPECT_EQ(m.run(io), 12);
        EXPECT_EQ(io.openCount(), 0u);
    }
    struct {
        size_t failAt;
        uint16_t code;
    } cases[] = {{2, 9}, {3, 13}};  // the output, then the first work file
    // Opens go input, output, work files. Failing the second or the third therefore hits a
    // different step with its own code, and what was already open has to be closed.
    for (const auto& c : cases) {
        FakeIO io;
        io.files["orders.txt"] = "a|1\n";
        io.failOpenAt = c.failAt;
        EXPECT_EQ(m.run(io), c.code);
        EXPECT_EQ(io.openCount(), 0u);
    }
    {
        FakeIO io;  // the cleanup verdict of the first burst ends the run
        io.files["orders.txt"] = "a|1\nb|2\nc|3\n";
        // A nonzero answer to the end of burst becomes the return code and stops the run, although
        // a third record is still waiting.
        io.burstVerdict = 75;
        Exits exits;
        tExits = &exits;
        EXPECT_EQ(m.run(io), 75);
        tExits = nullptr;
        EXPECT_EQ(io.endBursts.size(), 1u);
        EXPECT_EQ(io.openCount(), 0u);
    }
}

TEST(MapEngine, WarningsForcedCodesTraceAndAudit)
{
    // The record joins fields 1 and 3 and is cut to six characters, so one map can raise both the
    // missing-field and the truncation warning.
    const char* src =
        "return 0\n"
        "input 1 \"In\" file \"in.txt\"\n  delimiter \",\"\nend\n"
        "output 1 \"Out\" memory \"<data>\"\n  record $1 + \"-\" + $3\n  maxlength 6\nend\n";
    Loaded m(src);
    {
        FakeIO io;  // a record lacks field 3: input warning
        io.files["in.txt"] = "a,b,c\nd,e\n";
        EXPECT_EQ(m.run(io), 0);  // forced return code 0 wins over the warning
    }
    // Drops the first line, so the same map also runs without the forced code and its warnings
    // become visible.
    const std::string warnSrc = std::string(src).substr(strlen("return 0\n"));
    Loaded w(warnSrc);
    struct {
        const char* in;
        uint16_t code;
        const char* out;
    } cases[] = {
        {"a,b,c\nd,e\n", 28, "a-c\nd-\n"},
        {"abcd,b,efgh\n", 14, "abcd-e\n"},  // cut to 6 characters
        {"", 0, ""},
    };
    // A missing field counts as empty and gives 28: d,e becomes "d-". A cut record gives 14:
    // abcd-efgh has nine characters and keeps abcd-e. An empty input builds no record and gives 0.
    for (const auto& c : cases) {
        FakeIO io;
        io.files["in.txt"] = c.in;
        EXPECT_EQ(w.run(io), c.code) << c.in;
        EXPECT_EQ(io.files["<data>"], c.out) << c.in;
        EXPECT_EQ(io.handles[1].type, 4);  // memory card kind as I/O type
    }
    // Trace only when the options ask; audit data only with a handle.
    for (uint8_t flags : {0, LOADTRACE_INPUTS | LOADTRACE_OUTPUTS | LOADTRACE_SUMMARY}) {
        FakeIO io;
        io.files["in.txt"] = "a,b,c\n";
        io.files["audit.log"] = "";
        // The test opens the audit file itself, as the engine takes a handle and not a name. The
        // log is opened in both passes, but the handle is passed on only when tracing is on.
        const int32_t hAudit = FakeIO::Open(&io.state, "audit.log", IOTYPE_AUDIT, O_WRONLY);
        LOADOPTIONS lo;
        memset(&lo, 0, sizeof lo);
        lo.bTraceFlags = flags;
        char trace[] = "map.mtr";
        lo.pszTraceFile = trace;
        EXPECT_EQ(w.run(io, nullptr, flags ? hAudit : -1, nullptr, &lo), 0);
        // The trace file name is set in both passes; without flags no file may be created.
        EXPECT_EQ(io.files.count("map.mtr"), flags ? 1u : 0u);
        if (flags) {
            EXPECT_NE(io.files["map.mtr"].find("Input card 1 record 1: a,b,c"), std::string::npos);
            EXPECT_NE(io.files["map.mtr"].find("Output card 1 record 1: a-c"), std::string::npos);
            // The six bytes are a,b,c and its terminator.
            EXPECT_NE(io.files["audit.log"].find("<Card number=\"1\" direction=\"Input\" records=\"1\" bytes=\"6\"/>"),
                      std::string::npos);
        } else {
            EXPECT_EQ(io.files["audit.log"], "");
        }
    }
}

TEST(MapEngine, InstancesBreakpointsAndPerformMapping)
{
    Loaded m(kOrders);
    // A second handle on a map that is already loaded. It runs with the cards of the first and is
    // freed separately.
    const int64_t inst = GetInstance(m.h, m.fio.io());
    ASSERT_NE(inst, 0);
    FakeIO io;
    io.files["orders.txt"] = "a|1\n";
    Exits exits;
    tExits = &exits;
    EXPECT_EQ(RunQuorMap(inst, m.cards, m.count, nullptr, -1, io.io(), nullptr, nullptr), 0);
    FreeInstance(inst, m.fio.io());
    // The freed handle must be refused, while the map it came from stays loaded and is used again
    // below.
    EXPECT_EQ(RunQuorMap(inst, m.cards, m.count, nullptr, -1, io.io(), nullptr, nullptr), 10);  // freed

    unsigned char bp[288] = {};
    bp[0] = 1;  // card 1, record 2
    bp[4] = 2;
    EXPECT_EQ(SetBreakPoint(m.h, m.fio.io(), bp, 0), 1);
    FakeIO dbg;  // a debug run passes no cards: the compiled ones serve
    dbg.files["orders.txt"] = "a|1\nb|2\nc|3\n";
    // With two records per burst, record b is the second record of the first burst, so the
    // breakpoint is hit there and the run ends with 1, like a stop by the status procedure.
    EXPECT_EQ(RunQuorMap(m.h, nullptr, 0, nullptr, -1, dbg.io(), nullptr, nullptr), 1);
    EXPECT_EQ(dbg.files["report.csv"], "");  // stopped in the first burst, before its output
    // Passing the address 8 bytes on skips the one entry and hands over zeros.
    EXPECT_EQ(SetBreakPoint(m.h, m.fio.io(), bp + 8, 0), 1);  // an empty list again

    FakeIO pm;
    pm.files["map.kvb"] = compile(kOrders);
    pm.files["orders.txt"] = "z|26\n";
    // Loads and runs the map in a single call, so the image and the input have to be in the same
    // FakeIO.
    EXPECT_EQ(PerformMapping("map.kvb", goOn, nullptr, pm.io(), exitProc, nullptr), 0);
    tExits = nullptr;
    EXPECT_EQ(pm.files["report.csv"], "26,Z,x\n");
    EXPECT_EQ(pm.openCount(), 0u);
}

TEST(MapEngine, DatabaseInformation)
{
    const char* src =
        "input 1 \"Db\" database \"-DB sales -T orders\"\nend\n"
        "output 1 \"Out\" file \"o\"\n  record $0\nend\n";
    FakeIO io;
    io.files["map.kvb"] = compile(src);
    // The card is looked up by its name. The resource is taken from its -DB option, the text is
    // the whole command, and the backup stays null when none is given.
    auto* info = static_cast<VORNDBINFO*>(GetDBInfoFromKVB("map.kvb", "Db", io.io()));
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->pszResource, "sales");
    EXPECT_STREQ(info->pszText, "-DB sales -T orders");
    EXPECT_EQ(info->pszBackup, nullptr);
    free(info);
    // A card that is not a database card gives null, as does a null name for GetDBInfo.
    EXPECT_EQ(GetDBInfoFromKVB("map.kvb", "Out", io.io()), nullptr);
    EXPECT_EQ(GetDBInfo(nullptr), nullptr);
    // A bare name is enough here: it becomes the resource without any map being read.
    info = static_cast<VORNDBINFO*>(GetDBInfo("warehouse"));
    EXPECT_STREQ(info->pszResource, "warehouse");
    free(info);
}

TEST(MapCompiler, RefusesBadSourceWithTheLine)
{
    struct {
        const char* src;
        const char* error;
    } cases[] = {
        {"", "line 1: a map has at least one card"},
        {"input 1 \"A\" file \"a\"\n", "line 2: card A has no end"},
        {"input 2 \"A\" file \"a\"\nend\n", "line 1: input card 1 expected"},
        {"output 1 \"O\" file \"o\"\nend\n", "line 2: output card 1 has no record rule"},
        {"output 1 \"O\" file \"o\"\n record \"a\"\n record \"b\"\nend\n",
         "line 3: output card 1 has a record rule already"},
        {"output 1 \"O\" file \"o\"\n record $1.2\nend\n", "line 2: no input card 1"},
        {"output 1 \"O\" file \"o\"\n record frob(1)\nend\n", "line 2: unknown function frob"},
        {"output 1 \"O\" file \"o\"\n record put(\"a\")\nend\n", "line 2: put takes 3 to 3 arguments"},
        {"output 1 \"O\" file \"o\"\n record \"x\"\nend\ninput 1 \"I\" file \"i\"\nend\n", "line 4: input cards come before output cards"},
        {"input 1 \"I\" NOPE \"i\"\nend\n", "line 1: unknown card kind NOPE"},
        {"option colour 3\n", "line 1: unknown option colour"},
        {"map \"x\n", "line 1: unterminated text"},
    };
    for (const auto& c : cases) {
        std::string image, error;
        EXPECT_FALSE(vorn::CompileSource(c.src, image, error)) << c.src;
        // The whole message is compared, so a change to its wording or its line number has to be
        // made here too.
        EXPECT_EQ(error, c.error) << c.src;
    }
    std::string image, error;
    ASSERT_TRUE(vorn::CompileSource("input 1 \"I\" GZIP \"-FILE x\"\nend\n", image, error)) << error;
    vorn::MapDef def;
    ASSERT_EQ(vorn::DecodeImage(image, def), 0);
    EXPECT_EQ(def.cards[0].wKind, 102);  // adapter kinds by their short names
}

namespace {
// Answers the locale call and fails all others, so the example must not use any other function of
// the exit procedure.
int32_t localeExit(IOSTATE*, uint16_t kind, char* first, char*, EXIT_CALL_BLOCK* b)
{
    if (kind != vorn::FK_CALL || strcmp(first, "resolvo->GETLOCALE") != 0)
        return 0;
    b->pResult = static_cast<char*>(malloc(5));
    memcpy(b->pResult, "en_US", 5);
    b->dwResultLen = 5;
    return 1;
}
}  // namespace

TEST(MapEngine, TheDocumentedExampleRunsAsDocumented)
{
    // Reads the example from the source tree. A change to the example must still give the report
    // expected below.
    std::ifstream f(std::string(VORN_SOURCE_DIR) + "/platform/vorncore/examples/orders.mps");
    ASSERT_TRUE(f.good());
    std::stringstream ss;
    ss << f.rdbuf();
    FakeIO io;
    io.files["orders.kvb"] = compile(ss.str());
    io.files["orders.txt"] = "acme|bolts|12\nzenith|nuts|3\norbit|washers|40\n";
    uint16_t rc = 1;
    const int64_t h = LoadQuorMap("orders.kvb", goOn, nullptr, io.io(), localeExit, &rc);
    ASSERT_NE(h, 0);
    EXPECT_EQ(RunQuorMap(h, nullptr, 0, nullptr, -1, io.io(), nullptr, nullptr), 0);
    EXPECT_EQ(io.files["report.txt"], "acme: 12 x bolts en_US\nzenith: 3 x nuts en_US\norbit: 40 x washers en_US\n");
    EXPECT_EQ(io.endBursts.size(), 2u);
    UnLoadQuorMap(h, io.io());
}

TEST(MapEngine, AdapterInputsHandOverTheirDataPerBurst)
{
    const char* src =
        "burst 1\n"
        "input 1 \"Feed\" GZIP \"-FILE feed.gz\"\nend\n"
        "output 1 \"Out\" file \"out.txt\"\n  record \"<\" + $0 + \">\"\nend\n";
    Loaded m(src);
    FakeIO io;
    // The chunk decides how many records a burst takes: two come in the first although the map
    // asks for one per burst.
    io.adapterBursts["-FILE feed.gz"] = {"a\nb\n", "c\n"};  // more records than the burst size
    EXPECT_EQ(m.run(io), 0);
    EXPECT_EQ(io.files["out.txt"], "<a>\n<b>\n<c>\n");
    EXPECT_EQ(io.handles[0].type, 102);
    ASSERT_EQ(io.endBursts.size(), 2u);
    // The card reports the whole first chunk, "a" and "b" with their terminators. FakeIO::End
    // refuses an adapter card that reports any other size.
    EXPECT_EQ(io.endCards[0].bytes, 4u);
    EXPECT_EQ(io.endCards[0].more, 1);
}

namespace {
// A host that takes every other validation piece on a thread of its own and
// refuses the rest (ThreadStart 0), as a pool without a free worker does.
struct FakeHost {
    // Guards the lists and counters, because workers write to ranOn and ended while the engine's
    // thread may still be starting others.
    std::mutex lock;
    std::vector<std::thread> threads;
    std::vector<int32_t> ended;
    // starts counts refused requests too, while waited adds up the number of threads that the
    // engine waits for.
    int starts = 0, waits = 0, waited = 0;
    std::vector<std::thread::id> ranOn;
};
// The host callbacks get no user pointer, so the test names the current host here before it runs
// the map.
FakeHost* gHost = nullptr;

int32_t hostStart(IOSTATE*, LPFN_ENGINE_ROUTINE routine, void* argument)
{
    std::lock_guard<std::mutex> g(gHost->lock);
    // Calls 1, 3, 5 and 7 are taken; calls 2, 4, 6 and 8 get 0, and the engine has to do those
    // pieces itself.
    if (gHost->starts++ % 2)
        return 0;
    // Numbers start at 1, because 0 means that no thread was started.
    const int32_t id = static_cast<int32_t>(gHost->threads.size()) + 1;
    // The worker notes its thread and gives up the lock before the routine runs. hostEnd takes the
    // same lock, so holding it across the routine would block the worker on itself.
    gHost->threads.emplace_back([routine, argument] {
        {
            std::lock_guard<std::mutex> g(gHost->lock);
            gHost->ranOn.push_back(std::this_thread::get_id());
        }
        routine(argument);
    });
    return id;
}
int32_t hostEnd(IOSTATE*, int32_t id)
{
    std::lock_guard<std::mutex> g(gHost->lock);
    gHost->ended.push_back(id);
    return id;
}
int32_t hostWait(IOSTATE*, int32_t* ids, int32_t count)
{
    std::vector<std::thread> all;
    {
        std::lock_guard<std::mutex> g(gHost->lock);
        ++gHost->waits;
        gHost->waited += count;
        // The threads are moved out under the lock and joined after it is released. Joining with
        // the lock held would block for ever on a worker that still needs it.
        all.swap(gHost->threads);
    }
    for (std::thread& t : all)
        t.join();
    (void)ids;
    return 1;
}

// Builds n records of three fields, such as k7|v|7. Record number bad gets two fields instead, and
// bad = 0 leaves all of them whole because counting starts at 1.
std::string records(int n, int bad)
{
    std::string data;
    for (int i = 1; i <= n; ++i)
        data += i == bad ? "short|" + std::to_string(i) + "\n" : "k" + std::to_string(i) + "|v|" + std::to_string(i) + "\n";
    return data;
}
}  // namespace

TEST(MapEngine, ValidationChecksFieldCountsInlineOrOnTheHostsThreads)
{
    const std::string body =
        "input 1 \"In\" file \"in.txt\"\n  fields 3\nend\n"
        "input 2 \"Free\" file \"free.txt\"\nend\n"
        "output 1 \"Out\" file \"out.txt\"\n  record $3\nend\n";
    // The first setting is the default, which must check inline like the second.
    for (const char* setting : {"", "validation inline\n", "validation threads\n"}) {
        FakeHost host;
        gHost = &host;
        Loaded m(std::string("map \"v\"\n") + setting + body);
        ASSERT_NE(m.h, 0) << setting;
        const bool threads = std::string(setting) == "validation threads\n";
        // No bad record, the first one, one in the third piece of 128, and the last one.
        for (int bad : {0, 1, 300, 1000}) {
            FakeIO io;
            io.table.lpfnThreadStart = hostStart;
            io.table.lpfnThreadEnd = hostEnd;
            io.table.lpfnThreadsWait = hostWait;
            io.files["in.txt"] = records(1000, bad);
            io.files["free.txt"] = "any|number|of|fields\n";
            io.files["map.kvb"] = m.fio.files["map.kvb"];
            // The host serves four runs, so its counters start afresh for each; ranOn keeps
            // growing and is checked after the last.
            host.starts = host.waits = host.waited = 0;
            host.ended.clear();
            // The second input sets no field count and has four fields, so it must not cause a
            // refusal. The first input alone decides between 0 and 8.
            EXPECT_EQ(m.run(io), bad ? 8 : 0) << setting << bad;
            if (!bad) {
                EXPECT_EQ(io.files["out.txt"].substr(0, 6), "1\n2\n3\n");
            } else {
                EXPECT_EQ(io.files["out.txt"], "") << "no output is built from an invalid burst";
            }
            if (threads) {
                // 1000 / 128 rounds up to 8 pieces, each offered to the host once. It takes every
                // other one, which leaves 4 to wait for.
                EXPECT_EQ(host.starts, 8) << "1000 records in pieces of 128";
                EXPECT_EQ(host.waits, 1);
                EXPECT_EQ(host.waited, 4) << "the pieces the host took";
                EXPECT_EQ(host.ended.size(), 4u) << "each ended on its worker";
            } else {
                EXPECT_EQ(host.starts, 0) << setting;
            }
        }
        for (const std::thread::id& t : host.ranOn)
            EXPECT_NE(t, std::this_thread::get_id());
        // The host ends with this pass of the loop, so the global must not keep pointing at it.
        gHost = nullptr;
    }
}

TEST(MapCompiler, ValidationSettingsAndTheImageVersions)
{
    // The third case has a maximum below its minimum. The fourth shows that a field count is a
    // setting for input cards and not for output cards.
    const struct {
        const char* src;
        const char* error;
    } bad[] = {
        {"validation sometimes\ninput 1 \"I\" file \"i\"\nend\n", "line 1: validation is inline or threads"},
        {"input 1 \"I\" file \"i\"\n fields 0\nend\n", "line 2: fields out of range"},
        {"input 1 \"I\" file \"i\"\n fields 4 2\nend\n", "line 2: fields out of range"},
        {"output 1 \"O\" file \"o\"\n fields 2\n record \"x\"\nend\n", "line 2: unknown card setting fields"},
    };
    for (const auto& c : bad) {
        std::string image, error;
        EXPECT_FALSE(vorn::CompileSource(c.src, image, error)) << c.src;
        EXPECT_EQ(error, c.error) << c.src;
    }
    // A map without the settings keeps the first image version, which every
    // engine reads; one with them is written as version 2.
    const std::string plain = compile("input 1 \"I\" file \"i\"\nend\n");
    EXPECT_EQ(plain[9], 1);
    const std::string checked = compile("validation threads\ninput 1 \"I\" file \"i\"\n fields 2 5\nend\n");
    EXPECT_EQ(checked[9], 2);
    vorn::MapDef def;
    ASSERT_EQ(vorn::DecodeImage(checked, def), 0);
    EXPECT_EQ(def.bValidation, vorn::kValidateThreads);
    // The two numbers are the least and the most fields a record may have.
    EXPECT_EQ(def.cards[0].wMinFields, 2);
    EXPECT_EQ(def.cards[0].wMaxFields, 5);
    // The same definition is decoded into again, so the earlier maximum of 5 has to be replaced by
    // 0 for a card without a field count.
    ASSERT_EQ(vorn::DecodeImage(plain, def), 0);
    EXPECT_EQ(def.cards[0].wMaxFields, 0);
}

// Input is read in chunks of 64 KiB: a terminator that two chunks share, and
// a record longer than several chunks, each give their records whole, in
// every burst.
TEST(MapEngine, RecordsAcrossReadChunksComeWhole)
{
    const char* src =
        "map \"chunks\"\n"
        "burst 2\n"
        "input 1 \"In\" file \"in.txt\"\n"
        "  terminator \"<E>\"\n"
        "end\n"
        "output 1 \"Out\" file \"out.txt\"\n"
        "  record $0\n"
        "end\n";
    Loaded m(src);
    ASSERT_NE(m.h, 0);
    const size_t chunk = 64u << 10;
    // With 1 byte before the boundary the chunks split the terminator as < and E>, with 2 as <E
    // and >, and with 3 it ends exactly at the boundary.
    for (size_t before : {1u, 2u, 3u}) {  // the terminator begins `before` bytes before a chunk ends
        // Two records per burst: the long first record shares a burst with b, and the one longer
        // than five chunks comes in the second burst with an empty record after it.
        const std::vector<std::string> records = {std::string(chunk - before, 'a'), "b",
                                                  std::string(5 * chunk + 17, 'c'), ""};
        std::string data, expect;
        for (const std::string& r : records) {
            data += r + "<E>";
            expect += r + "\n";
        }
        data += "d<E";  // a last record without its terminator, ending in a part of one
        // A partial terminator at the end of the input is data and stays in the record.
        expect += "d<E\n";
        FakeIO io;
        io.files["in.txt"] = data;
        EXPECT_EQ(m.run(io), 0) << before;
        // Comparing inside EXPECT_TRUE keeps a failure from printing several hundred kilobytes of
        // text.
        EXPECT_TRUE(io.files["out.txt"] == expect) << "terminator " << before << " bytes before a chunk's end";
    }
}
