// quorcons - the map-run console: the status procedure with its progress
// line and Control-C stop, the card listing, the help listings and the
// console process's exit.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ldebug.h"
#include "lnchlog.h"
#include "quoraudit.h"
#include "quorrun.h"
#include "quorshm.h"
#include "quorutil.h"
#include "vorncore.h"

volatile int bQuorCCAbort;
volatile int bDone;
int bUsage, nUpdateInterval;
time_t tmStart;
uint32_t dwstartms;
int32_t ms[11];

// The launcher's stop flag: a set flag stops every map of the process.
extern volatile int gnStopLauncher;

namespace {

constexpr const char *kSrc = "quorcons";
time_t tmIntervalLast;

// The help index: one group per topic, {first line, number of lines} of the
// texts "KCSHelp<n>".
struct HelpGroup {
    int32_t nFirst;
    int32_t nLines;
};
constexpr HelpGroup quorhelp[] = {
    {0, 38},    // 0 general usage (lines 8, -E, and 22 are left out)
    {38, 19},   // 1 A audit log
    {57, 7},    // 2 batch mode
    {64, 27},   // 3 E editing cards (no topic of this console: see EditCards)
    {91, 13},   // 4 G presentation, restrictions, size
    {104, 60},  // 5 I input overrides
    {164, 7},   // 6 L listing
    {171, 57},  // 7 O output overrides
    {228, 13},  // 8 P paging
    {241, 7},   // 9 R refresh rate
    {248, 6},   // 10 D century
    {254, 18},  // 11 T trace files
    {272, 12},  // 12 W work files
    {284, 10},  // 13 V validation
    {294, 12},  // 14 @ command files
    {306, 14},  // 15 Y retries
};
constexpr int kGroups = static_cast<int>(sizeof quorhelp / sizeof quorhelp[0]);

int groupOfLetter(char letter) {
    switch (std::toupper(static_cast<unsigned char>(letter))) {
    case 'A': return 1;
    // This console edits no cards (EditCards): -E is neither listed nor
    // explained, and -?E shows the general help as a letter of no topic.
    case 'G': return 4;
    case 'I': return 5;
    case 'L': return 6;
    case 'O': return 7;
    case 'P': return 8;
    case 'R': return 9;
    case 'D': return 10;
    case 'T': return 11;
    case 'W': return 12;
    case 'V': return 13;
    case '@': return 14;
    case 'Y': return 15;
    default: return -1;
    }
}

std::string resource(const char *key) {
    char text[512];
    GetStringFromResource(0, key, text, sizeof text);
    return text;
}

// The cards of the run's map for -L and -E, read through an I/O table of
// their own; NULL, with the run's return code in code, when they cannot be
// read (the console says the map cannot be opened).
CARDINFO *consoleCards(MAPSTORUN *run, const char *caller, uint16_t &count, int &code) {
    IOFUNCTABLE *io = InitQuorIO();
    if (!io) {
        const std::string line = std::string("Error - ") + caller + "(); Unable To Get Memory For 'pmio'";
        fnDoDebug(kSrc, __LINE__, 0, line.c_str(), "", 1);
        code = 101;
        return nullptr;
    }
    io->pIOState->pOptions = run->pRunOptions;
    CARDINFO *cards = ReadRunMapCards(run, io, &count, &code);
    FreeQuorIO(&io);
    if (!cards) {
        fnDoDebug(kSrc, __LINE__, 0, "Unable To Get Card Info; map name: ", run->szMapPath, 1);
        char text[QUOR_MESSAGE_TEXT + 3];
        GetMessage(108, text);
        quor_printf((std::string(text) + "\n").c_str());
    }
    return cards;
}

}  // namespace

