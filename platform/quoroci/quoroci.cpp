// quoroci.cpp - handles, diagnostics, failure injection, types, object
// instances, collections, strings, raws and statements of libquoroci.
#include "quorociint.h"
#include "quorocistore.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

using namespace quoroci;

namespace quoroci {

// Implements OCI calls over an in-memory store. Types, stored rows, handles, iterators and pending
// failures hang on an OCIEnv. The quoroci calls define types and file an instance under a select
// text; prepare, define and execute then hand out copies of the row with that text. Instances are
// trees of slots: env->insts registers each live one, while env->cache lists the top-level values
// a caller has to free. API calls name themselves to QOCI_ENTER, and errors go through Fail into
// records that OCIErrorGet reads.
bool IsPointerValued(ub2 code) {
    switch (code) {
    case SQLT_CHR: case SQLT_LNG: case SQLT_BIN: case SQLT_LBI: case SQLT_LVC: case SQLT_AFC:
    case SQLT_CLOB: case SQLT_BLOB: case SQLT_TIMESTAMP: case SQLT_TIMESTAMP_TZ:
    case SQLT_INTERVAL_YM: case SQLT_INTERVAL_DS: case SQLT_TIMESTAMP_LTZ: case SQLT_NCO:
        return true;
    default:
        return false;
    }
}

// A valid error handle wins over the environment, whose own records serve calls made without one,
// such as OCIHandleAlloc. Null means there is nowhere to record, and the callers then drop the
// text but still return their status.
static std::vector<ErrRec>* RecsOf(OCIEnv* env, OCIError* err) {
    if (err && err->magic == kMagicErr) return &err->recs;
    if (env && env->magic == kMagicEnv) return &env->recs;
    return nullptr;
}

void ClearRecs(OCIEnv* env, OCIError* err) {
    if (auto* r = RecsOf(env, err)) r->clear();
}

// Returns OCI_ERROR in every case, so callers can write "return Fail(...)". The new record
// replaces the earlier ones, which makes record 1 the latest failure.
sword Fail(OCIEnv* env, OCIError* err, sb4 code, const char* fmt, ...) {
    char text[400];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    char line[480];
    // The code is padded to five digits: 942 becomes "ORA-00942: table or view does not exist" and
    // a newline. The text is cut at 399 characters, so the 480 bytes of line have room for it with
    // prefix and newline.
    snprintf(line, sizeof line, "ORA-%05d: %s\n", code, text);
    if (auto* r = RecsOf(env, err)) {
        r->clear();
        r->push_back({code, line});
    }
    return OCI_ERROR;
}

// Counts the call, clears the old records and looks for a pending failure of that name. True means
// the caller has to return *status instead of doing its work; on false *status is untouched.
bool Injected(OCIEnv* env, OCIError* err, const char* call, sword* status) {
    // Calls that get no environment, such as OCIDefineObject, are charged to the one their error
    // handle belongs to.
    if (!env && err && err->magic == kMagicErr) env = err->env;
    if (!env || env->magic != kMagicEnv) return false;
    // The count goes up before the search, so calls that are made to fail are counted too.
    env->calls[call]++;
    // Records of the previous call go here, so a call that then succeeds leaves nothing for
    // OCIErrorGet to find.
    ClearRecs(env, err);
    for (auto it = env->injections.begin(); it != env->injections.end(); ++it) {
        if (it->call != call) continue;
        // A skip of 2 lets two matching calls pass (2, 1, 0) and fires on the third. The loop goes
        // on after a decrement, so one call counts down the later entries of the same name as
        // well, until one fires.
        if (it->skip > 0) {
            it->skip--;
            continue;
        }
        *status = it->status;
        // The records are copied before the erase destroys the entry. An injection with no records
        // leaves the list empty although the call fails.
        if (auto* r = RecsOf(env, err)) *r = it->recs;
        env->injections.erase(it);
        return true;
    }
    return false;
}

}  // namespace quoroci

