// Adapter listeners beside a launcher's own table and watch: the calls the
// API refuses, the table's growth and reuse of ids, trigger lists with
// events that cannot be delivered, events fired, paused and resumed through
// the resource manager's trigger spool, and the small exported helpers.
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "maprunfixture.h"
#include "quoradpt.h"
#include "quorlstn.h"
#include "quorpapi.h"
#include "quorrmgr.h"
#include "vpiobject.h"

// Checks that adapter listeners and a launcher in the same process each get their own trigger
// events. The fixture sets up the launcher side first, with its table in hpt, then the platform
// API with a separate table, then the listeners. Tests put event files into the spool directory or
// pass a list straight to lfCallback; the callbacks record arrivals in gHeard and gWatch, which
// the tests poll under gMu. An event that must not arrive cannot be waited for, so the tests wait
// for another event first and then look.
extern void *hpt;

using namespace maprun;

namespace {

[[maybe_unused]] auto *const gEnvironment = ::testing::AddGlobalTestEnvironment(new MapRunEnvironment);

std::mutex gMu;
std::vector<std::pair<int, std::string>> gHeard;  // (id, "adapter:event")
std::vector<std::pair<int, std::string>> gWatch;  // the launcher's: (watch, name)

void heard(int id, const char *adapter, const char *event) {
    std::lock_guard<std::mutex> g(gMu);
    gHeard.emplace_back(id, std::string(adapter) + ":" + event);
}

// Returns a copy, so the caller can compare or loop over it without holding gMu.
std::vector<std::pair<int, std::string>> heardSoFar() {
    std::lock_guard<std::mutex> g(gMu);
    return gHeard;
}

bool heardFrom(int id, const std::string &what) {
    std::lock_guard<std::mutex> g(gMu);
    for (const auto &h : gHeard)
        if (h.first == id && h.second == what) return true;
    return false;
}

void *gManager;
// The launcher's trigger callback: every event is taken by a pending entry.
void launchAdapter(RMTRIGGERLIST *list) {
    for (uint32_t i = 0; i < list->dwCount; ++i) {
        const RMTRIGGERITEM &it = list->items[i];
        RMAddPendingEntry(gManager, it.usWatch, ADPT_TESTSTREAM, it.pszName, 3, 0, getpid());
        // Recorded only after RMAddPendingEntry has returned, so once watchGot is true that call
        // is over for the event. The lock is not held during the call.
        std::lock_guard<std::mutex> g(gMu);
        gWatch.emplace_back(it.usWatch, it.pszName);
    }
}

bool watchGot(const std::string &name) {
    std::lock_guard<std::mutex> g(gMu);
    for (const auto &w : gWatch)
        if (w.second == name) return true;
    return false;
}

int mapStatus(void *, const char *, void *) { return 1; }

// A process set up like the launcher with a library in it: the manager
// with its trigger spool, the launcher's table and its watch 0 listening
// on the test stream's "queue-A", then the platform API and the listeners.
class Listeners : public ::testing::Test {
protected:
    // Being a member, it is destroyed after TearDown, so the spool directory still exists while
    // the manager shuts down.
    MapDir dir;
    void *watch = nullptr;

