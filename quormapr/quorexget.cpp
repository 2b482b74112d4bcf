// quorexget - the map functions that read or write once: GET and PUT of a
// whole file, and GET, PUT, DBQUERY and DBLOOKUP through an adapter (a
// library adapter bound in the exit-library table, or the resource manager
// for the adapters it serves, the database adapter among them).  A unit of
// work that the adapter leaves open joins the run's deferred commit or
// rollback.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "filekind.h"
#include "quoradpt.h"
#include "quorcard.h"
#include "quorexit_int.h"
#include "quorexlib.h"
#include "quormask.h"
#include "quorresname.h"
#include "quorstop.h"
#include "quorrmgr.h"
#include "quorpapi.h"
#include "quorrun.h"
#include "quorutil.h"
#include "vorncore.h"
#include "vpiobject.h"
#include "vpistream.h"
#include "writeall.h"

namespace quorexit {

namespace {

constexpr const char *kSrc = "quorexget";
constexpr size_t kAdapterName = 30;  // adapter library base and function names, at most

// Adapter-object properties a map function's card sets and reads.
constexpr uint32_t kPropMode = VPI_PROP_ADAPTER_MODE;
constexpr uint32_t kPropCommand = VPI_PROP_ADAPTER_CMD;
constexpr uint32_t kPropOutput = VPI_PROP_OUTPUT_STREAM;
constexpr uint32_t kPropInput = VPI_PROP_INPUT_STREAM;
constexpr uint32_t kPropQuery = VPI_PROP_DB_QUERY;
constexpr uint32_t kPropData = VPI_PROP_DB_DATA;
constexpr uint32_t kPropAliases = VPI_PROP_ALIASES;
constexpr uint32_t kPropDatabase = VPI_PROP_DB_SETTINGS;

VPIHANDLE vh(int64_t h) { return reinterpret_cast<VPIHANDLE>(static_cast<intptr_t>(h)); }
int64_t hv(VPIHANDLE h) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(h)); }

void trace(long line, long error, const char *message, const char *data = "") {
    fnDoDebug(kSrc, line, error, message, data, 1);
}

// The process's umask, read without changing it (another thread may create
// a file at the same time); 022 when it cannot be read.
mode_t processUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    return 022;
}

const char *kindName(uint16_t kind) {
    switch (kind) {
    case EXIT_KIND_GET: return "GET";
    case EXIT_KIND_PUT: return "PUT";
    case EXIT_KIND_DBQUERY: return "DBQUERY";
    default: return "DBLOOKUP";
    }
}

// The whole of an adapter object's input stream in a new buffer.
bool readInputStream(VPIHANDLE adapter, EXIT_CALL_BLOCK *block) {
    VPIHANDLE stream = nullptr;
    int64_t size = 0;
    if (vpiPropertyGetObject(adapter, kPropInput, 0, &stream) != VPI_OK || !stream ||
        vpiStreamGetSize(stream, &size) != VPI_OK || size < 0 || size > UINT32_MAX)
        return false;
    block->pResult = nullptr;
    block->dwResultLen = 0;
    if (size == 0) return true;
    char *data = static_cast<char *>(std::malloc(static_cast<size_t>(size)));
    uint32_t got = 0;
    if (!data || vpiStreamSeek(stream, 0, SEEK_SET) != VPI_OK ||
        vpiStreamRead(stream, data, static_cast<uint32_t>(size), &got) != VPI_OK || got != size) {
        std::free(data);
        return false;
    }
    block->pResult = data;
    block->dwResultLen = got;
    return true;
}

// Hands an open unit of work to the run's deferred-cleanup list, which takes
// over the card description; false when the list cannot take it.
bool deferEntry(MAPSTORUN *run, CARDINFO *card, VPIHANDLE hCard, VPIHANDLE hAdapter, const EXIT_CALL_BLOCK *block,
                int exitIndex, uint16_t type) {
    CLEANUPLISTHEAD *list = RunCleanupList(run);
    if (!list) return false;
    CLEANUPENTRY e;
    std::memset(&e, 0, sizeof e);
    e.hMapObject = run->hMapObject;
    e.hCard = hv(hCard);
    e.hAdapter = hv(hAdapter);
    e.pCardInfo = card;
    e.pContext = block->pContext;
    e.pAdapterData = block->pAdapterData;
    e.pAdapterData2 = block->pAdapterData2;
    e.bInput = block->bInput;
    e.bRollback = 1;
    e.nContext = list->usContext;
    e.dwCardOption = block->dwCardOption;
    e.nExit = static_cast<int16_t>(exitIndex);
    e.wAdapter = static_cast<int16_t>(type);
    return AppendCleanupEntry(list, &e) != 0;
}

