// adptstuf - adapter-backed cards: the data of an input card fetched through
// its adapter on the card's first read of a burst (GetInputBuffer), the data
// of an output card handed to its adapter at the card's end (SetOutputBuffer),
// through the resource manager when it serves the adapter, otherwise through
// the adapter library's function in the exit-library table.  What the adapter
// reports is kept with the card for the engine, the audit log and the card's
// commit or rollback.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lnchlog.h"
#include "quoradpt.h"
#include "quorcard.h"
#include "quorexlib.h"
#include "quorio_int.h"
#include "quorcard.h"
#include "threadprm.h"
#include "quormask.h"
#include "quorrmgr.h"
#include "quorrun.h"
#include "quorshm.h"
#include "success.h"
#include "vorncore.h"

namespace {

constexpr const char *kSource = "adptstuf";
constexpr size_t kLibraryMax = 260;  // characters of a card text's library part

void trace(long line, const char *text, const char *data) { fnDoDebug(kSource, line, errno, text, data, 1); }

// The last n characters of a name, as the failure records show it.
const char *tail(const char *name, size_t n) {
    const size_t len = std::strlen(name);
    return len > n ? name + (len - n) : name;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trimmed(std::string_view t) {
    size_t a = 0, b = t.size();
    while (a < b && blank(t[a])) ++a;
    while (b > a && blank(t[b - 1])) --b;
    return std::string(t.substr(a, b - a));
}

// Parses the card text of an adapter card into the card's own copy, once a
// run: library and function (white space around them removed) and the
// command, the rest after the second comma as it stands.  The text may be
// enclosed in single quotes.  A database card's command is the whole text.
// The card text itself is never changed.  false without memory.
bool parseCardText(CARDSTATE *cs, const char *cardText, bool database) {
    if (cs->pszAdapter) return true;
    std::string_view text(cardText ? cardText : "");
    size_t start = 0, end = text.size();
    if (!database && !text.empty() && text[0] == '\'') {
        start = 1;
        if (end > 1 && text[end - 1] == '\'') --end;
    }
    std::string library, function;
    size_t command = start;
    if (!database) {
        const size_t first = text.find(',', start);
        const size_t second = first == std::string_view::npos || first >= end ? std::string_view::npos
                                                                             : text.find(',', first + 1);
        if (second != std::string_view::npos && second < end) {
            library = trimmed(text.substr(start, first - start));
            function = trimmed(text.substr(first + 1, second - first - 1));
            command = second + 1;
        } else {
            // No adapter function named: the library part alone, no command.
            library = trimmed(text.substr(start, end - start));
            command = end;
        }
    }
    const std::string_view rest = text.substr(command, end - command);
    const size_t size = library.size() + function.size() + rest.size() + 3;
    char *copy = static_cast<char *>(std::malloc(size));
    if (!copy) {
        trace(__LINE__, "Adapter Card Text: No Memory For The Copy", "");
        return false;
    }
    std::memcpy(copy, library.c_str(), library.size() + 1);
    std::memcpy(copy + library.size() + 1, function.c_str(), function.size() + 1);
    std::memcpy(copy + library.size() + function.size() + 2, rest.data(), rest.size());
    copy[size - 1] = '\0';
    cs->pszAdapter = copy;
    cs->nAdapterFunction = static_cast<int32_t>(library.size() + 1);
    cs->nAdapterCommand = static_cast<int32_t>(library.size() + function.size() + 2);
    cs->nCommandOffset = static_cast<int32_t>(command);
    return true;
}

const char *libraryOf(const CARDSTATE *cs) { return cs->pszAdapter; }
const char *functionOf(const CARDSTATE *cs) { return cs->pszAdapter + cs->nAdapterFunction; }
const char *commandOf(const CARDSTATE *cs) { return cs->pszAdapter + cs->nAdapterCommand; }

// The file the exit-library table loads for a card's library part: the
// adapter table's library of the card's type by its file in the product's
// library directory, any other name as it stands.
std::string libraryFile(uint16_t kind, const char *library) {
    char base[kLibraryMax + 1] = "";
    char file[EXIT_LIBRARY_LEN] = "";
    if (GetAdptString(base, kind, ADPT_STR_LIBRARY, sizeof base, nullptr) && std::strcmp(base, library) == 0 &&
        AdapterLibraryFile(kind, file, sizeof file))
        return file;
    return library;
}

void setStatusKey(IOSLOT *slot, int32_t status, const char *key) {
    slot->nStatus = status;
    GetStringFromResource(0, key, slot->szStatus, IOSLOT_STATUS_LEN);
}

// The adapter's short name in the adapter table ("GZIP").
std::string shortName(uint16_t kind) {
    char name[40] = "";
    if (!GetAdptString(name, kind, ADPT_STR_SHORTNAME, sizeof name, nullptr) || !name[0])
        std::snprintf(name, sizeof name, "adapter %u", static_cast<unsigned>(kind));
    return name;
}

// What a failed library-adapter card names before the reason: the adapter
// and the library function it was served by ("GZIP q7gzip Get").
std::string adapterName(uint16_t kind, const char *library, const char *function) {
    const char *slash = std::strrchr(library, '/');
    return shortName(kind) + " " + (slash ? slash + 1 : library) + " " + function;
}

// The slot's status text of a failed library-adapter card: who failed, then
// why.
void setFailureText(IOSLOT *slot, const std::string &who, const char *why) {
    const std::string text = who + ": " + (why && *why ? why : "no reason given");
    SetAdapterStatusText(slot, text.c_str());
}

bool engineCardType(uint16_t kind) { return kind == IOTYPE_ADPFILE || (kind >= 190 && kind <= 200); }

// The slot reads the result file the adapter named, under a shared lock.
bool openResultFile(IOSLOT *slot, const char *name) {
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        trace(__LINE__, "GetInputBuffer- Unable To Open The Adapter's Result File: ", name);
        if (fd >= 0) close(fd);
        return false;
    }
    if (gnQuorDoFileLocks) {
        int result = 0;
        if (quorFAC(fd, QUOR_FAC_SHARED, &result, name) != 0 || result != QUOR_FAC_GRANTED) {
            trace(__LINE__, "Lock Not Obtainable; File: ", name);
            close(fd);
            return false;
        }
        slot->bLocked = 1;
    }
    if (slot->bOwnsName) std::free(slot->pszName);
    slot->pszName = strdup(name);
    slot->bOwnsName = slot->pszName != nullptr;
    if (!slot->pszName) slot->pszName = const_cast<char *>("");
    slot->hFile = fd;
    slot->wType = IOTYPE_CARD;
    slot->bStream = 0;
    slot->nSize = st.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(st.st_size);
    slot->nSavedPos = slot->nSize;
    slot->nPos = 0;
    return true;
}

// The adapter's result becomes the slot's data: one memory segment over it.
bool takeResult(IOSLOT *slot, char *result, uint32_t length) {
    if (!result || length == 0) {
        std::free(result);
        slot->nSize = slot->nSavedPos = slot->nPos = 0;
        return true;
    }
    auto *seg = static_cast<MEMSEGMENT *>(std::calloc(1, sizeof(MEMSEGMENT)));
    if (!seg || length > INT32_MAX) {
        std::free(seg);
        std::free(result);
        setStatusKey(slot, IOSTATUS_NO_MEMORY, "AdptMemError");
        return false;
    }
    quorio::freeSegmentData(slot);
    quorio::dropOwnedBuffer(slot);
    std::free(slot->pSegments);
    seg->pData = result;
    seg->nLength = static_cast<int32_t>(length);
    seg->nFirst = 0;
    seg->nLast = seg->nLength - 1;
    slot->pSegments = seg;
    slot->nSegments = 1;
    slot->pBuffer = result;
    slot->bOwnsBuffer = 1;
    slot->bBufferLent = 0;
    slot->bFirstSegmentLent = 0;
    slot->nSize = slot->nSavedPos = seg->nLength;
    slot->nPos = 0;
    return true;
}

// One adapter call for a card: its steps in the order they run.
struct CardCall {
    CardCall(IOSTATE *state, IOSLOT *s, CARDSTATE *card, bool in)
        : io(state), run(state->pRun), slot(s), cs(card), ci(&state->pRun->loadOptions.pCards[s->nCardIndex]),
          kind(s->wOrigType), input(in), database(s->wOrigType == CARD_KIND_DATABASE) {
        std::memset(&b, 0, sizeof b);
    }
    IOSTATE *io;
    MAPSTORUN *run;
    IOSLOT *slot;
    CARDSTATE *cs;
    CARDINFO *ci;
    uint16_t kind;
    bool input;
    bool database;
    const char *text = nullptr;  // the card text
    std::string command;         // the copy of the command the adapter gets
    EXIT_CALL_BLOCK b;
    VPIHANDLE adapter = nullptr;
    void *table = nullptr;
    int32_t status = 0;
    bool pending = false;
    bool noMoreData = false;
    bool found = true;
    int32_t exitIndex = -1;
    int64_t streamSize = 0;
    std::string libraryPath;  // the file of a library adapter
    std::string failure;      // what the adapter said of its failure, whole

