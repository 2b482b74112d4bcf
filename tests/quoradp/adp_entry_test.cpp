// The adapter's entries: argument checks and codes, special strings, the
// diagnostics helpers, injected client failures, ownership of instances,
// the element tree kept per chain, and the second LOB pass.
#include "adptest.h"

#include "adp.h"

#include <functional>

#include <unistd.h>

namespace {

const QUOROCI_ATTR kPoint[] = {{"X", SQLT_NUM, nullptr}, {"Y", SQLT_NUM, nullptr}};
const QUOROCI_ATTR kShape[] = {{"ID", SQLT_NUM, nullptr}, {"NAME", SQLT_CHR, nullptr}, {"PTS", SQLT_NCO, "PTLIST_T"}};
const QUOROCI_ATTR kLobRec[] = {{"ID", SQLT_NUM, nullptr}, {"DOC", SQLT_CLOB, nullptr}, {"BIN", SQLT_BLOB, nullptr}};
const QUOROCI_ATTR kDocs[] = {{"ID", SQLT_NUM, nullptr}, {"DOCS", SQLT_NCO, "CLOBLIST_T"}};

// The text serves as a key: a test stores a row under it, and adpWriteLobs later finds that row by
// the same statement.
const char kSelect[] = "select value(t) from shapes t where id = 1";

// Gives each test its own context, trace file and object types, with two ready definition chains.
// The helpers run a value through the entries in either direction and read back what landed in the
// instance.
class AdpEntry : public OciFixture {
public:
    void SetUp() override {
        OciFixture::SetUp();
        // A type is defined before the one that refers to it: POINT_T before PTLIST_T before
        // SHAPE_T, and CLOBLIST_T before DOCS_T.
        quorociDefineObjectType(env, nullptr, "POINT_T", kPoint, 2);
        quorociDefineCollectionType(env, nullptr, "PTLIST_T", SQLT_NTY, "QUOR.POINT_T");
        quorociDefineObjectType(env, nullptr, "SHAPE_T", kShape, 3);
        quorociDefineObjectType(env, nullptr, "LOBREC_T", kLobRec, 3);
        quorociDefineCollectionType(env, nullptr, "CLOBLIST_T", SQLT_CLOB, nullptr);
        quorociDefineObjectType(env, nullptr, "DOCS_T", kDocs, 2);
        char tmpl[] = "/tmp/adpentryXXXXXX";
        // mkstemp creates the file to get a unique name. The descriptor is closed at once because
        // the trace opens the file by its path.
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        tracePath = tmpl;
        trace = std::make_unique<CVpiTrace>(tmpl, false, 2);
        ASSERT_EQ(0, adpCreateContext(&ctx, nullptr, nullptr));
        ShapeChain(shape);
        LobChain(lob);
    }
    void TearDown() override {
        // A test that destroys the context itself must set ctx to null, or it would be destroyed a
        // second time here.
        if (ctx) {
            EXPECT_EQ(0, adpDestroyContext(ctx, nullptr));
        }
        trace.reset();
        unlink(tracePath.c_str());
        OciFixture::TearDown();
    }
    std::string TraceText() { return FileText(tracePath); }

