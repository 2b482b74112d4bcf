// Resource-name aliases: loading, resolution in place, system sections,
// adapter kinds, masking of secrets, failures and updates.
#include "quorresname.h"

#include "quoradpt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct AliasFile {
    std::string path;
    explicit AliasFile(const std::string& text, const char* tag = "a")
    {
        const char* t = getenv("TMPDIR");
        path = std::string(t && *t ? t : "/tmp") + "/resname_" + std::to_string(getpid()) + "_" + tag + ".cfg";
        write(text);
    }
    void write(const std::string& text) const { std::ofstream(path, std::ios::trunc) << text; }
    ~AliasFile() { unlink(path.c_str()); }
};

const char* kAliases =
    "# directories\n"
    "[global]\n"
    "INDIR = /data/in\n"
    "OUTDIR = ${INDIR}/../out\n"
    "*DBPASS = tiger\n"
    "PROD = dsn=prod;uid=scott;pwd=${DBPASS}\n"
    "LEGACY = server=old;password=hunter2;port=1\n"
    "WEB:HTTP = http://example.invalid/feed\n"
    "LOOP = ${LOOP}\n"
    "[system orders.zpf]\n"
    "INDIR = /orders/in\n";

struct Result {
    int rc;
    std::string out, masked;
    unsigned short kind;
    int failed, resolved;
};

Result resolve(RESALIASTABLE* t, const char* sys, const std::string& text, int size = 260, unsigned short kind = 0)
{
    std::vector<char> buf(static_cast<size_t>(size) + 1, 0), masked(static_cast<size_t>(size), 'x');
    strncpy(buf.data(), text.c_str(), buf.size() - 1);
    Result r{};
    r.kind = kind;
    r.rc = ResolveCommandLineAlias(t, sys, buf.data(), buf.data(), masked.data(), size, &r.kind, &r.failed, &r.resolved);
    r.out = buf.data();
    r.masked = masked.data();
    return r;
}

}  // namespace

TEST(ResourceAliases, ResolvesInPlaceWithMaskedDisplayForm)
{
    AliasFile f(kAliases);
    unsigned short err = 99;
    RESALIASTABLE* t = LoadResourceNameAliases(f.path.c_str(), 3, &err, 1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(err, 0);
    struct {
        const char* sys;
        const char* in;
        int rc;
        const char* out;
        const char* masked;
    } cases[] = {
        {nullptr, "${INDIR}/a.txt", 1, "/data/in/a.txt", "/data/in/a.txt"},
        {nullptr, "${outdir}/b", 1, "/data/in/../out/b", "/data/in/../out/b"},  // names ignore case
        {"/home/sys/orders.zpf", "${INDIR}/a", 1, "/orders/in/a", "/orders/in/a"},
        {"/home/sys/orders.zpf", "${OUTDIR}", 1, "/orders/in/../out", "/orders/in/../out"},
        {nullptr, "-DB ${PROD}", 1, "-DB dsn=prod;uid=scott;pwd=tiger", "-DB dsn=prod;uid=scott;pwd=********"},
        {nullptr, "${LEGACY}", 1, "server=old;password=hunter2;port=1", "server=old;password=********;port=1"},
        {nullptr, "p=${DBPASS}", 1, "p=tiger", "p=********"},
        {nullptr, "plain/name.txt", 0, "plain/name.txt", ""},
        {nullptr, "cost $${INDIR}", 0, "cost ${INDIR}", ""},
    };
    for (const auto& c : cases) {
        Result r = resolve(t, c.sys, c.in);
        EXPECT_EQ(r.rc, c.rc) << c.in;
        EXPECT_EQ(r.out, c.out) << c.in;
        EXPECT_EQ(r.masked, c.masked) << c.in;
        EXPECT_EQ(r.resolved, c.rc == 1) << c.in;
        EXPECT_EQ(r.failed, 0) << c.in;
    }
    // An alias bound to an adapter changes the card kind; others keep it.
    EXPECT_EQ(resolve(t, nullptr, "${WEB}", 260, ADPT_RESOURCE).kind, ADPT_HTTP);
    EXPECT_EQ(resolve(t, nullptr, "${INDIR}", 260, 5).kind, 5);
    FreeResourceAliasTable(t);
}

// The resolved values of every section's secret aliases, for the texts the
// system shows; a secret that cannot be resolved is left out.
TEST(ResourceAliases, SecretValuesAreListedResolved)
{
    AliasFile f("[global]\nHOST = db1\n*PW = tiger\n*BROKEN = ${NOSUCH}\nPLAIN = x\n"
                "[system orders.zpf]\n*KEY = k-${HOST}-${PW}\n");
    unsigned short err = 0;
    RESALIASTABLE* t = LoadResourceNameAliases(f.path.c_str(), 1, &err, 1);
    ASSERT_NE(t, nullptr);
    std::vector<std::string> got;
    const int n = ListResourceSecrets(
        t, [](const char* v, void* c) { static_cast<std::vector<std::string>*>(c)->push_back(v); }, &got);
    EXPECT_EQ(n, 2);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"k-db1-tiger", "tiger"}));
    FreeResourceAliasTable(t);
}