// A GET or PUT of a file that failed: the code of a function that cannot
// be run, with the file and the system's error as its text; the run's cause
// takes the whole text when the block's message has no room for it.
int32_t fileFailed(IOSTATE *io, uint16_t kind, EXIT_CALL_BLOCK *block, const std::string &why) {
    MAPSTORUN *run = io ? io->pRun : nullptr;
    if (run && why.size() > EXIT_MESSAGE_LEN - 1)
        RecordRunCause(run, -1, "%s \"FILE\" failed (%d): %s", kindName(kind), EXIT_RC_NOT_FOUND, why.c_str());
    return notFound(block, why.c_str());
}

}  // namespace

bool readWholeFile(const char *path, char **data, uint32_t *length) {
    *data = nullptr;
    *length = 0;
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int why = errno;
        close(fd);
        errno = why;
        return false;
    }
    if (!S_ISREG(st.st_mode)) {  // no device, pipe or directory is read
        close(fd);
        errno = EINVAL;
        return false;
    }
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || text.size() + static_cast<size_t>(n) > UINT32_MAX) {
            const int why = n < 0 ? errno : EFBIG;
            close(fd);
            errno = why;
            return false;
        }
        if (n == 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    if (text.empty()) return true;
    *data = static_cast<char *>(std::malloc(text.size()));
    if (!*data) {
        errno = ENOMEM;
        return false;
    }
    std::memcpy(*data, text.data(), text.size());
    *length = static_cast<uint32_t>(text.size());
    return true;
}

int32_t getFile(IOSTATE *io, const char *file, EXIT_CALL_BLOCK *block) {
    block->pResult = nullptr;
    block->dwResultLen = 0;
    if (!readWholeFile(file, &block->pResult, &block->dwResultLen)) {
        const int err = errno;
        trace(__LINE__, err, "GET- Unable To Read The File: ", file);
        const char *why = err == EINVAL ? "it is not a regular file" : err == EFBIG ? "it is larger than 4 GiB"
                                                                                      : std::strerror(err);
        return fileFailed(io, EXIT_KIND_GET, block, std::string(file) + " cannot be read: " + why);
    }
    block->nReturnCode = 0;
    return 1;
}

// The data goes to a new file beside the target, made with mkstemp, which
// then takes the target's place in one rename: a reader sees the old file
// or the new one, never a part, and a failure leaves the old one.
int32_t putFile(IOSTATE *io, const char *file, EXIT_CALL_BLOCK *block) {
    // The rename would replace whatever has the name: what is there and is
    // neither a regular file nor a link (a device such as /dev/null, a FIFO
    // a reader waits on, a directory) is left as it is, and nothing is made.
    struct stat there;
    if (lstat(file, &there) == 0 && !S_ISREG(there.st_mode) && !S_ISLNK(there.st_mode)) {
        trace(__LINE__, 0, "PUT- Not A Regular File: ", file);
        return fileFailed(io, EXIT_KIND_PUT, block,
                          std::string(file) + " cannot be written: it is " + fileKindText(there.st_mode) +
                              ", not a regular file; it is left as it is");
    }
    std::string temp = std::string(file) + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        trace(__LINE__, err, "PUT- Unable To Create A File Beside: ", file);
        return fileFailed(io, EXIT_KIND_PUT, block,
                          std::string(file) + " cannot be written: no file can be made beside it: " + std::strerror(err));
    }
    const size_t length = block->pInput ? block->dwInputLen : 0;
    bool ok = fchmod(fd, 0666 & ~processUmask()) == 0 && (!length || writeAll(fd, block->pInput, length)) &&
              fsync(fd) == 0;
    // Why it was not written: the first step that failed, the close too.
    int err = ok ? 0 : errno;
    int closed = close(fd);
#ifdef QUOR_TEST_STOPS
    // The test build fails the close of the n-th put of the process
    // (QUOR_TEST_WAIT "put.closefail=<n>") after its write and sync, as a
    // file system that reports a lost write only at the close would.
    static std::atomic<unsigned> puts{0};
    if (QUOR_TEST_SECONDS("put.closefail", 0) == ++puts && closed == 0) {
        closed = -1;
        errno = EIO;
    }
#endif
    if (closed != 0 && ok) err = errno;
    ok = closed == 0 && ok;
    if (!ok || rename(temp.c_str(), file) != 0) {
        if (ok) err = errno;
        trace(__LINE__, err, "PUT- Unable To Write The File: ", file);
        unlink(temp.c_str());
        return fileFailed(io, EXIT_KIND_PUT, block,
                          std::string(file) + (ok ? " cannot be replaced: " : " cannot be written: ") +
                              std::strerror(err) + "; it is left as it was");
    }
    trace(__LINE__, 0, "REN Shadow TO ", file);
    block->nReturnCode = 0;
    return 1;
}

