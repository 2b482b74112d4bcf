// quorioex - the I/O function table of a map run: construction and release,
// end of card, end of burst, truncate, views of a calling run's handles, the
// reset and lock callbacks and the work-file name decoder.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quoraudit.h"
#include "quorio.h"
#include "quorio_int.h"
#include "quorcard.h"
#include "quorcard.h"
#include "threadprm.h"
#include "quorvthr.h"
#include "success.h"

namespace {

// Builds the table of I/O callbacks a map run works through and closes out its cards and bursts.
// InitQuorIO ties a table to an IOSTATE whose slots are reached by handle. As each card ends,
// quorEndCard joins a memory slot's segments into one buffer and passes output to its adapter;
// quorEndBurst then cleans up, adds up the byte counts and empties or keeps each slot for the next
// burst. Views read a window of a calling run's handle. The trace helpers decide where a trace may
// go and whether an existing trace file may be emptied.
constexpr const char *kSource = "quorioex";

// Both __LINE__ and errno are taken where the macro is used, so log a failure before another
// library call can change errno.
#define IODEBUG(msg, data) fnDoDebug(kSource, __LINE__, errno, (msg), (data), 1)

// Segment array of one segment that covers the slot's buffer.
bool keepOneSegment(IOSLOT *slot) {
    // Free the data of the old segments first, as quorEndBurst does, because their pointers are
    // lost here. When realloc fails, the old array and count stay valid.
    MEMSEGMENT *seg = static_cast<MEMSEGMENT *>(std::realloc(slot->pSegments, sizeof(MEMSEGMENT)));
    if (!seg) return false;
    seg->pData = slot->pBuffer;
    seg->nLength = slot->nSize;
    seg->nFirst = 0;
    // nLast is inclusive: 10 bytes give 0 to 9, and an empty slot gives -1.
    seg->nLast = slot->nSize - 1;
    slot->pSegments = seg;
    slot->nSegments = 1;
    return true;
}

// The joined data of a memory slot becomes its buffer, as at the end of a card.
int32_t joinIntoBuffer(IOSLOT *slot) {
    // dropOwnedBuffer leaves a buffer the slot does not own in place, so the pointer is cleared
    // separately.
    if (slot->nSegments == 0 || !slot->pSegments) {
        quorio::dropOwnedBuffer(slot);
        slot->pBuffer = nullptr;
        return 0;
    }
    // Nothing is copied here: the slot just points at the first segment's data. The old buffer is
    // dropped only if it is a different block, otherwise the new pointer would refer to freed
    // memory.
    if (!slot->pSegments[0].pData || slot->bBufferLent) {
        if (slot->pBuffer != slot->pSegments[0].pData) quorio::dropOwnedBuffer(slot);
        slot->pBuffer = slot->pSegments[0].pData;
        return 0;
    }
    // The join comes before any change to the old buffer, so running out of memory leaves the
    // slot's data as it was.
    char *joined = quorio::joinSegments(slot);
    if (!joined) {
        quorio::setStatus(slot, IOSTATUS_NO_MEMORY, "AdptMemError");
        IODEBUG("quorEndCard- Unable To Join Memory Card Data.", slot->pszName ? slot->pszName : "");
        return -1;
    }
    // A segment kept over the old buffer at the end of a burst takes the old
    // buffer over; otherwise the slot frees it.
    bool aliased = false;
    for (uint32_t i = 0; i < slot->nSegments; ++i) aliased = aliased || slot->pSegments[i].pData == slot->pBuffer;
    // With pBuffer pointing elsewhere, freeSegmentData no longer sees the segment as sharing the
    // buffer and can release the block. Clearing bOwnsBuffer keeps dropOwnedBuffer below from
    // freeing it first.
    if (aliased) {
        slot->bOwnsBuffer = 0;
        slot->pBuffer = nullptr;
    }
    quorio::dropOwnedBuffer(slot);
    slot->pBuffer = joined;
    slot->bOwnsBuffer = 1;
    slot->bBufferLent = 0;
    return 0;
}

}  // namespace

