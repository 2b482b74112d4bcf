// The audit log of map runs: compiled maps run through the engine with the
// run's I/O table, then audited as the launcher's worker does it.  Each
// level and outcome is compared with a golden log (tests/audit/golden, also
// parsed as XML by test_audit_golden.py); dropped and rewound bursts, append
// and memory logs and the trailer's handling of the old log are checked on
// the files themselves.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>

#include "iofixture.h"
#include "lnchlog.h"
#include "quoraudit.h"
#include "quorcard.h"
#include "quormask.h"
#include "success.h"
#include "vorncore.h"

using namespace iotest;

namespace {

// One record per burst; the second record lacks the field the rule uses, so
// burst 1 is clean and burst 2 ends with warning 28.
std::string ordersMap(const std::string &extra = "", const std::string &rule = "$1 + \" x \" + $2") {
    return "map \"orders\"\nburst 1\n" + extra +
           "input 1 \"Orders\" file \"orders.txt\"\n  delimiter \"|\"\nend\n"
           "output 1 \"Report\" file \"report.txt\"\n  record " + rule + "\nend\n";
}

int32_t failingExit(IOSTATE *, uint16_t, char *, char *, EXIT_CALL_BLOCK *block) {
    block->nReturnCode = -7;
    std::snprintf(block->szMessage, sizeof block->szMessage, "the <lookup> & its table are gone");
    return 0;
}

struct Levels {
    uint32_t summary, dataBurst, execBurst, mapSettings, dataSettings;
};

// A map run audited the way the launcher's worker audits it.
struct AuditedRun {
    TempDir dir;
    std::string map;
    CARDINFO *cards = nullptr;
    uint16_t nCards = 0;
    std::unique_ptr<RunFixture> f;

    explicit AuditedRun(const std::string &source) {
        writeFile(dir.file("orders.txt"), "acme|bolts\nzenith\n");
        map = compileMap(dir, source, "orders");
        IOFUNCTABLE *query = InitQuorIO();
        uint16_t status = 0xFFFF;
        EXEOPTS exe{};
        cards = GetCardInfo(map.c_str(), &nCards, query, &exe, &status);
        FreeQuorIO(&query);
        EXPECT_NE(cards, nullptr) << status;
        f = std::make_unique<RunFixture>(1, nCards - 1);
        MAPSTORUN *run = f->run;
        run->loadOptions.pCards = cards;
        run->loadOptions.nCards = nCards;
        run->loadOptions.hAuditBurst = -1;
        run->bWorkMemory = 1;
        run->exeOpts.bAudit = 1;
        std::snprintf(run->szMapPath, sizeof run->szMapPath, "%s", map.c_str());
        std::snprintf(run->szMapDir, sizeof run->szMapDir, "%s", dir.path.c_str());
        std::snprintf(run->szMapName, sizeof run->szMapName, "orders");
        // Card sources relative to the map's directory, as the launcher
        // gives them.
        for (uint16_t c = 0; c < nCards; ++c) {
            std::string name = cards[c].szSource;
            if (!name.empty() && name[0] != '/') name = dir.file(name);
            std::snprintf(cards[c].szSource, sizeof cards[c].szSource, "%s", name.c_str());
        }
    }
    ~AuditedRun() {
        f.reset();
        std::free(cards);
    }

    void levels(const Levels &l) {
        MAPSTORUN *run = f->run;
        run->nAuditSummary = l.summary;
        run->nAuditDataBurst = l.dataBurst;
        run->nAuditExecBurst = l.execBurst;
        run->nAuditMapSettings = l.mapSettings;
        run->nAuditDataSettings = l.dataSettings;
    }
    std::string logPath() const { return dir.file("orders.log"); }

