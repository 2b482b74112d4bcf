// The client-interface layer the adapter runs on: value conversions, object
// instances, collections, LOB pieces, statements and injected failures.
#include "adptest.h"

namespace {

// The third field is null for scalar attributes and names the type of an embedded object, as P
// does in kBox.
const QUOROCI_ATTR kPoint[] = {{"X", SQLT_NUM, nullptr}, {"Y", SQLT_NUM, nullptr}};
// BOX_T covers the three kinds of attribute the tests need: a string, an embedded object and a
// LOB. P names its type with the schema in front, so it does not depend on the default schema that
// one test changes.
const QUOROCI_ATTR kBox[] = {{"NAME", SQLT_CHR, nullptr}, {"P", SQLT_NTY, "QUOR.POINT_T"}, {"DOC", SQLT_CLOB, nullptr}};

class Oci : public OciFixture {
public:
    void SetUp() override {
        OciFixture::SetUp();
        quorociDefineObjectType(env, nullptr, "POINT_T", kPoint, 2);
        // BOX_T is put in a schema of its own so that the tests can tell a lookup with a schema
        // from one without. POINT_T and NUMLIST_T are defined with a null schema and found by
        // their bare names.
        quorociDefineObjectType(env, "OTHER", "BOX_T", kBox, 3);
        quorociDefineCollectionType(env, nullptr, "NUMLIST_T", SQLT_NUM, nullptr);
    }
    // Turns a decimal string into an OCINumber and formats it with the mask. A failed format gives
    // "ERR", with the raw status in st if the caller passed one.
    std::string NumberText(const char* value, const char* fmt, sword* st = nullptr) {
        OCINumber n;
        EXPECT_EQ(OCI_SUCCESS, quorociNumberFromDecimal(&n, value));
        OraText buf[64];
        // size goes in as the capacity of buf and comes back as the length of the text, so the
        // string is built from the length and needs no terminator.
        ub4 size = sizeof buf;
        sword r = OCINumberToText(err, &n, reinterpret_cast<const OraText*>(fmt), static_cast<ub4>(strlen(fmt)),
                                  nullptr, 0, &size, buf);
        if (st) *st = r;
        return r == OCI_SUCCESS ? std::string(reinterpret_cast<char*>(buf), size) : "ERR";
    }
    // Reads the first record of the shared error handle, or gives "" if it has none. The text
    // keeps the newline that ends it, so exact comparisons must include "\n".
    std::string ErrorText() {
        OraText buf[512];
        sb4 code = 0;
        if (OCIErrorGet(err, 1, nullptr, &code, buf, sizeof buf, OCI_HTYPE_ERROR) != OCI_SUCCESS) return "";
        return reinterpret_cast<char*>(buf);
    }
};

TEST_F(Oci, NumberMasks) {
    // Rounding comes before the width check: -12.345 becomes -12.35, while 999.995 becomes
    // 1000.00, whose four integer digits do not fit three nines. The result is then seven # signs,
    // six for the mask 999.99 and one for the sign. Without FM the sign column stays, so -7 under
    // 99 gives three characters.
    struct Case {
        const char* value;
        const char* fmt;
        const char* text;
    } cases[] = {
        {"1.5", "FM999.99", "1.5"},     {"1", "FM999.99", "1"},       {"0", "FM999.99", "0"},
        {"0.5", "FM999.99", ".5"},      {"-12.345", "FM999.99", "-12.35"}, {"999.995", "FM999.99", "#######"},
        {"42", "FM99999", "42"},        {"-7", "99", " -7"},
    };
    for (const Case& k : cases) EXPECT_EQ(k.text, NumberText(k.value, k.fmt)) << k.value << " " << k.fmt;
    sword st = 0;
    EXPECT_EQ("ERR", NumberText("1", "FMXX", &st));
    EXPECT_EQ(OCI_ERROR, st);
    EXPECT_EQ("ORA-01481: invalid number format model\n", ErrorText());

    // A null value marks text that must be refused. 123 has more integer digits than 99 allows and
    // 1.25 more decimals than 9.9, so input is never rounded to fit as output is. Blanks around
    // the 8 are accepted.
    struct In {
        const char* text;
        const char* fmt;
        const char* value;
    } ins[] = {{"12.5", "99.9", "12.5"}, {"-3", "S9", "-3"}, {" 8 ", "999", "8"}, {"123", "99", nullptr},
               {"1.25", "9.9", nullptr}, {"1e5", "9e9", nullptr}, {"abc", "999", nullptr}};
    for (const In& k : ins) {
        OCINumber n;
        sword r = OCINumberFromText(err, reinterpret_cast<const OraText*>(k.text), static_cast<ub4>(strlen(k.text)),
                                    reinterpret_cast<const OraText*>(k.fmt), static_cast<ub4>(strlen(k.fmt)), nullptr,
                                    0, &n);
        if (k.value) {
            ASSERT_EQ(OCI_SUCCESS, r) << k.text;
            EXPECT_EQ(k.value, NumText(&n));
        } else {
            EXPECT_EQ(OCI_ERROR, r) << k.text;
        }
    }
    // Reals both ways.
    double d = 2.75;
    OCINumber n;
    ASSERT_EQ(OCI_SUCCESS, OCINumberFromReal(err, &d, sizeof d, &n));
    EXPECT_EQ("2.75", NumText(&n));
    float f = 0;
    ASSERT_EQ(OCI_SUCCESS, OCINumberToReal(err, &n, sizeof f, &f));
    EXPECT_EQ(2.75f, f);
    // The length selects the C type to write, and 3 bytes match no real type.
    EXPECT_EQ(OCI_ERROR, OCINumberToReal(err, &n, 3, &f));
}

TEST_F(Oci, DatesAndIntervals) {
    // The refused texts each break one rule: 2023 is not a leap year, there is no month 13, hours
    // end at 23, nothing may follow the last mask element, and the text must fill the whole mask.
    struct Case {
        const char* text;
        const char* fmt;
        bool ok;
    } cases[] = {
        {"2024-02-29 23:59:59", "YYYY-MM-DD HH24:MI:SS", true}, {"2023-02-29", "YYYY-MM-DD", false},
        {"2024-13-01", "YYYY-MM-DD", false},                     {"05-MAR-24", "DD-MON-YY", true},
        {"2024-01-01 24:00", "YYYY-MM-DD HH24:MI", false},       {"2024-01-01x", "YYYY-MM-DD", false},
        {"2024-01", "YYYY-MM-DD", false},
    };
    for (const Case& k : cases) {
        OCIDate dt;
        sword r = OCIDateFromText(err, reinterpret_cast<const OraText*>(k.text), static_cast<ub4>(strlen(k.text)),
                                  reinterpret_cast<const OraText*>(k.fmt), static_cast<ub1>(strlen(k.fmt)), nullptr,
                                  0, &dt);
        EXPECT_EQ(k.ok ? OCI_SUCCESS : OCI_ERROR, r) << k.text;
        if (!k.ok) continue;
        OraText buf[32];
        ub4 size = sizeof buf;
        ASSERT_EQ(OCI_SUCCESS, OCIDateToText(err, &dt, reinterpret_cast<const OraText*>(k.fmt),
                                             static_cast<ub1>(strlen(k.fmt)), nullptr, 0, &size, buf));
        // Formatting with the mask that parsed the text must give it back exactly, including the
        // upper-case month and two-digit year of 05-MAR-24.
        EXPECT_EQ(k.text, std::string(reinterpret_cast<char*>(buf), size));
        // The previous call left the text length in size, so it is set again here. Five bytes are
        // too few for even the shortest accepted text, 05-MAR-24 with nine characters.
        size = 5;
        EXPECT_EQ(OCI_ERROR, OCIDateToText(err, &dt, reinterpret_cast<const OraText*>(k.fmt),
                                           static_cast<ub1>(strlen(k.fmt)), nullptr, 0, &size, buf));
    }
    void* ds = nullptr;
    ASSERT_EQ(OCI_SUCCESS, OCIObjectNew(env, err, svc, SQLT_INTERVAL_DS, nullptr, nullptr, 8, 1, &ds));
    auto* itv = static_cast<OCIInterval*>(ds);
    const char in[] = "-3 04:05:06.789";
    ASSERT_EQ(OCI_SUCCESS, OCIIntervalFromText(env, err, reinterpret_cast<const OraText*>(in), strlen(in), itv));
    OraText buf[40];
    size_t len = 0;
    // The 2 is the number of day digits and the 3 the number of fraction digits, so -3 days prints
    // as -03 and .789 is kept whole. The result is 16 characters long.
    ASSERT_EQ(OCI_SUCCESS, OCIIntervalToText(env, err, itv, 2, 3, buf, sizeof buf, &len));
    EXPECT_EQ("-03 04:05:06.789", std::string(reinterpret_cast<char*>(buf), len));
    // +01-02 is in year-to-month form, which a day-to-second interval does not take.
    EXPECT_EQ(OCI_ERROR, OCIIntervalFromText(env, err, reinterpret_cast<const OraText*>("+01-02"), 6, itv));
    EXPECT_EQ(OCI_ERROR, OCIIntervalToText(env, err, itv, 2, 3, buf, 4, &len));
}

TEST_F(Oci, ObjectsCollectionsAndIterators) {
    OCIType* box = nullptr;
    ASSERT_EQ(OCI_SUCCESS, OCITypeByName(env, err, svc, reinterpret_cast<const OraText*>("OTHER"), 5,
                                         reinterpret_cast<const OraText*>("BOX_T"), 5, nullptr, 0, 8, 0, &box));
    // The lookup by name pins the type. The caller owes one OCIObjectUnpin, which brings the count
    // back to zero at the end of this part.
    EXPECT_EQ(1, quorociTypePinCount(box));
    OCIType* missing = nullptr;
    // A null schema does not search every schema, so BOX_T in OTHER is not found this way.
    EXPECT_EQ(OCI_ERROR, OCITypeByName(env, err, svc, nullptr, 0, reinterpret_cast<const OraText*>("BOX_T"), 5,
                                       nullptr, 0, 8, 0, &missing));
    void* b = nullptr;
    ASSERT_EQ(OCI_SUCCESS, OCIObjectNew(env, err, svc, SQLT_NTY, box, nullptr, 8, 1, &b));
    // New attributes are null; the embedded object comes with the instance.
    EXPECT_EQ(OCI_IND_NULL, Status(b, "NAME"));
    EXPECT_EQ(OCI_IND_NULL, Status(b, "P"));
    // Nested gives the embedded instance even while P is still marked null.
    void* p = Nested(b, "P");
    SetNum(p, "X", "1");
    // The null state of P is kept apart from the state of its attributes, so P is marked present
    // explicitly after X is filled.
    SetPresent(b, "P");
    EXPECT_EQ("1", Num(Nested(b, "P"), "X"));
    EXPECT_EQ(OCI_ERROR, OCIObjectFree(env, err, p, 1));  // embedded: not freed alone
    void* v = nullptr;
    OCIInd st;
    const OraText* bad[1] = {reinterpret_cast<const OraText*>("NOPE")};
    ub4 lens[1] = {4};
    void* nullStruct = nullptr;
    EXPECT_EQ(OCI_ERROR, OCIObjectGetAttr(env, err, b, nullptr, nullptr, bad, lens, 1, nullptr, 0, &st, &nullStruct,
                                          &v, nullptr));
    EXPECT_NE(std::string::npos, ErrorText().find("ORA-22305"));
    // Freeing the outer instance is the way to release the embedded one, so p must not be used
    // after this.
    EXPECT_EQ(OCI_SUCCESS, OCIObjectFree(env, err, b, 1));
    EXPECT_EQ(OCI_SUCCESS, OCIObjectUnpin(env, err, box));
    EXPECT_EQ(0, quorociTypePinCount(box));

    OCIColl* c = static_cast<OCIColl*>(New("NUMLIST_T"));
    for (const char* n : {"1", "2", "3"}) AppendNum(c, n);
    // The element is given a number but marked null, and the indicator decides: Items shows NULL,
    // not 4.
    AppendNum(c, "4", OCI_IND_NULL);
    EXPECT_EQ((std::vector<std::string>{"1", "2", "3", "NULL"}), Items(c));
    OCIIter* it = nullptr;
    ASSERT_EQ(OCI_SUCCESS, OCIIterCreate(env, err, c, &it));
    EXPECT_EQ(1u, quorociLiveIterators(env));
    std::vector<std::string> seen;
    boolean eoc = 0;
    void* elem = nullptr;
    void* ind = nullptr;
    // Reaching the end is reported as success with eoc set, so both must be tested, and before
    // elem is used.
    while (OCIIterNext(env, err, it, &elem, &ind, &eoc) == OCI_SUCCESS && !eoc)
        seen.push_back(NumText(static_cast<OCINumber*>(elem)));
    // The null element is visited too, which makes four.
    EXPECT_EQ(4u, seen.size());
    EXPECT_EQ(OCI_SUCCESS, OCIIterDelete(env, err, &it));
    EXPECT_EQ(0u, quorociLiveIterators(env));
    // Trimming more elements than the collection has is an error and removes nothing: the next
    // call can still take three of the four and leave one.
    EXPECT_EQ(OCI_ERROR, OCICollTrim(env, err, 5, c));
    EXPECT_EQ(OCI_SUCCESS, OCICollTrim(env, err, 3, c));
    EXPECT_EQ((std::vector<std::string>{"1"}), Items(c));
}

TEST_F(Oci, LobPiecesAndStatements) {
    // With OTHER as the default schema, New and Type find BOX_T by its bare name.
    quorociSetDefaultSchema(env, "OTHER");
    void* b = New("BOX_T");
    // The row is filed under the statement text, so the text prepared below and the one given to
    // quorociStoredRow must match it.
    ASSERT_EQ(OCI_SUCCESS, quorociStoreRow(env, "select b from t", b));
    OCIStmt* stmt = nullptr;
    ASSERT_EQ(OCI_SUCCESS, OCIHandleAlloc(env, reinterpret_cast<void**>(&stmt), OCI_HTYPE_STMT, 0, nullptr));
    const char sel[] = "select b from t";
    ASSERT_EQ(OCI_SUCCESS, OCIStmtPrepare(stmt, err, reinterpret_cast<const OraText*>(sel), sizeof sel - 1, 1, 0));
    OCIDefine* def = nullptr;
    // An object column is defined in two steps. This call gives the position and type with no
    // buffer, and OCIDefineObject then supplies the pointer that receives the instance. Both must
    // come before the execute.
    ASSERT_EQ(OCI_SUCCESS, OCIDefineByPos(stmt, &def, err, 1, nullptr, 0, SQLT_NTY, nullptr, nullptr, nullptr, 0));
    void* fetched = nullptr;
    void* ind = nullptr;
    ASSERT_EQ(OCI_SUCCESS, OCIDefineObject(def, err, Type("BOX_T"), &fetched, nullptr, &ind, nullptr));
    // One iteration executes the query and also fetches the first row into the defines, so no
    // separate fetch is needed.
    ASSERT_EQ(OCI_SUCCESS, OCIStmtExecute(svc, stmt, err, 1, 0, nullptr, nullptr, 0));
    ASSERT_NE(nullptr, fetched);
    // The fetched locator writes into the stored row.
    void* v = nullptr;
    OCIInd st;
    Get(fetched, "DOC", &v, &st);
    // Get yields the address of the attribute, and for a LOB that place holds a locator pointer,
    // hence the extra dereference.
    OCILobLocator* loc = *static_cast<OCILobLocator**>(v);
    char a[] = "abc", c2[] = "de", z[] = "f";
    // An amount of zero means the total is not known beforehand. The pieces of 3, 2 and 1 bytes
    // are streamed, those before the last return OCI_NEED_DATA, and the last one leaves the total
    // of 6 in amt.
    ub4 amt = 0;
    EXPECT_EQ(OCI_NEED_DATA, OCILobWrite(svc, err, loc, &amt, 1, a, 3, OCI_FIRST_PIECE, nullptr, nullptr, 0, 1));
    EXPECT_EQ(OCI_NEED_DATA, OCILobWrite(svc, err, loc, &amt, 1, c2, 2, OCI_NEXT_PIECE, nullptr, nullptr, 0, 1));
    EXPECT_EQ(OCI_SUCCESS, OCILobWrite(svc, err, loc, &amt, 1, z, 1, OCI_LAST_PIECE, nullptr, nullptr, 0, 1));
    EXPECT_EQ(6u, amt);
    // The last piece closed the write, so a further piece has nothing to continue.
    EXPECT_EQ(OCI_ERROR, OCILobWrite(svc, err, loc, &amt, 1, z, 1, OCI_NEXT_PIECE, nullptr, nullptr, 0, 1));
    void* row = quorociStoredRow(env, sel);
    Get(row, "DOC", &v, &st);
    ub4 len = 0;
    ASSERT_EQ(OCI_SUCCESS, OCILobGetLength(svc, err, *static_cast<OCILobLocator**>(v), &len));
    EXPECT_EQ(6u, len);

    // Unknown statements and lost connections fail with their records.
    const char other[] = "select x from nowhere";
    ASSERT_EQ(OCI_SUCCESS, OCIStmtPrepare(stmt, err, reinterpret_cast<const OraText*>(other), sizeof other - 1, 1, 0));
    EXPECT_EQ(OCI_ERROR, OCIStmtExecute(svc, stmt, err, 1, 0, nullptr, nullptr, 0));
    EXPECT_EQ("ORA-00942: table or view does not exist\n", ErrorText());
    // The same unknown statement now fails with the connection error instead of ORA-00942, so the
    // connection is checked before the statement is looked up.
    quorociSetConnected(svc, 0);
    EXPECT_EQ(OCI_ERROR, OCIStmtExecute(svc, stmt, err, 1, 0, nullptr, nullptr, 0));
    EXPECT_NE(std::string::npos, ErrorText().find("ORA-03114"));
    EXPECT_EQ(OCI_SUCCESS, OCIHandleFree(stmt, OCI_HTYPE_STMT));
}

TEST_F(Oci, InjectedFailures) {
    sb4 codes[] = {1, 2};
    const char* texts[] = {"one", nullptr};
    // The 1 lets one call pass and makes the second fail. Two error records are queued with it,
    // the second without a text.
    ASSERT_EQ(OCI_SUCCESS, quorociInjectFailure(env, "OCIObjectNew", 1, OCI_SUCCESS_WITH_INFO, 2, codes, texts));
    void* a = New("POINT_T");
    EXPECT_NE(nullptr, a);
    void* b = nullptr;
    OCIType* t = Type("POINT_T");
    EXPECT_EQ(OCI_SUCCESS_WITH_INFO, OCIObjectNew(env, err, svc, SQLT_NTY, t, nullptr, 8, 1, &b));
    // Even a status that reads as success can come without an object here, so callers must look at
    // the pointer too.
    EXPECT_EQ(nullptr, b);
    OraText buf[64];
    sb4 code = 0;
    ASSERT_EQ(OCI_SUCCESS, OCIErrorGet(err, 1, nullptr, &code, buf, sizeof buf, OCI_HTYPE_ERROR));
    EXPECT_EQ(1, code);
    EXPECT_STREQ("ORA-00001: one\n", reinterpret_cast<char*>(buf));
    // A buffer of 4 bytes holds three characters and the terminator. The text is cut and the call
    // still succeeds.
    ASSERT_EQ(OCI_SUCCESS, OCIErrorGet(err, 2, nullptr, &code, buf, 4, OCI_HTYPE_ERROR));
    EXPECT_STREQ("ORA", reinterpret_cast<char*>(buf));
    EXPECT_EQ(OCI_NO_DATA, OCIErrorGet(err, 3, nullptr, &code, buf, sizeof buf, OCI_HTYPE_ERROR));
    // Once used, the injection is gone.
    EXPECT_EQ(OCI_SUCCESS, OCIObjectNew(env, err, svc, SQLT_NTY, t, nullptr, 8, 1, &b));
    // One call came from New and two were made directly; the injected one is counted as well.
    EXPECT_EQ(3u, quorociCallCount(env, "OCIObjectNew"));
}

}  // namespace