namespace {

// A null pointer gives an empty string whatever n says. The cast to unsigned char is needed
// because toupper is undefined for negative char values.
std::string Upper(const char* p, size_t n) {
    std::string s(p ? p : "", p ? n : 0);
    for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

bool LiveEnv(const OCIEnv* env) { return env && env->magic == kMagicEnv; }

// Turns a caller's pointer into an instance by looking the address up in env->insts. The pointer
// is not dereferenced, so a freed or foreign address gives null rather than a read of dead memory.
Inst* AsInst(OCIEnv* env, const void* p) {
    auto* i = static_cast<Inst*>(const_cast<void*>(p));
    if (!p || !LiveEnv(env) || !env->insts.count(i)) return nullptr;
    return i;
}

// An unqualified name is looked up in the schema of the type naming it.
OCIType* FindType(OCIEnv* env, const std::string& fullOrName, const std::string& schema) {
    // With schema S1, "addr_t" becomes "S1.ADDR_T", while "s2.addr_t" becomes "S2.ADDR_T" and
    // ignores the schema argument. NewType builds its keys in the same upper-case form.
    std::string key = Upper(fullOrName.data(), fullOrName.size());
    if (key.find('.') == std::string::npos) key = (schema.empty() ? env->defaultSchema : schema) + "." + key;
    auto it = env->types.find(key);
    return it == env->types.end() ? nullptr : it->second.get();
}

void FreeSlot(OCIEnv* env, Slot& s);
void DestroyInst(OCIEnv* env, Inst* i);
Inst* NewInst(OCIEnv* env, OCIType* tdo, OCIError* err, sword* st);

// Fresh (null) value for a slot of the given code.
sword InitSlot(OCIEnv* env, OCIError* err, Slot& s, ub2 code, const std::string& typeName,
               const std::string& schema) {
    // The code is set before anything can fail, so FreeSlot takes the right branch for a slot that
    // was only half set up.
    s.code = code;
    switch (code) {
    case SQLT_CHR: case SQLT_LNG: case SQLT_LVC: case SQLT_AFC:
        s.ptr = new OCIString;
        break;
    case SQLT_BIN: case SQLT_LBI:
        s.ptr = new OCIRaw;
        break;
    case SQLT_CLOB: case SQLT_BLOB: {
        auto* l = new OCILobLocator;
        l->code = code;
        // Each new locator gets its own LobData. Locators come to share one only through CopySlot
        // with shareLobs or through AssignSlot.
        l->data = std::make_shared<LobData>();
        s.ptr = l;
        break;
    }
    case SQLT_TIMESTAMP: case SQLT_TIMESTAMP_TZ: case SQLT_TIMESTAMP_LTZ: {
        auto* d = new OCIDateTime;
        d->code = code;
        s.ptr = d;
        break;
    }
    case SQLT_INTERVAL_YM: case SQLT_INTERVAL_DS: {
        auto* v = new OCIInterval;
        v->code = code;
        s.ptr = v;
        break;
    }
    case SQLT_NTY: case SQLT_NCO: {
        // Type names are resolved here, when an instance is made, and not when the type is
        // defined. A type may therefore name another that is defined later, and a missing one
        // shows up as error 4043 at this point.
        OCIType* t = FindType(env, typeName, schema);
        if (!t || t->code != code)
            return Fail(env, err, 4043, "object %s does not exist", typeName.c_str());
        s.tdo = t;
        sword st = OCI_SUCCESS;
        // NewInst and InitSlot call each other, so an object with nested objects is built as a
        // whole tree in one go.
        Inst* n = NewInst(env, t, err, &st);
        if (!n) return st;
        // An embedded object starts out null through its own ind[0], and it sits in nested. A
        // collection sits in ptr instead, which is why the two kinds are handled apart throughout.
        if (code == SQLT_NTY) {
            n->ind[0] = OCI_IND_NULL;
            s.nested = n;
        } else {
            s.ptr = n;
        }
        break;
    }
    default:
        break;  // NUMBER and DATE in place; unsupported kinds hold nothing
    }
    return OCI_SUCCESS;
}

// Builds an instance with null attributes; a collection starts with no elements. The result is in
// env->insts but has no owner yet: the caller puts it into a slot or into env->cache. On failure
// it returns null and sets *st, which it leaves alone otherwise.
Inst* NewInst(OCIEnv* env, OCIType* tdo, OCIError* err, sword* st) {
    auto* i = new Inst;
    i->env = env;
    i->code = tdo->code;
    i->tdo = tdo;
    // Registered before the slots are filled, so that DestroyInst can take back a partly built
    // instance.
    env->insts.insert(i);
    if (tdo->code == SQLT_NTY) {
        i->slots.resize(tdo->attrs.size());
        // ind[0] is the indicator of the object itself and ind[k + 1] that of attribute k. An
        // object with three attributes has four entries, and ind[1] belongs to the first
        // attribute.
        i->ind.assign(tdo->attrs.size() + 1, OCI_IND_NULL);
        i->ind[0] = OCI_IND_NOTNULL;
        for (size_t k = 0; k < tdo->attrs.size(); ++k) {
            sword r = InitSlot(env, err, i->slots[k], tdo->attrs[k].code, tdo->attrs[k].typeName, tdo->schema);
            if (r != OCI_SUCCESS) {
                *st = r;
                DestroyInst(env, i);
                return nullptr;
            }
        }
    }
    return i;
}

// Releases what the slot owns, following its code; numbers and dates lie in the slot and need
// nothing. The code must match what ptr really points to, as it selects the type that is deleted.
void FreeSlot(OCIEnv* env, Slot& s) {
    switch (s.code) {
    case SQLT_CHR: case SQLT_LNG: case SQLT_LVC: case SQLT_AFC:
        delete static_cast<OCIString*>(s.ptr);
        break;
    case SQLT_BIN: case SQLT_LBI:
        delete static_cast<OCIRaw*>(s.ptr);
        break;
    case SQLT_CLOB: case SQLT_BLOB:
        delete static_cast<OCILobLocator*>(s.ptr);
        break;
    case SQLT_TIMESTAMP: case SQLT_TIMESTAMP_TZ: case SQLT_TIMESTAMP_LTZ:
        delete static_cast<OCIDateTime*>(s.ptr);
        break;
    case SQLT_INTERVAL_YM: case SQLT_INTERVAL_DS:
        delete static_cast<OCIInterval*>(s.ptr);
        break;
    case SQLT_NCO:
        if (s.ptr) DestroyInst(env, static_cast<Inst*>(s.ptr));
        break;
    case SQLT_NTY:
        if (s.nested) DestroyInst(env, s.nested);
        break;
    default:
        break;
    }
    // With both pointers cleared, a second FreeSlot on the same slot does nothing, since deleting
    // null has no effect.
    s.ptr = nullptr;
    s.nested = nullptr;
}

// Frees the instance with everything nested in it. It does not touch env->cache or env->rows, so
// callers that hold the instance there must drop or replace that entry themselves.
void DestroyInst(OCIEnv* env, Inst* i) {
    for (auto& s : i->slots) FreeSlot(env, s);
    for (auto& e : i->elems) FreeSlot(env, e->slot);
    // Iterators over a freed collection end at once.
    for (auto* it : env->iters)
        if (it->coll == i) it->coll = nullptr;
    env->insts.erase(i);
    delete i;
}

Inst* CopyInst(OCIEnv* env, const Inst* src, bool shareLobs);

// Copies the value of src into the fresh slot dst of the same code.
void CopySlot(OCIEnv* env, Slot& dst, const Slot& src, bool shareLobs) {
    // dst must own nothing yet, because its pointers are overwritten without being freed.
    dst.code = src.code;
    dst.tdo = src.tdo;
    dst.num = src.num;
    dst.date = src.date;
    switch (src.code) {
    case SQLT_CHR: case SQLT_LNG: case SQLT_LVC: case SQLT_AFC:
        dst.ptr = new OCIString(*static_cast<OCIString*>(src.ptr));
        break;
    case SQLT_BIN: case SQLT_LBI:
        dst.ptr = new OCIRaw(*static_cast<OCIRaw*>(src.ptr));
        break;
    case SQLT_CLOB: case SQLT_BLOB: {
        auto* s = static_cast<OCILobLocator*>(src.ptr);
        auto* l = new OCILobLocator;
        l->code = s->code;
        // With shareLobs both locators use the same LobData, so a change made through one is seen
        // through the other. Without it the content is duplicated and the two are independent.
        l->data = shareLobs ? s->data : std::make_shared<LobData>(*s->data);
        dst.ptr = l;
        break;
    }
    case SQLT_TIMESTAMP: case SQLT_TIMESTAMP_TZ: case SQLT_TIMESTAMP_LTZ:
        dst.ptr = new OCIDateTime(*static_cast<OCIDateTime*>(src.ptr));
        break;
    case SQLT_INTERVAL_YM: case SQLT_INTERVAL_DS:
        dst.ptr = new OCIInterval(*static_cast<OCIInterval*>(src.ptr));
        break;
    case SQLT_NCO:
        dst.ptr = src.ptr ? CopyInst(env, static_cast<Inst*>(src.ptr), shareLobs) : nullptr;
        break;
    case SQLT_NTY:
        dst.nested = src.nested ? CopyInst(env, src.nested, shareLobs) : nullptr;
        break;
    default:
        break;
    }
}

// Makes a deep copy, indicators included. As with NewInst the copy is registered but unowned:
// OCIStmtExecute puts it into the cache, quorociStoreRow into rows, and AssignSlot into a slot.
Inst* CopyInst(OCIEnv* env, const Inst* src, bool shareLobs) {
    auto* i = new Inst;
    i->env = env;
    i->code = src->code;
    i->tdo = src->tdo;
    i->ind = src->ind;
    i->collInd = src->collInd;
    env->insts.insert(i);
    i->slots.resize(src->slots.size());
    for (size_t k = 0; k < src->slots.size(); ++k) CopySlot(env, i->slots[k], src->slots[k], shareLobs);
    for (auto& e : src->elems) {
        auto n = std::make_unique<Elem>();
        n->ind = e->ind;
        CopySlot(env, n->slot, e->slot, shareLobs);
        i->elems.push_back(std::move(n));
    }
    return i;
}

// Address handed out for a slot's value.
void* ValueAddr(Slot& s) {
    // The shape of the address depends on the kind. A number or date gives the address of the
    // value, an object gives the instance itself, and the rest give the address of the pointer, so
    // a string comes out as OCIString** and needs one more dereference.
    switch (s.code) {
    case SQLT_NUM: return &s.num;
    case SQLT_DAT: return &s.date;
    case SQLT_NTY: return s.nested;
    default: return &s.ptr;
    }
}

// Assigns an element given as OCICollAppend and OCIObjectSetAttr take it.
sword AssignSlot(OCIEnv* env, OCIError* err, Slot& s, const void* elem, const void* elemind) {
    // Strings, raws, LOBs, datetimes and intervals come in as the object pointer itself, not as
    // the pointer's address that ValueAddr hands out. Each case checks its source before touching
    // the slot, so a refused value leaves the old one in place.
    switch (s.code) {
    case SQLT_NUM:
        s.num = *static_cast<const OCINumber*>(elem);
        return OCI_SUCCESS;
    case SQLT_DAT:
        s.date = *static_cast<const OCIDate*>(elem);
        return OCI_SUCCESS;
    case SQLT_CHR: case SQLT_LNG: case SQLT_LVC: case SQLT_AFC: {
        auto* src = static_cast<const OCIString*>(elem);
        if (src->magic != kMagicStr) return Fail(env, err, 21560, "argument 3 is null, invalid, or out of range");
        static_cast<OCIString*>(s.ptr)->s = src->s;
        return OCI_SUCCESS;
    }
    case SQLT_BIN: case SQLT_LBI: {
        auto* src = static_cast<const OCIRaw*>(elem);
        if (src->magic != kMagicRaw) return Fail(env, err, 21560, "argument 3 is null, invalid, or out of range");
        static_cast<OCIRaw*>(s.ptr)->b = src->b;
        return OCI_SUCCESS;
    }
    case SQLT_CLOB: case SQLT_BLOB: {
        auto* src = static_cast<const OCILobLocator*>(elem);
        if (src->magic != kMagicLob) return Fail(env, err, 22275, "invalid LOB locator specified");
        // Only the content is taken over, and it is shared: after this the slot and the caller's
        // locator refer to the same LobData. LOBs inside an assigned object or collection are
        // duplicated instead.
        static_cast<OCILobLocator*>(s.ptr)->data = src->data;
        return OCI_SUCCESS;
    }
    case SQLT_TIMESTAMP: case SQLT_TIMESTAMP_TZ: case SQLT_TIMESTAMP_LTZ: {
        auto* src = static_cast<const OCIDateTime*>(elem);
        if (src->magic != kMagicDt) return Fail(env, err, 21560, "argument 3 is null, invalid, or out of range");
        auto* d = static_cast<OCIDateTime*>(s.ptr);
        // The slot keeps its declared code. A plain timestamp assigned to a time zone slot brings
        // its fields but must not change the kind, which FreeSlot, CopySlot and the type
        // description rely on.
        ub2 code = d->code;
        *d = *src;
        d->code = code;
        return OCI_SUCCESS;
    }
    case SQLT_INTERVAL_YM: case SQLT_INTERVAL_DS: {
        auto* src = static_cast<const OCIInterval*>(elem);
        // Intervals are not converted, so a year-month value is refused for a day-second slot and
        // the other way round.
        if (src->magic != kMagicItv || src->code != s.code)
            return Fail(env, err, 1867, "the interval is invalid");
        *static_cast<OCIInterval*>(s.ptr) = *src;
        return OCI_SUCCESS;
    }
    case SQLT_NCO: {
        // A collection is passed as the address of its pointer, hence the extra dereference. This
        // is the form ValueAddr returns for a collection slot.
        Inst* src = AsInst(env, *static_cast<void* const*>(elem));
        if (!src || src->code != SQLT_NCO) return Fail(env, err, 21710, "argument is expecting a valid memory address of an object");
        if (s.ptr) DestroyInst(env, static_cast<Inst*>(s.ptr));
        s.ptr = CopyInst(env, src, false);
        return OCI_SUCCESS;
    }
    case SQLT_NTY: {
        Inst* src = AsInst(env, elem);
        // Types are compared by address, so an instance of another type with the same attributes
        // is refused. A slot whose tdo is null matches nothing.
        if (!src || src->code != SQLT_NTY || src->tdo != s.tdo)
            return Fail(env, err, 21710, "argument is expecting a valid memory address of an object");
        // The copy is made before the old value is destroyed, so that assigning a slot's own
        // nested object to it still reads live data.
        Inst* copy = CopyInst(env, src, false);
        // elemind must hold one entry for the object and one for each attribute, since that many
        // are read. If it is the source's own array, the copy already has those values.
        if (elemind && elemind != src->ind.data())
            std::memcpy(copy->ind.data(), elemind, copy->ind.size() * sizeof(OCIInd));
        if (s.nested) DestroyInst(env, s.nested);
        s.nested = copy;
        return OCI_SUCCESS;
    }
    default:
        return Fail(env, err, 22369, "invalid parameter encountered in method OCIObjectSetAttr");
    }
}

// Frees a value that was handed to the caller on its own, as opposed to one embedded in a slot.
void FreeTop(OCIEnv* env, void* p, ub2 code) {
    if (code == SQLT_NTY || code == SQLT_NCO) {
        DestroyInst(env, static_cast<Inst*>(p));
        return;
    }
    Slot s;
    s.code = code;
    s.ptr = p;
    // A top-level number or date was allocated separately and must be deleted here, because
    // FreeSlot treats these kinds as lying in the slot. The other kinds borrow a temporary slot to
    // reach the right delete.
    if (code == SQLT_NUM) delete static_cast<OCINumber*>(p);
    else if (code == SQLT_DAT) delete static_cast<OCIDate*>(p);
    else FreeSlot(env, s);
}

void FreeEnv(OCIEnv* env) {
    // The loop does not change the cache, since FreeTop and DestroyInst leave it alone; the clear
    // follows once the values are gone.
    for (auto& [p, code] : env->cache) FreeTop(env, p, code);
    env->cache.clear();
    for (auto& [t, r] : env->rows) DestroyInst(env, r);
    env->rows.clear();
    // Iterators go after the cached instances and rows, because DestroyInst walks env->iters and
    // writes to each iterator of the collection it frees.
    for (auto* it : env->iters) delete it;
    for (auto* e : env->errs) delete e;
    for (auto* s : env->svcs) delete s;
    for (auto* s : env->stmts) delete s;
    // Whatever is left is embedded in nothing that lives any more.
    std::vector<Inst*> rest(env->insts.begin(), env->insts.end());
    for (auto* i : rest) delete i;
    env->magic = 0;
    delete env;
}

// A nested object carries its own indicator array, so its address is returned; other elements use
// the single indicator kept beside the slot.
OCIInd* ElemInd(Elem& e) {
    if (e.slot.code == SQLT_NTY && e.slot.nested) return e.slot.nested->ind.data();
    return &e.ind;
}

}  // namespace

extern "C" {

// Only envp is used, the mode and memory callbacks are ignored. Allocation failure is reported as
// OCI_ERROR with *envp null, not as an exception.
sword OCIEnvCreate(OCIEnv** envp, ub4, void*, void*, void*, void*, size_t, void**) {
    if (!envp) return OCI_INVALID_HANDLE;
    *envp = new (std::nothrow) OCIEnv;
    return *envp ? OCI_SUCCESS : OCI_ERROR;
}

// The parent must be a live environment. Each handle stores it and is entered in the matching set,
// which is how FreeEnv finds handles the caller did not free.
sword OCIHandleAlloc(const void* parenth, void** hndlpp, ub4 type, size_t, void**) {
    auto* env = static_cast<OCIEnv*>(const_cast<void*>(parenth));
    if (!LiveEnv(env) || !hndlpp) return OCI_INVALID_HANDLE;
    QOCI_ENTER(env, nullptr, "OCIHandleAlloc");
    switch (type) {
    case OCI_HTYPE_ERROR: {
        auto* e = new OCIError;
        e->env = env;
        env->errs.insert(e);
        *hndlpp = e;
        return OCI_SUCCESS;
    }
    case OCI_HTYPE_SVCCTX: {
        auto* s = new OCISvcCtx;
        s->env = env;
        env->svcs.insert(s);
        *hndlpp = s;
        return OCI_SUCCESS;
    }
    case OCI_HTYPE_STMT: {
        auto* s = new OCIStmt;
        s->env = env;
        env->stmts.insert(s);
        *hndlpp = s;
        return OCI_SUCCESS;
    }
    default:
        return Fail(env, nullptr, 21560, "argument 3 is null, invalid, or out of range");
    }
}

// The type argument decides how the pointer is read, and the magic is then checked against it.
// Handles other than the environment leave their set before the delete, or FreeEnv would delete
// them a second time.
sword OCIHandleFree(void* hndlp, ub4 type) {
    if (!hndlp) return OCI_INVALID_HANDLE;
    switch (type) {
    case OCI_HTYPE_ENV: {
        auto* env = static_cast<OCIEnv*>(hndlp);
        if (!LiveEnv(env)) return OCI_INVALID_HANDLE;
        // Freeing the environment takes its remaining handles, instances and iterators along, so
        // none of them may be used afterwards.
        FreeEnv(env);
        return OCI_SUCCESS;
    }
    case OCI_HTYPE_ERROR: {
        auto* e = static_cast<OCIError*>(hndlp);
        if (e->magic != kMagicErr) return OCI_INVALID_HANDLE;
        QOCI_ENTER(e->env, nullptr, "OCIHandleFree");
        e->env->errs.erase(e);
        delete e;
        return OCI_SUCCESS;
    }
    case OCI_HTYPE_SVCCTX: {
        auto* s = static_cast<OCISvcCtx*>(hndlp);
        if (s->magic != kMagicSvc) return OCI_INVALID_HANDLE;
        QOCI_ENTER(s->env, nullptr, "OCIHandleFree");
        s->env->svcs.erase(s);
        delete s;
        return OCI_SUCCESS;
    }
    case OCI_HTYPE_STMT: {
        auto* s = static_cast<OCIStmt*>(hndlp);
        if (s->magic != kMagicStmt) return OCI_INVALID_HANDLE;
        QOCI_ENTER(s->env, nullptr, "OCIHandleFree");
        s->env->stmts.erase(s);
        delete s;
        return OCI_SUCCESS;
    }
    default:
        return OCI_INVALID_HANDLE;
    }
}

// Must not go through Injected, which clears the very records read here. Reading removes nothing,
// so a caller can ask for records 1, 2 and so on until OCI_NO_DATA.
sword OCIErrorGet(void* hndlp, ub4 recordno, OraText* sqlstate, sb4* errcodep, OraText* bufp,
                  ub4 bufsiz, ub4 type) {
    std::vector<ErrRec>* recs = nullptr;
    if (type == OCI_HTYPE_ERROR) {
        auto* e = static_cast<OCIError*>(hndlp);
        if (!e || e->magic != kMagicErr) return OCI_INVALID_HANDLE;
        recs = &e->recs;
    } else if (type == OCI_HTYPE_ENV) {
        auto* env = static_cast<OCIEnv*>(hndlp);
        if (!LiveEnv(env)) return OCI_INVALID_HANDLE;
        recs = &env->recs;
    } else {
        return OCI_INVALID_HANDLE;
    }
    // Record numbers start at 1. With one record stored, 0 and 2 both give OCI_NO_DATA.
    if (recordno < 1 || recordno > recs->size()) return OCI_NO_DATA;
    const ErrRec& r = (*recs)[recordno - 1];
    if (errcodep) *errcodep = r.code;
    // Six bytes are the five characters and the closing zero, so a caller's sqlstate buffer must
    // hold at least that many. The state is the same for every error.
    if (sqlstate) std::memcpy(sqlstate, "HY000", 6);
    if (bufp && bufsiz > 0) {
        // The text is cut to fit and closed with a zero: a bufsiz of 10 yields nine characters.
        size_t n = std::min<size_t>(r.text.size(), bufsiz - 1);
        std::memcpy(bufp, r.text.data(), n);
        bufp[n] = 0;
    }
    return OCI_SUCCESS;
}

sword OCIStmtPrepare(OCIStmt* stmtp, OCIError* errhp, const OraText* stmt, ub4 stmt_len, ub4 language,
                     ub4) {
    if (!stmtp || stmtp->magic != kMagicStmt) return OCI_INVALID_HANDLE;
    QOCI_ENTER(stmtp->env, errhp, "OCIStmtPrepare");
    if (!stmt || stmt_len == 0) return Fail(stmtp->env, errhp, 24333, "zero iteration count");
    if (language != OCI_NTV_SYNTAX) return Fail(stmtp->env, errhp, 1002, "fetch out of sequence");
    // The text is kept as given, since OCIStmtExecute looks rows up by its exact characters. The
    // length counts, so the text needs no closing zero.
    stmtp->text.assign(reinterpret_cast<const char*>(stmt), stmt_len);
    // The statement owns its defines, so preparing it again destroys them. OCIDefine pointers from
    // before are dead, and defines have to be made after the prepare.
    stmtp->defines.clear();
    stmtp->prepared = true;
    return OCI_SUCCESS;
}

sword OCIDefineByPos(OCIStmt* stmtp, OCIDefine** defnpp, OCIError* errhp, ub4 position, void*, sb4,
                     ub2 dty, void*, ub2*, ub2*, ub4) {
    if (!stmtp || stmtp->magic != kMagicStmt || !defnpp) return OCI_INVALID_HANDLE;
    QOCI_ENTER(stmtp->env, errhp, "OCIDefineByPos");
    // A select here yields one object column, so position 1 is the only one there is.
    if (position != 1) return Fail(stmtp->env, errhp, 1007, "variable not in select list");
    auto d = std::make_unique<OCIDefine>();
    d->pos = position;
    d->dty = dty;
    *defnpp = d.get();
    // Ownership moves to the statement. A repeated define is added, not replaced, and
    // OCIStmtExecute fills the target of each.
    stmtp->defines.push_back(std::move(d));
    return OCI_SUCCESS;
}

// Completes a define made by OCIDefineByPos. Without this step type and pgvpp are not set and the
// execute ends with error 932.
sword OCIDefineObject(OCIDefine* defnp, OCIError* errhp, const OCIType* type, void** pgvpp, ub4*,
                      void** indpp, ub4*) {
    if (!defnp) return OCI_INVALID_HANDLE;
    QOCI_ENTER(nullptr, errhp, "OCIDefineObject");
    if (!type || type->magic != kMagicType || !pgvpp)
        return Fail(EnvOf(errhp), errhp, 21560, "argument 3 is null, invalid, or out of range");
    defnp->type = type;
    // Only the addresses are kept. OCIStmtExecute writes through them later, so the caller's
    // variables must still exist then.
    defnp->pgvpp = pgvpp;
    defnp->indpp = indpp;
    return OCI_SUCCESS;
}

sword OCIStmtExecute(OCISvcCtx* svchp, OCIStmt* stmtp, OCIError* errhp, ub4 iters, ub4, const OCISnapshot*,
                     OCISnapshot*, ub4) {
    if (!svchp || svchp->magic != kMagicSvc || !stmtp || stmtp->magic != kMagicStmt)
        return OCI_INVALID_HANDLE;
    OCIEnv* env = stmtp->env;
    QOCI_ENTER(env, errhp, "OCIStmtExecute");
    // The connection is tested before the statement, so an unprepared statement on a lost
    // connection reports 3114, not 24337.
    if (!svchp->connected) return Fail(env, errhp, 3114, "not connected to ORACLE");
    if (!stmtp->prepared) return Fail(env, errhp, 24337, "statement handle not prepared");
    // The upper-cased, right-trimmed copy serves only the comparison with the DUAL query. "select
    // 1 from dual " with a trailing blank therefore succeeds, and it leaves the defines unfilled.
    std::string t = Upper(stmtp->text.data(), stmtp->text.size());
    while (!t.empty() && isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    if (t == "SELECT 1 FROM DUAL") return OCI_SUCCESS;
    // Rows are found by the prepared text as it stands. Case and blanks must equal those given to
    // quorociStoreRow, or the statement fails with 942.
    auto it = env->rows.find(stmtp->text);
    if (it == env->rows.end()) return Fail(env, errhp, 942, "table or view does not exist");
    // With zero iterations a known text succeeds and nothing is fetched, so the defined variables
    // stay as they were.
    if (iters == 0) return OCI_SUCCESS;
    for (auto& d : stmtp->defines) {
        if (d->dty != SQLT_NTY || !d->type || !d->pgvpp)
            return Fail(env, errhp, 932, "inconsistent datatypes");
        // The defined type must be the same OCIType object as the row's, not just one with an
        // equal name.
        if (d->type != it->second->tdo) return Fail(env, errhp, 932, "inconsistent datatypes");
        // Each execute yields a fresh instance, but its LOBs share their data with the stored row,
        // so a write through a fetched locator changes the stored LOB.
        Inst* copy = CopyInst(env, it->second, true);
        // The cache entry makes the copy a top-level value, which the caller has to release with
        // OCIObjectFree.
        env->cache[copy] = copy->code;
        *d->pgvpp = copy;
        if (d->indpp) *d->indpp = copy->code == SQLT_NTY ? static_cast<void*>(copy->ind.data())
                                                        : static_cast<void*>(&copy->collInd);
    }
    return OCI_SUCCESS;
}

// Schema and name are joined without looking for a dot, so a qualified name in type_name is not
// split as FindType would accept it. Only the lengths passed in limit the texts.
sword OCITypeByName(OCIEnv* env, OCIError* err, const OCISvcCtx*, const OraText* schema_name, ub4 s_length,
                    const OraText* type_name, ub4 t_length, const OraText*, ub4, OCIDuration, ub4,
                    OCIType** tdo) {
    if (!LiveEnv(env) || !tdo) return OCI_INVALID_HANDLE;
    QOCI_ENTER(env, err, "OCITypeByName");
    if (!type_name || t_length == 0) return Fail(env, err, 21560, "argument 6 is null, invalid, or out of range");
    std::string schema = (schema_name && s_length) ? Upper(reinterpret_cast<const char*>(schema_name), s_length)
                                                  : env->defaultSchema;
    std::string name = Upper(reinterpret_cast<const char*>(type_name), t_length);
    auto it = env->types.find(schema + "." + name);
    if (it == env->types.end())
        return Fail(env, err, 4043, "object %s.%s does not exist", schema.c_str(), name.c_str());
    // Each successful lookup adds a pin, which OCIObjectUnpin takes back. The pins do not control
    // the type's lifetime; quorociTypePinCount shows whether lookups and unpins balance.
    it->second->pins++;
    *tdo = it->second.get();
    return OCI_SUCCESS;
}

// Makes a top-level value and enters it in env->cache under its type code, which OCIObjectFree
// later needs to choose the right delete.
sword OCIObjectNew(OCIEnv* env, OCIError* err, const OCISvcCtx*, OCITypeCode typecode, OCIType* tdo, void*,
                   OCIDuration, boolean, void** instance) {
    if (!LiveEnv(env) || !instance) return OCI_INVALID_HANDLE;
    QOCI_ENTER(env, err, "OCIObjectNew");
    if (typecode == SQLT_NTY || typecode == SQLT_NCO) {
        // The type must agree with the code asked for: a collection type passed with SQLT_NTY is
        // refused.
        if (!tdo || tdo->magic != kMagicType || tdo->code != typecode)
            return Fail(env, err, 21560, "argument 5 is null, invalid, or out of range");
        sword st = OCI_SUCCESS;
        Inst* i = NewInst(env, tdo, err, &st);
        if (!i) return st;
        env->cache[i] = typecode;
        *instance = i;
        return OCI_SUCCESS;
    }
    void* p = nullptr;
    if (typecode == SQLT_NUM) {
        p = new OCINumber{};
    } else if (typecode == SQLT_DAT) {
        p = new OCIDate{1, 1, 1, 0, 0, 0, 0};
    } else if (IsPointerValued(typecode)) {
        // InitSlot acts as the factory and the pointer is taken out of the temporary slot.
        // Collections returned above, so no type name is needed here and the empty strings are not
        // looked up.
        Slot s;
        InitSlot(env, err, s, typecode, "", "");
        p = s.ptr;
    } else {
        return Fail(env, err, 22370, "incorrect usage of method OCIObjectNew");
    }
    env->cache[p] = typecode;
    *instance = p;
    return OCI_SUCCESS;
}

sword OCIObjectFree(OCIEnv* env, OCIError* err, void* instance, ub2) {
    if (!LiveEnv(env)) return OCI_INVALID_HANDLE;
    QOCI_ENTER(env, err, "OCIObjectFree");
    // Only values in the cache can be freed. An embedded object, a collection element or a stored
    // row is refused with 21710, and so is a second free of the same value.
    auto it = env->cache.find(instance);
    if (!instance || it == env->cache.end())
        return Fail(env, err, 21710, "argument is expecting a valid memory address of an object");
    ub2 code = it->second;
    // The entry goes before the value, so the cache does not keep an address whose memory is gone.
    env->cache.erase(it);
    FreeTop(env, instance, code);
    return OCI_SUCCESS;
}

sword OCIObjectUnpin(OCIEnv* env, OCIError* err, void* object) {
    if (!LiveEnv(env)) return OCI_INVALID_HANDLE;
    QOCI_ENTER(env, err, "OCIObjectUnpin");
    auto* t = static_cast<OCIType*>(object);
    if (t && t->magic == kMagicType) {
        // Unpinning a type more often than it was looked up is an error, so the count does not go
        // below zero.
        if (t->pins <= 0) return Fail(env, err, 21710, "argument is expecting a valid memory address of an object");
        t->pins--;
        return OCI_SUCCESS;
    }
    // Instances have no pin count. Unpinning a live one succeeds and changes nothing; it still has
    // to be freed.
    if (AsInst(env, object)) return OCI_SUCCESS;
    return Fail(env, err, 21710, "argument is expecting a valid memory address of an object");
}

// Gives out the instance's own indicators, not a copy, so writing to them changes the null state.
// An object yields an array with the object's entry first, a collection a single indicator.
sword OCIObjectGetInd(OCIEnv* env, OCIError* err, void* instance, void** null_struct) {
    if (!LiveEnv(env) || !null_struct) return OCI_INVALID_HANDLE;
    QOCI_ENTER(env, err, "OCIObjectGetInd");
    Inst* i = AsInst(env, instance);
    if (!i) return Fail(env, err, 21710, "argument is expecting a valid memory address of an object");
    *null_struct = i->code == SQLT_NTY ? static_cast<void*>(i->ind.data()) : static_cast<void*>(&i->collInd);
    return OCI_SUCCESS;
}

// Shared by the get and set calls. Finds one attribute by name, ignoring case, and returns the
// instance and the attribute's index; both outputs are left alone on failure.
static sword FindAttr(OCIEnv* env, OCIError* err, void* instance, OCIType* tdo, const OraText** names,
                      const ub4* lengths, ub4 name_count, Inst** out, size_t* index) {
    Inst* i = AsInst(env, instance);
    if (!i || i->code != SQLT_NTY)
        return Fail(env, err, 21710, "argument is expecting a valid memory address of an object");
    // A null tdo skips this check, as the instance knows its own type.
    if (tdo && tdo != i->tdo) return Fail(env, err, 22369, "invalid parameter encountered in method OCIObjectGetAttr");
    // Exactly one name is taken, so a path into a nested object has to be walked with one call per
    // level.
    if (!names || !lengths || name_count != 1 || !names[0])
        return Fail(env, err, 22369, "invalid parameter encountered in method OCIObjectGetAttr");
    std::string want = Upper(reinterpret_cast<const char*>(names[0]), lengths[0]);
    for (size_t k = 0; k < i->tdo->attrs.size(); ++k) {
        if (Upper(i->tdo->attrs[k].name.data(), i->tdo->attrs[k].name.size()) == want) {
            *out = i;
            *index = k;
            return OCI_SUCCESS;
        }
    }
    return Fail(env, err, 22305, "attribute/method/parameter \"%s\" not found", want.c_str());
}

sword OCIObjectGetAttr(OCIEnv* env, OCIError* err, void* instance, void*, OCIType* tdo, const OraText** names,
                       const ub4* lengths, ub4 name_count, const ub4*, ub4, OCIInd* attr_null_status,
                       void** attr_null_struct, void** attr_value, OCIType** attr_tdo) {
    if (!LiveEnv(env)) return OCI_INVALID_HANDLE;
    QOCI_ENTER(env, err, "OCIObjectGetAttr");
    Inst* i = nullptr;
    size_t k = 0;
    sword st = FindAttr(env, err, instance, tdo, names, lengths, name_count, &i, &k);
    if (st != OCI_SUCCESS) return st;
    Slot& s = i->slots[k];
    bool obj = s.code == SQLT_NTY && s.nested;
    // The null state of an embedded object lives in its own ind[0]. For other kinds it is in the
    // parent's array, shifted by one: attribute 2 uses ind[3].
    if (attr_null_status) *attr_null_status = obj ? s.nested->ind[0] : i->ind[k + 1];
    if (attr_null_struct) *attr_null_struct = obj ? s.nested->ind.data() : nullptr;
    // The address points into the instance and follows the rules of ValueAddr, so it lasts no
    // longer than the value itself.
    if (attr_value) *attr_value = ValueAddr(s);
    if (attr_tdo) *attr_tdo = s.tdo;
    return OCI_SUCCESS;
}

sword OCIObjectSetAttr(OCIEnv* env, OCIError* err, void* instance, void*, OCIType* tdo, const OraText** names,
                       const ub4* lengths, ub4 name_count, const ub4*, ub4, OCIInd null_status,
                       const void* attr_null_struct, const void* attr_value) {
    if (!LiveEnv(env)) return OCI_INVALID_HANDLE;
    QOCI_ENTER(env, err, "OCIObjectSetAttr");
    Inst* i = nullptr;
    size_t k = 0;
    sword st = FindAttr(env, err, instance, tdo, names, lengths, name_count, &i, &k);
    if (st != OCI_SUCCESS) return st;
    Slot& s = i->slots[k];
    // A null value pointer keeps the old value and changes the indicators only. The value comes
    // first, so when it is refused the indicators stay as they were too.
    if (attr_value) {
        st = AssignSlot(env, err, s, attr_value, attr_null_struct);
        if (st != OCI_SUCCESS) return st;
    }
    if (s.code == SQLT_NTY && s.nested) {
        if (attr_null_struct && attr_null_struct != s.nested->ind.data())
            std::memcpy(s.nested->ind.data(), attr_null_struct, s.nested->ind.size() * sizeof(OCIInd));
        // Written after the array copy, so null_status decides for the object as a whole, even
        // where attr_null_struct[0] says otherwise.
        s.nested->ind[0] = null_status;
    } else {
        i->ind[k + 1] = null_status;
    }
    return OCI_SUCCESS;
}

static Inst* AsColl(OCIEnv* env, const OCIColl* coll) {
    Inst* i = AsInst(env, coll);
    return (i && i->code == SQLT_NCO) ? i : nullptr;
}

sword OCICollSize(OCIEnv* env, OCIError* err, const OCIColl* coll, sb4* size) {
    if (!LiveEnv(env) || !size) return OCI_INVALID_HANDLE;
    QOCI_ENTER(env, err, "OCICollSize");
    Inst* c = AsColl(env, coll);
    if (!c) return Fail(env, err, 21710, "argument is expecting a valid memory address of an object");
    *size = static_cast<sb4>(c->elems.size());
    return OCI_SUCCESS;
}

// Removes elements from the end. A size beyond the element count is refused before anything is
// removed: trimming 5 from 3 elements leaves all 3.
sword OCICollTrim(OCIEnv* env, OCIError* err, sb4 trim_num, OCIColl* coll) {
    if (!LiveEnv(env)) return OCI_INVALID_HANDLE;
    QOCI_ENTER(env, err, "OCICollTrim");
    Inst* c = AsColl(env, coll);
    if (!c) return Fail(env, err, 21710, "argument is expecting a valid memory address of an object");
    if (trim_num < 0 || static_cast<size_t>(trim_num) > c->elems.size())
        return Fail(env, err, 22167, "given trim size [%d] must be less than or equal to [%zu]", trim_num,
                    c->elems.size());
    for (sb4 n = 0; n < trim_num; ++n) {
        // The slot's value must be freed before the element goes, as nested instances would
        // otherwise stay registered in env->insts with no owner.
        FreeSlot(env, c->elems.back()->slot);
        c->elems.pop_back();
    }
    return OCI_SUCCESS;
}

// The element is built apart and joined to the collection only at the end, so a failure leaves the
// collection unchanged.
sword OCICollAppend(OCIEnv* env, OCIError* err, const void* elem, const void* elemind, OCIColl* coll) {
    if (!LiveEnv(env)) return OCI_INVALID_HANDLE;
    QOCI_ENTER(env, err, "OCICollAppend");
    Inst* c = AsColl(env, coll);
    if (!c) return Fail(env, err, 21710, "argument is expecting a valid memory address of an object");
    if (!elem) return Fail(env, err, 21560, "argument 3 is null, invalid, or out of range");
    const OCIType* t = c->tdo;
    auto e = std::make_unique<Elem>();
    sword st = OCI_SUCCESS;
    if (t->elemCode == SQLT_NTY) {
        // The copy is made by the assignment below.
        e->slot.code = SQLT_NTY;
        // If the element type is not defined, tdo is null and AssignSlot refuses the element with
        // 21710.
        e->slot.tdo = FindType(env, t->elemTypeName, t->schema);
    } else {
        st = InitSlot(env, err, e->slot, t->elemCode, t->elemTypeName, t->schema);
        if (st != OCI_SUCCESS) {
            FreeSlot(env, e->slot);
            return st;
        }
    }
    st = AssignSlot(env, err, e->slot, elem, elemind);
    if (st != OCI_SUCCESS) {
        FreeSlot(env, e->slot);
        return st;
    }
    // For an object element AssignSlot has already copied the indicator array; the other kinds
    // have just this one indicator.
    if (e->slot.code != SQLT_NTY && elemind) e->ind = *static_cast<const OCIInd*>(elemind);
    c->elems.push_back(std::move(e));
    return OCI_SUCCESS;
}

// Indexes start at 0, and one outside the range is no error: with three elements, index 3 succeeds
// with *exists 0 and leaves elem and elemind alone.
sword OCICollGetElem(OCIEnv* env, OCIError* err, const OCIColl* coll, sb4 index, boolean* exists, void** elem,
                     void** elemind) {
    if (!LiveEnv(env) || !exists) return OCI_INVALID_HANDLE;
    QOCI_ENTER(env, err, "OCICollGetElem");
    Inst* c = AsColl(env, coll);
    if (!c) return Fail(env, err, 21710, "argument is expecting a valid memory address of an object");
    if (index < 0 || static_cast<size_t>(index) >= c->elems.size()) {
        *exists = 0;
        return OCI_SUCCESS;
    }
    // Elements are allocated singly, so the addresses handed out stay good when later appends make
    // the list grow. Trimming the element ends them.
    Elem& e = *c->elems[index];
    *exists = 1;
    if (elem) *elem = ValueAddr(e.slot);
    if (elemind) *elemind = ElemInd(e);
    return OCI_SUCCESS;
}

sword OCIIterCreate(OCIEnv* env, OCIError* err, const OCIColl* coll, OCIIter** itr) {
    if (!LiveEnv(env) || !itr) return OCI_INVALID_HANDLE;
    QOCI_ENTER(env, err, "OCIIterCreate");
    Inst* c = AsColl(env, coll);
    if (!c) return Fail(env, err, 21710, "argument is expecting a valid memory address of an object");
    auto* it = new OCIIter;
    // The iterator holds the collection itself and no snapshot, so elements appended later are
    // still reached. DestroyInst clears this pointer when the collection is freed.
    it->coll = c;
    env->iters.insert(it);
    *itr = it;
    return OCI_SUCCESS;
}

sword OCIIterDelete(OCIEnv* env, OCIError* err, OCIIter** itr) {
    if (!LiveEnv(env) || !itr) return OCI_INVALID_HANDLE;
    QOCI_ENTER(env, err, "OCIIterDelete");
    // The iterator is looked up in env->iters before use, so one that was already deleted is
    // refused.
    if (!*itr || !env->iters.count(*itr)) return Fail(env, err, 21710, "argument is expecting a valid memory address of an object");
    env->iters.erase(*itr);
    delete *itr;
    *itr = nullptr;
    return OCI_SUCCESS;
}

sword OCIIterNext(OCIEnv* env, OCIError* err, OCIIter* itr, void** elem, void** elemind, boolean* eoc) {
    if (!LiveEnv(env) || !eoc) return OCI_INVALID_HANDLE;
    QOCI_ENTER(env, err, "OCIIterNext");
    if (!itr || !env->iters.count(itr)) return Fail(env, err, 21710, "argument is expecting a valid memory address of an object");
    // A freed collection and a used-up one look the same to the caller: success with *eoc set. The
    // test also holds when a trim has left pos beyond the new end.
    if (!itr->coll || itr->pos >= itr->coll->elems.size()) {
        *eoc = 1;
        return OCI_SUCCESS;
    }
    Elem& e = *itr->coll->elems[itr->pos++];
    *eoc = 0;
    if (elem) *elem = ValueAddr(e.slot);
    if (elemind) *elemind = ElemInd(e);
    return OCI_SUCCESS;
}

// A null *str is created and put into the cache, so the caller owes an OCIObjectFree. Growing pads
// with zero bytes: "abc" resized to 5 has two of them at the end. The buffer may move, so pointers
// from OCIStringPtr must be fetched again.
sword OCIStringResize(OCIEnv* env, OCIError* err, ub4 new_size, OCIString** str) {
    if (!LiveEnv(env) || !str) return OCI_INVALID_HANDLE;
    QOCI_ENTER(env, err, "OCIStringResize");
    if (!*str) {
        *str = new OCIString;
        env->cache[*str] = SQLT_CHR;
    } else if ((*str)->magic != kMagicStr) {
        return Fail(env, err, 21560, "argument 4 is null, invalid, or out of range");
    }
    (*str)->s.resize(new_size);
    return OCI_SUCCESS;
}

// A null rhs empties the string whatever rhs_len says. A null *lhs is created and cached, as in
// OCIStringResize.
sword OCIStringAssignText(OCIEnv* env, OCIError* err, const OraText* rhs, ub4 rhs_len, OCIString** lhs) {
    if (!LiveEnv(env) || !lhs) return OCI_INVALID_HANDLE;
    QOCI_ENTER(env, err, "OCIStringAssignText");
    if (!*lhs) {
        *lhs = new OCIString;
        env->cache[*lhs] = SQLT_CHR;
    }
    (*lhs)->s.assign(reinterpret_cast<const char*>(rhs ? rhs : reinterpret_cast<const OraText*>("")),
                     rhs ? rhs_len : 0);
    return OCI_SUCCESS;
}

// Returns the string's own buffer. It is good until the string is resized, assigned or freed, and
// a write must stay within OCIStringSize.
OraText* OCIStringPtr(OCIEnv*, const OCIString* vs) {
    if (!vs) return nullptr;
    return reinterpret_cast<OraText*>(const_cast<char*>(vs->s.c_str()));
}

ub4 OCIStringSize(OCIEnv*, const OCIString* vs) { return vs ? static_cast<ub4>(vs->s.size()) : 0; }

// The raw counterpart of OCIStringResize, with the same creation on null and the same zero
// padding; the cache code is SQLT_BIN so that FreeTop deletes an OCIRaw.
sword OCIRawResize(OCIEnv* env, OCIError* err, ub4 new_size, OCIRaw** raw) {
    if (!LiveEnv(env) || !raw) return OCI_INVALID_HANDLE;
    QOCI_ENTER(env, err, "OCIRawResize");
    if (!*raw) {
        *raw = new OCIRaw;
        env->cache[*raw] = SQLT_BIN;
    } else if ((*raw)->magic != kMagicRaw) {
        return Fail(env, err, 21560, "argument 4 is null, invalid, or out of range");
    }
    (*raw)->b.resize(new_size);
    return OCI_SUCCESS;
}

sword OCIRawAssignBytes(OCIEnv* env, OCIError* err, const ub1* rhs, ub4 rhs_len, OCIRaw** lhs) {
    if (!LiveEnv(env) || !lhs) return OCI_INVALID_HANDLE;
    QOCI_ENTER(env, err, "OCIRawAssignBytes");
    if (!*lhs) {
        *lhs = new OCIRaw;
        env->cache[*lhs] = SQLT_BIN;
    }
    (*lhs)->b.assign(reinterpret_cast<const char*>(rhs), rhs ? rhs_len : 0);
    return OCI_SUCCESS;
}

// The bytes may contain zeros, so the length has to come from OCIRawSize and not from a search for
// the end.
ub1* OCIRawPtr(OCIEnv*, const OCIRaw* raw) {
    if (!raw) return nullptr;
    return reinterpret_cast<ub1*>(const_cast<char*>(raw->b.c_str()));
}

ub4 OCIRawSize(OCIEnv*, const OCIRaw* raw) { return raw ? static_cast<ub4>(raw->b.size()) : 0; }

// ---- store calls ----

sword quorociSetDefaultSchema(OCIEnv* env, const char* schema) {
    if (!LiveEnv(env) || !schema || !*schema) return OCI_INVALID_HANDLE;
    env->defaultSchema = Upper(schema, strlen(schema));
    return OCI_SUCCESS;
}

static OCIType* NewType(OCIEnv* env, const char* schema, const char* name) {
    if (!LiveEnv(env) || !name || !*name) return nullptr;
    auto t = std::make_unique<OCIType>();
    t->schema = schema && *schema ? Upper(schema, strlen(schema)) : env->defaultSchema;
    t->name = Upper(name, strlen(name));
    // Taken before the move, which leaves t empty. The map owns the type from then on.
    OCIType* p = t.get();
    env->types[t->schema + "." + t->name] = std::move(t);
    return p;
}

sword quorociDefineObjectType(OCIEnv* env, const char* schema, const char* name, const QUOROCI_ATTR* attrs,
                              ub4 count) {
    // Checked before NewType, so that a bad argument registers nothing.
    if (count && !attrs) return OCI_INVALID_HANDLE;
    OCIType* t = NewType(env, schema, name);
    if (!t) return OCI_INVALID_HANDLE;
    t->code = SQLT_NTY;
    for (ub4 k = 0; k < count; ++k)
        t->attrs.push_back({attrs[k].pszName ? attrs[k].pszName : "", attrs[k].nTypeCode,
                            attrs[k].pszTypeName ? attrs[k].pszTypeName : ""});
    return OCI_SUCCESS;
}

// The element type is kept by name and looked up when an element is made, so it may be defined
// after the collection.
sword quorociDefineCollectionType(OCIEnv* env, const char* schema, const char* name, ub2 elemTypeCode,
                                  const char* elemTypeName) {
    OCIType* t = NewType(env, schema, name);
    if (!t) return OCI_INVALID_HANDLE;
    t->code = SQLT_NCO;
    t->elemCode = elemTypeCode;
    t->elemTypeName = elemTypeName ? elemTypeName : "";
    return OCI_SUCCESS;
}

// Tells a null type (-1) from one that is not pinned (0).
int quorociTypePinCount(const OCIType* tdo) { return tdo ? tdo->pins : -1; }

ub2 quorociTypeCode(const OCIType* tdo) { return tdo && tdo->magic == kMagicType ? tdo->code : 0; }

sword quorociStoreRow(OCIEnv* env, const char* selectText, const void* instance) {
    Inst* src = AsInst(env, instance);
    if (!src || !selectText) return OCI_INVALID_HANDLE;
    // The store keeps a full copy with its own LOB data, and the caller's instance stays the
    // caller's to free. The copy precedes the destroy, so storing the row obtained from
    // quorociStoredRow under its own text works.
    Inst* copy = CopyInst(env, src, false);
    auto it = env->rows.find(selectText);
    if (it != env->rows.end()) {
        DestroyInst(env, it->second);
        it->second = copy;
    } else {
        env->rows[selectText] = copy;
    }
    return OCI_SUCCESS;
}

// Returns the store's own instance, not a copy. It can be read with the object calls, but it is
// not in the cache, so OCIObjectFree refuses it, and storing a new row under the same text
// destroys it.
void* quorociStoredRow(OCIEnv* env, const char* selectText) {
    if (!LiveEnv(env) || !selectText) return nullptr;
    auto it = env->rows.find(selectText);
    return it == env->rows.end() ? nullptr : it->second;
}

sword quorociSetConnected(OCISvcCtx* svc, int connected) {
    if (!svc || svc->magic != kMagicSvc) return OCI_INVALID_HANDLE;
    svc->connected = connected != 0;
    return OCI_SUCCESS;
}

// Queues a failure that Injected uses up once. Entries for the same call are tried in the order
// they were added. The status is returned as given, and a count of 0 makes the call fail without
// records.
sword quorociInjectFailure(OCIEnv* env, const char* call, ub4 skip, sword status, ub4 count, const sb4* codes,
                           const char* const* texts) {
    if (!LiveEnv(env) || !call || (count && !codes)) return OCI_INVALID_HANDLE;
    Injection inj{call, skip, status, {}};
    for (ub4 k = 0; k < count; ++k) {
        char line[480];
        // A missing text gets a default: code 3113 without one reads "ORA-03113: injected
        // failure".
        snprintf(line, sizeof line, "ORA-%05d: %s\n", codes[k], texts && texts[k] ? texts[k] : "injected failure");
        inj.recs.push_back({codes[k], line});
    }
    env->injections.push_back(std::move(inj));
    return OCI_SUCCESS;
}

// Only pending failures are dropped; the call counts go on.
void quorociClearFailures(OCIEnv* env) {
    if (LiveEnv(env)) env->injections.clear();
}

// A call that was not made yet has no entry and counts 0. The lookup uses find, so asking does not
// create one.
ub4 quorociCallCount(OCIEnv* env, const char* call) {
    if (!LiveEnv(env) || !call) return 0;
    auto it = env->calls.find(call);
    return it == env->calls.end() ? 0 : it->second;
}

// Counts the top-level values still to be freed, including strings and raws. Nested instances and
// stored rows are not among them, so 0 means the caller has released its own.
ub4 quorociLiveInstances(OCIEnv* env) { return LiveEnv(env) ? static_cast<ub4>(env->cache.size()) : 0; }
// An iterator counts until OCIIterDelete, even when its collection is already gone.
ub4 quorociLiveIterators(OCIEnv* env) { return LiveEnv(env) ? static_cast<ub4>(env->iters.size()) : 0; }

ub4 quorociLobWriteCount(OCIEnv* env) { return LiveEnv(env) ? static_cast<ub4>(env->lobWrites.size()) : 0; }

// The index starts at 0 and runs to quorociLobWriteCount - 1; beyond that comes OCI_NO_DATA.
// Outputs the caller does not want may be null.
sword quorociLobWriteEntry(OCIEnv* env, ub4 index, ub1* piece, ub4* amountIn, ub4* bufLen) {
    if (!LiveEnv(env)) return OCI_INVALID_HANDLE;
    if (index >= env->lobWrites.size()) return OCI_NO_DATA;
    const LobWrite& w = env->lobWrites[index];
    if (piece) *piece = w.piece;
    if (amountIn) *amountIn = w.amount;
    if (bufLen) *bufLen = w.buflen;
    return OCI_SUCCESS;
}

}  // extern "C"
