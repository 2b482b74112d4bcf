// Adapter-backed cards in map runs: the block a library adapter receives for
// an input and an output card (the test adapter records it), card texts in
// quotes with blanks, result files, adapters that fail or cannot be bound,
// and the units of work of library, test stream and database cards
// committed when the run succeeds and rolled back when it fails, a RUN
// sub-map's unit handed to the outermost map.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../maprun/maprunfixture.h"

using namespace maprun;

namespace {

// The test adapter is loaded from the test tree: the runs' loading of it by
// name finds it loaded.
struct AdapterEnvironment : MapRunEnvironment {
    void SetUp() override {
        MapRunEnvironment::SetUp();
        ASSERT_NE(dlopen(QUOR_TEST_LIB_DIR "/libquortestadpt.so", RTLD_NOW), nullptr) << dlerror();
    }
};
[[maybe_unused]] auto *const gEnvironment = ::testing::AddGlobalTestEnvironment(new AdapterEnvironment);

// One line of the test adapter's record, its fields by name.
struct Call {
    std::string entry;
    std::map<std::string, std::string> f;
    const std::string &operator[](const std::string &k) const {
        static const std::string none = "<none>";
        auto it = f.find(k);
        return it == f.end() ? none : it->second;
    }
};

std::vector<Call> calls(const fs::path &log) {
    std::vector<Call> out;
    std::istringstream in(readFile(log));
    for (std::string line; std::getline(in, line);) {
        Call c;
        const size_t cmd = line.find(" cmd=");
        std::istringstream words(line.substr(0, cmd));
        words >> c.entry;
        for (std::string w; words >> w;) {
            const size_t eq = w.find('=');
            c.f[w.substr(0, eq)] = w.substr(eq + 1);
        }
        const std::string rest = line.substr(cmd + 5);
        const size_t data = rest.rfind(" data=");
        c.f["cmd"] = rest.substr(0, data);
        c.f["data"] = rest.substr(data + 6);
        out.push_back(c);
    }
    return out;
}

struct CardsTest : ::testing::Test {
    MapDir maps;
    fs::path dir, log;
    void SetUp() override {
        dir = maps.dir;
        log = dir / "adapter.log";
        ASSERT_EQ(quorNewInitAPI(1), 0);
        nInterval = bHasInterval = 0;
        bQuorCCAbort = 0;
    }
    void compile(const std::string &name, const std::string &source) { maps.compile(name, source); }
    // Runs a command text through RunMap; the code and the captured output.
    int32_t run(const std::string &command, std::string *captured = nullptr) {
        EXIT_CALL_BLOCK b;
        std::memset(&b, 0, sizeof b);
        std::string text = command;
        b.dwSize = EXIT_CALL_BLOCK_SIZE;
        b.dwInputLen = static_cast<uint32_t>(text.size());
        b.pInput = text.data();
        RunMap(&b);
        if (captured && b.pResult) captured->assign(b.pResult, b.dwResultLen);
        std::free(b.pResult);
        return b.nReturnCode;
    }
    std::string cmd(const std::string &more) const { return "-LOG " + log.string() + (more.empty() ? "" : " " + more); }
};

TEST_F(CardsTest, LibraryAdapterCardsGetTheCardsBlock) {
    writeFile(dir / "in.txt", "a|1\nb|2\n");
    compile("cards", "map \"cards\"\n"
                     "input 1 \"In\" TESTLIB \"" + cmd("-FROM " + (dir / "in.txt").string()) + "\"\n"
                     "  retry 2 3\n"
                     "end\n"
                     "output 1 \"Out\" TESTLIB \"" + cmd("") + "\"\n"
                     "  onsuccess keepifcontent\n"
                     "  scope card\n"
                     "  record \"got:\" + $1\n"
                     "end\n");
    ASSERT_EQ(run("cards"), 0);
    const std::vector<Call> c = calls(log);
    ASSERT_EQ(c.size(), 2u);
    struct Expect {
        const char *field, *get, *put;
    } expected[] = {
        {"size", "808", "808"},       {"input", "1", "0"},         {"mapfn", "0", "0"},
        {"card", "0", "0"},           {"rc", "0", "0"},            {"pending", "0", "0"},
        {"trans", "1", "1"},          {"action", "1", "4"},        {"scope", "1", "4"},
        {"retries", "2/3", "0/0"},    {"status", "1", "1"},        {"statusproc", "1", "1"},
        {"map", "@", "@"},            {"ctx", "0", "0"},           {"data", "", "got:a\\ngot:b\\n"},
    };
    EXPECT_EQ(c[0].entry, "TestGet");
    EXPECT_EQ(c[1].entry, "TestPut");
    // "@": the map's path, from which an adapter takes its relative names.
    const std::string map = (dir / "cards.kvb").string();
    for (const Expect &e : expected) {
        EXPECT_EQ(c[0][e.field], std::string(e.get) == "@" ? map : e.get) << e.field;
        EXPECT_EQ(c[1][e.field], std::string(e.put) == "@" ? map : e.put) << e.field;
    }
    EXPECT_EQ(c[0]["cmd"], cmd("-FROM " + (dir / "in.txt").string()));
    EXPECT_EQ(c[1]["cmd"], cmd(""));
}

TEST_F(CardsTest, CardTextsResultFilesAndFailures) {
    writeFile(dir / "result.txt", "from the result file\n");
    struct Case {
        const char *name;
        std::string input;   // input card: kind and text
        std::string output;  // output card: kind and text
        int32_t code;        // the run's code
        const char *captured;
        size_t calls;
    } cases[] = {
        // Quoted, blanks around library and function; the command as it follows the comma.
        {"quoted", "file \"in.txt\"", "application \"' libquortestadpt.so , TestPut ,  " + cmd("") + "'\"", 0,
         nullptr, 1},
        {"resultfile", "TESTLIB \"" + cmd("-RESULTFILE " + (dir / "result.txt").string()) + "\"", "file \"o.txt\"",
         0, "got:from the result file\n", 1},
        {"nolibrary", "file \"in.txt\"", "application \"libnone.so,TestPut,x\"", 11, nullptr, 0},
        {"nofunction", "file \"in.txt\"", "application \"libquortestadpt.so,NoSuchPut,x\"", 11, nullptr, 0},
        {"fails", "TESTLIB \"" + cmd("-RC -3 -MSG failed") + "\"", "file \"o.txt\"", 5, nullptr, 1},
        {"warns", "TESTLIB \"" + cmd("-RC 2") + "\"", "file \"o.txt\"", 5, nullptr, 1},
    };
    writeFile(dir / "in.txt", "x\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log);
        compile(c.name, std::string("map \"") + c.name + "\"\ninput 1 \"In\" " + c.input +
                            "\nend\noutput 1 \"Out\" " + c.output + "\n  record \"got:\" + $0\nend\n");
        std::string captured;
        const bool echo = std::string(c.output).rfind("file", 0) == 0;
        EXPECT_EQ(run(std::string(c.name) + (echo ? " -OE1" : ""), &captured), c.code);
        if (c.captured) {
            EXPECT_EQ(captured, c.captured);
        }
        const std::vector<Call> got = calls(log);
        EXPECT_EQ(got.size(), c.calls);
        if (std::string(c.name) == "quoted" && !got.empty()) {
            EXPECT_EQ(got[0]["cmd"], "  " + cmd(""));
            EXPECT_EQ(got[0]["data"], "got:x\\n");
        }
    }
}

// Library, test stream and database cards of one map: a run that succeeds
// commits the three units of work, one that fails rolls them back.
TEST_F(CardsTest, UnitsOfWorkCommitWhenTheRunSucceedsAndRollBackWhenItFails) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "shop.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "create table orders(id integer, item text)", nullptr, nullptr, nullptr), SQLITE_OK);
    auto rows = [&] {
        std::string out;
        sqlite3_exec(
            db, "select id, item from orders order by id",
            [](void *p, int n, char **v, char **) {
                auto *s = static_cast<std::string *>(p);
                for (int i = 0; i < n; ++i) *s += (i ? "|" : "") + std::string(v[i] ? v[i] : "");
                *s += "\n";
                return 0;
            },
            &out, nullptr);
        return out;
    };
    writeFile(dir / "in.txt", "1|bolts\n2|nuts\n");
    struct Case {
        const char *name;
        const char *ending;  // how the map ends
        const char *lib;     // the library card's own words
        int32_t code;
        bool committed;
    } cases[] = {{"succeeds", "", "-PENDING", 0, true},
                 {"fails", "return 30\n", "-PENDING", 30, false},
                 // The library card's adapter fails: the others are rolled back.
                 {"adapterfails", "", "-PENDING -RC -4", 11, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log);
        fs::remove(dir / "stream.out");
        sqlite3_exec(db, "delete from orders", nullptr, nullptr, nullptr);
        compile(c.name, std::string("map \"") + c.name + "\"\n" + c.ending +
                            "input 1 \"In\" file \"in.txt\"\nend\n"
                            "output 1 \"Lib\" TESTLIB \"" + cmd(c.lib) + "\"\n  record $0\nend\n"
                            "output 2 \"Stream\" TESTSTREAM \"stream.out\"\n  record $2\nend\n"
                            "output 3 \"Db\" database \"-DB shop.db -TABLE orders\"\n  record $0\nend\n");
        EXPECT_EQ(run(c.name), c.code);
        const std::vector<Call> got = calls(log);
        if (c.code != 11) {
            ASSERT_EQ(got.size(), 2u);
            EXPECT_EQ(got[1]["pending"], "1") << "the clean-up call";
            EXPECT_EQ(got[1]["rc"], std::to_string(c.code)) << "the map's result decides";
            EXPECT_EQ(got[1]["ctx"], got[0]["gave"]) << "the adapter's context comes back";
            EXPECT_EQ(got[1]["data1"], "1");
        } else {
            EXPECT_EQ(got.size(), 1u) << "a failed call leaves no unit to clean up";
        }
        EXPECT_EQ(readFile(dir / "stream.out"), c.committed ? "bolts\nnuts\n" : "");
        EXPECT_EQ(rows(), c.committed ? "1|bolts\n2|nuts\n" : "");
    }
    sqlite3_close(db);
}

