// Every map function of the exit procedure from a compiled map run through
// RunMap: EXIT of a library and of a program, library functions of the
// home's function_libs, GET and PUT on files and through an adapter,
// DBQUERY and DBLOOKUP through the resource manager on a SQLite database,
// the external parsers, and the test libraries bound once across concurrent
// runs.
#include <sys/stat.h>

#include <mutex>
#include <thread>
#include <vector>

#include "../common/ipckeys.h"
#include "exitfixture.h"
#include "quorexlib.h"
#include "quorrun.h"
#include <sqlite3.h>

extern volatile int gnStopLauncher;  // the launcher's stop, which ends runs

using namespace exits;

namespace {

// A home of the program's own, with the test libraries, the resource library
// and a library that is not there in its function_libs.
struct ExitEnvironment : ::testing::Environment {
    fs::path root;
    std::unique_ptr<quortest::KeyedDir> tmp;  // its System V keys reserved for this program
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "exitsenv-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        fs::create_directories(root / "home/function_libs");
        tmp = std::make_unique<quortest::KeyedDir>((root / "tmp-XXXXXX").string());
        fs::create_symlink(testLib("A"), root / "home/function_libs/libquortexa.so");
        fs::create_symlink(testLib("B"), root / "home/function_libs/libquortexb.so");
        fs::create_symlink(fs::path(QUOR_BUILD_DIR) / "lib/libresolvo.so", root / "home/function_libs/libresolvo.so");
        setenv("ZYR_HOME_DIR", (root / "home").c_str(), 1);
        setenv("ZYR_TMP_DIR", tmp->path().c_str(), 1);
        for (const char *v : {"ZYR_DEBUG", "QUOR_DEBUG", "ZYR_FILE_LOCKING", "QUOR_FILE_LOCKING"}) unsetenv(v);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
        tmp.reset();
    }
};
[[maybe_unused]] auto *const gEnvironment = ::testing::AddGlobalTestEnvironment(new ExitEnvironment);

struct Answer {
    int32_t code;
    std::string value;
};

struct MapFunctions : ::testing::Test {
    maprun::MapDir maps;
    void SetUp() override {
        ASSERT_EQ(quorNewInitAPI(1), 0);
        nInterval = bHasInterval = 0;
        bQuorCCAbort = 0;
    }
    // Runs a map whose one output record is `rule`; the RUN answer.
    Answer run(const std::string &name, const std::string &rule) {
        maps.compile(name, "map \"" + name + "\"\noutput 1 \"Out\" file \"out.txt\"\n  record " + rule + "\nend\n");
        Block b;
        std::string text = name + " -OE1";
        b.pInput = text.data();
        b.dwInputLen = static_cast<uint32_t>(text.size());
        RunMap(&b);
        return {b.nReturnCode, b.result()};
    }
    static std::string quoted(const std::string &s) { return "\"" + s + "\""; }
    // One map per case, named name; a case that succeeds gives its value.
    struct Case {
        const char *what;
        std::string rule;
        int32_t code;
        std::string value;
    };
    void expectAnswers(const char *name, const std::vector<Case> &cases) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            const Answer a = run(name, c.rule);
            EXPECT_EQ(a.code, c.code) << a.value;
            if (c.code == 0) {
                EXPECT_EQ(a.value, c.value);
            }
        }
    }
};

TEST_F(MapFunctions, ExitsOfLibrariesAndPrograms) {
    const fs::path touched = maps.dir / "p";
    expectAnswers("ex", {
        {"library", "exit(" + quoted(testLib("A")) + ", \"TestUpper\", \"abc\")", 0, "A:ABC\n"},
        {"library failure", "exit(" + quoted(testLib("B")) + ", \"TestFail\", \"x\")", 30, ""},
        // (a library whose function is missing stays loaded: not a test library)
        {"no such function", "exit(" + quoted(std::string(QUOR_BUILD_DIR) + "/lib/libcodexa.so") + ", \"Nothing\", \"x\")", 30, ""},
        {"function name refused", "exit(" + quoted(testLib("A")) + ", \"TestUpper;x\", \"x\")", 30, ""},
        {"program", "exit(\"/bin/echo\", \"x\", \"; touch " + touched.string() + "\")", 0,
         "x ; touch " + touched.string() + "\n\n"},
        {"program on its data", "exit(\"/usr/bin/basename\", \"-s .pdf\", \"/in/order 7.pdf\")", 0, "order 7\n\n"},
        {"failing program", "exit(\"/bin/false\", \"\", \"\")", 30, ""},
    });
    EXPECT_FALSE(fs::exists(touched));
}