    // Describes values such as 1|n|[[1|2]|[3|4]]. The three End calls at the bottom close the
    // item, the collection and the object, in that order.
    static void ShapeChain(Chain& c) {
        c.Number("ID");
        c.Text("NAME");
        c.Coll("PTS", "PTLIST_T");
        // The item's type name is a literal: it must never be written to.
        c.Item(SQLT_NTY, "QUOR.POINT_T");
        c.Number("X");
        c.Number("Y");
        c.End();
        c.End();
        c.End();
    }
    static void LobChain(Chain& c) {
        c.Number("ID");
        c.Add("DOC", SQLT_CLOB);
        c.Add("BIN", SQLT_BLOB);
        c.End();
    }
    // Reads one value from the stream's current position. The indicators are local and dropped, so
    // a test sees just the instance, the return code and, if it asks, whether LOBs are still to be
    // written.
    int ReadStream(Chain& c, CVpiStream& s, const char* type, void** inst, int* pending, CVpiTrace* tr = nullptr) {
        short* ind = nullptr;
        short nullInd = 0;
        return adpProcessStream(ctx, tr, &s, c.HeadRef(), env, err, svc, inst, &ind, &nullInd, Type(type), pending);
    }
    int WriteText(Chain& c, void* inst, const char* type, std::string* out, CVpiTrace* tr = nullptr) {
        CVpiStream s;
        void* ind = nullptr;
        // The indicator structure is taken from the instance, so attributes that are null in it
        // come out as empty fields. The 0 passed after it marks the instance as a whole as not
        // null.
        OCIObjectGetInd(env, err, inst, &ind);
        int rc = adpProcessObject(ctx, tr, &s, c.HeadRef(), env, err, svc, inst, static_cast<short*>(ind), 0,
                                  Type(type));
        *out = StreamText(s);
        return rc;
    }
    // Makes one page per string, so a test can put a page break at an exact byte, even between an
    // escape and its character. The final Seek is needed because writing leaves the position
    // behind the last page.
    static void Fill(CVpiStream& s, const std::vector<const char*>& pages) {
        for (const char* p : pages) {
            CVpiStreamPage* pg = s.NewPage(strlen(p));
            memcpy(pg->GetData(), p, strlen(p));
            s.WritePage(pg, -1);
        }
        s.Seek(0, 0);
    }
    std::string Lob(void* inst, const char* name) {
        void* v = nullptr;
        OCIInd st;
        Get(inst, name, &v, &st);
        // Get yields the address of the attribute, and the attribute is itself a pointer to the
        // locator, hence the cast and the extra dereference.
        return LobText(*static_cast<OCILobLocator**>(v));
    }
    std::vector<std::string> LobItems(OCIColl* c) {
        return EachItem(c, [&](void* elem, void*) { return LobText(*static_cast<OCILobLocator**>(elem)); });
    }
    std::string LobText(OCILobLocator* loc) {
        ub4 len = 0;
        EXPECT_EQ(OCI_SUCCESS, OCILobGetLength(svc, err, loc, &len));
        std::string b(len, '\0');
        ub4 amt = len;
        // A LOB of length 0 is not read at all and gives an empty string.
        if (len) {
            EXPECT_EQ(OCI_SUCCESS, OCILobRead(svc, err, loc, &amt, 1, b.data(), len, nullptr, nullptr, 0, 1));
        }
        return b;
    }
    // Lists the piece codes of the LOB writes recorded for the environment, earlier ones included.
    // A test that wants its own must cut off those that came before.
    std::vector<ub1> Pieces() {
        std::vector<ub1> out;
        for (ub4 i = 0; i < quorociLobWriteCount(env); ++i) {
            ub1 piece = 0;
            quorociLobWriteEntry(env, i, &piece, nullptr, nullptr);
            out.push_back(piece);
        }
        return out;
    }

