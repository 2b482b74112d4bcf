// quorargsopt - the map-run command line's options that set one map's run
// settings: audit, century, codes, validation, paging, refresh, trace,
// restart, work files and retries, each echoed as the audit log shows it.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "quorargs_int.h"
#include "quorrun.h"

namespace quorargs {

namespace {

// The limit is on the characters of the list, not on the number of codes, so the '!' and the
// colons count too.
constexpr size_t kMaxCodeList = 50;

// The eight codes -F and -Z can name, in the order of their bits.
constexpr int kNamedCodes[8] = {14, 18, 21, 26, 27, 28, 29, 34};

}  // namespace

// Clears the levels and flags before it reads the letters, so a repeated option replaces them
// instead of adding to them. Returns 0, 60 for text it refuses or 70 when the echo fails; after a
// failure run may be partly set.
int OptionReader::optAudit(MAPSTORUN *run, char letter, const char *&q) {
    EXEOPTS &x = run->exeOpts;
    x.bAudit = 0;
    x.dwBurstDataLevel = 0;
    run->loadOptions.bAuditAD2 = 0;
    run->nAuditSummary = run->nAuditDataBurst = run->nAuditExecBurst = 0;
    run->nAuditMapSettings = run->nAuditDataSettings = 0;
    run->bAuditAppend = run->bAuditUnique = run->bAuditMemory = run->bAuditToCaller = 0;
    const char *letters = q;
    std::string pathRaw;
    while (!endOfToken(q)) {
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(*q)));
        uint32_t *level = c == 'D'   ? &run->nAuditDataBurst
                          : c == 'E' ? &run->nAuditSummary
                          : c == 'B' ? &run->nAuditExecBurst
                          : c == 'P' ? &run->nAuditMapSettings
                          : c == 'C' ? &run->nAuditDataSettings
                                     : nullptr;
        if (level) {
            ++q;
            // A letter alone gives level 1, R after it gives 2 and W gives 3, the levels
            // quoraudit::says tests. ER therefore logs the summary of failing runs only, and EW
            // also that of runs with a warning.
            uint32_t value = 1;
            const char r = static_cast<char>(std::toupper(static_cast<unsigned char>(*q)));
            if (r == 'R' || r == 'W') {
                value = r == 'R' ? 2 : 3;
                ++q;
            }
            *level = (*level & 0x10000u) | value;
            x.bAudit = 1;
            // Only D takes a digit, and 2 sets bit 16 beside the level: DR2 gives 0x10002. A later
            // D keeps that bit, and DoBurstStatus masks it off before it compares levels.
            if (c == 'D' && (*q == '1' || *q == '2')) {
                if (*q == '2') {
                    run->nAuditDataBurst |= 0x10000u;
                    x.dwBurstDataLevel |= 0x10000u;
                    run->loadOptions.bAuditAD2 = 1;
                }
                ++q;
            }
            continue;
        }
        if (c == 'U') run->bAuditUnique = 1;
        else if (c == 'M') run->bAuditMemory = 1;
        else if (c == 'S') run->bAuditToCaller = 1;
        else if (c == '+') run->bAuditAppend = 1;
        else if (c == '=') {
            ++q;
            if (!path(q, run->szAuditPath, pathRaw)) return 60;
            size_t n = std::strlen(run->szAuditPath);
            // "/logs/" becomes "/logs", but a lone "/" keeps its slash.
            if (n > 1 && run->szAuditPath[n - 1] == '/') run->szAuditPath[n - 1] = '\0';
            if (!endOfToken(q)) return 60;
            // q already stands at the end of the token here, so the ++q below must not run.
            break;
        } else {
            return 60;
        }
        ++q;
    }
    // Tested after the loop, so that S and M may come in either order.
    if (run->bAuditToCaller && !run->bAuditMemory) return 60;
    // The echo takes the letters as typed up to the '=' and then pathRaw, not szAuditPath, whose
    // last slash may be gone. The search ends at q, so it cannot run into the next option.
    const char *eq = static_cast<const char *>(std::memchr(letters, '=', static_cast<size_t>(q - letters)));
    std::string piece = std::string(" -") + letter;
    piece.append(letters, static_cast<size_t>((eq && pathRaw.size() ? eq : q) - letters));
    if (!pathRaw.empty()) piece += "=" + pathRaw;
    return echo(run, piece) ? 0 : 70;
}

