// quoradpt - the adapter table.
#include "quoradpt.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Answers questions about adapter types from one constant table, gAdapters. The type number is the
// key for texts and conditions, and a name search goes the other way, from text to type. A null
// text in a row means the adapter has no such text, which GetAdptString reports as 0. Nothing here
// changes after start-up, so the calls need no order and share no mutable state.
struct AdapterRow {
    unsigned short wType;
    const char* pszName;
    const char* pszShort;
    const char* pszLibrary;   // nullptr: no library
    const char* pszInput;
    const char* pszOutput;
    bool bResourceManaged;    // condition 6
    bool bKeepAcrossBursts;   // condition 7
    bool bWildcardText;       // condition 8
};

const AdapterRow gAdapters[] = {
    {ADPT_FILE, "File", "FILE", "q7file", "FileGet", "FilePut", false, false, false},
    {ADPT_DATABASE, "Database", "DB", nullptr, nullptr, nullptr, true, false, false},
    {ADPT_APPLICATION, "Application", "APP", nullptr, nullptr, nullptr, false, false, false},
    {ADPT_RESOURCE, "Resource Name Adapter", "RES", nullptr, nullptr, nullptr, false, false, false},
    {ADPT_HTTP, "HTTP Adapter", "HTTP", nullptr, nullptr, nullptr, true, false, false},
    {ADPT_GZIP, "Compression Adapter", "GZIP", "q7gzip", "Get", "Put", false, false, false},
    {ADPT_BASE64, "Base64 Adapter", "BASE64", "codexa", "B64AdapterEntry", "B64AdapterEntry", false, false, false},
    {ADPT_MEMORY, "Memory Adapter", "MEMORY", nullptr, nullptr, nullptr, false, false, false},
    {ADPT_TESTSTREAM, "Test Stream Adapter", "TESTSTREAM", nullptr, nullptr, nullptr, true, true, true},
    {ADPT_TESTLIB, "Test Library Adapter", "TESTLIB", "quortestadpt", "TestGet", "TestPut", false, false, false},
};

const AdapterRow* findRow(unsigned short type)
{
    // A linear scan is enough for so short a table. The first matching row wins, so a type should
    // stand in it once.
    for (const AdapterRow& r : gAdapters)
        if (r.wType == type)
            return &r;
    return nullptr;
}

}  // namespace

extern "C" int GetAdptString(char* out, unsigned short type, int what, int size, int* pLength)
{
    // Both outputs are emptied before the lookup, so a return of 0 after this point leaves no
    // stale text or length behind.
    if (pLength)
        *pLength = 0;
    if (!out || size <= 0)
        return 0;
    out[0] = 0;
    const AdapterRow* r = findRow(type);
    if (!r)
        return 0;
    const char* text = nullptr;
    switch (what) {
    case ADPT_STR_NAME: text = r->pszName; break;
    case ADPT_STR_SHORTNAME: text = r->pszShort; break;
    case ADPT_STR_LIBRARY: text = r->pszLibrary; break;
    case ADPT_STR_INPUT: text = r->pszInput; break;
    case ADPT_STR_OUTPUT: text = r->pszOutput; break;
    default: break;
    }
    if (!text)
        return 0;
    // snprintf returns the full length of the text even when it cuts it. With size 8, "Compression
    // Adapter" gives n = 19, out holds "Compres" and the length becomes 7.
    const int n = snprintf(out, static_cast<size_t>(size), "%s", text);
    if (pLength)
        *pLength = n < size ? n : size - 1;
    return 1;
}

extern "C" unsigned short GetAdptFromString(const char* name, int form)
{
    if (!name || !*name)
        return ADPT_FILE;
    for (const AdapterRow& r : gAdapters) {
        // A form other than ADPT_STR_NAME is compared with the short names.
        const char* t = form == ADPT_STR_NAME ? r.pszName : r.pszShort;
        if (t && strcasecmp(t, name) == 0)
            return r.wType;
    }
    return ADPT_UNKNOWN;
}

extern "C" int AdptTestCondition(unsigned short type, int condition)
{
    // ADPT_UNKNOWN has no row either, so a failed GetAdptFromString result can be passed in and
    // meets no condition.
    const AdapterRow* r = findRow(type);
    if (!r)
        return 0;
    switch (condition) {
    case ADPT_COND_RESOURCE_MANAGED: return r->bResourceManaged;
    case ADPT_COND_KEEP_ACROSS_BURSTS: return r->bKeepAcrossBursts;
    case ADPT_COND_WILDCARD_TEXT: return r->bWildcardText;
    default: return 0;
    }
}
