// Shared set-up of the map-run tests: a home and a temporary directory of
// the test program's own (the map-run environment reads them once), compiled
// maps in a private directory, and the RUNOPTIONS of a parse.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "../common/ipckeys.h"
#include "lnchlog.h"
#include "quorrun.h"
#include "vornmap.h"

namespace maprun {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const fs::path &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// Waits until pred holds, at most `limit`; false when it never did.
template <typename Pred>
bool waitUntil(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A copy map: input 1 file "in.txt", output 1 file "out.txt", one output
// record per input record.
inline const char *kCopyMap =
    "map \"copy\"\n"
    "input 1 \"In\" file \"in.txt\"\n"
    "end\n"
    "output 1 \"Out\" file \"out.txt\"\n"
    "  record \"got:\" + $0\n"
    "end\n";

// Two inputs and one output.
inline const char *kTwoMap =
    "map \"two\"\n"
    "input 1 \"First\" file \"a.txt\"\n"
    "end\n"
    "input 2 \"Second\" database \"-DB orders\"\n"
    "end\n"
    "output 1 \"Joined\" file \"joined.txt\"\n"
    "  record $1.0 + \"/\" + $2.0\n"
    "end\n";

// A home and temporary directory of the test program's own, set before the
// map-run environment reads them (register it once per program); the
// temporary directory's System V keys are reserved for the program.
struct MapRunEnvironment : ::testing::Environment {
    fs::path root;
    std::unique_ptr<quortest::KeyedDir> tmp;
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "maprunenv-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        fs::create_directories(root / "home");
        tmp = std::make_unique<quortest::KeyedDir>((root / "tmp-XXXXXX").string());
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

// A private directory holding compiled maps; the process works in it.
struct MapDir {
    fs::path dir;
    fs::path previous;
    MapDir() {
        std::string tmpl = (fs::temp_directory_path() / "maprun-XXXXXX").string();
        EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        previous = fs::current_path();
        fs::current_path(dir);
    }
    ~MapDir() {
        std::error_code ec;
        fs::current_path(previous, ec);
        fs::remove_all(dir, ec);
    }
    fs::path compile(const std::string &name, const std::string &source) const {
        std::string image, error;
        EXPECT_TRUE(vorn::CompileSource(source, image, error)) << error;
        fs::path out = dir / (name + ".kvb");
        writeFile(out, image);
        return out;
    }
};

// A zeroed RUNOPTIONS with its zeroed console block.
struct Options {
    RUNOPTIONS o;
    RUNMAPINSTANCE console;
    Options() { InitRunOptions(&o, &console, 0); }
    ~Options() { FreeMapRecords(&o); }
    int parse(const std::string &text, int inFile = 0) {
        buffer = text;
        ParseArgs(buffer.data(), &o, inFile);
        return o.bParseError ? o.wParseError : 0;
    }
    MAPSTORUN &map(int i = 0) { return o.pMaps[i]; }
    std::string buffer;
};

}  // namespace maprun