    QUORADP* ctx = nullptr;
    std::string tracePath;
    std::unique_ptr<CVpiTrace> trace;
    Chain shape, lob;
};

TEST_F(AdpEntry, RequiredArguments) {
    QUORADP* none = nullptr;
    // Even without a context the failure must reach the trace passed in, and the last-exception
    // helpers must remember its code and method.
    EXPECT_EQ(ADP_ERR_NULL, adpCreateContext(nullptr, trace.get(), nullptr));
    EXPECT_NE(std::string::npos, TraceText().find("*ERR: in adpCreateContext (-2)"));
    EXPECT_EQ(ADP_ERR_NULL, VpiGetLastExceptionCode());
    EXPECT_STREQ("adpCreateContext", VpiGetLastExceptionMethod());

    CVpiStream s;
    void* inst = New("SHAPE_T");
    OCIType* t = Type("SHAPE_T");
    void* out = nullptr;
    short* ind = nullptr;
    short nullInd = 0;
    const char* buf = "1";
    // HeadRef passes the address of the chain pointer. This variable gives a valid address that
    // holds null, which has to be refused as well.
    Column_Def* nullChain = nullptr;
    struct Case {
        const char* what;
        // The calls are stored here and run in the loop below. They capture by reference, so they
        // share one stream, one instance and one set of outputs.
        std::function<int()> call;
    } cases[] = {
        {"destroy without context", [&] { return adpDestroyContext(none, nullptr); }},
        {"object without context",
         [&] { return adpProcessObject(none, nullptr, &s, shape.HeadRef(), env, err, svc, inst, nullptr, 0, t); }},
        {"object without instance",
         [&] { return adpProcessObject(ctx, nullptr, &s, shape.HeadRef(), env, err, svc, nullptr, nullptr, 0, t); }},
        {"object without type",
         [&] { return adpProcessObject(ctx, nullptr, &s, shape.HeadRef(), env, err, svc, inst, nullptr, 0, nullptr); }},
        {"object without stream",
         [&] { return adpProcessObject(ctx, nullptr, nullptr, shape.HeadRef(), env, err, svc, inst, nullptr, 0, t); }},
        {"object without environment",
         [&] { return adpProcessObject(ctx, nullptr, &s, shape.HeadRef(), nullptr, err, svc, inst, nullptr, 0, t); }},
        {"object without error handle",
         [&] { return adpProcessObject(ctx, nullptr, &s, shape.HeadRef(), env, nullptr, svc, inst, nullptr, 0, t); }},
        {"object without service context",
         [&] { return adpProcessObject(ctx, nullptr, &s, shape.HeadRef(), env, err, nullptr, inst, nullptr, 0, t); }},
        {"object without chain",
         [&] { return adpProcessObject(ctx, nullptr, &s, &nullChain, env, err, svc, inst, nullptr, 0, t); }},
        {"stream without instance out",
         [&] {
             return adpProcessStream(ctx, nullptr, &s, shape.HeadRef(), env, err, svc, nullptr, &ind, &nullInd, t,
                                     nullptr);
         }},
        {"stream without indicator out",
         [&] {
             return adpProcessStream(ctx, nullptr, &s, shape.HeadRef(), env, err, svc, &out, nullptr, &nullInd, t,
                                     nullptr);
         }},
        {"stream without null indicator",
         [&] {
             return adpProcessStream(ctx, nullptr, &s, shape.HeadRef(), env, err, svc, &out, &ind, nullptr, t,
                                     nullptr);
         }},
        {"stream without stream",
         [&] {
             return adpProcessStream(ctx, nullptr, nullptr, shape.HeadRef(), env, err, svc, &out, &ind, &nullInd, t,
                                     nullptr);
         }},
        {"buffer without buffer pointer",
         [&] {
             return adpProcessBuffer(ctx, nullptr, nullptr, 1, shape.HeadRef(), env, err, svc, &out, &ind, &nullInd,
                                     t, nullptr);
         }},
        {"buffer without environment",
         [&] {
             return adpProcessBuffer(ctx, nullptr, &buf, 1, shape.HeadRef(), nullptr, err, svc, &out, &ind, &nullInd,
                                     t, nullptr);
         }},
        {"lobs without context", [&] { return adpWriteLobs(none, nullptr, kSelect); }},
        {"lobs without statement", [&] { return adpWriteLobs(ctx, nullptr, nullptr); }},
    };
    for (const Case& k : cases) EXPECT_EQ(ADP_ERR_NULL, k.call()) << k.what;

    // The class-level entries let the exception through.
    try {
        // This entry takes the stream and the definition by reference and reports by throwing. The
        // method name starts with a capital, which tells it apart from adpProcessObject, where the
        // same failure becomes a return code.
        AdpProcessObject(ctx, nullptr, s, shape.HeadRef()[0], env, err, svc, nullptr, nullptr, 0, t);
        ADD_FAILURE() << "no exception";
    } catch (const CVpiException& e) {
        EXPECT_EQ(ADP_ERR_NULL, e.GetCode());
        EXPECT_STREQ("AdpProcessObject", e.GetMethod());
    }
    EXPECT_THROW(AdpWriteLobs(ctx, nullptr, nullptr), CVpiException);
}

TEST_F(AdpEntry, SpecialStrings) {
    struct Case {
        const char* what;
        // The lengths are given as digits in text form. 32 is the longest delimiter accepted and
        // 33 is refused on the number alone, although the text beside it is a single character.
        const char dl[5], tl[5];
        const char* delim;
        const char* term;
        char release;
        int code;
    } cases[] = {
        {"defaults spelled out", "1", "2", "|", "\r\n", '!', 0},
        {"longest allowed", "32", "1", "abcdefghijklmnopqrstuvwxyz012345", "\n", '!', 0},
        {"zero-length delimiter", "0", "2", "|", "\r\n", '!', ADP_ERR_FORMAT},
        {"delimiter too long", "33", "2", "|", "\r\n", '!', ADP_ERR_FORMAT},
        {"length field without a number", "ab", "2", "|", "\r\n", '!', ADP_ERR_FORMAT},
        {"length field full of digits", "1234", "2", "|", "\r\n", '!', ADP_ERR_FORMAT},
        {"empty terminator length", "1", "", "|", "\r\n", '!', ADP_ERR_FORMAT},
        {"delimiter equal to terminator", "1", "1", "|", "|", '!', ADP_ERR_FORMAT},
        {"release equal to delimiter", "1", "2", "!", "\r\n", '!', ADP_ERR_FORMAT},
    };
    for (const Case& k : cases) {
        DB_SPECIAL_STRINGS ss;
        // Clearing the record first gives the short fields their zero bytes, since the copies
        // below leave the terminating zero out. With "1234" four digits are copied and no zero
        // follows them.
        memset(&ss, 0, sizeof ss);
        memcpy(ss.szDelimiterLen, k.dl, strnlen(k.dl, 4));
        memcpy(ss.szTerminatorLen, k.tl, strnlen(k.tl, 4));
        // The digits run straight into the delimiter bytes: only 4 are read.
        memcpy(ss.szDelimiter, k.delim, strlen(k.delim));
        memcpy(ss.szTerminator, k.term, strlen(k.term));
        ss.cRelease = k.release;
        // c starts as null, so the destroy below is skipped unless a context came back.
        QUORADP* c = nullptr;
        EXPECT_EQ(k.code, adpCreateContext(&c, nullptr, &ss)) << k.what;
        if (c) {
            EXPECT_EQ(0, adpDestroyContext(c, nullptr));
        }
    }
    // Without a record: "|", CR LF, "!".
    CAdp* d = ctx;
    EXPECT_EQ(std::string("|"), std::string(d->m_szDelimiter, d->m_nDelimiterLen));
    EXPECT_EQ(std::string("\r\n"), std::string(d->m_szTerminator, d->m_nTerminatorLen));
    EXPECT_EQ('!', d->m_szRelease[0]);
}

TEST_F(AdpEntry, LogErrorAndConnectionCheck) {
    // A successful status returns 0 and leaves no line in the trace, so callers can pass a result
    // through without testing it first.
    EXPECT_EQ(0, adpOraLogError(trace.get(), env, err, svc, "OCIThing", OCI_SUCCESS));
    EXPECT_EQ("", TraceText());

    // Success with info and no records.
    EXPECT_EQ(ADP_ERR_OCI, adpOraLogError(trace.get(), env, err, svc, "OCIThing", OCI_SUCCESS_WITH_INFO));
    EXPECT_NE(std::string::npos,
              TraceText().find("Success with info (1) returned by OCIThing\nORA-1: No extended error information available"));

    // Two records from a failed call.
    sb4 codes[] = {1234, 5678};
    const char* texts[] = {"first thing", "second thing"};
    // Makes the next call of that name fail with two error records. The trace must list both, with
    // the codes padded to five digits: 1234 becomes ORA-01234.
    quorociInjectFailure(env, "OCIObjectGetInd", 0, OCI_ERROR, 2, codes, texts);
    void* ind = nullptr;
    sword st = OCIObjectGetInd(env, err, New("POINT_T"), &ind);
    ASSERT_EQ(OCI_ERROR, st);
    EXPECT_EQ(ADP_ERR_OCI, adpOraLogError(trace.get(), env, err, svc, "OCIObjectGetInd", st));
    std::string t = TraceText();
    EXPECT_NE(std::string::npos,
              t.find("Error (-1) returned by OCIObjectGetInd, errcode=1234\nORA-01234: first thing\n  Next errcode=5678\n"
                     "ORA-05678: second thing"));

    // Codes handed back as they are, and a lost connection.
    struct Case {
        sb4 code;
        bool connected;
        int result;
    } cases[] = {{25228, true, 25228}, {25237, true, 25237}, {12154, true, ADP_ERR_NO_CONNECTION},
                 {3113, false, ADP_ERR_NO_CONNECTION}, {942, true, ADP_ERR_OCI}};
    // 12154 counts as no connection by its code alone, though the service is connected; 3113 is
    // tried with the connection down. 942 is an ordinary error and becomes the general code, while
    // 25228 and 25237 come back unchanged.
    for (const Case& k : cases) {
        quorociSetConnected(svc, k.connected);
        quorociInjectFailure(env, "OCIObjectGetInd", 0, OCI_ERROR, 1, &k.code, nullptr);
        st = OCIObjectGetInd(env, err, New("POINT_T"), &ind);
        EXPECT_EQ(k.result, adpOraLogError(nullptr, env, err, svc, "OCIObjectGetInd", st)) << k.code;
    }
    quorociSetConnected(svc, 1);
    EXPECT_EQ(0, adpOraCheckConnection(env, err, svc));
    // The check needs a handle of its own. If that can't be allocated, the answer is no
    // connection, even though the service is connected at this point.
    quorociInjectFailure(env, "OCIHandleAlloc", 0, OCI_ERROR, 0, nullptr, nullptr);
    EXPECT_EQ(ADP_ERR_NO_CONNECTION, adpOraCheckConnection(env, err, svc));
    quorociSetConnected(svc, 0);
    EXPECT_EQ(ADP_ERR_NO_CONNECTION, adpOraCheckConnection(env, err, svc));
    quorociSetConnected(svc, 1);

    // A handle that answers with anything but success ends the records.
    alignas(8) unsigned char bogus[64] = {};
    // The zeroed bytes pose as an error handle from which no record can be read. The call must
    // still come to an end and return the general code.
    EXPECT_EQ(ADP_ERR_OCI, adpOraLogError(nullptr, env, reinterpret_cast<OCIError*>(bogus), svc, "X", OCI_ERROR));
}

TEST_F(AdpEntry, InjectedClientFailures) {
    void* o = New("SHAPE_T");
    SetNum(o, "ID", "1");
    SetText(o, "NAME", "n");
    SetPresent(o, "PTS");
    void* p = New("POINT_T");
    SetNum(p, "X", "1");
    SetNum(p, "Y", "2");
    void* pind = nullptr;
    OCIObjectGetInd(env, err, p, &pind);
    // The append copies the element, so one POINT_T instance serves for all three items.
    for (int i = 0; i < 3; ++i) OCICollAppend(env, err, p, pind, Coll(o, "PTS"));
    // Used both ways: as the expected output when writing and as the input when reading.
    const std::string text = "1|n|[[1|2]|[1|2]|[1|2]]";

    struct Case {
        const char* call;
        // How many calls of that name succeed before one fails, so that the failure strikes inside
        // a value. With 4 for OCINumberToText, ID and both numbers of the first point pass, then X
        // of the second, and its Y fails.
        ub4 skip;
        bool toText;
    } cases[] = {
        {"OCIObjectGetAttr", 0, true}, {"OCIObjectGetAttr", 3, true}, {"OCITypeByName", 1, true},
        {"OCIIterCreate", 0, true},    {"OCIIterNext", 2, true},      {"OCINumberToText", 4, true},
        {"OCIObjectNew", 0, false},    {"OCIObjectNew", 2, false},    {"OCIObjectGetInd", 0, false},
        {"OCIStringResize", 0, false}, {"OCINumberFromText", 3, false}, {"OCIObjectSetAttr", 2, false},
        {"OCICollAppend", 1, false},
    };
    for (const Case& k : cases) {
        sb4 code = 4031;
        quorociInjectFailure(env, k.call, k.skip, OCI_ERROR, 1, &code, nullptr);
        int rc;
        if (k.toText) {
            std::string out;
            rc = WriteText(shape, o, "SHAPE_T", &out, trace.get());
        } else {
            CVpiStream s;
            Fill(s, {text.c_str()});
            void* inst = nullptr;
            rc = ReadStream(shape, s, "SHAPE_T", &inst, nullptr, trace.get());
        }
        EXPECT_EQ(ADP_ERR_OCI, rc) << k.call << " " << k.skip;
        EXPECT_NE(std::string::npos, TraceText().find(std::string("returned by ") + k.call)) << k.call;
        // A failure still waiting would otherwise hit the check that follows, which must run
        // undisturbed.
        quorociClearFailures(env);
        // The context carries on with the next value.
        std::string out;
        // Run on the same context, this shows that the failed call left nothing half-done behind:
        // the text is whole again and no collection iterator is still open.
        ASSERT_EQ(0, WriteText(shape, o, "SHAPE_T", &out)) << k.call;
        EXPECT_EQ(text, out);
        EXPECT_EQ(0u, quorociLiveIterators(env)) << k.call;
    }
}

TEST_F(AdpEntry, NewInstancesBelongToTheCaller) {
    // Taken before the reads, so instances that exist already don't count.
    ub4 before = quorociLiveInstances(env);
    const std::string text = "1|n|[[1|2]|[3|4]]";
    std::vector<void*> made;
    for (int i = 0; i < 2; ++i) {
        CVpiStream s;
        Fill(s, {text.c_str()});
        void* inst = nullptr;
        ASSERT_EQ(0, ReadStream(shape, s, "SHAPE_T", &inst, nullptr));
        made.push_back(inst);
    }
    // The context must not hand out one instance twice, or the second value would overwrite the
    // first.
    EXPECT_NE(made[0], made[1]);
    // Every item went into the collections as a copy: only the two remain.
    EXPECT_EQ(before + 2, quorociLiveInstances(env));
    ASSERT_EQ(0, adpDestroyContext(ctx, nullptr));
    // Keeps TearDown from destroying the context again.
    ctx = nullptr;
    EXPECT_EQ(before + 2, quorociLiveInstances(env));
    for (void* m : made) {
        // The instances must stay readable after the context is gone. Freeing them is up to the
        // caller, and the test does it with the next line.
        EXPECT_EQ("1", Num(m, "ID"));
        EXPECT_EQ(OCI_SUCCESS, OCIObjectFree(env, err, m, OCI_OBJECTFREE_FORCE));
    }
}

TEST_F(AdpEntry, TreeIsKeptPerChainPointer) {
    void* o = New("SHAPE_T");
    SetNum(o, "ID", "1");
    // Opens the adapter's inner state to the test, so it can compare node addresses and not just
    // the output.
    CAdp* a = ctx;
    std::string out;
    ASSERT_EQ(0, WriteText(shape, o, "SHAPE_T", &out));
    CAdpElement* first = a->m_root.GetFirstChild();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(3u, a->m_root.GetChildCount());
    ASSERT_EQ(0, WriteText(shape, o, "SHAPE_T", &out));
    // The same first node after a second call means the tree was reused and not rebuilt.
    EXPECT_EQ(first, a->m_root.GetFirstChild());
    EXPECT_EQ(ADP_ROOT_OBJECT, a->m_pseudoRoot.nSqltCode);
    // Equal contents at another address: built again.
    Chain same;
    ShapeChain(same);
    ASSERT_EQ(0, WriteText(same, o, "SHAPE_T", &out));
    EXPECT_EQ(same.Head(), a->m_root.GetFirstChild()->GetData().m_pDef);

    // Three items give three item nodes under the collection.
    SetPresent(o, "PTS");
    void* p = New("POINT_T");
    void* pind = nullptr;
    OCIObjectGetInd(env, err, p, &pind);
    // The one instance is changed and appended again, and each append keeps a copy of the X it had
    // then. Y is never set, so it stays null and leaves an empty field, as in [1|].
    for (const char* x : {"1", "2", "3"}) {
        SetNum(p, "X", x);
        OCICollAppend(env, err, p, pind, Coll(o, "PTS"));
    }
    ASSERT_EQ(0, WriteText(same, o, "SHAPE_T", &out));
    EXPECT_EQ("1||[[1|]|[2|]|[3|]]", out);
    CAdpElement* pts = a->m_root.GetFirstChild()->GetNextSibling()->GetNextSibling();
    EXPECT_EQ(3u, pts->GetChildCount());

    // A chain that starts with an item is a collection value.
    Chain coll;
    coll.Item(SQLT_NTY, "POINT_T");
    coll.Number("X");
    coll.Number("Y");
    coll.End();
    coll.End();
    // As the whole value the collection has no brackets of its own: [1|]|[2|]|[3|], where as an
    // attribute above it stood inside another pair.
    ASSERT_EQ(0, WriteText(coll, Coll(o, "PTS"), "PTLIST_T", &out));
    EXPECT_EQ("[1|]|[2|]|[3|]", out);
    EXPECT_EQ(ADP_ROOT_COLLECTION, a->m_pseudoRoot.nSqltCode);
}

TEST_F(AdpEntry, LobsWrittenInTheSecondPass) {
    struct Case {
        const char* what;
        // In these texts a CLOB is escaped: hello!|world stands for hello|world. A BLOB is
        // preceded by its byte count and taken raw, so in 3|a|b the last three bytes are the data,
        // delimiter included.
        std::vector<const char*> pages;
        int pending;
        const char* doc;
        const char* bin;
        // The expected writes, CLOB first. Text is written in runs that end at an escape or a page
        // break: ab, cd, |ef and gh make four pieces, marked first, next, next and last. A run
        // that stands alone is a single piece.
        std::vector<ub1> pieces;
    } cases[] = {
        {"one page", {"1|hello!|world|3|a|b"}, 1, "hello|world", "a|b",
         {OCI_FIRST_PIECE, OCI_LAST_PIECE, OCI_ONE_PIECE}},
        {"single block", {"2|plain|0|"}, 1, "plain", "", {OCI_ONE_PIECE}},
        {"pages with an escape split", {"3|ab", "cd!", "|ef", "gh|", "2|", "xy"}, 1, "abcd|efgh", "xy",
         {OCI_FIRST_PIECE, OCI_NEXT_PIECE, OCI_NEXT_PIECE, OCI_LAST_PIECE, OCI_ONE_PIECE}},
        {"nulls", {"4|||"}, 0, "", "", {}},
    };
    for (const Case& k : cases) {
        CVpiStream s;
        Fill(s, k.pages);
        void* inst = nullptr;
        // Starts at a value that is neither 0 nor 1, so a result that was never set shows up.
        int pending = -1;
        ASSERT_EQ(0, ReadStream(lob, s, "LOBREC_T", &inst, &pending)) << k.what;
        EXPECT_EQ(k.pending, pending) << k.what;
        // The second pass goes back into the stream for the LOB data and must leave the position
        // where the first pass ended.
        int64_t end = s.Tell();
        // The caller stores the new instance, then has the LOBs written.
        ASSERT_EQ(OCI_SUCCESS, quorociStoreRow(env, kSelect, inst));
        // Marks the writes of the earlier cases, which Pieces would return as well; they are cut
        // off below.
        ub4 writes = quorociLobWriteCount(env);
        // No stream is passed in: the data comes from the one used in ReadStream, so s must still
        // exist and be unchanged here.
        ASSERT_EQ(0, adpWriteLobs(ctx, trace.get(), kSelect)) << k.what;
        EXPECT_EQ(end, s.Tell()) << k.what;
        void* row = quorociStoredRow(env, kSelect);
        EXPECT_EQ(k.doc, Lob(row, "DOC")) << k.what;
        EXPECT_EQ(k.bin, Lob(row, "BIN")) << k.what;
        std::vector<ub1> pieces = Pieces();
        pieces.erase(pieces.begin(), pieces.begin() + writes);
        EXPECT_EQ(k.pieces, pieces) << k.what;
    }
    std::string t = TraceText();
    EXPECT_NE(std::string::npos, t.find("Processing LOB field - second pass..."));
    // The 9 is the unescaped length of abcd|efgh; the escape character doesn't count.
    EXPECT_NE(std::string::npos, t.find("LOB: size 9"));
    EXPECT_NE(std::string::npos, t.find("LOB: NULL"));
}

TEST_F(AdpEntry, LobPassFailures) {
    CVpiStream s;
    Fill(s, {"1|hello world|3|abc"});
    void* inst = nullptr;
    ASSERT_EQ(0, ReadStream(lob, s, "LOBREC_T", &inst, nullptr));
    ASSERT_EQ(OCI_SUCCESS, quorociStoreRow(env, kSelect, inst));
    // Counts from before the failures. Later the growth of both must be equal, which shows that
    // the error paths give their handles back too.
    ub4 allocs = quorociCallCount(env, "OCIHandleAlloc"), frees = quorociCallCount(env, "OCIHandleFree");
    // A refused piece is the client's failure.
    sb4 code = 22990;
    quorociInjectFailure(env, "OCILobWrite", 0, OCI_ERROR, 1, &code, nullptr);
    EXPECT_EQ(ADP_ERR_OCI, adpWriteLobs(ctx, trace.get(), kSelect));
    EXPECT_NE(std::string::npos, TraceText().find("returned by OCILobWrite"));
    // An unknown statement.
    EXPECT_EQ(ADP_ERR_OCI, adpWriteLobs(ctx, nullptr, "select nothing"));
    // Every statement handle was freed again.
    EXPECT_EQ(quorociCallCount(env, "OCIHandleAlloc") - allocs, quorociCallCount(env, "OCIHandleFree") - frees);
    // The stream no longer holds the whole value.
    s.SetSize(8);
    EXPECT_EQ(ADP_ERR_LOB_END, adpWriteLobs(ctx, nullptr, kSelect));
    // After an object-to-text call there is no text of a new value to take
    // the LOBs from.
    std::string out;
    // This call succeeds but drops what the last read had left for the second pass, so the next
    // adpWriteLobs is refused although the row is still stored.
    ASSERT_EQ(0, WriteText(lob, inst, "LOBREC_T", &out));
    EXPECT_EQ(ADP_ERR_NULL, adpWriteLobs(ctx, nullptr, kSelect));
}

TEST_F(AdpEntry, LobsInsideCollectionItems) {
    Chain docs;
    docs.Number("ID");
    docs.Coll("DOCS", "CLOBLIST_T");
    docs.Item(SQLT_CLOB);
    docs.End();
    docs.End();
    CVpiStream s;
    // ID is 7 and the list has three items: ab, cd|e with its delimiter escaped, and an empty one
    // after the last delimiter, which reads back as an empty string.
    Fill(s, {"7|[ab|cd!|e|]"});
    void* inst = nullptr;
    int pending = 0;
    ASSERT_EQ(0, ReadStream(docs, s, "DOCS_T", &inst, &pending));
    EXPECT_EQ(1, pending);
    ASSERT_EQ(OCI_SUCCESS, quorociStoreRow(env, kSelect, inst));
    ASSERT_EQ(0, adpWriteLobs(ctx, nullptr, kSelect));
    EXPECT_EQ((std::vector<std::string>{"ab", "cd|e", ""}), LobItems(Coll(quorociStoredRow(env, kSelect), "DOCS")));

    // A collection of LOBs as the whole value.
    Chain whole;
    whole.Item(SQLT_CLOB);
    whole.End();
    CVpiStream w;
    // A doubled escape stands for the character itself, so the first item is x!y.
    Fill(w, {"x!!y|z"});
    void* coll = nullptr;
    ASSERT_EQ(0, ReadStream(whole, w, "CLOBLIST_T", &coll, &pending));
    EXPECT_EQ(1, pending);
    ASSERT_EQ(OCI_SUCCESS, quorociStoreRow(env, "select docs", coll));
    ASSERT_EQ(0, adpWriteLobs(ctx, nullptr, "select docs"));
    EXPECT_EQ((std::vector<std::string>{"x!y", "z"}),
              LobItems(static_cast<OCIColl*>(quorociStoredRow(env, "select docs"))));
    // The context still keeps its own collection for the next value.
    void* again = nullptr;
    CVpiStream w2;
    Fill(w2, {"q"});
    ASSERT_EQ(0, ReadStream(whole, w2, "CLOBLIST_T", &again, nullptr));
    // Unlike an object, a collection read as the whole value is the context's own instance and is
    // used again. What coll pointed to now holds the new value, so a caller has to store it before
    // the next read.
    EXPECT_EQ(coll, again);
}

}  // namespace