// A GET through a library adapter that leaves a unit of work: the run's
// clean-up commits or rolls it back through the adapter, and the map
// function's temporary card goes with its entry (the leak check sees it).
TEST_F(CardsTest, MapFunctionUnitsOfLibraryAdaptersAreCleanedUpWithTheRun) {
    writeFile(dir / "got.txt", "fetched");
    struct Case {
        const char *name;
        const char *second;  // a second output's rule
        int32_t code;
    } cases[] = {{"getok", "\"done\"", 0}, {"getfails", "run(\"nosuch\")", 30}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log);
        compile(c.name, std::string("map \"") + c.name + "\"\n" +
                            "output 1 \"Out\" file \"out.txt\"\n  record get(\"TESTLIB\", \"" +
                            cmd("-PENDING -FROM " + (dir / "got.txt").string()) + "\")\nend\n"
                            "output 2 \"Then\" file \"then.txt\"\n  record " + c.second + "\nend\n");
        std::string captured;
        EXPECT_EQ(run(std::string(c.name) + " -OE1 -OE2", &captured), c.code);
        if (c.code == 0) {
            EXPECT_EQ(captured.substr(0, 8), "fetched\n");
        }
        const std::vector<Call> got = calls(log);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0]["mapfn"], "1");
        EXPECT_EQ(got[1]["pending"], "1") << "the clean-up of the deferred entry";
        EXPECT_EQ(got[1]["mapfn"], "1");
        EXPECT_EQ(got[1]["option"], "2");
        EXPECT_EQ(got[1]["rc"], std::to_string(c.code));
        EXPECT_EQ(got[1]["ctx"], got[0]["gave"]);
    }
}

// A RUN sub-map's card whose unit belongs to the whole map is committed by
// the outermost map: when the outer map fails, the sub-map's data is rolled
// back although the sub-map itself succeeded.
TEST_F(CardsTest, SubMapUnitsAreHandedToTheOutermostMap) {
    compile("sub", "map \"sub\"\n"
                   "output 1 \"Stream\" TESTSTREAM \"handed.out\"\n  scope map\n  record \"from sub\"\nend\n");
    struct Case {
        const char *name;
        const char *second;  // a second output's rule, after the sub-map ran
        int32_t code;
        const char *file;
    } cases[] = {{"outerok", "\"done\"", 0, "from sub\n"}, {"outerfails", "run(\"nosuch\")", 30, ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "handed.out");
        compile(c.name, std::string("map \"") + c.name + "\"\n" +
                            "output 1 \"Out\" file \"out.txt\"\n  record \"[\" + run(\"sub\") + \"]\"\nend\n"
                            "output 2 \"Then\" file \"then.txt\"\n  record " + c.second + "\nend\n");
        EXPECT_EQ(run(std::string(c.name) + " -OE1 -OE2"), c.code);
        EXPECT_EQ(readFile(dir / "handed.out"), c.file);
    }
}

}  // namespace
