// A map run as the I/O callbacks see it: run record, options, card states,
// echo entries and an I/O table, in a private temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quorio.h"

namespace iotest {

// Builds a run for the I/O callbacks by hand, with no map engine behind it: a run record wired to
// options, card states and echo entries, and an I/O table whose state points back at that record.
// A test makes its scratch directory, then a RunFixture, calls the callbacks through the fixture's
// io, and checks the results in the records or on disk. The destructors free the table and run
// record and delete the directory.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // mkdtemp replaces the X characters in place, so the template must be a writable string
        // and holds the real path after the call.
        std::string tmpl = (std::filesystem::temp_directory_path() / "quorio-XXXXXX").string();
        char *made = mkdtemp(tmpl.data());
        EXPECT_NE(made, nullptr);
        path = tmpl;
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string &name) const { return (path / name).string(); }
};

// A file that cannot be opened reads as an empty string, so existence needs a check of its own.
inline std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

#ifdef MAPC_PROGRAM
// Compiles map source into dir/<name>.kvb with the map compiler, as an
// operator does; the compiled map's path.
inline std::string compileMap(const TempDir &dir, const std::string &source, const std::string &name = "copy") {
    const std::string src = dir.file(name + ".mps");
    writeFile(src, source);
    const std::string out = dir.file(name + ".kvb");
    const char *argv[] = {MAPC_PROGRAM, src.c_str(), "-o", out.c_str(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, MAPC_PROGRAM, nullptr, nullptr, const_cast<char **>(argv), ::environ), 0);
    int st = 0;
    EXPECT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "mapc failed";
    return out;
}
#endif

struct RunFixture {
    MAPSTORUN *run = nullptr;
    RUNOPTIONS opts{};
    std::vector<CARDSTATE> cards;
    std::vector<ECHOENTRY> echoes;
    IOFUNCTABLE *table = nullptr;
    IOSTATE *io = nullptr;

    RunFixture(int inputs, int outputs, int echoCount = 0) : cards(inputs + outputs), echoes(echoCount) {
        // Zeroed memory, so fields not set below start as 0 or null.
        run = static_cast<MAPSTORUN *>(std::calloc(1, sizeof(MAPSTORUN)));
        run->pRunOptions = &opts;
        run->pCardStates = cards.data();
        run->loadOptions.nCards = inputs + outputs;
        run->nInputCards = inputs;
        run->hAudit = -1;
        run->pEchoEntries = echoes.empty() ? nullptr : echoes.data();
        run->nEchoEntries = echoCount;
        for (int i = 0; i < inputs + outputs; ++i) {
            cards[i].bInput = i < inputs;
            // Cards are numbered within their own side: 2 inputs and 1 output get 0, 1 and then 0.
            cards[i].nCard = i < inputs ? i : i - inputs;
        }
        table = InitQuorIO();
        EXPECT_NE(table, nullptr);
        io = table->pIOState;
        io->pRun = run;
        io->pOptions = &opts;
    }
    ~RunFixture() {
        // The table goes first, while the run record and options its state points to still exist.
        FreeQuorIO(&table);
        for (ECHOENTRY &e : echoes)
            if (!e.bBorrowed) std::free(e.pData);
        std::free(run->pAuditMemory);
        std::free(run);
    }
    RunFixture(const RunFixture &) = delete;
    RunFixture &operator=(const RunFixture &) = delete;

    // Handles count from 1, so handle 2 is pSlots[1]; the range is not checked here.
    IOSLOT &slot(int32_t handle) { return io->pSlots[handle - 1]; }
    int32_t write(int32_t h, const std::string &data) {
        return quorWrite(io, h, data.data(), static_cast<uint32_t>(data.size()));
    }
    // Stops at 0 and at an error alike, so a failed read shows up as short data.
    std::string readAll(int32_t h, uint32_t chunk = 7) {
        std::string out;
        char buf[64];
        for (;;) {
            int32_t n = quorRead(io, h, buf, chunk < sizeof buf ? chunk : sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

}  // namespace iotest
