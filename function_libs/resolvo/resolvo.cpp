// libresolvo - map functions for resource aliases, the locale and the
// install directory (GETRESOURCEALIAS, GETLOCALE, GETQKINSTALLDIRECTORY,
// GETRESOURCEFROMID), with the discovery interface through which design
// tools list the functions, their parameters, result types and help texts.
//
// A map calls a function with call("resolvo->NAME", arguments...): the
// arguments come as a NULL-terminated array of texts at pContext, the value
// goes back through pResult/dwResultLen (malloc'ed, taken over by the
// caller), nAction is set to 11 (text), and a success leaves nReturnCode as
// the caller set it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "exitcall.h"
#include "quorresname.h"
#include "voklicu.h"

#define RESOLVO_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kText = 11;              // the only parameter and result type
constexpr size_t kAliasValue = 260;    // resolved alias value, with its zero
constexpr size_t kInstallDir = 260;    // install directory text, with its zero
constexpr size_t kLargerValue = 1 << 20;  // room that tells a value too long from one unresolved

struct FunctionInfo {
    const char *name;
    int parameters;
    const char *help;
};

const FunctionInfo kFunctions[] = {
    {"GETRESOURCEALIAS", 2,
     "Return the resource alias value specified in KRF (Resource Registry files).\r\n\r\nSyntax:\r\n\r\n"
     "\tGETRESOURCEALIAS (sinlge-text-expression, single-text-expression)\r\n\r\nMeaning:\r\n\r\n"
     "\t GETRESOURCEALIAS (single-text-expression, single-text-expression)\r\n\r\nReturns a (single-text-item)"},
    {"GETLOCALE", 0,
     "Returns the machine locale.\r\n\r\nSyntax:\r\n\r\n\tGETLOCALE ()\r\n\r\nMeaning:\r\n\r\n\t GETLOCALE()\r\n\r\n"
     "Returns a (single-text-item)"},
    {"GETQKINSTALLDIRECTORY", 0,
     "Returns NQK install directory.\r\n\r\nSyntax:\r\n\r\n\tGETQKINSTALLDIRECTORY() \r\n\r\nMeaning:\r\n\r\n"
     "\t GETQKINSTALLDIRECTORY ()\r\n\r\nReturns a (single-text-item)"},
    // Listed by name only: GetFunctionCount and GetFunctionName leave it out.
    {"GETRESOURCEFROMID", 2,
     "Returns a string for the specieid ID using ICU resource libraries. The firsr parametes is the resource "
     "library name followed by the ID number.\r\n\r\nSyntax:\r\n\r\n"
     "\tGETRESOURCEFROMID (sinlge-text-expression, single-number-expression)\r\n\r\nMeaning:\r\n\r\n"
     "\t GETRESOURCEFROMID (single-text-expression, single_number_conversion)\r\n\r\nReturns a (single-text-item)"},
};

const FunctionInfo *find(const char *name) {
    if (!name) return nullptr;
    for (const FunctionInfo &f : kFunctions)
        if (std::strcmp(f.name, name) == 0) return &f;
    return nullptr;
}

void fail(EXIT_CALL_BLOCK *b, const char *text) {
    b->nReturnCode = -1;
    std::snprintf(b->szMessage, sizeof b->szMessage, "%s", text);
}

// The arguments of the call; false (the call failed) when there are not
// exactly `wanted`.
bool arguments(EXIT_CALL_BLOCK *b, const char *function, int wanted, char **&args) {
    args = static_cast<char **>(b->pContext);
    int count = 0;
    while (args && args[count]) ++count;
    if (count == wanted) return true;
    char text[99];
    std::snprintf(text, sizeof text, "%s takes %d argument%s, not %d.", function, wanted, wanted == 1 ? "" : "s",
                  count);
    fail(b, text);
    return false;
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) int32_t nFunctionIndex = 3;  // the functions listed
__attribute__((visibility("default"))) char szFunctionName[256];     // GetFunctionName's answer
__attribute__((visibility("default"))) char szFunctionDesc[2048];    // GetFunctionDesc's answer
}

// ---- the discovery interface --------------------------------------------------

RESOLVO_EXPORT int32_t GetFunctionCount(void) { return nFunctionIndex; }

RESOLVO_EXPORT char *GetFunctionName(int32_t index) {
    if (index >= 0 && index < nFunctionIndex)
        std::snprintf(szFunctionName, sizeof szFunctionName, "%s", kFunctions[index].name);
    return szFunctionName;
}