// A bare option stores 0 and is echoed with that 0. Otherwise the number must lie in 1000 to 9999,
// so 99 gives 71.
int OptionReader::optCentury(MAPSTORUN *run, char letter, const char *&q) {
    uint64_t v = 0;
    const int n = digits(q, 4, v);
    if (n == 0) {
        if (!endOfToken(q)) return 71;
        v = 0;
    } else if (v < 1000 || v > 9999) {
        return 71;
    }
    run->loadOptions.wCentury = static_cast<uint16_t>(v);
    return echo(run, std::string(" -") + letter + std::to_string(v)) ? 0 : 70;
}

// One parser for two options: fail codes use bits 0 to 7 of dwFailIgnore, ignored codes bits 16 to
// 23. Only the option's own half is cleared, so a repeated option replaces its own list and leaves
// the other one alone.
int OptionReader::optCodes(MAPSTORUN *run, char letter, const char *&q, bool fail) {
    const int err = fail ? 72 : 74;
    const uint32_t shift = fail ? 0 : 16;
    const uint32_t other = fail ? 16 : 0;
    const char *from = q;
    run->dwFailIgnore &= ~(0xFFu << shift);
    run->exeOpts.bEveryWarning = 0;
    bool negate = false;
    if (*q == '!') {
        negate = true;
        ++q;
    }
    // With '!' the list starts full and each code is taken out of it. 18:21 sets bits 1 and 2,
    // which is 0x06, and !14 leaves 0xFE.
    uint32_t bits = negate ? 0xFFu : 0;
    int named = 0;
    while (!endOfToken(q)) {
        uint64_t code = 0;
        if (digits(q, 3, code) == 0) return err;
        int bit = -1;
        for (int i = 0; i < 8; ++i)
            if (kNamedCodes[i] == static_cast<int>(code)) bit = i;
        if (bit < 0) return err;
        bits = negate ? bits & ~(1u << bit) : bits | (1u << bit);
        ++named;
        if (*q == ':') {
            ++q;
            // A colon must lead to another code, so "18:" is refused.
            if (endOfToken(q)) return err;
        } else if (!endOfToken(q)) {
            return err;
        }
    }
    if (static_cast<size_t>(q - from) > kMaxCodeList) return err;
    // A list without codes, also a lone '!', means all eight. That would overlap with any code in
    // the other half, so the other half must be empty.
    if (named == 0) {
        bits = 0xFFu;
        if (run->dwFailIgnore & (0xFFu << other)) return err;
    }
    run->dwFailIgnore |= bits << shift;
    // The same code cannot be in both halves. With 0x06 in one and 0x02 in the other they share
    // bit 1, code 18, and the answer is kNoCode instead of err.
    if ((run->dwFailIgnore & 0xFFu) & ((run->dwFailIgnore >> 16) & 0xFFu)) return kNoCode;
    return echo(run, std::string(" -") + letter + std::string(from, static_cast<size_t>(q - from))) ? 0 : 70;
}

// The echo is rebuilt from the flags, so it has a fixed order and no repeats: TRT is echoed as RT.
// Without letters validation is still turned on, with no flag set.
int OptionReader::optValidation(MAPSTORUN *run, char letter, const char *&q) {
    uint8_t flags = 0;
    while (!endOfToken(q)) {
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(*q)));
        if (c == 'R') flags |= LOADVALID_R;
        else if (c == 'S') flags |= LOADVALID_S;
        else if (c == 'P') flags |= LOADVALID_P;
        else if (c == 'T') flags |= LOADVALID_T;
        else return 64;
        ++q;
    }
    run->loadOptions.bValidFlags = flags;
    run->exeOpts.bValidation = 1;
    std::string piece = std::string(" -") + letter;
    if (flags & LOADVALID_R) piece += 'R';
    if (flags & LOADVALID_S) piece += 'S';
    if (flags & LOADVALID_P) piece += 'P';
    if (flags & LOADVALID_T) piece += 'T';
    return echo(run, piece) ? 0 : 70;
}