    // Paths, open, header, the run, summary, settings and trailer; the code.
    uint16_t perform(LPFN_QUOREXITPROC exitProc = failingExit) {
        MAPSTORUN *run = f->run;
        IOSTATE *io = f->io;
        run->szAuditPath[0] = '\0';
        EXPECT_EQ(FixDirectories(run), 1);
        const char *file = run->pszAuditTemp ? run->pszAuditTemp : run->szAuditPath;
        struct stat st;
        int32_t h;
        if (!run->bAuditAppend || run->pszAuditTemp || stat(run->szAuditPath, &st) != 0) {
            h = quorCreat(io, file, IOTYPE_AUDIT, 0);
        } else {
            h = quorOpen(io, file, IOTYPE_AUDIT, O_RDWR);
            quorSeek(io, h, 0, SEEK_END);
        }
        EXPECT_GT(h, 0);
        run->hAudit = h;
        if (run->nAuditDataBurst) run->loadOptions.hAuditBurst = h;
        DoAuditLogHeader(f->table);
        GetMSTick(&run->dwStartMs);
        io->bBurstAudit = 1;
        uint16_t status = 0;
        const int64_t hMap = LoadQuorMap(map.c_str(), nullptr, &run->loadOptions, f->table, exitProc, &status);
        EXPECT_NE(hMap, 0);
        uint16_t code = RunQuorMap(hMap, cards, nCards, nullptr, run->loadOptions.hAuditBurst, f->table,
                                   &run->resultArea, &run->loadOptions);
        UnLoadQuorMap(hMap, f->table);
        GetMSTick(&run->dwEndMs);
        code = static_cast<uint16_t>(DoCleanup(run, f->table, code, 1, -1));
        run->wStatus = code;
        if (run->nAuditSummary)
            DoReturnCode(run, f->table, code, 0, run->dwEndMs - run->dwStartMs);
        else
            DoAuditPlus(f->table, 0);
        if (run->nAuditMapSettings) DoMapSettings(f->table);
        if (run->nAuditDataSettings) DoCardSettings(f->table);
        DoAuditLogTrailer(f->table);
        std::free(run->resultArea.pResult);
        run->resultArea.pResult = nullptr;
        return code;
    }

    std::optional<std::string> log() const {
        struct stat st;
        if (stat(logPath().c_str(), &st) != 0) return std::nullopt;
        return readFile(logPath());
    }
    // Files beside the log that are not the map's own.
    std::vector<std::string> strays() const {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(dir.path)) {
            const std::string n = e.path().filename().string();
            if (n.find(".tmp") != std::string::npos) out.push_back(n);
        }
        return out;
    }
};

// Times, elapsed seconds and the temporary directory vary from run to run.
std::string normalise(std::string text, const std::string &dir) {
    static const std::regex stamp(R"(\d\d:\d\d:\d\d [A-Z][a-z]+ \d+, \d{4})");
    static const std::regex elapsed(R"(ElapsedSec="\d+\.\d{3}")");
    text = std::regex_replace(text, stamp, "HH:MM:SS Month D, YYYY");
    text = std::regex_replace(text, elapsed, "ElapsedSec=\"S.MMM\"");
    for (size_t at; (at = text.find(dir)) != std::string::npos;) text.replace(at, dir.size(), "DIR");
    return text;
}

// The golden log of a case; QUOR_UPDATE_GOLDEN=1 writes it anew (look at the
// difference before committing it).
void expectGolden(const std::string &name, const std::string &actual) {
    const std::string path = std::string(QUOR_SOURCE_DIR) + "/tests/audit/golden/" + name + ".log";
    if (std::getenv("QUOR_UPDATE_GOLDEN")) writeFile(path, actual);
    EXPECT_EQ(actual, readFile(path)) << "golden " << path;
}

class Audit : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(init_voklICU(), 1);
        std::snprintf(szTitleName, sizeof szTitleName, "Launcher for Linux");
        gsUse83Names = 0;
    }
    void TearDown() override { close_voklICU(); }
};

struct GoldenCase {
    const char *name;
    Levels levels;
    uint32_t failIgnore;   // judges warning 28 of burst 2 and of the run
    const char *extra;     // map statements
    uint16_t code;         // the run's code
    bool logExpected;
};

constexpr uint32_t kFail28 = MAP_FAIL_BIT(5);
constexpr uint32_t kIgnore28 = MAP_IGNORE_BIT(5);

const GoldenCase kGolden[] = {
    {"always_warning", {1, 1, 1, 1, 1}, 0, "", 28, true},
    {"summary_only_clean", {1, 0, 0, 0, 0}, kIgnore28, "", 28, true},
    {"onerror_clean", {2, 2, 2, 2, 2}, kIgnore28, "", 28, false},
    {"onerror_failing", {2, 2, 2, 2, 2}, kFail28, "", 28, true},
    {"onwarning_warning", {3, 3, 3, 3, 3}, 0, "", 28, true},
    {"onerror_warning", {2, 2, 2, 2, 2}, 0, "", 28, false},
    {"data_always_exec_never", {1, 1, 0, 0, 0}, 0, "", 28, true},
    {"data_onerror_exec_always", {1, 2, 1, 0, 0}, kFail28, "", 28, true},
    {"summary_forced_failure", {2, 0, 0, 0, 1}, kIgnore28, "return 12\n", 12, true},
};

