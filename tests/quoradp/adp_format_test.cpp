// The delimited text format of the adapter: object values to text and back,
// as tables of cases, with round trips.
#include "adptest.h"

#include "adp.h"

#include <deque>

#include <unistd.h>

namespace {

// The tests drive the adapter's writer and reader over one set of object and collection types and
// compare the exact text. The fixture registers the types and opens a context, and each test then
// builds a chain that names the attributes in the order of their type. An instance filled by the
// value helpers goes through Write to text, and text goes through Read to an instance, so
// RoundTrip can check both directions at once. Writer, reader and chain must agree: the same chain
// usually serves both directions within a test.
const QUOROCI_ATTR kPoint[] = {{"X", SQLT_NUM, nullptr}, {"Y", SQLT_NUM, nullptr}};
// The third field names the type of a nested object or collection and has to match a name
// registered in SetUp.
const QUOROCI_ATTR kRec[] = {{"ID", SQLT_NUM, nullptr},
                             {"NAME", SQLT_CHR, nullptr},
                             {"AMT", SQLT_NUM, nullptr},
                             {"PT", SQLT_NTY, "POINT_T"}};
const QUOROCI_ATTR kHolder[] = {{"ID", SQLT_NUM, nullptr}, {"NUMS", SQLT_NCO, "NUMLIST_T"}, {"PTS", SQLT_NCO, "PTLIST_T"}};
const QUOROCI_ATTR kBin[] = {{"R", SQLT_BIN, nullptr}, {"N", SQLT_NUM, nullptr}, {"T", SQLT_CHR, nullptr}};
const QUOROCI_ATTR kTimes[] = {{"D", SQLT_DAT, nullptr},
                               {"TS", SQLT_TIMESTAMP, nullptr},
                               {"TZ", SQLT_TIMESTAMP_TZ, nullptr},
                               {"YM", SQLT_INTERVAL_YM, nullptr},
                               {"DS", SQLT_INTERVAL_DS, nullptr}};
const QUOROCI_ATTR kOne[] = {{"V", SQLT_NUM, nullptr}};
const QUOROCI_ATTR kOneText[] = {{"V", SQLT_CHR, nullptr}};
const QUOROCI_ATTR kRef[] = {{"V", SQLT_REF, nullptr}};

// The context is destroyed in TearDown, while the chains are members and go later with the
// fixture, so the context never outlives a chain it has seen.
class AdpFormat : public OciFixture {
public:
    void SetUp() override {
        OciFixture::SetUp();
        // The last argument is the number of attributes in the array. It is written by hand, so
        // adding an attribute above means changing the count here too.
        quorociDefineObjectType(env, nullptr, "POINT_T", kPoint, 2);
        quorociDefineObjectType(env, nullptr, "REC_T", kRec, 4);
        quorociDefineCollectionType(env, nullptr, "NUMLIST_T", SQLT_NUM, nullptr);
        quorociDefineCollectionType(env, nullptr, "TEXTLIST_T", SQLT_CHR, nullptr);
        quorociDefineCollectionType(env, nullptr, "PTLIST_T", SQLT_NTY, "POINT_T");
        quorociDefineObjectType(env, nullptr, "HOLDER_T", kHolder, 3);
        quorociDefineObjectType(env, nullptr, "BIN_T", kBin, 3);
        quorociDefineObjectType(env, nullptr, "TIMES_T", kTimes, 5);
        quorociDefineObjectType(env, nullptr, "ONE_T", kOne, 1);
        quorociDefineObjectType(env, nullptr, "ONETEXT_T", kOneText, 1);
        quorociDefineObjectType(env, nullptr, "REF_T", kRef, 1);
        ASSERT_EQ(0, adpCreateContext(&ctx, nullptr, nullptr));
    }
    void TearDown() override {
        // ctx is still null when SetUp stopped before the context was made.
        if (ctx) {
            EXPECT_EQ(0, adpDestroyContext(ctx, nullptr));
        }
        // The base class frees the environment, so this comes after the context, which may still
        // hold values made in it.
        OciFixture::TearDown();
    }

