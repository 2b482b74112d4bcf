// rmserve.h - the data the resource manager serves for adapter objects:
// the request of one call, the units of work it keeps between calls, and
// the adapters behind it (the database adapter over SQLite in rmsqlite.cpp,
// the test stream adapter in rmtstrm.cpp).  Internal to libquorrmgr.
#ifndef RMSERVE_H
#define RMSERVE_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vpibase.h"

namespace rmserve {

// Refusals (RMGetResource, RMPutResource); RMGetLastError gives the text of
// the last one of the calling thread.
constexpr int32_t kNoTable = -1;        // no live resource-manager table
constexpr int32_t kNoAdapter = -2;      // no adapter object
constexpr int32_t kNotServed = -3;      // a kind or mode the manager does not serve
constexpr int32_t kBadCommand = -4;     // the command cannot be read
constexpr int32_t kFileFailed = -5;     // a source or target file failed
constexpr int32_t kDatabaseFailed = -6; // the database refused the work
constexpr int32_t kNoMemory = -7;
constexpr int32_t kUnitFailed = -8;     // a unit of work could not be committed

// Records the refusal text of the calling thread and returns code.
int32_t Refuse(int32_t code, std::string text);

// One call for an adapter object.
struct Request {
    const void *table = nullptr; // the resource-manager table of the call
    VPIHANDLE hAdapter = nullptr;
    VPIHANDLE hMap = nullptr;   // the map object of the adapter's card, or null
    uint16_t kind = 0;          // card kind (adapter type)
    int mode = 0;               // RM_MODE_*
    bool transaction = false;   // the call's work is kept as a unit of work until the clean-up: it
                                // belongs to the run's transaction or its card rolls back on failure
    bool input = false;         // fills the input stream (else takes the output stream)
    std::string command;        // property 318
    std::string query;          // property 322 (database calls)
    std::string data;           // the text property 325 points to (database calls)
    std::string settings;       // property 328 (database calls)
    std::string baseDir;        // directory of the map: relative names start there
};

// Work kept for an adapter object between its data calls and its clean-up.
class Unit {
public:
    virtual ~Unit() = default;
    // Makes the unit's work permanent (commit) or undoes it; 0 or a refusal.
    virtual int32_t Finish(bool commit) = 0;
};

// The unit of work of an adapter object, or null.  A unit belongs to the
// object that began it: an object made later at the same address does not
// find it (the forgotten unit is rolled back then).
Unit* FindUnit(VPIHANDLE hAdapter);
// Keeps unit as the unit of work of the request's adapter object, begun
// through the request's table.
void KeepUnit(const Request &r, std::unique_ptr<Unit> unit);
// Forgets the adapter object's unit (after its Finish).
void DropUnit(VPIHANDLE hAdapter);
// Rolls back and forgets every unit still open that was begun through
// table (the table goes); the units of other tables stay.
void RollBackTable(const void *table);

// The input stream of the adapter filled with data (replacing what it held,
// position at its start); the output stream read whole.  The output stream
// keeps its data: the run's clean-up empties it after the card's backup.
int32_t FillInput(VPIHANDLE hAdapter, std::string_view data);
int32_t DrainOutput(VPIHANDLE hAdapter, std::string &data);

// name made absolute against the request's map directory.
std::string Resolve(const Request &r, std::string_view name);

// The adapters.  Each returns 0 or a refusal and sets *pending when it
// kept a unit of work for the object, *noMoreData when its source is done.
int32_t ServeDatabase(Request &r, bool &pending, bool &noMoreData);
int32_t ServeTestStream(Request &r, bool &pending, bool &noMoreData);

// 1 when table is the live table of InitTable (quorrmgr.cpp).
bool TableIsLive(const void *table);

}  // namespace rmserve

#endif
