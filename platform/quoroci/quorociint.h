// quorociint.h - inner records of libquoroci shared by its sources.
#ifndef QUOROCIINT_H
#define QUOROCIINT_H

#include "quoroci.h"

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quoroci {

enum : uint32_t {
    kMagicEnv = 0x51454e56, kMagicErr = 0x51455252, kMagicSvc = 0x51535643,
    kMagicStmt = 0x5153544d, kMagicType = 0x51545950, kMagicInst = 0x51494e53,
    kMagicIter = 0x51495452, kMagicStr = 0x51535452, kMagicRaw = 0x51524157,
    kMagicDt = 0x51445454, kMagicItv = 0x51495456, kMagicLob = 0x514c4f42,
};

struct ErrRec {
    sb4 code;
    std::string text;
};

struct Injection {
    std::string call;
    ub4 skip;
    sword status;
    std::vector<ErrRec> recs;
};

struct LobWrite {
    ub1 piece;
    ub4 amount;
    ub4 buflen;
};

struct Inst;

struct Env;
}  // namespace quoroci

struct OCIType {
    uint32_t magic = quoroci::kMagicType;
    std::string schema, name;
    ub2 code = SQLT_NTY;
    struct Attr {
        std::string name;
        ub2 code;
        std::string typeName;
    };
    std::vector<Attr> attrs;
    ub2 elemCode = 0;
    std::string elemTypeName;
    int pins = 0;
};

struct OCIString {
    uint32_t magic = quoroci::kMagicStr;
    std::string s;
};

struct OCIRaw {
    uint32_t magic = quoroci::kMagicRaw;
    std::string b;
};

struct OCIDateTime {
    uint32_t magic = quoroci::kMagicDt;
    ub2 code = SQLT_TIMESTAMP;
    OCIDate d{1, 1, 1, 0, 0, 0, 0};
    ub4 ns = 0;         // fraction of the second in nanoseconds
    sb2 tzMinutes = 0;  // offset from UTC
    std::string tzRegion;
    std::string tzAbbr;
};

struct OCIInterval {
    uint32_t magic = quoroci::kMagicItv;
    ub2 code = SQLT_INTERVAL_DS;
    bool neg = false;
    int64_t years = 0, months = 0;
    int64_t days = 0, hours = 0, minutes = 0, seconds = 0, ns = 0;
};

namespace quoroci {
struct LobData {
    std::string bytes;
};
}  // namespace quoroci

struct OCILobLocator {
    uint32_t magic = quoroci::kMagicLob;
    ub2 code = SQLT_CLOB;
    std::shared_ptr<quoroci::LobData> data;
    bool writing = false;  // inside a piecewise sequence
    ub4 wpos = 0;          // next byte offset (0-based) of the sequence
    ub4 wtotal = 0;
};

namespace quoroci {

// One attribute or element value.  The address handed out for it follows
// the value kind: NUMBER/DATE in place, object by its instance, everything
// else by the slot holding the pointer.
struct Slot {
    ub2 code = 0;
    OCIType* tdo = nullptr;
    OCINumber num{};
    OCIDate date{};
    void* ptr = nullptr;
    Inst* nested = nullptr;
};

struct Elem {
    Slot slot;
    OCIInd ind = OCI_IND_NOTNULL;
};

struct Inst {
    uint32_t magic = kMagicInst;
    OCIEnv* env = nullptr;
    ub2 code = SQLT_NTY;  // SQLT_NTY object, SQLT_NCO collection
    OCIType* tdo = nullptr;
    std::vector<Slot> slots;  // object attributes
    std::vector<OCIInd> ind;  // [0] the object, [1+i] attribute i
    std::vector<std::unique_ptr<Elem>> elems;  // collection elements
    OCIInd collInd = OCI_IND_NOTNULL;
};

}  // namespace quoroci

struct OCIIter {
    uint32_t magic = quoroci::kMagicIter;
    quoroci::Inst* coll = nullptr;
    size_t pos = 0;
};

struct OCIError {
    uint32_t magic = quoroci::kMagicErr;
    OCIEnv* env = nullptr;
    std::vector<quoroci::ErrRec> recs;
};

struct OCISvcCtx {
    uint32_t magic = quoroci::kMagicSvc;
    OCIEnv* env = nullptr;
    bool connected = true;
};

struct OCIDefine {
    ub4 pos = 0;
    ub2 dty = 0;
    const OCIType* type = nullptr;
    void** pgvpp = nullptr;
    void** indpp = nullptr;
};

struct OCIStmt {
    uint32_t magic = quoroci::kMagicStmt;
    OCIEnv* env = nullptr;
    std::string text;
    bool prepared = false;
    std::vector<std::unique_ptr<OCIDefine>> defines;
};

struct OCIEnv {
    uint32_t magic = quoroci::kMagicEnv;
    std::vector<quoroci::ErrRec> recs;
    std::string defaultSchema = "QUOR";
    std::map<std::string, std::unique_ptr<OCIType>> types;  // "SCHEMA.NAME"
    std::unordered_set<quoroci::Inst*> insts;                // every live instance
    std::unordered_map<void*, ub2> cache;                    // top-level instances
    std::map<std::string, quoroci::Inst*> rows;              // statement text -> row
    std::unordered_set<OCIIter*> iters;
    std::unordered_set<OCIError*> errs;
    std::unordered_set<OCISvcCtx*> svcs;
    std::unordered_set<OCIStmt*> stmts;
    std::vector<quoroci::Injection> injections;
    std::map<std::string, ub4> calls;
    std::vector<quoroci::LobWrite> lobWrites;
};

namespace quoroci {

// Counts the call and applies a pending injection; true when the call must
// return *status at once.
bool Injected(OCIEnv* env, OCIError* err, const char* call, sword* status);
// Leaves one diagnostic record on err (or env) and returns OCI_ERROR.
sword Fail(OCIEnv* env, OCIError* err, sb4 code, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void ClearRecs(OCIEnv* env, OCIError* err);
inline OCIEnv* EnvOf(OCIError* err) {
    return (err && err->magic == kMagicErr) ? err->env : nullptr;
}
bool IsPointerValued(ub2 code);

}  // namespace quoroci

#define QOCI_ENTER(env, err, name)                                      \
    do {                                                                \
        sword qociInjected_;                                            \
        if (quoroci::Injected((env), (err), (name), &qociInjected_))    \
            return qociInjected_;                                       \
    } while (0)

#endif