    // REC_T: ID, NAME, AMT, PT(X, Y).
    void RecChain(Chain& c) {
        c.Number("ID");
        c.Text("NAME");
        // Precision 5 and scale 2 apply to AMT, while ID, X and Y take the chain's defaults of 10
        // and 0.
        c.Number("AMT", 5, 2);
        c.Object("PT", "POINT_T");
        c.Number("X");
        c.Number("Y");
        // This End closes the level opened by PT; the next one closes REC_T itself.
        c.End();
        c.End();
    }
    // HOLDER_T: ID, NUMS as a list of numbers, PTS as a list of points X, Y. One Item describes
    // all elements of its collection. An object item opens a level of its own, so the end of the
    // chain closes the point, then PTS, then the holder.
    void HolderChain(Chain& c) {
        c.Number("ID");
        c.Coll("NUMS", "NUMLIST_T");
        c.Item(SQLT_NUM);
        c.End();
        c.Coll("PTS", "PTLIST_T");
        c.Item(SQLT_NTY, "POINT_T");
        c.Number("X");
        c.Number("Y");
        c.End();
        c.End();
        c.End();
    }

    // Writes one instance to a fresh stream and returns the adapter's code. The text is handed
    // back even when the code is an error.
    int Write(Chain& c, void* inst, const char* type, std::string* out, short nullInd = 0) {
        CVpiStream s;
        void* ind = nullptr;
        OCIType* t = Type(type);
        // Only an object instance has an indicator structure to fetch. For a top-level collection
        // ind stays null and nullInd is the one null state passed in.
        if (quorociTypeCode(t) == SQLT_NTY) OCIObjectGetInd(env, err, inst, &ind);
        int rc = adpProcessObject(ctx, nullptr, &s, c.HeadRef(), env, err, svc, inst, static_cast<short*>(ind),
                                  nullInd, t);
        *out = StreamText(s);
        return rc;
    }
    // Reads text into an instance that the adapter supplies, since *inst is cleared first. The
    // advanced text pointer and the indicators are dropped, so a test that looks at them calls
    // adpProcessBuffer itself.
    int Read(Chain& c, const std::string& text, const char* type, void** inst, int* pending = nullptr,
             CVpiTrace* trace = nullptr) {
        const char* p = text.data();
        short* ind = nullptr;
        short nullInd = 0;
        *inst = nullptr;
        return adpProcessBuffer(ctx, trace, &p, text.size(), c.HeadRef(), env, err, svc, inst, &ind, &nullInd,
                                Type(type), pending);
    }
    // Reads the text and writes the resulting instance with the same chain. Failures are recorded
    // without stopping, and an instance left null gives an empty string.
    std::string RoundTrip(Chain& c, const std::string& text, const char* type) {
        void* inst = nullptr;
        EXPECT_EQ(0, Read(c, text, type, &inst)) << text;
        std::string out;
        if (inst) {
            EXPECT_EQ(0, Write(c, inst, type, &out));
        }
        return out;
    }

    // Chains live as long as the context: it keys its tree on their address.
    Chain& NewChain() { return chains.emplace_back(); }