// A stop ends a program exit still running after its grace, and the run
// ends as stopped (1), never as failed (30) because its program was ended:
// the program's end and the map's status read one clock, also for a stop
// whose grace nobody began yet (the launcher begins it where the stop is
// asked; the first look begins it otherwise).
TEST_F(MapFunctions, ProgramsEndedByTheStopEndTheirRunsAsStopped) {
    const int grace = gnStopGraceSeconds;
    gnStopGraceSeconds = 1;
    gnStopLauncher = 1;
    // (One case only: the stop's grace, once begun, stays begun in this
    // process, and a later run would be stopped before its program.)
    const Answer a = run("st", "exit(\"/bin/sleep\", \"6011\", \"\")");
    EXPECT_EQ(a.code, 1) << a.value;
    gnStopLauncher = 0;
    gnStopGraceSeconds = grace;
}

TEST_F(MapFunctions, LibraryFunctionsOfTheHome) {
    expectAnswers("lf", {
        {"arguments and data", "call(\"quortexa->TestArgs\", \"p\", \"q\")", 0, "p/q#1\n"},
        {"resource library", "call(\"resolvo->GETQKINSTALLDIRECTORY\")", 0,
         std::string(getenv("ZYR_HOME_DIR")) + "//\n"},
        {"wrong argument count", "call(\"resolvo->GETLOCALE\", \"extra\")", 30, ""},
        {"failing function", "call(\"quortexb->TestFail\")", 30, ""},
        {"library not installed", "call(\"absent->TestUpper\")", 30, ""},
        {"path in the short name", "call(\"../../tmp/x->TestUpper\")", 30, ""},
        {"no function", "call(\"quortexa\")", 30, ""},
    });
}

// The exit procedure called as the engine calls it: a library function
// while no home is set is refused with its reason, and is not looked for.
TEST_F(MapFunctions, NoFunctionLibraryWithoutAHome) {
    const std::string home = getenv("ZYR_HOME_DIR");
    for (const char *value : {"", static_cast<const char *>(nullptr)}) {
        if (value)
            setenv("ZYR_HOME_DIR", value, 1);
        else
            unsetenv("ZYR_HOME_DIR");
        std::string first = "quortexa->TestUpper";
        first.resize(first.size() + 256, '\0');
        Block b;
        EXPECT_EQ(QuorExitProc(nullptr, EXIT_KIND_LIBRARY, first.data(), nullptr, &b), 0);
        EXPECT_EQ(b.nReturnCode, EXIT_RC_NOT_FOUND);
        EXPECT_STREQ(b.szMessage, "Function library refused: ZYR_HOME_DIR is not set");
    }
    setenv("ZYR_HOME_DIR", home.c_str(), 1);
}

TEST_F(MapFunctions, GetAndPutOfFiles) {
    // PUT replaces the file whole and GET reads it back; a relative name is
    // the map directory's.
    writeFile(maps.dir / "data.txt", "old");
    const Answer a = run("gp", "put(\"FILE\", \"data.txt\", \"new data\") + \"/\" + get(\"\", \"data.txt\")");
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.value, "/new data\n");
    EXPECT_EQ(readFile(maps.dir / "data.txt"), "new data");
    const mode_t mask = umask(022);
    umask(mask);
    EXPECT_EQ(fs::status(maps.dir / "data.txt").permissions(), static_cast<fs::perms>(0666 & ~mask));
    for (const auto &e : fs::directory_iterator(maps.dir))
        EXPECT_EQ(e.path().filename().string().find("data.txt."), std::string::npos) << e.path();

    writeFile(maps.dir / "empty.txt", "");
    EXPECT_EQ(run("ge", "\"[\" + get(\"FILE\", \"empty.txt\") + \"]\"").value, "[]\n");
    expectAnswers("gf", {
        {"missing file", "get(\"FILE\", \"missing.txt\")", 30, ""},
        {"directory", "get(\"FILE\", \"/tmp\")", 30, ""},
        {"device", "get(\"FILE\", \"/dev/zero\")", 30, ""},
        {"name too long", "get(\"FILE\", \"" + std::string(300, 'n') + "\")", 30, ""},
        {"no such directory", "put(\"FILE\", \"nodir/x.txt\", \"x\")", 30, ""},
        {"unknown adapter", "get(\"NOSUCH\", \"x\")", 30, ""},
    });
}

