// libresolvo: the discovery calls with their texts, each map function with
// and without ZYR_HOME_DIR and with the wrong number of arguments, the
// alias lookup in a resource-registry file, and ConvertToBytes.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "exitcall.h"

namespace fs = std::filesystem;

namespace {

// Holds the library for the whole run and never closes it. RTLD_NOW binds every symbol at load, so
// an unresolved one shows as a null handle here and not as a crash in a later call.
struct Resolvo {
    void *handle = dlopen((std::string(QUOR_BUILD_DIR) + "/lib/libresolvo.so").c_str(), RTLD_NOW);
    // Looks up a function or a variable by its exported name; for a variable, T is a pointer to
    // it. Nothing checks T against the real declaration, so it must be kept in step with the
    // library by hand.
    template <typename T>
    T get(const char *name) const {
        return reinterpret_cast<T>(dlsym(handle, name));
    }
};
// Loaded on first use and shared by all tests, so the library's static buffers keep their contents
// from one test to the next.
const Resolvo &lib() {
    static Resolvo r;
    return r;
}

// One call of a map function: its value, code, message and result type.
struct Call {
    int32_t code;
    std::string value, message;
    int16_t action;
    // Tells a missing result from an empty one, which value alone cannot do.
    bool buffer;
};

// Runs one exported function the way a host would and copies out what it left in the block. before
// is put in nReturnCode first, so a test can see whether the function changed the code or left it
// alone.
Call call(const char *function, std::vector<std::string> args, int32_t before = 1) {
    auto fn = lib().get<LPFN_EXIT_CALL>(function);
    EXPECT_NE(fn, nullptr) << function;
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    // The block is given no argument count, so this null pointer is what marks the end of the
    // list.
    argv.push_back(nullptr);
    EXIT_CALL_BLOCK b;
    std::memset(&b, 0, sizeof b);
    b.dwSize = EXIT_CALL_BLOCK_SIZE;
    b.nReturnCode = before;
    b.pContext = argv.data();
    fn(&b);
    // The result is copied by its stated length before the buffer is released. The caller owns
    // that buffer and returns it with free, which accepts null when there was no result.
    Call c{b.nReturnCode, b.pResult ? std::string(b.pResult, b.dwResultLen) : "", b.szMessage, b.nAction,
           b.pResult != nullptr};
    std::free(b.pResult);
    return c;
}

// ZYR_HOME_DIR set (or unset: nullptr) for the life of the object.
struct HomeSetting {
    std::string saved;
    bool had;
    explicit HomeSetting(const char *value) {
        const char *old = getenv("ZYR_HOME_DIR");
        had = old != nullptr;
        // The old value is copied because the pointer from getenv may not survive the setenv or
        // unsetenv below.
        if (had) saved = old;
        if (value)
            setenv("ZYR_HOME_DIR", value, 1);
        else
            unsetenv("ZYR_HOME_DIR");
    }
    // Runs on a failed ASSERT as well, since that returns from the test, so no later test sees the
    // changed variable.
    ~HomeSetting() {
        if (had)
            setenv("ZYR_HOME_DIR", saved.c_str(), 1);
        else
            unsetenv("ZYR_HOME_DIR");
    }
};

TEST(Resolvo, DiscoveryListsThreeFunctionsWithTheirTexts) {
    ASSERT_NE(lib().handle, nullptr) << dlerror();
    auto count = lib().get<int32_t (*)()>("GetFunctionCount");
    auto name = lib().get<char *(*)(int32_t)>("GetFunctionName");
    auto params = lib().get<int32_t (*)(const char *)>("GetParameterCount");
    auto input = lib().get<int32_t (*)(const char *, int32_t)>("GetInputParameter");
    auto result = lib().get<int32_t (*)(const char *)>("GetReturnType");
    auto desc = lib().get<char *(*)(const char *)>("GetFunctionDesc");
    // The list has three names, yet the calls that take a name also know a fourth,
    // GETRESOURCEFROMID, as the table below shows.
    EXPECT_EQ(count(), 3);
    EXPECT_EQ(*lib().get<int32_t *>("nFunctionIndex"), 3);
    EXPECT_STREQ(name(0), "GETRESOURCEALIAS");
    EXPECT_STREQ(name(2), "GETQKINSTALLDIRECTORY");
    // Index 1 is asked for last on purpose: the invalid index 3 then has GETLOCALE left in the
    // buffer to return.
    EXPECT_STREQ(name(1), "GETLOCALE");
    EXPECT_STREQ(name(3), "GETLOCALE");  // another index leaves the buffer
    // The name is returned in one exported buffer that the next valid call overwrites, so a caller
    // must use or copy it first.
    EXPECT_EQ(name(1), lib().get<char *>("szFunctionName"));

    // -1 stands for an unknown function and also for a parameter the function does not have, so
    // index 2 gives -1 even for those with two parameters.
    struct Case {
        const char *function;
        int32_t parameters, first, second, type;
    } cases[] = {
        {"GETRESOURCEALIAS", 2, 11, 11, 11},
        {"GETRESOURCEFROMID", 2, 11, 11, 11},
        {"GETLOCALE", 0, -1, -1, 11},
        {"GETQKINSTALLDIRECTORY", 0, -1, -1, 11},
        {"getlocale", -1, -1, -1, -1},  // names match with case
        {"NOSUCH", -1, -1, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.function);
        EXPECT_EQ(params(c.function), c.parameters);
        EXPECT_EQ(input(c.function, 0), c.first);
        EXPECT_EQ(input(c.function, 1), c.second);
        EXPECT_EQ(input(c.function, 2), -1);
        EXPECT_EQ(result(c.function), c.type);
    }
    EXPECT_STREQ(desc("GETLOCALE"), "Returns the machine locale.\r\n\r\nSyntax:\r\n\r\n\tGETLOCALE ()\r\n\r\n"
                                    "Meaning:\r\n\r\n\t GETLOCALE()\r\n\r\nReturns a (single-text-item)");
    // An unknown name leaves the description buffer as it was, so this expects the text of the
    // call just before it. Another desc call between the two would break the check.
    EXPECT_STREQ(desc("NOSUCH"), "Returns the machine locale.\r\n\r\nSyntax:\r\n\r\n\tGETLOCALE ()\r\n\r\n"
                                 "Meaning:\r\n\r\n\t GETLOCALE()\r\n\r\nReturns a (single-text-item)");
    EXPECT_STREQ(desc("GETQKINSTALLDIRECTORY"),
                 "Returns NQK install directory.\r\n\r\nSyntax:\r\n\r\n\tGETQKINSTALLDIRECTORY() \r\n\r\nMeaning:\r\n\r\n"
                 "\t GETQKINSTALLDIRECTORY ()\r\n\r\nReturns a (single-text-item)");
    EXPECT_EQ(std::string(desc("GETRESOURCEALIAS")).rfind("Return the resource alias value specified in KRF", 0), 0u);
    EXPECT_EQ(std::string(desc("GETRESOURCEFROMID")).rfind("Returns a string for the specieid ID", 0), 0u);
}

TEST(Resolvo, InstallDirectoryWithAndWithoutTheHome) {
    {
        HomeSetting home("/opt/quor");
        const Call c = call("GETQKINSTALLDIRECTORY", {}, 7);
        // Two slashes are appended to the home directory as it stands. With the variable unset
        // only they remain, which is still a success.
        EXPECT_EQ(c.value, "/opt/quor//");
        EXPECT_EQ(c.code, 7);  // success leaves the caller's code
        EXPECT_EQ(c.action, 11);
    }
    {
        HomeSetting home(nullptr);
        EXPECT_EQ(call("GETQKINSTALLDIRECTORY", {}).value, "//");
    }
    {
        // A home of 300 characters is too long for the result, and the call fails without handing
        // out a buffer.
        HomeSetting home(std::string(300, 'h').c_str());
        const Call c = call("GETQKINSTALLDIRECTORY", {});
        EXPECT_EQ(c.code, -1);
        EXPECT_FALSE(c.buffer);
    }
}

TEST(Resolvo, LocaleAndTheArgumentCountOfEveryFunction) {
    const Call locale = call("GETLOCALE", {}, 5);
    // The locale depends on the machine, so only its presence is checked.
    EXPECT_FALSE(locale.value.empty());
    EXPECT_EQ(locale.code, 5);
    EXPECT_EQ(locale.action, 11);
    struct Case {
        const char *function;
        std::vector<std::string> args;
    } wrong[] = {
        {"GETLOCALE", {"x"}},
        {"GETQKINSTALLDIRECTORY", {"x", "y"}},
        {"GETRESOURCEALIAS", {"only-one"}},
        {"GETRESOURCEALIAS", {}},
    };
    for (const Case &c : wrong) {
        SCOPED_TRACE(c.function);
        // The code starts at 1, so -1 can only have been set by the function. Too many, too few
        // and no arguments are all refused.
        const Call r = call(c.function, c.args);
        EXPECT_EQ(r.code, -1);
        EXPECT_NE(r.message.find("takes"), std::string::npos) << r.message;
        EXPECT_FALSE(r.buffer);
    }
    // GETRESOURCEFROMID does nothing.
    const Call none = call("GETRESOURCEFROMID", {"lib", "12"}, 3);
    EXPECT_EQ(none.code, 3);
    EXPECT_FALSE(none.buffer);
}

TEST(Resolvo, ResourceAliasFromARegistryFile) {
    char tmpl[] = "/tmp/resolvoXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    // The stream is a temporary that is flushed and closed at the end of the statement, so the
    // file is complete before the library reads it. ORDERS refers to INDIR, which makes its lookup
    // expand twice.
    std::ofstream(dir / "good.krf") << "[global]\nINDIR = /data/in\nORDERS = ${INDIR}/orders\nLONG = "
                                    << std::string(255, 'v') << "\n";
    std::ofstream(dir / "bad.krf") << "[global]\nthis line has no equals sign\n";
    const std::string good = (dir / "good.krf").string(), bad = (dir / "bad.krf").string();
    // An unknown alias stays in the text as written. The limit of 259 applies twice, each with its
    // own message: to the text passed in and to the expanded one, where 255 + 4 fits and 255 + 5
    // does not.
    struct Case {
        std::string file, alias;
        int32_t code;
        std::string value, message;
    } cases[] = {
        {good, "${ORDERS}", 1, "/data/in/orders", ""},
        {good, "x ${INDIR} y", 1, "x /data/in y", ""},
        {good, "${UNKNOWN}", 1, "${UNKNOWN}", ""},
        // The value's 259 characters, and one more either side of the call.
        {good, "${LONG}1234", 1, std::string(255, 'v') + "1234", ""},
        {good, "${LONG}12345", -1, "", "The resolved alias text is longer than 259 characters."},
        {good, std::string(259, 't'), 1, std::string(259, 't'), ""},
        {good, std::string(260, 't'), -1, "", "The alias text is longer than 259 characters."},
        {(dir / "missing.krf").string(), "${INDIR}", -1, "", "Unable to load the resource file."},
        {bad, "${INDIR}", -1, "", "Unable to load the resource file."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.alias + " in " + c.file);
        const Call r = call("GETRESOURCEALIAS", {c.file, c.alias});
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(r.message, c.message);
        // The result type is set on failure too.
        EXPECT_EQ(r.action, 11);
    }
    fs::remove_all(dir);
}

TEST(Resolvo, ConvertToBytesGivesTheTextWithoutItsZero) {
    auto convert = lib().get<void (*)(const char *, EXIT_CALL_BLOCK *)>("ConvertToBytes");
    EXIT_CALL_BLOCK b;
    std::memset(&b, 0, sizeof b);
    convert("abc", &b);
    ASSERT_NE(b.pResult, nullptr);
    EXPECT_EQ(b.dwResultLen, 3u);
    EXPECT_EQ(std::string(b.pResult, 3), "abc");
    std::free(b.pResult);
    // The block still holds the freed pointer and the length 3, so it is cleared before the null
    // text is tried.
    std::memset(&b, 0, sizeof b);
    convert(nullptr, &b);
    EXPECT_EQ(b.pResult, nullptr);
    EXPECT_EQ(b.dwResultLen, 0u);
}

}  // namespace
