// The map-run command line: command texts against the run options they
// give, the echo of each map's options, and the parse errors 54 to 77.
#include <functional>
#include <vector>

#include "maprunfixture.h"

using namespace maprun;

namespace {

// Every test starts from two freshly compiled maps, because a successful parse also reads card
// information out of the compiled map, so a bare name in a command text needs a real map behind
// it.
struct ArgsTest : ::testing::Test {
    MapDir maps;
    void SetUp() override {
        init_voklICU();
        maps.compile("copy", kCopyMap);
        maps.compile("two", kTwoMap);
        // These two live outside the fixture, so a value left by one test would otherwise carry
        // over into the next.
        nInterval = bHasInterval = 0;
    }
    std::string path(const char *name) const { return (maps.dir / name).string(); }
};

struct ErrorCase {
    const char *text;
    int code;
    const char *detail;  // nullptr: not checked
};

TEST_F(ArgsTest, EveryParseErrorHasItsCode) {
    // Position matters as well as spelling: "-IF1 x copy" fails with 56 because a card override
    // needs a map before it, whereas a -D in that place is accepted and ignored. The last name has
    // 33 characters, and its detail is cut to six letters and three dots.
    const ErrorCase cases[] = {
        {"copy -Q", 56, "Q"},
        {"-IF1 x copy", 56, "I"},
        {"copy -WX", 57, nullptr},
        {"copy -W='unterminated", 57, nullptr},
        {"copy -R123", 59, nullptr},
        {"copy -AX", 60, nullptr},
        {"copy -AS", 60, nullptr},          // S without M
        {"copy -P64", 61, nullptr},
        {"copy -P64:0", 61, nullptr},
        {"copy -P64:70000", 61, nullptr},   // more pages than the load options hold
        {"copy -Y5", 62, nullptr},
        {"copy -TX", 63, nullptr},
        {"copy -GX", 64, nullptr},
        {"copy -IX1 x", 65, nullptr},
        {"copy -IF0 x", 65, nullptr},
        {"copy -IE1S99 abc", 66, nullptr},  // runs past the end of the text
        {"copy -OF1W x", 68, nullptr},
        {"copy -D123", 71, nullptr},
        {"copy -F15", 72, nullptr},
        {"copy -Z15", 74, nullptr},
        {"copy -Z -F", 72, nullptr},        // all failure bits while ignore bits are set
        {"abcdefghijklmnopqrstuvwxyz0123456", 77, "abcdef..."},
        // Failures that give no code of their own are never success.
        {"copy -?", 56, nullptr},
        {"copy -EX", 56, nullptr},
        {"copy -U123", 56, nullptr},
        {"copy -F14 -Z14", 56, nullptr},
    };
    for (const ErrorCase &c : cases) {
        // A new Options for each text keeps the error state and maps of one failure out of the
        // next case.
        Options o;
        EXPECT_EQ(o.parse(c.text), c.code) << c.text;
        EXPECT_TRUE(o.o.bParseError) << c.text;
        if (c.detail) {
            EXPECT_STREQ(o.o.szParseDetail, c.detail) << c.text;
        }
        // Maps parsed before the error may still be counted in wMaps, so their pointers must be
        // null and not left pointing at released memory.
        for (int m = 0; m < o.o.wMaps; ++m) {
            EXPECT_EQ(o.map(m).pszEcho, nullptr) << c.text;  // released by the parser
            EXPECT_EQ(o.map(m).pOverrideCards, nullptr) << c.text;
        }
    }
    Options none;
    // ParseArgs is called directly here so that a null text reaches the parser itself.
    ParseArgs(nullptr, &none.o, 0);
    EXPECT_EQ(none.o.wParseError, 54);
    Options nested;
    // The second argument 1 marks the text as coming from a command file, and a command file may
    // not name another one.
    EXPECT_EQ(nested.parse("copy @more.cmd", 1), 55);
}

// Each text is too long for its target, and the code depends on the option being parsed: the same
// 261 characters give 60 after -A=, 63 after -T= and 57 after -W=. A shortened path could silently
// name a different file.
TEST_F(ArgsTest, NamesAndPathsThatDoNotFitAreRefusedNotCut) {
    const std::string longPath(261, 'p');
    const std::string longSource(2051, 's');
    struct {
        std::string text;
        int code;
    } table[] = {
        {"copy -A=" + longPath, 60},
        {"copy -T=" + longPath, 63},
        {"copy -W=" + longPath, 57},
        {"copy -IF1 " + longSource, 65},
        {"copy -IF1 '" + longSource + "'", 65},
        {std::string(261, 'm'), 77},
        {"copy @" + std::string(266, 'c'), 56},
    };
    for (auto &c : table) {
        Options o;
        // Only the first 20 characters are printed, since some of these texts run past 2000.
        EXPECT_EQ(o.parse(c.text), c.code) << c.text.substr(0, 20);
    }
}

TEST_F(ArgsTest, MapNamesBecomeAbsolutePathsOfCompiledMaps) {
    Options o;
    // A newline separates arguments as a blank does, and the comment line adds no map although it
    // contains the word "two". The leading "./" disappears from the stored path, and an extension
    // already given is not added twice.
    ASSERT_EQ(o.parse("copy ./two.kvb\n; two is a comment line\n"), 0);
    ASSERT_EQ(o.o.wMaps, 2);
    EXPECT_EQ(std::string(o.map(0).szMapPath), path("copy.kvb"));
    EXPECT_EQ(std::string(o.map(1).szMapPath), path("two.kvb"));
    EXPECT_EQ(o.map(1).loadOptions.nCards, 3);  // cards read from the compiled map
    EXPECT_STREQ(o.map(0).pszEcho, "copy");

    Options dotted;
    // The dot in the directory name does not count as an extension, so .kvb is still appended.
    // SetUp compiles no such map, yet the parse returns 0.
    ASSERT_EQ(dotted.parse("sub.dir/copy"), 0);
    EXPECT_EQ(std::string(dotted.map().szMapPath), path("sub.dir/copy.kvb"));
    Options own;
    // An extension of the caller's own is kept as it is.
    ASSERT_EQ(own.parse("copy.map"), 0);
    EXPECT_EQ(std::string(own.map().szMapPath), path("copy.map"));

    // Inside a launcher run a text names one map.
    Options launcher;
    launcher.o.bLauncher = 1;
    EXPECT_EQ(launcher.parse("copy two"), 56);
}

TEST_F(ArgsTest, OptionsApplyToTheMapBeforeThemAndAreEchoed) {
    Options o;
    ASSERT_EQ(o.parse("-D1999 copy -gtr -P64:10 -Y5:2 -D1950 -WDU='work dir' two -TIS -V"), 0);
    ASSERT_EQ(o.o.wMaps, 2);
    MAPSTORUN &a = o.map(0), &b = o.map(1);
    // The echo is normalised, not copied: -gtr comes back as -gRT, with the letters in upper case
    // and in a fixed order. The leading -D1999 belongs to no map and appears in neither echo.
    EXPECT_STREQ(a.pszEcho, "copy -gRT -P64:10 -Y5:2 -D1950 -WDU='work dir'");
    EXPECT_EQ(a.loadOptions.bValidFlags, LOADVALID_R | LOADVALID_T);
    EXPECT_EQ(a.loadOptions.nPageSize, 65536);
    EXPECT_EQ(a.loadOptions.wPageCount, 10);
    EXPECT_EQ(a.nRetryCount, 5);
    EXPECT_EQ(a.nRetryInterval, 2);
    EXPECT_EQ(a.loadOptions.wCentury, 1950);
    EXPECT_EQ(a.bWorkDelete, 1);
    EXPECT_EQ(a.bWorkUnique, 1);
    EXPECT_STREQ(a.szWorkName, "work dir");
    EXPECT_STREQ(b.pszEcho, "two -TIS -V");
    EXPECT_EQ(b.loadOptions.bTraceFlags, LOADTRACE_INPUTS | LOADTRACE_SUMMARY);
    EXPECT_EQ(b.loadOptions.wValidation, 1);
    EXPECT_EQ(b.loadOptions.wCentury, 0);  // the -D before the first map had no effect
}

// The size is given in units of 1024 bytes, so 64 becomes 65536. A size of 3 goes down to 2048,
// while 5000 and 1 both end at 65536; a size that is too small is therefore not raised to 2048.
TEST_F(ArgsTest, PagingSizes) {
    const struct {
        const char *option;
        int32_t size;
        uint16_t count;
    } cases[] = {{"-P64:10", 65536, 10}, {"-P3:5", 2048, 5}, {"-P5000:5", 65536, 5}, {"-P1:1", 65536, 1}};
    for (const auto &c : cases) {
        Options o;
        ASSERT_EQ(o.parse(std::string("copy ") + c.option), 0) << c.option;
        EXPECT_EQ(o.map().loadOptions.nPageSize, c.size) << c.option;
        EXPECT_EQ(o.map().loadOptions.wPageCount, c.count) << c.option;
    }
}

TEST_F(ArgsTest, FailAndIgnoreCodes) {
    // Fail bits sit in the low byte and ignore bits 16 places higher. Code 14 is bit 0 and code 27
    // is bit 4, so -F14:27 gives 0x01 + 0x10 = 0x11, and -Z14 -F27 gives 0x10000 + 0x10 = 0x10010.
    // The "!" inverts the choice within the byte: 0xFF without 0x01 is 0xFE.
    const struct {
        const char *options;
        uint32_t bits;
    } cases[] = {
        {"-F14:27", 0x11},
        {"-F!14", 0xFE},
        {"-F", 0xFF},
        {"-Z14 -F27", 0x10010},
        {"-Z", 0xFF0000},
    };
    for (const auto &c : cases) {
        Options o;
        ASSERT_EQ(o.parse(std::string("copy ") + c.options), 0) << c.options;
        EXPECT_EQ(o.map().dwFailIgnore, c.bits) << c.options;
    }
}

TEST_F(ArgsTest, AuditSettings) {
    Options o;
    // S is accepted here because M comes with it; alone it is error 60.
    ASSERT_EQ(o.parse("copy -AEDW2CMS+U='/var/log/my.aud/'"), 0);
    MAPSTORUN &m = o.map();
    EXPECT_EQ(m.exeOpts.bAudit, 1u);
    EXPECT_EQ(m.nAuditSummary, 1u);
    EXPECT_EQ(m.nAuditDataBurst, 0x10003u);
    EXPECT_EQ(m.nAuditDataSettings, 1u);
    EXPECT_EQ(m.loadOptions.bAuditAD2, 1);
    EXPECT_TRUE(m.bAuditMemory && m.bAuditToCaller && m.bAuditAppend && m.bAuditUnique);
    // The closing slash is dropped from the stored path, but the echo keeps the text as given.
    EXPECT_STREQ(m.szAuditPath, "/var/log/my.aud");
    EXPECT_STREQ(m.pszEcho, "copy -AEDW2CMS+U='/var/log/my.aud/'");

    Options off;
    // A bare -A is valid and leaves auditing off.
    ASSERT_EQ(off.parse("copy -A"), 0);
    EXPECT_EQ(off.map().exeOpts.bAudit, 0u);
}

TEST_F(ArgsTest, CardOverrides) {
    Options o;
    ASSERT_EQ(o.parse("copy -IF1B!WR3:4X0 'in put.txt' -OF1+F7AIPBENK1+'bak/' out.txt"), 0);
    MAPSTORUN &m = o.map();
    ASSERT_EQ(m.nOverrideCards, 2);
    // Fields of the byte-packed record are read through a copy.
    auto copy = [](auto field) { return field; };
    const CARDINFO &in = m.pOverrideCards[0];
    // EXPECT_EQ takes its arguments by reference, and a reference to a packed field could be
    // misaligned. The character arrays need no copy, since a char has no alignment demand.
    EXPECT_EQ(copy(in.bFlags), CARDFLAG_INPUT);
    EXPECT_EQ(copy(in.wCard), 1);
    EXPECT_STREQ(in.szSource, "in put.txt");
    EXPECT_EQ(copy(in.bRollback), 1);
    EXPECT_EQ(copy(in.nRetryCount), 3);
    EXPECT_EQ(copy(in.nRetryInterval), 4);
    EXPECT_EQ(copy(in.wDelete), 2);
    // The comparison is exact, so the W in the option must add no override bit.
    EXPECT_EQ(copy(in.wOverrideBits), OVR_B | OVR_R | OVR_X);
    const CARDINFO &out = m.pOverrideCards[1];
    EXPECT_EQ(copy(out.bFlags), CARDFLAG_APPEND);
    EXPECT_EQ(copy(out.dwFValue), 7u);
    // A value of 0 looks the same as an option never given; the override bits checked below tell
    // the two apart.
    EXPECT_EQ(copy(out.bAFlag), 0);
    EXPECT_EQ(copy(out.wPMode), 2);
    EXPECT_EQ(copy(out.bEMode), 0);
    // Every modifier given counts, whatever its order.
    EXPECT_EQ(copy(out.wOverrideBits), OVR_F | OVR_A | OVR_P | OVR_E | OVR_K);
    EXPECT_EQ(copy(out.bK1), 1);
    EXPECT_EQ(copy(out.bK2), 0);
    EXPECT_EQ(copy(out.bK4), 1);
    EXPECT_STREQ(out.szKText, "bak/");
    EXPECT_STREQ(out.szSource, "out.txt");
    EXPECT_STREQ(m.pszEcho, "copy -IF1B!WR3:4X0 'in put.txt' -OF1+F7AIPBENK1+'bak/' out.txt");
}

TEST_F(ArgsTest, EchoData) {
    Options o;
    const std::string text = "copy -IE1S5 ab de -OE1S -OE2X 'dest' -IE2 'it''s'";
    ASSERT_EQ(o.parse(text), 0);
    MAPSTORUN &m = o.map();
    ASSERT_EQ(m.nEchoEntries, 4);
    const ECHOENTRY &sized = m.pEchoEntries[0];
    // S5 counts the characters after the separating blank, so the blank inside "ab de" is data and
    // does not end the argument.
    EXPECT_EQ(std::string(sized.pData, sized.dwLength), "ab de");
    EXPECT_TRUE(sized.bBorrowed);                                 // in place, in the parsed text
    // Borrowed data points into the parsed buffer, so that buffer must stay unchanged for as long
    // as the entry is used.
    EXPECT_EQ(sized.pData, o.buffer.data() + text.find("ab de"));
    EXPECT_TRUE(m.pEchoEntries[1].bLengthPrefix);
    EXPECT_FALSE(m.pEchoEntries[1].bInput);
    EXPECT_TRUE(m.pEchoEntries[2].bNoReturn);
    const ECHOENTRY &quoted = m.pEchoEntries[3];
    EXPECT_EQ(std::string(quoted.pData, quoted.dwLength), "it's");
    // Turning the doubled quote into one changes the text, so this entry cannot point into the
    // buffer.
    EXPECT_FALSE(quoted.bBorrowed);
    EXPECT_EQ(m.bCaptureOutput, 1u);
    EXPECT_STREQ(m.pOverrideCards[0].szSource, "%lt;data;%gt;");

    Options uncaptured;
    // X is the no-return mark, so with this as the only output card nothing is left to capture;
    // above, -OE1S is what sets the flag.
    ASSERT_EQ(uncaptured.parse("copy -OE1X"), 0);
    EXPECT_EQ(uncaptured.map().bCaptureOutput, 0u);

    // Echo sizes are checked against the real end of the text, also past a NUL.
    Options binary;
    // The explicit length 15 is needed because building the string from the literal alone would
    // stop at the NUL.
    binary.buffer = std::string("copy -IE1S3 a\0b", 15);
    // The end pointer must be set after the buffer is filled, as it points into it.
    binary.o.pTextEnd = binary.buffer.data() + binary.buffer.size();
    ParseArgs(binary.buffer.data(), &binary.o, 0);
    ASSERT_FALSE(binary.o.bParseError);
    EXPECT_EQ(std::string(binary.map().pEchoEntries[0].pData, 3), std::string("a\0b", 3));

    Options badCard;
    EXPECT_EQ(badCard.parse("copy -IE361 x"), 65);
}

TEST_F(ArgsTest, DataByAddressOnlyFromCallersInsideTheProcess) {
    static const char data[] = "hello";
    const std::string text = "copy -IP1S5 " + std::to_string(reinterpret_cast<uintptr_t>(data)) + " -OP1";
    // Three refusals follow, each with 65: without bPointerEcho, with it but inside a launcher
    // run, and with it but in text from a command file.
    Options refused;
    EXPECT_EQ(refused.parse(text), 65);
    Options launcher;
    launcher.o.bPointerEcho = 1;
    launcher.o.bLauncher = 1;
    EXPECT_EQ(launcher.parse(text), 65);
    Options file;
    file.o.bPointerEcho = 1;
    EXPECT_EQ(file.parse(text, 1), 65);

    Options inProcess;
    inProcess.o.bPointerEcho = 1;
    ASSERT_EQ(inProcess.parse(text), 0);
    const ECHOENTRY &e = inProcess.map().pEchoEntries[0];
    // Both sides are compared as pointers, so an equal text at another address would not pass.
    EXPECT_EQ(e.pData, data);  // the full 64-bit address
    EXPECT_EQ(e.dwLength, 5u);
    EXPECT_TRUE(e.bPointer && e.bBorrowed && e.bLengthPrefix);
}

TEST_F(ArgsTest, EditRequestsReplaceTheOverridesSoFar) {
    Options o;
    // Only the first edit request clears what came before: a.txt is dropped, but -EIF1 keeps
    // b.txt, which leaves two overrides and not one.
    ASSERT_EQ(o.parse("copy -IF1 a.txt -EOF1 b.txt -EIF1 c.txt"), 0);
    EXPECT_EQ(bEditCards, 1);
    ASSERT_EQ(o.map().nOverrideCards, 2);
    EXPECT_STREQ(o.map().pOverrideCards[0].szSource, "b.txt");
    EXPECT_STREQ(o.map().pOverrideCards[1].szSource, "c.txt");
}

TEST_F(ArgsTest, GetParseArgFile) {
    char name[QUOR_PATH_LEN + 1], quoted[2];
    // Of the three quotes after b, the first two stand for one quote character and the third
    // closes the name. The returned pointer is just past it, with the blank still unread.
    char text[] = "'a ''b''' rest";
    char *after = GetParseArgFile(text, name, quoted);
    EXPECT_STREQ(name, "a 'b'");
    EXPECT_STREQ(quoted, "'");
    EXPECT_STREQ(after, " rest");
    std::string longName(261, 'x');
    EXPECT_EQ(GetParseArgFile(longName.data(), name, quoted), nullptr);
    // The buffer still held the name from the first call, so a failure must empty it.
    EXPECT_STREQ(name, "");
}

}  // namespace
