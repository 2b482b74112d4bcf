// vorncore_int.h - what the units of the map engine share (vorncore, vornrun):
// return codes, limits, the map handle record and the run.  Not part of any
// interface.
#ifndef VORNCORE_INT_H
#define VORNCORE_INT_H

#include "vorncore.h"

#include "vornmap.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vorncore __attribute__((visibility("hidden"))) {

using vorn::CardDef;
using vorn::Expr;
using vorn::MapDef;
using vorn::Term;

// Engine return codes (texts through GetStatusString).
enum : uint16_t {
    // DecodeImage in vornmap.cpp returns its status as plain numbers: 2 and 4 agree with the names
    // here, while its 6 and 15 have no name in this list.
    RC_OK = 0, RC_ABORTED = 1, RC_NOMEMORY = 2, RC_OPENMAP = 3, RC_READMAP = 4, RC_READINPUT = 5,
    RC_BADCARDNO = 7, RC_INPUTINVALID = 8, RC_OPENOUTPUT = 9, RC_INTERNAL = 10, RC_BUILDOUTPUT = 11, RC_OPENINPUT = 12,
    RC_OPENWORK = 13, RC_OUTPUTINVALID = 14, RC_DISKWRITE = 16, RC_INPUTERRWARN = 28, RC_FUNCTION = 30,
};

constexpr uint32_t kMapMagic = 0x564d4150u;  // "VMAP"
constexpr size_t kMaxImage = 64u << 20;
constexpr size_t kReadChunk = 64u << 10;
constexpr uint32_t kStatusInterval = 64;
constexpr size_t kRoom = 256;  // room behind texts handed to the exit procedure
constexpr size_t kRunNameArea = 264;
constexpr size_t kValidateChunk = 128;  // records of one validation job

struct Breakpoint {
    uint32_t dwCard;
    uint32_t dwRecord;
};

// What a map handle stands for. The definition is const and shared, so runs on several threads can
// read it without a lock; the breakpoint list is the part guarded by bpLock.
struct VornMap {
    uint32_t dwMagic = kMapMagic;
    std::shared_ptr<const MapDef> def;
    LPFN_RUNSTATUSPROC lpfnStatus = nullptr;
    LPFN_QUOREXITPROC lpfnExit = nullptr;
    // Mutable because a Run sees the map as const and still has to lock it to copy the
    // breakpoints.
    mutable std::mutex bpLock;
    std::vector<Breakpoint> breakpoints;
};

struct InputState {
    const CardDef* def = nullptr;
    int32_t h = -1;
    std::string pending;
    // The unread input is pending from off onward, so taking a record can advance off without
    // moving the rest of the text.
    size_t off = 0;           // consumed part of pending
    bool eof = false;
    bool more = true;         // the card has data for further bursts
    bool wholeFetch = false;  // adapter that hands over its data per burst
    uint64_t recordNo = 0;    // records of the card so far
    uint32_t burstBytes = 0;
    std::vector<std::string> records;
    uint16_t wStatus = 0;
};

struct OutputState {
    const CardDef* def = nullptr;
    int32_t h = -1;
    uint64_t recordNo = 0;
    uint32_t burstBytes = 0;
    uint32_t burstRecords = 0;
    uint16_t wStatus = 0;
};

class Run {
public:
    // io must not be null, since its state pointer is read here. The run keeps references to m and
    // d and copies of the other pointers, so all of them must outlive it.
    Run(const VornMap& m, const MapDef& d, CARDINFO* cards, const char* workPrefix, int32_t hAudit, IOFUNCTABLE* io,
        MAPRESULTAREA* result, LOADOPTIONS* opts)
        : map(m), def(d), pCards(cards), pszWork(workPrefix), hAudit(hAudit), io(io), st(io->pIOState),
          pResult(result), pOpts(opts)
    {
        memset(&rec, 0, sizeof rec);
        rec.dwInterval = kStatusInterval;
        rec.dwBurstRecords = d.dwBurstRecords;
        rec.dwCards = static_cast<uint32_t>(d.cards.size());
        rec.dwInputCards = d.InputCount();
        // The run works on its own copy of the breakpoints, taken under the lock; a later change
        // to the map's list does not reach a run that has already been constructed.
        std::lock_guard<std::mutex> g(m.bpLock);
        breakpoints = m.breakpoints;
    }

    uint16_t Execute();

private:
    bool Status(uint32_t phase);
    uint16_t Open();
    void CloseAll();
    uint16_t ReadBurst(InputState& in);
    uint16_t Validate();
    bool Eval(const Expr& e, size_t index, const OutputState& out, std::string& value);
    bool Call(const Term& t, size_t index, const OutputState& out, std::string& value);
    uint16_t Build(OutputState& out, std::string& data);
    void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The first warning wins; later ones are dropped.
    void Warn(uint16_t code) { if (!wWarning) wWarning = code; }
    // Records only the first failure, with its text, but returns the code it was given. After
    // Fail(5) a call Fail(9) returns 9 while wFailure stays 5, so the recorded cause is not hidden
    // by errors that follow from it.
    uint16_t Fail(uint16_t code, const std::string& text = std::string())
    {
        if (!wFailure) {
            wFailure = code;
            failText = text;
        }
        return code;
    }

    const VornMap& map;
    const MapDef& def;
    CARDINFO* pCards;
    const char* pszWork;
    int32_t hAudit;
    IOFUNCTABLE* io;
    IOSTATE* st;
    MAPRESULTAREA* pResult;
    LOADOPTIONS* pOpts;
    VORNSTATUS rec;
    uint32_t untilStatus = 0;
    std::vector<Breakpoint> breakpoints;
    std::vector<InputState> inputs;
    std::vector<OutputState> outputs;
    std::vector<int32_t> workHandles;
    int32_t hTrace = -1;
    uint8_t traceFlags = 0;
    uint16_t wWarning = 0;
    uint16_t wFailure = 0;
    std::string failText;
};

}  // namespace vorncore

#endif