int OptionReader::optPaging(MAPSTORUN *run, char letter, const char *&q) {
    // The defaults are stored first, so they stand when the text is refused.
    run->loadOptions.nPageSize = 64 * 1024;
    run->loadOptions.wPageCount = 8;
    uint64_t size = 0, count = 0;
    if (digits(q, 4, size) == 0 || *q != ':') return 61;
    ++q;
    if (digits(q, 5, count) == 0 || count == 0 || count > 65535 || !endOfToken(q)) return 61;
    // The size is in KB and is rounded down to an even number: 65 gives 64 * 1024 = 65536 bytes. A
    // size outside 2 to 1024 is no error but leaves the default, and the echo shows the size in
    // force, so 2000:10 is echoed as 64:10.
    if (size >= 2 && size <= 1024) run->loadOptions.nPageSize = static_cast<int32_t>((size & ~1ull) * 1024);
    run->loadOptions.wPageCount = static_cast<uint16_t>(count);
    return echo(run, std::string(" -") + letter + std::to_string(run->loadOptions.nPageSize / 1024) + ":" +
                         std::to_string(count))
               ? 0
               : 70;
}

// The result is kept in the reader, not in run. Without digits the interval is 2 and bHasInterval
// is left alone, so the flag marks only an interval that was given.
int OptionReader::optRefresh(MAPSTORUN *run, char letter, const char *&q) {
    uint64_t v = 0;
    if (digits(q, 2, v) > 0) {
        nInterval = static_cast<int>(v);
        bHasInterval = 1;
    } else {
        nInterval = 2;
    }
    if (!endOfToken(q)) return 59;
    return echo(run, std::string(" -") + letter + std::to_string(nInterval)) ? 0 : 70;
}

// The parts are gathered in strings of their own, so the echo has them in the order I, O, S
// whatever order was typed. A path must come last.
int OptionReader::optTrace(MAPSTORUN *run, char letter, const char *&q) {
    LOADOPTIONS &lo = run->loadOptions;
    run->szTracePath[0] = '\0';
    lo.bTraceFlags = 0;
    lo.wInTraceCard = lo.wOutTraceCard = 0;
    lo.nTraceFrom = lo.nTraceTo = 0;
    std::string in, out, summary, pathRaw;
    char file[QUOR_PATH_LEN] = "";
    while (!endOfToken(q)) {
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(*q)));
        ++q;
        uint64_t a = 0, b = 0;
        if (c == 'I') {
            lo.bTraceFlags |= LOADTRACE_INPUTS;
            in = "I";
            if (std::toupper(static_cast<unsigned char>(*q)) == 'C') {
                ++q;
                if (digits(q, 2, a) == 0) return 63;
                lo.wInTraceCard = static_cast<uint16_t>(a);
                in += "C" + std::to_string(a);
            } else if (digits(q, 9, a) > 0) {
                // A single number is a range of one: I10 traces from 10 to 10 and is echoed as
                // I10:10.
                b = a;
                if (*q == ':') {
                    ++q;
                    if (digits(q, 9, b) == 0) return 63;
                }
                lo.nTraceFrom = static_cast<int32_t>(a);
                lo.nTraceTo = static_cast<int32_t>(b);
                in += std::to_string(a) + ":" + std::to_string(b);
            }
        } else if (c == 'O') {
            lo.bTraceFlags |= LOADTRACE_OUTPUTS;
            out = "O";
            if (std::toupper(static_cast<unsigned char>(*q)) == 'C') {
                ++q;
                if (digits(q, 2, a) == 0) return 63;
                lo.wOutTraceCard = static_cast<uint16_t>(a);
                out += "C" + std::to_string(a);
            }
        } else if (c == 'S') {
            lo.bTraceFlags |= LOADTRACE_SUMMARY;
            summary = "S";
        } else if (c == '=') {
            if (!path(q, file, pathRaw) || !endOfToken(q)) return 63;
        } else {
            return 63;
        }
    }
    run->exeOpts.bTrace = lo.bTraceFlags ? 1 : 0;
    // The path reaches run only when I, O or S was given; a path alone leaves szTracePath empty
    // and the trace off. The whole buffer is copied, so szTracePath must have room for
    // QUOR_PATH_LEN bytes.
    if (lo.bTraceFlags) std::memcpy(run->szTracePath, file, sizeof file);
    std::string piece = std::string(" -") + letter + in + out + summary;
    if (!pathRaw.empty()) piece += "=" + pathRaw;
    return echo(run, piece) ? 0 : 70;
}