namespace quorio {

// Text that is too long is cut: "abcdef" into 4 bytes gives "abc". A null src gives an empty
// string.
void copyText(char *out, size_t size, const char *src) {
    if (!out || size == 0) return;
    size_t n = src ? std::strlen(src) : 0;
    if (n > size - 1) n = size - 1;
    if (n) std::memcpy(out, src, n);
    out[n] = '\0';
}

namespace {
// Trace files this process created, each as this process last left it: only
// a file still as it was left is taken for ours (not another file that came
// to have its inode, nor one someone else wrote to since).
struct TraceFileState {
    off_t size;
    struct timespec modified;
};
// Guards gTraceFiles, which all runs in the process share.
std::mutex gTraceFilesLock;
// Keyed by device and inode rather than by path, so two spellings of one path find the same entry.
std::map<std::pair<dev_t, ino_t>, TraceFileState> gTraceFiles;

bool sameTime(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// After a write to a file of ours: how it is left.
void leftAs(int fd) {
    // The size and time come from the descriptor, so buffered output must be flushed before this
    // call or the entry will not match the file later.
    struct stat st {};
    if (fstat(fd, &st) != 0) return;
    std::lock_guard<std::mutex> g(gTraceFilesLock);
    auto it = gTraceFiles.find({st.st_dev, st.st_ino});
    // Only files already recorded are updated. A file that existed before this process first
    // opened it is never adopted by writing to it.
    if (it != gTraceFiles.end()) it->second = TraceFileState{st.st_size, st.st_mtim};
}

// Opens a trace file for writing at its end without following a link:
// created when missing (and taken as ours), emptied when `fresh` and it is
// ours, never emptied otherwise; -1 for anything but a regular file.
int openTraceFile(const char *path, bool fresh) {
    // O_EXCL makes the existence test and the creation one step, so success proves that this
    // process created the file. An existing file or link fails with EEXIST and goes on to the
    // second open.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0666);
    struct stat st {};
    if (fd >= 0) {
        if (fstat(fd, &st) == 0) {
            std::lock_guard<std::mutex> g(gTraceFilesLock);
            gTraceFiles[{st.st_dev, st.st_ino}] = TraceFileState{st.st_size, st.st_mtim};
        }
        return fd;
    }
    if (errno != EEXIST) return -1;
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no reader. Without O_CREAT, a file
    // removed since the first open gives -1.
    fd = open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_APPEND | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    // The flag was needed only for the open; the writes that follow should block as usual.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    bool ours = false;
    {
        std::lock_guard<std::mutex> g(gTraceFilesLock);
        auto it = gTraceFiles.find({st.st_dev, st.st_ino});
        if (it != gTraceFiles.end()) {
            ours = it->second.size == st.st_size && sameTime(it->second.modified, st.st_mtim);
            // Once someone else has changed the file its entry goes, so later calls append to it
            // and do not empty it.
            if (!ours) gTraceFiles.erase(it);
        }
    }
    // The file is emptied only after the type and ownership checks, through the same descriptor,
    // so the file checked is the file cut.
    if (fresh && ours && ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// `path` made absolute (against `base`, else the working directory) with
// "." and ".." taken out; empty when ".." climbs above the root.
std::string lexicalPath(const char *path, const char *base) {
    // Works on the text alone and does not need the path to exist. For example, "../t/a.log"
    // against "/m/x" becomes "/m/x/../t/a.log" and then "/m/t/a.log".
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        std::string dir = base && *base ? base : "";
        // A relative base is itself taken from the working directory, so the result is absolute in
        // either case.
        if (dir.empty() || dir[0] != '/') {
            char cwd[PATH_MAX];
            if (!getcwd(cwd, sizeof cwd)) return "";
            dir = std::string(cwd) + (dir.empty() ? "" : "/" + dir);
        }
        full = dir + "/" + full;
    }
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= full.size()) {
        size_t j = full.find('/', i);
        if (j == std::string::npos) j = full.size();
        std::string part = full.substr(i, j - i);
        i = j + 1;
        // Empty parts come from doubled or trailing slashes and would otherwise leave "//" in the
        // result.
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return "";
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const std::string &p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

// The directory part of `path` with every link resolved as far as it exists.
std::string resolvedDirectory(const std::string &path) {
    // Expects an absolute path as lexicalPath returns it; the search for a slash below relies on
    // the leading one.
    std::string dir = path.substr(0, path.rfind('/'));
    std::string rest;
    while (!dir.empty()) {
        char real[PATH_MAX];
        // realpath fails on a directory that does not exist yet, so the last part moves to rest
        // and the parent is tried. If "/a/b" links to "/d" and "new" is missing, "/a/b/new" gives
        // "/d/new".
        if (realpath(dir.c_str(), real)) return std::string(real) + rest;
        size_t slash = dir.rfind('/');
        rest = dir.substr(slash) + rest;
        dir = dir.substr(0, slash);
    }
    return rest.empty() ? "/" : rest;
}

bool within(const std::string &path, const char *root) {
    // An unset root admits nothing.
    if (!root || !*root) return false;
    char real[PATH_MAX];
    // The root is resolved too, because the path compared with it has its links resolved; a root
    // reached through a link would otherwise never match.
    std::string r = realpath(root, real) ? real : lexicalPath(root, nullptr);
    if (r.empty()) return false;
    if (r == "/") return true;
    // The slash test stops a shared prefix from matching: root "/tmp/q" admits "/tmp/q/a" but not
    // "/tmp/qx/a", nor "/tmp/q" itself. Root "/" already ends in its slash and is handled above.
    return path.size() > r.size() && path.compare(0, r.size(), r) == 0 && path[r.size()] == '/';
}
}  // namespace

int32_t writeAdapterTraceBanner(const MAPADAPTERTRACE *trace, int32_t instance, const char *mapName, int32_t bExe,
                                int32_t bStart) {
    if (!trace || trace->bMode != 3) return 0;
    char path[sizeof trace->szPath + 1];
    copyText(path, sizeof path, trace->szPath);
    if (!path[0]) return 0;
    // Only the EXE-START banner asks for a fresh file. The run banners and EXE-END append, so they
    // cannot wipe what the same execution wrote.
    int fd = openTraceFile(path, trace->bAppend != 2 && bExe && bStart);
    FILE *f = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (!f) {
        // fdopen takes over the descriptor only when it succeeds, so after a failure it is closed
        // here.
        if (fd >= 0) close(fd);
        IODEBUG("WriteMapAdapterTrace- Unable To Open The Trace File: ", path);
        return 0;
    }
    char when[32] = "";
    time_t now = time(nullptr);
    // The text of ctime_r ends in a newline and the formats count on it; the fallback supplies the
    // same line end.
    if (!ctime_r(&now, when)) std::snprintf(when, sizeof when, "\n");
    const char *format =
        bExe ? (bStart ? "******** Halvex Nimbrel VOKL Map Adapter Trace File (EXE-START) ********\n%sInstance: %d  Map: %s\n\n"
                       : "\n******** Halvex Nimbrel VOKL Map Adapter Trace File (EXE-END)********\n%sInstance: %d  Map: %s\n\n")
             : (bStart ? "-------- Halvex Nimbrel VOKL Map Adapter Trace File (RUN-START) --------\n%sInstance: %d  Map: %s\n\n"
                       : "\n-------- Halvex Nimbrel VOKL Map Adapter Trace File (RUN-END)--------\n%sInstance: %d  Map: %s\n\n");
    std::fprintf(f, format, when, instance, mapName ? mapName : "");
    // The flush must precede leftAs, which records the size and time that decide whether this file
    // may be emptied later.
    const bool written = std::fflush(f) == 0;
    if (written) leftAs(fileno(f));
    // fclose stands first so that it runs even after a failed flush.
    return std::fclose(f) == 0 && written ? 1 : 0;
}

void setStatus(IOSLOT *slot, int32_t nStatus, const char *key) {
    slot->nStatus = nStatus;
    // The text is cleared first, so a lookup that writes nothing leaves an empty status and not
    // the previous one.
    slot->szStatus[0] = '\0';
    GetStringFromResource(0, key, slot->szStatus, IOSLOT_STATUS_LEN);
    slot->szStatus[IOSLOT_STATUS_LEN - 1] = '\0';
}

char *joinSegments(const IOSLOT *slot) {
    // An empty slot still gets one byte, so nullptr from here means only that memory ran out.
    size_t size = slot->nSize > 0 ? static_cast<size_t>(slot->nSize) : 0;
    char *out = static_cast<char *>(std::malloc(size ? size : 1));
    if (!out) return nullptr;
    for (uint32_t i = 0; i < slot->nSegments; ++i) {
        const MEMSEGMENT &seg = slot->pSegments[i];
        if (!seg.pData || seg.nFirst < 0 || static_cast<size_t>(seg.nFirst) >= size) continue;
        size_t n = static_cast<size_t>(seg.nLength);
        // A segment that runs past the slot's size is clipped: with size 100, a segment of 30
        // bytes at 80 gives 20. Where segments overlap, the later one in the array wins.
        if (n > size - static_cast<size_t>(seg.nFirst)) n = size - static_cast<size_t>(seg.nFirst);
        std::memcpy(out + seg.nFirst, seg.pData, n);
    }
    return out;
}

void freeSegmentData(IOSLOT *slot) {
    for (uint32_t i = 0; i < slot->nSegments; ++i) {
        MEMSEGMENT &seg = slot->pSegments[i];
        bool lent = i == 0 && slot->bFirstSegmentLent;
        // Data shared with pBuffer is left to dropOwnedBuffer. The array and its count stay; the
        // caller frees or rebuilds them.
        if (seg.pData && !lent && seg.pData != slot->pBuffer) std::free(seg.pData);
        seg.pData = nullptr;
    }
}

void dropOwnedBuffer(IOSLOT *slot) {
    // A lent buffer is forgotten but not freed, as its memory belongs to the lender.
    if (slot->bOwnsBuffer && !slot->bBufferLent) std::free(slot->pBuffer);
    if (slot->bOwnsBuffer) slot->pBuffer = nullptr;
    slot->bOwnsBuffer = 0;
}

}  // namespace quorio

extern "C" {



// Returns nullptr when any of the three blocks cannot be had, after releasing the others. calloc
// leaves every field not set below at zero or null.
IOFUNCTABLE *InitQuorIO(void) {
    IOFUNCTABLE *table = static_cast<IOFUNCTABLE *>(std::calloc(1, IOFUNCTABLE_SIZE));
    IOSTATE *state = static_cast<IOSTATE *>(std::calloc(1, IOSTATE_SIZE));
    IOSLOT *slots = static_cast<IOSLOT *>(std::calloc(1, sizeof(IOSLOT)));
    if (!table || !state || !slots) {
        IODEBUG("InitQuorIO- Unable To Allocate The I/O Function Table.", "");
        std::free(table);
        std::free(state);
        std::free(slots);
        return nullptr;
    }
    slots[0].wCard = IO_NONE16;
    slots[0].wEcho = IO_NONE16;
    // Zero is a valid file descriptor, so "no file" has to be -1; quorTruncate tests for that. The
    // card index of -1 likewise makes cardState return nullptr.
    slots[0].hFile = -1;
    slots[0].nCardIndex = -1;

    table->lpfnOpen = quorOpen;
    table->lpfnCreat = quorCreat;
    table->lpfnSeek = quorSeek;
    table->lpfnRead = quorRead;
    table->lpfnWrite = quorWrite;
    table->lpfnClose = quorClose;
    table->lpfnRename = quorRename;
    table->lpfnRemove = quorRemove;
    table->lpfnEndCard = quorEndCard;
    table->lpfnEndBurst = quorEndBurst;
    table->lpfnECS = quorECS;
    table->lpfnLCS = quorLCS;
    table->pIOState = state;
    table->lpfnSeek64 = Seek64;
    table->lpfnThreadStart = ThreadStart;
    table->lpfnThreadEnd = ThreadEnd;
    table->lpfnResetIO = ResetIO;
    table->lpfnThreadsWait = ThreadsWait;
    table->lpfnGetString = GetStringFromResource;

    // Table and state point at each other: callers reach the state through the table, and
    // quorEndCard and quorEndBurst pass the table on to DoCleanup.
    state->pTable = table;
    state->pSlots = slots;
    // The first slot is counted from the start, which makes handle 1 valid. quorEndBurst takes
    // index 0 to mean that a card has no slot.
    state->wSlots = 1;
    return table;
}

void FreeQuorIO(IOFUNCTABLE **ppTable) {
    if (!ppTable || !*ppTable) return;
    IOFUNCTABLE *table = *ppTable;
    IOSTATE *state = table->pIOState;
    if (state) {
        // Opens that fail before their slot is counted release what the slot
        // took, so only the counted slots own anything.
        if (state->pSlots) {
            for (uint32_t i = 0; i < state->wSlots; ++i) {
                IOSLOT *slot = &state->pSlots[i];
                if (state->pRun) {
                    // Segments go before the buffer: freeSegmentData recognises shared data by
                    // comparing it with pBuffer, and dropOwnedBuffer clears that pointer, so the
                    // reverse order would free a shared block twice.
                    quorio::freeSegmentData(slot);
                    quorio::dropOwnedBuffer(slot);
                }
                std::free(slot->pSegments);
                if (slot->bOwnsName) std::free(slot->pszName);
            }
        }
        std::free(state->pSlots);
        std::free(state);
    }
    std::free(table);
    *ppTable = nullptr;
}

// One lock serves the whole process, not one run; each quorECS needs a matching quorLCS on the
// same thread.
void quorECS(void) { EnterCriticalSection(&gmtThreadIO); }
void quorLCS(void) { LeaveCriticalSection(&gmtThreadIO); }

void ResetIO(IOSTATE *io) {
    // quorEndCard reports this cursor in its card events.
    if (io && io->pRun) io->pRun->nCardCursor = 0;
}

uint16_t GetIOfromName(const char *pszName, int32_t nInputCards) {
    if (!pszName) return 0;
    size_t len = std::strlen(pszName);
    if (len <= 2) return 0;
    // The last three characters are a kind letter and a two-character number. With 4 input cards,
    // "I07" gives 7 and "O03" gives 4 + 3 = 7. A result of 0 means the name holds no card.
    char kind = pszName[len - 3];
    if (kind == 'F' || kind == 'f') return 0;
    char hi = pszName[len - 2];
    char lo = pszName[len - 1];
    if (hi < '0' || hi > '9') return 0;
    int32_t card;
    if (lo >= '0' && lo <= '9') {
        card = (hi - '0') * 10 + (lo - '0');
        // Card numbers start at 1, so "00" is free to stand for 100.
        if (card == 0) card = 100;
    } else if ((lo >= 'A' && lo <= 'Z') || (lo >= 'a' && lo <= 'z')) {
        // 101 "0A" ... 126 "0Z", 127 "1A", and so on.
        int32_t letter = (lo >= 'a' ? lo - 'a' : lo - 'A');
        // "1B" gives 101 + 26 + 1 = 128; upper and lower case count alike.
        card = 101 + (hi - '0') * 26 + letter;
    } else {
        return 0;
    }
    // Every kind but I, with F already refused, is numbered after the input cards.
    if (kind != 'I' && kind != 'i') card += nInputCards > 0 ? nInputCards : 0;
    return card > 0xFFFF ? 0 : static_cast<uint16_t>(card);
}

int32_t quorEndCard(IOSTATE *io, int32_t hFile, uint32_t dwBytes, int32_t bMore, uint16_t wStatus) {
    // Cleared so that an errno logged by IODEBUG comes from this call and not from earlier work.
    errno = 0;
    IOSLOT *slot = quorio::slotFor(io, hFile);
    if (!slot) return -1;
    const int32_t index = hFile - 1;
    MAPSTORUN *run = io->pRun;

    slot->wEngineError = wStatus;
    slot->lBurstBytes = dwBytes;

    if (run) {
        // Moves on to the next card and wraps after the last. With 2 inputs among 3 cards, 1
        // becomes 2, an output, and 2 becomes 3 and wraps to 0, an input.
        uint32_t next = run->nActivityCard + 1;
        if (static_cast<int32_t>(next) >= run->loadOptions.nCards) next = 0;
        run->nActivityCard = next;
        run->nActivity = static_cast<int32_t>(next) < run->nInputCards ? ACTIVITY_INPUT_DONE : ACTIVITY_OUTPUT_DONE;
        // Output cards are reported by their position among the outputs, so the input cards are
        // subtracted.
        int32_t cursor = slot->bInput ? run->nCardCursor : run->nCardCursor - run->nInputCards;
        // quorEndBurst raises the burst count only after the cards have ended, so the burst in
        // progress is the count plus one.
        vpiMapReportEvent(quorio::vpiHandle(run->hMapObject), slot->bInput ? 2 : 8, static_cast<int32_t>(io->dwBurstCount + 1),
                            cursor);
    }

    if (slot->wType == IOTYPE_MEMORY) {
        slot->wRewind = 1;
        // The join must come before SetOutputBuffer below, so that the slot's buffer holds the
        // whole card by then.
        if (joinIntoBuffer(slot) != 0) return -1;
    }

    const uint16_t t = slot->wOrigType;
    const bool adapterType = t == IOTYPE_DATABASE || t == IOTYPE_ADAPTER || t >= IOTYPE_ADAPTER_FIRST;
    if (slot->bInput) {
        if (bMore) {
            io->bInputMore = 1;
            slot->bMoreData = bMore;
            if (static_cast<int64_t>(dwBytes) != slot->nSize && adapterType) return -1;
        }
        // For an input card, 1 tells the caller that its data has ended and 0 that it has not.
        return slot->bEndOfData ? 1 : 0;
    }

    // While an input has more data, outputs are marked as continuing and handed over again in each
    // burst. Otherwise a card that has already ended returns here, so its adapter does not get the
    // same output twice. Input cards must therefore end before output cards.
    if (io->bInputMore)
        slot->bMoreData = 1;
    else if (slot->bCardEnded)
        return 0;
    // A card that ends with its run failed or stopped hands nothing to its
    // adapter: an adapter that writes its target at once (GZIP replaces its
    // file) would otherwise put the part the run built over what an earlier
    // run left there.
    int32_t verdict = 0;
    const bool failed = !IsSuccess(&verdict, run ? run->dwFailIgnore : 0, wStatus);
    if ((adapterType || t == IOTYPE_ADPFILE) && !failed) {
        if (!SetOutputBuffer(slot->pszName, io, index)) return -1;
    }
    CARDSTATE *cs = quorio::cardState(io, slot->nCardIndex);
    // Only cards with card scope are cleaned up here; quorEndBurst calls DoCleanup with -1 in
    // place of a card index.
    if (run && cs && cs->wScope == CARD_SCOPE_CARD) DoCleanup(run, io->pTable, wStatus, 0, slot->nCardIndex);
    slot->bCardEnded = 1;
    return 0;
}

int32_t quorEndBurst(IOSTATE *io, uint16_t wStatus, uint16_t wRestart) {
    errno = 0;
    if (!io) return -1;
    MAPSTORUN *run = io->pRun;
    // The burst is counted even without a run record.
    io->dwBurstCount += 1;
    if (!run) return 0;

    const int32_t cards = run->loadOptions.nCards;
    vpiMapReportEvent(quorio::vpiHandle(run->hMapObject), 32, static_cast<int32_t>(io->dwBurstCount), cards);
    if (wRestart) vpiPropertySetInteger(quorio::vpiHandle(run->hMapObject), quorio::kPropMapRestart, 0, -1);

    // The result of the cleanup replaces the engine's status, and both the burst audit and the
    // return value below use it, so the cleanup has to come first.
    run->wStatus = static_cast<uint16_t>(DoCleanup(run, io->pTable, wStatus, 0, -1));
    run->nLastProgress = 0;
    run->nLastPhase = -1;
    run->nActivityCard = 0;
    run->nActivity = ACTIVITY_INPUT_DONE;

    if (run->nAuditExecBurst || run->nAuditDataBurst) {
        DoBurstStatus(io, run->wStatus);
        io->bBurstHeaderOut = 0;
    }

    for (int32_t c = 0; c < cards; ++c) {
        CARDSTATE *cs = quorio::cardState(io, c);
        const int index = FindIOindex(io, c);
        if (!cs || index == 0) continue;
        IOSLOT *slot = &io->pSlots[index];
        // Sums the bytes of the bursts so far. seekHandleFn adds it to a seek from the start of a
        // view that has more data.
        slot->lBase += slot->lBurstBytes;
        const bool memory = slot->wType == IOTYPE_MEMORY;
        if (slot->bMoreData) {
            slot->bReadStarted = 0;
            // A slot not held in memory has no segments to rebuild, so clearing the read flag is
            // all it needs for the next burst.
            if (!memory) continue;
            const bool keepsData = slot->wOrigType == IOTYPE_MEMORY || (slot->bCondition7 && slot->bInput);
            if (!keepsData) {
                slot->nSize = 0;
                if (!slot->bMemClosed) quorio::dropOwnedBuffer(slot);
                // The input stream is set to zero length as well, so that the last burst's data is
                // not still in it when the next burst begins.
                if (slot->bStream && slot->bInput && slot->wOrigType != IOTYPE_STAMPED) {
                    VPIHANDLE stream = quorio::adapterStream(cs->hAdapter, quorio::kPropInputStream);
                    if (!stream || vpiStreamSetSize(stream, 0) != VPI_OK) {
                        IODEBUG("quorEndBurst- Unable To Empty The Adapter Input Stream.", "");
                        return 50;
                    }
                }
            }
        }
        if (!memory || slot->nSegments == 0) continue;

        // A segment that is kept covers the buffer, so the buffer must hold
        // the data before the segments' own copies go.  A memory card keeps
        // what every burst wrote: its data goes to its echo entry at close.
        const bool keep = slot->bCondition7 || !slot->bMoreData || slot->wOrigType == IOTYPE_MEMORY;
        // quorEndCard leaves wRewind at 1 after its own join, so the data is joined again only for
        // a value of 2, or when it is to be kept and no buffer holds it yet.
        if (slot->wRewind == 2 || (keep && !slot->pBuffer && slot->nSize > 0)) {
            if (joinIntoBuffer(slot) != 0) return 50;
        }
        slot->wRewind = 0;
        quorio::freeSegmentData(slot);
        if (!keep) {
            // freeSegmentData released only the data, so the array goes here, and the count with
            // it, since other loops trust the count.
            std::free(slot->pSegments);
            slot->pSegments = nullptr;
            slot->nSegments = 0;
            slot->nPos = 0;  // the next burst's data starts afresh
        } else if (!keepOneSegment(slot)) {
            IODEBUG("quorEndBurst- Unable To Rebuild The Memory Segments.", "");
            return 50;
        }
    }

    int32_t verdict = 0;
    // A status the run is set to ignore counts as success and gives 0. The value 50 above marks a
    // failure in this function itself.
    return IsSuccess(&verdict, run->dwFailIgnore, run->wStatus) ? 0 : run->wStatus;
}

int32_t quorTruncate(IOSTATE *io, int32_t hFile, int64_t lLength) {
    errno = 0;
    IOSLOT *slot = quorio::slotFor(io, hFile);
    if (!slot) return -1;
    if (lLength < 0) lLength = 0;
    if (slot->wType == IOTYPE_MEMORY && slot->wOrigType == IOTYPE_AUDIT) {
        // The audit slot can shrink but not grow. Cutting 500 bytes to 200 with the position at
        // 350 moves the position to 200, so the next write leaves no gap.
        if (lLength < slot->nSize) slot->nSize = static_cast<int32_t>(lLength);
        if (slot->nPos > slot->nSize) slot->nPos = slot->nSize;
        if (io->pRun) io->pRun->nAuditMemory = static_cast<uint32_t>(slot->nSize);
        return 0;
    }
    // A failed truncate is logged but still returns 0, so callers cannot detect it from the
    // result.
    if (slot->hFile >= 0 && ftruncate(slot->hFile, static_cast<off_t>(lLength)) != 0)
        IODEBUG("quorTruncate- Unable To Truncate File: ", slot->pszName ? slot->pszName : "");
    return 0;
}

int32_t seekHandleFn(IOSTATE *io, int32_t hFile, int32_t lOffset, uint16_t wWhence) {
    IOSLOT *slot = quorio::slotFor(io, hFile);
    if (!slot || slot->wOrigType != IOTYPE_VIEW) return -1;
    // 64 bits keep the sums below from overflowing before they are clamped to the view.
    int64_t pos;
    switch (wWhence) {
    case SEEK_SET: pos = static_cast<int64_t>(lOffset) + (slot->bMoreData ? slot->lBase : 0); break;
    case SEEK_CUR: pos = static_cast<int64_t>(slot->nPos) + lOffset; break;
    case SEEK_END: pos = static_cast<int64_t>(slot->nViewLength) + lOffset; break;
    default: return 0;
    }
    if (pos < 0) pos = 0;
    if (pos > slot->nViewLength) pos = slot->nViewLength;
    // Positions are relative to the view and the parent gets the absolute one: with a view of 200
    // bytes at offset 1000, SEEK_END with -50 gives 150, and the parent seeks to 1150. The view's
    // own position changes only if that seek succeeds.
    if (quorSeek(slot->pParentIO, slot->nParentHandle, static_cast<int32_t>(slot->nViewOffset + pos), SEEK_SET) < 0)
        return -1;
    slot->nPos = static_cast<int32_t>(pos);
    return slot->nPos;
}

int32_t readHandleFn(IOSTATE *io, int32_t hFile, void *pBuffer, uint32_t dwSize) {
    IOSLOT *slot = quorio::slotFor(io, hFile);
    if (!slot || slot->wOrigType != IOTYPE_VIEW) return -1;
    int64_t rest = static_cast<int64_t>(slot->nViewLength) - slot->nPos;
    if (rest <= 0 || dwSize == 0) return 0;
    // The request is cut at the end of the view, so a read cannot run on into the parent's data
    // beyond it.
    uint32_t want = rest < static_cast<int64_t>(dwSize) ? static_cast<uint32_t>(rest) : dwSize;
    // The parent's position is shared with the calling run and other views, so it is set again
    // before each read and not assumed.
    if (quorSeek(slot->pParentIO, slot->nParentHandle, slot->nViewOffset + slot->nPos, SEEK_SET) < 0) return -1;
    int32_t got = quorRead(slot->pParentIO, slot->nParentHandle, pBuffer, want);
    if (got > 0) slot->nPos += got;
    return got;
}

int32_t closeHandleFn(IOSTATE *io, int32_t hFile) {
    IOSLOT *slot = quorio::slotFor(io, hFile);
    if (!slot || slot->wOrigType != IOTYPE_VIEW) return -1;
    // Puts the calling run's handle back at its saved position and leaves it open, because the
    // view only borrowed it.
    quorSeek(slot->pParentIO, slot->nParentHandle, slot->nSavedPos, SEEK_SET);
    return 0;
}

int TracePathAllowed(const char *pszPath, const char *pszBaseDir) {
    if (!pszPath || !*pszPath) return 1;  // the default name beside the map
    const std::string path = quorio::lexicalPath(pszPath, pszBaseDir);
    if (path.empty() || path == "/") return 0;
    struct stat st {};
    // lstat does not follow a link, so a link as the last part is refused whatever it points to. A
    // file that does not exist yet passes.
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return 0;
    // The directory is judged by where its links lead: if "/q/t" links to "/d", then "/q/t/a.log"
    // is checked as "/d/a.log" and a root of "/q" does not admit it.
    const std::string file = quorio::resolvedDirectory(path) + path.substr(path.rfind('/'));
    return quorio::within(file, gszQuorHomeDir) || quorio::within(file, gszQuorTmpDir) ? 1 : 0;
}

int32_t WriteMapAdapterTrace(THREADPARAM *pRequest, const char *pszMapName, int32_t bExe, int32_t bStart) {
    if (!pRequest) return 0;
    // The result is 1 only when the banner was written and the file closed without error; a trace
    // that is not set up also gives 0.
    return quorio::writeAdapterTraceBanner(RequestAdapterTrace(pRequest), RequestInstance(pRequest), pszMapName, bExe,
                                           bStart);
}

}  // extern "C"