RESOLVO_EXPORT int32_t GetParameterCount(const char *name) {
    const FunctionInfo *f = find(name);
    return f ? f->parameters : -1;
}

RESOLVO_EXPORT int32_t GetInputParameter(const char *name, int32_t index) {
    const FunctionInfo *f = find(name);
    return f && index >= 0 && index < f->parameters ? kText : -1;
}

RESOLVO_EXPORT int32_t GetReturnType(const char *name) { return find(name) ? kText : -1; }

RESOLVO_EXPORT char *GetFunctionDesc(const char *name) {
    if (const FunctionInfo *f = find(name)) std::snprintf(szFunctionDesc, sizeof szFunctionDesc, "%s", f->help);
    return szFunctionDesc;
}

// ---- the map functions -----------------------------------------------------------

// The text as the call's value: a new buffer of its length, no terminating zero.
RESOLVO_EXPORT void ConvertToBytes(const char *text, EXIT_CALL_BLOCK *b) {
    const size_t n = text ? std::strlen(text) : 0;
    b->pResult = nullptr;
    b->dwResultLen = 0;
    if (n == 0) return;
    b->pResult = static_cast<char *>(std::malloc(n));
    if (!b->pResult) {
        fail(b, "Memory allocation failed in Alternate");
        return;
    }
    std::memcpy(b->pResult, text, n);
    b->dwResultLen = static_cast<uint32_t>(n);
}

// GETRESOURCEALIAS(resource-registry file, alias text): the alias text
// resolved through the file's aliases.
RESOLVO_EXPORT void GETRESOURCEALIAS(EXIT_CALL_BLOCK *b) {
    if (!b) return;
    b->nAction = kText;
    char **args = nullptr;
    if (!arguments(b, "GETRESOURCEALIAS", 2, args)) return;
    // The value has room for 259 characters: a longer text would come back
    // cut, so it is refused.
    if (std::strlen(args[1]) >= kAliasValue) {
        fail(b, "The alias text is longer than 259 characters.");
        return;
    }
    unsigned short error = 0;
    RESALIASTABLE *table = LoadResourceNameAliases(args[0], 3, &error, 0);
    if (!table || error) {
        if (table) FreeResourceAliasTable(table);
        fail(b, "Unable to load the resource file.");
        return;
    }
    char value[kAliasValue] = "";
    unsigned short kind = 0;
    int failed = 0;
    ResolveCommandLineAlias(table, nullptr, args[1], value, nullptr, static_cast<int>(sizeof value), &kind, &failed,
                            nullptr);
    // A resolution that fails leaves the text as it was, which is right for
    // an alias the file does not name; one that failed only for want of room
    // resolves in a larger buffer, and its value would be the unresolved text.
    if (failed) {
        std::string larger(kLargerValue, '\0');
        int again = 0;
        ResolveCommandLineAlias(table, nullptr, args[1], larger.data(), nullptr, static_cast<int>(larger.size()), &kind,
                                &again, nullptr);
        if (!again) {
            FreeResourceAliasTable(table);
            fail(b, "The resolved alias text is longer than 259 characters.");
            return;
        }
    }
    ConvertToBytes(value, b);
    FreeResourceAliasTable(table);
}

RESOLVO_EXPORT void GETLOCALE(EXIT_CALL_BLOCK *b) {
    if (!b) return;
    b->nAction = kText;
    char **args = nullptr;
    if (!arguments(b, "GETLOCALE", 0, args)) return;
    ConvertToBytes(voklICU_getDefaultLocale(), b);
}

// The installation directory (ZYR_HOME_DIR, nothing when unset) and "//".
RESOLVO_EXPORT void GETQKINSTALLDIRECTORY(EXIT_CALL_BLOCK *b) {
    if (!b) return;
    b->nAction = kText;
    char **args = nullptr;
    if (!arguments(b, "GETQKINSTALLDIRECTORY", 0, args)) return;
    const char *home = std::getenv("ZYR_HOME_DIR");
    char text[kInstallDir];
    const int n = std::snprintf(text, sizeof text, "%s//", home ? home : "");
    if (n < 0 || static_cast<size_t>(n) >= sizeof text) {
        fail(b, "ZYR_HOME_DIR is longer than 257 characters.");
        return;
    }
    ConvertToBytes(text, b);
}

// Listed with a help text, no action: the block is left as it is.
RESOLVO_EXPORT void GETRESOURCEFROMID(EXIT_CALL_BLOCK *) {}