    // Write and Read take the context from here, which lets a test swap in another one for a
    // while.
    QUORADP* ctx = nullptr;
    // A deque leaves its elements in place as it grows. A vector would move the chains and so
    // change the address that HeadRef hands to the adapter.
    std::deque<Chain> chains;
};

TEST_F(AdpFormat, ObjectsToText) {
    struct Case {
        const char* name;
        // A lambda without captures converts to a plain function pointer, so the fixture is passed
        // in as an argument instead of being captured.
        void (*fill)(AdpFormat*, void*);
        // Serves twice: as the text expected from the filled instance, and as input for the round
        // trip.
        const char* text;
    } cases[] = {
        {"attributes, escaped text, null number, nested object",
         [](AdpFormat* f, void* r) {
             f->SetNum(r, "ID", "1");
             f->SetText(r, "NAME", "a|b");
             f->SetNull(r, "AMT");
             // Attributes of a new instance are null until set, as the all-null case shows. PT is
             // therefore marked present, or its X and Y would not be written.
             f->SetPresent(r, "PT");
             f->SetNum(f->Nested(r, "PT"), "X", "2");
             f->SetNum(f->Nested(r, "PT"), "Y", "3");
         },
         "1|a!|b||[2|3]"},
        {"null nested object writes nothing between its delimiters",
         [](AdpFormat* f, void* r) {
             f->SetNum(r, "ID", "7");
             f->SetText(r, "NAME", "x");
             // The scale of 2 is an upper limit: 12.5 is written as it is, not padded to 12.50.
             f->SetNum(r, "AMT", "12.5");
         },
         "7|x|12.5|"},
        {"every special escaped",
         [](AdpFormat* f, void* r) {
             f->SetNum(r, "ID", "-3");
             // CR LF counts as one special and takes a single release mark. The pieces are ![ then
             // a, !], !!, ! before CR LF, and !| before the plain delimiter that ends NAME.
             f->SetText(r, "NAME", "[a]!\r\n|");
             // The text form has no zero before the decimal point, so 0.25 becomes .25.
             f->SetNum(r, "AMT", "0.25");
         },
         "-3|![a!]!!!\r\n!||.25|"},
        {"all null", [](AdpFormat*, void*) {}, "|||"},
    };
    for (const Case& k : cases) {
        Chain& c = NewChain();
        RecChain(c);
        void* r = New("REC_T");
        k.fill(this, r);
        std::string out;
        EXPECT_EQ(0, Write(c, r, "REC_T", &out)) << k.name;
        EXPECT_EQ(k.text, out) << k.name;
        EXPECT_EQ(k.text, RoundTrip(c, k.text, "REC_T")) << k.name;
    }
}

TEST_F(AdpFormat, NullTopLevelObjectWritesNothing) {
    Chain& c = NewChain();
    RecChain(c);
    void* r = New("REC_T");
    // With ID set, the object has something to write, so the empty text can only come from its
    // null mark.
    SetNum(r, "ID", "1");
    short* ind = nullptr;
    OCIObjectGetInd(env, err, r, reinterpret_cast<void**>(&ind));
    // The first indicator is the status of the object itself; those of the attributes follow it.
    ind[0] = OCI_IND_NULL;
    std::string out;
    EXPECT_EQ(0, Write(c, r, "REC_T", &out));
    // Not even delimiters are written, whereas a present object whose attributes are all null
    // gives "|||".
    EXPECT_EQ("", out);
}

TEST_F(AdpFormat, TextToObject) {
    Chain& c = NewChain();
    RecChain(c);
    void* r = nullptr;
    Chain& c2 = NewChain();
    RecChain(c2);
    ASSERT_EQ(0, Read(c2, "1|a!|b!!c||[2|3]", "REC_T", &r));
    EXPECT_EQ("1", Num(r, "ID"));
    // Each release mark is dropped and the character after it kept: a!|b!!c is read as a|b!c.
    EXPECT_EQ("a|b!c", Text(r, "NAME"));
    // Nothing between two delimiters means null, not zero.
    EXPECT_EQ("NULL", Num(r, "AMT"));
    EXPECT_EQ(OCI_IND_NOTNULL, Status(r, "PT"));
    EXPECT_EQ("2", Num(Nested(r, "PT"), "X"));
    EXPECT_EQ("3", Num(Nested(r, "PT"), "Y"));

    // A second record through the same chain must not keep NAME or PT of the first one: "5|||"
    // sets ID and leaves the others null.
    ASSERT_EQ(0, Read(c2, "5|||", "REC_T", &r));
    EXPECT_EQ("5", Num(r, "ID"));
    EXPECT_EQ("NULL", Text(r, "NAME"));
    EXPECT_EQ(OCI_IND_NULL, Status(r, "PT"));
}

TEST_F(AdpFormat, Collections) {
    Chain& h = NewChain();
    HolderChain(h);
    void* o = New("HOLDER_T");
    SetNum(o, "ID", "9");
    // A collection attribute also starts out null and has to be marked present to be written.
    SetPresent(o, "NUMS");
    for (const char* n : {"1", "2", "3"}) AppendNum(Coll(o, "NUMS"), n);
    SetPresent(o, "PTS");
    void* p = New("POINT_T");
    SetNum(p, "X", "1");
    SetNum(p, "Y", "2");
    OCIInd* pind = nullptr;
    // pind points into the indicators of p, so the later SetNull on Y reaches the second append
    // without fetching them again.
    OCIObjectGetInd(env, err, p, reinterpret_cast<void**>(&pind));
    ASSERT_EQ(OCI_SUCCESS, OCICollAppend(env, err, p, pind, Coll(o, "PTS")));
    // p is changed after it was appended. The first element still comes out as [1|2], which shows
    // that the append took a copy.
    SetNum(p, "X", "3");
    SetNull(p, "Y");
    ASSERT_EQ(OCI_SUCCESS, OCICollAppend(env, err, p, pind, Coll(o, "PTS")));
    std::string out;
    ASSERT_EQ(0, Write(h, o, "HOLDER_T", &out));
    // The collection and each object in it have their own pair of group marks. The null Y of the
    // second point leaves "[3|]" with its delimiter in place.
    EXPECT_EQ("9|[1|2|3]|[[1|2]|[3|]]", out);
    // The writer has to release every iterator it opens on a collection.
    EXPECT_EQ(0u, quorociLiveIterators(env));

    // Back: every item is read into an instance of its own.
    void* back = nullptr;
    ASSERT_EQ(0, Read(h, out, "HOLDER_T", &back));
    EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), Items(Coll(back, "NUMS")));
    OCIColl* pts = Coll(back, "PTS");
    sb4 size = 0;
    OCICollSize(env, err, pts, &size);
    ASSERT_EQ(2, size);
    boolean exists = 0;
    void* elem = nullptr;
    void* ind = nullptr;
    // Elements are counted from 0, so index 1 is the second point.
    OCICollGetElem(env, err, pts, 1, &exists, &elem, &ind);
    EXPECT_EQ("3", Num(elem, "X"));
    EXPECT_EQ("NULL", Num(elem, "Y"));
    EXPECT_EQ(out, RoundTrip(h, out, "HOLDER_T"));

    // The later item's null Y does not take the value of the earlier one.
    ASSERT_EQ(0, Read(h, "1|[]|[[5|6]|[7|]|]", "HOLDER_T", &back));
    // "[]" is a present collection without elements, not one null element.
    EXPECT_TRUE(Items(Coll(back, "NUMS")).empty());
    pts = Coll(back, "PTS");
    OCICollSize(env, err, pts, &size);
    // Three items: [5|6], [7|] and the empty one after the last delimiter.
    ASSERT_EQ(3, size);
    OCICollGetElem(env, err, pts, 1, &exists, &elem, &ind);
    EXPECT_EQ("NULL", Num(elem, "Y"));
    // A missing object item is a null element, not a lost one.
    OCICollGetElem(env, err, pts, 2, &exists, &elem, &ind);
    EXPECT_EQ(OCI_IND_NULL, static_cast<OCIInd*>(ind)[0]);
    // The trailing delimiter must survive, since it alone stands for the null third point.
    EXPECT_EQ("1|[]|[[5|6]|[7|]|]", RoundTrip(h, "1|[]|[[5|6]|[7|]|]", "HOLDER_T"));
}

