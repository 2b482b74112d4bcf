// quoraudit - the audit log of a map run: header, bursts with their
// execution logs, the execution summary with the card reports and work
// areas, and the trailer that drops, truncates, appends or renames the log.
#include "quoraudit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lnchlog.h"
#include "quoradpt.h"
#include "quoraudit_int.h"
#include "quorcard.h"
#include "quorio_int.h"
#include "quormask.h"
#include "quorver.h"
#include "success.h"

// Totals for the summary: WriteAuditMsg prints both as soon as one of them is not 0, and otherwise
// leaves both out.
uint32_t dwObjectsFound, dwObjectsBuilt;
char szTitleNameRun[100] = "RUN Function";  // the launcher adds its platform

namespace quoraudit {

namespace {
constexpr const char *kSource = "quoraudit";
}

// A status IsSuccess refuses is Failing, an accepted one with a verdict other than 0 is a Warning,
// and the rest is Clean. code may be null; otherwise it gets that verdict, not the raw status.
Outcome outcomeOf(uint32_t failIgnore, int32_t status, int32_t *code) {
    int32_t verdict = 0;
    const int ok = IsSuccess(&verdict, failIgnore, status);
    if (code) *code = verdict;
    if (!ok) return Outcome::Failing;
    return verdict != 0 ? Outcome::Warning : Outcome::Clean;
}

// Level 0 logs nothing, 1 all outcomes, 2 failing ones, 3 failing ones and warnings. Flags above
// the level, such as bit 16 of nAuditDataBurst, must be masked off first, or levels 1 and 3 are
// not recognised.
bool says(uint32_t level, Outcome outcome) {
    switch (outcome) {
    case Outcome::Failing: return level != 0;
    case Outcome::Warning: return level == 1 || level == 3;
    case Outcome::Clean: return level == 1;
    }
    return false;
}

// The log writers send their text through here. A write may take only part of it, so the loop goes
// on with the rest; on a result of 0 or less it leaves a trace and drops what remains, and the
// caller is not told.
void put(IOSTATE *io, std::string_view text) {
    if (!auditOpen(io) || text.empty() || !io->pTable || !io->pTable->lpfnWrite) return;
    // Write errors are not checked by the writers: a full disk shows in the
    // log's own end.
    while (!text.empty()) {
        // One call asks for at most 0x40000000 bytes, 1 GiB, so that the count written fits the
        // int32_t result.
        const uint32_t n = text.size() > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(text.size());
        const int32_t done = io->pTable->lpfnWrite(io, io->pRun->hAudit, text.data(), n);
        if (done <= 0) {
            fnDoDebug(kSource, __LINE__, errno, "Audit Log Write Failed For Map: ", io->pRun->szMapPath, 1);
            return;
        }
        text.remove_prefix(static_cast<size_t>(done));
    }
}

std::string format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The first vsnprintf uses up ap, so the second pass for long text needs a copy of its own.
    va_list again;
    va_copy(again, ap);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    std::string out;
    if (n < 0) {
        va_end(again);
        return out;
    }
    // n leaves out the final NUL: 511 characters just fit the 512 bytes, while 512 need the second
    // pass. There the string is made one longer for the NUL, and the last resize drops it again.
    if (static_cast<size_t>(n) < sizeof small) {
        out.assign(small, static_cast<size_t>(n));
    } else {
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, again);
        out.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

// The apostrophe stays as it is, because the writers here put attributes in double quotes. Text
// must pass through once only: a second pass would turn &lt; into &amp;lt;.
std::string esc(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Names and settings: a tab, new line or carriage return they hold is kept
// as a character reference (a reader of the log sees it, a parser gets it
// back); other control characters, which XML cannot hold, as \xNN.
std::string escMasked(std::string_view text) {
    // Masking comes first, so that it sees the plain text and not the entities. The character
    // references are added after esc, which would otherwise turn their & into &amp;. Bytes from
    // 0x80 up, as in UTF-8, pass unchanged.
    const std::string plain = esc(MaskSecretsText(text));
    std::string out;
    out.reserve(plain.size());
    for (char c : plain) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b != 0x7f) out += c;
        else if (c == '\t' || c == '\n' || c == '\r') out += "&#" + std::to_string(b) + ";";
        else out += QLogEscaped(std::string_view(&c, 1));
    }
    return out;
}

// which must be 0 or 1 and is not checked. A missing record, a missing text and an empty text all
// give null, so callers need only one test.
const char *resourceText(const CARDINFO *ci, int which) {
    if (!ci || !ci->pResourceInfo) return nullptr;
    // Database information and the masked-alias record both start with
    // their two texts.
    const char *const *texts = static_cast<const char *const *>(ci->pResourceInfo);
    const char *t = texts[which];
    return t && *t ? t : nullptr;
}

// "/a/b" gives "/a" and "b". Both "/b" and "b" give an empty directory, so a file in the root
// cannot be told from one without a directory.
void splitPath(std::string_view path, std::string *directory, std::string *file) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        directory->clear();
        file->assign(path);
    } else if (slash == 0) {
        directory->clear();
        file->assign(path.substr(1));
    } else {
        directory->assign(path.substr(0, slash));
        file->assign(path.substr(slash + 1));
    }
}

