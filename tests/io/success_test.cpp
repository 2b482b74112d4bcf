// Map return codes: judgement by the run's fail and ignore bits, their
// message keys and texts, and the activity a run reports around exit and
// adapter calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lnchlog.h"
#include "success.h"

namespace {

// The warning codes with their fail and ignore bits.
struct Warning {
    uint16_t code;
    uint32_t fail;
    uint32_t ignore;
};
constexpr Warning kWarnings[] = {{14, 0x01, 0x10000},   {18, 0x02, 0x20000},   {21, 0x04, 0x40000},
                                 {26, 0x08, 0x80000},   {27, 0x10, 0x100000},  {28, 0x20, 0x200000},
                                 {29, 0x40, 0x400000},  {34, 0x80, 0x800000}};

const Warning *warningOf(uint32_t code) {
    for (const Warning &w : kWarnings)
        if (w.code == code) return &w;
    return nullptr;
}

TEST(IsSuccess, EveryCodeUnderEveryKindOfFlagWord) {
    std::vector<uint32_t> flagWords = {0, 0xFF, 0xFF0000, 0xFFFFFFFF};
    for (const Warning &w : kWarnings) {
        flagWords.push_back(w.fail);
        flagWords.push_back(w.ignore);
        flagWords.push_back(w.fail | w.ignore);
    }
    for (uint32_t code = 0; code <= 0xFFFF; ++code) {
        for (uint32_t flags : flagWords) {
            int32_t verdict = 12345;
            int ok = IsSuccess(&verdict, flags, static_cast<int32_t>(code));
            const Warning *w = warningOf(code);
            int wantOk;
            int32_t wantVerdict;
            if (code == 0) {
                wantOk = 1, wantVerdict = 0;
            } else if (!w) {
                wantOk = 0, wantVerdict = static_cast<int32_t>(code);
            } else if (flags & w->fail) {
                wantOk = 0, wantVerdict = -static_cast<int32_t>(code);
            } else if (flags & w->ignore) {
                wantOk = 1, wantVerdict = 0;
            } else {
                wantOk = 1, wantVerdict = static_cast<int32_t>(code);
            }
            if (ok != wantOk || verdict != wantVerdict) {
                ADD_FAILURE() << "code " << code << " flags 0x" << std::hex << flags << std::dec << ": got " << ok
                              << "/" << verdict << ", want " << wantOk << "/" << wantVerdict;
                return;
            }
        }
    }
}

TEST(IsSuccess, CodesAreTakenAsUnsigned16Bit) {
    int32_t verdict = 0;
    EXPECT_EQ(IsSuccess(&verdict, 0, 0x10000 + 21), 1) << "only the low 16 bits count";
    EXPECT_EQ(verdict, 21);
    EXPECT_EQ(IsSuccess(&verdict, 0, -14), 0);
    EXPECT_EQ(verdict, 0xFFF2);
    EXPECT_EQ(IsSuccess(nullptr, 0, 0), 1);
}

TEST(StatusKeys, EveryCodeHasItsKey) {
    struct Key {
        int32_t code;
        const char *key;
    } keys[] = {
        {0, "MapCompleted"},          {1, "MapUserAborted"},        {2, "MapNoMemory"},
        {3, "MapOpenMapFailed"},      {4, "MapReadMapFailed"},      {5, "MapReadInputFailed"},
        {6, "MapBadMmh"},             {7, "MapBadCardNo"},          {8, "MapInputInvalid"},
        {9, "MapOpenOutputFailed"},   {10, "MapInternalError"},     {11, "MapBuildOutputFailed"},
        {12, "MapOpenInputFailed"},   {13, "MapOpenWorkFailed"},    {14, "MapOutputInvalid"},
        {15, "MapWrongCompiler"},     {16, "MapDiskWriteError"},    {17, "MapDiskReadError"},
        {18, "MapPageUseCtError"},    {19, "MapNoOptions"},         {20, "MapReopenFailed"},
        {21, "MapInputNoConsumed"},   {22, "MapPageSizeTooSmall"},  {23, "MapCantReuseWorkFile"},
        {24, "MapDatabaseError"},     {25, "MapFileAttributeError"}, {26, "MapOutputInErrorWarn"},
        {27, "MapOutContainsErrWarn"}, {28, "MapInContainsErrWarn"}, {29, "MapUnknownInOutWarn"},
        {30, "MapFailFunction"},      {31, "MapNeedJapanese"},      {32, "MapBadMih"},
        {33, "MapMihInUse"},          {34, "MapNeedMorePagesW"},    {35, "MapNeedMorePagesE"},
        {36, "MapOpenScratchFailed"}, {50, "MapNoMemory"},          {51, "MapCardOverrideBad"},
        {52, "MapIoInitFailure"},     {53, "MapOpenAuditFail"},     {54, "MapNoCmdLine"},
        {55, "MapRecursiveCmdFile"},  {56, "MapBadCmdLine"},        {57, "MapBadCmdLineW"},
        {58, "MapBadCmdLineB"},       {59, "MapBadCmdLineR"},       {60, "MapBadCmdLineA"},
        {61, "MapBadCmdLineP"},       {62, "MapBadCmdLineY"},       {63, "MapBadCmdLineT"},
        {64, "MapBadCmdLineG"},       {65, "MapBadCmdLineI"},       {66, "MapEchoSizeInvalid"},
        {67, "MapInputAdptInvalid"},  {68, "MapBadCmdLineO"},       {69, "MapOutputAdptInvalid"},
        {70, "MapCmdLineMemFail"},    {71, "MapBadCmdLineD"},       {72, "MapBadCmdLineF"},
        {73, "MapResourceMgrFail"},   {74, "MapBadCmdLineZ"},       {75, "MapInputAdptFail"},
        {76, "MapOutputAdptFail"},    {77, "MapInvalidMapName"},    {1000, "MapIdle"},
        {1001, "MapRunning"},
    };
    for (const Key &k : keys) {
        EXPECT_STREQ(GetStatusKey(k.code), k.key) << k.code;
        EXPECT_STREQ(GetStatusKey(-k.code), k.key) << "negative " << k.code;
    }
    for (int32_t code : {37, 40, 49, 78, 100, 999, 1002, 32767})
        EXPECT_STREQ(GetStatusKey(code), "MapUnknownError") << code;
    EXPECT_STREQ(GetStatusKey(0x10000 - 14), "MapOutputInvalid") << "the code is read as signed 16-bit";
}

TEST(StatusStrings, TextsComeFromTheMessageResources) {
    for (int32_t code : {0, 14, -14, 9, 30, 40, 1001}) {
        char got[200];
        char want[200] = "";
        std::memset(got, 'x', sizeof got);
        EXPECT_EQ(GetStatusString(code, got, sizeof got), 1);
        GetStringFromResource(0, GetStatusKey(code), want, sizeof want);
        EXPECT_STREQ(got, want) << code;
    }
}

// The texts of the message bundle itself.
class BundleTexts : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(init_voklICU(), 1); }
    void TearDown() override { close_voklICU(); }
    static std::string text(int32_t code, int32_t size = 200) {
        std::string buf(static_cast<size_t>(size), 'x');
        GetStatusString(code, buf.data(), size);
        return buf.c_str();
    }
};