// Unlike the other options here, this one adds nothing to the echo. The digits are optional, so
// their count is not looked at, but nothing may follow them.
int OptionReader::optRestart(MAPSTORUN *run, const char *&q) {
    uint64_t v = 0;
    digits(q, 2, v);
    if (!endOfToken(q)) return kNoCode;
    run->exeOpts.bBurstRestart = 1;
    run->exeOpts.usRestartValue = static_cast<uint16_t>(v);
    return 0;
}

// A missing or zero level becomes 1. The echo repeats the digits as typed, so 0 sets level 1 and
// is still echoed as 0.
int OptionReader::optValidationLevel(MAPSTORUN *run, char letter, const char *&q) {
    const char *from = q;
    uint64_t v = 0;
    const int n = digits(q, 2, v);
    run->loadOptions.wValidation = n > 0 && v != 0 ? static_cast<uint16_t>(v) : 1;
    run->exeOpts.bValidation = 1;
    return echo(run, std::string(" -") + letter + std::string(from, static_cast<size_t>(n))) ? 0 : 70;
}

// Clears the work settings first, so a repeated option replaces the earlier one. workAreas later
// builds the work file names from szWorkName and picks its kind of report by bWorkMemory.
int OptionReader::optWork(MAPSTORUN *run, char letter, const char *&q) {
    run->bWorkDelete = run->bWorkUnique = run->bWorkMemory = 0;
    run->szWorkName[0] = '\0';
    const char *from = q;
    std::string pathRaw;
    const char *letters_end = nullptr;
    while (!endOfToken(q)) {
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(*q)));
        if (c == 'D') run->bWorkDelete = 1;
        else if (c == 'U') run->bWorkUnique = 1;
        else if (c == 'M') run->bWorkMemory = 1;
        else if (c == '=') {
            // Marks where the letters stop: the echo copies them as typed and then adds the path
            // from pathRaw.
            letters_end = q;
            ++q;
            if (!path(q, run->szWorkName, pathRaw) || !endOfToken(q)) return 57;
            break;
        } else {
            return 57;
        }
        ++q;
    }
    std::string piece = std::string(" -") + letter;
    piece.append(from, static_cast<size_t>((letters_end ? letters_end : q) - from));
    if (letters_end) piece += "=" + pathRaw;
    return echo(run, piece) ? 0 : 70;
}

// Both numbers are required, and run is changed only after both were read, so refused text leaves
// the old retry settings. 0 is accepted for either.
int OptionReader::optRetry(MAPSTORUN *run, char letter, const char *&q) {
    uint64_t count = 0, interval = 0;
    if (digits(q, 6, count) == 0 || *q != ':') return 62;
    ++q;
    if (digits(q, 6, interval) == 0 || !endOfToken(q)) return 62;
    run->nRetryCount = static_cast<int32_t>(count);
    run->nRetryInterval = static_cast<int32_t>(interval);
    run->exeOpts.bMapRetry = 1;
    return echo(run, std::string(" -") + letter + std::to_string(count) + ":" + std::to_string(interval)) ? 0
                                                                                                          : 70;
}

}  // namespace quorargs
