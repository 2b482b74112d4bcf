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

#include <string>

#include "quoradpt.h"
#include "quorcard.h"
#include "quormask.h"
#include "quorresname.h"
#include "quorutil.h"
#include "vorncore.h"

namespace {

// Names this module in the debug calls below.
constexpr const char *kSource = "quorcard";
constexpr size_t kCopyChunk = 32768;
// Bounds the search for a free short name in CheckForShadowFile; the longer names need no search.
constexpr int kShortNameTries = 4096;
// The return codes of a card whose shadow cannot be made: the engine's own
// for an input or an output that cannot be opened.
constexpr int kInputOpenFailed = 12;
constexpr int kOutputOpenFailed = 9;

// Passes errno as it stands at the call, so call it before anything that may change errno. Where
// the error is needed afterwards, the caller saves it first.
void trace(long line, const char *text, const char *data) { fnDoDebug(kSource, line, errno, text, data, 1); }

// Copies everything from in to out; false on a read error or a short write.
bool copyAll(int in, int out) {
    // The buffer is on the heap, which makes a failed allocation one more way to return false. The
    // descriptors stay open in every case and belong to the caller.
    char *buffer = static_cast<char *>(std::malloc(kCopyChunk));
    if (!buffer) return false;
    bool ok = true;
    for (;;) {
        ssize_t got = read(in, buffer, kCopyChunk);
        if (got < 0) {
            // A read interrupted by a signal has moved no data, so it is simply repeated.
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (got == 0) break;
        ssize_t done = 0;
        // write may take less than it was given, so the rest is offered again from where it
        // stopped. If 32768 bytes were read and 20000 written, the next call offers 12768. A
        // result of 0 counts as failure, since repeating it could loop forever.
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
    // The result ends in '/', so a file name can be appended directly. With the map directory
    // /maps, "a.txt" gives "/maps/", "in/a.txt" gives "/maps/in/" and "/data/a.txt" gives
    // "/data/". False means it does not fit, and out is then empty.
    const char *slash = std::strrchr(text, '/');
    if (!slash) return formatInto(out, size, "%s/", run->szMapDir);
    size_t n = static_cast<size_t>(slash - text) + 1;
    if (text[0] != '/') return formatInto(out, size, "%s/%.*s", run->szMapDir, static_cast<int>(n), text);
    return formatInto(out, size, "%.*s", static_cast<int>(n), text);
}

// These four helpers reach fields of the card record by byte offset. They copy with memcpy because
// an offset need not be aligned for the type, and a cast pointer would then be undefined
// behaviour.
int32_t engineInt(const CARDINFO *ci, size_t offset) {
    int32_t v;
    std::memcpy(&v, reinterpret_cast<const char *>(ci) + offset, sizeof v);
    return v;
}
void setEngineInt(CARDINFO *ci, size_t offset, int32_t v) { std::memcpy(reinterpret_cast<char *>(ci) + offset, &v, sizeof v); }
uint16_t engineU16(const CARDINFO *ci, size_t offset) {
    uint16_t v;
    std::memcpy(&v, reinterpret_cast<const char *>(ci) + offset, sizeof v);
    return v;
}
void setEngineU16(CARDINFO *ci, size_t offset, uint16_t v) { std::memcpy(reinterpret_cast<char *>(ci) + offset, &v, sizeof v); }

const char kDataMark[] = "%lt;data;%gt;";
// The source of a memory card whose data comes from the run's echo entries:
// the command line's mark, or the platform API's.
bool isDataMark(const char *source) { return std::strcmp(source, kDataMark) == 0 || std::strcmp(source, "<data>") == 0; }

// Copies the whole text with its terminator or nothing at all: on false the old content of out is
// untouched, so callers can still report it. A text of exactly size characters does not fit.
bool putText(char *out, size_t size, const std::string &text) {
    if (text.size() >= size) return false;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

CARDALIAS *aliasOf(CARDINFO *ci) { return CardAliasRecord(ci); }
void keepMasked(char **slot, const char *masked) { SetCardAliasText(slot, masked); }

// Applies one override to the card it names.
void applyOverride(MAPSTORUN *run, int c, const CARDINFO *ov) {
    // Needs the card states already in place, because DoDBoverride stores into them. When several
    // overrides name one card they are applied in turn, and a later one replaces what an earlier
    // one set.
    CARDINFO *ci = &run->loadOptions.pCards[c];
    // An empty source or a single "." leaves the card's own source as it is. The text of a
    // database card goes to the card state instead of szSource.
    if (ov->szSource[0] && std::strcmp(ov->szSource, ".") != 0) {
        if (ov->wAdapter == CARD_KIND_DATABASE)
            DoDBoverride(run, c, ov->szSource);
        else
            std::memcpy(ci->szSource, ov->szSource, sizeof ci->szSource);
    }
    ci->wAdapter = ov->wAdapter;
    if (ov->bModSet) {
        // Takes the whole flag byte. The direction survives this, because OverrideCards matches an
        // override only to a card with the same input flag. The append flag is kept for file cards
        // alone.
        ci->bFlags = ov->bFlags;
        if (ov->wAdapter != CARD_KIND_FILE) ci->bFlags &= static_cast<uint8_t>(~CARDFLAG_APPEND);
    }
    std::memcpy(reinterpret_cast<char *>(ci) + 2089, reinterpret_cast<const char *>(ov) + 2089, 16);
    ci->wOverrideBits = ov->wOverrideBits;
    // Each bit says that the override really sets the field, so an unset field cannot wipe the
    // card's own value with a zero.
    const uint16_t bits = ov->wOverrideBits;
    if (bits & OVR_P) ci->wPMode = ov->wPMode;
    if (bits & OVR_E) ci->bEMode = ov->bEMode;
    if (bits & OVR_A) ci->bAFlag = ov->bAFlag;
    if (bits & OVR_U) ci->bNotU = ov->bNotU;
    if (bits & OVR_F) ci->dwFValue = ov->dwFValue;
    if (bits & OVR_K) {
        ci->bK1 = ov->bK1;
        ci->bK2 = ov->bK2;
        ci->bK4 = ov->bK4;
        ci->bKu = ov->bKu;
        ci->bK3 = ov->bK3;
    }
    if (ov->szKText[0]) std::memcpy(ci->szKText, ov->szKText, sizeof ci->szKText);
}

// The backup path of a card with a backup, in szKText; false when it does
// not fit.
bool backupPath(MAPSTORUN *run, CARDINFO *ci, bool input, int n) {
    // The alias is resolved in place, with szKText as both source and result, and the kind it
    // yields is kept in wKReserved for OverrideCards to test afterwards. A masked form is stored
    // separately for display.
    if (run->pRunOptions && run->pRunOptions->pAliasTable && ci->szKText[0]) {
        char masked[CARDINFO_KTEXT_LEN] = "";
        uint16_t kind = static_cast<uint16_t>(ci->wKReserved);
        int failed = 0, resolved = 0;
        ResolveCommandLineAlias(static_cast<RESALIASTABLE *>(run->pRunOptions->pAliasTable), nullptr, ci->szKText,
                                ci->szKText, masked, CARDINFO_KTEXT_LEN, &kind, &failed, &resolved);
        ci->wKReserved = static_cast<int16_t>(kind);
        if (masked[0])
            if (CARDALIAS *a = aliasOf(ci)) keepMasked(&a->pszBackup, masked);
    }
    const std::string text = ci->szKText;
    const size_t slash = text.rfind('/');
    std::string file;
    // With bKu set, the whole text names a directory and the file name is generated from the map
    // name, the process text, the run's number and the card, for example ending in ".I1.bak" for
    // the first input. Otherwise the text's last part is the file name.
    if (ci->bKu) {
        char generated[CARDINFO_KTEXT_LEN];
        if (!formatInto(generated, sizeof generated, "%s_%s%s%d.%c%d.bak", run->bLauncher ? "Run" : "Quo", run->szMapName,
                 szPIDandTIME, run->nUnique, input ? 'I' : 'O', n))
            return false;
        file = generated;
    } else {
        file = slash == std::string::npos ? text : text.substr(slash + 1);
    }
    std::string dir;
    // With bK3 set the text's directory is dropped and the map directory is used. The loop after
    // this removes trailing slashes but leaves a lone "/" standing.
    if (!ci->bK3) dir = ci->bKu ? text : (slash == std::string::npos ? std::string() : text.substr(0, slash));
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.empty()) dir = run->szMapDir;
    std::string path = dir + "/" + file;
    // A relative directory is taken from the map directory: with /maps, the text "bk/a.dat"
    // becomes "/maps/bk/a.dat".
    if (path[0] != '/') path = std::string(run->szMapDir) + "/" + path;
    return putText(ci->szKText, sizeof ci->szKText, path);
}

}  // namespace

bool formatInto(char *out, size_t size, const char *format, ...) {
    // Text that does not fit is refused as a whole: out becomes empty and the result is false, so
    // a cut path can never be used by mistake. vsnprintf returns the full length wanted, so n
    // equal to size already means that the last character was lost.
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(out, size, format, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        if (size) out[0] = '\0';
        return false;
    }
    return true;
}

extern "C" {

// Prepares all cards of a run: it builds fresh card states, applies the overrides, then resolves
// and completes each card. It returns 0 when there are no cards or a step fails. The steps build
// on each other, so their order must be kept.
int OverrideCards(MAPSTORUN *run, IOFUNCTABLE *) {
    if (!run || !run->loadOptions.pCards || run->loadOptions.nCards <= 0) return 0;
    const int cards = run->loadOptions.nCards;
    CARDINFO *pc = run->loadOptions.pCards;
    // Allocated before the old states are released, so a failed allocation leaves the run as it
    // was. The zero fill is relied on below, for instance for the retry numbers of a card without
    // retries.
    auto *states = static_cast<CARDSTATE *>(std::calloc(static_cast<size_t>(cards), sizeof(CARDSTATE)));
    if (!states) return 0;
    std::free(run->pCardStates);
    run->pCardStates = states;
    int inputs = 0, outputs = 0;
    for (int c = 0; c < cards; ++c) {
        CARDSTATE *cs = &states[c];
        cs->bInput = (pc[c].bFlags & CARDFLAG_INPUT) ? 1 : 0;
        // Inputs and outputs are counted separately from 0. Input, input, output gives 0, 1 and 0.
        cs->nCard = cs->bInput ? inputs++ : outputs++;
        cs->nExit = -1;
        cs->wJournal = 0xFFFF;
        // Clears the same 16 bytes that applyOverride copies from an override, so a card without
        // an override keeps zeros there.
        std::memset(reinterpret_cast<char *>(&pc[c]) + 2089, 0, 16);
        pc[c].pResourceInfo = nullptr;
    }
    // Other functions here take a card index below this count for an input, so the card array must
    // list its inputs first.
    run->nInputCards = inputs;
    run->nEchoCursor = 0;
    run->nCardCursor = 0;

    for (int k = 0; run->pOverrideCards && k < run->nOverrideCards; ++k) {
        const CARDINFO *ov = &run->pOverrideCards[k];
        const bool ovInput = (ov->bFlags & CARDFLAG_INPUT) != 0;
        // Overrides number outputs from 1, while a card's own number runs on after the inputs.
        // With two inputs, an override for output 1 looks for card number 3.
        const int wanted = ov->wCard + (ovInput ? 0 : inputs);
        for (int c = 0; c < cards; ++c)
            if (states[c].bInput == (ovInput ? 1 : 0) && pc[c].wCard == wanted) applyOverride(run, c, ov);
    }

    // Reset before the loop, which sets it at the first transactional input and reads it at the
    // outputs.
    run->bTransactionalInput = 0;
    RESALIASTABLE *aliases =
        run->pRunOptions ? static_cast<RESALIASTABLE *>(run->pRunOptions->pAliasTable) : nullptr;
    for (int c = 0; c < cards; ++c) {
        CARDINFO *ci = &pc[c];
        CARDSTATE *cs = &states[c];
        const bool input = cs->bInput != 0;
        const int n = cs->nCard + 1;
        // Reusing the work area is kept only when the work space is in memory.
        if (!run->bWorkMemory) ci->bFlags &= static_cast<uint8_t>(~CARDFLAG_REUSE_WORK);
        if (aliases) {
            // A data mark stands for data that is held in the echo entries and is not a name, so
            // it is kept out of alias resolution.
            const bool dataMark = ci->wAdapter == CARD_KIND_MEMORY && isDataMark(ci->szSource);
            char masked[CARDINFO_SOURCE_LEN] = "";
            uint16_t kind = ci->wAdapter;
            int failed = 0, resolved = 0;
            // A database card with an override has its text in the card state, so that copy is
            // resolved. It is rewritten in place, which needs the full CARDINFO_SOURCE_LEN buffer
            // that DoDBoverride allocates.
            if (ci->wAdapter == CARD_KIND_DATABASE && cs->pszText)
                ResolveCommandLineAlias(aliases, nullptr, cs->pszText, cs->pszText, masked, CARDINFO_SOURCE_LEN, &kind,
                                        &failed, &resolved);
            else if (!dataMark)
                ResolveCommandLineAlias(aliases, nullptr, ci->szSource, ci->szSource, masked, CARDINFO_SOURCE_LEN,
                                        &kind, &failed, &resolved);
            // An alias may change the kind of the card, so the tests of the kind further down must
            // come after this.
            ci->wAdapter = kind;
            if (masked[0])
                if (CARDALIAS *a = aliasOf(ci)) keepMasked(&a->pszMasked, masked);
        }
        // The literal data of a memory input moves to an echo entry and the mark takes its place.
        // A card that already has the mark is left alone, which avoids a second entry.
        if (input && ci->wAdapter == CARD_KIND_MEMORY && !isDataMark(ci->szSource)) {
            if (!AddInputEchoEntry(run, ci, n)) return 0;
        }
        // On-success codes: the engine's own 1, 2, 4, 8 stand for 0, 1, 2, 4.
        if (ci->wOverrideBits & OVR_X) {
            // An override is written to both places: the card state for this program and,
            // translated, the engine's own field. Code 2 is stored as 4 for the engine, and a code
            // other than 1, 2 or 4 becomes 1.
            cs->wOnSuccess = static_cast<uint16_t>(ci->wDelete);
            const uint16_t own = ci->wDelete == 1 ? 2 : ci->wDelete == 2 ? 4 : ci->wDelete == 4 ? 8 : 1;
            setEngineU16(ci, VORN_CARD_ONSUCCESS_OFFSET, own);
        } else {
            // Without an override the value comes from the engine's field and is translated back:
            // 4 gives 2, and anything unlisted gives 0.
            const uint16_t own = engineU16(ci, VORN_CARD_ONSUCCESS_OFFSET);
            cs->wOnSuccess = own == 2 ? 1 : own == 4 ? 2 : own == 8 ? 4 : 0;
        }
        if (ci->wOverrideBits & OVR_B) {
            cs->bRollback = ci->bRollback;
            setEngineInt(ci, VORN_CARD_ROLLBACK_OFFSET, ci->bRollback);
        } else {
            cs->bRollback = engineInt(ci, VORN_CARD_ROLLBACK_OFFSET);
        }
        if (ci->wOverrideBits & OVR_R) {
            cs->nRetries = ci->nRetryCount;
            cs->nRetryInterval = ci->nRetryInterval;
            setEngineInt(ci, VORN_CARD_RETRYCOUNT_OFFSET, ci->nRetryCount);
            setEngineInt(ci, VORN_CARD_RETRYWAIT_OFFSET, ci->nRetryInterval);
            // The engine's numbers count only with this marker set; the branch below reads them
            // under the same condition.
            setEngineInt(ci, VORN_CARD_RETRYSET_OFFSET, 1);
        } else if (engineInt(ci, VORN_CARD_RETRYSET_OFFSET)) {
            cs->nRetries = engineInt(ci, VORN_CARD_RETRYCOUNT_OFFSET);
            cs->nRetryInterval = engineInt(ci, VORN_CARD_RETRYWAIT_OFFSET);
        }
        cs->wScope = static_cast<uint16_t>(ci->wPMode);
        cs->dwOption = ci->dwFValue;
        cs->bTransaction = ci->bNotU ? 0 : 1;
        if (input && cs->bTransaction) run->bTransactionalInput = 1;
        // Once any input is transactional, every output becomes so too, whatever its own setting.
        // This works because the inputs are handled before the outputs.
        if (!input && run->bTransactionalInput) cs->bTransaction = 1;
        cs->bWarnFail = ci->bAFlag ? 0 : 1;
        cs->wBackup = 0;
        if (ci->bK1) {
            // Packs the setting into bits: 1 for always or 2 for on error, plus 4 for append. bK2
            // and bK4 both set give 5. The audit log reads the same bits.
            cs->wBackup = static_cast<uint16_t>((ci->bK2 ? 1 : 2) + (ci->bK4 ? 4 : 0));
            if (!backupPath(run, ci, input, n)) {
                fnDoDebug(kSource, __LINE__, 0, "OverrideCards- Backup Path Does Not Fit: ", ci->szKText, 1);
                return 0;
            }
        }
        // Gives each card a callback that can be called, so it need not be tested for null.
        cs->lpfnDelete = DummyDelete;
        if (ci->szKText[0] && ci->szKText[0] != '/' && ci->wKReserved == 21) {
            if (!putText(ci->szKText, sizeof ci->szKText, std::string(run->szMapDir) + "/" + ci->szKText)) return 0;
        }
        // Makes a relative file name absolute from the map directory: "in.txt" with /maps becomes
        // "/maps/in.txt". It follows the alias step, because the resolved text is the one that
        // counts.
        if (ci->wAdapter == CARD_KIND_FILE && ci->szSource[0] && ci->szSource[0] != '/') {
            if (!putText(ci->szSource, sizeof ci->szSource, std::string(run->szMapDir) + "/" + ci->szSource)) {
                fnDoDebug(kSource, __LINE__, 0, "OverrideCards- Card Name Does Not Fit: ", ci->szSource, 1);
                return 0;
            }
        }
        if (ci->wAdapter == CARD_KIND_DATABASE || ci->wAdapter >= CARD_KIND_ADAPTER_FIRST)
            cs->bResourceManaged = AdptTestCondition(ci->wAdapter, ADPT_COND_RESOURCE_MANAGED) ? 1 : 0;
        else
            cs->bResourceManaged = ci->wAdapter == 31 ? 1 : 0;
        // Comes last because the adapter text includes szSource, which must by now be resolved.
        if (ci->wAdapter >= CARD_KIND_ADAPTER_FIRST && !GetAdapterShadow(run, c, ci->wAdapter)) return 0;
    }
    return 1;
}

// Holds -1 until the environment has been read, then 0 or 1.
int gsUse83Names = -1;

int UseShortShadowNames(void) {
    // Read once, by whichever run asks first; runs ask from several threads.
    int use = __atomic_load_n(&gsUse83Names, __ATOMIC_RELAXED);
    if (use < 0) {
        // Only the word TRUE, in upper or lower case, turns short names on. Two threads may both
        // get here, but they work out the same value and no other data depends on it, so relaxed
        // access is enough.
        const char *v = std::getenv("ZYR_USE83SHADOWFILES");
        use = v && strcasecmp(v, "TRUE") == 0 ? 1 : 0;
        __atomic_store_n(&gsUse83Names, use, __ATOMIC_RELAXED);
    }
    return use;
}

void DummyDelete(EXIT_CALL_BLOCK *) {}

int AddInputEchoEntry(MAPSTORUN *run, CARDINFO *ci, int card) {
    auto *grown = static_cast<ECHOENTRY *>(
        std::realloc(run->pEchoEntries, sizeof(ECHOENTRY) * static_cast<size_t>(run->nEchoEntries + 1)));
    if (!grown) return 0;
    // Stored at once, since realloc may have moved the array and the old pointer is then invalid.
    // The count is raised only when the entry is complete, so a failed strdup leaves the earlier
    // entries intact and the new one uncounted.
    run->pEchoEntries = grown;
    ECHOENTRY *e = &grown[run->nEchoEntries];
    std::memset(e, 0, sizeof *e);
    e->pData = strdup(ci->szSource);
    if (!e->pData) return 0;
    e->dwLength = static_cast<uint32_t>(std::strlen(ci->szSource));
    e->bInput = 1;
    e->wCard = static_cast<int16_t>(card);
    ++run->nEchoEntries;
    // Replaces the text only after it has been copied to the entry. From here on isDataMark
    // recognises the card.
    std::memcpy(ci->szSource, kDataMark, sizeof kDataMark);
    return 1;
}

CARDALIAS *CardAliasRecord(CARDINFO *ci) {
    // Creates the record on first use, zeroed so that both texts start out as null. The result is
    // nullptr when memory runs out, so callers test it. FreeMaskedAliasesCommandLines releases the
    // record.
    if (!ci->pResourceInfo) ci->pResourceInfo = std::calloc(1, sizeof(CARDALIAS));
    return static_cast<CARDALIAS *>(ci->pResourceInfo);
}

void SetCardAliasText(char **slot, const char *text) {
    // An empty text leaves the slot as it is, and so does a failed copy: the old text is freed
    // only once the new one exists. The slot owns its text.
    if (!text || !*text) return;
    char *copy = strdup(text);
    if (!copy) return;
    std::free(*slot);
    *slot = copy;
}

void RecordRunCause(MAPSTORUN *run, int card, const char *format, ...) {
    // Keeps the first cause and drops later ones, separately for the run and for each card. If
    // card 0 fails and then card 1, the run keeps the cause of card 0 while card 1 still gets its
    // own. A negative card number records for the run alone.
    if (!run || !format) return;
    char text[MAPSTORUN_CAUSE_LEN];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (!text[0]) return;
    // Card texts may carry passwords; a cause is shown in logs and reports.
    const std::string shown = MaskSecretsText(text);
    if (!run->szCause[0]) std::snprintf(run->szCause, sizeof run->szCause, "%s", shown.c_str());
    if (card >= 0 && card < run->loadOptions.nCards && run->pCardStates && !run->pCardStates[card].szCause[0])
        std::snprintf(run->pCardStates[card].szCause, sizeof run->pCardStates[card].szCause, "%s", shown.c_str());
}

void RecordFunctionFailure(MAPSTORUN *run) {
    if (!run || !run->resultArea.pResult || !run->resultArea.dwResultLen) return;
    // The result area has a length and need not end in a zero byte, so strnlen stops at whichever
    // comes first.
    const std::string text(run->resultArea.pResult, strnlen(run->resultArea.pResult, run->resultArea.dwResultLen));
    // Passed as an argument and not as the format, because the text may contain percent signs.
    RecordRunCause(run, -1, "%s", text.c_str());
}

namespace {
// Why the last shadow of this thread failed: its path and the system's
// error, and the return code that says it.
thread_local std::string tShadowFailure;
thread_local int tShadowCode = 0;

void shadowFailed(MAPSTORUN *run, int card, bool input, const char *what, const char *path, int err) {
    // The path is joined with a space and the system's text follows a colon, as in "the shadow
    // file cannot be created: /maps/x.tmp: Permission denied". An err of 0 means there was no
    // system error to add.
    tShadowFailure = std::string(what) + " " + (path ? path : "");
    if (err != 0) tShadowFailure += std::string(": ") + std::strerror(err);
    tShadowCode = input ? kInputOpenFailed : kOutputOpenFailed;
    RecordRunCause(run, card, "%s", tShadowFailure.c_str());
}
}  // namespace

// The pointer belongs to the calling thread's text and holds only until that thread records its
// next failure. A later success does not clear the text, so read it only after a failure.
const char *ShadowFailureText(void) { return tShadowFailure.c_str(); }

// Falls back to the output code when this thread has recorded no failure, since some failures,
// such as running out of memory, return without recording one.
int ShadowFailureCode(void) { return tShadowCode ? tShadowCode : kOutputOpenFailed; }

// Returns 1 when the run may go on and 0 when it must stop. On success pszText of the card state
// owns the path of the shadow. It does not look at the card's kind; DoShadows passes in file cards
// only.
int CheckForShadowFile(MAPSTORUN *run, IOFUNCTABLE *, int card) {
    if (!run || !run->pCardStates || !run->loadOptions.pCards || card < 0 || card >= run->loadOptions.nCards)
        return 0;
    CARDINFO *ci = &run->loadOptions.pCards[card];
    CARDSTATE *cs = &run->pCardStates[card];
    const bool input = card < run->nInputCards;
    // Inputs get a shadow only on request, while an output that reaches this point always does.
    if (input && !(ci->bFlags & CARDFLAG_INPUT_SHADOW)) return 1;
    const int n = input ? card + 1 : card - run->nInputCards + 1;
    const char io = input ? 'I' : 'O';

    char dir[QUOR_PATH_LEN];
    if (!shadowDirectory(run, ci->szSource, dir, sizeof dir)) {
        trace(__LINE__, "CheckForShadowFile- Shadow Name Does Not Fit For: ", ci->szSource);
        shadowFailed(run, card, input, "the shadow name does not fit for", ci->szSource, 0);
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
                      ? formatInto(name, sizeof name, "%s%c%02x%05x.tmp", dir, io, n % 255,
                            static_cast<unsigned>(run->nUnique + k) % 0xfffffu)
                      : formatInto(name, sizeof name, "%s%s_%s%s%d.%c%d.tmp", dir, run->bLauncher ? "Run" : "Quo",
                            run->szMapName, szPIDandTIME, run->nUnique, io, n);
        if (!ok) {
            trace(__LINE__, "CheckForShadowFile- Shadow Name Does Not Fit For: ", ci->szSource);
            shadowFailed(run, card, input, "the shadow name does not fit for", ci->szSource, 0);
            return 0;
        }
        fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST && !shortNames) {
            // Our own name: what stands there is a leftover.
            unlink(name);
            fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        }
        // Only a taken name is worth another try. Any other error, such as a missing directory,
        // would come back for each number.
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) {
        // Saved first, because the trace call may change errno.
        const int err = errno;
        trace(__LINE__, "CheckForShadowFile- Unable To Create Shadow File: ", name);
        shadowFailed(run, card, input, "the shadow file cannot be created:", name, err);
        if (!input) return 0;
        // The input then reads its missing shadow and fails at its open.
        char *copy = strdup(name);
        if (!copy) return 0;
        std::free(cs->pszText);
        cs->pszText = copy;
        return 1;
    }
    char *copy = strdup(name);
    if (!copy) {
        close(fd);
        unlink(name);
        return 0;
    }
    std::free(cs->pszText);
    cs->pszText = copy;
    if (!input) {
        // An output needs just the empty file, which reserves the name; it is opened again by that
        // name.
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
    NoteInputRead(cs, src);  // the map reads this file, through its copy
    const bool copied = copyAll(src, fd);
    close(src);
    // close stands first in the test so that it runs even when the copy has failed. Its result
    // matters too, because some file systems report a write error only at close.
    if (close(fd) != 0 || !copied) {
        // The map never runs on a partial input.
        const int err = errno;
        trace(__LINE__, "CheckForShadowFile- Input Shadow Copy Failed: ", name);
        shadowFailed(run, card, input, "the input cannot be copied to its shadow file", name, err);
        unlink(name);
        return 0;
    }
    return 1;
}

// Stops at the first card that fails. Shadows made for earlier cards stay on disk until
// RemoveShadowFiles is called.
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
        // The kind must be tested before the unlink: for database and adapter cards pszText holds
        // a text and not a path. A file card without a shadow has no pszText.
        if (run->loadOptions.pCards[i].wAdapter != CARD_KIND_FILE || !cs->pszText) continue;
        unlink(cs->pszText);
        std::free(cs->pszText);
        // Cleared so that a second call finds nothing to remove or free.
        cs->pszText = nullptr;
    }
}

int CopyShadowFile(void *, IOFUNCTABLE *, const char *source, const char *shadow) {
    if (!source || !shadow) return 0;
    // Removes an existing target first, because the exclusive open would refuse it.
    unlink(shadow);
    int out = open(shadow, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0) return 0;
    int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        close(out);
        unlink(shadow);
        return 0;
    }
    const bool ok = copyAll(in, out);
    close(in);
    // A copy that is not complete is removed, so the shadow exists afterwards only when the result
    // is 1.
    if (close(out) != 0 || !ok) {
        unlink(shadow);
        return 0;
    }
    return 1;
}

