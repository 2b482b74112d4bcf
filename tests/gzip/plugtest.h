/* plugtest.h - helpers of the plug-in library tests: a temporary directory,
   files, outside tools run through the shell, and exit call blocks. */
#ifndef PLUGTEST_H
#define PLUGTEST_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <dlfcn.h>
#include <sys/wait.h>

#include "exitcall.h"

namespace plugtest {

namespace fs = std::filesystem;

/* A fresh directory, removed with everything in it. */
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "plugtest.XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string operator/(const std::string &name) const { return (m_path / name).string(); }
    const fs::path &path() const { return m_path; }

private:
    fs::path m_path;
};

inline std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

/* Single-quoted for the shell. */
inline std::string Quote(const std::string &s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

/* Runs a shell command; its exit status (-1 when it did not exit). */
inline int Shell(const std::string &cmd) {
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

/* Runs a shell command and returns what it wrote to standard output. */
inline std::string ShellOutput(const std::string &cmd, int *status = nullptr) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

/* Text and binary data of a given size, the same on every run. */
inline std::string SampleData(size_t size, unsigned seed = 7) {
    std::string s;
    s.reserve(size);
    std::mt19937 rng(seed);
    static const char *const words[] = {"alpha ", "beta ", "gamma\n", "delta\r\n", "0123456789 ", "\t"};
    while (s.size() < size) {
        if (rng() % 4 == 0) {
            for (int i = 0; i < 64 && s.size() < size; ++i)
                s += static_cast<char>(rng() & 0xFF);
        } else {
            s += words[rng() % 6];
        }
    }
    s.resize(size);
    return s;
}

/* An exit call block as the launcher builds it, with its command kept alive. */
struct Call {
    EXIT_CALL_BLOCK b{};
    std::string command;
    std::string input;

    explicit Call(std::string cmd, std::string data = std::string()) : command(std::move(cmd)), input(std::move(data)) {
        b.dwSize = EXIT_CALL_BLOCK_SIZE;
        b.pszCommand = command.data();
        b.pInput = input.empty() ? nullptr : input.data();
        b.dwInputLen = static_cast<uint32_t>(input.size());
    }
    ~Call() { std::free(b.pResult); }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    std::string result() const { return b.pResult ? std::string(b.pResult, b.dwResultLen) : std::string(); }
    std::string message() const { return std::string(b.szMessage, strnlen(b.szMessage, sizeof b.szMessage)); }
};

/* A library of the build, as the launcher would load it. */
inline std::string BuiltLibrary(const char *name) {
    const char *build = std::getenv("QUOR_BUILD");
    return std::string(build ? build : "build") + "/lib/" + name;
}

/*
 * Reads an adapter library's two configuration tables byte by byte through
 * its exported symbols <prefix>_config and <prefix>_config50.
 */
inline void ExpectAdapterTables(void *lib, const std::string &prefix, bool hasText, int32_t flag, int32_t firstValue,
                                const char *getEntry, const char *putEntry) {
    auto u64 = [](const unsigned char *p) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    };
    auto i32 = [](const unsigned char *p) {
        int32_t v;
        std::memcpy(&v, p, 4);
        return v;
    };
    const auto *cfg = static_cast<const unsigned char *>(dlsym(lib, (prefix + "_config").c_str()));
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(u64(cfg), 160u);
    for (int off = 8; off < 64; off += 8)
        EXPECT_EQ(u64(cfg + off), 0u) << off;
    const char *text = reinterpret_cast<const char *>(u64(cfg + 64));
    if (hasText) {
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "");
    } else {
        EXPECT_EQ(text, nullptr);
    }
    EXPECT_EQ(i32(cfg + 72), 25);
    EXPECT_EQ(i32(cfg + 76), 29);
    for (int off = 80; off < 92; ++off)
        EXPECT_EQ(cfg[off], 0) << off;
    EXPECT_EQ(i32(cfg + 92), flag);
    for (int group : {96, 128}) {
        for (int off = group; off < group + 8; ++off)
            EXPECT_EQ(cfg[off], 0) << off;
        const int32_t values[] = {firstValue, 1, 2, 1, 1, 2};
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(i32(cfg + group + 8 + 4 * i), values[i]) << group << "/" << i;
    }

    const auto *cfg50 = static_cast<const unsigned char *>(dlsym(lib, (prefix + "_config50").c_str()));
    ASSERT_NE(cfg50, nullptr);
    EXPECT_EQ(u64(cfg50), 104u);
    for (int off = 8; off < 104; off += 8) {
        const char *s = reinterpret_cast<const char *>(u64(cfg50 + off));
        ASSERT_NE(s, nullptr) << off;
        EXPECT_STREQ(s, off == 24 ? getEntry : off == 32 ? putEntry : "") << off;
    }
}

} // namespace plugtest

#endif
