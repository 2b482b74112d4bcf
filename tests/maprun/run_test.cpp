// RUN requests through RunMap from a caller in the process: the block
// built from its offsets, stand-alone runs with echo cards and command
// files, pre-loaded instances, a map that runs another map, the texts of
// the run-time codes, and the preparation and console helpers.
#include <cstdio>

#include "maprunfixture.h"
#include "vorncore.h"

using namespace maprun;

namespace {

// Calls RunMap and its neighbouring helpers directly and compares codes, message texts and
// captured output with fixed expectations. Block lays a request out in raw bytes, and its
// accessors read the answer back from the same bytes after run(). RunTest gives each test a fresh
// map directory with a compiled "copy" map and clears the interval and abort globals that the
// status tests alter. The later tests need no request block: they hand text, options or a status
// record straight to a helper.
[[maybe_unused]] auto *const gEnvironment = ::testing::AddGlobalTestEnvironment(new MapRunEnvironment);

// A RUN request block, built from the offsets of its fields.
struct Block {
    // Going in: size at 0, command length at 4, instance at 16, command pointer at 32, flags at
    // 167. Coming back: answer length at 8, answer pointer at 40, code at 64, message at 68.
    unsigned char bytes[EXIT_CALL_BLOCK_SIZE] = {};
    // Offset 32 points into this string, so it must stay unchanged and alive until run() has
    // returned.
    std::string text;
    // The caller names T because it fixes how many bytes are written: put<uint32_t>(0, 808) fills
    // exactly bytes 0 to 3.
    template <typename T>
    void put(size_t offset, T value) { std::memcpy(bytes + offset, &value, sizeof value); }
    template <typename T>
    T get(size_t offset) const {
        T value;
        std::memcpy(&value, bytes + offset, sizeof value);
        return value;
    }
    explicit Block(std::string command, uint8_t flags = 0, void *instance = nullptr) : text(std::move(command)) {
        put<uint32_t>(0, 808);
        put<uint32_t>(4, static_cast<uint32_t>(text.size()));
        put<void *>(16, instance);
        put<const char *>(32, text.data());
        bytes[167] = flags;
    }
    // The answer at offset 40 belongs to the block's owner after the run. Without an answer the
    // pointer is null, which free accepts.
    ~Block() { std::free(get<char *>(40)); }
    EXIT_CALL_BLOCK *run() { return RunMap(reinterpret_cast<EXIT_CALL_BLOCK *>(bytes)); }
    int32_t code() const { return get<int32_t>(64); }
    std::string message() const { return std::string(reinterpret_cast<const char *>(bytes + 68)); }
    // The length comes from offset 8, not from a terminator; a null answer pointer reads as an
    // empty string.
    std::string result() const {
        const char *p = get<char *>(40);
        return p ? std::string(p, get<uint32_t>(8)) : std::string();
    }
};

std::string textOf(int code) {
    char text[QUOR_MESSAGE_TEXT + 3];
    return GetMessage(code, text);
}

std::string resourceText(const char *key) {
    char text[256];
    return GetStringFromResource(0, key, text, sizeof text);
}

struct RunTest : ::testing::Test {
    MapDir maps;
    void SetUp() override {
        ASSERT_EQ(quorNewInitAPI(1), 0);
        maps.compile("copy", kCopyMap);
        // Globals outlast the fixture object, so an interval or a pending abort from an earlier
        // test would otherwise carry into this one.
        nInterval = bHasInterval = 0;
        bQuorCCAbort = 0;
    }
};

TEST_F(RunTest, ABlockOfAnotherSizeIsRefusedAndGetsItsSize) {
    Block b("copy");
    // One byte short of the expected 808: the request is refused, yet the right size, the code and
    // its message are still written back.
    b.put<uint32_t>(0, 807);
    b.run();
    EXPECT_EQ(b.get<uint32_t>(0), 808u);
    EXPECT_EQ(b.code(), 138);
    EXPECT_EQ(b.message(), textOf(138));
    EXPECT_FALSE(b.message().empty());
}

TEST_F(RunTest, EchoCardsInAndOut) {
    Block b("copy -IE1 'order 1|bolts' -OE1");
    b.run();
    EXPECT_EQ(b.code(), 0);
    EXPECT_EQ(b.result(), "got:order 1|bolts\n");  // captured: no code in front
    EXPECT_EQ(b.message(), textOf(0));
    // The echo option takes the place of the card's file, so the map's own target must not appear.
    EXPECT_FALSE(fs::exists(maps.dir / "out.txt"));

    // S3 states the length of the input data, and S on the output puts the length in front: "got:"
    // 4 + "abc" 3 + newline 1 = 8.
    Block sized("copy -IE1S3 abc -OE1S");
    sized.run();
    EXPECT_EQ(sized.result(), "8 got:abc\n");
}

TEST_F(RunTest, FailuresStartTheAnswerWithTheirCode) {
    Block parse("copy -Q");
    parse.run();
    EXPECT_EQ(parse.code(), 56);
    // The answer holds just the decimal code, while the readable text goes to the message field.
    EXPECT_EQ(parse.result(), "56");
    EXPECT_EQ(parse.message(), textOf(56));

    Block missing("copy -IF1 missing.txt -OE1");
    missing.run();
    EXPECT_EQ(missing.code(), 12);
    EXPECT_EQ(missing.result(), "12");

    Block noFile("@nowhere.cmd");
    noFile.run();
    EXPECT_EQ(noFile.code(), 103);
}

TEST_F(RunTest, CommandFile) {
    // The line starting with a semicolon is skipped, and the command is taken from the next one.
    writeFile(maps.dir / "run.cmd", "; the nightly run\ncopy -IE1 'from the file' -OE1\n");
    Block b("@run.cmd");
    b.run();
    EXPECT_EQ(b.code(), 0);
    EXPECT_EQ(b.result(), "got:from the file\n");

    writeFile(maps.dir / "bad.cmd", "copy -Q\n");
    // The option that gives 56 on a direct command line gives 105 when it comes from a command
    // file.
    Block bad("@bad.cmd");
    bad.run();
    EXPECT_EQ(bad.code(), 105);
}

TEST_F(RunTest, StandAloneFlags) {
    // The logging flag on a block without an instance is refused with 137; the loop below sets the
    // same flag with an instance and runs.
    Block logging("copy", EXIT_RUNFLAG_LOGGING);
    logging.run();
    EXPECT_EQ(logging.code(), 137);

    RUNMAPINSTANCE *instance = InitializeRunMapInstance("copy.kvb");
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(std::string(instance->pMapSet->szMapPath), (maps.dir / "copy.kvb").string());
    // Setting up the instance resolves the full path of the map but leaves the map handle at 0.
    EXPECT_EQ(instance->pMapSet->hMap, 0);
    // Two runs in turn show that a run does not use the instance up. It is freed once, after both
    // blocks are gone.
    for (int i = 0; i < 2; ++i) {
        Block b("copy -IE1 x -OE1", 0, nullptr);
        RunMapUsesInstance(reinterpret_cast<EXIT_CALL_BLOCK *>(b.bytes), instance, 1);
        b.bytes[167] |= EXIT_RUNFLAG_LOGGING;  // 10: runs, without launcher logging
        b.run();
        EXPECT_EQ(b.code(), 0);
        EXPECT_EQ(b.result(), "got:x\n");
    }
    EXPECT_EQ(FreeRunMapInstance(instance), 1);
}

TEST_F(RunTest, AMapRunsAnotherMap) {
    maps.compile("caller",
                 "map \"caller\"\n"
                 "input 1 \"In\" file \"in.txt\"\nend\n"
                 "output 1 \"Out\" file \"out.txt\"\n"
                 "  record \"[\" + run(\"copy\", \"-IE1 '\" + $0 + \"' -OE1\") + \"]\"\n"
                 "end\n");
    Block b("caller -IE1 'first' -OE1");
    b.run();
    EXPECT_EQ(b.code(), 0);
    // The inner run returns "got:first" with its newline, the caller puts brackets around that,
    // and its own record adds the last newline.
    EXPECT_EQ(b.result(), "[got:first\n]\n");

    // The options of a RUN may come from a command file.
    writeFile(maps.dir / "sub.cmd", "-IE1 'from the file' -OE1\n");
    maps.compile("filecall",
                 "map \"filecall\"\noutput 1 \"Out\" file \"out.txt\"\n  record run(\"copy\", \"@sub.cmd\")\nend\n");
    Block file("filecall -OE1");
    file.run();
    EXPECT_EQ(file.code(), 0);
    EXPECT_EQ(file.result(), "got:from the file\n\n");

    maps.compile("badcall",
                 "map \"badcall\"\noutput 1 \"Out\" file \"out.txt\"\n  record run(\"copy\", \"-Q\")\nend\n");
    Block bad("badcall -OE1");
    bad.run();
    // The inner run fails on its options, but the outer map reports 30, the code for a failed
    // function, and not the inner code.
    EXPECT_EQ(bad.code(), 30);
    EXPECT_EQ(bad.result(), "30");
}

TEST_F(RunTest, CardQueriesOfACompiledMap) {
    maps.compile("two", kTwoMap);
    CARDINFO *cards = nullptr;
    // Starting at 0xFFFF makes the later check for 0 prove that the call stored a status.
    uint16_t count = 0, status = 0xFFFF;
    EXEOPTS exe{};
    ASSERT_EQ(GetCardIOs("two.kvb", &cards, &count, &exe, &status), 1);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(GetCardIOs("two.kvb", &cards, &count, &exe, &status), 0);  // cards must come in empty
    // The card array belongs to the caller. The pointer must be null again before the next call,
    // or that call would fail for this reason and not for the missing file.
    std::free(cards);
    cards = nullptr;
    EXPECT_EQ(GetCardIOs("missing.kvb", &cards, &count, &exe, &status), 0);
    EXPECT_NE(status, 0);

    void *info = nullptr;
    ASSERT_EQ(GetDatabaseInfo("two.kvb", "Second", &info), 1);
    EXPECT_STREQ(static_cast<VORNDBINFO *>(info)->pszResource, "orders");
    std::free(info);
    EXPECT_EQ(GetDatabaseInfo("two.kvb", "First", &info), 0);
}

TEST_F(RunTest, TextsOfTheRunTimeCodes) {
    const std::string unknown = resourceText("IoUnknownErr");
    for (int code = RUN_CODE_FIRST; code <= RUN_CODE_LAST; ++code) {
        const std::string text = textOf(code);
        EXPECT_FALSE(text.empty()) << code;
        EXPECT_LE(text.size(), 97u) << code;
        // These two codes in the range have no text of their own. Any other code that falls back
        // to the unknown text fails the else branch.
        if (code == 126 || code == 190) {
            EXPECT_EQ(text, unknown) << code;
        } else {
            EXPECT_NE(text, unknown) << code;
        }
    }
    EXPECT_EQ(textOf(192), unknown);
    // Codes 147 and 159 are not plain lookups: a file name is appended to the resource text.
    EXPECT_EQ(textOf(147), resourceText("IoShmUpdFile") + ".quorShm");
    EXPECT_EQ(textOf(159), resourceText("IoOpenInfoErr") + "ioDebug.log");
    EXPECT_EQ(textOf(30), std::string(resourceText("MapFailFunction")));
}

TEST_F(RunTest, SortEchoDataPutsEntriesIntoCardOrder) {
    maps.compile("two", kTwoMap);
    Options o;
    // The entries arrive as output 1, input 2, input 1. Sorting puts inputs before outputs and
    // orders each group by card number.
    ASSERT_EQ(o.parse("two -OE1 -IE2 b -IE1 a"), 0);
    MAPSTORUN &m = o.map();
    ASSERT_EQ(SortEchoData(&m), 1);
    ASSERT_EQ(m.nEchoEntries, 3);
    EXPECT_TRUE(m.pEchoEntries[0].bInput && m.pEchoEntries[0].wCard == 1);
    EXPECT_TRUE(m.pEchoEntries[1].bInput && m.pEchoEntries[1].wCard == 2);
    EXPECT_TRUE(!m.pEchoEntries[2].bInput && m.pEchoEntries[2].wCard == 1);

    Options one;
    ASSERT_EQ(one.parse("copy -IE5 x -IE1 y"), 0);
    ASSERT_EQ(SortEchoData(&one.map()), 1);
    EXPECT_EQ(one.map().pEchoEntries[0].wCard, 1);
    EXPECT_EQ(one.map().pEchoEntries[1].wCard, 5);
}

TEST_F(RunTest, TextHelpers) {
    // The trailing slash goes from the four-character path but stays on the three-character one.
    char four[] = "/ab/", three[] = "/a/";
    EXPECT_STREQ(FixDirString(four), "/ab");
    EXPECT_STREQ(FixDirString(three), "/a/");
    EXPECT_EQ(FixDirString(nullptr), nullptr);

    // Leading blanks are skipped, the doubled quote inside the quoted name becomes one, and the
    // result points just past the option.
    char text[] = "  -N='a''b' rest";
    char name[16] = "x";
    EXPECT_STREQ(GetINIFile(text, name, sizeof name), " rest");
    EXPECT_STREQ(name, "a'b");
    // The 26 letters do not fit the 16-byte buffer, so the text comes back unconsumed and the name
    // is emptied, not cut short.
    char tooLong[] = "-N=abcdefghijklmnopqrstuvwxyz";
    EXPECT_EQ(GetINIFile(tooLong, name, sizeof name), tooLong);
    EXPECT_STREQ(name, "");

    // The value 0x1 is a marker that is compared but not dereferenced: without the option the
    // caller's pointer must stay untouched.
    PROFILEINFO *profile = reinterpret_cast<PROFILEINFO *>(0x1);
    char plain[] = "map -AE";
    EXPECT_EQ(GetProfileFlags(plain, &profile), plain);
    EXPECT_EQ(profile, reinterpret_cast<PROFILEINFO *>(0x1));

    // The last line ends in a carriage return and a newline; neither may end up in the output
    // path.
    writeFile(maps.dir / "good.prof", "FON=1\nTON=2\nFVAL=3\nTVAL=4\nFSON=5\nTSON=6\nDLM=124\nOUT=/tmp/prof.out\r\n");
    char good[] = "-prof=good.prof map";
    EXPECT_STREQ(GetProfileFlags(good, &profile), " map");
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->sFSOn, 5);
    EXPECT_EQ(profile->nDelimiter, 124);
    EXPECT_STREQ(profile->pszOutputFile, "/tmp/prof.out");
    std::free(profile);
    // FS stands where FSON is expected, so the file is rejected. The pointer still holds its old
    // value before the call, so the null afterwards comes from GetProfileFlags.
    writeFile(maps.dir / "bad.prof", "FON=1\nTON=2\nFVAL=3\nTVAL=4\nFS=5\nTSON=6\nDLM=124\nOUT=x\n");
    char bad[] = "-prof=bad.prof";
    GetProfileFlags(bad, &profile);
    EXPECT_EQ(profile, nullptr);
}