TEST_F(AdpFormat, NestedCollectionWithoutGroupMarks) {
    Chain& h = NewChain();
    h.Number("ID");
    Column_Def* nums = h.Coll("NUMS", "NUMLIST_T");
    // With this flag the reader accepts the elements directly after the delimiter. In "1|5|6" the
    // 1 is ID, and 5 and 6 are the elements of NUMS.
    nums->wFlags |= ADP_COL_NESTED_COLL;
    h.Item(SQLT_NUM);
    h.End();
    // The chain ends without PTS: it may describe fewer attributes than the type has.
    h.End();
    void* o = nullptr;
    ASSERT_EQ(0, Read(h, "1|5|6", "HOLDER_T", &o));
    EXPECT_EQ(OCI_IND_NOTNULL, Status(o, "NUMS"));
    EXPECT_EQ((std::vector<std::string>{"5", "6"}), Items(Coll(o, "NUMS")));
    std::string out;
    ASSERT_EQ(0, Write(h, o, "HOLDER_T", &out));
    // The flag does not change the output, as the writer still puts group marks around the
    // elements.
    EXPECT_EQ("1|[5|6]", out);
    // With group marks as written.
    EXPECT_EQ("1|[5|6]", RoundTrip(h, "1|[5|6]", "HOLDER_T"));
}

