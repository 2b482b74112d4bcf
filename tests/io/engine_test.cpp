// Compiled maps run through the map engine with the launcher's I/O table:
// the engine reads the map and its input and writes its output and work
// areas only through the callbacks, under the cross-process access of the
// registry, and the run's return code is turned into its text.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "iofixture.h"
#include "lnchlog.h"
#include "sharedcards.h"
#include "success.h"
#include "vorncore.h"

extern char **environ;

using namespace iotest;

namespace {

using Clock = std::chrono::steady_clock;

std::string copyMapSource(const std::string &in, const std::string &out) {
    return "map \"copy\"\n"
           "burst 2\n"
           "input 1 \"Orders\" file \"" + in + "\"\n"
           "  delimiter \"|\"\n"
           "end\n"
           "output 1 \"Report\" file \"" + out + "\"\n"
           "  from 1\n"
           "  record $2 + \" x \" + $1\n"
           "end\n";
}

int32_t noExits(IOSTATE *, uint16_t, char *, char *, EXIT_CALL_BLOCK *) { return 0; }

// One map run as the run driver prepares it: the engine's card information
// from a query table, then a run table with the run record, its options and
// the card settings.
struct MapRun {
    CARDINFO *cards = nullptr;
    uint16_t nCards = 0;
    EXEOPTS exe{};
    std::unique_ptr<RunFixture> run;

    explicit MapRun(const std::string &map) {
        IOFUNCTABLE *query = InitQuorIO();
        uint16_t status = 0xFFFF;
        cards = GetCardInfo(map.c_str(), &nCards, query, &exe, &status);
        FreeQuorIO(&query);
        EXPECT_NE(cards, nullptr) << "card information, status " << status;
        int inputs = 0;
        for (uint16_t i = 0; i < nCards; ++i)
            if (cards[i].bFlags & CARDFLAG_INPUT) ++inputs;
        run = std::make_unique<RunFixture>(inputs, nCards - inputs);
        run->run->loadOptions.pCards = cards;
        run->run->loadOptions.nCards = nCards;
        run->run->loadOptions.hAuditBurst = -1;
        run->run->bWorkMemory = 1;  // work areas in memory: no work-file prefix
    }
    ~MapRun() { std::free(cards); }

    uint16_t perform(const std::string &map) {
        MAPSTORUN *r = run->run;
        uint16_t rc = PerformMapping(map.c_str(), nullptr, &r->loadOptions, run->table, noExits, &r->resultArea);
        std::free(r->resultArea.pResult);
        r->resultArea.pResult = nullptr;
        return rc;
    }
};

std::string statusText(uint16_t code) {
    char text[100];
    GetStatusString(code, text, sizeof text);
    return text;
}

class EngineRuns : public SharedCards {
  protected:
    TempDir files;
    std::string map;

    void SetUp() override { ASSERT_EQ(init_voklICU(), 1); }
    // A copy map whose report another process holds; the report card
    // retries its open `retries` times, a second apart.
    std::unique_ptr<MapRun> heldReportRun(int32_t retries) {
        holdElsewhere("report.txt");
        join();
        writeFile(dir.file("orders.txt"), "acme|bolts\n");
        map = compileMap(files, copyMapSource(dir.file("orders.txt"), dir.file("report.txt")));
        auto mr = std::make_unique<MapRun>(map);
        mr->run->cards[1].nRetries = retries;
        mr->run->cards[1].nRetryInterval = 1;
        return mr;
    }
    void TearDown() override {
        SharedCards::TearDown();
        close_voklICU();
    }
};

TEST_F(EngineRuns, MapCopiesItsInputThroughTheIOTable) {
    std::string in = files.file("orders.txt"), out = files.file("report.txt");
    writeFile(in, "acme|bolts\nzenith|nuts\norbit|washers\n");
    map = compileMap(files, copyMapSource(in, out));
    MapRun mr(map);
    ASSERT_EQ(mr.nCards, 2);
    uint16_t rc = mr.perform(map);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(statusText(rc), "Map completed");
    EXPECT_EQ(readFile(out), "bolts x acme\nnuts x zenith\nwashers x orbit\n");
    EXPECT_EQ(mr.run->io->dwBurstCount, 2u) << "two records per burst";
    EXPECT_EQ(mr.run->run->nCardCursor, 2);
    EXPECT_TRUE(std::filesystem::exists(in)) << "the input stays";
}

TEST_F(EngineRuns, MissingInputEndsTheRunWithItsCodeAndText) {
    map = compileMap(files, copyMapSource(files.file("none.txt"), files.file("report.txt")));
    MapRun mr(map);
    uint16_t rc = mr.perform(map);
    EXPECT_EQ(rc, 12);
    EXPECT_EQ(statusText(rc), [] {
        char want[100] = "";
        GetStringFromResource(0, "MapOpenInputFailed", want, sizeof want);
        return std::string(want);
    }());
    EXPECT_FALSE(statusText(rc).empty());
}

TEST_F(EngineRuns, OutputHeldByAnotherProcessIsWaitedFor) {
    auto mr = heldReportRun(30);
    std::string out = dir.file("report.txt");
    auto t0 = Clock::now();
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        other->cmd("fac 0 3");
    });
    uint16_t rc = mr->perform(map);
    auto waited = Clock::now() - t0;
    release.join();
    EXPECT_EQ(rc, 0) << statusText(rc);
    EXPECT_GE(waited, std::chrono::seconds(1));
    EXPECT_EQ(readFile(out), "bolts x acme\n");
    EXPECT_EQ(other->fac(0, QUOR_FAC_EXCLUSIVE), QUOR_FAC_GRANTED) << "the run released its cards";
}

TEST_F(EngineRuns, OutputHeldPastItsRetriesFailsTheRun) {
    auto mr = heldReportRun(1);
    std::string out = dir.file("report.txt");
    writeFile(out, "kept by the other process\n");
    uint16_t rc = mr->perform(map);
    EXPECT_EQ(rc, 9);
    EXPECT_EQ(statusText(rc), "An output cannot be opened");
    EXPECT_EQ(readFile(out), "kept by the other process\n") << "a held file is never emptied";
    EXPECT_EQ(other->fac(0, QUOR_FAC_SHARED), QUOR_FAC_IN_USE) << "still the other process's";
    EXPECT_EQ(other->fac(0, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED);
    EXPECT_EQ(other->fac(0, QUOR_FAC_SHARED), QUOR_FAC_GRANTED) << "the run holds nothing";
}

}  // namespace