TEST_F(RunTest, StatusProcedureStopsOnControlC) {
    VORNSTATUS rec{};
    rec.dwInterval = 1;
    EXPECT_EQ(MapStatusProc(nullptr, "", &rec), 1);
    // The handler is called directly, as an ordinary function. The next status call sees the abort
    // and answers 0, which asks the run to stop.
    CCHandler();
    EXPECT_EQ(MapStatusProc(nullptr, "", &rec), 0);
    EXPECT_EQ(bDone, 1);
    EXPECT_EQ(MapStatusProc(nullptr, "", &rec), 0);
    EXPECT_EQ(MapStatusProc(nullptr, "", nullptr), 0);
    // SetUp clears bQuorCCAbort but not bDone, so bDone has to be put back here.
    bQuorCCAbort = 0;
    bDone = 0;
}

TEST_F(RunTest, StatusProcedureAdjustsTheCallbackRate) {
    VORNSTATUS rec{};
    rec.dwInterval = 1024;
    nInterval = nUpdateInterval = 1;
    tmStart = time(nullptr);
    testing::internal::CaptureStderr();
    // Many calls within one second: the interval doubles up to 8192.
    for (int i = 0; i < 6; ++i) MapStatusProc(nullptr, "", &rec);
    const std::string shown = testing::internal::GetCapturedStderr();
    // Three doublings lead from 1024 over 2048 and 4096 to 8192. The other three of the six calls
    // must not take it on to 16384.
    EXPECT_GE(rec.dwInterval, 8192u);
    EXPECT_LT(rec.dwInterval, 16384u);
    EXPECT_NE(shown.find("Input"), std::string::npos);
    // SetUp resets nInterval but not nUpdateInterval.
    nInterval = nUpdateInterval = 0;
}

TEST_F(RunTest, HelpAndCardListing) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(DoExtendedHelpUsage("T"), 1);
    const std::string upper = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    // The literal is a backslash and a lower-case t; the topic is found without regard to case or
    // the leading backslash.
    EXPECT_EQ(DoExtendedHelpUsage("\\t"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), upper);
    EXPECT_NE(upper.find(resourceText("KCSHelp254")), std::string::npos);
    testing::internal::CaptureStderr();
    EXPECT_EQ(DoExtendedHelpUsage("X"), 0);
    EXPECT_EQ(DoExtendedHelpUsage("D"), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(resourceText("KCSHelp248")), std::string::npos);

    maps.compile("two", kTwoMap);
    Options o;
    ASSERT_EQ(o.parse("two"), 0);
    testing::internal::CaptureStderr();
    int code = -1;
    EXPECT_EQ(ListCardInfo(&o.map(), &code), 1);
    const std::string list = testing::internal::GetCapturedStderr();
    // The column padding is part of the expected text, so a changed column width fails here.
    EXPECT_NE(list.find(" Input #   2  Second               D -DB orders"), std::string::npos) << list;
    EXPECT_NE(list.find("Output #   1  Joined               F joined.txt"), std::string::npos) << list;
}

}  // namespace