// A chain that starts with an Item describes a collection that is itself the top-level value. Its
// elements are written without outer group marks, although each object element keeps its own.
TEST_F(AdpFormat, TopLevelCollections) {
    struct Case {
        const char* type;
        int16_t item;
        const char* itemType;
        const char* text;
    } cases[] = {
        {"NUMLIST_T", SQLT_NUM, nullptr, "1|2|3"},
        {"NUMLIST_T", SQLT_NUM, nullptr, "1||3"},
        {"TEXTLIST_T", SQLT_CHR, nullptr, "a!|b|!!|c![!]"},
        {"PTLIST_T", SQLT_NTY, "POINT_T", "[1|2]|[3|4]"},
        {"NUMLIST_T", SQLT_NUM, nullptr, ""},
    };
    for (const Case& k : cases) {
        Chain& c = NewChain();
        c.Item(k.item, k.itemType);
        // An object item needs its attributes and an End of its own before the End of the
        // collection.
        if (k.item == SQLT_NTY) {
            c.Number("X");
            c.Number("Y");
            c.End();
        }
        c.End();
        // In "1||3" the middle element is null and still holds its place in the list. The empty
        // text comes back as empty text.
        EXPECT_EQ(k.text, RoundTrip(c, k.text, k.type)) << k.text;
    }
    // The values themselves.
    Chain& c = NewChain();
    c.Item(SQLT_CHR);
    c.End();
    void* coll = nullptr;
    ASSERT_EQ(0, Read(c, "a!|b|!!|c![!]", "TEXTLIST_T", &coll));
    // "!!" is one literal release character, and c![!] gives c[].
    EXPECT_EQ((std::vector<std::string>{"a|b", "!", "c[]"}), Items(static_cast<OCIColl*>(coll), true));
    // A collection value is created once per context and reused.
    void* again = nullptr;
    ASSERT_EQ(0, Read(c, "x|y", "TEXTLIST_T", &again));
    EXPECT_EQ(coll, again);
    // Both pointers name the same collection, so the three elements of the first read must have
    // been cleared before x and y went in.
    EXPECT_EQ((std::vector<std::string>{"x", "y"}), Items(static_cast<OCIColl*>(again), true));
}

TEST_F(AdpFormat, NumberFormats) {
    struct Case {
        // Precision and scale go straight into the definition; 0 with -127 stands for a NUMBER
        // without precision. Digits beyond the scale are rounded, so 123.456 with scale 2 gives
        // 123.46.
        int p, s;
        const char* value;
        const char* text;
    } cases[] = {
        {5, 2, "1.5", "1.5"},        {5, 2, "-0.5", "-.5"},     {5, 2, "123.456", "123.46"},
        {5, 0, "12345", "12345"},    {5, 0, "-7", "-7"},        {0, -127, "3.25", "3.25"},
        {0, -127, "-1000000", "-1000000"}, {3, 0, "1000", "####"}, {38, 0, "0", "0"},
    };
    for (const Case& k : cases) {
        Chain& c = NewChain();
        c.Number("V", k.p, k.s);
        c.End();
        void* o = New("ONE_T");
        SetNum(o, "V", k.value);
        std::string out;
        // A value too wide for its precision is not an error. 1000 with precision 3 returns 0 as
        // well, and only the text "####" shows the overflow.
        EXPECT_EQ(0, Write(c, o, "ONE_T", &out)) << k.value;
        EXPECT_EQ(k.text, out) << k.p << "," << k.s << " " << k.value;
    }
    // Reading derives the mask from the text.
    Chain& c = NewChain();
    c.Number("V", 0, -127);
    c.End();
    for (const char* t : {"42", "-1.25", "+3", ".5"}) {
        void* o = nullptr;
        ASSERT_EQ(0, Read(c, t, "ONE_T", &o)) << t;
        // Num uses the client layer's decimal form, not the adapter's writer. It drops the plus
        // sign of "+3" and puts a zero before ".5".
        EXPECT_EQ(t[0] == '+' ? std::string("3") : t[0] == '.' ? std::string("0.5") : std::string(t), Num(o, "V"));
    }
}

TEST_F(AdpFormat, NumberAsFloatIsReadByItsLength) {
    Chain& c = NewChain();
    // These settings, nExtType 4 and nBinLength 8, make the number travel as the eight raw bytes
    // of a double instead of as digits.
    c.Number("V", 0, 0, 4, 8);
    c.End();
    void* o = New("ONE_T");
    // A value with a byte equal to the delimiter "|" inside.
    double v = 0;
    unsigned char bytes[8];
    double base = 1.5;
    memcpy(bytes, &base, 8);
    // Byte 3 lies in the mantissa in either byte order, so the value stays an ordinary number
    // close to 1.5.
    bytes[3] = '|';
    memcpy(&v, bytes, 8);
    OCINumber n;
    ASSERT_EQ(OCI_SUCCESS, OCINumberFromReal(err, &v, 8, &n));
    Set(o, "V", &n);
    std::string out;
    ASSERT_EQ(0, Write(c, o, "ONE_T", &out));
    // Exactly eight bytes: no release mark is put before the '|'. The reader has to go by the
    // length, as a search for the delimiter would stop after three bytes.
    ASSERT_EQ(8u, out.size());
    EXPECT_EQ(0, memcmp(out.data(), &v, 8));
    void* back = nullptr;
    ASSERT_EQ(0, Read(c, out, "ONE_T", &back));
    void* value = nullptr;
    OCIInd st;
    Get(back, "V", &value, &st);
    double got = 0;
    ASSERT_EQ(OCI_SUCCESS, OCINumberToReal(err, static_cast<OCINumber*>(value), 8, &got));
    EXPECT_EQ(v, got);
    // An empty element is a null number.
    ASSERT_EQ(0, Read(c, "", "ONE_T", &back));
    EXPECT_EQ(OCI_IND_NULL, Status(back, "V"));
}