TEST_F(BundleTexts, NegativeCodesAndCodesWithoutAKey) {
    EXPECT_FALSE(text(14).empty());
    EXPECT_EQ(text(-14), text(14));
    EXPECT_EQ(text(40), text(1234));
    char unknown[200] = "";
    GetStringFromResource(0, "MapUnknownError", unknown, sizeof unknown);
    EXPECT_EQ(text(40), unknown);
    EXPECT_NE(text(40), text(14));
}

TEST_F(BundleTexts, ASmallBufferEndsWithANul) {
    ASSERT_GT(text(14).size(), 9u) << "a text longer than the buffer";
    char buf[10];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(GetStatusString(14, buf, sizeof buf), 1);
    EXPECT_EQ(buf[9], '\0');
    EXPECT_EQ(std::string(buf), text(14).substr(0, 9));
    EXPECT_EQ(GetStatusString(14, nullptr, 10), 1);
    EXPECT_EQ(GetStatusString(14, buf, 0), 1);
}

TEST(ProgramNames, BaseNameWithoutItsExtension) {
    struct Case {
        const char *path;
        const char *name;
    } cases[] = {
        {"/opt/x/bin/conv.sh", "conv"}, {"/opt/x/bin/conv", ""},        {"conv.tar.gz", "conv.tar"},
        {".profile", ""},              {"/opt/x.d/bin/conv", ""},      {"", ""},
        {"/a/b.c/d.e", "d"},
    };
    for (const Case &c : cases) {
        char out[33] = "junk";
        GetProgramBaseName(c.path, out, sizeof out);
        EXPECT_STREQ(out, c.name) << c.path;
    }
    char small[5];
    GetProgramBaseName("/bin/averylongname.sh", small, sizeof small);
    EXPECT_STREQ(small, "aver");
}

TEST(ReportAdapterEvent, ActivityAroundExitAndCardCalls) {
    MAPSTORUN *run = static_cast<MAPSTORUN *>(std::calloc(1, sizeof(MAPSTORUN)));
    run->nInputCards = 2;
    struct Case {
        int32_t cls, origin, phase;
        const char *program;
        uint32_t activityCard;
        int32_t activity;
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
        SCOPED_TRACE(c.cls * 100 + c.origin * 10 + c.phase);
        std::strcpy(run->szActivityName, "previous");
        run->nActivityCard = c.activityCard;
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
