// quorio - the file I/O callbacks of a map run (slots 0 to 7 and 14 of the
// I/O function table): open, create, seek, read, write, close, rename and
// remove for every I/O type, with timed retries and cross-process access
// control of the files a run reads and writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "quoraudit.h"
#include "quorio.h"
#include "quorio_int.h"
#include "quorcard.h"
#include "quorcount.h"
#include "quorcard.h"
#include "threadprm.h"
#include "quorrun.h"
#include "quorshm.h"
#include "writeall.h"

namespace {

constexpr const char *kSource = "quorio";
// The first three codes are the requests passed to quorFAC (shared, exclusive, release);
// kFacGranted is the result that the lock code of fileStep waits for.
constexpr int kFacShared = 1;
constexpr int kFacExclusive = 2;
constexpr int kFacRelease = 3;
constexpr int kFacGranted = 4;
constexpr mode_t kCreateMode = 0666;

// Stands in for a missing slot name, so that pszName is not null. It is never freed: wherever a
// slot points here, its bOwnsName is 0. It is an array and not a literal because pszName is a
// plain char pointer.
char kEmptyName[1] = "";

// A macro, so that __LINE__ is the line of the caller. It passes on errno as it stands, so put it
// before calls that may change errno.
#define IODEBUG(msg, data) fnDoDebug(kSource, __LINE__, errno, (msg), (data), 1)

// The format must hold exactly one %ld, for `value`. Text beyond 159 characters is cut, and a null
// `data` is logged as an empty text.
void debugf(long line, const char *format, long value, const char *data) {
    char text[160];
    std::snprintf(text, sizeof text, format, value);
    fnDoDebug(kSource, line, errno, text, data ? data : "", 1);
}

// Types whose open uses up the next card of the run: doOpen sends them through cardStep, which
// moves the card cursor. Any other type leaves the cursor alone.
bool isCardType(uint16_t t) {
    return t == IOTYPE_CARD || t == IOTYPE_MEMORY || t == IOTYPE_DATABASE || t == IOTYPE_ADAPTER ||
           t == IOTYPE_STAMPED || t == IOTYPE_ADPFILE || t >= IOTYPE_ADAPTER_FIRST;
}

// Any failure of stat counts as "not there", so a directory without search permission or a
// symbolic link to nothing also gives false. A null or empty name gives false without asking the
// system.
bool fileExists(const char *name) {
    struct stat st;
    return name && *name && stat(name, &st) == 0;
}

// The retry interval of an open; false, at once, when the process's runs
// stop (the open then gives up).
bool sleepSeconds(int32_t seconds) { return RunStopSleepMs(static_cast<int64_t>(seconds) * 1000) != 0; }

// Name kept in the slot: a heap copy, so that it outlives the caller's text.
void setOwnedName(IOSLOT *slot, const char *name) {
    // The old name is freed before the new one is copied, so `name` must not point at the text
    // this slot already owns.
    if (slot->bOwnsName) std::free(slot->pszName);
    slot->pszName = strdup(name ? name : "");
    // When the copy fails the slot falls back to the shared empty name and owns nothing, so a
    // later free does not touch kEmptyName.
    slot->bOwnsName = slot->pszName != nullptr;
    if (!slot->pszName) slot->pszName = kEmptyName;
}

// The card's own text (kept by its CARDSTATE); without one an empty text of
// the slot's own, since adapter calls may change the text in place.
void setBorrowedName(IOSLOT *slot, char *name) {
    if (!name) {
        setOwnedName(slot, "");
        return;
    }
    // With bOwnsName at 0 the slot never frees this text, so the card's text must live as long as
    // the slot uses it.
    if (slot->bOwnsName) std::free(slot->pszName);
    slot->bOwnsName = 0;
    slot->pszName = name;
}

// Releases what an uncounted slot took, so that the next open can reuse it.
void releaseUncounted(IOSLOT *slot) {
    // newSlot clears the slot with memset when it hands out the same index again, so whatever the
    // slot still owned must be freed here or its pointer is lost. Only the segment array is freed,
    // not the data the segments point to, and no descriptor is closed.
    if (slot->bOwnsName) std::free(slot->pszName);
    slot->bOwnsName = 0;
    slot->pszName = kEmptyName;
    std::free(slot->pSegments);
    slot->pSegments = nullptr;
    slot->nSegments = 0;
}

// A card open that fails gives its card ordinal back; the card cursor stays
// advanced.
void giveBackCard(IOSTATE *io, IOSLOT *slot) {
    // nCardIndex is -1 until cardStep assigns a card, and cardStep raises wNextCard at the same
    // time, so the test gives back a number only where one was taken.
    if (slot->nCardIndex >= 0) io->wNextCard--;
    releaseUncounted(slot);
}

// Makes the slot at index wSlots permanent and returns its handle, which is the index plus one:
// the slot at index 0 gets handle 1. No handle is therefore 0, and code that holds a handle uses
// pSlots[handle - 1]. The sum cannot wrap, because newSlot refuses at 0xFFFF.
int32_t countSlot(IOSTATE *io) {
    io->wSlots = static_cast<uint16_t>(io->wSlots + 1);
    return io->wSlots;
}

// Grows the slot array by one and clears the new slot; its index, or -1.
int32_t newSlot(IOSTATE *io, const char *name, uint16_t wType, uint16_t wFlags) {
    // wSlots has 16 bits; one more slot would wrap it to 0 and make the earlier handles
    // meaningless.
    if (io->wSlots == 0xFFFF) {
        IODEBUG("quorOpen- Too Many Open Handles, File: ", name ? name : "");
        return -1;
    }
    // realloc may move the array, so a slot pointer taken before this call must not be used after
    // it. On failure the old array stays valid and in place.
    IOSLOT *grown = static_cast<IOSLOT *>(std::realloc(io->pSlots, (io->wSlots + 1u) * sizeof(IOSLOT)));
    if (!grown) {
        IODEBUG("quorOpen- File: ", name ? name : "");
        debugf(__LINE__, "quorOpen- wIOType: %ld", wType, "");
        return -1;
    }
    io->pSlots = grown;
    // wSlots is not raised here. Until countSlot runs the slot is provisional, and a failed open
    // that does not count it leaves the index to the next open.
    const int32_t index = io->wSlots;
    IOSLOT *slot = &grown[index];
    // Zero suits most fields; those whose "none" is another value are set below. hFile in
    // particular must be -1, since 0 is a valid descriptor.
    std::memset(slot, 0, sizeof *slot);
    slot->wType = wType;
    slot->wOrigType = wType;
    slot->wEcho = IO_NONE16;
    slot->wCard = IO_NONE16;
    slot->hFile = -1;
    slot->nCardIndex = -1;
    // bFlags holds only the low eight bits of the open flags; nOpenFlags keeps them whole. On
    // Linux O_RDWR fits in the low byte, while O_TRUNC does not.
    slot->bFlags = static_cast<uint8_t>(wFlags & 0xFF);
    slot->nOpenFlags = wFlags;
    slot->pszName = kEmptyName;
    io->dwOpenClear = 0;
    return index;
}

// Continue passes the slot on to the next step. Done means the slot is counted and the handle is
// set. Failed means the slot was not counted, so its index is free for the next open.
enum class Step { Continue, Done, Failed };

// A view (type 22): three decimal numbers joined by '.', the viewed handle of
// the calling run, the offset and the length.
bool parseView(const char *name, long *handle, long *offset, long *length) {
    // As an example, "3.100.50" gives handle 3, offset 100 and length 50. "3.100" fails because no
    // point follows the second number, and "3.100.50x" because text is left after the third.
    if (!name || !*name) return false;
    long *out[3] = {handle, offset, length};
    const char *p = name;
    for (int i = 0; i < 3; ++i) {
        // strtol would also take leading blanks and a sign; asking for a digit first keeps both
        // out, so no number can be negative.
        if (*p < '0' || *p > '9') return false;
        errno = 0;
        char *end = nullptr;
        long v = std::strtol(p, &end, 10);
        // The slot stores these numbers in 32 bits, so a larger one is refused here and not cut
        // off later.
        if (errno == ERANGE || v > INT32_MAX) return false;
        *out[i] = v;
        p = end;
        if (i < 2) {
            if (*p != '.') return false;
            ++p;
        }
    }
    return *p == '\0';
}

// Opens a window onto a file that the calling run holds open, as the current card of this run and
// as an input. It works only in a launcher run, whose pExitContext is the IOSTATE of the caller.
// All checks come before newSlot, and the card cursor and card number move only after it, so a
// refused view leaves the run as it was.
int32_t openView(IOSTATE *io, const char *name, uint16_t wType, uint16_t wFlags) {
    MAPSTORUN *run = io->pRun;
    RUNOPTIONS *opts = io->pOptions;
    if (!run || !opts || !opts->bLauncher) return -1;
    long handle = 0, offset = 0, length = 0;
    if (!parseView(name, &handle, &offset, &length)) {
        IODEBUG("quorOpen- Invalid View Name: ", name ? name : "");
        return -1;
    }
    if (run->nCardCursor >= run->loadOptions.nCards) return -1;
    CARDSTATE *cs = quorio::cardState(io, run->nCardCursor);
    IOSTATE *parent = static_cast<IOSTATE *>(opts->pExitContext);
    // The handle must name a slot of the calling run, not of this one. The sum is made in 64 bits,
    // so that offset 2147483000 with length 1000 is seen to pass INT32_MAX and is refused instead
    // of wrapping.
    if (!cs || !parent || !quorio::slotFor(parent, static_cast<int32_t>(handle)) ||
        static_cast<int64_t>(offset) + length > INT32_MAX) {
        IODEBUG("quorOpen- View Names No Open Handle Of The Calling Run: ", name);
        return -1;
    }
    int32_t index = newSlot(io, name, wType, wFlags);
    if (index < 0) return -1;
    IOSLOT *slot = &io->pSlots[index];
    slot->pParentIO = parent;
    slot->nParentHandle = static_cast<int32_t>(handle);
    slot->nViewOffset = static_cast<int32_t>(offset);
    slot->nViewLength = static_cast<int32_t>(length);
    slot->tStamp = time(nullptr);
    slot->nSize = static_cast<int32_t>(length);
    slot->nPos = 0;
    // A seek of 0 bytes from the current place tells the caller's position without moving it.
    slot->nSavedPos = quorSeek(parent, static_cast<int32_t>(handle), 0, SEEK_CUR);
    setOwnedName(slot, name);
    cs->bOpened = 1;
    slot->wCard = io->wNextCard++;
    slot->bInput = 1;
    slot->nCardIndex = run->nCardCursor;
    cs->nSlot = index;
    run->nCardCursor++;
    return countSlot(io);
}

// Step 2 of an open for the card types: the current card of the run.
Step cardStep(IOSTATE *io, int32_t index, uint16_t wType, const char **pName, int32_t *pHandle) {
    // The card is not chosen by name but by nCardCursor, so the cards must be opened in their
    // order: the inputs first, then the outputs. The name may be replaced by the card's own text,
    // which is why it comes in by pointer.
    MAPSTORUN *run = io->pRun;
    IOSLOT *slot = &io->pSlots[index];
    if (!run) {
        IODEBUG("quorOpen- Card Open Without A Run: ", *pName ? *pName : "");
        return Step::Failed;
    }
    const int32_t cardIndex = run->nCardCursor;
    CARDSTATE *cs = quorio::cardState(io, cardIndex);
    // Past the last card the open fails before a card number is taken or a name is set, so there
    // is nothing to undo.
    if (cardIndex >= run->loadOptions.nCards || !cs) return Step::Failed;

    cs->bOpened = 1;
    slot->bCondition7 = AdptTestCondition(wType, 7) ? 1 : 0;
    quorio::setStatus(slot, IOSTATUS_OK, "AdptSuccess");
    slot->wCard = io->wNextCard++;
    // Indexes below nInputCards are inputs: with two input cards, indexes 0 and 1 are inputs and
    // index 2 is the first output.
    slot->bInput = cardIndex < run->nInputCards ? 1 : 0;
    slot->nCardIndex = cardIndex;
    if (wType == IOTYPE_STAMPED) slot->tStamp = time(nullptr);
    // For a card the text in its CARDSTATE wins over the caller's name; an empty text leaves the
    // caller's name in force.
    if (wType == IOTYPE_CARD && cs->pszText && *cs->pszText) *pName = cs->pszText;

    // Types that meet condition 6 move their data through a stream of the card's adapter object.
    // Their open ends in this block, without memoryStep or fileStep.
    if (AdptTestCondition(wType, 6)) {
        run->nCardCursor++;
        cs->nSlot = index;
        // The card objects are numbered from 1, separately for inputs and outputs. With two input
        // cards, index 0 is input 1 and index 3 is output 3 - 2 + 1 = 2.
        unsigned number = slot->bInput ? static_cast<unsigned>(cardIndex + 1)
                                       : static_cast<unsigned>(cardIndex - run->nInputCards + 1);
        VPIHANDLE hMap = quorio::vpiHandle(run->hMapObject);
        VPIHANDLE hCard = nullptr, hAdapter = nullptr, stream = nullptr;
        int rc = slot->bInput ? vpiMapGetInputCardObject(hMap, number, &hCard)
                              : vpiMapGetOutputCardObject(hMap, number, &hCard);
        if (rc == VPI_OK) {
            cs->hCard = quorio::handleValue(hCard);
            rc = vpiCardGetAdapterObject(hCard, &hAdapter);
        }
        if (rc == VPI_OK) {
            cs->hAdapter = quorio::handleValue(hAdapter);
            stream = quorio::adapterStream(cs->hAdapter, slot->bInput ? quorio::kPropInputStream
                                                                       : quorio::kPropOutputStream);
        }
        if (rc != VPI_OK || !stream) {
            quorio::setStatus(slot, IOSTATUS_NOT_FOUND, "AdptAdaptNotFound");
            IODEBUG("quorOpen- Adapter Object Not Available For Card: ", *pName ? *pName : "");
            releaseUncounted(slot);
            return Step::Failed;
        }
        slot->pStream = stream;
        slot->bStream = 1;
        if (wType == IOTYPE_DATABASE) {
            // The whole text stays the slot's name for the adapter; the
            // status text shows as much of it as fits.
            quorio::copyText(slot->szStatus, IOSLOT_STATUS_LEN, *pName);
            if (cs->pszText)
                setBorrowedName(slot, cs->pszText);
            else
                setOwnedName(slot, *pName);
        } else {
            setBorrowedName(slot, cs->pszText);
        }
        // A stream slot carries the memory type as well, so seek, read and write must test bStream
        // before they test for IOTYPE_MEMORY. The type asked for remains in wOrigType.
        slot->wType = IOTYPE_MEMORY;
        slot->nSize = 0;
        slot->nPos = 0;
        *pHandle = countSlot(io);
        return Step::Done;
    }

    cs->nBackupBurst = -1;  // not backed up yet (a run may fail in its first burst)
    cs->hBackup = 0;
    // CARD_SCOPE_CARD survives only for an output card of a run without transactional input. An
    // input card, or any other scope value, becomes CARD_SCOPE_MAP.
    if (wType == IOTYPE_CARD &&
        (slot->bInput || run->bTransactionalInput || cs->wScope != CARD_SCOPE_CARD))
        cs->wScope = CARD_SCOPE_MAP;
    // Each way through this function that accepts the card moves the cursor once: here for the
    // file and memory forms, above for the streams.
    run->nCardCursor++;
    cs->nSlot = index;
    return Step::Continue;
}

// Step 3: memory and adapter forms; Continue for the file forms.
Step memoryStep(IOSTATE *io, int32_t index, uint16_t wType, const char *name, int32_t *pHandle) {
    IOSLOT *slot = &io->pSlots[index];
    MAPSTORUN *run = io->pRun;
    slot->wRewind = 0;
    CARDSTATE *cs = quorio::cardState(io, slot->nCardIndex);
    // These forms open nothing yet. The slot starts as an empty memory slot, and the first
    // quorRead of it calls GetInputBuffer for the data.
    if (wType == IOTYPE_DATABASE || wType == IOTYPE_ADAPTER || wType >= IOTYPE_ADAPTER_FIRST) {
        if (wType == IOTYPE_DATABASE) {
            if (cs && cs->pszText)
                setBorrowedName(slot, cs->pszText);
            else
                setOwnedName(slot, name);
            quorio::copyText(slot->szStatus, IOSLOT_STATUS_LEN, name);
        } else if (cs && cs->pszText) {
            setBorrowedName(slot, cs->pszText);
        } else {
            setOwnedName(slot, name);
        }
        slot->wType = IOTYPE_MEMORY;
        slot->nSize = 0;
        slot->nPos = 0;
        *pHandle = countSlot(io);
        return Step::Done;
    }
    // Only the plain memory type goes on from here; the file types leave with their slot still
    // uncounted, and fileStep counts it.
    if (wType != IOTYPE_MEMORY) return Step::Continue;

    if (!run) return Step::Failed;
    setOwnedName(slot, name);
    // Inputs and outputs draw on the same nEchoCursor, so the echo entries must stand in the order
    // in which the memory cards are opened.
    if (slot->bInput) {
        if (!run->pEchoEntries || run->nEchoCursor < 0 || run->nEchoCursor >= run->nEchoEntries) {
            IODEBUG("quorOpen- No Echo Data For Memory Input Card: ", name ? name : "");
            return Step::Failed;
        }
        ECHOENTRY *entry = &run->pEchoEntries[run->nEchoCursor++];
        // Sizes and positions of a memory slot are signed 32-bit values, so a longer entry cannot
        // be described.
        if (entry->dwLength > INT32_MAX) return Step::Failed;
        MEMSEGMENT *seg = static_cast<MEMSEGMENT *>(std::calloc(1, sizeof(MEMSEGMENT)));
        if (!seg) {
            IODEBUG("quorOpen- Unable To Allocate The Echo Segment: ", name ? name : "");
            return Step::Failed;
        }
        // The segment points straight at the entry's data, with no copy. bFirstSegmentLent below
        // records this, and quorWrite refuses to write to such a slot.
        seg->pData = entry->pData;
        seg->nLength = static_cast<int32_t>(entry->dwLength);
        seg->nFirst = 0;
        // nLast is the last position inside the segment: 10 bytes run from 0 to 9. An empty entry
        // gives -1, a segment that covers no position.
        seg->nLast = seg->nLength - 1;
        slot->pSegments = seg;
        slot->nSegments = 1;
        slot->bFirstSegmentLent = 1;
        slot->bBufferLent = entry->bBorrowed ? 1 : 0;
        slot->nSize = seg->nLength;
        slot->nSavedPos = seg->nLength;
        slot->tStamp = time(nullptr);
    } else {
        if (run->nEchoCursor < 0 || run->nEchoCursor >= run->nEchoEntries) {
            IODEBUG("quorOpen- No Echo Entry For Memory Output Card: ", name ? name : "");
            return Step::Failed;
        }
        // Ties the output to its echo entry: quorWrite looks there whether to echo to the console,
        // and quorClose hands the collected data over to it.
        slot->wEcho = static_cast<uint16_t>(run->nEchoCursor++);
        slot->nSize = 0;
    }
    slot->wType = IOTYPE_MEMORY;
    slot->nPos = 0;
    *pHandle = countSlot(io);
    return Step::Done;
}

// A file that an open with `create` makes gets mode 0666 less the process's
// umask, as with any program: the user's data is never made world-writable
// behind the umask's back.  An open that a stop interrupts (a FIFO waiting
// for its other end, Control-C in qvxr) is not begun again: it fails with
// EINTR.
int tryOpen(const char *name, int flags, bool create) {
    // O_CLOEXEC keeps the descriptor from passing to programs this process starts. The result is
    // -1 with errno set by the last try.
    int fd;
    do {
        fd = create ? open(name, flags | O_CREAT | O_CLOEXEC, kCreateMode) : open(name, flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR && !RunStopRequested());
    return fd;
}

// Only launcher runs log here. The text shows errno as it stands at the call, and the instance is
// -1 when there is no thread parameter.
void logOpenFailure(IOSTATE *io, const char *name, bool card) {
    RUNOPTIONS *opts = io->pOptions;
    if (!opts || !opts->bLauncher) return;
    char text[400];
    std::snprintf(text, sizeof text, "errorno = %d for %s (data is %d)", errno, name, card ? 1 : 0);
    run_QKLogMsg(3109, text, opts->pThreadParam ? RequestInstance(opts->pThreadParam) : -1, kSource, __LINE__);
}

// A map trace that cannot be made or written is told once, at its open or
// at its first failed write, and the run goes on without it: on the
// console with the run's other messages, in a launcher run (or a program's
// through the map-run library) in the message log (5128) with the run's
// instance.  It fails nothing.
void traceNotWritten(IOSTATE *io, const char *name, int err) {
    char text[PATH_MAX + 200];
    // An err of 0, as after a write that took no bytes or an open refused before the system was
    // asked, is told as EIO; strerror(0) would describe a success.
    std::snprintf(text, sizeof text, "the map trace %s cannot be written: %s; the map runs on without it",
                  name ? name : "", std::strerror(err ? err : EIO));
    RUNOPTIONS *opts = io->pOptions;
    if (opts && opts->pConsole && opts->pConsole->bConsole == 1)
        quor_printf((std::string(text) + "\n").c_str());
    else
        RunLogMsg(io->pRun, 5128, text, kSource, __LINE__);
}

// Why the run fails with 13: the work file and why it cannot be opened.
void workCause(MAPSTORUN *run, const char *name, const char *why) {
    // The -1 stands where a card's index would be: the cause belongs to no card.
    RecordRunCause(run, -1, "the work file %s cannot be opened: %s", name, why);
}

// The same, the system's error as why.
void workOpenFailed(MAPSTORUN *run, const char *name, int err) {
    workCause(run, name, std::strerror(err));
    // Recording the cause may change errno. It is put back because the debug lines that follow and
    // quorCreat still read it.
    errno = err;
}

// Why the run fails with 53: the audit log (as the run names it, also when
// it is written through a temporary file beside it) and the system's error
// (a link in its place is never followed).
void auditOpenFailed(MAPSTORUN *run, const char *name, int err) {
    RecordRunCause(run, -1, "the audit log %s cannot be opened: %s", run && run->szAuditPath[0] ? run->szAuditPath : name,
                   err == ELOOP ? "it is a symbolic link, which is not followed" : std::strerror(err));
    errno = err;
}

// Why an input card's file fails the run (12 or 5): the card, its file and
// why it cannot be opened or read.
void inputCause(MAPSTORUN *run, const IOSLOT *slot, const char *name, const char *what, const char *why) {
    // The message counts cards from 1, so index 0 is told as "input card 1".
    RecordRunCause(run, slot->nCardIndex, "input card %d: %s cannot be %s: %s", slot->nCardIndex + 1, name, what, why);
}

// The same, the system's error as why.
void inputFailed(MAPSTORUN *run, const IOSLOT *slot, const char *what, int err) {
    inputCause(run, slot, slot->pszName ? slot->pszName : "", what, std::strerror(err));
    errno = err;
}

// Why a file of the run fails it (`what`: "opened", "written"), as the run's
// cause: the file, the card it belongs to (an output's shadow is named with
// its target) and the system's error.
void fileFailed(IOSTATE *io, const IOSLOT *slot, bool work, const char *what, int err) {
    // Without a run there is nowhere to record a cause, and the failure is left to the return
    // value alone.
    MAPSTORUN *run = io ? io->pRun : nullptr;
    if (!run) return;
    const char *name = slot->pszName ? slot->pszName : "";
    const int card = slot->nCardIndex;
    const CARDINFO *ci = card >= 0 && card < run->loadOptions.nCards && run->loadOptions.pCards
                             ? &run->loadOptions.pCards[card]
                             : nullptr;
    // The slot's name is compared with the card's szSource to pick the wording. If the slot holds
    // out.tmp and the card names out.txt, the cause reads "out.tmp cannot be written (the shadow
    // file of out.txt)" and the system's error; if both are the same, the name is told once.
    if (work)
        RecordRunCause(run, -1, "the work file %s cannot be %s: %s", name, what, std::strerror(err));
    else if (ci && std::strcmp(ci->szSource, name) != 0)
        RecordRunCause(run, card, "%s cannot be %s (the shadow file of %s): %s", name, what, ci->szSource,
                       std::strerror(err));
    else
        RecordRunCause(run, card, "%s cannot be %s: %s", name, what, std::strerror(err));
    errno = err;
}

// What fileStep and doOpen return, when asked to, for a file to be made
// whose name is taken: nothing is opened, said or counted.
constexpr int32_t kNameTaken = -2;

// Step 4 and 5: the file forms, with retries and the cross-process access
// (takenQuietly: a name already there returns kNameTaken at once).
int32_t fileStep(IOSTATE *io, int32_t index, uint16_t wType, const char *name, int flags, bool takenQuietly = false) {
    // Most failures here still count the slot, with hFile at -1, although the call returns -1.
    // That keeps bStopEnded and wEngineError for RunCodeAfterStoppedOpen and for quorCreat, which
    // sets the status on it. Two failures do not count it: a name quietly found taken, and a
    // missing work file that cannot be made.
    MAPSTORUN *run = io->pRun;
    IOSLOT *slot = &io->pSlots[index];
    CARDSTATE *cs = quorio::cardState(io, slot->nCardIndex);
    const bool card = cs != nullptr;
    if (!name) name = "";
    setOwnedName(slot, name);

    // A card brings its own retry count and interval, other files take the run's, and without a
    // run there is no retry. The count excludes the first try: 3 retries at 2 seconds mean up to
    // four opens and 6 seconds of waiting. The lock below may then wait as long again.
    int32_t retries = 0, interval = 0;
    if (cs) {
        retries = cs->nRetries;
        interval = cs->nRetryInterval;
    } else if (run) {
        retries = run->nRetryCount;
        interval = run->nRetryInterval;
    }
    if (retries < 0) retries = 0;

    // An output card's file may be made when it is missing, even if the caller gave no O_CREAT. A
    // missing input is never made this way.
    const bool outputCard =
        card && !slot->bInput && (wType == IOTYPE_CARD || wType == IOTYPE_STAMPED || wType == IOTYPE_ADPFILE);
    bool create = (flags & O_CREAT) != 0 || (outputCard && !fileExists(name));
    // The flag is added so that the slot's record and the choice of lock below both show that this
    // open may create.
    if (create) flags |= O_CREAT;
    slot->nOpenFlags = flags;
    slot->bFlags = static_cast<uint8_t>(flags & 0xFF);
    // The run's own logs (its trace and audit log) are never opened through
    // a symbolic link planted in their place; the cards' files are the map's.
    const int openFlags = flags | (wType == IOTYPE_TRACE || wType == IOTYPE_AUDIT ? O_NOFOLLOW : 0);

    int fd = tryOpen(name, openFlags, create);
    if (fd < 0 && errno == EEXIST && takenQuietly) {
        releaseUncounted(slot);
        // Freeing the slot's name may disturb errno, and the caller is to see why nothing was
        // opened.
        errno = EEXIST;
        return kNameTaken;
    }
    bool workCreated = false;
    for (int32_t attempt = 0; fd < 0 && attempt < retries; ++attempt) {
        // Waiting does not help a work file that is simply missing; the loop ends at once and the
        // block below makes the file.
        if (!create && wType == IOTYPE_WORK && errno == ENOENT && !workCreated) break;
        if (!sleepSeconds(interval)) {
            // Marks the open as ended by a stop and not by the file. RunCodeAfterStoppedOpen looks
            // for this mark to change the run's code.
            slot->bStopEnded = 1;
            break;
        }
        fd = tryOpen(name, openFlags, create);
    }
    // A missing work file is made even though the caller did not ask for it, and the log gets a
    // warning. If that fails too, the slot is released uncounted.
    if (fd < 0 && !create && wType == IOTYPE_WORK && errno == ENOENT) {
        char text[400];
        std::snprintf(text, sizeof text, "quorOpen- WARNING: We Have An Open Hit For File: %s.", name);
        fnDoDebug(kSource, __LINE__, errno, text, "", 1);
        fd = tryOpen(name, openFlags, true);
        workCreated = true;
        if (fd < 0) {
            workOpenFailed(run, name, errno);
            debugf(__LINE__, "Redundant Create File Error - Flags: %ld, File: ", flags, name);
            releaseUncounted(slot);
            return -1;
        }
    }
    // This is the other way a stop ends an open: the open call itself was interrupted, for example
    // while a FIFO waited for its other end.
    if (fd < 0 && errno == EINTR && RunStopRequested()) slot->bStopEnded = 1;
    if (fd < 0) {
        // The cause is recorded by type, while errno still tells why. For card files it is left
        // out after a stop, because the stop and not the file ended the open.
        if (wType == IOTYPE_WORK) workOpenFailed(run, name, errno);
        else if (wType == IOTYPE_AUDIT) auditOpenFailed(run, name, errno);
        else if (card && slot->bInput && wType == IOTYPE_CARD && !slot->bStopEnded) inputFailed(run, slot, "opened", errno);
        else if (outputCard && !slot->bStopEnded) fileFailed(io, slot, false, "opened", errno);
        // The card number is given back so that the next card gets it; the card cursor stays
        // advanced, as in giveBackCard.
        if (wType == IOTYPE_CARD && card) io->wNextCard--;
        if (create) logOpenFailure(io, name, card);
        debugf(__LINE__, "Open File Error - Flags: %ld, File: ", flags, name);
        // The codes match those RunCodeAfterStoppedOpen knows: 12 for an input card that cannot be
        // opened, 9 for an output.
        if (card) slot->wEngineError = slot->bInput ? 12 : 9;
        countSlot(io);
        return -1;
    }
    slot->hFile = fd;

    // /dev/null is left out because runs share it freely; an exclusive lock would make them wait
    // for each other over nothing.
    const bool lockIt = gnQuorDoFileLocks && wType != IOTYPE_PLAIN && std::string_view(name) != "/dev/null";
    if (lockIt) {
        // O_RDONLY is 0, so flags of 0 mean a plain read and a shared lock. Any other flag, O_RDWR
        // or O_CREAT for instance, asks for the exclusive lock.
        const int mode = (flags & ~O_CLOEXEC) == 0 ? kFacShared : kFacExclusive;
        int result = 0;
        int rc = quorFAC(fd, mode, &result, name);
        // A zero rc without a grant means the file is held elsewhere, and that is worth waiting
        // for. A nonzero rc means the request itself failed and is not repeated.
        if (rc == 0 && result != kFacGranted) {
            THREADPARAM *request = run ? run->pThreadParam : nullptr;
            if (request)
                RequestSetWaitName(request, const_cast<char *>(name));
            else
                IODEBUG("Info: quorOpen()- IOPENDING - HIT IT ... ", name);
            // The +1 is matched by the -1 after the loop, whether the wait ends in a grant, an
            // error or a stop. A new way out of the loop must keep the pair together.
            if (run) DoStat(6, 1, request);
            for (int32_t attempt = 0; attempt < retries; ++attempt) {
                if (!sleepSeconds(interval)) {
                    slot->bStopEnded = 1;
                    break;
                }
                rc = quorFAC(fd, mode, &result, name);
                if (rc != 0 || result == kFacGranted) break;
            }
            if (run) DoStat(6, -1, request);
            // The name is the caller's: the request must not keep it.
            if (request) RequestSetWaitName(request, nullptr);
        }
        if (rc != 0 || result != kFacGranted) {
            // Why the run fails (13 for a work file, 12 for an input card):
            // the file and that the registry kept it from the run.
            if (!slot->bStopEnded) {
                const char *why = rc != 0 ? "the file registry could not be asked for it"
                                          : "another process holds it (the file registry of ZYR_TMP_DIR)";
                if (wType == IOTYPE_WORK)
                    workCause(run, name, why);
                else if (card && slot->bInput && wType == IOTYPE_CARD)
                    inputCause(run, slot, name, "opened", why);
            }
            // The file was opened before the lock was asked for, so it must be closed again here;
            // quorClose will not be called for a handle the caller never got.
            close(fd);
            slot->hFile = -1;
            if (wType == IOTYPE_CARD && card) io->wNextCard--;
            logOpenFailure(io, name, card);
            IODEBUG("Lock Not Obtainable; File: ", name);
            countSlot(io);
            return -1;
        }
        // Tells quorClose that there is a lock to release.
        slot->bLocked = 1;
    }
    if (cs && slot->bInput && wType == IOTYPE_CARD) NoteInputRead(cs, fd);
    return countSlot(io);
}

// The name of an open, as its type selects it.
const char *resolveName(IOSTATE *io, uint16_t wType, const char *name) {
    // A trace is named by the load options alone, whatever the caller passed. An audit log goes to
    // the run's temporary name when it has one. The result may be null.
    MAPSTORUN *run = io->pRun;
    switch (wType) {
    case IOTYPE_TRACE: return run ? run->loadOptions.pszTraceFile : nullptr;
    case IOTYPE_AUDIT: return run && run->pszAuditTemp ? run->pszAuditTemp : name;
    default: return name;
    }
}

// The order of the steps matters: cardStep may replace the name, and memoryStep and fileStep must
// see the new one. A view is sent off first, since its name is three numbers and no path. The
// return value is the handle, -1, or kNameTaken when the caller allows it.
int32_t doOpen(IOSTATE *io, const char *name, uint16_t wType, uint16_t wFlags, bool takenQuietly = false) {
    if (wType == IOTYPE_VIEW) return openView(io, name, wType, wFlags);
    name = resolveName(io, wType, name);
    if (wType == IOTYPE_TRACE && (!name || !*name)) return -1;
    int32_t index = newSlot(io, name, wType, wFlags);
    if (index < 0) return -1;
    IOSLOT *slot = &io->pSlots[index];
    int32_t handle = -1;
    if (isCardType(wType)) {
        Step step = cardStep(io, index, wType, &name, &handle);
        if (step == Step::Done) return handle;
        if (step == Step::Failed) return -1;
    } else if (wType == IOTYPE_WORK) {
        // The number derived from a work file's name counts cards from 1; recordWorkSize later
        // subtracts one to find the card.
        slot->wCard = GetIOfromName(name, io->pRun ? io->pRun->nInputCards : 0);
    }
    Step step = memoryStep(io, index, wType, name, &handle);
    if (step == Step::Done) return handle;
    if (step == Step::Failed) {
        giveBackCard(io, slot);
        return -1;
    }
    return fileStep(io, index, wType, name, wFlags, takenQuietly);
}

// A memory slot of quorCreat (memory work files and a memory audit log).
int32_t memorySlot(IOSTATE *io, const char *name, uint16_t wType, uint16_t wFlags, uint16_t wCard) {
    // The slot starts without segments; the first write adds one. wOrigType keeps the work or
    // audit type, by which quorWrite and quorClose tell these slots from memory cards.
    int32_t index = newSlot(io, name, wType, wFlags);
    if (index < 0) return -1;
    IOSLOT *slot = &io->pSlots[index];
    slot->wType = IOTYPE_MEMORY;
    slot->wCard = wCard;
    setOwnedName(slot, name);
    return countSlot(io);
}

}  // namespace

extern "C" {

// Changes 9, 12 or 13 to 1 when a stop ended one of the opens, so that the run is reported as
// stopped and not as short of a file. Other codes pass unchanged. The search starts at index 1 and
// also needs hFile below 0, so an open that succeeded does not count.
uint16_t RunCodeAfterStoppedOpen(const IOSTATE *io, uint16_t wStatus) {
    constexpr uint16_t kOpenOutput = 9, kOpenInput = 12, kOpenWork = 13, kStopped = 1;
    if (!io || !io->pSlots || (wStatus != kOpenOutput && wStatus != kOpenInput && wStatus != kOpenWork))
        return wStatus;
    for (uint16_t s = 1; s < io->wSlots; ++s)
        if (io->pSlots[s].bStopEnded && io->pSlots[s].hFile < 0) return kStopped;
    return wStatus;
}

// Returns a handle of 1 or more, or -1. errno is cleared first, so that what is logged later does
// not come from an earlier call.
int32_t quorOpen(IOSTATE *io, const char *pszName, uint16_t wType, uint16_t wFlags) {
    errno = 0;
    if (!io) return -1;
    return doOpen(io, pszName, wType, wFlags);
}

// Gives a new or emptied file, or an empty memory slot. The kinds that need no file are settled
// first; what is left either makes the file with O_EXCL or opens the one that is there and cuts it
// to length 0.
int32_t quorCreat(IOSTATE *io, const char *pszName, uint16_t wType, uint16_t wFlags) {
    errno = 0;
    if (!io) return -1;
    MAPSTORUN *run = io->pRun;
    if (wType == IOTYPE_VIEW) return openView(io, pszName, wType, wFlags);
    if (wType == IOTYPE_WORK && run && run->bWorkMemory) {
        uint16_t card = GetIOfromName(pszName, run->nInputCards);
        // A number beyond the run's cards becomes 0, which recordWorkSize takes as "no card".
        if (card > run->loadOptions.nCards) card = 0;
        return memorySlot(io, pszName, wType, wFlags, card);
    }
    if (wType == IOTYPE_AUDIT && run && run->bAuditMemory) return memorySlot(io, pszName, wType, wFlags, IO_NONE16);

    int32_t handle = -1;
    // Kept to tell later whether a failed open left a counted slot behind. Without such a slot,
    // the last one belongs to an earlier open and must not get the failure status.
    int32_t before = io->wSlots;
    if (wType == IOTYPE_MEMORY || wType == IOTYPE_DATABASE || wType == IOTYPE_ADAPTER || wType == IOTYPE_STAMPED ||
        wType == IOTYPE_ADPFILE || wType >= IOTYPE_ADAPTER_FIRST) {
        int32_t index = newSlot(io, pszName, wType, wFlags);
        if (index < 0) return -1;
        const char *name = pszName;
        Step step = cardStep(io, index, wType, &name, &handle);
        if (step == Step::Done) return handle;
        if (step == Step::Failed) return -1;
        if (wType != IOTYPE_STAMPED && wType != IOTYPE_ADPFILE) {
            // cardStep decided by the card's position alone; memoryStep must take the output
            // branch, so the mark is corrected between the two.
            if (wType == IOTYPE_MEMORY) io->pSlots[index].bInput = 0;  // created: an output
            // For these types memoryStep gives Done or Failed, never Continue, so whatever is not
            // Done is a failure.
            step = memoryStep(io, index, wType, name, &handle);
            if (step == Step::Done) return handle;
            giveBackCard(io, &io->pSlots[index]);
            return -1;
        }
        // Types 31 and 32: the card is counted; create its file.
        const int flags = fileExists(name) ? O_RDWR : O_RDWR | O_CREAT | O_EXCL;
        handle = fileStep(io, index, wType, name, flags);
        // An existing file is emptied only now, after fileStep got its lock. O_TRUNC in the open
        // would have wiped a file that another process still holds.
        if (handle > 0 && !(flags & O_CREAT) && ftruncate(io->pSlots[handle - 1].hFile, 0) != 0) handle = -1;
        if (handle < 0 && io->wSlots > before) {
            IOSLOT *slot = &io->pSlots[io->wSlots - 1];
            quorio::setStatus(slot, IOSTATUS_CANT_ACCESS, "AdptCantAccessFile");
        }
        return handle;
    }

    // Files.
    if (wType == IOTYPE_TRACE &&
        (!run || !run->loadOptions.pszTraceFile || !*run->loadOptions.pszTraceFile || !run->loadOptions.bTraceFlags))
        return -1;
    // This name serves the look for an existing file and the messages. doOpen receives the
    // caller's name and resolves it again for itself.
    const char *name = resolveName(io, wType, pszName);
    if (wType == IOTYPE_CARD && run) {
        // Makes the same choice as cardStep, so that the look for an existing file and the later
        // open concern the same name.
        CARDSTATE *cs = quorio::cardState(io, run->nCardCursor);
        if (cs && cs->pszText && *cs->pszText) name = cs->pszText;
    }
    // A work file's name is its run's own and new: it is made at once, with
    // no look beforehand for a name that is not there, which would wait for
    // its directory behind the other runs making and removing theirs.  A
    // name already there is taken as before.
    int err = 0;
    bool exists = false, made = false;
    if (wType == IOTYPE_WORK) {
        handle = doOpen(io, pszName, wType, O_RDWR | O_CREAT | O_EXCL, true);
        err = errno;
        // Anything but kNameTaken, a plain -1 included, is a finished attempt and is not repeated
        // below.
        made = handle != kNameTaken;
        // The name may have gone since, or be a link to nothing. Then `exists` is false with
        // `made` false, and a second exclusive create follows, this time with retries and
        // messages.
        exists = !made && fileExists(name);
    } else {
        exists = fileExists(name);
    }
    if (!exists) {
        if (!made) {
            // O_EXCL makes the open fail if another process made the name after the look above, so
            // that its file is not taken over unnoticed.
            handle = doOpen(io, pszName, wType, O_RDWR | O_CREAT | O_EXCL);
            err = errno;
        }
        if (handle < 0) {
            fnDoDebug(kSource, __LINE__, errno, "Create File Error - Mode: O_RDWR|O_CREAT|O_EXCL, File: ",
                      name ? name : "", 1);
            debugf(__LINE__, "Original Type Was: %ld", wType, "");
        }
    } else {
        handle = doOpen(io, pszName, wType, O_RDWR);
        err = errno;
        if (handle > 0) {
            IOSLOT *slot = &io->pSlots[handle - 1];
            // Emptied after the open so that the lock comes first. A slot without a descriptor,
            // such as a stream's, has nothing to cut.
            if (slot->hFile >= 0 && ftruncate(slot->hFile, 0) != 0) {
                // Do not leave the file open and held when it cannot be emptied.
                err = errno;
                // err is saved before this call because quorClose clears errno.
                quorClose(io, handle, 0);
                handle = -1;
            }
        }
        if (handle < 0) fnDoDebug(kSource, __LINE__, errno, "Open File Error - Mode: O_RDWR, File: ", name, 1);
    }
    if (handle < 0 && wType == IOTYPE_TRACE) traceNotWritten(io, name, err);
    if (handle < 0 && io->wSlots > before) {
        // Slots are only added at the end, so the last one is the slot of the open that just
        // failed.
        IOSLOT *slot = &io->pSlots[io->wSlots - 1];
        quorio::setStatus(slot, IOSTATUS_CANT_ACCESS, "AdptCantAccessFile");
    }
    return handle;
}

// Returns the new position, or -1. Callers count positions from the start of the current burst's
// data, and lBase translates between these and the true positions of a stream or file. Views are
// handed on before the check of wWhence.
int32_t quorSeek(IOSTATE *io, int32_t hFile, int32_t lOffset, uint16_t wWhence) {
    errno = 0;
    IOSLOT *slot = quorio::slotFor(io, hFile);
    if (!slot) return -1;
    if (slot->wOrigType == IOTYPE_VIEW) return seekHandleFn(io, hFile, lOffset, wWhence);
    if (wWhence != SEEK_SET && wWhence != SEEK_CUR && wWhence != SEEK_END) return -1;

    if (slot->bStream) {
        // With lBase at 1000, a seek to 20 from the start moves the stream to 1020; the stream
        // then tells 1020, and 20 is returned. Only an absolute offset is shifted on the way in,
        // but the result is lowered for each kind of seek.
        const int64_t shift = slot->bMoreData && slot->bCondition7 && slot->bInput ? slot->lBase : 0;
        int64_t pos = 0;
        if (vpiStreamSeek(slot->pStream, static_cast<int64_t>(lOffset) + (wWhence == SEEK_SET ? shift : 0),
                          wWhence) != VPI_OK ||
            vpiStreamTell(slot->pStream, &pos) != VPI_OK)
            return -1;
        pos -= shift;
        return pos < 0 || pos > INT32_MAX ? -1 : static_cast<int32_t>(pos);
    }
    if (slot->wType == IOTYPE_MEMORY) {
        int64_t from = 0;
        if (wWhence == SEEK_SET)
            from = slot->bMoreData && slot->bCondition7 ? slot->lBase : 0;
        else if (wWhence == SEEK_END)
            from = slot->nSize;
        else
            from = slot->nPos;
        int64_t pos = from + lOffset;
        // A memory seek does not fail for being out of range; it stops at the nearest end. In a
        // slot of 100 bytes, a seek to 150 gives 100 and a seek to -5 gives 0. So nPos never
        // passes nSize, and a write leaves no gap.
        if (pos < 0) pos = 0;
        if (pos > slot->nSize) pos = slot->nSize;
        slot->nPos = static_cast<int32_t>(pos);
        return slot->nPos;
    }
    if (slot->hFile < 0) return -1;
    // Positions of a card with more data are relative to the bytes consumed
    // in earlier bursts.  Only an absolute offset is shifted: a relative one
    // already starts from the file's own position.
    const int64_t shift = slot->bMoreData ? slot->lBase : 0;
    // With lBase at 4096, a seek to 10 from the start goes to 4106 in the file and returns 10.
    off_t target = static_cast<off_t>(lOffset) + (wWhence == SEEK_SET ? shift : 0);
    off_t pos = lseek(slot->hFile, target, wWhence);
    if (pos < 0) return -1;
    pos -= shift;
    // A position before this burst's data or beyond 2 GB cannot be returned. The file has already
    // moved by then, so -1 does not mean that the old position still holds.
    if (pos < 0 || pos > INT32_MAX) {
        errno = EOVERFLOW;
        return -1;
    }
    return static_cast<int32_t>(pos);
}

// For work files on disk that may pass 2 GB. Positions are those of the file itself, without the
// lBase shift of quorSeek. Work files held in memory and every other type get -1.
int64_t Seek64(IOSTATE *io, int32_t hFile, int64_t lOffset, int32_t nWhence) {
    errno = 0;
    IOSLOT *slot = quorio::slotFor(io, hFile);
    if (!slot || slot->wOrigType != IOTYPE_WORK || slot->wType == IOTYPE_MEMORY || slot->hFile < 0) return -1;
    return lseek(slot->hFile, static_cast<off_t>(lOffset), nWhence);
}

// Called before each read and write, so that the burst's header precedes the first card activity.
// It does nothing once bBurstHeaderOut is set, nor for slots without a card.
static void burstHeader(IOSTATE *io, IOSLOT *slot) {
    MAPSTORUN *run = io->pRun;
    if (io->bBurstAudit && slot->nCardIndex >= 0 && !io->bBurstHeaderOut && run &&
        (run->nAuditExecBurst || run->nAuditDataBurst))
        DoBurstHeader(io);
}

// Returns the bytes read, 0 at the end, or -1. The count may be smaller than asked. A null buffer
// is accepted only with a size of 0.
int32_t quorRead(IOSTATE *io, int32_t hFile, void *pBuffer, uint32_t dwSize) {
    errno = 0;
    IOSLOT *slot = quorio::slotFor(io, hFile);
    if (!slot || (!pBuffer && dwSize)) return -1;
    burstHeader(io, slot);
    if (slot->wOrigType == IOTYPE_VIEW) return readHandleFn(io, hFile, pBuffer, dwSize);

    const uint16_t t = slot->wOrigType;
    // Adapter data is fetched at the first read and not at the open; bReadStarted keeps later
    // reads from fetching it again.
    if ((t == IOTYPE_DATABASE || t == IOTYPE_ADAPTER || t == IOTYPE_ADPFILE || t >= IOTYPE_ADAPTER_FIRST) &&
        !slot->bReadStarted && !slot->bEndOfData) {
        // From the second burst on, the slot still owns the data of the burst before, which is
        // released before new data is fetched.
        if (io->dwBurstCount > 0 && slot->bOwnsBuffer) {
            quorio::freeSegmentData(slot);
            quorio::dropOwnedBuffer(slot);
            std::free(slot->pSegments);
            slot->pSegments = nullptr;
            slot->nSegments = 0;
        }
        // GetInputBuffer wants the slot's index, which is the handle less one. It works on the
        // same IOSTATE, so the slot is looked up anew afterwards in case the array has moved.
        if (!GetInputBuffer(slot->pszName, io, hFile - 1)) {
            slot = quorio::slotFor(io, hFile);
            // Marked even though the fetch failed, so the next read does not ask the adapter a
            // second time.
            if (slot) slot->bReadStarted = 1;
            return -1;
        }
        slot = quorio::slotFor(io, hFile);
        if (!slot) return -1;
    }
    slot->bReadStarted = 1;

    if (slot->bStream) {
        uint32_t got = 0;
        if (vpiStreamRead(slot->pStream, pBuffer, dwSize, &got) != VPI_OK) return -1;
        return got > INT32_MAX ? -1 : static_cast<int32_t>(got);
    }
    if (slot->wType != IOTYPE_MEMORY) {
        if (slot->hFile < 0) return -1;
        // The count is returned in 32 signed bits, so no more than that is asked of the system.
        if (dwSize > INT32_MAX) dwSize = INT32_MAX;
        ssize_t got;
        // A signal that arrives before any byte was read only repeats the call. Unlike tryOpen,
        // this loop does not ask whether a stop was requested.
        do {
            got = read(slot->hFile, pBuffer, dwSize);
        } while (got < 0 && errno == EINTR);
        if (got == 0) slot->bEndOfData = 1;
        if (got < 0 && slot->bInput && t == IOTYPE_CARD && quorio::cardState(io, slot->nCardIndex))
            inputFailed(io->pRun, slot, "read", errno);
        return static_cast<int32_t>(got);
    }

    int64_t rest = static_cast<int64_t>(slot->nSize) - slot->nPos;
    if (rest <= 0 || !slot->pSegments) return 0;
    uint32_t want = rest < static_cast<int64_t>(dwSize) ? static_cast<uint32_t>(rest) : dwSize;
    char *out = static_cast<char *>(pBuffer);
    uint32_t done = 0;
    // Copies across segment borders in one pass, so the segments must stand in rising order. With
    // segments 0 to 9 and 10 to 29, position 5 and 10 bytes wanted, the first gives bytes 5 to 9
    // and the second 10 to 14; the position becomes 15.
    for (uint32_t i = 0; i < slot->nSegments && done < want; ++i) {
        const MEMSEGMENT &seg = slot->pSegments[i];
        const int64_t pos = static_cast<int64_t>(slot->nPos) + done;
        if (!seg.pData || pos > seg.nLast || pos < seg.nFirst) continue;
        int64_t avail = static_cast<int64_t>(seg.nLast) - pos + 1;
        uint32_t n = avail < static_cast<int64_t>(want - done) ? static_cast<uint32_t>(avail) : want - done;
        std::memcpy(out + done, seg.pData + (pos - seg.nFirst), n);
        done += n;
    }
    slot->nPos += static_cast<int32_t>(done);
    return static_cast<int32_t>(done);
}

// Writes data into the segments of a memory slot at its position.
static bool memoryWrite(IOSLOT *slot, const char *data, uint32_t length) {
    // `covered` is the first position behind the last segment, 0 without segments. A write there
    // adds a segment; a write that begins earlier overwrites and, if needed, lengthens the last
    // one. The length must not be 0, which quorWrite sees to.
    const int64_t covered = slot->nSegments ? static_cast<int64_t>(slot->pSegments[slot->nSegments - 1].nLast) + 1 : 0;
    const int64_t pos = slot->nPos;
    if (pos >= covered) {
        // Both allocations are made before the slot is changed, so running out of memory leaves
        // its data as it was.
        char *copy = static_cast<char *>(std::malloc(length));
        if (!copy) return false;
        MEMSEGMENT *grown =
            static_cast<MEMSEGMENT *>(std::realloc(slot->pSegments, (slot->nSegments + 1) * sizeof(MEMSEGMENT)));
        if (!grown) {
            std::free(copy);
            return false;
        }
        std::memcpy(copy, data, length);
        slot->pSegments = grown;
        MEMSEGMENT &seg = grown[slot->nSegments++];
        seg.pData = copy;
        seg.nLength = static_cast<int32_t>(length);
        // With 30 bytes covered and 20 to write, the new segment runs from 30 to 49. Segments thus
        // join without gaps, as the loops over them expect.
        seg.nFirst = static_cast<int32_t>(covered);
        seg.nLast = static_cast<int32_t>(covered + length - 1);
        return true;
    }
    const int64_t end = pos + length;
    // With 30 bytes covered, a write of 10 at position 25 ends at 35, so the last segment grows by
    // 5. The loop below then finds room for every byte.
    if (end > covered) {
        MEMSEGMENT &last = slot->pSegments[slot->nSegments - 1];
        const int64_t grow = end - covered;
        char *bigger = static_cast<char *>(std::realloc(last.pData, static_cast<size_t>(last.nLength + grow)));
        if (!bigger) return false;
        // pBuffer may point at the same block, and realloc may have moved it; without this the
        // slot would keep a pointer to freed memory.
        if (slot->pBuffer == last.pData) slot->pBuffer = bigger;
        last.pData = bigger;
        last.nLength += static_cast<int32_t>(grow);
        last.nLast += static_cast<int32_t>(grow);
    }
    uint32_t done = 0;
    for (uint32_t i = 0; i < slot->nSegments && done < length; ++i) {
        MEMSEGMENT &seg = slot->pSegments[i];
        const int64_t at = pos + done;
        if (at < seg.nFirst || at > seg.nLast) continue;
        int64_t room = static_cast<int64_t>(seg.nLast) - at + 1;
        uint32_t n = room < static_cast<int64_t>(length - done) ? static_cast<uint32_t>(room) : length - done;
        std::memcpy(seg.pData + (at - seg.nFirst), data + done, n);
        done += n;
    }
    return true;
}

static void recordWorkSize(IOSTATE *io, IOSLOT *slot) {
    // Only the first burst records a size. A wCard of 0 or IO_NONE16 means that the work file
    // belongs to no card.
    if (io->dwBurstCount != 0 || slot->wCard == 0 || slot->wCard == IO_NONE16) return;
    CARDSTATE *cs = quorio::cardState(io, slot->wCard - 1);
    if (cs) cs->lWorkFileSize = slot->nSize;
}

static void writeFailed(IOSTATE *io, const IOSLOT *slot, int err) {
    fileFailed(io, slot, slot->wOrigType == IOTYPE_WORK, "written", err);
}

// Returns the length when all of it was written. Streams and files answer a failure with -1 in
// most cases, while a memory slot that refuses or lacks memory gives 0, so callers should compare
// with the length and not only look for a negative value.
int32_t quorWrite(IOSTATE *io, int32_t hFile, const void *pData, uint32_t dwLength) {
    errno = 0;
    IOSLOT *slot = quorio::slotFor(io, hFile);
    if (!slot || slot->wOrigType == IOTYPE_VIEW || (!pData && dwLength)) return -1;
    if (dwLength > INT32_MAX) return -1;
    burstHeader(io, slot);
    const char *data = static_cast<const char *>(pData);

    if (slot->bStream)
        return vpiStreamWrite(slot->pStream, data, dwLength) != VPI_OK ? -1 : static_cast<int32_t>(dwLength);

    if (slot->wType == IOTYPE_MEMORY) {
        if (slot->wRewind == 1) slot->wRewind = 2;
        if (dwLength == 0) return 0;
        if (slot->bFirstSegmentLent || static_cast<int64_t>(slot->nPos) + dwLength > INT32_MAX) {
            // The echo data of an input belongs to its caller; a memory card
            // cannot pass 2 GB.
            IODEBUG("quorWrite- Write Refused On Memory Card: ", slot->pszName);
            return 0;
        }
        const int32_t oldPos = slot->nPos;
        if (!memoryWrite(slot, data, dwLength)) {
            quorio::setStatus(slot, IOSTATUS_NO_MEMORY, "AdptMemError");
            IODEBUG("quorWrite- Out Of Memory For Memory Card: ", slot->pszName);
            return 0;
        }
        slot->nPos = oldPos + static_cast<int32_t>(dwLength);
        // Overwriting inside the data leaves the size alone; only a write past the end raises it.
        if (slot->nPos > slot->nSize) slot->nSize = slot->nPos;
        if (slot->wOrigType == IOTYPE_WORK) {
            recordWorkSize(io, slot);
            return static_cast<int32_t>(dwLength);
        }
        RUNOPTIONS *opts = io->pOptions;
        const bool echo = opts && opts->pConsole && opts->pConsole->bConsole == 1;
        MAPSTORUN *run = io->pRun;
        // On a console run the data of a memory output card also goes to standard output, unless
        // its echo entry says bNoReturn. Work files have returned above and are never echoed.
        if (echo && run && slot->wOrigType == IOTYPE_MEMORY && slot->wEcho != IO_NONE16 &&
            slot->wEcho < run->nEchoEntries && run->pEchoEntries && !run->pEchoEntries[slot->wEcho].bNoReturn) {
            bool ok = true;
            // With the prefix, a write of "hello" appears as "5 hello": the length in decimal, one
            // blank, then the bytes.
            if (run->pEchoEntries[slot->wEcho].bLengthPrefix) {
                char prefix[24];
                int n = std::snprintf(prefix, sizeof prefix, "%ld ", static_cast<long>(dwLength));
                ok = writeAll(STDOUT_FILENO, prefix, static_cast<size_t>(n));
            }
            if (ok) ok = writeAll(STDOUT_FILENO, data, dwLength);
            if (!ok) {
                IODEBUG("Error Detected In Outputting Echo Data", "");
                return 0;
            }
        }
        return static_cast<int32_t>(dwLength);
    }

    if (slot->hFile < 0) return -1;
    size_t done = 0;
    ssize_t last = 0;
    // write may take only part of the data, so the loop goes on from `done`. An interrupted call
    // is repeated with the same rest.
    while (done < dwLength) {
        last = write(slot->hFile, data + done, dwLength - done);
        if (last < 0 && errno == EINTR) continue;
        if (last == 0) break;
        if (last < 0) {
            IODEBUG("quorWrite- Write Error, File: ", slot->pszName);
            // A trace that fails is told once and does not fail the run; for any other file the
            // error is recorded as the run's cause.
            if (slot->wOrigType != IOTYPE_TRACE)
                writeFailed(io, slot, errno);
            else if (!slot->bToldUnwritten) {
                slot->bToldUnwritten = 1;
                traceNotWritten(io, slot->pszName, errno);
            }
            break;
        }
        done += static_cast<size_t>(last);
    }
    // During the first burst the size of a work file is measured by going to its end. The old
    // position must be restored, or the next write would land at the end. A file beyond INT32_MAX
    // leaves the recorded size unchanged.
    if (slot->wOrigType == IOTYPE_WORK && io->dwBurstCount == 0) {
        off_t here = lseek(slot->hFile, 0, SEEK_CUR);
        off_t end = lseek(slot->hFile, 0, SEEK_END);
        if (here >= 0) lseek(slot->hFile, here, SEEK_SET);
        if (end >= 0 && end <= INT32_MAX) {
            slot->nSize = static_cast<int32_t>(end);
            recordWorkSize(io, slot);
        }
    }
    // After an incomplete write this is the result of the last call: -1 for an error, 0 when
    // nothing was taken. Bytes written before it are not reported.
    return done == dwLength ? static_cast<int32_t>(dwLength) : static_cast<int32_t>(last);
}

// Handle 0 is accepted and does nothing. Memory slots hand their data to the run here and return
// before bKeepOpen is looked at; it concerns only slots with a file.
int32_t quorClose(IOSTATE *io, int32_t hFile, int32_t bKeepOpen) {
    errno = 0;
    if (hFile == 0) return 0;
    IOSLOT *slot = quorio::slotFor(io, hFile);
    if (!slot) return -1;
    MAPSTORUN *run = io->pRun;
    slot->bClosed = 1;
    if (slot->wOrigType == IOTYPE_VIEW) return closeHandleFn(io, hFile);

    // For an input of this type the size becomes the bytes consumed, capped at INT32_MAX; for an
    // output the time stamp becomes the moment of closing.
    if (slot->wOrigType == IOTYPE_STAMPED) {
        if (slot->bInput)
            slot->nSize = slot->lBase > INT32_MAX ? INT32_MAX : static_cast<int32_t>(slot->lBase);
        else
            slot->tStamp = time(nullptr);
    }

    // A memory audit log passes to the run as one block. A single segment is handed over without a
    // copy, unless pBuffer points at the same data; several segments are joined first, and if that
    // fails they stay with the slot.
    if (slot->wOrigType == IOTYPE_AUDIT && slot->wType == IOTYPE_MEMORY) {
        char *joined = nullptr;
        if (slot->nSegments == 1 && slot->pSegments[0].pData && slot->pSegments[0].pData != slot->pBuffer) {
            joined = slot->pSegments[0].pData;
            slot->pSegments[0].pData = nullptr;
        } else if (slot->nSegments > 1) {
            joined = quorio::joinSegments(slot);
            if (!joined) {
                IODEBUG("quorClose- Unable To Join The Audit Log.", "");
                return -1;
            }
            quorio::freeSegmentData(slot);
        }
        std::free(slot->pSegments);
        slot->pSegments = nullptr;
        slot->nSegments = 0;
        if (run) {
            // A log kept from an earlier close is replaced, so its block is freed first.
            if (run->pAuditMemory && run->pAuditMemory != joined) std::free(run->pAuditMemory);
            run->pAuditMemory = joined;
            run->nAuditMemory = static_cast<uint32_t>(slot->nSize);
        } else {
            // Without a run nobody takes the log over, so it is freed here.
            std::free(joined);
        }
    }

    if (slot->wType == IOTYPE_MEMORY || slot->wType == IOTYPE_MEMCLOSE) {
        if (!slot->bInput) slot->tStamp = time(nullptr);
        if (slot->wOrigType == IOTYPE_MEMORY) slot->bMemClosed = 1;
        if (slot->wEcho != IO_NONE16 && run && run->pEchoEntries && slot->wEcho < run->nEchoEntries) {
            // A card closed before its end of card still hands its data over.
            if (!slot->pBuffer && slot->nSegments) {
                char *joined = quorio::joinSegments(slot);
                if (!joined) {
                    quorio::setStatus(slot, IOSTATUS_NO_MEMORY, "AdptMemError");
                    return -1;
                }
                slot->pBuffer = joined;
                slot->bOwnsBuffer = 1;
            }
            ECHOENTRY *entry = &run->pEchoEntries[slot->wEcho];
            // The entry's former data is freed only if the entry owned it and it is not the very
            // buffer about to be stored.
            if (entry->pData && !entry->bBorrowed && entry->pData != slot->pBuffer) std::free(entry->pData);
            entry->pData = slot->pBuffer;
            entry->dwLength = static_cast<uint32_t>(slot->nSize);
            // The entry owns the data from here on, unless the slot only
            // borrowed it itself.
            entry->bBorrowed = slot->bBufferLent ? entry->bBorrowed : 0;
            slot->bBufferLent = 1;
            slot->nSavedPos = slot->nSize;
        }
        // Stream slots leave here too, because they carry the memory type; they have no descriptor
        // to close.
        return 0;
    }

    // The descriptor stays open and the lock stays held; only bClosed and the stamp or size set
    // above show that the slot was closed.
    if (bKeepOpen) return 0;
    if (slot->hFile < 0) return -1;
    if (slot->bLocked && gnQuorDoFileLocks && slot->wOrigType != IOTYPE_PLAIN) {
        int result = 0;
        // The release needs the open descriptor, so it must come before close. A failed release is
        // logged and the file is closed all the same.
        if (quorFAC(slot->hFile, kFacRelease, &result, slot->pszName) < 0)
            IODEBUG("Error In Doing IO Lock Release.", slot->pszName);
    }
    slot->bLocked = 0;
    // A journaled run's shadow reaches the disk with its commit's group, not
    // here (quortranfile).
    int rc = close(slot->hFile);
    // Set even when close reports an error: on Linux the descriptor is gone by then, and closing
    // the number again could hit a file opened since.
    slot->hFile = -1;
    if (rc == -1) IODEBUG("quorClose- Close Error, File: ", slot->pszName);
    return rc;
}

// Returns 0 or -1. A file already at the target is replaced, and a rename across file systems
// fails, as rename itself does.
int32_t quorRename(IOSTATE *, const char *pszFrom, const char *pszTo) {
    errno = 0;
    if (!pszFrom || !pszTo) return -1;
    while (rename(pszFrom, pszTo) != 0) {
        if (errno == EINTR) {
            IODEBUG("EINTR->Will try again to Rename Source File: ", pszFrom);
            continue;
        }
        IODEBUG("Unable To Rename Source File: ", pszFrom);
        IODEBUG("To Destination File: ", pszTo);
        return -1;
    }
    return 0;
}

// Unlike its neighbours this returns the error number itself and not -1: 0 for success, ENOENT for
// a file that is not there, EINVAL for a null path. A missing file is never logged, and wMode 2
// keeps the other errors out of the log too.
int32_t quorRemove(IOSTATE *, const char *pszPath, uint16_t wMode) {
    errno = 0;
    if (!pszPath) return EINVAL;
    while (remove(pszPath) != 0) {
        if (errno == EINTR) {
            IODEBUG("EINTR->Will try again to Remove Source File: ", pszPath);
            continue;
        }
        int err = errno;
        if (wMode != 2 && err != ENOENT) IODEBUG("Unable To Remove File: ", pszPath);
        return err;
    }
    return 0;
}

}  // extern "C"