TEST_F(AdpFormat, RawValues) {
    Chain& c = NewChain();
    c.Add("R", SQLT_BIN);
    c.Number("N");
    c.Text("T");
    c.End();
    void* o = New("BIN_T");
    // The length is given because the value ends in a zero byte, which a plain C string would
    // lose.
    SetRaw(o, "R", std::string("a|\0", 3));
    SetNum(o, "N", "4");
    SetText(o, "T", "z");
    std::string out;
    ASSERT_EQ(0, Write(c, o, "BIN_T", &out));
    // A RAW is its byte count, a delimiter and then the bytes unescaped. Here 3 covers a, | and
    // the zero byte, so the '|' among them does not end the value.
    EXPECT_EQ(std::string("3|a|\0|4|z", 9), out);
    void* back = nullptr;
    ASSERT_EQ(0, Read(c, out, "BIN_T", &back));
    void* v = nullptr;
    OCIInd st;
    Get(back, "R", &v, &st);
    OCIRaw* r = *static_cast<OCIRaw**>(v);
    EXPECT_EQ(std::string("a|\0", 3), std::string(reinterpret_cast<char*>(OCIRawPtr(env, r)), OCIRawSize(env, r)));
    EXPECT_EQ("4", Num(back, "N"));

    // A null RAW is the marker alone and leaves the following attributes be.
    SetNull(o, "R");
    ASSERT_EQ(0, Write(c, o, "BIN_T", &out));
    // The two leading delimiters stand where those after the count and after the bytes would be. A
    // null number would leave only one.
    EXPECT_EQ("||4|z", out);
    ASSERT_EQ(0, Read(c, out, "BIN_T", &back));
    EXPECT_EQ(OCI_IND_NULL, Status(back, "R"));
    EXPECT_EQ("4", Num(back, "N"));
    EXPECT_EQ("z", Text(back, "T"));
    // A count beyond the text is refused.
    EXPECT_EQ(ADP_ERR_LOB_END, Read(c, "99|ab|4|z", "BIN_T", &back));
}

TEST_F(AdpFormat, DatesTimestampsIntervals) {
    Chain& c = NewChain();
    c.Date("D");
    Column_Def* ts = c.Add("TS", SQLT_TIMESTAMP);
    ts->nTextLength = 40;
    // The scale is the number of fraction digits, so .125 comes back in full. TZ keeps the zero
    // scale from Chain::Add and is written without a fraction.
    ts->nScale = 3;
    Column_Def* tz = c.Add("TZ", SQLT_TIMESTAMP_TZ);
    tz->nTextLength = 60;
    Column_Def* ym = c.Add("YM", SQLT_INTERVAL_YM);
    ym->nTextLength = 20;
    ym->nPrecision = 2;
    Column_Def* ds = c.Add("DS", SQLT_INTERVAL_DS);
    ds->nTextLength = 30;
    // For the day interval the precision sets the digits of the day, hence -004, and the scale of
    // 2 gives the .50 at the end.
    ds->nPrecision = 3;
    ds->nScale = 2;
    c.End();
    // Each value is in the form the writer uses, so the input can be compared with the output
    // directly. The space after +02:00 belongs to that form.
    const std::string text = "2024-02-29 13:45:07|2023-12-31 23:59:59.125|2001-01-02 03:04:05 +02:00 |+01-11|-004 05:06:07.50";
    void* o = nullptr;
    ASSERT_EQ(0, Read(c, text, "TIMES_T", &o));
    std::string out;
    ASSERT_EQ(0, Write(c, o, "TIMES_T", &out));
    EXPECT_EQ(text, out);

    // Short dates are read by their length.
    struct Short {
        const char* in;
        // The missing time is filled with zeros. The text ends after D, so the four other
        // attributes are null and leave only their delimiters.
        const char* out;
    } shorts[] = {{"2024-03-01", "2024-03-01 00:00:00||||"}, {"2024-03-01 10:11", "2024-03-01 10:11:00||||"}};
    for (const Short& s : shorts) {
        ASSERT_EQ(0, Read(c, s.in, "TIMES_T", &o)) << s.in;
        ASSERT_EQ(0, Write(c, o, "TIMES_T", &out));
        EXPECT_EQ(s.out, out);
    }
    // A bad date is the client's failure.
    EXPECT_EQ(ADP_ERR_OCI, Read(c, "2024-02-30", "TIMES_T", &o));
}

