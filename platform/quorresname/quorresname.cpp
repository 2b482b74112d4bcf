// quorresname - resource-name alias tables.
#include "quorresname.h"

#include "quoradpt.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The text itself is expanded at depth 0 and each alias value one level deeper, so a chain of 16
// aliases still resolves and a 17th fails. There is no separate test for cycles: an alias that
// leads back to itself ends at this limit.
constexpr int kMaxDepth = 16;
// References one resolution may expand: aliases that each name another
// several times would otherwise take exponential time, even when every value
// is empty.
constexpr size_t kMaxReferences = 10000;
// The length is fixed, so the display form does not tell how long the hidden value is.
constexpr const char* kMask = "********";

// One line of the alias file. The value is kept as written, with its ${NAME} references
// unexpanded, so aliases may be defined in any order and a system section can change what a global
// alias expands to.
struct Alias {
    std::string value;
    bool bSecret = false;
    // A flag of its own is needed because 0 is accepted as a kind number.
    bool bHasKind = false;
    unsigned short wKind = 0;
};

using Section = std::map<std::string, Alias>;

// Alias names are stored in upper case and looked up that way; the names of the systems keep their
// case and must match exactly.
struct Contents {
    Section global;
    std::map<std::string, Section> systems;  // by system-file name as written
};

// A string of blanks only gives an empty one, as b then reaches e. The casts to unsigned char
// matter: isspace is undefined for negative values other than EOF.
std::string trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

std::string upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// Called once the '*' mark and the ':' kind have been cut off, so neither character can be part of
// a name.
bool validName(const std::string& n)
{
    if (n.empty())
        return false;
    for (char c : n)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-')
            return false;
    return true;
}

// The whole of a regular file; false when it cannot be opened or read, or
// is no regular file.
bool readRegularFile(const char* file, std::string* text)
{
    const int fd = open(file ? file : "", O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    // The type is checked on the open descriptor, not on the path, so the file tested is the file
    // read even if the path is replaced meanwhile.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buf[65536];
    while (ok) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Zero is the end of the file and a success. A negative count fails the whole read,
            // although text may already hold part of the file.
            ok = n == 0;
            break;
        }
        text->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}

// 0 ok, else the error word. Malformed lines are counted in badLines.
int parseFile(const char* file, int options, Contents& out, int& badLines)
{
    badLines = 0;
    // A regular file only, opened without blocking: a FIFO in its place would
    // hold its reader until a writer came, a device such as /dev/zero be read
    // into memory without end.  Either is a file that cannot be loaded.
    std::string text;
    if (!readRegularFile(file, &text))
        return (options & RESALIAS_OPT_FILE_REQUIRED) ? RESALIAS_ERR_FILE : RESALIAS_OK;
    std::istringstream in(text);
    // Lines before the first section header count as global.
    Section* current = &out.global;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';')
            continue;
        if (t[0] == '[') {
            if (t.back() != ']') {
                ++badLines;
                continue;
            }
            const std::string head = trim(t.substr(1, t.size() - 2));
            if (strcasecmp(head.c_str(), "global") == 0) {
                // head is trimmed, so more than 7 characters means that a name follows "system ".
                // "[System a.ini]" selects the section "a.ini"; a second header with the same name
                // adds to the same section.
                current = &out.global;
            } else if (head.size() > 7 && strncasecmp(head.c_str(), "system ", 7) == 0) {
                current = &out.systems[trim(head.substr(7))];
            } else {
                ++badLines;
                current = nullptr;  // lines of an unknown section are skipped
            }
            continue;
        }
        // The first '=' separates, so a value may contain more of them: "DB = pwd=x" defines DB as
        // "pwd=x".
        const size_t eq = t.find('=');
        if (eq == std::string::npos) {
            ++badLines;
            continue;
        }
        std::string left = trim(t.substr(0, eq));
        Alias a;
        a.value = trim(t.substr(eq + 1));
        // The mark is taken off before the kind is looked for: "*PW:3 = x" becomes a secret alias
        // PW of kind 3 with the value "x".
        if (!left.empty() && left[0] == '*') {
            a.bSecret = true;
            left = trim(left.substr(1));
        }
        if (const size_t colon = left.find(':'); colon != std::string::npos) {
            const std::string adapter = trim(left.substr(colon + 1));
            left = trim(left.substr(0, colon));
            char* end = nullptr;
            const long k = strtol(adapter.c_str(), &end, 10);
            // The number must fill the whole field and lie in 0 to 65534. Anything else, such as
            // "12x", is tried as an adapter's short name instead.
            if (!adapter.empty() && end && *end == 0 && k >= 0 && k < 0xFFFF) {
                a.wKind = static_cast<unsigned short>(k);
            } else {
                a.wKind = GetAdptFromString(adapter.c_str(), ADPT_STR_SHORTNAME);
                if (adapter.empty() || a.wKind == ADPT_UNKNOWN) {
                    ++badLines;
                    continue;
                }
            }
            a.bHasKind = true;
        }
        if (!validName(left)) {
            ++badLines;
            continue;
        }
        // A later definition of the same name replaces the earlier one, and names that differ only
        // in case are the same. Lines of an unknown section have been checked like the others but
        // are stored nowhere.
        if (current)
            (*current)[upper(left)] = a;
    }
    // A bad line does not end the parse: out holds every good line, and the caller decides whether
    // to keep it.
    if (badLines)
        return RESALIAS_ERR_SYNTAX;
    return RESALIAS_OK;
}