    // The block of the call and, for database cards, their information.
    void prepare() {
        command = commandOf(cs);
        std::memset(&b, 0, sizeof b);
        b.dwSize = EXIT_CALL_BLOCK_SIZE;
        b.nInstance = run->nInstance;
        b.pszCommand = command.data();
        b.nRetries = cs->nRetries;
        b.nRetryInterval = cs->nRetryInterval;
        b.nRollback = cs->bRollback;
        b.pszMapName = run->szMapPath;
        b.nCard = static_cast<int16_t>(cs->nCard);
        b.nScope = cs->wScope;
        b.dwCardOption = cs->dwOption;
        b.nCardTransaction = cs->bTransaction;
        b.lpfnStatusProc = MapStatusProc;
        b.pStatus = RunAdapterStatus(run);
        b.bMapFunction = 0;
        b.bInput = input ? 1 : 0;
        b.pContext = cs->pContext;
        b.pAdapterData = cs->pAdapterData;
        b.pAdapterData2 = cs->pAdapterData2;
        b.nAction = CardExitAction(cs, ci);
        if (!input) {
            b.pInput = slot->pBuffer;
            b.dwInputLen = slot->lBurstBytes > 0 ? static_cast<uint32_t>(slot->lBurstBytes) : 0;
        }
        slot->tStamp = time(nullptr);
        if (database) {
            if (io->dwBurstCount == 0 || !cs->pDBInfo) {
                std::free(cs->pDBInfo);
                cs->pDBInfo = GetDBInfo(text);
            }
            if (input)
                b.pInput = static_cast<char *>(cs->pDBInfo);
            else
                b.pResult = static_cast<char *>(cs->pDBInfo);
            slot->szStatus[0] = '\0';
        }
        adapter = quorio::vpiHandle(cs->hAdapter);
        table = RunResourceTable(run);
    }

