// The exit-library table: one open per library, shared handles, names that
// do not fit, failures tried again, concurrent binding, the release at exit
// after the last map, and the adapter libraries named by the adapter table.
#include <dlfcn.h>

#include <chrono>
#include <thread>
#include <vector>

#include "exitfixture.h"
#include "lnchstat.h"
#include "quoradpt.h"
#include "quorexlib.h"

using namespace exits;

exits::LibraryEvents &exits::libraryEvents() {
    static LibraryEvents events;
    return events;
}

// Called by the test libraries when they are loaded (1) and unloaded (0).
extern "C" __attribute__((visibility("default"))) void quorTestExitEvent(const char *tag, int loaded) {
    auto &e = libraryEvents();
    (loaded ? e.loads : e.unloads)[tag[0] - 'A']++;
}

namespace {

struct ExitTable : ::testing::Test {
    void SetUp() override { InitLibExit(); }
    void TearDown() override { FreeLibExit(); }
};

std::string call(LPFN_EXIT_CALL fn, const std::string &data) {
    Block b;
    std::string in = data;
    b.pInput = in.data();
    b.dwInputLen = static_cast<uint32_t>(in.size());
    fn(&b);
    return b.result();
}

TEST_F(ExitTable, ALibraryIsOpenedOnceSharedByItsFunctionsAndClosedOnce) {
    const std::string lib = testLib("A");
    const int before = libraryEvents().load("A");
    EXPECT_EQ(FindExit(lib.c_str(), "TestUpper"), 0);
    EXPECT_EQ(FindExit(lib.c_str(), "TestFail"), 1);
    EXPECT_EQ(FindExit(lib.c_str(), "TestUpper"), 0);  // bound once
    ASSERT_EQ(nExitCnt, 2);
    EXPECT_EQ(pExit[0].bShared, 0);
    EXPECT_EQ(pExit[1].bShared, 1);
    EXPECT_EQ(pExit[0].hLibrary, pExit[1].hLibrary);
    EXPECT_EQ(libraryEvents().load("A"), before + 1);
    EXPECT_EQ(call(ExitFunctionAt(0), "abc"), "A:ABC");
    EXPECT_EQ(ExitFunctionAt(2), nullptr);
    EXPECT_EQ(GetExitFunction(lib.c_str(), "TestUpper"), reinterpret_cast<void *>(ExitFunctionAt(0)));

    // At exit the library is closed once: it really goes.
    const int unloads = libraryEvents().unload("A");
    FreeLibExit();
    EXPECT_EQ(nExitCnt, 0);
    EXPECT_EQ(pExit, nullptr);
    EXPECT_EQ(libraryEvents().unload("A"), unloads + 1);
    EXPECT_EQ(dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(ExitTable, WhatCannotBeBoundLeavesTheTableAsItWasAndIsTriedAgain) {
    TempDir dir;
    const std::string later = (dir.path / "libquorlater.so").string();
    const std::string lib = testLib("B");
    const std::string longLib = "/" + std::string(EXIT_LIBRARY_LEN - 1, 'l');
    const std::string longFn(EXIT_FUNCTION_LEN, 'f');
    struct Case {
        std::string library, function;
    } refused[] = {
        {later, "TestUpper"},           // no such library (yet)
        {std::string(QUOR_BUILD_DIR) + "/lib/libcodexa.so", "NoSuchFunction"},  // not exported
        {longLib, "TestUpper"},         // 260 characters: does not fit
        {lib, longFn},                  // 40 characters: does not fit
        {lib, "Test\nUpper"},           // a control character
        {"", "TestUpper"},
    };
    for (const Case &c : refused) {
        EXPECT_EQ(FindExit(c.library.c_str(), c.function.c_str()), -1) << c.library << " " << c.function;
        EXPECT_EQ(GetExitFunction(c.library.c_str(), c.function.c_str()), nullptr);
    }
    EXPECT_EQ(nExitCnt, 0);

    // Once the library is there, the next request binds it.
    fs::create_symlink(testLib("A"), later);
    EXPECT_EQ(FindExit(later.c_str(), "TestUpper"), 0);
    EXPECT_EQ(call(ExitFunctionAt(0), "x"), "A:X");
}

TEST_F(ExitTable, ConcurrentCallersBindEachPairOnce) {
    const std::string a = testLib("A"), b = testLib("B");
    const int loadsA = libraryEvents().load("A"), loadsB = libraryEvents().load("B");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const std::string &lib = (t + i) % 2 ? a : b;
                LPFN_EXIT_CALL fn = nullptr;
                const int index = FindExitFunction(lib.c_str(), i % 3 ? "TestUpper" : "TestArgs", &fn);
                if (index < 0 || !fn || fn != ExitFunctionAt(index)) ++wrong;
                if (i % 3 && call(fn, "q") != std::string(&lib == &a ? "A" : "B") + ":Q") ++wrong;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(nExitCnt, 4);
    EXPECT_EQ(libraryEvents().load("A"), loadsA + 1);
    EXPECT_EQ(libraryEvents().load("B"), loadsB + 1);
}

TEST_F(ExitTable, TheReleaseAtExitNeverWaitsAndKeepsTheLibrariesWhileAMapRuns) {
    const std::string lib = testLib("B");
    ASSERT_EQ(FindExit(lib.c_str(), "TestUpper"), 0);
    const int unloads = libraryEvents().unload("B");
    DoStat(1, 0, nullptr);  // a map starts (it may be the one that calls exit)
    ASSERT_EQ(GetStatMapsRunning(), 1);
    FreeLibExit();  // returns at once
    EXPECT_EQ(libraryEvents().unload("B"), unloads);
    EXPECT_EQ(nExitCnt, 1);
    DoStat(2, 0, nullptr);  // it ends
    FreeLibExit();
    EXPECT_EQ(libraryEvents().unload("B"), unloads + 1);
    EXPECT_EQ(nExitCnt, 0);
}

// The calls in progress are named while they run, each thread's its own.
TEST_F(ExitTable, LibraryCallsInProgressAreNamedUntilTheyEnd) {
    char text[400];
    const int first = LibraryCallBegin("/h/maps/a.kvb", "/h/function_libs/libx.so", "Slow");
    ASSERT_GE(first, 0);
    std::thread other([] {
        char mine[200];
        EXPECT_EQ(CurrentLibraryCall(mine, sizeof mine), 0);
        const int call = LibraryCallBegin("", "/h/function_libs/liby.so", "Other");
        EXPECT_EQ(CurrentLibraryCall(mine, sizeof mine), 1);
        EXPECT_STREQ(mine, "/h/function_libs/liby.so function Other");
        LibraryCallEnd(call);
    });
    other.join();
    EXPECT_EQ(LibraryCallsInProgress(text, sizeof text), 1);
    EXPECT_STREQ(text, "/h/function_libs/libx.so function Slow (map /h/maps/a.kvb)");
    ASSERT_EQ(CurrentLibraryCall(text, sizeof text), 1);
    EXPECT_STREQ(text, "/h/function_libs/libx.so function Slow (map /h/maps/a.kvb)");
    const int second = LibraryCallBegin("/h/maps/b.kvb", "/h/function_libs/libx.so", "Hang");
    EXPECT_EQ(LibraryCallsInProgress(text, 30), 2);
    EXPECT_STREQ(text, "/h/function_libs/libx.so func");  // cut at its size
    LibraryCallEnd(first);
    LibraryCallEnd(second);
    EXPECT_EQ(LibraryCallsInProgress(text, sizeof text), 0);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(CurrentLibraryCall(text, sizeof text), 0);
}

// The adapter table names libraries by their base name; they load as
// lib<name>.so, and the file adapter's delete function removes a file.
TEST_F(ExitTable, AdapterLibrariesLoadByTheirFileName) {
    struct Case {
        unsigned short type;
        const char *file;
        const char *function;
    } cases[] = {
        {ADPT_FILE, "libq7file.so", "FileDelete"},
        {ADPT_GZIP, "libq7gzip.so", "Get"},
        {ADPT_BASE64, "libcodexa.so", "B64AdapterEntry"},
    };
    for (const Case &c : cases) {
        char file[EXIT_LIBRARY_LEN];
        ASSERT_EQ(AdapterLibraryFile(c.type, file, sizeof file), 1);
        EXPECT_EQ(fs::path(file), fs::path(QUOR_BUILD_DIR) / "lib" / c.file);
        EXPECT_NE(GetExitFunction(file, c.function), nullptr) << file;
    }
    char file[EXIT_LIBRARY_LEN] = "x";
    EXPECT_EQ(AdapterLibraryFile(ADPT_HTTP, file, sizeof file), 0);  // no library
    EXPECT_STREQ(file, "");
    char small[20];
    EXPECT_EQ(AdapterLibraryFile(ADPT_GZIP, small, sizeof small), 0);  // does not fit

    TempDir dir;
    const fs::path victim = dir.path / "in.txt";
    writeFile(victim, "x");
    char q7file[EXIT_LIBRARY_LEN];
    ASSERT_EQ(AdapterLibraryFile(ADPT_FILE, q7file, sizeof q7file), 1);
    auto fileDelete = reinterpret_cast<LPFN_EXIT_CALL>(GetExitFunction(q7file, "FileDelete"));
    ASSERT_NE(fileDelete, nullptr);
    Block b;
    std::string name = victim.string();
    b.pszCommand = name.data();
    fileDelete(&b);
    EXPECT_EQ(b.nReturnCode, 0);
    EXPECT_FALSE(fs::exists(victim));
}

}  // namespace
