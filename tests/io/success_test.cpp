// Map return codes: judgement by the run's fail and ignore bits, their
// message keys and texts, and the activity a run reports around exit and
// adapter calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lnchlog.h"
#include "success.h"

namespace {

// Verdicts written from the rules: 0 succeeds; the warnings 14, 18, 21, 26,
// 27, 28, 29 and 34 succeed with their code, fail negated when their fail
// bit (0x01 << i) is set, succeed as 0 when only their ignore bit (0x10000
// << i) is set; every other code fails as it is.  Codes are 16-bit.
struct Verdict {
    // Signed, so a row can also give a negative code; -14 then stands for its low 16 bits, 0xFFF2.
    int32_t code;
    // Fail bits sit in bits 0 to 7 and ignore bits in bits 16 to 23, both indexed by the warning's
    // place i in the list above. Warning 21 has i = 2, so its bits are 0x04 and 0x40000.
    uint32_t flags;
    // The return value expected from IsSuccess: 1 for success, 0 for failure.
    int ok;
    // The value expected through the pointer: 0, the code itself, or the code negated when a fail
    // bit turned a warning into a failure. A code that fails anyway keeps its sign, so the sign
    // tells the two kinds of failure apart.
    int32_t reported;
};
// Rows for a warning try its own bits and a neighbour's, which must not matter: 18 with 0x01, the
// fail bit of 14, still succeeds as 18. Where both bits of a warning are set the fail bit wins, as
// for 14 with 0x10001, which gives -14.
constexpr Verdict kVerdicts[] = {
    {0, 0, 1, 0},           {0, 0xFFFFFFFF, 1, 0},    {0, 0x000000FF, 1, 0},
    {14, 0, 1, 14},         {14, 0x01, 0, -14},       {14, 0x10000, 1, 0},      {14, 0x10001, 0, -14},
    {18, 0, 1, 18},         {18, 0x02, 0, -18},       {18, 0x20000, 1, 0},      {18, 0x01, 1, 18},
    {21, 0, 1, 21},         {21, 0x04, 0, -21},       {21, 0x40000, 1, 0},      {21, 0x40004, 0, -21},
    {21, 0x10000, 1, 21},   {21, 0x08, 1, 21},
    {26, 0x08, 0, -26},     {26, 0x80000, 1, 0},      {26, 0x04, 1, 26},
    {27, 0x10, 0, -27},     {27, 0x100000, 1, 0},     {27, 0x20, 1, 27},
    {28, 0x20, 0, -28},     {28, 0x200000, 1, 0},     {28, 0x100000, 1, 28},
    {29, 0x40, 0, -29},     {29, 0x400000, 1, 0},     {29, 0x80, 1, 29},
    {34, 0x80, 0, -34},     {34, 0x800000, 1, 0},     {34, 0x40, 1, 34},
    {34, 0xFF0000, 1, 0},   {34, 0xFFFFFFFF, 0, -34},
    {1, 0, 0, 1},           {12, 0, 0, 12},           {13, 0xFFFFFFFF, 0, 13},  {15, 0x10000, 0, 15},
    {30, 0, 0, 30},         {30, 0xFF00FF, 0, 30},    {35, 0x800000, 0, 35},    {76, 0, 0, 76},
    {1000, 0, 0, 1000},     {0xFFFF, 0, 0, 0xFFFF},
    // Only the low 16 bits count: 0x10015 is warning 21, -14 is 0xFFF2.
    {0x10000 + 21, 0, 1, 21}, {0x10000, 0xFF, 1, 0},  {-14, 0x01, 0, 0xFFF2},
};

TEST(IsSuccess, VerdictsOfCodesUnderFailAndIgnoreBits) {
    for (const Verdict &v : kVerdicts) {
        // 12345 is no row's expected value, so a call that leaves the variable unwritten is
        // noticed.
        int32_t reported = 12345;
        // The code goes out before std::hex and stays decimal; only the flags print in hex.
        EXPECT_EQ(IsSuccess(&reported, v.flags, v.code), v.ok) << v.code << " flags 0x" << std::hex << v.flags;
        EXPECT_EQ(reported, v.reported) << v.code << " flags 0x" << std::hex << v.flags;
    }
    // A null pointer is allowed for callers that want the verdict alone.
    EXPECT_EQ(IsSuccess(nullptr, 0, 0), 1);
    EXPECT_EQ(IsSuccess(nullptr, 0, 12), 0);
}

// Every code but the eight warnings fails, whatever the bits.
TEST(IsSuccess, EveryOtherCodeFailsUnchanged) {
    // Must stay in step with the warnings in kVerdicts; a warning missing here would be expected
    // to fail and stop the loop below.
    const std::vector<int32_t> warnings = {14, 18, 21, 26, 27, 28, 29, 34};
    // Starts at 1 because 0 succeeds, and ends at 0xFFFF because 0x10000 would be judged by its
    // low 16 bits, as 0 again.
    for (int32_t code = 1; code <= 0xFFFF; ++code) {
        if (std::find(warnings.begin(), warnings.end(), code) != warnings.end()) continue;
        int32_t reported = 0;
        // The order matters: || evaluates left to right, so each comparison of reported reads it
        // after the call before it. All bits set and no bits set are the two extremes tried.
        if (IsSuccess(&reported, 0xFFFFFFFF, code) != 0 || reported != code ||
            IsSuccess(&reported, 0, code) != 0 || reported != code) {
            // Stops at the first wrong code, as a general mistake would otherwise print tens of
            // thousands of failures.
            ADD_FAILURE() << "code " << code << " does not fail as it is";
            return;
        }
    }
}

// The texts of the shipped message bundle (platform/voklicu/voklres/root.txt),
// as an operator reads them, by code.
class StatusStrings : public ::testing::Test {
  protected:
    // A fatal failure here makes googletest skip the test body, so no text is looked up without an
    // open bundle.
    void SetUp() override { ASSERT_EQ(init_voklICU(), 1) << "the message bundle does not open"; }
    void TearDown() override { close_voklICU(); }
    // Returns the text for code as a caller with a buffer of size bytes would see it.
    static std::string text(int32_t code, int32_t size = 200) {
        // Filled with 'x' so that the end of the text has to come from GetStatusString and not
        // from zeros already there.
        std::string buf(static_cast<size_t>(size), 'x');
        EXPECT_EQ(GetStatusString(code, buf.data(), size), 1);
        // Going through c_str() cuts the result at the first NUL; returning buf itself would keep
        // the filler behind it and no comparison would match.
        return buf.c_str();
    }
};

TEST_F(StatusStrings, EveryCodeGivesItsTextFromTheBundle) {
    struct Text {
        int32_t code;
        const char *text;
    } texts[] = {
        {0, "Map completed"},
        {1, "Map stopped by the user"},
        {2, "Not enough memory to run the map"},
        {3, "The compiled map cannot be opened"},
        {4, "The compiled map cannot be read"},
        {5, "An input cannot be read"},
        {6, "The compiled map is damaged"},
        {7, "Invalid card number"},
        {8, "An input is not valid"},
        {9, "An output cannot be opened"},
        {10, "Internal error of the map engine"},
        {11, "An output cannot be built"},
        {12, "An input cannot be opened"},
        {13, "A work file cannot be opened"},
        {14, "An output is not valid"},
        {15, "The map was compiled by an incompatible compiler"},
        {16, "Disk write error"},
        {17, "Disk read error"},
        {18, "Page usage count error"},
        {19, "No run options"},
        {20, "A file cannot be opened again"},
        {21, "Not all of an input was used"},
        {22, "The page size is too small"},
        {23, "A work file cannot be reused"},
        {24, "Database error"},
        {25, "File attribute error"},
        {26, "An output is in error (warning)"},
        {27, "An output contains errors (warning)"},
        {28, "An input contains errors (warning)"},
        {29, "Unknown input or output warning"},
        {30, "A map function failed"},
        {31, "The map needs Japanese language support"},
        {32, "Invalid map instance"},
        {33, "The map instance is in use"},
        {34, "More pages are needed (warning)"},
        {35, "More pages are needed"},
        {36, "A scratch file cannot be opened"},
        {50, "Not enough memory to run the map"},
        {51, "The card settings cannot be applied"},
        {52, "The run cannot be prepared"},
        {53, "The audit log cannot be opened"},
        {54, "No command line"},
        {55, "A command file names another command file"},
        {56, "Invalid command line"},
        {57, "Invalid work file option (-W)"},
        {58, "Invalid command line option"},
        {59, "Invalid refresh rate option (-R)"},
        {60, "Invalid audit option (-A)"},
        {61, "Invalid paging option (-P)"},
        {62, "Invalid retry option (-Y)"},
        {63, "Invalid trace option (-T)"},
        {64, "Invalid validation option (-G)"},
        {65, "Invalid input override (-I)"},
        {66, "Invalid echo data size"},
        {67, "Invalid input adapter"},
        {68, "Invalid output override (-O)"},
        {69, "Invalid output adapter"},
        {70, "Not enough memory for the command line"},
        {71, "Invalid century option (-D)"},
        {72, "Invalid failure codes option (-F)"},
        {73, "The resource manager refused the run"},
        {74, "Invalid ignore codes option (-Z)"},
        {75, "An input adapter failed to commit"},
        {76, "An output adapter failed to commit"},
        {77, "Invalid map name"},
        {1000, "Idle"},
        {1001, "Running"},
    };
    for (const Text &t : texts) {
        EXPECT_EQ(text(t.code), t.text) << t.code;
        // A warning that fails is reported negated by IsSuccess, so both signs must lead to one
        // text.
        EXPECT_EQ(text(-t.code), t.text) << "negative " << t.code;
    }
    // Codes without a text of their own, and a code read as signed 16-bit.
    for (int32_t code : {37, 40, 49, 78, 100, 999, 1002, 32767})
        EXPECT_EQ(text(code), "Unknown return code") << code;
    // 0x10000 - 14 is 0xFFF2, which is -14 as a signed 16-bit number and so gives the text of 14.
    EXPECT_EQ(text(0x10000 - 14), "An output is not valid");
}

TEST_F(StatusStrings, ASmallBufferEndsWithANul) {
    // Room for nine characters and the NUL, which cuts "An output is not valid" right after "An
    // output".
    char buf[10];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(GetStatusString(14, buf, sizeof buf), 1);
    EXPECT_EQ(buf[9], '\0');
    EXPECT_STREQ(buf, "An output");
    // A null buffer or a size of 0 leaves nowhere to write, yet the call still returns 1.
    EXPECT_EQ(GetStatusString(14, nullptr, 10), 1);
    EXPECT_EQ(GetStatusString(14, buf, 0), 1);
}

TEST_F(StatusStrings, AnyKeyOfTheBundle) {
    // The starting content differs from both expected results, so leftover text cannot pass for a
    // found or a missing key.
    char buf[64] = "junk";
    EXPECT_STREQ(GetIcuResourceString("MapRunning", buf, sizeof buf), "Running");
    EXPECT_STREQ(GetIcuResourceString("NoSuchKeyAnywhere", buf, sizeof buf), "");
}

// Only the last dot after the last slash starts an extension: conv.tar.gz keeps conv.tar, and the
// dot in /opt/x.d/bin/conv is ignored. A leading dot belongs to the name, and a path ending in a
// slash has an empty name.
TEST(ProgramNames, BaseNameWithoutItsExtension) {
    struct Case {
        const char *path;
        const char *name;
    } cases[] = {
        {"/opt/x/bin/conv.sh", "conv"}, {"/opt/x/bin/conv", "conv"},    {"conv.tar.gz", "conv.tar"},
        {".profile", ".profile"},      {"/opt/x.d/bin/conv", "conv"},  {"", ""},
        {"/a/b.c/d.e", "d"},           {"/bin/", ""},
    };
    for (const Case &c : cases) {
        char out[33] = "junk";
        GetProgramBaseName(c.path, out, sizeof out);
        EXPECT_STREQ(out, c.name) << c.path;
    }
    // Four characters and the NUL fit, so averylongname is cut to aver.
    char small[5];
    GetProgramBaseName("/bin/averylongname.sh", small, sizeof small);
    EXPECT_STREQ(small, "aver");
}

TEST(ReportAdapterEvent, ActivityAroundExitAndCardCalls) {
    // Zeroed memory gives the fields not set below a known value. The checks that follow are
    // EXPECTs, which do not return early, so the free at the end is reached.
    MAPSTORUN *run = static_cast<MAPSTORUN *>(std::calloc(1, sizeof(MAPSTORUN)));
    // The rows for the phase after a call rely on this count: with 2 inputs, card 1 is expected as
    // input done, cards 2 and 3 as output done.
    run->nInputCards = 2;
    struct Case {
        int32_t cls, origin, phase;
        const char *program;
        uint32_t activityCard;
        int32_t activity;
        // The expected activity name: an empty string means the old name must be cleared, and
        // nullptr means a name the test does not fix, checked only loosely below.
        const char *name;
    } cases[] = {
        {2, ADPEVENT_ORIGIN_EXIT, ADPEVENT_PHASE_BEFORE, nullptr, 0, ACTIVITY_CLASS2_EXIT, nullptr},
        {3, ADPEVENT_ORIGIN_EXIT, ADPEVENT_PHASE_BEFORE, "/usr/local/bin/convert.pl", 0, ACTIVITY_PROGRAM_EXIT,
         "convert"},
        {1, ADPEVENT_ORIGIN_EXIT, ADPEVENT_PHASE_BEFORE, nullptr, 0, ACTIVITY_OTHER_EXIT, nullptr},
        {5, ADPEVENT_ORIGIN_EXIT, ADPEVENT_PHASE_BEFORE, nullptr, 0, ACTIVITY_OTHER_EXIT, nullptr},
        {1, ADPEVENT_ORIGIN_CARD, ADPEVENT_PHASE_BEFORE, nullptr, 0, ACTIVITY_INPUT_CALL, ""},
        {2, ADPEVENT_ORIGIN_CARD, ADPEVENT_PHASE_BEFORE, nullptr, 0, ACTIVITY_OUTPUT_CALL, ""},
        {1, ADPEVENT_ORIGIN_CARD, ADPEVENT_PHASE_AFTER, nullptr, 1, ACTIVITY_INPUT_DONE, ""},
        {2, ADPEVENT_ORIGIN_CARD, ADPEVENT_PHASE_AFTER, nullptr, 2, ACTIVITY_OUTPUT_DONE, ""},
        {3, ADPEVENT_ORIGIN_EXIT, ADPEVENT_PHASE_AFTER, "/bin/x.sh", 3, ACTIVITY_OUTPUT_DONE, ""},
    };
    for (const Case &c : cases) {
        // Packs class, origin and phase into one number, which names the failing row in the
        // output.
        SCOPED_TRACE(c.cls * 100 + c.origin * 10 + c.phase);
        // Set anew for each row, since the run record is shared; it shows whether the call
        // replaced or cleared the name, whatever the row before left there.
        std::strcpy(run->szActivityName, "previous");
        run->nActivityCard = c.activityCard;
        // The class comes back unchanged in each row; the effects to check are in the run record.
        EXPECT_EQ(ReportAdapterEvent(c.cls, c.origin, c.phase, 0, 102, 0, c.program, run), c.cls);
        EXPECT_EQ(run->nActivity, c.activity);
        if (c.name) {
            EXPECT_STREQ(run->szActivityName, c.name);
        } else {
            // The adapter's short name from the adapter services (GZIP for 102).
            EXPECT_STRNE(run->szActivityName, "previous");
            EXPECT_LE(std::strlen(run->szActivityName), 20u);
        }
    }
    // Without a run record nothing is touched and the class comes back.
    EXPECT_EQ(ReportAdapterEvent(3, ADPEVENT_ORIGIN_EXIT, ADPEVENT_PHASE_AFTER, 0, 0, 12, "/bin/conv.sh", nullptr), 3);
    std::free(run);
}

}  // namespace