    // The settings of the card's adapter object; false when one is refused.
    bool setUpAdapterObject() {
        bool ok = true;
        if (engineCardType(kind)) {
            b.hMapObject = run->hMapObject;
            b.pEngineCard = io->pTable ? io->pTable->pEngineCard : nullptr;
            char address[32];
            std::snprintf(address, sizeof address, "%" PRIuPTR, reinterpret_cast<uintptr_t>(&b));
            ok = vpiPropertySetText(adapter, 330, 0, address) == VPI_OK &&
                 vpiPropertySetInteger(adapter, input ? 331 : 332, 0, 1) == VPI_OK;
            cs->bResourceManaged = 1;
        }
        if (!cs->bResourceManaged || !ok) return ok;
        // A trigger input of the watch that started the run, not of a map
        // started by RUN.
        const bool fromRun = run->pRunOptions && (run->pRunOptions->bRunFlags & RUNOPT_FLAG_LAUNCHER);
        const bool trigger = input && run->pThreadParam && !fromRun &&
                             RequestCardIsTrigger(run->pThreadParam, cs->nCard);
        const int mode = !input ? RM_MODE_OUTPUT : trigger ? RM_MODE_TRIGGER_INPUT : RM_MODE_INPUT;
        ok = vpiPropertySetText(adapter, VPI_PROP_ADAPTER_CMD, 0, command.c_str()) == VPI_OK &&
             vpiPropertySetInteger(adapter, VPI_PROP_ADAPTER_MODE, 0, mode) == VPI_OK;
        if (ok && !input && cs->nRetries > 0)
            ok = vpiPropertySetInteger(adapter, 308, 0, 1) == VPI_OK &&
                 vpiPropertySetInteger(adapter, 309, 0, cs->nRetries) == VPI_OK &&
                 vpiPropertySetInteger(adapter, 310, 0, cs->nRetryInterval) == VPI_OK;
        void *aliases = run->pRunOptions ? run->pRunOptions->pAliasTable : nullptr;
        if (ok && database)
            ok = vpiPropertySetText(adapter, VPI_PROP_DB_SETTINGS, 0, RunDatabaseSettings(run).c_str()) == VPI_OK &&
                 vpiPropertySetPtr(adapter, VPI_PROP_ALIASES, 0, aliases) == VPI_OK &&
                 vpiPropertySetPtr(adapter, VPI_PROP_DB_DATA, 0, cs->pDBInfo) == VPI_OK;
        return ok;
    }