TEST_F(AdpFormat, ShortDateText) {
    Chain& c = NewChain();
    Column_Def* d = c.Date("D");
    // These values replace the 12 and 19 set by Chain::Date. The date is then read and written as
    // DD-MON-YY, which takes nine characters.
    d->nExtType = 5;
    d->nTextLength = 20;
    d->nBinLength = 9;
    c.End();
    void* o = nullptr;
    ASSERT_EQ(0, Read(c, "05-MAR-24", "TIMES_T", &o));
    std::string out;
    ASSERT_EQ(0, Write(c, o, "TIMES_T", &out));
    EXPECT_EQ("05-MAR-24", out);
}

TEST_F(AdpFormat, RefusedInput) {
    struct Case {
        const char* what;
        const char* text;
        int code;
    } cases[] = {
        {"release before an ordinary letter", "1|a!b|||", ADP_ERR_RELEASE_POS},
        {"release at the end", "1|ab!", ADP_ERR_RELEASE_POS},
        {"group not closed", "1|a||[2|3", ADP_ERR_GROUP},
        {"number text not a number", "x|a||", ADP_ERR_OCI},
    };
    for (const Case& k : cases) {
        Chain& c = NewChain();
        RecChain(c);
        void* o = nullptr;
        EXPECT_EQ(k.code, Read(c, k.text, "REC_T", &o)) << k.what;
        // The code must be recorded as the last exception as well as returned, since callers can
        // ask for it afterwards.
        EXPECT_EQ(k.code, VpiGetLastExceptionCode()) << k.what;
    }
    Chain& n = NewChain();
    n.Number("V", 0, -127);
    n.End();
    void* o = nullptr;
    // 128 digits are refused when the number mask is formed. The 1025 digits below fail earlier,
    // on the size of the element.
    EXPECT_EQ(ADP_ERR_FORMAT, Read(n, std::string(128, '1'), "ONE_T", &o));
    EXPECT_STREQ("Bad format string", VpiGetLastExceptionText());
    EXPECT_EQ(ADP_ERR_ELEMENT_SIZE, Read(n, std::string(1025, '1'), "ONE_T", &o));
    // The context has already used this chain, yet the changed setting must count on the next
    // read.
    n.Head()->nExtType = 3;
    EXPECT_EQ(ADP_ERR_UNSUPPORTED, Read(n, "1", "ONE_T", &o));
    EXPECT_STREQ("Unsupported data type", VpiGetLastExceptionText());
    Chain& r = NewChain();
    r.Add("V", SQLT_REF);
    r.End();
    EXPECT_EQ(ADP_ERR_UNSUPPORTED, Read(r, "1", "REF_T", &o));
    std::string out;
    // A REF is refused in both directions, even when the instance is new and nothing was set in
    // it.
    EXPECT_EQ(ADP_ERR_UNSUPPORTED, Write(r, New("REF_T"), "REF_T", &out));
}

TEST_F(AdpFormat, EscapeSplitAcrossPages) {
    Chain& c = NewChain();
    c.Text("V");
    c.End();
    // "ab!|cd" with the release at the end of the first page.
    CVpiStream s;
    // Each part gets a page of exactly its own length, so the release mark and the delimiter it
    // protects lie on different pages.
    for (const char* part : {"ab!", "|cd"}) {
        CVpiStreamPage* pg = s.NewPage(strlen(part));
        memcpy(pg->GetData(), part, strlen(part));
        s.WritePage(pg, -1);
    }
    // Back to the start, since the reader begins at the current position.
    s.Seek(0, 0);
    void* o = nullptr;
    short* ind = nullptr;
    short nullInd = 0;
    // Called directly because Read passes one flat buffer and could not place the page boundary.
    ASSERT_EQ(0, adpProcessStream(ctx, nullptr, &s, c.HeadRef(), env, err, svc, &o, &ind, &nullInd,
                                  Type("ONETEXT_T"), nullptr));
    EXPECT_EQ("ab|cd", Text(o, "V"));
    // All six bytes are used up, including the release mark that is not part of the value.
    EXPECT_EQ(6, s.Tell());
}