    void SetUp() override {
        {
            // The records are globals that outlive a test, and ids start at 1 again, so old
            // entries could satisfy a later wait.
            std::lock_guard<std::mutex> g(gMu);
            gHeard.clear();
            gWatch.clear();
        }
        fs::create_directories(dir.dir / "spool");
        writeFile(dir.dir / "zyr.ini", "[Launcher]\nTriggerTime=0\n[Resource Manager]\nTriggerSpoolDir=" +
                                           (dir.dir / "spool").string() + "\n");
        const std::string ini = (dir.dir / "zyr.ini").string();
        // The launcher side has to be up before InitPAPI: with hpt still null, the check below
        // that the two tables differ would prove nothing.
        gManager = RMInit(ini.c_str(), nullptr, 1, 0, 0);
        ASSERT_NE(gManager, nullptr);
        hpt = InitTable(ini.c_str(), nullptr);
        ASSERT_NE(hpt, nullptr);
        RMCALLBACKS_A a{};
        a.dwSize = sizeof a;
        a.lpfnLaunchAdapter = reinterpret_cast<void *>(&launchAdapter);
        a.lpfnSetMapStatus = reinterpret_cast<void *>(&mapStatus);
        ASSERT_EQ(RMSetCallbacks(hpt, &a), 0);
        CARDINFO card{};
        card.wAdapter = ADPT_TESTSTREAM;
        card.bFlags = CARDFLAG_INPUT;
        std::snprintf(card.szSource, sizeof card.szSource, "queue-A");
        card.bSourceSet = 1;
        ASSERT_EQ(vpiMapCreateAllObjects(&watch, (dir.dir / "w.kvb").c_str(), nullptr, &card, 1, nullptr, nullptr), 0);
        ASSERT_EQ(vpiPropertySetInteger(watch, 102, 0, 0), 0);
        ASSERT_EQ(RMInitTriggers(1, &watch), 0);

        EXPECT_EQ(InitListeners(), -1) << "no API table yet";
        ASSERT_EQ(InitPAPI(nullptr), 0);
        ASSERT_NE(PapiResourceTable(), hpt);
        ASSERT_EQ(InitListeners(), 0);
    }
    // Ends the listeners before the API they need. Some tests have already ended one or both, so a
    // second call must do no harm.
    void TearDown() override {
        EXPECT_EQ(ExitListeners(), 0);
        ExitPAPI();
        DestroyTable(hpt);
        hpt = nullptr;
        RMDestroy(gManager, getpid());
        gManager = nullptr;
        vpiObjectDestroy(watch);
    }
    // Writes under a .tmp name and renames within the same directory, so the .evt name appears
    // only with its full contents and no reader of it sees half a file.
    void spool(const std::string &name, const std::string &lines) {
        writeFile(dir.dir / "spool" / (name + ".tmp"), lines);
        fs::rename(dir.dir / "spool" / (name + ".tmp"), dir.dir / "spool" / (name + ".evt"));
    }
};

TEST_F(Listeners, RefuseBadRegistrationsAndIds) {
    // A name of LISTENER_ADAPTER_LEN characters leaves no room for a terminator in a buffer of
    // that size. The two commands sit on either side of the szSource limit in the same way.
    const std::string longName(LISTENER_ADAPTER_LEN, 'A');
    const std::string longest(sizeof(CARDINFO::szSource) - 1, 'c');
    const std::string tooLong(sizeof(CARDINFO::szSource), 'c');
    struct Case {
        const char *why;
        const char *adapter;
        const char *command;
        LPFN_ADAPTERLISTENER callback;
    } cases[] = {
        {"no adapter name", nullptr, "q", heard},
        {"no command", "TESTSTREAM", nullptr, heard},
        {"no callback", "TESTSTREAM", "q", nullptr},
        {"unknown adapter", "NOSUCH", "q", heard},
        {"adapter name too long", longName.c_str(), "q", heard},
        {"command too long for a card", "TESTSTREAM", tooLong.c_str(), heard},
    };
    for (const Case &c : cases) EXPECT_EQ(RegisterAdapterListener(c.adapter, c.command, c.callback), 0) << c.why;
    EXPECT_EQ(lfiCnt, 0u);

    const int id = RegisterAdapterListener("teststream", longest.c_str(), heard);
    ASSERT_EQ(id, 1) << "the longest command that fits, an adapter name in any case";
    // Id 1 is held in lfi[0], the index being the id less one. The entry keeps the caller's
    // spelling, while wAdapter holds the adapter it resolved to.
    EXPECT_STREQ(lfi[0].szAdapter, "teststream");
    EXPECT_EQ(lfi[0].wAdapter, ADPT_TESTSTREAM);
    // Only listener 1 is live: 2 is an empty slot inside the table, lfiMax + 1 is the first id
    // past it, and 0 and -1 would index before its start.
    for (int bad : {0, -1, 2, static_cast<int>(lfiMax) + 1}) {
        EXPECT_EQ(PauseAdapterListener(bad), -1) << bad;
        EXPECT_EQ(ResumeAdapterListener(bad), -1) << bad;
        EXPECT_EQ(UnregisterAdapterListener(bad), -1) << bad;
    }
    EXPECT_EQ(PauseAdapterListener(id), 0);
    EXPECT_EQ(ResumeAdapterListener(id), 0);
    EXPECT_EQ(UnregisterAdapterListener(id), 0);
    EXPECT_EQ(UnregisterAdapterListener(id), -1) << "gone already";
    EXPECT_EQ(PauseAdapterListener(id), -1);
    EXPECT_EQ(lfiCnt, 0u);

    ASSERT_EQ(ExitListeners(), 0);
    EXPECT_EQ(RegisterAdapterListener("TESTSTREAM", "q", heard), 0) << "no table after ExitListeners";
}

TEST_F(Listeners, TableGrowsByFiftyAndGivesFreedIdsAgain) {
    for (int i = 1; i <= 50; ++i) ASSERT_EQ(RegisterAdapterListener("TESTSTREAM", ("q" + std::to_string(i)).c_str(), heard), i);
    EXPECT_EQ(lfiMax, 50u);
    EXPECT_EQ(RegisterAdapterListener("TESTSTREAM", "q51", heard), 51);
    EXPECT_EQ(lfiMax, 100u);
    EXPECT_EQ(lfiCnt, 51u);
    ASSERT_EQ(UnregisterAdapterListener(3), 0);
    // A freed slot is filled before the table is extended: with id 3 free the next id is 3, and
    // only then comes 52. An id kept after unregistering may therefore name another listener.
    EXPECT_EQ(RegisterAdapterListener("TESTSTREAM", "q3-again", heard), 3);
    EXPECT_EQ(RegisterAdapterListener("TESTSTREAM", "q52", heard), 52);
}

// Listener 2 freed, an event text one character too long, a number past
// the table: those three are dropped, the rest delivered in order.
TEST_F(Listeners, TriggerListDeliversEveryEventOfALiveListener) {
    ASSERT_EQ(RegisterAdapterListener("TESTSTREAM", "a", heard), 1);
    ASSERT_EQ(RegisterAdapterListener("TESTSTREAM", "b", heard), 2);
    ASSERT_EQ(RegisterAdapterListener("GZIP", "c", heard), 3);
    ASSERT_EQ(UnregisterAdapterListener(2), 0);
    const std::string longest(LISTENER_EVENT_LEN - 1, 'x');
    const std::string tooLong(LISTENER_EVENT_LEN, 'y');
    // The number is the listener id less one: 0 is listener 1, 1 the freed listener 2, 2 listener
    // 3, and 200 would be id 201 in a table of 50.
    const std::pair<uint16_t, const char *> events[] = {
        {0, "first"}, {1, "for-freed"}, {0, tooLong.c_str()}, {200, "past-table"}, {2, "third"}, {0, longest.c_str()},
    };
    const size_t n = std::size(events);
    // The items follow the header in one block, so the size is the offset of items plus room for
    // all six.
    std::vector<uint8_t> raw(offsetof(RMTRIGGERLIST, items) + n * sizeof(RMTRIGGERITEM));
    auto *list = reinterpret_cast<RMTRIGGERLIST *>(raw.data());
    list->dwCount = static_cast<uint32_t>(n);
    for (size_t i = 0; i < n; ++i) {
        list->items[i].usWatch = events[i].first;
        list->items[i].pszName = events[i].second;
    }
    lfCallback(list);
    EXPECT_EQ(heardSoFar(), (std::vector<std::pair<int, std::string>>{
                                {1, "TESTSTREAM:first"}, {3, "GZIP:third"}, {1, "TESTSTREAM:" + longest}}));
}

// Through the spool: listener 1 (number 0, as the launcher's watch 0) on
// the watch's own queue, listener 2 on another; both tables get their own
// events, a paused listener's events wait for its resume, and an
// unregistered listener hears nothing more.
TEST_F(Listeners, FireThroughTheSpoolBesideTheLaunchersWatch) {
    ASSERT_EQ(RegisterAdapterListener("TESTSTREAM", "queue-A", heard), 1);
    ASSERT_EQ(RegisterAdapterListener("TESTSTREAM", "queue-B", heard), 2);
    spool("e1", "@TESTSTREAM\tqueue-A\tboth-1\n@TESTSTREAM\tqueue-B\tlistener-2\n0\t1\twatch-only\n");
    ASSERT_TRUE(waitUntil([] { return heardFrom(1, "TESTSTREAM:both-1") && heardFrom(2, "TESTSTREAM:listener-2"); }));
    ASSERT_TRUE(waitUntil([] { return watchGot("both-1") && watchGot("watch-only"); }));
    // Looked at only after watch-only has arrived, which is the line after listener-2 in the same
    // file.
    EXPECT_FALSE(watchGot("listener-2")) << "a listener's event never reaches the launcher's watch 0";

    ASSERT_EQ(PauseAdapterListener(2), 0);
    spool("e2", "@TESTSTREAM\tqueue-B\twhile-paused\n");
    // This file is a marker: once its event on the other queue has been heard, the earlier
    // while-paused event has had its chance and its absence can be checked.
    spool("e3", "@TESTSTREAM\tqueue-A\tafter-pause\n");
    ASSERT_TRUE(waitUntil([] { return heardFrom(1, "TESTSTREAM:after-pause"); }));
    EXPECT_FALSE(heardFrom(2, "TESTSTREAM:while-paused"));
    ASSERT_EQ(ResumeAdapterListener(2), 0);
    ASSERT_TRUE(waitUntil([] { return heardFrom(2, "TESTSTREAM:while-paused"); })) << "kept while paused";

    ASSERT_EQ(UnregisterAdapterListener(1), 0);
    spool("e4", "@TESTSTREAM\tqueue-A\tafter-unregister\n");
    // The launcher's watch still listens on queue-A, so its record tells when e4 was handled. The
    // e5 event then does the same for the listener side.
    ASSERT_TRUE(waitUntil([] { return watchGot("after-unregister"); }));
    spool("e5", "@TESTSTREAM\tqueue-B\tlast\n");
    ASSERT_TRUE(waitUntil([] { return heardFrom(2, "TESTSTREAM:last"); }));
    EXPECT_FALSE(heardFrom(1, "TESTSTREAM:after-unregister"));
    // Compares the text without the id, so the event would be noticed under either listener.
    for (const auto &h : heardSoFar()) EXPECT_NE(h.second, "TESTSTREAM:watch-only");

    // The API's end takes its own table, never the launcher's; listeners
    // need the API.
    ExitPAPI();
    EXPECT_EQ(RegisterAdapterListener("TESTSTREAM", "queue-A", heard), 0) << "not on the launcher's table";
    ASSERT_EQ(ExitListeners(), 0);
    spool("e6", "@TESTSTREAM\tqueue-A\tafter-api\n");
    ASSERT_TRUE(waitUntil([] { return watchGot("after-api"); }));
}

// A callback that ends its own listener: the events after it are not
// heard, and the launcher's watch on the same queue still gets them.
void heardOnce(int id, const char *adapter, const char *event) {
    heard(id, adapter, event);
    // heard has released gMu by now, so the mutex is not held across the unregister call.
    UnregisterAdapterListener(id);
}

TEST_F(Listeners, CallbackMayUnregisterItsOwnListener) {
    ASSERT_EQ(RegisterAdapterListener("TESTSTREAM", "queue-A", heardOnce), 1);
    spool("e1", "@TESTSTREAM\tqueue-A\tfirst\n");
    ASSERT_TRUE(waitUntil([] { return heardFrom(1, "TESTSTREAM:first"); }));
    EXPECT_EQ(UnregisterAdapterListener(1), -1) << "gone";
    spool("e2", "@TESTSTREAM\tqueue-A\tsecond\n");
    // The launcher's watch tells when e2 was handled; the count of one then means that only the
    // first event was heard.
    ASSERT_TRUE(waitUntil([] { return watchGot("second"); }));
    EXPECT_EQ(heardSoFar().size(), 1u);
}

TEST(ListenerHelpers, LogProfileAndStatusPair) {
    EXPECT_EQ(run_QKLogMsg(4132, "text", 1, "test", 1), 0) << "no RUN request with launcher logging yet";

    EXIT_CALL_BLOCK block{};
    block.dwSize = 100;
    int info = 7;
    EXPECT_EQ(ProfileMap(&block, &info), &block);
    EXPECT_EQ(block.nReturnCode, 138);
    EXPECT_EQ(block.dwSize, 808u);
    EXPECT_EQ(pprofInfo, nullptr) << "profile information only during the request";

    // Just long enough for the furthest word: offset 108 plus 4 bytes is 112. The word at 108 must
    // come out first and the one at 4 second.
    uint8_t source[112] = {};
    const uint32_t first = 0x11223344, second = 0x55667788;
    std::memcpy(source + 108, &first, 4);
    std::memcpy(source + 4, &second, 4);
    CARDINFO card;
    // The fill makes writes visible: the last three words must be cleared from 0xABABABAB to 0,
    // and the bytes on both sides of the area must keep the pattern.
    std::memset(&card, 0xAB, sizeof card);
    EXPECT_EQ(DoLauncherBLF(&card, source), 1);
    const uint8_t *area = reinterpret_cast<const uint8_t *>(&card) + CARDINFO_RESULT_OFFSET;
    uint32_t words[5];
    std::memcpy(words, area, sizeof words);
    EXPECT_EQ(words[0], first);
    EXPECT_EQ(words[1], second);
    EXPECT_EQ(words[2] | words[3] | words[4], 0u);
    EXPECT_EQ(area[-1], 0xAB);
    EXPECT_EQ(area[20], 0xAB) << "nothing written beyond the 20 bytes";
}

}  // namespace