    void callResourceManager() {
        VPIHANDLE stream = quorio::adapterStream(cs->hAdapter, input ? quorio::kPropInputStream
                                                                     : quorio::kPropOutputStream);
        int64_t outSize = 0;
        if (!input && stream) vpiStreamGetSize(stream, &outSize);
        if (input || cs->wOnSuccess != 2 || outSize != 0) {  // an empty card kept only with data is not put
            // The manager keeps the work for the run's outcome when the card
            // takes part in the run's transaction or rolls back on failure.
            uint8_t flags = static_cast<uint8_t>((cs->bTransaction ? RM_FLAG_TRANSACTION : 0) |
                                                 (cs->bRollback ? RM_FLAG_ROLLBACK : 0));
            status = input ? RMGetResource(table, adapter, &flags) : RMPutResource(table, adapter, &flags);
            pending = (flags & RM_FLAG_PENDING) != 0;
            noMoreData = input && (flags & RM_FLAG_NO_MORE_DATA) != 0;
        }
        int64_t value = 0;
        if (engineCardType(kind) && vpiPropertyGetInteger(adapter, 300, 0, &value) == VPI_OK && b.pEngineCard)
            *static_cast<uint8_t *>(b.pEngineCard) = static_cast<uint8_t>(value & 0xFF);
        if (input && status >= 0 && (!stream || vpiStreamGetSize(stream, &streamSize) != VPI_OK)) {
            status = EXIT_RC_NOT_FOUND;
            found = false;
        }
    }

    void callLibrary() {
        LPFN_EXIT_CALL function = nullptr;
        libraryPath = libraryFile(kind, libraryOf(cs));
        exitIndex = FindExitFunction(libraryPath.c_str(), functionOf(cs), &function);
        if (exitIndex < 0 || !function) {
            status = EXIT_RC_NOT_FOUND;
            found = false;
            return;
        }
        function(&b);  // outside every lock
        status = b.nReturnCode;
        pending = b.nPending != 0;
        noMoreData = input && b.nCardTransaction == 0;
    }

    // The call itself, between its log messages and activity reports.
    void call() {
        cs->bInCall = 1;
        char line[160];
        const char *what = input ? "get" : "put";
        std::snprintf(line, sizeof line, "%s: adpt=%d crd=%d", what, kind, cs->nCard + 1);
        RunLogMsg(run, 114, line, kSource, __LINE__);
        const int32_t activity = input ? 1 : 2;
        ReportAdapterEvent(activity, ADPEVENT_ORIGIN_CARD, ADPEVENT_PHASE_BEFORE, 0, kind, 0, nullptr, run);
        if (cs->bResourceManaged)
            callResourceManager();
        else
            callLibrary();
        ReportAdapterEvent(activity, ADPEVENT_ORIGIN_CARD, ADPEVENT_PHASE_AFTER, 0, kind, status, nullptr, run);
        std::snprintf(line, sizeof line, "%s: adpt=%d crd=%d rc=%d", what, kind, cs->nCard + 1, status);
        RunLogMsg(run, 115, line, kSource, __LINE__);
        cs->bInCall = 0;
        if (database && b.pResult == cs->pDBInfo) b.pResult = nullptr;
    }

    // What the adapter reported, kept with the card and its slot.
    void keep() {
        slot->nStatus = status;
        if (cs->bResourceManaged) {
            if (status != 0) {
                const char *why = RMGetLastError(table, status);
                SetAdapterStatusText(slot, why);
                if (why) failure = why;
            }
        } else if (status < 0) {
            char message[EXIT_MESSAGE_LEN + 1];
            const size_t n = strnlen(b.szMessage, EXIT_MESSAGE_LEN);
            std::memcpy(message, b.szMessage, n);
            message[n] = '\0';
            failure = message;
            setFailureText(slot, adapterName(kind, libraryOf(cs), functionOf(cs)), message);
            // The trace has room for the adapter's whole message and the library's file.
            char line[EXIT_LIBRARY_LEN + 120];
            std::snprintf(line, sizeof line, "Adapter Card: %s %s Card %d Failed; Library: %s, Function: %s; ",
                          shortName(kind).c_str(), input ? "Input" : "Output", cs->nCard + 1, libraryPath.c_str(),
                          functionOf(cs));
            trace(__LINE__, line, MaskSecretsText(message).c_str());
        } else if (b.szMessage[0] || status != 0) {
            SetAdapterStatusText(slot, b.szMessage);
        }
        cs->pContext = b.pContext;
        cs->nExit = cs->bResourceManaged ? -1 : exitIndex;
        cs->pAdapterData = b.pAdapterData;
        cs->pAdapterData2 = b.pAdapterData2;
        slot->nAdapterResult = b.nSlotValue;
        if (noMoreData) slot->bEndOfData = 1;
        if (pending && status >= 0) {
            cs->bUnitKept = 1;
            cs->bCleanupPending = 1;
            cs->bCleanedUp = 0;
            handOver();
        }
    }