TEST_F(Audit, EveryLevelAndOutcomeGivesItsGoldenLog) {
    for (const GoldenCase &c : kGolden) {
        SCOPED_TRACE(c.name);
        AuditedRun r(ordersMap(c.extra));
        r.levels(c.levels);
        r.f->run->dwFailIgnore = c.failIgnore;
        EXPECT_EQ(r.perform(), c.code);
        EXPECT_TRUE(r.strays().empty()) << "no temporary file is left";
        const auto log = r.log();
        ASSERT_EQ(log.has_value(), c.logExpected);
        if (log) expectGolden(c.name, normalise(*log, r.dir.path.string()));
    }
}

TEST_F(Audit, FailedFunctionShowsTheEngineTextEscaped) {
    AuditedRun r(ordersMap("", "$1 + exit(\"lookup\", \"find\")"));
    r.levels({1, 0, 0, 0, 0});
    EXPECT_EQ(r.perform(failingExit), 30);
    const auto log = r.log();
    ASSERT_TRUE(log);
    expectGolden("function_failed", normalise(*log, r.dir.path.string()));
}

bool endsWith(const std::string &text, const std::string &end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST_F(Audit, AppendedRunsKeepTheHistory) {
    // Conditional and appending: each run's log goes through a temporary
    // file and is added to the end of the log.
    const std::string earlier = "<MapAudit StartTime=\"earlier\">\n</MapAudit>\n";
    std::string history = earlier;
    for (int n = 0; n < 2; ++n) {
        AuditedRun r(ordersMap());
        r.levels({1, 2, 2, 0, 0});
        r.f->run->bAuditAppend = 1;
        writeFile(r.logPath(), history);
        r.perform();
        const std::string log = *r.log();
        EXPECT_EQ(log.rfind(history, 0), 0u) << "the history stays in front: " << log;
        EXPECT_GT(log.size(), history.size());
        EXPECT_TRUE(endsWith(log, "\n</ExecutionSummary>\n\n</MapAudit>\n"));
        EXPECT_TRUE(r.strays().empty());
        history = log;
    }
    size_t audits = 0;
    for (size_t at = 0; (at = history.find("<MapAudit StartTime", at)) != std::string::npos; ++at) ++audits;
    EXPECT_EQ(audits, 3u);
}

TEST_F(Audit, MemoryLogStaysWithTheRun) {
    AuditedRun r(ordersMap());
    r.levels({1, 0, 0, 0, 0});
    r.f->run->bAuditMemory = 1;
    r.perform();
    EXPECT_FALSE(r.log()) << "a log kept in memory writes no file";
    MAPSTORUN *run = r.f->run;
    ASSERT_NE(run->pAuditMemory, nullptr);
    const std::string text(run->pAuditMemory, run->nAuditMemory);
    EXPECT_EQ(text.rfind("<MapAudit StartTime=", 0), 0u);
    EXPECT_NE(text.find("<ExecutionSummary MapStatus=\"Warning\" mapreturn=\"28\""), std::string::npos);
    EXPECT_TRUE(endsWith(text, "\n</MapAudit>\n"));
}

// ---- bursts driven by hand: drops, rewinds and the trailer ----------------

struct HandRun {
    TempDir dir;
    RunFixture f{1, 0};
    CARDINFO card{};
    int32_t input = -1;

    HandRun(Levels l, bool append) {
        MAPSTORUN *run = f.run;
        run->loadOptions.pCards = &card;
        run->nAuditSummary = l.summary;
        run->nAuditDataBurst = l.dataBurst;
        run->nAuditExecBurst = l.execBurst;
        run->nAuditMapSettings = l.mapSettings;
        run->nAuditDataSettings = l.dataSettings;
        run->bAuditAppend = append;
        run->bWorkMemory = 1;
        std::snprintf(run->szMapDir, sizeof run->szMapDir, "%s", dir.path.c_str());
        std::snprintf(run->szMapName, sizeof run->szMapName, "hand");
        EXPECT_EQ(FixDirectories(run), 1);
        writeFile(dir.file("in.txt"), "data\n");
        std::snprintf(card.szSource, sizeof card.szSource, "%s", dir.file("in.txt").c_str());
        card.bFlags = CARDFLAG_INPUT;
    }
    std::string log() const { return readFile(f.run->szAuditPath); }
    void open() {
        f.run->hAudit = quorCreat(f.io, f.run->pszAuditTemp, IOTYPE_AUDIT, 0);
        ASSERT_GT(f.run->hAudit, 0);
        DoAuditLogHeader(f.table);
        f.io->bBurstAudit = 1;
        input = quorOpen(f.io, card.szSource, IOTYPE_CARD, O_RDONLY);
        ASSERT_GT(input, 0);
    }
    // One burst: the opener through a read of the input, the engine's data,
    // the end of burst with the burst's code.
    void burst(const std::string &data, uint16_t code) {
        char buf[8];
        quorSeek(f.io, input, 0, SEEK_SET);
        quorRead(f.io, input, buf, sizeof buf);
        f.write(f.run->hAudit, data);
        quorEndBurst(f.io, code, 0);
    }
};

TEST_F(Audit, DroppedLastBurstLeavesNoTailBehind) {
    HandRun r({0, 2, 0, 0, 0}, false);
    r.open();
    r.burst("   <Card kept/>\n", 12);                                  // failing: kept
    r.burst(std::string(400, '#') + "\n", 0);                         // clean: dropped whole
    quorClose(r.f.io, r.input, 0);
    DoAuditLogTrailer(r.f.table);
    const std::string log = r.log();
    EXPECT_NE(log.find("<Burst count=\"1\">\n   <Card kept/>\n\n</Burst>\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("count=\"2\""), std::string::npos) << log;
    EXPECT_EQ(log.find('#'), std::string::npos) << "the dropped burst's text is cut off";
    EXPECT_TRUE(endsWith(log, "\n</Burst>\n\n</MapAudit>\n")) << log;
}

TEST_F(Audit, AppendCopiesOnlyTheLogUpToItsEnd) {
    HandRun r({0, 2, 0, 0, 0}, true);
    writeFile(r.f.run->szAuditPath, "history\n");
    r.open();
    r.burst("   <Card kept/>\n", 12);
    r.burst(std::string(400, '#') + "\n", 0);
    quorClose(r.f.io, r.input, 0);
    DoAuditLogTrailer(r.f.table);
    const std::string log = r.log();
    EXPECT_EQ(log.rfind("history\n<MapAudit StartTime=", 0), 0u) << log;
    EXPECT_EQ(log.find('#'), std::string::npos) << log;
    EXPECT_TRUE(endsWith(log, "\n</MapAudit>\n"));
    EXPECT_EQ(r.f.run->pszAuditTemp, nullptr);
}

TEST_F(Audit, ALogThatCannotBeAppendedToKeepsBothLogs) {
    // The log's name is taken by something that cannot be opened for
    // writing: the history stays and so does this run's complete log.
    HandRun r({0, 2, 0, 0, 0}, true);
    ASSERT_EQ(mkdir(r.f.run->szAuditPath, 0755), 0);
    writeFile(std::string(r.f.run->szAuditPath) + "/history", "old\n");
    const std::string temp = r.f.run->pszAuditTemp;
    r.open();
    r.burst("   <Card kept/>\n", 12);
    quorClose(r.f.io, r.input, 0);
    DoAuditLogTrailer(r.f.table);
    EXPECT_EQ(readFile(std::string(r.f.run->szAuditPath) + "/history"), "old\n");
    // Kept under a name that no start-up sweep of temporaries takes.
    std::vector<std::string> kept;
    for (const auto &e : std::filesystem::directory_iterator(r.dir.path))
        if (e.path().filename().string().find(".notappended") != std::string::npos) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(endsWith(readFile(kept[0]), "\n</MapAudit>\n")) << "the run's log is kept whole";
    EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST_F(Audit, ReplacedLogIsRenamedOverTheOldOne) {
    // Not appending: the new log takes the old one's place in one rename, so
    // at every moment one complete log is there.
    HandRun r({1, 0, 0, 0, 0}, false);
    writeFile(r.f.run->szAuditPath, "previous run\n");
    ASSERT_NE(r.f.run->pszAuditTemp, nullptr) << "the log is written through a temporary file";
    r.open();
    quorClose(r.f.io, r.input, 0);
    WriteAuditMsg(r.f.table, "0.001", 0, 0);
    DoAuditLogTrailer(r.f.table);
    const std::string log = r.log();
    EXPECT_EQ(log.rfind("<MapAudit", 0), 0u);
    EXPECT_EQ(log.find("previous run"), std::string::npos);
}

TEST_F(Audit, CardResultReachesItsCardInfo) {
    HandRun r({0, 0, 0, 0, 0}, false);
    r.f.run->hAudit = -1;
    r.input = quorOpen(r.f.io, r.card.szSource, IOTYPE_CARD, O_RDONLY);
    ASSERT_GT(r.input, 0);
    quorClose(r.f.io, r.input, 0);
    DoAuditPlus(r.f.table, 0);
    const char *block = reinterpret_cast<const char *>(&r.card) + CARDINFO_RESULT_OFFSET;
    int64_t bytes = 0;
    uint32_t when = 0;
    std::memcpy(&when, block, 4);
    std::memcpy(&bytes, block + 4, 8);
    struct stat st;
    ASSERT_EQ(stat(r.card.szSource, &st), 0);
    EXPECT_EQ(bytes, 5);
    EXPECT_EQ(when, static_cast<uint32_t>(st.st_mtime));
    for (int i = 12; i < 20; ++i) EXPECT_EQ(block[i], 0);
}

TEST(AuditHelpers, FindIOindexOnlyNamesSlotsOfTheRun) {
    TempDir dir;
    RunFixture f(1, 1);
    ASSERT_EQ(quorCreat(f.io, dir.file("a").c_str(), IOTYPE_PLAIN, 0), 2);
    f.cards[0].nSlot = 1;
    f.cards[1].nSlot = 5;  // beyond the counted slots
    EXPECT_EQ(FindIOindex(f.io, 0), 1);
    EXPECT_EQ(FindIOindex(f.io, 1), 0);
    EXPECT_EQ(FindIOindex(f.io, 2), 0);
    EXPECT_EQ(FindIOindex(f.io, -1), 0);
    EXPECT_EQ(FindIOindex(nullptr, 0), 0);
}

TEST(AuditHelpers, DatesAndPathParts) {
    struct tm tm {};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 1;
    tm.tm_mday = 29;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    char date[32];
    GetDate(date, mktime(&tm));
    EXPECT_STREQ(date, "February 29, 2024");

    struct {
        const char *path, *dir, *file;
    } cases[] = {{"/var/audit/map.log", "/var/audit", "map.log"},
                 {"map.log", "", "map.log"},
                 {"/map.log", "", "map.log"},
                 {"a/b/", "a/b", ""}};
    for (const auto &c : cases) {
        char d[64], f[64];
        SplitDirectoryAndFile(c.path, d, f);
        EXPECT_STREQ(d, c.dir) << c.path;
        EXPECT_STREQ(f, c.file) << c.path;
    }
}

TEST(AuditHelpers, SecretsAreMasked) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"-DB orders -USER app -PASSWORD s3cret -TRACE", "-DB orders -USER app -PASSWORD ******** -TRACE"},
        {"-pw:abc next", "-pw:******** next"},
        {"host=db;user=app;password=abc;port=1", "host=db;user=app;password=********;port=1"},
        {"Pwd='a b' rest", "Pwd=******** rest"},
        {"-URL http://app:p@ss@example.com/path", "-URL http://app:********@example.com/path"},
        {"-URL http://example.com/a:b@c", "-URL http://example.com/a:b@c"},
        {"-PWX keep -copw=keep", "-PWX keep -copw=keep"},
        {"orders.txt", "orders.txt"},
    };
    for (const auto &c : cases) EXPECT_EQ(MaskSecretsText(c.in), c.out) << c.in;
    char small[8];
    EXPECT_STREQ(MaskSecrets("pwd=abcdef", small, sizeof small), "pwd=***");
    // The values of secret aliases, once known, wherever they stand; values
    // too short to be told from words are not taken.
    AddMaskedSecret("tiger-9");
    AddMaskedSecret("tig");
    EXPECT_EQ(MaskSecretsText("/data/out/tiger-9/a tiger-9.txt tig"), "/data/out/********/a ********.txt tig");
}

}  // namespace