int32_t adapterCall(IOSTATE *io, uint16_t kind, uint16_t adapter, char *first, char *second, EXIT_CALL_BLOCK *block) {
    MAPSTORUN *run = io ? io->pRun : nullptr;
    if (!run || !run->hMapObject) return notFound(block);
    const bool db = kind == EXIT_KIND_DBQUERY || kind == EXIT_KIND_DBLOOKUP;
    const bool input = kind != EXIT_KIND_PUT;
    const uint16_t type = db ? ADPT_DATABASE : adapter;
    // The adapter's command is the second argument (the database command of
    // DBQUERY and DBLOOKUP); the card's own text is empty for those.
    const char *command = second ? second : "";
    const char *cardText = db ? "" : command;

    // The temporary card of the call.
    auto *card = static_cast<CARDINFO *>(std::calloc(1, sizeof(CARDINFO)));
    if (!card) return notFound(block);
    const size_t commandLength = std::strlen(cardText);
    if (commandLength >= sizeof card->szSource) {
        std::free(card);
        trace(__LINE__, 0, "Adapter Command Refused, Longer Than 2050 Characters For: ", kindName(kind));
        return notFound(block, "the adapter command is longer than 2050 characters");
    }
    card->wCard = 0xFFFF;
    card->wAdapter = type;
    card->bFlags = input ? CARDFLAG_INPUT : 0;
    std::snprintf(reinterpret_cast<char *>(card->bEngine5), sizeof card->bEngine5, "%s", kindName(kind));
    std::memcpy(card->szSource, cardText, commandLength + 1);
    card->bK1 = 1;
    card->bK2 = 1;
    card->bK3 = 2;
    card->bK4 = 0;

    VPIHANDLE map = vh(run->hMapObject), hCard = nullptr, hAdapter = nullptr, output = nullptr;
    bool ok = vpiMapAttachCard(map, card, &hCard) == VPI_OK && vpiCardGetAdapterObject(hCard, &hAdapter) == VPI_OK &&
              vpiPropertySetText(hAdapter, kPropCommand, 0, command) == VPI_OK &&
              vpiPropertyGetObject(hAdapter, kPropOutput, 0, &output) == VPI_OK && output &&
              (!block->pInput || !block->dwInputLen || vpiStreamWrite(output, block->pInput, block->dwInputLen) == VPI_OK);
    const int64_t mode = kind == EXIT_KIND_GET       ? RM_MODE_GET
                         : kind == EXIT_KIND_PUT      ? RM_MODE_PUT
                         : kind == EXIT_KIND_DBLOOKUP ? RM_MODE_DBLOOKUP
                                                      : RM_MODE_DBQUERY;
    ok = ok && vpiPropertySetInteger(hAdapter, kPropMode, 0, mode) == VPI_OK;
    if (ok && db)
        ok = vpiPropertySetText(hAdapter, kPropQuery, 0, first ? first : "") == VPI_OK &&
             vpiPropertySetText(hAdapter, kPropDatabase, 0, RunDatabaseSettings(run).c_str()) == VPI_OK &&
             vpiPropertySetPtr(hAdapter, kPropAliases, 0, mrah) == VPI_OK &&
             vpiPropertySetPtr(hAdapter, kPropData, 0, block->pInput) == VPI_OK;
    auto release = [&] {
        if (hCard) vpiMapDetachCard(map, hCard);
        std::free(card);
    };
    if (!ok) {
        trace(__LINE__, 0, "Adapter Card Of The Map Function Not Set Up: ", kindName(kind));
        release();
        return notFound(block);
    }

    // The call.
    bool anyTransactional = false;
    for (int i = 0; run->pCardStates && i < run->nInputCards; ++i)
        anyTransactional = anyTransactional || run->pCardStates[i].bTransaction;
    block->nRollback = 1;
    block->nScope = anyTransactional ? CARD_SCOPE_BURST : CARD_SCOPE_MAP;
    block->szResultFile[0] = '\0';
    block->pszCommand = db ? first : second;
    block->bMapFunction = 1;
    block->bInput = input ? 1 : 0;
    block->lpfnStatusProc = MapStatusProc;
    block->pStatus = RunAdapterStatus(run);  // the run's own record
    block->nInstance = run->nInstance;
    block->pszMapName = run->szMapPath;
    if (db) block->dwCardOption = kind == EXIT_KIND_DBQUERY ? 2 : 1;

    char text[120];
    std::snprintf(text, sizeof text, "%s: adpt=%d", kindName(kind), type);
    RunLogMsg(run, 114, text, kSrc, __LINE__);
    const uint16_t savedKind = run->wExitKind;
    run->wExitKind = kind;
    int exitIndex = -1;
    const bool managed = AdptTestCondition(type, ADPT_COND_RESOURCE_MANAGED) != 0;
    if (managed) {
        // The call belongs to the run's transaction: what it changes stays
        // a unit of work that the run's clean-up commits or rolls back.
        void *table = RunResourceTable(run);
        uint8_t flags = RM_FLAG_TRANSACTION;
        const int32_t rc = input ? RMGetResource(table, hAdapter, &flags) : RMPutResource(table, hAdapter, &flags);
        block->nReturnCode = rc;
        block->nPending = rc >= 0 && (flags & RM_FLAG_PENDING) ? 1 : 0;
        if (rc < 0) {
            const char *why = RMGetLastError(table, rc);
            std::snprintf(block->szMessage, sizeof block->szMessage, "%.*s", EXIT_MESSAGE_LEN - 1, why ? why : "");
            // The block's message has room for little; the run's cause
            // takes the whole text (a database's path and its error).
            if (why && std::strlen(why) > EXIT_MESSAGE_LEN - 1)
                RecordRunCause(run, -1, "%s failed (%d): %s", kindName(kind), static_cast<int>(rc), why);
        }
    } else if (db) {
        block->nReturnCode = EXIT_RC_NOT_FOUND;
    } else {
        char base[EXIT_LIBRARY_LEN] = "", function[EXIT_FUNCTION_LEN] = "", library[EXIT_LIBRARY_LEN] = "";
        int length = 0;
        LPFN_EXIT_CALL fn = nullptr;
        if (GetAdptString(base, type, ADPT_STR_LIBRARY, sizeof base, &length) && length <= int(kAdapterName) &&
            GetAdptString(function, type, input ? ADPT_STR_INPUT : ADPT_STR_OUTPUT, sizeof function, &length) &&
            length <= int(kAdapterName) && AdapterLibraryFile(type, library, sizeof library))
            exitIndex = FindExitFunction(library, function, &fn);
        if (fn) {
            fn(block);
        } else {
            exitIndex = -1;
            block->nReturnCode = EXIT_RC_NOT_FOUND;
        }
    }
    run->wExitKind = savedKind;
    if (block->nReturnCode == EXIT_RC_NOT_FOUND && !block->szMessage[0]) notFound(block);
    if (block->nReturnCode < 0) {
        char why[EXIT_MESSAGE_LEN + 80];
        const std::string message = MaskSecretsText(std::string(block->szMessage, strnlen(block->szMessage, EXIT_MESSAGE_LEN)));
        std::snprintf(why, sizeof why, "%s failure; returned status was: %ld; %s", kindName(kind),
                      static_cast<long>(block->nReturnCode), message.c_str());
        trace(__LINE__, 0, why);
    }
    std::snprintf(text, sizeof text, "%s: adpt=%d rc=%d", kindName(kind), type, block->nReturnCode);
    RunLogMsg(run, 115, text, kSrc, __LINE__);

    // The data the call brought.
    if ((managed && input) || db) {
        if (block->nReturnCode >= 0 && !readInputStream(hAdapter, block)) {
            trace(__LINE__, 0, "Adapter Input Stream Not Read For: ", kindName(kind));
            notFound(block);
        }
    }
    if (kind == EXIT_KIND_GET && block->nReturnCode >= 0 && block->szResultFile[0]) {
        // The name ends within its field, or the call is refused.
        const size_t n = strnlen(block->szResultFile, sizeof block->szResultFile);
        std::free(block->pResult);
        block->pResult = nullptr;
        block->dwResultLen = 0;
        const std::string file(block->szResultFile, n);
        if (n == sizeof block->szResultFile || !readWholeFile(file.c_str(), &block->pResult, &block->dwResultLen)) {
            trace(__LINE__, errno, "GET- Unable To Read The Adapter's Result File: ", file.c_str());
            notFound(block);
        }
    }
    if (block->nPending && deferEntry(run, card, hCard, hAdapter, block, exitIndex, type)) {
        run->nKeep = 1;
    } else {
        if (block->nPending) trace(__LINE__, 0, "Open Unit Of Work Not Deferred For: ", kindName(kind));
        release();
    }
    return block->nReturnCode >= 0 ? 1 : 0;
}

}  // namespace quorexit
