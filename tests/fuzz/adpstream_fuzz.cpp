// The Oracle object adapter's text-stream reader: the input is the
// delimited text of one value, read into a new object of one of a set of
// types (scalars of every kind, nested objects, collections, LOBs), from a
// buffer or from a stream of pages, with the default or configured special
// strings.  A value with LOBs is stored and has its LOBs written from the
// text, as a caller would.
//   byte 0: bits 0-3 the type, bit 4 configured special strings, bit 5 a
//           stream of pages; byte 1: the page size; the rest is the text.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "adpchain.h"
#include "quoradp.h"
#include "quoroci.h"
#include "quorocistore.h"
#include "vpistream.h"

namespace {

// The attribute tables give name, kind and, for a nested object or collection, the type it is made
// of. Their lengths are repeated as literal counts in defineTypes, so an attribute added here
// needs its count raised there too.
const QUOROCI_ATTR kPoint[] = {{"X", SQLT_NUM, nullptr}, {"Y", SQLT_NUM, nullptr}};
const QUOROCI_ATTR kRec[] = {
    {"ID", SQLT_NUM, nullptr}, {"NAME", SQLT_CHR, nullptr}, {"AMT", SQLT_NUM, nullptr}, {"PT", SQLT_NTY, "POINT_T"}};
const QUOROCI_ATTR kHolder[] = {{"ID", SQLT_NUM, nullptr}, {"NUMS", SQLT_NCO, "NUMLIST_T"}, {"PTS", SQLT_NCO, "PTLIST_T"}};
const QUOROCI_ATTR kBin[] = {{"R", SQLT_BIN, nullptr}, {"N", SQLT_NUM, nullptr}, {"T", SQLT_CHR, nullptr}};
const QUOROCI_ATTR kTimes[] = {{"D", SQLT_DAT, nullptr},
                               {"TS", SQLT_TIMESTAMP, nullptr},
                               {"TZ", SQLT_TIMESTAMP_TZ, nullptr},
                               {"YM", SQLT_INTERVAL_YM, nullptr},
                               {"DS", SQLT_INTERVAL_DS, nullptr}};
const QUOROCI_ATTR kOne[] = {{"V", SQLT_NUM, nullptr}};
const QUOROCI_ATTR kLobRec[] = {{"ID", SQLT_NUM, nullptr}, {"DOC", SQLT_CLOB, nullptr}, {"BIN", SQLT_BLOB, nullptr}};
const QUOROCI_ATTR kDocs[] = {{"ID", SQLT_NUM, nullptr}, {"DOCS", SQLT_NCO, "CLOBLIST_T"}};
// One text serves both the stored row and the LOB writing that follows it, so the two calls name
// the same select.
const char kSelect[] = "select value(t) from fuzz t";

// Adds the columns of a POINT_T and closes that object. The caller opens it first, with Object or
// Item, and still has to close its own level afterwards.
void point(Chain& c) {
  c.Number("X");
  c.Number("Y");
  c.End();
}

// One case: a type name that defineTypes must know, and the function that builds the matching
// column chain, with its columns in attribute order.
struct Value {
  const char* type;
  void (*build)(Chain&);
};

const Value kValues[] = {
    {"REC_T",
     [](Chain& c) {
       c.Number("ID");
       c.Text("NAME");
       c.Number("AMT", 5, 2);
       c.Object("PT", "POINT_T");
       point(c);
       c.End();
     }},
    {"HOLDER_T",
     [](Chain& c) {
       c.Number("ID");
       c.Coll("NUMS", "NUMLIST_T");
       c.Item(SQLT_NUM);
       c.End();
       c.Coll("PTS", "PTLIST_T");
       c.Item(SQLT_NTY, "POINT_T");
       point(c);
       // Closes PTS; point() has already closed the element, and the next End closes the HOLDER_T
       // itself.
       c.End();
       c.End();
     }},
    {"BIN_T",
     [](Chain& c) {
       c.Add("R", SQLT_BIN);
       c.Number("N");
       c.Text("T");
       c.End();
     }},
    {"TIMES_T",
     [](Chain& c) {
       c.Date("D");
       Column_Def* ts = c.Add("TS", SQLT_TIMESTAMP);
       ts->nTextLength = 40;
       ts->nScale = 3;
       c.Add("TZ", SQLT_TIMESTAMP_TZ)->nTextLength = 60;
       Column_Def* ym = c.Add("YM", SQLT_INTERVAL_YM);
       ym->nTextLength = 20;
       ym->nPrecision = 2;
       Column_Def* ds = c.Add("DS", SQLT_INTERVAL_DS);
       ds->nTextLength = 30;
       ds->nPrecision = 3;
       c.End();
     }},
    {"TIMES_T",  // a DATE as a short text
     [](Chain& c) {
       // Only D gets a column here, although TIMES_T has five attributes, so the chain covers just
       // part of the object.
       Column_Def* d = c.Date("D");
       d->nExtType = 5;
       d->nTextLength = 20;
       d->nBinLength = 9;
       c.End();
     }},
    {"ONE_T",  // a NUMBER without precision
     [](Chain& c) {
       c.Number("V", 0, -127);
       c.End();
     }},
    {"ONE_T",  // a NUMBER as an 8-byte float
     [](Chain& c) {
       c.Number("V", 0, 0, 4, 8);
       c.End();
     }},
    {"TEXTLIST_T",
     [](Chain& c) {
       // The value is itself a collection, so its chain starts with the element and no Coll comes
       // before it; the single End closes the list.
       c.Item(SQLT_CHR);
       c.End();
     }},
    {"PTLIST_T",
     [](Chain& c) {
       c.Item(SQLT_NTY, "POINT_T");
       point(c);
       c.End();
     }},
    {"LOBREC_T",
     [](Chain& c) {
       c.Number("ID");
       c.Add("DOC", SQLT_CLOB);
       c.Add("BIN", SQLT_BLOB);
       c.End();
     }},
    {"DOCS_T",
     [](Chain& c) {
       c.Number("ID");
       // LOBs inside a collection, unlike LOBREC_T, where each LOB is a direct attribute of the
       // row.
       c.Coll("DOCS", "CLOBLIST_T");
       c.Item(SQLT_CLOB);
       c.End();
       c.End();
     }},
};
constexpr size_t kValueCount = sizeof kValues / sizeof kValues[0];

// Element and nested types are defined ahead of the types that name them, such as POINT_T before
// REC_T and PTLIST_T, and CLOBLIST_T before DOCS_T.
void defineTypes(OCIEnv* env) {
  quorociDefineObjectType(env, nullptr, "POINT_T", kPoint, 2);
  quorociDefineObjectType(env, nullptr, "REC_T", kRec, 4);
  quorociDefineCollectionType(env, nullptr, "NUMLIST_T", SQLT_NUM, nullptr);
  quorociDefineCollectionType(env, nullptr, "TEXTLIST_T", SQLT_CHR, nullptr);
  quorociDefineCollectionType(env, nullptr, "PTLIST_T", SQLT_NTY, "POINT_T");
  quorociDefineObjectType(env, nullptr, "HOLDER_T", kHolder, 3);
  quorociDefineObjectType(env, nullptr, "BIN_T", kBin, 3);
  quorociDefineObjectType(env, nullptr, "TIMES_T", kTimes, 5);
  quorociDefineObjectType(env, nullptr, "ONE_T", kOne, 1);
  quorociDefineObjectType(env, nullptr, "LOBREC_T", kLobRec, 3);
  quorociDefineCollectionType(env, nullptr, "CLOBLIST_T", SQLT_CLOB, nullptr);
  quorociDefineObjectType(env, nullptr, "DOCS_T", kDocs, 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Four bits give 0 to 15 but there are 11 cases, so 11 to 15 wrap to the first five. A first
  // byte of 0x3D picks 13 % 11 = 2, BIN_T, with special strings and pages both on.
  const Value& value = kValues[(data[0] & 0x0F) % kValueCount];
  const bool special = (data[0] & 0x10) != 0;
  const bool paged = (data[0] & 0x20) != 0;
  // Pages hold 1 to 16 bytes, so that even short texts are cut inside values and delimiters; a
  // byte of 35 gives 35 % 16 + 1 = 4.
  const size_t pageSize = data[1] % 16 + 1;
  // The text has no terminating zero, so its length must go along with it.
  const char* text = reinterpret_cast<const char*>(data + 2);
  const size_t length = size - 2;

  OCIEnv* env = nullptr;
  OCIError* err = nullptr;
  OCISvcCtx* svc = nullptr;
  // Each input gets its own environment, freed at the end, so types and rows are set up afresh for
  // every run.
  if (OCIEnvCreate(&env, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr) != OCI_SUCCESS) abort();
  OCIHandleAlloc(env, reinterpret_cast<void**>(&err), OCI_HTYPE_ERROR, 0, nullptr);
  OCIHandleAlloc(env, reinterpret_cast<void**>(&svc), OCI_HTYPE_SVCCTX, 0, nullptr);
  defineTypes(env);
  OCIType* type = nullptr;
  OCITypeByName(env, err, svc, nullptr, 0, reinterpret_cast<const OraText*>(value.type),
                static_cast<ub4>(strlen(value.type)), nullptr, 0, OCI_DURATION_DEFAULT, OCI_TYPEGET_HEADER, &type);

  DB_SPECIAL_STRINGS ss;
  // The lengths are digits in text form and are copied without a terminator; the zero fill
  // supplies the bytes after them. They must agree with the strings below: 2 for "::" and 1 for
  // the newline.
  memset(&ss, 0, sizeof ss);
  memcpy(ss.szDelimiterLen, "2", 1);
  memcpy(ss.szTerminatorLen, "1", 1);
  memcpy(ss.szDelimiter, "::", 2);
  memcpy(ss.szTerminator, "\n", 1);
  ss.cRelease = '\\';
  QUORADP* ctx = nullptr;
  if (adpCreateContext(&ctx, nullptr, special ? &ss : nullptr) != 0) abort();

  Chain chain;
  value.build(chain);
  void* instance = nullptr;
  short* indicator = nullptr;
  short nullInd = 0;
  int pending = 0;
  int rc;
  CVpiStream stream;
  if (paged) {
    // Ten bytes with a page size of 4 become pages of 4, 4 and 2. An empty text writes no page at
    // all, which leaves the stream empty.
    for (size_t at = 0; at < length; at += pageSize) {
      const size_t n = length - at < pageSize ? length - at : pageSize;
      CVpiStreamPage* page = stream.NewPage(n);
      memcpy(page->GetData(), text + at, n);
      stream.WritePage(page, -1);
    }
    // Writing leaves the stream at its end, so it is rewound for the reader to start at the first
    // byte.
    stream.Seek(0, 0);
    rc = adpProcessStream(ctx, nullptr, &stream, chain.HeadRef(), env, err, svc, &instance, &indicator, &nullInd, type,
                          &pending);
  } else {
    const char* at = text;
    rc = adpProcessBuffer(ctx, nullptr, &at, length, chain.HeadRef(), env, err, svc, &instance, &indicator, &nullInd,
                          type, &pending);
    // The reader moves the pointer on as it consumes text. Whether it succeeds or fails, the
    // pointer must stay within the text; one past the last byte is allowed, as everything may have
    // been read.
    if (at < text || at > text + length) abort();
  }
  // LOBs are written only after a successful read that reports them pending and once the row is
  // stored, since the select has to find that row. The result of the writing is not checked, as
  // arbitrary text may well be refused.
  if (rc == 0 && pending == 1 && instance != nullptr && quorociStoreRow(env, kSelect, instance) == OCI_SUCCESS)
    adpWriteLobs(ctx, nullptr, kSelect);

  adpDestroyContext(ctx, nullptr);
  // In OCI, freeing the environment handle also frees the error and service handles allocated
  // under it. The adapter context, which worked with them, goes first.
  OCIHandleFree(env, OCI_HTYPE_ENV);
  return 0;
}