int DoDBoverride(MAPSTORUN *run, int card, const char *text) {
    if (!run || !run->pCardStates || card < 0 || card >= run->loadOptions.nCards) return 0;
    // Allocates the full source length and not just the length of the text, because alias
    // resolution later writes its result into this same buffer. A longer text is cut to fit, and a
    // null text gives an empty one.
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
    char library[2051] = "", entry[2051] = "";
    // Both the library and the function for the card's direction must be found and not be empty.
    const bool named =
        GetAdptString(library, kind, ADPT_STR_LIBRARY, sizeof library, nullptr) && library[0] &&
        GetAdptString(entry, kind, input ? ADPT_STR_INPUT : ADPT_STR_OUTPUT, sizeof entry, nullptr) && entry[0];
    // An adapter that the resource manager serves needs no library: its text
    // has empty library and function parts.
    if (!named && !AdptTestCondition(kind, ADPT_COND_RESOURCE_MANAGED)) return 0;
    // One of the two may have been filled before the other was missing, so both are emptied
    // together.
    if (!named) library[0] = entry[0] = '\0';
    constexpr size_t kSize = 2150;
    char *text = static_cast<char *>(std::calloc(1, kSize));
    if (!text) return 0;
    // Builds "library,function,source". For a resource-managed adapter without a library this is
    // ",,source". A text that does not fit fails the card and leaves its former pszText in place.
    if (!formatInto(text, kSize, "%s,%s,%s", library, entry, run->loadOptions.pCards[card].szSource)) {
        std::free(text);
        return 0;
    }
    std::free(run->pCardStates[card].pszText);
    run->pCardStates[card].pszText = text;
    return 1;
}

// Releases the masked alias texts of the run and its cards and sets the pointers to null, so that
// a repeated call does no harm. The run itself is not freed and is handed back.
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
            // The texts go before the record that holds their pointers.
            std::free(alias->pszMasked);
            std::free(alias->pszBackup);
            std::free(alias);
            run->loadOptions.pCards[i].pResourceInfo = nullptr;
        }
    }
    return run;
}

}  // extern "C"
