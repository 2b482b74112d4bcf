// rmserve - the data the resource manager serves for the adapter objects of
// resource-managed cards and map functions: RMGetResource fills an object's
// input stream, RMPutResource takes its output stream, and both finish the
// object's unit of work at clean-up.  Which adapter serves a call follows
// the object's card kind; the database adapter (rmsqlite.cpp) and the test
// stream adapter (rmtstrm.cpp) are built, HTTP cards are not served.
#include "rmserve.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "quoradpt.h"
#include "quorrmgr.h"
#include "vpiobject.h"
#include "vpistream.h"

namespace rmserve {

namespace {

// The adapter object's unit serial: an object made later at the address of
// a gone one reads 0 here and does not find the gone object's unit.
constexpr uint32_t kPropUnitSerial = 345;

struct LastError {
    int32_t code = 0;
    char text[1024] = "";  // a database path and its error fit whole
};
// Each thread has its own record, so a refusal on one thread cannot replace the text another
// thread is about to read through RMGetLastError.
thread_local LastError tlsLast;

// A kept unit with two keys beside the handle: table lets RollBackTable pick out the units of one
// table, and serial must equal the number stored on the adapter object for FindUnit to hand the
// unit out.
struct UnitEntry {
    const void *table = nullptr;
    int64_t serial = 0;
    std::unique_ptr<Unit> unit;
};

// Guards gNextSerial and the map behind units(). Units are finished outside it, so a slow rollback
// does not hold up other threads' look-ups.
std::mutex gUnitLock;
// Starts at 1 because serialOf reports 0 for an object without a serial, so no kept unit ever
// matches such an object.
int64_t gNextSerial = 1;
std::unordered_map<VPIHANDLE, UnitEntry> &units() {
    static std::unordered_map<VPIHANDLE, UnitEntry> all;
    return all;
}

int64_t serialOf(VPIHANDLE hAdapter) {
    int64_t v = 0;
    return vpiPropertyGetInteger(hAdapter, kPropUnitSerial, 0, &v) == VPI_OK ? v : 0;
}

// A text property whole (an unset one is empty); false when it holds
// another kind of value.
bool textProperty(VPIHANDLE h, uint32_t id, std::string &out) {
    // The buffer grows fourfold while the call answers VPI_ERR_SMALL: 4096, 16384 and so on. At 64
    // MiB the size test still lets it grow, so 256 MiB is the last size tried. On false, out is
    // left as it was.
    std::vector<char> buffer(4096);
    for (;;) {
        const int rc = vpiPropertyGetText(h, id, 0, buffer.data(), buffer.size());
        if (rc == VPI_OK) {
            out.assign(buffer.data());
            return true;
        }
        if (rc != VPI_ERR_SMALL || buffer.size() > (64u << 20)) return false;
        buffer.resize(buffer.size() * 4);
    }
}

// Property 325 of a database map function: a pointer to the data text (or
// the text itself).
void dataProperty(VPIHANDLE h, std::string &out) {
    void *p = nullptr;
    if (vpiPropertyGetPtr(h, VPI_PROP_DB_DATA, 0, &p) == VPI_OK) {
        if (p) out.assign(static_cast<const char *>(p));
        return;
    }
    textProperty(h, VPI_PROP_DB_DATA, out);
}

// The part of an absolute map path before its last slash: "/maps/a" gives "/maps" and "/a" gives
// "/". No map or a relative path gives an empty text, and Resolve then leaves names unchanged.
std::string mapDirectory(VPIHANDLE hMap) {
    const char *path = hMap ? vpiMapGetPath(hMap) : nullptr;
    if (!path || path[0] != '/') return std::string();
    const char *slash = std::strrchr(path, '/');
    return slash == path ? std::string("/") : std::string(path, static_cast<size_t>(slash - path));
}

// The modes that fill an input stream. serve compares the answer with the entry point called, so
// these go through RMGetResource and the remaining modes through RMPutResource.
bool inputMode(int mode) {
    return mode == RM_MODE_INPUT || mode == RM_MODE_TRIGGER_INPUT || mode == RM_MODE_GET || mode == RM_MODE_DBLOOKUP ||
           mode == RM_MODE_DBQUERY;
}

// Finishes the adapter object's unit of work at clean-up.
int32_t cleanup(VPIHANDLE hAdapter, uint8_t in, uint8_t &out) {
    Unit *unit = FindUnit(hAdapter);
    if (!unit) return 0;
    // The unit is committed only for a map known to have succeeded.
    VPIHANDLE hMap = nullptr;
    // Stays -1 unless the map object is found and its property 0 can be read, so an unknown
    // outcome rolls the unit back just as a failed one does.
    int64_t result = -1;
    if (vpiAdapterGetMapObject(hAdapter, &hMap) != VPI_OK || vpiPropertyGetInteger(hMap, 0, 0, &result) != VPI_OK)
        result = -1;
    const int32_t rc = unit->Finish(result == 0);
    // Every bit of RM_FLAG_END_UNIT must be set to drop the unit. Otherwise the finished unit
    // stays in the table and is reported as pending, and a later call can use it again: beginUnit
    // opens a new transaction in it. A failed Finish does not skip this step, as rc is returned
    // only afterwards.
    if ((in & RM_FLAG_END_UNIT) == RM_FLAG_END_UNIT)
        DropUnit(hAdapter);
    else
        out |= RM_FLAG_PENDING;
    return rc;
}

// Common body of both entry points; get tells which one was called. A clean-up goes to the kept
// unit alone and reads neither the card kind nor the command.
int32_t serve(void *table, void *hAdapter, uint8_t *flags, bool get) {
    const uint8_t in = flags ? *flags : 0;
    // Cleared before the first check, so each refusal that returns early leaves no flag set. The
    // collected out flags are stored only at the end.
    if (flags) *flags = 0;
    if (!TableIsLive(table)) return Refuse(kNoTable, "no resource-manager table");
    if (!hAdapter) return Refuse(kNoAdapter, "no adapter object");
    uint8_t out = 0;
    int32_t rc;
    if (in & RM_FLAG_CLEANUP) {
        rc = cleanup(hAdapter, in, out);
    } else {
        Request r;
        r.table = table;
        r.hAdapter = hAdapter;
        int64_t kind = 0, mode = 0;
        if (vpiPropertyGetInteger(hAdapter, VPI_PROP_ADAPTER_CARD, 0, &kind) != VPI_OK ||
            vpiPropertyGetInteger(hAdapter, VPI_PROP_ADAPTER_MODE, 0, &mode) != VPI_OK ||
            !textProperty(hAdapter, VPI_PROP_ADAPTER_CMD, r.command))
            return Refuse(kNoAdapter, "not an adapter object");
        r.kind = static_cast<uint16_t>(kind);
        r.mode = static_cast<int>(mode);
        // Either flag alone makes the adapter keep its work as a unit until the clean-up.
        r.transaction = (in & (RM_FLAG_TRANSACTION | RM_FLAG_ROLLBACK)) != 0;
        r.input = inputMode(r.mode);
        if (r.input != get || (r.mode < RM_MODE_INPUT || r.mode > RM_MODE_DBQUERY))
            return Refuse(kNotServed, "mode " + std::to_string(r.mode) + " is not served by " +
                                          (get ? "RMGetResource" : "RMPutResource"));
        // A null map is allowed: baseDir is then empty, and the database adapter opens a
        // connection that it does not share with other calls.
        if (vpiAdapterGetMapObject(hAdapter, &r.hMap) != VPI_OK) r.hMap = nullptr;
        r.baseDir = mapDirectory(r.hMap);
        bool pending = false, noMoreData = false;
        switch (r.kind) {
        case ADPT_DATABASE:
            textProperty(hAdapter, VPI_PROP_DB_QUERY, r.query);
            // Only the two database functions carry data to bind; for a card r.data stays empty.
            if (r.mode == RM_MODE_DBLOOKUP || r.mode == RM_MODE_DBQUERY) dataProperty(hAdapter, r.data);
            textProperty(hAdapter, VPI_PROP_DB_SETTINGS, r.settings);
            rc = ServeDatabase(r, pending, noMoreData);
            break;
        case ADPT_TESTSTREAM:
            rc = ServeTestStream(r, pending, noMoreData);
            break;
        case ADPT_HTTP:
            return Refuse(kNotServed, "HTTP cards are not served");
        default:
            return Refuse(kNotServed, "adapter type " + std::to_string(r.kind) + " is not served");
        }
        if (pending) out |= RM_FLAG_PENDING;
        if (noMoreData) out |= RM_FLAG_NO_MORE_DATA;
    }
    if (flags) *flags = out;
    return rc;
}

}  // namespace

int32_t Refuse(int32_t code, std::string text) {
    // The code is stored beside the text so that RMGetLastError can tell whether the text belongs
    // to the code it is asked about. Text beyond the buffer is cut off.
    tlsLast.code = code;
    std::snprintf(tlsLast.text, sizeof tlsLast.text, "resource manager: %s", text.c_str());
    return code;
}

// The pointer is borrowed: the table keeps ownership, and DropUnit, RollBackTable or a KeepUnit
// for the same object ends its life.
Unit *FindUnit(VPIHANDLE hAdapter) {
    std::unique_ptr<Unit> stale;
    {
        std::lock_guard<std::mutex> g(gUnitLock);
        auto it = units().find(hAdapter);
        if (it == units().end()) return nullptr;
        if (it->second.serial == serialOf(hAdapter)) return it->second.unit.get();
        // The entry belongs to an earlier object at this address. It is moved out under the lock
        // and rolled back after the lock is released.
        stale = std::move(it->second.unit);
        units().erase(it);
    }
    stale->Finish(false);
    return nullptr;
}

void KeepUnit(const Request &r, std::unique_ptr<Unit> unit) {
    std::unique_ptr<Unit> stale;
    {
        std::lock_guard<std::mutex> g(gUnitLock);
        const int64_t serial = gNextSerial++;
        // The object and its entry get the same new serial under one lock; FindUnit relies on the
        // two being equal.
        vpiPropertySetInteger(r.hAdapter, kPropUnitSerial, 0, serial);
        UnitEntry &e = units()[r.hAdapter];
        // An entry may already exist for this handle. Its unit is taken out before being
        // overwritten, then rolled back below.
        stale = std::move(e.unit);
        e.table = r.table;
        e.serial = serial;
        e.unit = std::move(unit);
    }
    if (stale) stale->Finish(false);
}

void DropUnit(VPIHANDLE hAdapter) {
    // Declared before the guard, so it is destroyed after the mutex is released; destroying a unit
    // may close its database connection.
    std::unique_ptr<Unit> gone;
    std::lock_guard<std::mutex> g(gUnitLock);
    auto it = units().find(hAdapter);
    if (it == units().end()) return;
    gone = std::move(it->second.unit);
    units().erase(it);
}

void RollBackTable(const void *table) {
    // Matching units are first collected under the lock and finished after it, so the map is not
    // being walked while rollbacks run.
    std::vector<std::unique_ptr<Unit>> gone;
    {
        std::lock_guard<std::mutex> g(gUnitLock);
        for (auto it = units().begin(); it != units().end();) {
            if (it->second.table != table) {
                ++it;
                continue;
            }
            gone.push_back(std::move(it->second.unit));
            it = units().erase(it);
        }
    }
    for (auto &unit : gone)
        if (unit) unit->Finish(false);
}

int32_t FillInput(VPIHANDLE hAdapter, std::string_view data) {
    VPIHANDLE stream = nullptr;
    if (vpiPropertyGetObject(hAdapter, VPI_PROP_INPUT_STREAM, 0, &stream) != VPI_OK || !stream)
        return Refuse(kNoAdapter, "the adapter object has no input stream");
    if (vpiStreamSetSize(stream, 0) != VPI_OK) return Refuse(kNoMemory, "out of memory");
    // The stream call takes a 32-bit length, so larger data goes in pieces of 1 GiB: 2.5 GiB makes
    // three writes, the last of 0.5 GiB.
    constexpr size_t kPiece = 1u << 30;
    for (size_t at = 0; at < data.size(); at += kPiece) {
        const size_t n = data.size() - at < kPiece ? data.size() - at : kPiece;
        if (vpiStreamWrite(stream, data.data() + at, static_cast<uint32_t>(n)) != VPI_OK) {
            // Empties the stream again, so a failed fill does not leave the first pieces behind as
            // if they were the whole input.
            vpiStreamSetSize(stream, 0);
            return Refuse(kNoMemory, "out of memory for the input stream");
        }
    }
    vpiStreamSeek(stream, 0, 0);
    return 0;
}

int32_t DrainOutput(VPIHANDLE hAdapter, std::string &data) {
    VPIHANDLE stream = nullptr;
    int64_t size = 0;
    if (vpiPropertyGetObject(hAdapter, VPI_PROP_OUTPUT_STREAM, 0, &stream) != VPI_OK || !stream ||
        vpiStreamGetSize(stream, &size) != VPI_OK)
        return Refuse(kNoAdapter, "the adapter object has no output stream");
    try {
        // The size comes from the stream, so a failed allocation is turned into a refusal here.
        data.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc &) {
        return Refuse(kNoMemory, "out of memory for the output stream");
    }
    vpiStreamSeek(stream, 0, 0);
    size_t done = 0;
    while (done < data.size()) {
        const size_t want = data.size() - done < (1u << 30) ? data.size() - done : (1u << 30);
        uint32_t got = 0;
        if (vpiStreamRead(stream, data.data() + done, static_cast<uint32_t>(want), &got) != VPI_OK || got == 0) break;
        done += got;
    }
    // Cuts the text to the bytes really read, which can be fewer than the size reported before.
    data.resize(done);
    return 0;
}

// Absolute names, empty names and names without a known map directory come back unchanged. With
// baseDir "/maps", "in.db" becomes "/maps/in.db".
std::string Resolve(const Request &r, std::string_view name) {
    if (name.empty() || name[0] == '/' || r.baseDir.empty()) return std::string(name);
    return r.baseDir + "/" + std::string(name);
}

}  // namespace rmserve