// The current position in the log, or -1 when the log is not open or has no slot. A memory log
// keeps it in nPos; for a file the descriptor itself is asked.
int64_t tell(IOSTATE *io) {
    IOSLOT *slot = auditOpen(io) ? quorio::slotFor(io, io->pRun->hAudit) : nullptr;
    if (!slot) return -1;
    if (slot->wType == IOTYPE_MEMORY) return slot->nPos;
    return slot->hFile < 0 ? -1 : static_cast<int64_t>(lseek(slot->hFile, 0, SEEK_CUR));
}

int64_t endOf(IOSTATE *io) {
    IOSLOT *slot = auditOpen(io) ? quorio::slotFor(io, io->pRun->hAudit) : nullptr;
    if (!slot) return -1;
    if (slot->wType == IOTYPE_MEMORY) return slot->nSize;
    struct stat st;
    return slot->hFile >= 0 && fstat(slot->hFile, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Moves the position and removes nothing: later text overwrites what is there, and a rest behind
// it stays until DoAuditLogTrailer cuts it off. A memory log cannot be positioned past nSize.
bool seekTo(IOSTATE *io, int64_t pos) {
    IOSLOT *slot = auditOpen(io) ? quorio::slotFor(io, io->pRun->hAudit) : nullptr;
    if (!slot || pos < 0) return false;
    if (slot->wType == IOTYPE_MEMORY) {
        if (pos > slot->nSize) return false;
        slot->nPos = static_cast<int32_t>(pos);
        return true;
    }
    return slot->hFile >= 0 && lseek(slot->hFile, static_cast<off_t>(pos), SEEK_SET) == static_cast<off_t>(pos);
}

}  // namespace quoraudit

namespace {

using namespace quoraudit;

// Within this namespace it hides the kSource of quoraudit, which the using directive also makes
// visible.
constexpr const char *kSource = "quoraudit";
constexpr uint16_t kKindHandle = 22;  // card kinds of the reports besides those of maprun.h
constexpr uint16_t kKindStream = 31;
constexpr const char *kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};

void trace(long line, const char *text, const char *data) { fnDoDebug(kSource, line, errno, text, data, 1); }

// "HH:MM:SS" and "<Month> <day>, <year>" of t.
void timeParts(time_t t, std::string *clock, std::string *date) {
    // Uses local time. A time that cannot be converted gives 00:00:00 and an empty date, so the
    // caller can still write its line.
    struct tm tm {};
    if (!localtime_r(&t, &tm)) {
        *clock = "00:00:00";
        *date = "";
        return;
    }
    *clock = format("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    char text[48];
    GetDate(text, t);
    *date = text;
}

std::string stamp(time_t t) {
    std::string clock, date;
    timeParts(t, &clock, &date);
    return clock + " " + date;
}

std::string statusText(const char *key) {
    char text[IOSLOT_STATUS_LEN] = "";
    GetStringFromResource(0, key, text, sizeof text);
    return text;
}

void setText(IOSLOT *slot, const char *key) {
    // Cleared first, so that a lookup that writes nothing leaves an empty text and not the status
    // of an earlier step.
    slot->szStatus[0] = '\0';
    GetStringFromResource(0, key, slot->szStatus, IOSLOT_STATUS_LEN);
    slot->szStatus[IOSLOT_STATUS_LEN - 1] = '\0';
}

// The flag allows one end tag per opener: DoBurstStatus, DoBurstEnd and WriteAuditMsg may all ask
// for it, and the later calls do nothing.
void closeBurst(IOSTATE *io) {
    if (!io->bBurstHeaderOut) return;
    io->bBurstHeaderOut = 0;
    put(io, "\n</Burst>\n");
}

// The card's slot, nullptr when it has none.
IOSLOT *cardSlot(IOSTATE *io, int card) {
    // 0 is FindIOindex's answer for no slot, so entry 0 of pSlots is never handed out as a card's
    // slot.
    const int index = FindIOindex(io, card);
    return index > 0 ? &io->pSlots[index] : nullptr;
}

// The cards of one direction up to the first that was not opened.
int openedCards(MAPSTORUN *run, int first, int end) {
    // Cards behind a gap are left out even when they are marked opened: opened, opened, not
    // opened, opened gives 2 for a first of 0. Without card states the result is first, an empty
    // range.
    int c = first;
    while (c < end && run->pCardStates && run->pCardStates[c].bOpened) ++c;
    return c;
}

// One line of the execution log of a burst.
void burstCardLine(IOSTATE *io, MAPSTORUN *run, int c, bool input) {
    IOSLOT *slot = cardSlot(io, c);
    const CARDINFO *ci = run->loadOptions.pCards ? &run->loadOptions.pCards[c] : nullptr;
    // A card without a slot is still listed, with 0 bytes, an adapter return of -1 and a content
    // return of 0.
    long long bytes = slot ? static_cast<long long>(slot->lBurstBytes) : 0;
    int adapter = slot ? slot->nStatus : -1;
    const int content = slot ? slot->wEngineError : 0;
    // A file card whose adapter status is not 0 reports -1 and keeps it.
    if (slot && ci && ci->wAdapter == CARD_KIND_FILE && adapter != 0) {
        adapter = -1;
        slot->nStatus = -1;
    }
    // Both directions share one array with the inputs in front, but each is numbered from 1: with
    // 2 inputs, c = 3 is output card 2.
    const int number = input ? c + 1 : c - run->nInputCards + 1;
    put(io, format(input ? "\n<inputstatus    card=\"%d\"   bytes=\"%lld\"   adapterreturn=\"%d\"   contentreturn=\"%d\"/>"
                         : "\n<outputstatus   card=\"%d\"   bytes=\"%lld\"   adapterreturn=\"%d\"   contentreturn=\"%d\"/>",
                   number, bytes, adapter, content));
}

// dwBurstStartMs and dwEndMs must already be those of this burst; DoBurstStatus sets them before
// the call.
void executionLog(IOSTATE *io, MAPSTORUN *run, int32_t burstReturn) {
    char elapsed[32];
    GetTimeBuf(run, elapsed, 0, run->dwEndMs - run->dwBurstStartMs);
    put(io, format("\n<ExecutionLog   burstreturn=\"%d\" ElapsedSec=\"%s\">\n", burstReturn, elapsed));
    const int cards = run->loadOptions.nCards;
    // An input count above the card count is cut down, so that the loops stay within the arrays.
    const int inputs = run->nInputCards < cards ? run->nInputCards : cards;
    for (int c = 0, end = openedCards(run, 0, inputs); c < end; ++c) burstCardLine(io, run, c, true);
    for (int c = inputs, end = openedCards(run, inputs, cards); c < end; ++c) burstCardLine(io, run, c, false);
    put(io, "\n\n</ExecutionLog>\n");
}

// ---- card results and reports ------------------------------------------------

struct CardReport {
    // Holds texts only: the numbers and the time stay in the slot. Empty settings leave the
    // Settings element out of the report.
    std::string adapter;
    std::string settings;
    std::string message;  // in place of the slot's status text when set
};

// The run as judged on its final code: a failed run committed nothing of
// its file outputs (their shadows were dropped), except what a card-scoped
// card committed itself.
bool runFailed(const MAPSTORUN *run) {
    // Judges by the status stored in run, so WriteAuditMsg must store the final one before the
    // cards are reported.
    int32_t verdict = 0;
    return !IsSuccess(&verdict, run->dwFailIgnore, run->wStatus);
}

// Refreshes the slot of card c by its kind; what its report shows.
CardReport refreshCard(MAPSTORUN *run, int c, IOSLOT *slot) {
    // This rewrites the byte count and, for several kinds, the status, text and time in the slot.
    // storeResult and cardReport read them from there, so it has to run before both.
    CARDINFO *ci = &run->loadOptions.pCards[c];
    const CARDSTATE *cs = &run->pCardStates[c];
    const bool input = c < run->nInputCards;
    const uint16_t kind = ci->wAdapter;
    CardReport r;
    // Kinds that set no count of their own below, such as the database kind, report lBase.
    slot->lBytes = slot->lBase;
    struct stat st;
    switch (kind) {
    case CARD_KIND_FILE:
        r.adapter = "File";
        r.settings = ci->szSource;
        if (input) {
            // An earlier failure stands. Otherwise the file's size and change time are read now,
            // and a file that stat no longer finds turns the card's status to -1.
            if (slot->nStatus != 0) {
                slot->lBytes = 0;
                setText(slot, "SourceNotAvailable");
            } else if (stat(ci->szSource, &st) != 0) {
                slot->lBytes = 0;
                slot->nStatus = -1;
                setText(slot, "SourceNotAvailable");
            } else {
                slot->lBytes = st.st_size;
                slot->tStamp = st.st_mtime;
                slot->nStatus = 0;
                setText(slot, "DataReadSuccessfully");
            }
        } else if (runFailed(run) && !cs->bShadowMoved) {
            // Nothing of this run reached the target: it was left as it was.
            slot->lBytes = 0;
            // The status and text of an earlier failure are kept, and the general text is used
            // only when there is none. szCause, when set, takes the place of the text in the
            // report but not in the slot.
            if (slot->nStatus == 0 || !slot->szStatus[0]) {
                slot->nStatus = -1;
                setText(slot, "TargetNotWritten");
            }
            if (cs->szCause[0]) r.message = cs->szCause;
        } else if (slot->nStatus != 0 && slot->szStatus[0]) {
            // An earlier failure with a text of its own stands, whatever is on disk now.
            slot->lBytes = 0;
        } else if (stat(ci->szSource, &st) != 0) {
            // A target that is gone is still a success when wOnSuccess is 1 or 2. There is no file
            // to measure then, so the count stays at lBase.
            if (cs->wOnSuccess == 1 || cs->wOnSuccess == 2) {
                slot->nStatus = 0;
                setText(slot, "DataWrittenSuccessfully");
            } else {
                slot->lBytes = 0;
                slot->nStatus = -1;
                setText(slot, "TargetNotAvailable");
            }
        } else {
            slot->tStamp = st.st_mtime;
            // This is the size of the whole file as it stands, which can be more than this run
            // wrote to it.
            slot->lBytes = st.st_size;
            slot->nStatus = 0;
            setText(slot, "DataWrittenSuccessfully");
        }
        break;
    case CARD_KIND_MEMORY:
        r.adapter = "Echo";
        slot->nStatus = 0;
        setText(slot, input ? "DataRetrievedSuccessfully" : "DataPutSuccessfully");
        slot->lBytes = slot->nSize;
        break;
    case CARD_KIND_DATABASE:
        r.adapter = "DB";
        r.settings = ci->szSource;
        break;
    case CARD_KIND_APPLICATION:
        r.adapter = "App";
        if (input) slot->lBytes = slot->nSize;
        r.settings = ci->szSource;
        break;
    case kKindHandle:
        r.adapter = "Handle";
        slot->lBytes = slot->nSize;
        r.settings = ci->szSource;
        break;
    case kKindStream:
        r.adapter = "Stream";
        if (input) slot->lBytes = slot->nSize;
        break;
    default: {
        char name[41] = "";
        int length = 0;
        GetAdptString(name, kind, 0, static_cast<int>(sizeof name), &length);
        r.adapter = name;
        if (kind >= CARD_KIND_ADAPTER_FIRST) {
            // An output of kind ADPT_MEMORY shows no settings from szSource. Inputs of the adapter
            // kinds take nSize as their count only while bCondition7 is set; otherwise lBase
            // stands.
            if (input || kind != ADPT_MEMORY) r.settings = ci->szSource;
            if (input && slot->bCondition7) slot->lBytes = slot->nSize;
        }
        break;
    }
    }
    // Comes last, so that this text replaces szSource whatever the kind, and gives settings even
    // to a kind that had none.
    if (const char *shown = resourceText(ci, 0)) r.settings = shown;
    return r;
}

// The card's result block at CARDINFO offset 2089: the low 32 bits of the
// slot's time stamp, the 64-bit byte count, eight zero bytes.
void storeResult(CARDINFO *ci, const IOSLOT *slot) {
    // The block has a fixed layout of 4 + 8 + 8 = 20 bytes. It starts at an odd offset, where
    // storing a 64-bit value directly would be misaligned, so the values are copied with memcpy.
    const uint32_t when = static_cast<uint32_t>(static_cast<uint64_t>(slot->tStamp));
    const int64_t bytes = slot->lBytes;
    char *block = reinterpret_cast<char *>(ci) + CARDINFO_RESULT_OFFSET;
    std::memcpy(block, &when, sizeof when);
    std::memcpy(block + 4, &bytes, sizeof bytes);
    std::memset(block + 12, 0, 8);
}

void cardReport(IOSTATE *io, MAPSTORUN *run, int c, const IOSLOT *slot, const CardReport &r) {
    const bool input = c < run->nInputCards;
    const int number = input ? c + 1 : c - run->nInputCards + 1;
    const char *tag = input ? "SourceReport" : "TargetReport";
    put(io, format(input ? "\n<SourceReport   card=\"%d\"   adapter=\"%s\"   bytes=\"%llu\"   adapterreturn=\"%d\">\n   <Message>%s</Message>"
                         : "\n<TargetReport   card=\"%d\"   adapter=\"%s\"   bytes=\"%llu\"   adapterreturn=\"%d\">\n   <Message>%s</Message>",
                   number, esc(r.adapter).c_str(), static_cast<unsigned long long>(slot->lBytes), slot->nStatus,
                   esc(r.message.empty() ? slot->szStatus : r.message).c_str()));
    // Settings go through escMasked, not just esc, because they can hold secrets such as the
    // password of a connection.
    if (!r.settings.empty()) put(io, format("\n   <Settings>%s</Settings>", escMasked(r.settings).c_str()));
    // A negative status, as a file that could not be reached gets, leaves the time out.
    if (slot->nStatus >= 0) {
        std::string clock, date;
        timeParts(slot->tStamp, &clock, &date);
        put(io, format("\n   <TimeStamp>%s %s</TimeStamp>", clock.c_str(), date.c_str()));
    }
    put(io, format("\n</%s>\n", tag));
}

// A card with no slot of its own (its open failed before the slot was counted).
void missingSlotReport(IOSTATE *io, MAPSTORUN *run, int c) {
    // Keeps the layout of cardReport, so that a reader finds a report for this card as well. With
    // no slot there are no settings and no time, the adapter name is empty and the adapter return
    // is -1.
    const bool input = c < run->nInputCards;
    const int number = input ? c + 1 : c - run->nInputCards + 1;
    const std::string text = statusText(input ? "SourceNotAvailable" : "TargetNotAvailable");
    put(io, format(input ? "\n<SourceReport   card=\"%d\"   adapter=\"%s\"   bytes=\"%llu\"   adapterreturn=\"%d\">\n   <Message>%s</Message>"
                         : "\n<TargetReport   card=\"%d\"   adapter=\"%s\"   bytes=\"%llu\"   adapterreturn=\"%d\">\n   <Message>%s</Message>",
                   number, "", 0ull, -1, esc(text).c_str()));
    put(io, input ? "\n</SourceReport>\n" : "\n</TargetReport>\n");
}

// With write off, the slots and the result blocks are still brought up to date and only the
// reports are left out. A card without a slot gets no result block.
void cardResults(IOSTATE *io, MAPSTORUN *run, int first, int end, bool write) {
    for (int c = first; c < end; ++c) {
        IOSLOT *slot = cardSlot(io, c);
        if (!slot) {
            if (write) missingSlotReport(io, run, c);
            continue;
        }
        const CardReport r = refreshCard(run, c, slot);
        storeResult(&run->loadOptions.pCards[c], slot);
        if (write) cardReport(io, run, c, slot, r);
    }
}

// The work areas of the run's cards (only in the summary).
void workAreas(IOSTATE *io, MAPSTORUN *run) {
    const int cards = run->loadOptions.nCards;
    const int inputs = run->nInputCards < cards ? run->nInputCards : cards;
    bool opened = false;
    // The opener waits for the first area that has something to show, so a run without one leaves
    // no empty WorkArea element.
    auto open = [&] {
        if (opened) return;
        opened = true;
        put(io, format("\n<WorkArea type=\"%s\">", run->bWorkMemory ? "Memory" : "File"));
    };
    for (int c = 0; c < cards; ++c) {
        const bool input = c < inputs;
        const int number = input ? c + 1 : c - inputs + 1;
        const long long size = run->pCardStates ? static_cast<long long>(run->pCardStates[c].lWorkFileSize) : 0;
        if (run->bWorkMemory) {
            // In memory an area of size 0 is skipped; on disk, one whose file is not there.
            if (size == 0) continue;
            open();
            put(io, format(input ? "\n<inputarea  card=\"%d\"   bytes=\"%lld\"/>" : "\n<outputarea card=\"%d\"   bytes=\"%lld\"/>",
                           number, size));
            continue;
        }
        char code[3];
        // WorkFileCode is given a number that counts from 0, while the report counts from 1.
        WorkFileCode(number - 1, code);
        const std::string name = std::string(run->szWorkName) + (input ? "I" : "O") + code;
        struct stat st;
        if (stat(name.c_str(), &st) != 0) continue;
        std::string shown = name;
        // The alias takes the place of the real directory: with alias W, /tmp/x/name is shown as
        // W/name. The time comes from the file, but the byte count is the one kept in the card's
        // state.
        if (run->pszWorkAlias && *run->pszWorkAlias) {
            std::string directory, file;
            splitPath(name, &directory, &file);
            shown = std::string(run->pszWorkAlias) + "/" + file;
        }
        open();
        put(io, format(input ? "\n<inputarea  card=\"%d\"   Path=\"%s\" TimeStamp=\"%s\" bytes=\"%lld\"/>"
                             : "\n<outputarea card=\"%d\"   Path=\"%s\" TimeStamp=\"%s\" bytes=\"%lld\"/>",
                       number, escMasked(shown).c_str(), stamp(st.st_mtime).c_str(), size));
    }
    if (opened) put(io, "\n</WorkArea>\n");
}

// ---- trailer -----------------------------------------------------------------

void journal(MAPSTORUN *run, uint16_t value) {
    if (run->pRunOptions && run->pRunOptions->bLauncher) return;  // a RUN request: its caller reports
    // DoAuditLogTrailer sends 5 before it moves a file and 6 once the log is in its place. Runs
    // without pThreadParam have no journal entry to update.
    if (run->pThreadParam) LauncherJournalUpdate(run, value, static_cast<uint16_t>(run->wJournalIndex));
}

bool exists(const char *path) {
    struct stat st;
    // Null and empty paths count as missing, and so does a path for which stat fails for another
    // reason, such as a lack of rights.
    return path && *path && stat(path, &st) == 0;
}

void closeAudit(IOSTATE *io, MAPSTORUN *run) {
    // hAudit becomes -1 even when there is no close function to call, so a second call closes
    // nothing.
    if (run->hAudit > 0 && io->pTable && io->pTable->lpfnClose) io->pTable->lpfnClose(io, run->hAudit, 0);
    run->hAudit = -1;
}

// The name is released with free, so it must come from malloc or a relative of it. Call this only
// after the last use of the name.
void forgetTemp(MAPSTORUN *run) {
    std::free(run->pszAuditTemp);
    run->pszAuditTemp = nullptr;
}

// The temporary file could not be put onto the log: the run's complete log
// is kept beside it under a name of its own (a temporary name would be
// taken for the leftover of a killed run and swept at the next start), and
// the trace says where.
void keepTemp(IOSTATE *io, MAPSTORUN *run, const char *why) {
    const std::string kept = format("%s.notappended%s%d", run->szAuditPath, szPIDandTIME, run->nUnique);
    // When the rename fails, the log stays under its temporary name and that name is reported.
    // where then points to pszAuditTemp itself, so forgetTemp has to come last.
    const char *where = quorRename(io, run->pszAuditTemp, kept.c_str()) == 0 ? kept.c_str() : run->pszAuditTemp;
    char text[900];
    std::snprintf(text, sizeof text, "Audit Log %s: %s; The Run's Log Is Kept In: ", why, run->szAuditPath);
    trace(__LINE__, text, where);
    QKLogMsg(3110, where, run->nInstance, kSource, __LINE__);
    forgetTemp(run);
}

// Appends the first `length` bytes of the in-memory log to the existing log
// file; false (the file as it was) on failure.
bool appendMemoryLog(IOSTATE *io, MAPSTORUN *run, int64_t length) {
    IOSLOT *mem = quorio::slotFor(io, run->hAudit);
    // The flags hold no O_CREAT; the trailer checks that the log file exists before it calls this.
    const int32_t target = quorOpen(io, run->szAuditPath, IOTYPE_CMDFILE, O_RDWR);
    IOSLOT *out = target > 0 ? quorio::slotFor(io, target) : nullptr;
    if (!mem || !out || out->hFile < 0) {
        if (target > 0) quorClose(io, target, 0);
        return false;
    }
    // The old size is kept so that a failed append can be cut back to it and no partial log stays
    // behind the earlier ones.
    const off_t before = lseek(out->hFile, 0, SEEK_END);
    bool ok = before >= 0;
    char chunk[16384];
    int64_t done = 0;
    mem->nPos = 0;
    while (ok && done < length) {
        // Asks for one chunk at most: 40000 bytes go as 16384, 16384 and 7232. A write shorter
        // than its read counts as a failure and ends the loop.
        const uint32_t want = static_cast<uint32_t>(std::min<int64_t>(length - done, static_cast<int64_t>(sizeof chunk)));
        const int32_t got = quorRead(io, run->hAudit, chunk, want);
        ok = got > 0 && quorWrite(io, target, chunk, static_cast<uint32_t>(got)) == got;
        done += got > 0 ? got : 0;
    }
    if (!ok && before >= 0 && ftruncate(out->hFile, before) != 0)
        trace(__LINE__, "DoAuditLogTrailer- Unable To Restore The Size Of: ", run->szAuditPath);
    quorClose(io, target, 0);
    return ok;
}

}  // namespace

extern "C" {

// 0 means no slot. A card number out of range, a card that was given no slot and an index not
// below wSlots all end there, so a positive result can be used as an index without another test.
int FindIOindex(IOSTATE *io, int cardNumber) {
    if (!io || !io->pRun || !io->pRun->pCardStates || !io->pSlots) return 0;
    if (cardNumber < 0 || cardNumber >= io->pRun->loadOptions.nCards) return 0;
    const int32_t index = io->pRun->pCardStates[cardNumber].nSlot;
    return index > 0 && index < static_cast<int32_t>(io->wSlots) ? index : 0;
}

// buffer must hold 24 bytes; a date with the longest month, such as "September 30, 2024", takes 19
// with its NUL. The result is 1 even on failure, which shows only as an empty text.
int GetDate(char *buffer, time_t t) {
    if (!buffer) return 1;
    struct tm tm {};
    if (!localtime_r(&t, &tm) || tm.tm_mon < 0 || tm.tm_mon > 11) {
        buffer[0] = '\0';
        return 1;
    }
    std::snprintf(buffer, 24, "%s %d, %d", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900);
    return 1;
}

// Either result may be left out by passing null. No sizes are passed, so each buffer must have
// room for its part and the NUL, at most the length of the path plus 1.
int SplitDirectoryAndFile(const char *path, char *directory, char *file) {
    std::string d, f;
    splitPath(path ? path : "", &d, &f);
    if (directory) std::memcpy(directory, d.c_str(), d.size() + 1);
    if (file) std::memcpy(file, f.c_str(), f.size() + 1);
    return 1;
}

int DoAuditLogHeader(IOFUNCTABLE *table) {
    IOSTATE *io = stateOf(table);
    MAPSTORUN *run = runOf(io);
    if (!auditOpen(io)) return 1;
    std::string clock, date;
    timeParts(time(nullptr), &clock, &date);
    const bool runRequest = run->pRunOptions && run->pRunOptions->bLauncher;
    // A call that names its own title (RunMap) keeps it to its own runs.
    const char *title = run->pRunOptions && run->pRunOptions->szTitle[0] ? run->pRunOptions->szTitle
                        : runRequest                                    ? szTitleNameRun
                                                                        : szTitleName;
    put(io, format("<MapAudit StartTime=\"%s %s\">\n\n<Platform>%s - Version %s</Platform>\n", clock.c_str(),
                   date.c_str(), esc(title).c_str(), esc(szVersion).c_str()));
    // -1 says that no burst position is known yet, and DoBurstStatus moves back only when it has
    // one.
    run->lBurstStartPos = run->lBurstEndPos = -1;
    if ((run->nAuditExecBurst || run->nAuditDataBurst) && !io->bBurstHeaderOut) DoBurstHeader(io);
    // The header and a burst opener do not count as content. A burst or summary that is kept sets
    // this flag, and until then the trailer may drop a conditional log.
    run->bAuditWritten = 0;
    return 1;
}

int DoBurstHeader(IOSTATE *io) {
    MAPSTORUN *run = runOf(io);
    if (!auditOpen(io) || io->bBurstHeaderOut) return 1;
    io->bBurstHeaderOut = 1;
    // Built before it is written, because its length gives the end position: the opener of burst 1
    // has 19 characters, so a start of 200 gives an end of 219. When the start is not known, both
    // are -1.
    const std::string opener = format("\n<Burst count=\"%u\">\n", io->dwBurstCount + 1);
    run->lBurstStartPos = tell(io);
    put(io, opener);
    run->lBurstEndPos = run->lBurstStartPos >= 0 ? run->lBurstStartPos + static_cast<int64_t>(opener.size()) : -1;
    return 1;
}

// Decides what stays of the burst that has just ended, by level D for its data and level X for its
// execution log. The outcome comes from wStatus, which must be set before the call; burstReturn is
// only printed.
int DoBurstStatus(IOSTATE *io, int32_t burstReturn) {
    MAPSTORUN *run = runOf(io);
    if (!auditOpen(io)) return 1;
    const uint32_t D = run->nAuditDataBurst & 0xFFFFu;
    const uint32_t X = run->nAuditExecBurst;
    const Outcome outcome = outcomeOf(run->dwFailIgnore, run->wStatus);
    const bool keep = says(D, outcome);
    // Every burst's end is its successor's start, whether or not its
    // execution log is written.
    uint32_t now = 0;
    GetMSTick(&now);
    // A count of 0 or 1 stands for the first burst, which starts with the run. A later one starts
    // where the one before it ended, so dwEndMs must be read here before the next line replaces
    // it.
    run->dwBurstStartMs = io->dwBurstCount <= 1 ? run->dwStartMs : run->dwEndMs;
    run->dwEndMs = now;
    // Positions are only those of this burst while its opener is out.
    const bool ours = io->bBurstHeaderOut != 0 && run->lBurstEndPos >= 0;
    // Drops the burst's data but keeps its opener. With D at 2 and a clean burst, the position
    // goes back to just behind the opener, and an execution log, if wanted, is written over the
    // data.
    if (ours && !keep && (D == 2 || D == 3 || (outcome == Outcome::Failing && D == 0))) seekTo(io, run->lBurstEndPos);
    if (says(X, outcome)) {
        run->bAuditWritten = 1;
        executionLog(io, run, burstReturn);
        if (D != 0 || X != 0) closeBurst(io);
    } else if (keep) {
        run->bAuditWritten = 1;
        closeBurst(io);
    } else {
        // Neither the data nor the log is wanted, so the position goes back to before the opener.
        // The flag is cleared without an end tag, and the next text overwrites the opener.
        if (ours) seekTo(io, run->lBurstStartPos);
        io->bBurstHeaderOut = 0;
    }
    return 1;
}

int DoBurstEnd(IOSTATE *io) {
    if (auditOpen(io)) closeBurst(io);
    return 1;
}

// The order matters. A burst still open is ended first, so that the summary does not land inside
// it; then the status is stored in run, because the card reports judge the run by it.
int WriteAuditMsg(IOFUNCTABLE *table, const char *elapsed, int32_t status, uint32_t failIgnore) {
    IOSTATE *io = stateOf(table);
    MAPSTORUN *run = runOf(io);
    if (!run) return 1;
    char text[61] = "";
    GetStatusString(status, text, 60);
    if ((run->nAuditExecBurst || run->nAuditDataBurst) && auditOpen(io)) closeBurst(io);
    run->wStatus = static_cast<uint16_t>(status);
    int32_t code = 0;
    const Outcome outcome = outcomeOf(failIgnore, status, &code);
    if (!auditOpen(io) || !says(run->nAuditSummary, outcome)) {
        // Even without a summary, the slots and the cards' result blocks have to be brought up to
        // date.
        DoAuditPlus(table, 0);
        return 1;
    }
    run->bAuditWritten = 1;
    const char *mapStatus = outcome == Outcome::Clean ? "Valid" : outcome == Outcome::Warning ? "Warning" : "Error";
    const char *time = elapsed ? elapsed : "0.000";
    // For status 30 the message goes on with the text of the result area, when there is one. It is
    // taken by its length, so it needs no final NUL, and MapStatus is Error whatever the outcome.
    if (static_cast<uint16_t>(status) == 30) {
        put(io, format("\n<ExecutionSummary MapStatus=\"Error\" mapreturn=\"%d\" ElapsedSec=\"%s\" BurstRestartCount=\"%u\">\n   <Message>%s:",
                       code, esc(time).c_str(), io->dwBurstRestarts, esc(text).c_str()));
        if (run->resultArea.pResult && run->resultArea.dwResultLen)
            put(io, esc(std::string_view(run->resultArea.pResult, run->resultArea.dwResultLen)));
        put(io, "</Message>\n   <CommandLine>");
    } else {
        // A failed run says why, when it knows (the file and the system's error).
        std::string message = text;
        if (outcome == Outcome::Failing && run->szCause[0]) message += std::string(": ") + run->szCause;
        put(io, format("\n<ExecutionSummary MapStatus=\"%s\" mapreturn=\"%d\" ElapsedSec=\"%s\" BurstRestartCount=\"%u\">\n   <Message>%s</Message>\n   <CommandLine>",
                       mapStatus, code, esc(time).c_str(), io->dwBurstRestarts, esc(message).c_str()));
    }
    // Masked, because a command line can carry secrets. Without an echo the path of the map stands
    // in for it.
    put(io, escMasked(run->pszEcho && *run->pszEcho ? run->pszEcho : run->szMapPath));
    // Both branches end the CommandLine element, so a change to one of them has to keep that tag.
    if (dwObjectsFound || dwObjectsBuilt)
        put(io, format("</CommandLine>\n   <ObjectsFound>%u</ObjectsFound>\n   <ObjectsBuilt>%u</ObjectsBuilt>\n",
                       dwObjectsFound, dwObjectsBuilt));
    else
        put(io, "</CommandLine>\n");
    // Called before the end tag, so that the card reports and work areas lie inside
    // ExecutionSummary.
    DoAuditPlus(table, 1);
    put(io, "\n</ExecutionSummary>\n");
    return 1;
}

// With write at 0, or with the log not open, it refreshes the cards and writes nothing. Inputs and
// outputs go separately, because each direction stops at its own first unopened card.
int DoAuditPlus(IOFUNCTABLE *table, int write) {
    IOSTATE *io = stateOf(table);
    MAPSTORUN *run = runOf(io);
    if (!run || !run->pCardStates || !run->loadOptions.pCards || run->loadOptions.nCards <= 0) return 1;
    const bool writing = write && auditOpen(io);
    const int cards = run->loadOptions.nCards;
    const int inputs = run->nInputCards < cards ? run->nInputCards : cards;
    cardResults(io, run, 0, openedCards(run, 0, inputs), writing);
    cardResults(io, run, inputs, openedCards(run, inputs, cards), writing);
    if (writing) workAreas(io, run);
    return 1;
}

// The steps build on each other: the end tag is written, leftover text is cut off, a memory log is
// appended while it can still be read, and only then is the log closed and its temporary file
// moved.
int DoAuditLogTrailer(IOFUNCTABLE *table) {
    IOSTATE *io = stateOf(table);
    MAPSTORUN *run = runOf(io);
    if (!auditOpen(io)) return 1;
    const bool memory = run->bAuditMemory != 0;
    if (!run->bAuditWritten && run->bAuditConditional && run->pszAuditTemp && exists(run->pszAuditTemp)) {
        // Nothing worth keeping: no log remains (an existing one stays as it was).
        closeAudit(io, run);
        quorRemove(io, run->pszAuditTemp, 0);
        forgetTemp(run);
        return 1;
    }
    put(io, "\n</MapAudit>\n");
    if (run->bAuditConditional) {
        // After DoBurstStatus has moved back, the position can lie before the end of the stored
        // text. p must be read after the end tag is out, because it is also the length that
        // appendMemoryLog copies.
        const int64_t p = tell(io);
        const int64_t e = endOf(io);
        // A dropped burst may have left text behind: the log ends here.
        if (p >= 0 && p < e) quorTruncate(io, run->hAudit, p);
        if (memory && run->bAuditAppend && exists(run->szAuditPath)) {
            if (appendMemoryLog(io, run, p))
                journal(run, 6);
            else
                trace(__LINE__, "DoAuditLogTrailer- Unable To Append The Audit Log To: ", run->szAuditPath);
        }
    }
    closeAudit(io, run);
    // Only a log in a temporary file still has to be put in its place.
    if (!run->pszAuditTemp || memory) return 1;

    if (run->bAuditAppend) {
        // Appends to the log, or moves the file there when there is none yet;
        // the log's history is never replaced.
        const bool appending = exists(run->szAuditPath);
        // 5 announces a move, so it is left out when the text is appended to an existing log.
        if (!appending) journal(run, 5);
        if (RenameShadowFile(table, nullptr, run->pszAuditTemp, run->szAuditPath, 0, 1, -1) != 0) {
            // The run's log is kept under another name, and 6 is not sent, because the log did not
            // reach its place.
            keepTemp(io, run, appending ? "Not Appended To" : "Not Moved To");
            return 1;
        }
        journal(run, 6);
        forgetTemp(run);
        return 1;
    }
    // The rename replaces the old log at once: a crash leaves one or the other.
    journal(run, 5);
    // On failure the old log is left alone and this run's log is kept beside it. The temporary
    // name may be released only after the rename, which still needs it.
    if (quorRename(io, run->pszAuditTemp, run->szAuditPath) != 0) {
        keepTemp(io, run, "Not Moved To");
        return 1;
    }
    journal(run, 6);
    forgetTemp(run);
    return 1;
}

}  // extern "C"