// Masks the values of password settings ("password=", "pwd=", "passwd=")
// inside a value, up to the next ';', ',', blank or the end.
std::string maskPasswords(const std::string& v)
{
    static const char* keys[] = {"password=", "passwd=", "pwd="};
    std::string out;
    size_t i = 0;
    while (i < v.size()) {
        bool hit = false;
        for (const char* k : keys) {
            const size_t kl = strlen(k);
            // The key must not continue a longer word: in "mypwd=x" nothing is masked, while
            // "a;PWD=x;b" becomes "a;PWD=********;b". The key is copied from the text, so its case
            // is kept.
            const bool boundary = i == 0 || !isalnum(static_cast<unsigned char>(v[i - 1]));
            if (boundary && strncasecmp(v.c_str() + i, k, kl) == 0) {
                out.append(v, i, kl);
                i += kl;
                while (i < v.size() && v[i] != ';' && v[i] != ',' && !isspace(static_cast<unsigned char>(v[i])))
                    ++i;
                out += kMask;
                hit = true;
                break;
            }
        }
        if (!hit)
            out += v[i++];
    }
    return out;
}

std::string baseName(const std::string& p)
{
    const size_t s = p.find_last_of('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

// The state of one resolution. The counters and flags are shared by all nested expand calls, so a
// new Resolver is needed for each text. It refers to the table's contents without copying them;
// the callers hold the table's lock while it is in use.
struct Resolver {
    const Contents& c;
    const Section* system;
    size_t limit;  // the result must be shorter than this
    size_t references = 0;
    bool bResolved = false;
    bool bKindSet = false;
    unsigned short wKind = 0;

    // The system's own section hides a global alias of the same name. The pointer returned leads
    // into the table and is good only while its lock is held.
    const Alias* find(const std::string& name) const
    {
        const std::string key = upper(name);
        if (system)
            if (auto it = system->find(key); it != system->end())
                return &it->second;
        if (auto it = c.global.find(key); it != c.global.end())
            return &it->second;
        return nullptr;
    }

    // Expands text into plain and masked forms; false on failure.
    bool expand(const std::string& text, int depth, std::string& plain, std::string& masked, bool secret)
    {
        if (depth > kMaxDepth)
            return false;
        size_t i = 0;
        while (i < text.size()) {
            // This must be tested before the reference below. Otherwise the first '$' would be
            // copied and the rest taken as a reference; as it is, "$${A}" comes out as the plain
            // text "${A}".
            if (text.compare(i, 3, "$${") == 0) {  // a literal "${"
                plain += "${";
                masked += "${";
                i += 3;
                continue;
            }
            if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
                const size_t close = text.find('}', i + 2);
                if (close == std::string::npos)
                    return false;
                const std::string name = text.substr(i + 2, close - i - 2);
                const Alias* a = find(name);
                // An unknown name fails the whole resolution instead of leaving the reference in
                // the text. The name is taken as written between the braces, blanks included.
                if (!a || ++references > kMaxReferences)
                    return false;
                bResolved = true;
                // The first alias with a kind wins. An outer alias is seen before those in its
                // value, so its kind goes before theirs.
                if (a->bHasKind && !bKindSet) {
                    bKindSet = true;
                    wKind = a->wKind;
                }
                std::string p, m;
                if (!expand(a->value, depth + 1, p, m, secret || a->bSecret))
                    return false;
                plain += p;
                // Masking is applied to the expanded value, so a password is found even when it
                // comes from another alias: with P = "abc" and D = "pwd=${P}", the display form of
                // ${D} is "pwd=********". A secret alias also hides everything nested in it.
                masked += (secret || a->bSecret) ? std::string(kMask) : maskPasswords(m);
                i = close + 1;
            } else {
                plain += text[i];
                masked += text[i];
                ++i;
            }
            // Too long a result fails; the display form is cut to the result's
            // room, which it is cut to in the end anyway.
            if (plain.size() >= limit)
                return false;
            if (masked.size() > limit)
                masked.resize(limit);
        }
        return true;
    }
};

}  // namespace