    // A card of a RUN sub-map whose unit belongs to the map as a whole is
    // handed to the outermost map, once, in the sub-map's first burst.
    void handOver() {
        CLEANUPLISTHEAD *list = RunCleanupList(run);
        if (!list || list->usContext == 0 || cs->wScope != CARD_SCOPE_MAP) return;
        cs->bCleanupPending = 0;
        if (io->dwBurstCount != 0) return;
        CLEANUPENTRY e;
        std::memset(&e, 0, sizeof e);
        e.hMapObject = run->hMapObject;
        e.hCard = cs->hCard;
        e.hAdapter = cs->hAdapter;
        e.pContext = cs->pContext;
        e.pAdapterData = cs->pAdapterData;
        e.pAdapterData2 = cs->pAdapterData2;
        e.bInput = input ? 1 : 0;
        e.nContext = 0;
        e.dwCardOption = b.dwCardOption;
        e.nExit = static_cast<int16_t>(cs->nExit);
        e.wAdapter = static_cast<int16_t>(kind);
        if (AppendCleanupEntry(list, &e)) {
            run->nKeep = 1;
            return;
        }
        // Without room in the list the card commits with its own run.
        cs->bCleanupPending = 1;
        trace(__LINE__, "Adapter Card: No Memory To Hand The Unit Of Work To The Calling Map: ",
              MaskSecretsText(ci->szSource).c_str());
    }

    // The data of an input card: a result file, the stream or the result.
    bool takeData() {
        if (!input || status < 0) {
            std::free(b.pResult);
            if (!input) slot->nSavedPos = slot->nSize;
            return true;
        }
        if (b.szResultFile[0]) {
            std::free(b.pResult);
            char name[EXIT_RESULT_FILE_LEN + 1];
            std::memcpy(name, b.szResultFile, EXIT_RESULT_FILE_LEN);
            name[EXIT_RESULT_FILE_LEN] = '\0';
            return openResultFile(slot, name);
        }
        if (cs->bResourceManaged) {
            std::free(b.pResult);
            slot->nSize = slot->nSavedPos = streamSize > INT32_MAX ? INT32_MAX : static_cast<int32_t>(streamSize);
            slot->nPos = 0;
            return true;
        }
        return takeResult(slot, b.pResult, b.dwResultLen);
    }

