// The platform API as a library in the process uses it: its counted start
// and end with the alias table, map sets from an image and from a file,
// runs with card data in memory and the audit log, the checks of the card
// data, failed runs, instances with their map objects and breakpoints, and
// the image stream.
#include <set>
#include <vector>

#include "maprunfixture.h"
#include "quorpapi.h"
#include "quorrmgr.h"
#include "vpiobject.h"

// Uses the platform API as a host process does: start it, load a map set, run it on card data in
// memory, free the set, end the API. MapSet keeps that order for a test, while Echo builds the
// card-data lists and reads results back from the same entries. The start count and the tables
// behind hpt and mrah belong to the whole process, so a test must end the API as often as it
// started it, or the next test finds it still up. No launcher is present, so hpt is the API's own
// table.
extern void *hpt;

using namespace maprun;

namespace {

[[maybe_unused]] auto *const gEnvironment = ::testing::AddGlobalTestEnvironment(new MapRunEnvironment);

// A function that returns a value cannot use ASSERT, so a compile error is only recorded and the
// caller gets whatever was left in out.
std::string image(const std::string &source) {
    std::string out, error;
    EXPECT_TRUE(vorn::CompileSource(source, out, error)) << error;
    return out;
}

// Puts the fields out in the order 1, 3, 2, so "acme|bolts|12" becomes "acme: 12 x bolts".
const char *kOrdersMap =
    "map \"orders\"\n"
    "option audit 1\n"
    "option summarylevel 1\n"
    "input 1 \"Orders\" file \"orders.txt\"\n"
    "end\n"
    "output 1 \"Report\" file \"report.txt\"\n"
    "  record $1 + \": \" + $3 + \" x \" + $2\n"
    "end\n";

const char *kJoinMap =
    "map \"join\"\n"
    "input 1 \"First\" file \"a.txt\"\n"
    "end\n"
    "input 2 \"Second\" file \"b.txt\"\n"
    "end\n"
    "output 1 \"Joined\" file \"joined.txt\"\n"
    "  record $1.0 + \"/\" + $2.0\n"
    "end\n";

// One card-data list and its entries.
struct Echo {
    // The data pointers stay null until get(), because a later card() may move the strings in
    // memory.
    std::vector<ECHODATAENTRY> entries;
    std::vector<std::string> data;
    ECHODATA list{};
    Echo &card(uint16_t number, std::string text = std::string()) {
        data.push_back(std::move(text));
        entries.push_back(ECHODATAENTRY{nullptr, 0, number, 0});
        return *this;
    }
    // Sets the pointers, so it must be called after the last card(). An empty text becomes a null
    // pointer with length 0, which is how output entries are handed in to be filled.
    ECHODATA *get() {
        for (size_t i = 0; i < entries.size(); ++i) {
            entries[i].pData = data[i].empty() ? nullptr : data[i].data();
            entries[i].dwLength = static_cast<uint32_t>(data[i].size());
        }
        list.pEntries = entries.data();
        list.wEntries = static_cast<uint16_t>(entries.size());
        return &list;
    }
    // An entry without data gives an empty string and a missing entry gives a marker text, so a
    // failed comparison shows which of the two it was.
    std::string of(uint16_t number) const {
        for (const ECHODATAENTRY &e : entries)
            if (e.wCard == number) return e.pData ? std::string(e.pData, e.dwLength) : std::string();
        return "<no entry>";
    }
    // Runs before the vectors are destroyed, so pEntries still points at live entries. A list the
    // test has already freed comes here a second time.
    ~Echo() { FreeEchoData(&list); }
};

// The API started for one test, with a map set loaded from an image.
struct MapSet {
    // Declared first and so destroyed last, after the set is freed and the API ended.
    MapDir maps;
    std::string bytes;
    RUNMAPINSTANCE *set = nullptr;
    EXEOPTS *exe = nullptr;
    CARDINFO *cards = nullptr;
    uint16_t count = 0, status = 0;
    // A constructor cannot use ASSERT, so a failed load does not stop the test here; the test must
    // check m.set before using it.
    explicit MapSet(const char *source) : bytes(image(source)) {
        EXPECT_EQ(InitPAPI(nullptr), 0);
        set = LoadMapSet(maps.dir.c_str(), &exe, &cards, &count, &status, bytes.data(),
                         static_cast<uint32_t>(bytes.size()));
        EXPECT_NE(set, nullptr) << status;
    }
    ~MapSet() {
        FreeMapSet(set, exe);
        ExitPAPI();
    }
    uint16_t run(ECHODATA *in, ECHODATA *out, std::string *text = nullptr) {
        char message[100] = "";
        const uint16_t rc = RunMapSet(set, exe, cards, count, in, out, message, sizeof message);
        if (text) *text = message;
        return rc;
    }
};

TEST(PlatformApi, StartAndEndAreCountedAndTheLastEndTearsDown) {
    ASSERT_EQ(InitPAPI(nullptr), 0);
    void *table = hpt;
    EXPECT_NE(table, nullptr);
    ASSERT_EQ(InitPAPI(nullptr), 0);
    ExitPAPI();
    EXPECT_EQ(hpt, table) << "one user left: the API is still up";
    ExitPAPI();
    EXPECT_EQ(hpt, nullptr);
    ExitPAPI();  // one too many changes nothing
    // A surplus end that took the count below zero could keep this start from being treated as the
    // first one.
    ASSERT_EQ(InitPAPI(nullptr), 0);
    EXPECT_NE(hpt, nullptr);
    ExitPAPI();
}

TEST(PlatformApi, ALaterStartWithAFileReloadsTheAliasesWithoutOneItOnlyCounts) {
    MapDir dir;
    const fs::path file = dir.dir / "aliases.cfg";
    auto resolve = [] {
        char out[64] = "";
        int failed = 0, resolved = 0;
        ResolveCommandLineAlias(mrah, nullptr, "${IN}", out, nullptr, sizeof out, nullptr, &failed, &resolved);
        return std::string(out);
    };
    EXPECT_EQ(RefreshResourceNames(file.c_str()), 1) << "no table loaded yet";
    ASSERT_EQ(InitPAPI(nullptr), 0);
    EXPECT_EQ(mrah, nullptr);
    writeFile(file, "IN = /data/first\n");
    ASSERT_EQ(InitPAPI(file.c_str()), 0);
    ASSERT_NE(mrah, nullptr);
    EXPECT_EQ(resolve(), "/data/first");
    writeFile(file, "IN = /data/second\n");
    // The file already says second, but a start without a file name does not read it, so the old
    // alias stays.
    ASSERT_EQ(InitPAPI(nullptr), 0);
    EXPECT_EQ(resolve(), "/data/first");
    ASSERT_EQ(InitPAPI(file.c_str()), 0);
    EXPECT_EQ(resolve(), "/data/second");
    writeFile(file, "IN = /data/third\n");
    EXPECT_EQ(RefreshResourceNames(file.c_str()), 0);
    EXPECT_EQ(resolve(), "/data/third");
    writeFile(file, "no equals sign here\n");
    EXPECT_EQ(InitPAPI(file.c_str()), 1) << "a refused file is an error";
    EXPECT_EQ(resolve(), "/data/third") << "and the table stays as it was";
    // One end for each of the five InitPAPI calls, the refused one included. A surplus end changes
    // nothing, so zero is reached whether or not that start was counted.
    for (int i = 0; i < 5; ++i) ExitPAPI();
    EXPECT_EQ(mrah, nullptr);
}

TEST(PlatformApi, AMapSetFromAnImageRunsWithCardDataInMemoryAndReturnsTheAuditLog) {
    MapSet m(kOrdersMap);
    ASSERT_NE(m.set, nullptr);
    EXPECT_EQ(m.count, 2);
    EXPECT_EQ(m.exe->bAudit, 1u);
    EXPECT_EQ(std::string(m.set->pMapSet->szMapPath), (m.maps.dir / "_in_memory_").string());
    Echo in, out;
    in.card(1, "acme|bolts|12\nzenith|nuts|3\n");
    // Entry 0 asks for the audit log and entry 1 for the output card; the number decides what an
    // entry receives, not its place in the list.
    out.card(0).card(1);
    std::string text;
    ASSERT_EQ(m.run(in.get(), out.get(), &text), 0) << text;
    EXPECT_EQ(out.of(1), "acme: 12 x bolts\nzenith: 3 x nuts\n");
    const std::string audit = out.of(0);
    EXPECT_NE(audit.find("<MapAudit"), std::string::npos) << audit;
    EXPECT_NE(audit.find("<Platform>Platform API"), std::string::npos) << audit;
    EXPECT_NE(out.list.pBuffer, nullptr);
    // Nothing was read or written beside the map.
    EXPECT_FALSE(fs::exists(m.maps.dir / "orders.txt"));
    EXPECT_FALSE(fs::exists(m.maps.dir / "report.txt"));
    // The caller's cards are as the map set gave them.
    EXPECT_EQ(m.cards[0].wAdapter, CARD_KIND_FILE);
    EXPECT_STREQ(m.cards[1].szSource, "report.txt");

    FreeEchoData(&out.list);
    EXPECT_EQ(out.list.pBuffer, nullptr);
    EXPECT_EQ(out.list.wEntries, 0);
    EXPECT_EQ(out.entries[0].pData, nullptr);
}

TEST(PlatformApi, AnInputEntryFeedsItsCardAndTheOtherCardReadsAsCompiled) {
    MapSet m(kJoinMap);
    ASSERT_NE(m.set, nullptr);
    writeFile(m.maps.dir / "a.txt", "from the file\n");
    Echo in, out;
    // Inputs and outputs are numbered separately from 1, so this is the second input and the 1
    // below is the first output. Input 1 has no entry and is read from a.txt.
    in.card(2, "from memory\n");
    out.card(1);
    std::string text;
    ASSERT_EQ(m.run(in.get(), out.get(), &text), 0) << text;
    EXPECT_EQ(out.of(1), "from the file/from memory\n");
}

TEST(PlatformApi, CardDataNamingNoCardOfTheMapIsRefusedWith70) {
    MapSet m(kJoinMap);
    ASSERT_NE(m.set, nullptr);
    struct Case {
        const char *what;
        std::vector<uint16_t> inputs, outputs;
    };
    // The join map has inputs 1 and 2 and output 1. Number 0 is refused for an input although an
    // output entry may use it for the audit log.
    const Case cases[] = {
        {"input card 0", {0}, {}},
        {"input card beyond the inputs", {3}, {}},
        {"output card beyond the outputs", {}, {2}},
        {"an input twice", {1, 1}, {}},
        {"an output twice", {}, {1, 1}},
    };
    for (const Case &c : cases) {
        Echo in, out;
        for (uint16_t n : c.inputs) in.card(n, "x\n");
        for (uint16_t n : c.outputs) out.card(n);
        std::string text;
        EXPECT_EQ(m.run(in.get(), out.get(), &text), 70) << c.what;
        EXPECT_FALSE(text.empty()) << c.what;
        EXPECT_EQ(out.list.pBuffer, nullptr) << c.what;
    }
}

// The map's own "return 12" makes its runs fail, so the 12 expected below is the map's code and
// not a refusal such as 70.
TEST(PlatformApi, AFailedRunGivesNoCardDataButItsAuditLog) {
    MapSet m(
        "map \"fails\"\n"
        "return 12\n"
        "option audit 1\n"
        "option summarylevel 1\n"
        "input 1 \"In\" memory \"x\"\n"
        "end\n"
        "output 1 \"Out\" file \"out.txt\"\n"
        "  record $0\n"
        "end\n");
    ASSERT_NE(m.set, nullptr);
    {
        Echo in, out;
        in.card(1, "12|34\n");
        // The output card goes in before the audit log, so entries[0] below is card 1.
        out.card(1).card(0);
        EXPECT_EQ(m.run(in.get(), out.get()), 12);
        EXPECT_EQ(out.entries[0].pData, nullptr);
        EXPECT_EQ(out.entries[0].dwLength, 0u);
        EXPECT_NE(out.of(0).find("<MapAudit"), std::string::npos);
    }
    {
        // Only the code comes back: no entry takes it for data.
        Echo in, out;
        in.card(1, "12|34\n");
        out.card(1);
        EXPECT_EQ(m.run(in.get(), out.get()), 12);
        EXPECT_EQ(out.entries[0].pData, nullptr);
        EXPECT_EQ(out.entries[0].dwLength, 0u);
    }
}

TEST(PlatformApi, AMapSetFromAFileRunsLikeOneFromAnImage) {
    MapDir maps;
    // MapDir has made its directory the current one, so the bare file name is found and szMapPath
    // comes back as the full path.
    maps.compile("orders", kOrdersMap);
    ASSERT_EQ(InitPAPI(nullptr), 0);
    EXEOPTS *exe = nullptr;
    CARDINFO *cards = nullptr;
    uint16_t count = 0, status = 0;
    RUNMAPINSTANCE *set = LoadMapSet("orders.kvb", &exe, &cards, &count, &status, nullptr, 0);
    ASSERT_NE(set, nullptr) << status;
    EXPECT_EQ(std::string(set->pMapSet->szMapPath), (maps.dir / "orders.kvb").string());
    Echo in, out;
    in.card(1, "orbit|washers|40\n");
    out.card(1);
    char message[100];
    EXPECT_EQ(RunMapSet(set, exe, cards, count, in.get(), out.get(), message, sizeof message), 0) << message;
    EXPECT_EQ(out.of(1), "orbit: 40 x washers\n");
    FreeMapSet(set, exe);

    // exe and cards still hold the pointers of the set just freed; a failed load must reset them
    // to null so that a caller cannot go on using them.
    EXPECT_EQ(LoadMapSet("missing.kvb", &exe, &cards, &count, &status, nullptr, 0), nullptr);
    EXPECT_EQ(status, 3);
    EXPECT_EQ(exe, nullptr);
    EXPECT_EQ(cards, nullptr);
    const std::string damaged = "not a compiled map";
    EXPECT_EQ(LoadMapSet(nullptr, &exe, &cards, &count, &status, damaged.data(),
                         static_cast<uint32_t>(damaged.size())),
              nullptr);
    EXPECT_EQ(status, 6);
    ExitPAPI();
}

TEST(PlatformApi, InstancesRunTheirOwnEngineInstanceAndNumberTheCallersMapObject) {
    MapSet m(kOrdersMap);
    ASSERT_NE(m.set, nullptr);
    LPFN_RUNSTATUSPROC proc = nullptr;
    void *context = nullptr;
    MAPINSTANCE *inst = LoadMapInstanceEx(m.set, &proc, &context);
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(proc, PAPIStatusProc);
    // The context is the instance's own status area, so it must not be used after FreeMapInstance.
    EXPECT_EQ(context, static_cast<void *>(inst->bStatusArea));
    EXPECT_EQ(m.set->pMapSet->nInstances, 1);
    EXPECT_NE(inst->hInstance, m.set->pMapSet->hMap);

    VPIHANDLE object = nullptr;
    ASSERT_EQ(vpiMapCreateAllObjects(&object, "orders", m.exe, m.cards, m.count, nullptr, nullptr), VPI_OK);
    int64_t first = 0;
    // The first run gives the object a number other than 0, and the second run on the same object
    // must leave it unchanged.
    for (int round = 0; round < 2; ++round) {
        Echo in, out;
        in.card(1, "acme|bolts|12\n");
        out.card(1);
        char message[100];
        ASSERT_EQ(RunMapInstance(inst, object, m.exe, m.cards, m.count, in.get(), out.get(), message, sizeof message),
                  0)
            << message;
        EXPECT_EQ(out.of(1), "acme: 12 x bolts\n");
        int64_t number = 0;
        ASSERT_EQ(vpiPropertyGetInteger(object, VPI_PROP_MAP_INSTANCE, 0, &number), VPI_OK);
        EXPECT_NE(number, 0);
        if (round == 0) first = number;
        EXPECT_EQ(number, first) << "the object keeps its number";
    }
    // The status procedure reported the run's progress on the object.
    uint32_t started = 0, inputs = 0, outputs = 0;
    vpiMapGetEventCount(object, VPI_MAPEVENT_BURST_START, &started, nullptr, nullptr);
    vpiMapGetEventCount(object, VPI_MAPEVENT_PROGRESS_IN, &inputs, nullptr, nullptr);
    vpiMapGetEventCount(object, VPI_MAPEVENT_PROGRESS_OUT, &outputs, nullptr, nullptr);
    EXPECT_GT(started, 0u);
    EXPECT_GT(inputs, 0u);
    EXPECT_GT(outputs, 0u);
    vpiObjectDestroy(object);
    EXPECT_EQ(FreeMapInstance(inst), 1);
    EXPECT_EQ(m.set->pMapSet->nInstances, 0);
    EXPECT_EQ(FreeMapInstance(nullptr), 1);

    char message[100];
    EXPECT_EQ(RunMapSet(nullptr, nullptr, nullptr, 0, nullptr, nullptr, message, sizeof message), 0xFFFF);
    EXPECT_EQ(RunMapInstance(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, message, sizeof message),
              0xFFFF);
}

TEST(PlatformApi, ADebugRunStopsAtItsBreakpointAndLaterRunsDoNot) {
    MapSet m(kOrdersMap);
    ASSERT_NE(m.set, nullptr);
    MAPINSTANCE *inst = LoadMapInstance(m.set);
    ASSERT_NE(inst, nullptr);
    // The card is stored at offset 0 and the number at offset 4, four bytes each, and the rest
    // stays zero. memcpy puts no alignment demand on the byte array.
    unsigned char record[DEBUG_BREAKPOINT_SIZE] = {};
    const uint32_t card = 1, number = 2;
    std::memcpy(record, &card, 4);
    std::memcpy(record + 4, &number, 4);
    const DEBUGCALLBACKS debug{1, record};
    // Both kinds of run share the instance, the cards and the data, so a different result comes
    // from the breakpoint.
    auto run = [&](bool withBreakpoint) {
        Echo in, out;
        in.card(1, "a|b|1\nc|d|2\n");
        out.card(1);
        char message[100];
        return withBreakpoint ? DebugMapInstance(inst, nullptr, m.exe, m.cards, m.count, in.get(), out.get(), message,
                                                 sizeof message, &debug)
                              : RunMapInstance(inst, nullptr, m.exe, m.cards, m.count, in.get(), out.get(), message,
                                               sizeof message);
    };
    EXPECT_EQ(run(true), 1);
    // The debug data are locals of this test, so a global pointer left behind could affect later
    // runs and would end up dangling.
    EXPECT_EQ(lpGlobalDebugCallBacks, nullptr);
    EXPECT_EQ(run(false), 0);
    FreeMapInstance(inst);
}

TEST(PlatformApi, TheImageStreamStaysInsideTheImage) {
    IOFUNCTABLE *io = InitQuorIO();
    ASSERT_NE(io, nullptr);
    char bytes[] = "0123456789";
    IOSLOT &slot = io->pIOState->pSlots[0];
    // The image is a local array, so the slot is marked as lent below; it must not be freed with
    // the slot.
    slot.pBuffer = bytes;
    slot.nSize = 10;
    slot.bBufferLent = 1;
    IOSTATE *st = io->pIOState;
    EXPECT_EQ(runquorOpen(st, "x", 1, 0), 1);
    struct Case {
        int32_t offset;
        uint16_t whence;
        int32_t position;
    };
    // The cases run in order, each relative seek starting where the last one stopped: 4 plus 3 is
    // 7. Whence 2 counts back from the end, so 2 gives 10 - 2 = 8, and -5 would give 15 but is cut
    // to 10. Results below 0 become 0, and the unknown whence 9 leaves the position at 6.
    const Case seeks[] = {
        {4, 0, 4},  {3, 1, 7},  {0, 2, 10},   {2, 2, 8},   {-5, 2, 10}, {-1, 0, 0},
        {50, 1, 10}, {-50, 1, 0}, {20, 0, 10}, {6, 0, 6},  {3, 9, 6},
    };
    for (const Case &c : seeks) EXPECT_EQ(runquorSeek(st, 1, c.offset, c.whence), c.position) << c.offset << "/" << c.whence;
    char got[16] = {};
    EXPECT_EQ(runquorRead(st, 1, got, 3), 3);
    EXPECT_STREQ(got, "678");
    // The read before moved from 6 to 9, so one byte is left of the 16 asked for, and the next
    // read returns 0.
    EXPECT_EQ(runquorRead(st, 1, got, 16), 1);
    EXPECT_EQ(runquorRead(st, 1, got, 16), 0);
    EXPECT_EQ(runquorOpen(st, "x", 1, 0), 1);
    // Seeking by 0 from the current position just reports it, which shows that opening again went
    // back to the start.
    EXPECT_EQ(runquorSeek(st, 1, 0, 1), 0);
    EXPECT_EQ(runquorClose(st, 1, 0), 0);
    FreeQuorIO(&io);
}

}  // namespace