// Resolving and listing take the lock shared, an update takes it exclusively to swap the contents.
// The options are kept for later updates.
struct RESALIASTABLE {
    std::shared_mutex lock;
    std::string file;
    int options = 0;
    Contents contents;
};

extern "C" RESALIASTABLE* LoadResourceNameAliases(const char* file, int options, unsigned short* pError, int)
{
    unsigned short err = RESALIAS_OK;
    std::unique_ptr<RESALIASTABLE> t;
    try {
        t.reset(new RESALIASTABLE);
        t->file = file ? file : "";
        t->options = options;
        int bad = 0;
        err = static_cast<unsigned short>(parseFile(file, options, t->contents, bad));
    } catch (const std::bad_alloc&) {
        err = RESALIAS_ERR_MEMORY;
        t.reset();
    }
    if (pError)
        *pError = err;
    // A table with skipped lines is still handed out unless the strict option is set; a missing
    // file that is not required has given RESALIAS_OK and an empty table.
    if (err == RESALIAS_ERR_FILE || err == RESALIAS_ERR_MEMORY ||
        (err == RESALIAS_ERR_SYNTAX && (options & RESALIAS_OPT_STRICT)))
        return nullptr;
    return t.release();
}

extern "C" int UpdateResourceAliasTable(RESALIASTABLE* table, const char* file, unsigned short* pError)
{
    int err = RESALIAS_OK;
    if (!table) {
        err = RESALIAS_ERR_FILE;
    } else {
        try {
            Contents fresh;
            int bad = 0;
            const std::string path = file ? std::string(file) : table->file;
            // An update always requires the file, whatever the load options say, so a file that
            // has gone cannot empty a working table.
            err = parseFile(path.c_str(), table->options | RESALIAS_OPT_FILE_REQUIRED, fresh, bad);
            // One malformed line rejects the update even without the strict option. The file is
            // parsed into fresh before the lock is taken, so readers wait only for the exchange.
            if (err == RESALIAS_OK) {
                std::unique_lock<std::shared_mutex> g(table->lock);
                table->contents = std::move(fresh);
                table->file = path;
            }
        } catch (const std::bad_alloc&) {
            err = RESALIAS_ERR_MEMORY;
        }
    }
    if (pError)
        *pError = static_cast<unsigned short>(err);
    return err;
}

// NULL is accepted. No other call may be using the table, as nothing here waits for one.
extern "C" void FreeResourceAliasTable(RESALIASTABLE* table)
{
    delete table;
}