    // 1, or 0 for a failure (and a warning of a card that fails on them).
    int verdict() {
        if (status >= 0) return status > 0 && cs->bWarnFail ? 0 : 1;
        // The run's cause: which card and what its adapter said (the
        // database and its error for a database card).
        const int index = slot->nCardIndex;
        const bool inputCard = index < run->nInputCards;
        RecordRunCause(run, index, "%s card %d: %s", inputCard ? "input" : "output",
                       inputCard ? index + 1 : index - run->nInputCards + 1,
                       !failure.empty()      ? failure.c_str()
                       : slot->szStatus[0] ? slot->szStatus
                                           : "the adapter failed");
        char line[120];
        std::snprintf(line, sizeof line, "Application %s failure; error returned was: %ld", input ? "input" : "output",
                      static_cast<long>(status));
        trace(__LINE__, line, "");
        if (!cs->bResourceManaged) {
            std::snprintf(line, sizeof line, "lib: %s, function: %s; failure", tail(libraryOf(cs), 34),
                          tail(functionOf(cs), 34));
            trace(__LINE__, line, "");
        }
        trace(__LINE__, "info: ", slot->szStatus);
        return 0;
    }
};

int adapterCall(const char *cardText, IOSTATE *io, int32_t index, bool input) {
    IOSLOT *slot = quorio::slotFor(io, index + 1);
    MAPSTORUN *run = io ? io->pRun : nullptr;
    if (!slot || !run || !run->loadOptions.pCards) return 0;
    CARDSTATE *cs = quorio::cardState(io, slot->nCardIndex);
    if (!cs) return 0;
    const uint16_t kind = slot->wOrigType;
    if (kind == ADPT_MEMORY) return 1;  // the data stays in memory

    CardCall c(io, slot, cs, input);
    c.text = cardText && *cardText ? cardText : c.ci->szSource;
    if (!parseCardText(cs, c.text, c.database)) return 0;
    c.prepare();
    if (!c.setUpAdapterObject()) {
        setStatusKey(slot, EXIT_RC_NOT_FOUND, "AdptAdaptNotFound");
        trace(__LINE__, "Adapter Card: The Adapter Object Refused Its Settings For Card: ",
              MaskSecretsText(c.ci->szSource).c_str());
        return 0;
    }
    c.call();
    if (!c.found) {
        setStatusKey(slot, EXIT_RC_NOT_FOUND, "AdptAdaptNotFound");
        if (!cs->bResourceManaged) {
            const std::string who = adapterName(kind, c.libraryPath.c_str(), functionOf(cs));
            char text[IOSLOT_STATUS_LEN];
            std::snprintf(text, sizeof text, "%s", slot->szStatus);
            setFailureText(slot, who, text);
            trace(__LINE__, "Adapter Card: Adapter Library Or Function Not Found: ", who.c_str());
        }
        std::free(c.b.pResult);
        return 0;
    }
    c.keep();
    if (!c.takeData()) return 0;
    return c.verdict();
}

// Calls the function of exit-table entry index with the block (outside
// every lock); the block's nReturnCode.
int32_t callBound(int32_t index, EXIT_CALL_BLOCK *block) {
    if (!block) return EXIT_RC_NOT_FOUND;
    LPFN_EXIT_CALL function = index >= 0 ? ExitFunctionAt(index) : nullptr;
    if (!function) {
        block->nReturnCode = EXIT_RC_NOT_FOUND;
        GetStringFromResource(0, "AdptAdaptNotFound", block->szMessage, EXIT_MESSAGE_LEN);
        return EXIT_RC_NOT_FOUND;
    }
    function(block);
    return block->nReturnCode;
}

// A database command that names its database: "-DB" as a word of its own.
bool namesDatabase(std::string_view text) {
    for (size_t at = 0; (at = text.find('-', at)) != std::string_view::npos; ++at) {
        const bool starts = at == 0 || blank(text[at - 1]);
        if (starts && text.size() >= at + 4 && (text[at + 1] == 'D' || text[at + 1] == 'd') &&
            (text[at + 2] == 'B' || text[at + 2] == 'b') && blank(text[at + 3]))
            return true;
    }
    return false;
}

}  // namespace

std::string RunDatabaseSettings(const MAPSTORUN *run) {
    for (int depth = 0; run && depth < 64; ++depth) {
        for (int c = 0; run->loadOptions.pCards && c < run->loadOptions.nCards; ++c) {
            const CARDINFO &ci = run->loadOptions.pCards[c];
            if (ci.wAdapter != CARD_KIND_DATABASE) continue;
            const CARDSTATE *cs = run->pCardStates ? &run->pCardStates[c] : nullptr;
            const char *text = cs && cs->pszText ? cs->pszText : ci.szSource;
            if (namesDatabase(text)) return text;
        }
        // A map started with RUN: the calling run's.
        const auto *caller = run->pRunOptions ? static_cast<const IOSTATE *>(run->pRunOptions->pExitContext) : nullptr;
        run = caller ? caller->pRun : nullptr;
    }
    return std::string();
}

void SetAdapterStatusText(IOSLOT *slot, const char *message) {
    if (!slot) return;
    char text[EXIT_MESSAGE_LEN + 1];
    const size_t n = message ? strnlen(message, EXIT_MESSAGE_LEN) : 0;
    if (n) std::memcpy(text, message, n);
    text[n] = '\0';
    MaskSecrets(text, slot->szStatus, IOSLOT_STATUS_LEN);
}

extern "C" {

int GetInputBuffer(const char *pszCard, IOSTATE *io, int32_t nSlot) { return adapterCall(pszCard, io, nSlot, true); }

int SetOutputBuffer(const char *pszCard, IOSTATE *io, int32_t nSlot) {
    return adapterCall(pszCard, io, nSlot, false);
}

int32_t CallCardAdapter(IOFUNCTABLE *, CARDSTATE *cs, EXIT_CALL_BLOCK *block) {
    return callBound(cs ? cs->nExit : -1, block);
}

int32_t CallDeferredExit(IOFUNCTABLE *, CLEANUPENTRY *entry, EXIT_CALL_BLOCK *block) {
    return callBound(entry ? entry->nExit : -1, block);
}

}  // extern "C"