extern "C" {

size_t FormatResourceText(char *out, size_t size, const char *format, const RESARG *args, int count) {
    if (!out || size == 0) return 0;
    std::string text;
    int next = 0;
    for (const char *p = format ? format : ""; *p; ++p) {
        if (*p != '%') {
            text += *p;
            continue;
        }
        if (p[1] == '%') {
            text += '%';
            ++p;
            continue;
        }
        const char *q = p + 1;
        const bool zero = *q == '0';
        if (zero) ++q;
        int width = 0;
        while (*q >= '0' && *q <= '9' && width < 100) width = width * 10 + (*q++ - '0');
        if (*q == 'l') ++q;
        if ((*q != 'd' && *q != 's') || next >= count) {
            text += *p;  // not a conversion this formatter fills: kept as it stands
            continue;
        }
        const RESARG &a = args[next++];
        std::string piece = *q == 's' ? std::string(a.pszText ? a.pszText : "") : std::to_string(a.nValue);
        if (static_cast<int>(piece.size()) < width) {
            const size_t pad = static_cast<size_t>(width) - piece.size();
            if (zero && *q == 'd') {
                const size_t at = !piece.empty() && piece[0] == '-' ? 1 : 0;
                piece.insert(at, pad, '0');
            } else {
                piece.insert(0, pad, ' ');
            }
        }
        text += piece;
        p = q;
    }
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return n;
}

int gnStopGraceSeconds = 10;

int RunStopRequested(void) { return gnStopLauncher || bQuorCCAbort ? 1 : 0; }

int RunStopSleepMs(int64_t ms) {
    for (int64_t left = ms; left > 0;) {
        if (RunStopRequested()) return 0;
        const int64_t step = left < 50 ? left : 50;
        struct timespec ts{0, static_cast<long>(step) * 1000000L};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        left -= step;
    }
    return RunStopRequested() ? 0 : 1;
}

namespace {
int64_t monotonicMs() {
    struct timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
int64_t gStopGraceFromMs = -1;  // when the stop's grace began, or -1
int64_t gStopGraceCutMs = -1;   // the grace a second stop signal left, in ms from its start, or -1
}  // namespace

// Lock-free and clock_gettime only: Control-C's handler calls it.
void RunStopGraceBegins(void) {
    int64_t none = -1;
    __atomic_compare_exchange_n(&gStopGraceFromMs, &none, monotonicMs(), false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

int64_t RunStopGraceSinceMs(void) {
    if (!RunStopRequested()) return -1;
    RunStopGraceBegins();  // a stop that nobody began the grace of begins it at its first look
    const int64_t since = monotonicMs() - __atomic_load_n(&gStopGraceFromMs, __ATOMIC_ACQUIRE);
    return since > 0 ? since : 0;
}

int64_t RunStopGraceMs(void) {
    const int64_t cut = __atomic_load_n(&gStopGraceCutMs, __ATOMIC_ACQUIRE);
    if (cut >= 0) return cut;
    return static_cast<int64_t>(__atomic_load_n(&gnStopGraceSeconds, __ATOMIC_ACQUIRE)) * 1000;
}

int RunStopGraceCut(void) {
    const int64_t since = RunStopGraceSinceMs();
    if (since < 0 || since >= RunStopGraceMs()) return 0;
    int64_t none = -1;
    return __atomic_compare_exchange_n(&gStopGraceCutMs, &none, since, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE) ? 1
                                                                                                               : 0;
}

int RunStopGraceElapsed(void) {
    const int64_t since = RunStopGraceSinceMs();
    return since >= 0 && since >= RunStopGraceMs() ? 1 : 0;
}

int RunStopGraceOver(void) {
    if (bQuorCCAbort) return 1;
    return RunStopGraceElapsed();
}

int32_t RunStopStatusProc(void *, const char *, void *) { return RunStopGraceOver() ? 0 : 1; }

int32_t MapStatusProc(void *, const char *text, void *record) {
    if (gnStopLauncher) return 0;
    if (!record || bDone) return bQuorCCAbort ? 0 : 1;
    if (bQuorCCAbort) {
        bDone = 1;
        return 0;
    }
    auto *rec = static_cast<uint32_t *>(record);
    dwObjectsFound = rec[4];
    dwObjectsBuilt = rec[5];
    if (nInterval == 0) return 1;

    const time_t now = time(nullptr);
    const long elapsed = now >= tmStart ? static_cast<long>(now - tmStart) : 0;
    const long hours = elapsed / 3600, minutes = (elapsed / 60) % 60, seconds = elapsed % 60;
    const char *extra = text ? text : "";
    char line[512];
    if (hours) {
        const RESARG args[] = {{rec[1], nullptr}, {rec[4], nullptr}, {rec[3], nullptr}, {rec[5], nullptr},
                               {hours, nullptr},  {minutes, nullptr}, {seconds, nullptr}, {0, extra}};
        FormatResourceText(line, sizeof line, resource("StatusInOutHour").c_str(), args, 8);
    } else {
        const RESARG args[] = {{rec[1], nullptr}, {rec[4], nullptr}, {rec[3], nullptr}, {rec[5], nullptr},
                               {minutes, nullptr}, {seconds, nullptr}, {0, extra}};
        FormatResourceText(line, sizeof line, resource("StatusInOutMin").c_str(), args, 7);
    }
    std::string shown = std::string("\r") + line;
    if (*extra) shown += "\n";
    quor_printf(shown.c_str());
    std::fflush(stdout);

    if (nUpdateInterval > 0) --nUpdateInterval;
    if (nUpdateInterval == 0) {
        uint32_t &interval = rec[8];
        if (now == tmIntervalLast) {
            if (interval < 8192) interval = interval ? interval * 2 : 1;
        } else if (now - tmIntervalLast > 1) {
            if (interval > 2) interval /= 2;
        }
        tmIntervalLast = now;
        nUpdateInterval = nInterval;
    }
    std::memcpy(ms, rec, sizeof ms);
    return bQuorCCAbort ? 0 : 1;
}

int ListCardInfo(MAPSTORUN *run, int *code) {
    if (!run || !code) return 0;
    uint16_t count = 0;
    CARDINFO *cards = consoleCards(run, "ListCardInfo", count, *code);
    if (!cards) return 0;
    int inputs = 0;
    for (int c = 0; c < count; ++c)
        if (cards[c].bFlags & CARDFLAG_INPUT) ++inputs;
    char line[4096];
    const RESARG path[] = {{0, run->szMapPath}};
    FormatResourceText(line, sizeof line, resource("ListCardInformation").c_str(), path, 1);
    quor_printf(line);
    quor_printf(resource("ListColumn").c_str());
    quor_printf(resource("ListTHeader").c_str());
    quor_printf("              ----                 - ----\n");
    const std::string inWord = resource("ListInput"), outWord = resource("ListOutput");
    for (int c = 0; c < count; ++c) {
        const CARDINFO &ci = cards[c];
        const bool input = c < inputs;
        char name[34];
        std::memcpy(name, reinterpret_cast<const char *>(&ci) + VORN_CARD_NAME_OFFSET, 33);
        name[33] = '\0';
        const char kind = ci.wAdapter == CARD_KIND_DATABASE ? 'D' : ci.wAdapter == CARD_KIND_APPLICATION ? 'A' : 'F';
        std::snprintf(line, sizeof line, "%6s # %3d  %-20s %c %s%s", input ? inWord.c_str() : outWord.c_str(),
                      input ? c + 1 : c + 1 - inputs, name, kind, ci.szSource, "\n");
        quor_printf(line);
    }
    quor_printf("\n");
    std::free(cards);
    return 1;
}

// This console edits no cards: an edit asked of it runs nothing and says
// so with the command line's return code, never "completed".  A map that
// cannot be opened fails as its run would.
int EditCards(MAPSTORUN *run, int *code) {
    if (!run || !code) return 0;
    uint16_t count = 0;
    CARDINFO *cards = consoleCards(run, "EditCards", count, *code);
    if (!cards) return 0;
    std::free(cards);
    std::snprintf(run->szCause, sizeof run->szCause, "%s",
                  "-E asks to edit the map's cards, which this console cannot do: the map was not run "
                  "(with -I or -O in its place the map runs with the override)");
    *code = 56;
    return 0;
}

void DoHelp(int group) {
    if (group < 0 || group >= kGroups) return;
    const HelpGroup &g = quorhelp[group];
    for (int n = g.nFirst; n < g.nFirst + g.nLines; ++n) {
        if (group == 0 && (n == 8 || n == 22)) continue;
        char key[24];
        std::snprintf(key, sizeof key, "KCSHelp%d", n);
        quor_printf((resource(key) + "\n").c_str());
    }
    bUsage = 1;
}

int DoExtendedHelpUsage(const char *text) {
    if (!text) return 0;
    const char *p = *text == '\\' ? text + 1 : text;
    const int group = *p ? groupOfLetter(*p) : -1;
    if (group < 0) return 0;
    DoHelp(group);
    return 1;
}

int CCHandler(void) {
    bQuorCCAbort = 1;
    // Program exits still running get the grace from now, as at a stop.
    RunStopGraceBegins();
    return 1;
}

int InitPortStuff(void) {
    nScreenLines = 25;
    return nScreenLines;
}

void mainExit(int status) {
    if (gnQuorDoFileLocks && !gbQuorShmLeft) {
        const int rc = closeShm(1);
        gbQuorShmLeft = 1;
        if (rc != 0) {
            fnDoDebug(kSrc, __LINE__, 0, "Error - mainExit(); Unable To Close Shared Memory, Exiting.", "", 1);
            if (status == 0) status = rc;
        }
    }
    std::fflush(stdout);
    // The rest of the environment is closed by the process-exit handlers of
    // the map-run start-up.
    std::exit(status);
}

}  // extern "C"