TEST(ResourceAliases, FailuresLeaveTheTextAlone)
{
    AliasFile f(kAliases);
    unsigned short err = 0;
    RESALIASTABLE* t = LoadResourceNameAliases(f.path.c_str(), 1, &err, 0);
    ASSERT_NE(t, nullptr);
    for (const char* in : {"${NOSUCH}/x", "${LOOP}", "${INDIR"}) {
        Result r = resolve(t, nullptr, in);
        EXPECT_EQ(r.rc, -1) << in;
        EXPECT_EQ(r.failed, 1) << in;
        EXPECT_EQ(r.out, in);
        EXPECT_EQ(r.masked, "");
    }
    Result tooLong = resolve(t, nullptr, "${OUTDIR}", 10);  // does not fit
    EXPECT_EQ(tooLong.rc, -1);
    EXPECT_EQ(tooLong.out, "${OUTDIR}");
    // Without a table nothing is resolved.
    Result none = resolve(nullptr, nullptr, "${INDIR}");
    EXPECT_EQ(none.rc, 0);
    EXPECT_EQ(none.out, "${INDIR}");
    FreeResourceAliasTable(t);
}

// Aliases that each name the next one several times: ten times over 17
// levels is 10^17 references, or a result that long.  Either way the
// resolution fails at once instead of running for ever; a modest fan-out
// still resolves.
TEST(ResourceAliases, MultiplyingReferencesFailAtOnce)
{
    auto chain = [](const char* last, int fanOut) {
        std::string text;
        for (int i = 0; i < 17; ++i) {
            text += "N" + std::to_string(i) + " = ";
            for (int k = 0; k < fanOut; ++k)
                text += "${N" + std::to_string(i + 1) + "}";
            text += "\n";
        }
        return text + "N17 = " + last + "\n";
    };
    struct {
        const char* last;
        int fanOut;
        const char* in;
        int rc;
        size_t length;
    } cases[] = {
        {"x", 10, "${N1}", -1, 5},     // far too long a result
        {"", 10, "${N1}", -1, 5},      // empty values: nothing grows but the work
        {"", 2, "${N8}", 1, 0},        // 1022 references
        {"ab", 2, "${N12}", 1, 64},    // 32 copies
    };
    for (const auto& c : cases) {
        AliasFile f(chain(c.last, c.fanOut), "fan");
        unsigned short err = 0;
        RESALIASTABLE* t = LoadResourceNameAliases(f.path.c_str(), 3, &err, 0);
        ASSERT_NE(t, nullptr);
        Result r = resolve(t, nullptr, c.in);
        EXPECT_EQ(r.rc, c.rc) << c.in << " " << c.last;
        EXPECT_EQ(r.out.size(), c.length) << c.in << " " << c.last;
        FreeResourceAliasTable(t);
    }
}

TEST(ResourceAliases, LoadErrorsAndUpdates)
{
    unsigned short err = 0;
    EXPECT_EQ(LoadResourceNameAliases("/nonexistent/aliases.cfg", 1, &err, 0), nullptr);
    EXPECT_EQ(err, RESALIAS_ERR_FILE);

    AliasFile bad("A = 1\nthis line is wrong\n[weird]\nB = 2\n", "bad");
    EXPECT_EQ(LoadResourceNameAliases(bad.path.c_str(), 3, &err, 0), nullptr);  // strict
    EXPECT_EQ(err, RESALIAS_ERR_SYNTAX);
    RESALIASTABLE* lax = LoadResourceNameAliases(bad.path.c_str(), 1, &err, 0);
    ASSERT_NE(lax, nullptr);
    EXPECT_EQ(err, RESALIAS_ERR_SYNTAX);
    EXPECT_EQ(resolve(lax, nullptr, "${A}").out, "1");
    EXPECT_EQ(resolve(lax, nullptr, "${B}").rc, -1);  // its section was refused
    FreeResourceAliasTable(lax);

    AliasFile f("X = one\n", "upd");
    RESALIASTABLE* t = LoadResourceNameAliases(f.path.c_str(), 3, &err, 1);
    ASSERT_NE(t, nullptr);
    // Readers go on while the table is updated.
    std::thread reader([t] {
        for (int i = 0; i < 2000; ++i) {
            Result r = resolve(t, nullptr, "${X}");
            ASSERT_TRUE(r.out == "one" || r.out == "two") << r.out;
        }
    });
    f.write("X = two\n");
    EXPECT_EQ(UpdateResourceAliasTable(t, nullptr, &err), 0);
    reader.join();
    EXPECT_EQ(resolve(t, nullptr, "${X}").out, "two");
    f.write("X = three\nbroken\n");
    EXPECT_EQ(UpdateResourceAliasTable(t, nullptr, &err), RESALIAS_ERR_SYNTAX);
    EXPECT_EQ(resolve(t, nullptr, "${X}").out, "two");  // the old contents stay
    FreeResourceAliasTable(t);
}

// Only a regular file is loaded: a FIFO in its place is refused at once
// (before, the load waited for a writer, and then read nothing as a valid
// empty table), and so are a device and a directory.
TEST(ResourceAliases, AFileThatIsNoRegularFileIsRefusedAtOnce)
{
    const char* t = getenv("TMPDIR");
    const std::string base = std::string(t && *t ? t : "/tmp") + "/resname_" + std::to_string(getpid());
    const std::string fifo = base + "_fifo.cfg", dir = base + "_dir.cfg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // A writer that comes only while a load waits, so that a load that
    // blocks on the FIFO ends (and fails the test) instead of hanging it.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!done) {
            const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                close(fd);
                return;
            }
            usleep(10 * 1000);
        }
    });
    for (const std::string& path : {fifo, std::string("/dev/null"), dir}) {
        unsigned short err = 0;
        EXPECT_EQ(LoadResourceNameAliases(path.c_str(), 1, &err, 0), nullptr) << path;
        EXPECT_EQ(err, RESALIAS_ERR_FILE) << path;
    }
    done = true;
    writer.join();
    unlink(fifo.c_str());
    rmdir(dir.c_str());
}
