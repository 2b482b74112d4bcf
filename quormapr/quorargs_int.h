// quorargs_int.h - what the units of the map-run command line share: the
// text being read, the map its options apply to, and the readers of the
// options that set a map's run settings (quorargsopt.cpp).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "quorrun.h"
#include "quorutil.h"

namespace quorargs {

constexpr size_t kMaxName = QUOR_PATH_LEN;       // characters of a map name or path
constexpr int kNoCode = -1;                       // a failure the parser reports as 56

inline bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The parser's state and helpers; the parser (quorargs.cpp) adds the card
// overrides, the map names and the command files.
struct OptionReader {
    RUNOPTIONS *o;
    char *text;
    const char *end;
    char *p;
    int inFile;
    bool console;
    std::unique_ptr<MAPSTORUN, decltype(&std::free)> scratch{nullptr, &std::free};
    char *lastMapStart = nullptr;

    bool atEnd(const char *q) const { return q >= end || *q == '\0'; }
    bool endOfToken(const char *q) const { return atEnd(q) || blank(*q); }

    void say(const char *text) const {
        if (!console) return;
        std::string framed = std::string("\n") + text + "\n";
        quor_printf(framed.c_str());
    }

    // The map the options apply to: the latest one, or a scratch record for
    // options given before the first map name (parsed, checked, not kept).
    MAPSTORUN *current() {
        if (o->wMaps) return &o->pMaps[o->wMaps - 1];
        if (!scratch) {
            scratch.reset(static_cast<MAPSTORUN *>(std::calloc(1, sizeof(MAPSTORUN))));
            if (scratch) scratch->pRunOptions = o;
        }
        return scratch.get();
    }
    bool hasMap() const { return o->wMaps != 0; }

    // Appends a piece to the map's echo; options before the first map are not echoed.
    bool echo(MAPSTORUN *run, const std::string &piece) {
        if (!hasMap() || run != &o->pMaps[o->wMaps - 1]) return true;
        return AppendArg(run, o, piece.c_str()) != 0;
    }

    // At most maxDigits decimal digits at q (advanced past them); the count read.
    static int digits(const char *&q, int maxDigits, uint64_t &value) {
        value = 0;
        int n = 0;
        while (n < maxDigits && *q >= '0' && *q <= '9') {
            value = value * 10 + static_cast<uint64_t>(*q - '0');
            ++q;
            ++n;
        }
        return n;
    }

    // A path after "=": quoted with doubled quotes, or up to white space; at
    // most kMaxName characters.  raw receives the text as written.
    bool path(const char *&q, char *out, std::string &raw) {
        const char *from = q;
        std::string value;
        bool quoted = false;
        if (!sourceText(q, value, quoted, kMaxName - 1)) return false;
        std::memcpy(out, value.c_str(), value.size() + 1);
        raw.assign(from, static_cast<size_t>(q - from));
        return true;
    }

    // A quoted text (doubled quotes for a quote) or one up to white space; false
    // when unterminated or longer than its limit.
    bool sourceText(const char *&q, std::string &value, bool &quoted, size_t limit) {
        quoted = *q == '\'';
        if (quoted) {
            ++q;
            for (;;) {
                if (atEnd(q)) return false;
                if (*q == '\'') {
                    if (q[1] == '\'') {
                        value += '\'';
                        q += 2;
                        continue;
                    }
                    ++q;
                    break;
                }
                value += *q++;
            }
        } else {
            while (!endOfToken(q)) value += *q++;
        }
        return value.size() <= limit;
    }

    // ---- options (quorargsopt.cpp) ------------------------------------------------
    int optAudit(MAPSTORUN *run, char letter, const char *&q);
    int optCentury(MAPSTORUN *run, char letter, const char *&q);
    int optCodes(MAPSTORUN *run, char letter, const char *&q, bool fail);
    int optValidation(MAPSTORUN *run, char letter, const char *&q);
    int optPaging(MAPSTORUN *run, char letter, const char *&q);
    int optRefresh(MAPSTORUN *run, char letter, const char *&q);
    int optTrace(MAPSTORUN *run, char letter, const char *&q);
    int optRestart(MAPSTORUN *run, const char *&q);
    int optValidationLevel(MAPSTORUN *run, char letter, const char *&q);
    int optWork(MAPSTORUN *run, char letter, const char *&q);
    int optRetry(MAPSTORUN *run, char letter, const char *&q);
};

}  // namespace quorargs