extern "C" {

int32_t RMGetResource(void *table, void *hAdapter, uint8_t *flags) {
    return rmserve::serve(table, hAdapter, flags, true);
}

int32_t RMPutResource(void *table, void *hAdapter, uint8_t *flags) {
    return rmserve::serve(table, hAdapter, flags, false);
}

const char *RMGetLastError(void *, int32_t code) {
    using namespace rmserve;
    // The detailed text is given only when code is this thread's latest refusal; other codes get a
    // general text. The pointer stays good until the thread's next Refuse overwrites the buffer.
    if (code < 0 && code == tlsLast.code && tlsLast.text[0]) return tlsLast.text;
    const char *text = "no error";
    switch (code) {
    case kNoTable: text = "no resource-manager table"; break;
    case kNoAdapter: text = "no adapter object"; break;
    case kNotServed: text = "not served"; break;
    case kBadCommand: text = "the command cannot be read"; break;
    case kFileFailed: text = "a file of the adapter failed"; break;
    case kDatabaseFailed: text = "the database refused the work"; break;
    case kNoMemory: text = "out of memory"; break;
    case kUnitFailed: text = "the unit of work could not be committed"; break;
    default:
        if (code < 0) text = "request refused";
    }
    // Static so that the returned pointer outlives the call, and one per thread. The next general
    // text on the same thread replaces it.
    static thread_local char generic[100];
    std::snprintf(generic, sizeof generic, "resource manager: %s", text);
    return generic;
}

}  // extern "C"
