// The run-map cache: hand-outs and user counts, replacement of the least
// recently used idle entry, growth while every entry is in use, a map
// compiled again while cached, a load that fails after an entry was chosen,
// and the table's maximum.
#include <sys/wait.h>

#include <vector>

#include "maprunfixture.h"
#include "vorncore.h"

using namespace maprun;

namespace {

[[maybe_unused]] auto *const gEnvironment = ::testing::AddGlobalTestEnvironment(new MapRunEnvironment);

std::string mapSource(const std::string &name, const std::string &target = "out.txt") {
    return "map \"" + name + "\"\n"
           "input 1 \"In\" file \"in.txt\"\n"
           "end\n"
           "output 1 \"Out\" file \"" + target + "\"\n"
           "  record \"" + name + ":\" + $0\n"
           "end\n";
}

// What one lookup lent.
struct Lent {
    int64_t handle = 0;
    uint32_t index = UINT32_MAX;
    uint16_t status = 0;
    uint16_t cards = 0;
    MAPSETBLOCK block{};
    EXEOPTS exe{};
    ~Lent() { std::free(block.pCards); }
};

struct RunMapCache : ::testing::Test {
    MapDir maps;
    std::vector<std::unique_ptr<Lent>> held;

    static void SetUpTestSuite() { InitializeRunMapTable(10, nullptr, nullptr); }
    void SetUp() override { DestroyRunMapTable(); }
    void TearDown() override {
        held.clear();
        DestroyRunMapTable();
    }
    std::string path(int i) const { return (maps.dir / ("m" + std::to_string(i) + ".kvb")).string(); }
    void compile(int i, const std::string &target = "out.txt") {
        maps.compile("m" + std::to_string(i), mapSource("m" + std::to_string(i), target));
    }
    Lent &lookup(const std::string &file) {
        held.push_back(std::make_unique<Lent>());
        Lent &l = *held.back();
        l.handle = GetRunMapHandle(file.c_str(), &l.cards, &l.exe, &l.block, &l.index, &l.status);
        return l;
    }
    Lent &lookup(int i) { return lookup(path(i)); }
    // A map looked up and released at once: an idle entry.
    uint32_t idle(int i) {
        Lent &l = lookup(i);
        EXPECT_NE(l.handle, 0) << l.status;
        DecUsageRunMapTable(l.index);
        return l.index;
    }
    // A handle the engine still knows.
    static bool live(int64_t handle) {
        const int64_t instance = GetInstance(handle, nullptr);
        FreeInstance(instance, nullptr);
        return instance != 0;
    }
};

TEST_F(RunMapCache, TheFirstStartSetsTheHooksAndLaterStartsChangeNothing) {
    LPFN_GETRUNMAPHANDLE lookupFn = nullptr;
    LPFN_DECUSAGERUNMAP releaseFn = nullptr;
    EXPECT_EQ(InitializeRunMapTable(50, &lookupFn, &releaseFn), 0);
    EXPECT_EQ(lookupFn, nullptr);
    EXPECT_EQ(gnRunMapTableMax, 10u);
    EXPECT_EQ(lpfnRunMapTableFn, &GetRunMapHandle);
    EXPECT_EQ(lpfnDecUsageRunMapTableFn, &DecUsageRunMapTable);
}

TEST(RunMapCacheMaximum, IsClampedAtTheFirstStart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // each start in a process of its own
    const struct {
        int32_t asked;
        uint32_t kept;
    } cases[] = {{0, 300}, {5, 10}, {20000, 10000}, {10, 10}, {123, 123}, {10000, 10000}};
    for (const auto &c : cases) {
        EXPECT_EXIT(
            {
                LPFN_GETRUNMAPHANDLE lookupFn = nullptr;
                LPFN_DECUSAGERUNMAP releaseFn = nullptr;
                const int first = InitializeRunMapTable(c.asked, &lookupFn, &releaseFn);
                std::_Exit(first == 1 && gnRunMapTableMax == c.kept && lookupFn == &GetRunMapHandle &&
                                   releaseFn == &DecUsageRunMapTable
                               ? 0
                               : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << c.asked;
    }
}

TEST_F(RunMapCache, OneMapLookedUpTwiceIsLentTwiceAndStaysWhileEitherRunHoldsIt) {
    compile(0);
    Lent &a = lookup(0);
    Lent &b = lookup(0);
    ASSERT_NE(a.handle, 0) << a.status;
    EXPECT_EQ(b.handle, a.handle);
    EXPECT_EQ(b.index, a.index);
    EXPECT_EQ(a.cards, 2);
    ASSERT_NE(a.block.pCards, nullptr);
    EXPECT_NE(b.block.pCards, a.block.pCards) << "each run gets its own copy of the cards";
    EXPECT_EQ(std::memcmp(a.block.pCards, b.block.pCards, 2 * sizeof(CARDINFO)), 0);
    EXPECT_EQ(dwRunMapTableCount, 1u);

    // Nine idle maps fill the table; entry 0 still has two users.
    for (int i = 1; i <= 9; ++i) {
        compile(i);
        idle(i);
    }
    compile(10);
    DecUsageRunMapTable(a.index);
    EXPECT_EQ(idle(10), 1u) << "the entry in use is not replaced";
    DecUsageRunMapTable(a.index);
    compile(11);
    EXPECT_EQ(idle(11), 0u) << "idle now, and used least recently";
    EXPECT_EQ(dwRunMapTableCount, 10u);
}

TEST_F(RunMapCache, AFullTableReplacesTheIdleEntryUsedLeastRecently) {
    for (int i = 0; i <= 11; ++i) compile(i);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(idle(i), static_cast<uint32_t>(i));
    const int64_t kept = lookup(0).handle;
    DecUsageRunMapTable(0);
    EXPECT_EQ(idle(10), 1u) << "entry 0 was used again since, so entry 1 is the oldest";
    EXPECT_EQ(idle(1), 2u) << "map 1 is loaded again in the next oldest entry";
    Lent &again = lookup(0);
    EXPECT_EQ(again.index, 0u);
    EXPECT_EQ(again.handle, kept) << "found, not loaded again";
    DecUsageRunMapTable(0);
    EXPECT_EQ(dwRunMapTableCount, 10u);
}

TEST_F(RunMapCache, AFullTableWhoseEntriesAreAllInUseGrows) {
    for (int i = 0; i <= 11; ++i) compile(i);
    for (int i = 0; i < 10; ++i) ASSERT_NE(lookup(i).handle, 0);
    Lent &eleventh = lookup(10);
    ASSERT_NE(eleventh.handle, 0);
    EXPECT_EQ(eleventh.index, 10u);
    EXPECT_EQ(dwRunMapTableCount, 11u);
    for (uint32_t i = 0; i <= 10; ++i) DecUsageRunMapTable(i);
    EXPECT_LT(idle(11), 11u) << "with idle entries again the table replaces";
    EXPECT_EQ(dwRunMapTableCount, 11u);
}

TEST_F(RunMapCache, AMapCompiledAgainIsLoadedAgain) {
    compile(0, "first.txt");
    compile(1);
    const uint32_t at = idle(0);
    compile(0, "second-target.txt");
    Lent &fresh = lookup(0);
    ASSERT_NE(fresh.handle, 0) << fresh.status;
    EXPECT_STREQ(fresh.block.pCards[1].szSource, "second-target.txt");
    EXPECT_EQ(fresh.index, at) << "an idle entry is loaded again in place";

    // Compiled again while a run holds it: that run keeps its map, the next
    // one gets the new map in another entry; the old one goes with its user.
    compile(0, "third.txt");
    Lent &third = lookup(0);
    ASSERT_NE(third.handle, 0);
    EXPECT_NE(third.index, at);
    EXPECT_STREQ(third.block.pCards[1].szSource, "third.txt");
    EXPECT_TRUE(live(fresh.handle));
    DecUsageRunMapTable(fresh.index);
    EXPECT_FALSE(live(fresh.handle));
    EXPECT_EQ(idle(1), at) << "the emptied entry is used first";
    DecUsageRunMapTable(third.index);
}

TEST_F(RunMapCache, AnEntryWhoseNewMapFailsToLoadIsEmptyNotFoundAgain) {
    for (int i = 0; i < 10; ++i) {
        compile(i);
        idle(i);
    }
    const int64_t oldest = lookup(0).handle;  // looked up once more: entry 1 is the oldest
    DecUsageRunMapTable(0);
    writeFile(maps.dir / "bad.kvb", "not a compiled map at all");
    Lent &bad = lookup((maps.dir / "bad.kvb").string());
    EXPECT_EQ(bad.handle, 0);
    EXPECT_EQ(bad.status, 6);
    EXPECT_EQ(dwRunMapTableCount, 10u);
    Lent &missing = lookup((maps.dir / "missing.kvb").string());
    EXPECT_EQ(missing.handle, 0);
    EXPECT_EQ(missing.status, 3);

    // Map 1 lost its entry to the failed load: it is loaded again, into the
    // emptied entry, with a handle the engine knows.
    Lent &one = lookup(1);
    ASSERT_NE(one.handle, 0);
    EXPECT_EQ(one.index, 1u);
    EXPECT_TRUE(live(one.handle));
    EXPECT_TRUE(live(oldest));
    DecUsageRunMapTable(one.index);
}

TEST_F(RunMapCache, ADestroyedTableFillsAgainFromEmpty) {
    for (int i = 0; i <= 12; ++i) compile(i);
    for (int i = 0; i <= 10; ++i) idle(i);
    DestroyRunMapTable();
    EXPECT_EQ(dwRunMapTableCount, 0u);
    EXPECT_EQ(idle(11), 0u);
    EXPECT_EQ(idle(12), 1u) << "the table grows again below its maximum";
    DecUsageRunMapTable(500);  // an index beyond the table is ignored
    EXPECT_EQ(dwRunMapTableCount, 2u);
}

}  // namespace