extern "C" int ListResourceSecrets(RESALIASTABLE* table, void (*found)(const char*, void*), void* context)
{
    if (!table || !found)
        return 0;
    std::vector<std::string> values;
    try {
        std::shared_lock<std::shared_mutex> g(table->lock);
        auto collect = [&](const Section* system, const Section& section) {
            for (const auto& [name, alias] : section) {
                if (!alias.bSecret)
                    continue;
                // Depth 1 below fits this start, since the value already belongs to an alias. A
                // value of 1048576 bytes or more fails and is left out.
                Resolver r{table->contents, system, 1u << 20};
                std::string plain, masked;
                if (r.expand(alias.value, 1, plain, masked, true) && !plain.empty())
                    values.push_back(plain);
            }
        };
        collect(nullptr, table->contents.global);
        for (const auto& [file, section] : table->contents.systems)
            collect(&section, section);
    } catch (const std::bad_alloc&) {
    }
    // The callbacks run after the lock is released, so they may call into the table again. If
    // memory ran out above, the values gathered until then are still reported.
    for (const std::string& v : values)
        found(v.c_str(), context);
    return static_cast<int>(values.size());
}

extern "C" int ResolveCommandLineAlias(RESALIASTABLE* table, const char* systemFile, const char* textIn, char* textOut,
                                       char* maskedOut, int size, unsigned short* pKind, int* pFailed, int* pResolved)
{
    if (pFailed)
        *pFailed = 0;
    if (pResolved)
        *pResolved = 0;
    if (maskedOut && size > 0)
        maskedOut[0] = 0;
    if (!textIn || !textOut || size <= 0) {
        if (pFailed)
            *pFailed = 1;
        return -1;
    }
    // A copy is taken before anything is written, which lets textOut be textIn. No more than size
    // bytes are read, even if no zero is found in them.
    const std::string in(textIn, strnlen(textIn, static_cast<size_t>(size)));
    // With separate buffers the input is copied out, cut to size - 1 characters if needed. In
    // place nothing has been written yet, so the text is still there.
    auto fail = [&]() {
        if (textOut != textIn) {
            const size_t n = in.size() < static_cast<size_t>(size) ? in.size() : static_cast<size_t>(size) - 1;
            memmove(textOut, in.data(), n);
            textOut[n] = 0;
        }
        if (pFailed)
            *pFailed = 1;
        return -1;
    };
    if (!table) {  // no aliases: the text stays as it is
        if (textOut != textIn) {
            const size_t n = in.size() < static_cast<size_t>(size) ? in.size() : static_cast<size_t>(size) - 1;
            memmove(textOut, in.data(), n);
            textOut[n] = 0;
        }
        return 0;
    }
    std::string plain, masked;
    bool resolved, kindSet;
    unsigned short kind;
    try {
        std::shared_lock<std::shared_mutex> g(table->lock);
        const Section* sys = nullptr;
        if (systemFile && *systemFile) {
            auto& s = table->contents.systems;
            // The name is tried as given, then without its directories: "/etc/q/a.ini" also finds
            // a section "[system a.ini]".
            auto it = s.find(systemFile);
            if (it == s.end())
                it = s.find(baseName(systemFile));
            if (it != s.end())
                sys = &it->second;
        }
        Resolver r{table->contents, sys, static_cast<size_t>(size)};
        if (!r.expand(in, 0, plain, masked, false))
            return fail();
        // The results are copied out because the Resolver and the lock end with this block.
        resolved = r.bResolved;
        kindSet = r.bKindSet;
        kind = r.wKind;
    } catch (const std::bad_alloc&) {
        return fail();
    }
    if (plain.size() >= static_cast<size_t>(size))
        return fail();
    memcpy(textOut, plain.c_str(), plain.size() + 1);
    // Even with no alias replaced, textOut may differ from the input, since "$${" has become "${".
    if (!resolved)
        return 0;
    if (maskedOut) {
        // The display form can be longer than the result, as a mask may replace a shorter value:
        // with size 6 and the secret "abc" only five asterisks fit.
        const size_t n = masked.size() < static_cast<size_t>(size) ? masked.size() : static_cast<size_t>(size) - 1;
        memcpy(maskedOut, masked.data(), n);
        maskedOut[n] = 0;
    }
    // Without an alias that has a kind, the caller's value stays untouched.
    if (pKind && kindSet)
        *pKind = kind;
    if (pResolved)
        *pResolved = 1;
    return 1;
}