TEST_F(MapFunctions, GetAndPutThroughALibraryAdapter) {
    const std::string gz = (maps.dir / "x.gz").string();
    const std::string file = "\"-FILE \\\"" + gz + "\\\"\"";  // "-FILE \"<gz>\"": the name holds a '-'
    const Answer a = run("gz", "put(\"GZIP\", " + file + ", \"zipped data\") + get(\"GZIP\", " + file + ")");
    EXPECT_EQ(a.code, 0) << a.value;
    EXPECT_EQ(a.value, "zipped data\n");
    ASSERT_TRUE(fs::exists(gz));
    const std::string raw = readFile(gz);
    EXPECT_EQ(raw.substr(0, 2), std::string("\x1f\x8b"));
}

// DBQUERY and DBLOOKUP reach the database adapter through the resource
// manager; what a query writes is committed with a run that succeeds and
// rolled back with one that fails.
TEST_F(MapFunctions, DatabaseQueriesAndLookups) {
    const std::string db = (maps.dir / "shop.db").string();
    sqlite3 *h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, "create table cust(id integer, name text); insert into cust values (1, 'ann'), (2, 'bob');",
                           nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
    expectAnswers("db", {
        {"lookup", "dblookup(\"select name from cust where id = ?\", \"-DB shop.db\", \"2\")", 0, "bob\n"},
        {"lookup of nothing", "\"[\" + dblookup(\"select name from cust where id = 9\", \"-DB shop.db\") + \"]\"", 0,
         "[]\n"},
        {"query", "dbquery(\"select id, name from cust order by id\", \"-DB shop.db\")", 0, "1|ann\n2|bob\n\n"},
        {"no such table", "dbquery(\"select * from nothing\", \"-DB shop.db\")", 30, ""},
        {"no such database", "dbquery(\"select 1\", \"-DB absent.db\")", 30, ""},
    });
    const std::string insert = "dbquery(\"insert into cust values (3, ?)\", \"-DB shop.db\", \"cy\")";
    // The run fails after the insert: the row goes again.
    EXPECT_EQ(run("fails", insert + " + exit(" + quoted(testLib("B")) + ", \"TestFail\", \"x\")").code, 30);
    EXPECT_EQ(run("count1", "dblookup(\"select count(*) from cust\", \"-DB shop.db\")").value, "2\n");
    EXPECT_EQ(run("writes", insert).code, 0);
    EXPECT_EQ(run("count2", "dblookup(\"select name from cust where id = 3\", \"-DB shop.db\")").value, "cy\n");
}

TEST_F(MapFunctions, ExternalParsers) {
    expectAnswers("xp", {
        {"well-formed", "\"[\" + parse(\"1\", \"<a x='1'><b/>t &amp; u</a>\") + \"]\"", 0, "[]\n"},
        {"not well-formed", "parse(\"1\", \"<a><b></a>\")", 0, "line 1: </a> closes <b>\n"},
        {"another library", "parse(\"15\", \"<a>\")", 0, "line 1: <a> is not closed\n"},
        {"answer trimmed", "\"[\" + parse(\"6\", \"x\") + \"]\"", 0, "[XML 1.0]\n"},
        {"no data", "parse(\"1\", \"\")", 30, ""},
        {"row out of range", "parse(\"19\", \"<a/>\")", 30, ""},
    });
}

TEST_F(MapFunctions, SixteenConcurrentRunsBindEachTestLibraryOnce) {
    FreeLibExit();  // a table of its own: each library is loaded anew
    InitLibExit();
    const int loadsA = libraryEvents().load("A"), loadsB = libraryEvents().load("B");
    maps.compile("both", "map \"both\"\noutput 1 \"Out\" file \"out.txt\"\n  record exit(" + quoted(testLib("A")) +
                             ", \"TestUpper\", \"a\") + call(\"quortexb->TestUpper\", \"b\")\nend\n");
    std::atomic<int> wrong{0};
    std::mutex firstLock;
    std::string first;
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                Block b;
                std::string text = "both -WM -OE1";  // work files in memory: the runs share no file
                b.pInput = text.data();
                b.dwInputLen = static_cast<uint32_t>(text.size());
                RunMap(&b);
                if (b.nReturnCode != 0 || b.result() != "A:AB:B\n") {
                    if (++wrong == 1) {
                        std::lock_guard<std::mutex> g(firstLock);
                        first = std::to_string(b.nReturnCode) + " [" + b.result() + "] " + b.szMessage;
                    }
                }
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0) << "the first: " << first;
    EXPECT_EQ(libraryEvents().load("A"), loadsA + 1);
    EXPECT_EQ(libraryEvents().load("B"), loadsB + 1);
    EXPECT_EQ(nExitCnt, 2);
}

}  // namespace