TEST_F(AdpFormat, ConfiguredSpecialStrings) {
    DB_SPECIAL_STRINGS ss;
    memset(&ss, 0, sizeof ss);
    // The lengths are stored as digit characters, '2' and '1', not as binary numbers.
    memcpy(ss.szDelimiterLen, "2", 1);
    memcpy(ss.szTerminatorLen, "1", 1);
    memcpy(ss.szDelimiter, "::", 2);
    memcpy(ss.szTerminator, "\n", 1);
    ss.cRelease = '\\';
    QUORADP* other = nullptr;
    ASSERT_EQ(0, adpCreateContext(&other, nullptr, &ss));
    // Write and Read now work with the configured context. The swap is undone below, so TearDown
    // destroys the default one.
    std::swap(ctx, other);
    Chain& c = NewChain();
    RecChain(c);
    void* r = New("REC_T");
    SetNum(r, "ID", "1");
    // The first two colons form the delimiter and are escaped together; the third stays plain. The
    // backslash and the line feed each get a release mark too, and "::::" at the end stands for
    // the null AMT and PT.
    SetText(r, "NAME", "a:::b\\\n");
    std::string out;
    ASSERT_EQ(0, Write(c, r, "REC_T", &out));
    // Escaping moves past the whole delimiter.
    EXPECT_EQ("1::a\\:::b\\\\\\\n::::", out);
    void* back = nullptr;
    ASSERT_EQ(0, Read(c, out, "REC_T", &back));
    EXPECT_EQ("a:::b\\\n", Text(back, "NAME"));
    std::swap(ctx, other);
    EXPECT_EQ(0, adpDestroyContext(other, nullptr));
}

TEST_F(AdpFormat, BufferEntryAdvancesByTheBytesRead) {
    Chain& c = NewChain();
    RecChain(c);
    const std::string text = "1|a||[2|3]\r\nnext";
    const char* p = text.data();
    void* o = nullptr;
    short* ind = nullptr;
    short nullInd = 0;
    ASSERT_EQ(0, adpProcessBuffer(ctx, nullptr, &p, text.size(), c.HeadRef(), env, err, svc, &o, &ind, &nullInd,
                                  Type("REC_T"), nullptr));
    // "1|a||" and "[2|3]" are five bytes each. The pointer stops before the line end, so neither
    // it nor "next" is consumed.
    EXPECT_EQ(10, p - text.data());
    void* own = nullptr;
    OCIObjectGetInd(env, err, o, &own);
    // The caller receives the object's own indicator structure, not a copy of it.
    EXPECT_EQ(own, static_cast<void*>(ind));
}

TEST_F(AdpFormat, FieldTracesAtLevelTwo) {
    char path[] = "/tmp/adptraceXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed, as the trace opens the file by its path.
    close(fd);
    {
        // The inner scope ends the trace before its file is read back.
        CVpiTrace trace(path, false, 2);
        Chain& c = NewChain();
        RecChain(c);
        void* o = nullptr;
        ASSERT_EQ(0, Read(c, "1|abc||", "REC_T", &o, nullptr, &trace));
    }
    std::string t = FileText(path);
    EXPECT_NE(std::string::npos, t.find("Processing TEXT field..."));
    EXPECT_NE(std::string::npos, t.find("TEXT: size = 3"));
    EXPECT_NE(std::string::npos, t.find("NUMBER: NULL"));
    // The mask follows the text that was read: the single digit 1 gives "9", whatever the
    // precision of 10 would allow.
    EXPECT_NE(std::string::npos, t.find("TEXT->NUMBER: precision 10, scale 0, format \"9\", size = 1"));
    {
        CVpiTrace trace(path, false, 1);
        Chain& c = NewChain();
        RecChain(c);
        void* o = nullptr;
        ASSERT_EQ(ADP_ERR_RELEASE_POS, Read(c, "1|ab!c||", "REC_T", &o, nullptr, &trace));
    }
    t = FileText(path);
    // The contents are already in t, so the file can go before the last checks.
    unlink(path);
    // In "1|ab!c||" the release mark is at offset 4, counted from 0, so the report points at the
    // mark and not at the letter after it.
    EXPECT_NE(std::string::npos, t.find("*ERR: at offset 4"));
    // The buffer entry reports under the stream entry's name, as the reading is done there.
    EXPECT_NE(std::string::npos, t.find("*ERR: in adpProcessStream (-2)"));
    // The first trace did write "Processing" to this path. Its absence shows both that level 1
    // leaves field messages out and that the second trace started the file anew.
    EXPECT_EQ(std::string::npos, t.find("Processing"));
}

}  // namespace
