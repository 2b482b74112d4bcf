// quorcard.cpp - card settings of a run: shadow files of file cards, the
// texts of database and adapter cards, and the default delete callback.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quoradpt.h"
#include "quorcard.h"
#include "quorutil.h"

namespace {

constexpr const char *kSource = "quorcard";
constexpr size_t kCopyChunk = 32768;
constexpr int kShortNameTries = 4096;

bool fmt(char *out, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
bool fmt(char *out, size_t size, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(out, size, format, ap);
    va_end(ap);
    return n >= 0 && static_cast<size_t>(n) < size;
}

void trace(long line, const char *text, const char *data) { fnDoDebug(kSource, line, errno, text, data, 1); }

// Copies everything from in to out; false on a read error or a short write.
bool copyAll(int in, int out) {
    char *buffer = static_cast<char *>(std::malloc(kCopyChunk));
    if (!buffer) return false;
    bool ok = true;
    for (;;) {
        ssize_t got = read(in, buffer, kCopyChunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (got == 0) break;
        ssize_t done = 0;
        while (done < got) {
            ssize_t w = write(out, buffer + done, static_cast<size_t>(got - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    std::free(buffer);
    return ok;
}

// The directory part of a card text (up to and including its last '/'), or
// the map directory and '/' when it has none.
bool shadowDirectory(const MAPSTORUN *run, const char *text, char *out, size_t size) {
    const char *slash = std::strrchr(text, '/');
    if (!slash) return fmt(out, size, "%s/", run->szMapDir);
    size_t n = static_cast<size_t>(slash - text) + 1;
    if (text[0] != '/') return fmt(out, size, "%s/%.*s", run->szMapDir, static_cast<int>(n), text);
    return fmt(out, size, "%.*s", static_cast<int>(n), text);
}

}  // namespace

extern "C" {

int gsUse83Names = -1;

int UseShortShadowNames(void) {
    if (gsUse83Names < 0) {
        const char *v = std::getenv("ZYR_USE83SHADOWFILES");
        gsUse83Names = v && strcasecmp(v, "TRUE") == 0 ? 1 : 0;
    }
    return gsUse83Names;
}

void DummyDelete(EXIT_CALL_BLOCK *) {}

int CheckForShadowFile(MAPSTORUN *run, IOFUNCTABLE *, int card) {
    if (!run || !run->pCardStates || !run->loadOptions.pCards || card < 0 || card >= run->loadOptions.nCards)
        return 0;
    CARDINFO *ci = &run->loadOptions.pCards[card];
    CARDSTATE *cs = &run->pCardStates[card];
    const bool input = card < run->nInputCards;
    if (input && !(ci->bFlags & CARDFLAG_INPUT_SHADOW)) return 1;
    const int n = input ? card + 1 : card - run->nInputCards + 1;
    const char io = input ? 'I' : 'O';

    char dir[QUOR_PATH_LEN];
    if (!shadowDirectory(run, ci->szSource, dir, sizeof dir)) {
        trace(__LINE__, "CheckForShadowFile- Shadow Name Does Not Fit For: ", ci->szSource);
        return 0;
    }
    // The shadow is created here, exclusively, so that no other process or
    // run can take the same name; a short name that is taken moves on to the
    // next number.
    char name[QUOR_PATH_LEN];
    int fd = -1;
    const bool shortNames = UseShortShadowNames() != 0;
    for (int k = 0; k < (shortNames ? kShortNameTries : 1); ++k) {
        bool ok = shortNames
                      ? fmt(name, sizeof name, "%s%c%02x%05x.tmp", dir, io, n % 255,
                            static_cast<unsigned>(run->nUnique + k) % 0xfffffu)
                      : fmt(name, sizeof name, "%s%s_%s%s%d.%c%d.tmp", dir, run->bLauncher ? "Run" : "Quo",
                            run->szMapName, szPIDandTIME, run->nUnique, io, n);
        if (!ok) {
            trace(__LINE__, "CheckForShadowFile- Shadow Name Does Not Fit For: ", ci->szSource);
            return 0;
        }
        if (!shortNames) unlink(name);  // our own name: an old one is a leftover
        fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) {
        trace(__LINE__, "CheckForShadowFile- Unable To Create Shadow File: ", name);
        if (!input) return 0;
        // The input then reads its missing shadow and fails at its open.
        char *copy = strdup(name);
        if (!copy) return 0;
        std::free(cs->pszText);
        cs->pszText = copy;
        return 1;
    }
    fchmod(fd, 0644);
    char *copy = strdup(name);
    if (!copy) {
        close(fd);
        unlink(name);
        return 0;
    }
    std::free(cs->pszText);
    cs->pszText = copy;
    if (!input) {
        close(fd);
        return 1;
    }
    int src = open(ci->szSource, O_RDONLY | O_CLOEXEC);
    if (src < 0) {
        // No copy: the card fails at its open.
        close(fd);
        unlink(name);
        return 1;
    }
    const bool copied = copyAll(src, fd);
    close(src);
    if (close(fd) != 0 || !copied) {
        // The map never runs on a partial input.
        trace(__LINE__, "CheckForShadowFile- Input Shadow Copy Failed: ", name);
        unlink(name);
        return 0;
    }
    return 1;
}

int DoShadows(MAPSTORUN *run, IOFUNCTABLE *io) {
    if (!run || !run->loadOptions.pCards) return 0;
    for (int i = 0; i < run->loadOptions.nCards; ++i)
        if (run->loadOptions.pCards[i].wAdapter == CARD_KIND_FILE && !CheckForShadowFile(run, io, i)) return 0;
    return 1;
}

void RemoveShadowFiles(MAPSTORUN *run) {
    if (!run || !run->pCardStates || !run->loadOptions.pCards) return;
    for (int i = 0; i < run->loadOptions.nCards; ++i) {
        CARDSTATE *cs = &run->pCardStates[i];
        if (run->loadOptions.pCards[i].wAdapter != CARD_KIND_FILE || !cs->pszText) continue;
        unlink(cs->pszText);
        std::free(cs->pszText);
        cs->pszText = nullptr;
    }
}

int CopyShadowFile(void *, IOFUNCTABLE *, const char *source, const char *shadow) {
    if (!source || !shadow) return 0;
    unlink(shadow);
    int out = open(shadow, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return 0;
    fchmod(out, 0644);
    int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        close(out);
        unlink(shadow);
        return 0;
    }
    const bool ok = copyAll(in, out);
    close(in);
    if (close(out) != 0 || !ok) {
        unlink(shadow);
        return 0;
    }
    return 1;
}

int DoDBoverride(MAPSTORUN *run, int card, const char *text) {
    if (!run || !run->pCardStates || card < 0 || card >= run->loadOptions.nCards) return 0;
    char *copy = static_cast<char *>(std::calloc(1, CARDINFO_SOURCE_LEN));
    if (!copy) return 0;
    if (text) std::snprintf(copy, CARDINFO_SOURCE_LEN, "%s", text);
    std::free(run->pCardStates[card].pszText);
    run->pCardStates[card].pszText = copy;
    return 1;
}

int GetAdapterShadow(MAPSTORUN *run, int card, uint16_t kind) {
    if (!run || !run->pCardStates || !run->loadOptions.pCards || card < 0 || card >= run->loadOptions.nCards)
        return 0;
    const bool input = card < run->nInputCards;
    char library[2051], entry[2051];
    if (!GetAdptString(library, kind, ADPT_STR_LIBRARY, sizeof library, nullptr) || !library[0] ||
        !GetAdptString(entry, kind, input ? ADPT_STR_INPUT : ADPT_STR_OUTPUT, sizeof entry, nullptr) || !entry[0])
        return 0;
    constexpr size_t kSize = 2150;
    char *text = static_cast<char *>(std::calloc(1, kSize));
    if (!text) return 0;
    if (!fmt(text, kSize, "%s,%s,%s", library, entry, run->loadOptions.pCards[card].szSource)) {
        std::free(text);
        return 0;
    }
    std::free(run->pCardStates[card].pszText);
    run->pCardStates[card].pszText = text;
    return 1;
}

MAPSTORUN *FreeMaskedAliasesCommandLines(MAPSTORUN *run) {
    if (!run) return run;
    std::free(run->pszAuditAlias);
    std::free(run->pszTraceAlias);
    std::free(run->pszWorkAlias);
    run->pszAuditAlias = run->pszTraceAlias = run->pszWorkAlias = nullptr;
    if (run->loadOptions.pCards) {
        for (int i = 0; i < run->loadOptions.nCards; ++i) {
            auto *alias = static_cast<CARDALIAS *>(run->loadOptions.pCards[i].pResourceInfo);
            if (!alias) continue;
            std::free(alias->pszMasked);
            std::free(alias->pszBackup);
            std::free(alias);
            run->loadOptions.pCards[i].pResourceInfo = nullptr;
        }
    }
    return run;
}

}  // extern "C"
