// adptest.h - shared fixture of the adapter tests: an environment of the
// client layer with its handles, definition chains and value helpers.
#ifndef ADPTEST_H
#define ADPTEST_H

#include "adpchain.h"
#include "quoradp.h"
#include "quoroci.h"
#include "quorocistore.h"
#include "vpiexcept.h"
#include "vpistream.h"
#include "vpitrace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// Gives each test a fresh client environment with an error and a service handle, and wraps the
// client calls in helpers that work by type and attribute name. SetUp must have run before any
// helper that uses the handles. Get and Set carry the attribute access, and the typed helpers on
// top of them convert between client values and plain strings. Two free functions return the
// contents of a stream or a file for comparison.
class OciFixture : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_EQ(OCI_SUCCESS, OCIEnvCreate(&env, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr));
        ASSERT_EQ(OCI_SUCCESS, OCIHandleAlloc(env, reinterpret_cast<void**>(&err), OCI_HTYPE_ERROR, 0, nullptr));
        ASSERT_EQ(OCI_SUCCESS, OCIHandleAlloc(env, reinterpret_cast<void**>(&svc), OCI_HTYPE_SVCCTX, 0, nullptr));
    }
    void TearDown() override {
        // Freeing the environment also frees the handles allocated under it, so err and svc need
        // no call of their own. env is null if its creation failed.
        if (env) OCIHandleFree(env, OCI_HTYPE_ENV);
    }

    OCIType* Type(const char* name) {
        OCIType* t = nullptr;
        // A fatal assertion is only possible in a function returning void, so helpers that return
        // a value record the failure and go on.
        EXPECT_EQ(OCI_SUCCESS, OCITypeByName(env, err, svc, nullptr, 0, reinterpret_cast<const OraText*>(name),
                                             static_cast<ub4>(strlen(name)), nullptr, 0, OCI_DURATION_DEFAULT,
                                             OCI_TYPEGET_HEADER, &t));
        return t;
    }
    void* New(const char* type) {
        void* p = nullptr;
        OCIType* t = Type(type);
        // The type code comes from the descriptor, so the same call creates objects and
        // collections.
        EXPECT_EQ(OCI_SUCCESS, OCIObjectNew(env, err, svc, quorociTypeCode(t), t, nullptr,
                                            OCI_DURATION_DEFAULT, 1, &p));
        return p;
    }
    // Attribute access by name.
    void Get(void* inst, const char* name, void** value, OCIInd* status, void** ind = nullptr) {
        // The client takes a path of names with their lengths. One entry is enough here, as
        // attributes of embedded objects are reached through Nested.
        const OraText* names[1] = {reinterpret_cast<const OraText*>(name)};
        ub4 lens[1] = {static_cast<ub4>(strlen(name))};
        void* nullStruct = nullptr;
        OCIType* tdo = nullptr;
        ASSERT_EQ(OCI_SUCCESS, OCIObjectGetAttr(env, err, inst, nullptr, nullptr, names, lens, 1, nullptr, 0, status,
                                                &nullStruct, value, &tdo))
            << name;
        // For an embedded object this is its indicator structure; most callers need only the
        // status.
        if (ind) *ind = nullStruct;
    }
    // Sets value and status together. A null value goes with a status alone, as in SetNull and
    // SetPresent.
    void Set(void* inst, const char* name, const void* value, OCIInd status = OCI_IND_NOTNULL) {
        const OraText* names[1] = {reinterpret_cast<const OraText*>(name)};
        ub4 lens[1] = {static_cast<ub4>(strlen(name))};
        ASSERT_EQ(OCI_SUCCESS,
                  OCIObjectSetAttr(env, err, inst, nullptr, nullptr, names, lens, 1, nullptr, 0, status, nullptr, value))
            << name;
    }
    void SetNull(void* inst, const char* name) { Set(inst, name, nullptr, OCI_IND_NULL); }
    void SetNum(void* inst, const char* name, const char* dec) {
        OCINumber n;
        ASSERT_EQ(OCI_SUCCESS, quorociNumberFromDecimal(&n, dec));
        Set(inst, name, &n);
    }
    void SetText(void* inst, const char* name, const std::string& text) {
        // Starting from null makes the client allocate the string.
        OCIString* s = nullptr;
        ASSERT_EQ(OCI_SUCCESS, OCIStringAssignText(env, err, reinterpret_cast<const OraText*>(text.data()),
                                                   static_cast<ub4>(text.size()), &s));
        // Set takes the string pointer itself, whereas Get yields the address of the stored
        // pointer. Text therefore has one more dereference than this.
        Set(inst, name, s);
    }
    void SetRaw(void* inst, const char* name, const std::string& bytes) {
        OCIRaw* r = nullptr;
        ASSERT_EQ(OCI_SUCCESS, OCIRawAssignBytes(env, err, reinterpret_cast<const ub1*>(bytes.data()),
                                                 static_cast<ub4>(bytes.size()), &r));
        Set(inst, name, r);
    }
    // Marks an embedded object attribute present.
    void SetPresent(void* inst, const char* name) { Set(inst, name, nullptr, OCI_IND_NOTNULL); }
    // Returns the embedded instance itself, not a copy, so setting its attributes changes the
    // parent. It does not mark the attribute present; SetPresent does that.
    void* Nested(void* inst, const char* name) {
        void* v = nullptr;
        OCIInd st;
        Get(inst, name, &v, &st);
        return v;
    }
    OCIColl* Coll(void* inst, const char* name) {
        void* v = nullptr;
        OCIInd st;
        Get(inst, name, &v, &st);
        // The attribute holds a pointer to the collection, and Get returns the address of that
        // pointer.
        return *static_cast<OCIColl**>(v);
    }
    void AppendNum(OCIColl* c, const char* dec, OCIInd ind = OCI_IND_NOTNULL) {
        OCINumber n;
        ASSERT_EQ(OCI_SUCCESS, quorociNumberFromDecimal(&n, dec));
        // The indicator is passed along with the value, so an element can be appended as null
        // although dec must still be a valid number.
        ASSERT_EQ(OCI_SUCCESS, OCICollAppend(env, err, &n, &ind, c));
    }
    void AppendText(OCIColl* c, const std::string& text, OCIInd ind = OCI_IND_NOTNULL) {
        OCIString* s = nullptr;
        OCIStringAssignText(env, err, reinterpret_cast<const OraText*>(text.data()), static_cast<ub4>(text.size()), &s);
        ASSERT_EQ(OCI_SUCCESS, OCICollAppend(env, err, s, &ind, c));
    }
    std::string Num(void* inst, const char* name) {
        void* v = nullptr;
        OCIInd st = 0;
        Get(inst, name, &v, &st);
        // The status is tested first, since the value of a null attribute means nothing.
        if (st == OCI_IND_NULL) return "NULL";
        return NumText(static_cast<OCINumber*>(v));
    }
    static std::string NumText(const OCINumber* n) {
        char b[64];
        // This is the client layer's own conversion, which keeps the expected values independent
        // of the adapter's number formatting.
        quorociNumberToDecimal(n, b, sizeof b);
        return b;
    }
    std::string Text(void* inst, const char* name) {
        void* v = nullptr;
        OCIInd st = 0;
        Get(inst, name, &v, &st);
        if (st == OCI_IND_NULL) return "NULL";
        OCIString* s = *static_cast<OCIString**>(v);
        // Built from pointer and size, so zero bytes inside the text are kept.
        return std::string(reinterpret_cast<char*>(OCIStringPtr(env, s)), OCIStringSize(env, s));
    }
    OCIInd Status(void* inst, const char* name) {
        void* v = nullptr;
        OCIInd st = 0;
        Get(inst, name, &v, &st);
        return st;
    }
    // Elements of a collection of numbers or texts as text, "NULL" for nulls.
    std::vector<std::string> Items(OCIColl* c, bool text = false) {
        return EachItem(c, [&](void* elem, void* ind) {
            // For a number or text element the indicator is a single status, not a structure.
            if (*static_cast<OCIInd*>(ind) == OCI_IND_NULL) return std::string("NULL");
            if (!text) return NumText(static_cast<OCINumber*>(elem));
            // A text element arrives as the address of a string pointer, while a number element is
            // the number itself.
            OCIString* s = *static_cast<OCIString**>(elem);
            return std::string(reinterpret_cast<char*>(OCIStringPtr(env, s)), OCIStringSize(env, s));
        });
    }
    // Each element of a collection through fn(element, indicator).
    template <class F>
    std::vector<std::string> EachItem(OCIColl* c, F&& fn) {
        std::vector<std::string> out;
        sb4 size = 0;
        OCICollSize(env, err, c, &size);
        for (sb4 i = 0; i < size; ++i) {
            boolean exists = 0;
            void* elem = nullptr;
            void* ind = nullptr;
            // Indexes run from 0 to size - 1, and the strings are collected in that order.
            OCICollGetElem(env, err, c, i, &exists, &elem, &ind);
            out.push_back(fn(elem, ind));
        }
        return out;
    }

    OCIEnv* env = nullptr;
    OCIError* err = nullptr;
    OCISvcCtx* svc = nullptr;
};

// Returns the whole contents from the start and then restores the position, so a test can look at
// a stream without disturbing its use.
inline std::string StreamText(CVpiStream& s) {
    std::string out(static_cast<size_t>(s.GetSize()), '\0');
    int64_t pos = s.Tell();
    s.Seek(0, 0);
    size_t n = s.Read(out.data(), out.size());
    // Cut to the bytes really read, in case the stream gave fewer than its size.
    out.resize(n);
    s.Seek(pos, 0);
    return out;
}

// A file that cannot be opened gives an empty string, so a search for expected text in it then
// fails.
inline std::string FileText(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

#endif
