// Shared pieces of the exit tests: the test exit libraries and the reports
// of their loading and unloading, blocks; files and compiled maps come from
// the map-run tests' fixture.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../maprun/maprunfixture.h"
#include "exitcall.h"

namespace exits {

namespace fs = std::filesystem;
using maprun::readFile;
using maprun::writeFile;

// The test exit libraries: tag "A" and "B".
inline std::string testLib(const char *tag) {
    return std::string(QUOR_TEST_LIB_DIR) + "/libquortex" + static_cast<char>(std::tolower(tag[0])) + ".so";
}

// Loads and unloads of each test library seen by this program.
struct LibraryEvents {
    std::atomic<int> loads[2] = {0, 0};
    std::atomic<int> unloads[2] = {0, 0};
    int load(const char *tag) const { return loads[tag[0] - 'A'].load(); }
    int unload(const char *tag) const { return unloads[tag[0] - 'A'].load(); }
};
LibraryEvents &libraryEvents();

// A zeroed block with its size.
struct Block : EXIT_CALL_BLOCK {
    Block() {
        std::memset(static_cast<EXIT_CALL_BLOCK *>(this), 0, sizeof(EXIT_CALL_BLOCK));
        dwSize = EXIT_CALL_BLOCK_SIZE;
    }
    ~Block() { std::free(pResult); }
    std::string result() const { return pResult ? std::string(pResult, dwResultLen) : std::string(); }
};

// A fresh directory, removed with everything in it.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "exits-XXXXXX").string();
        EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

}  // namespace exits
