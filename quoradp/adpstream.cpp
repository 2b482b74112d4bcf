// adpstream.cpp - the delimited text stream of the adapter: writing and
// reading levels and scalars, escaping with the release string, and the
// splitter of escaped LOB text.
#include "adp.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Being noreturn, it lets a switch case end in Raise without a break; the BFILE and REF cases of
// the writer and the reader rely on that.
[[noreturn]] void Raise(int code, const char* method) { throw CVpiException(code, method, gAdpErrLookup, 3); }

// A DATE of external type 12 and text length 19 is always written with this format. The reader
// also takes the two shorter ISO forms and tells them apart by the length of the text: 10 bytes is
// a day alone, 16 a day with hours and minutes.
const char kDateFmt[] = "YYYY-MM-DD HH24:MI:SS";
const char kDateFmtDay[] = "YYYY-MM-DD";
const char kDateFmtMinute[] = "YYYY-MM-DD HH24:MI";
const char kDateFmtShort[] = "DD-MON-YY";
const char kTsFmt[] = "YYYY-MM-DD HH24:MI:SS";
const char kTsFmtFrac[] = "YYYY-MM-DD HH24:MI:SS.FF";
const char kTsTzFmt[] = "YYYY-MM-DD HH24:MI:SS TZR TZD";
const char kTsTzFmtFrac[] = "YYYY-MM-DD HH24:MI:SS.FF TZR TZD";

// The order matters: _OraNullField indexes its table of trace texts with these values, so the
// kinds from K_TEXT to K_INTERVAL must stay first and in this sequence. A new readable kind needs
// an entry there as well.
enum Kind { K_TEXT, K_NUMBER, K_DATE, K_RAW, K_CLOB, K_BLOB, K_TIMESTAMP, K_INTERVAL, K_BFILE, K_REF, K_OTHER };

// Both directions classify a column through this one function, so a code added here must be
// handled in _OraFieldToStream and in _OraStreamToField. A code not listed becomes K_OTHER, which
// both refuse with ADP_ERR_UNSUPPORTED.
Kind KindOf(int code) {
    switch (code) {
    case 1: case 8: case 94: case 96: return K_TEXT;
    case 2: return K_NUMBER;
    case 12: return K_DATE;
    case 23: case 24: return K_RAW;
    case 112: return K_CLOB;
    case 113: return K_BLOB;
    case 187: case 188: case 232: return K_TIMESTAMP;
    case 189: case 190: return K_INTERVAL;
    case 114: return K_BFILE;
    case 110: return K_REF;
    default: return K_OTHER;
    }
}

const char* ProcessingLine(Kind k) {
    switch (k) {
    case K_TEXT: return "Processing TEXT field...";
    case K_NUMBER: return "Processing NUMBER field...";
    case K_DATE: return "Processing DATE field...";
    case K_RAW: return "Processing RAW field...";
    case K_CLOB: case K_BLOB: return "Processing LOB field...";
    case K_TIMESTAMP: return "Processing TIMESTAMP field...";
    case K_INTERVAL: return "Processing INTERVAL field...";
    case K_BFILE: return "Processing BFILE field...";
    case K_REF: return "Processing REF field...";
    // With nullptr the callers trace the numeric type code instead of a name.
    default: return nullptr;
    }
}

// "FM" and nines from precision and scale.
std::string NumberOutputFormat(int p, int s) {
    // With precision 10 and scale 2 the result is FM99999999.99, and with precision 5 and scale 0
    // it is FM99999. A scale above the precision leaves no integer digits: 3 and 5 give FM.99999.
    // A negative scale down to -84 widens the integer part: 5 and -2 give seven nines.
    std::string f = "FM";
    if (p != 0 && s == 0) {
        f.append(static_cast<size_t>(p > 0 ? p : 0), '9');
    } else if (s < -84) {
        // A scale below -84 is not used as a count of digits; the format gets a fixed width of 28
        // nines before the point and 29 after it.
        f.append(28, '9');
        f += '.';
        f.append(29, '9');
    } else {
        if (p - s > 0) f.append(static_cast<size_t>(p - s), '9');
        if (s > 0) {
            f += '.';
            f.append(static_cast<size_t>(s), '9');
        }
    }
    return f;
}

// Writer and reader both choose their format here, so text written for a column can be parsed
// again with the same mask. Only code 188 gets the time zone parts, and any nonzero scale adds the
// fraction.
void TimestampFormat(int code, int scale, const char** fmt) {
    if (code == 188) *fmt = scale ? kTsTzFmtFrac : kTsTzFmt;
    else *fmt = scale ? kTsFmtFrac : kTsFmt;
}

}  // namespace

// Returns the byte length of the special that starts at p, or 0 if none does. A special of several
// bytes counts only when it is there in full within avail. The first match wins, in the order
// group start, group end, delimiter, release, terminator.
size_t CAdp::_SpecialAt(const unsigned char* p, size_t avail) const {
    if (avail >= 1 && p[0] == ADP_GROUP_START[0]) return 1;
    if (avail >= 1 && p[0] == ADP_GROUP_END[0]) return 1;
    if (avail >= m_nDelimiterLen && memcmp(p, m_szDelimiter, m_nDelimiterLen) == 0) return m_nDelimiterLen;
    if (avail >= m_nReleaseLen && memcmp(p, m_szRelease, m_nReleaseLen) == 0) return m_nReleaseLen;
    if (avail >= m_nTerminatorLen && memcmp(p, m_szTerminator, m_nTerminatorLen) == 0) return m_nTerminatorLen;
    return 0;
}

// ---- writing ----

void CAdp::_WriteStream(CAdpElement* node, int null) {
    // Walks the children of one level in order. With null set, the recursion writes no bytes at
    // all, neither for scalars nor for groups or delimiters, so a null object leaves nothing
    // between the delimiters of its own level.
    CVpiTraceFunc tf("CAdp::_WriteStream", -2, m_pTrace);
    for (CAdpElement* c = node->GetFirstChild(); c; c = c->GetNextSibling()) {
        CAdpElementData& e = c->GetData();
        if (_IsObjectDef(e.m_pDef)) {
            if (null || e.Indicator() == OCI_IND_NULL) {
                _WriteStream(c, 1);
            } else {
                m_pStream->Write(ADP_GROUP_START, 1);
                _WriteStream(c, 0);
                m_pStream->Write(ADP_GROUP_END, 1);
            }
        } else if (!null) {
            _OraFieldToStream(c);
        }
        // The delimiter stands between siblings and not after the last one. It is written for null
        // siblings too, because the reader finds fields by position: with * as the delimiter, the
        // values a, null, b give a**b.
        if (!null && c->GetNextSibling()) m_pStream->Write(m_szDelimiter, m_nDelimiterLen);
    }
    tf.Success();
}

// Writes a value either escaped or with a count in front. The result is the number of data bytes,
// including inserted release strings when escaping; the count and its separator are not part of
// it.
size_t CAdp::_WriteStringAddRelease(const void* data, size_t length, int escape) {
    const unsigned char* d = static_cast<const unsigned char*>(data);
    if (!escape) {
        // Count, the separator, then the bytes as they are.
        char count[24];
        // Binary data is found again by its count, so its bytes need no escaping. A value of
        // length 0 still writes "0" and the separator, which keeps it apart from the null marker,
        // a separator with no count before it.
        int n = snprintf(count, sizeof count, "%lu", static_cast<unsigned long>(length));
        m_pStream->Write(count, static_cast<size_t>(n));
        m_pStream->Write(m_szDelimiter, m_nDelimiterLen);
        if (length) m_pStream->Write(d, length);
        return length;
    }
    // The variable run marks the first byte not yet written. With * as the delimiter and ? as the
    // release string, A*B stops at i = 1: A and ? go out, run becomes 1 and i becomes 2. The rest,
    // *B, follows after the loop, so the stream holds A?*B and the result is 4.
    size_t run = 0, inserted = 0, i = 0;
    while (i < length) {
        size_t sp = _SpecialAt(d + i, length - i);
        if (!sp) {
            ++i;
            continue;
        }
        if (i > run) m_pStream->Write(d + run, i - run);
        m_pStream->Write(m_szRelease, m_nReleaseLen);
        inserted += m_nReleaseLen;
        // The special itself opens the next run, so it is written right behind its release string.
        // Stepping i over all of it keeps a special of several bytes from being escaped a second
        // time from its middle.
        run = i;
        i += sp;  // past the whole special
    }
    if (length > run) m_pStream->Write(d + run, length - run);
    return length + inserted;
}

void CAdp::_OraFieldToStream(CAdpElement* node) {
    CVpiTraceFunc tf("CAdp::_OraFieldToStream", -2, m_pTrace);
    CAdpElementData& e = node->GetData();
    const Column_Def* d = e.m_pDef;
    int code = d->nSqltCode;
    Kind k = KindOf(code);
    if (const char* line = ProcessingLine(k)) m_pTrace->Printf(2, "%s", line);
    else m_pTrace->Printf(2, "Processing '%d' field...", code);
    // A field without a value buffer counts as null, whatever its indicator says.
    bool null = e.Indicator() == OCI_IND_NULL || !e.m_pValue;
    switch (k) {
    case K_TEXT: {
        if (null) {
            m_pTrace->Printf(2, "TEXT: NULL");
            break;
        }
        // Strings, RAWs, LOB locators, date-times and intervals are held through a pointer to
        // their OCI handle, hence the extra dereference; NUMBER and DATE values lie directly at
        // m_pValue.
        OCIString* s = *static_cast<OCIString**>(e.m_pValue);
        size_t n = s ? OCIStringSize(m_pEnv, s) : 0;
        size_t w = _WriteStringAddRelease(s ? OCIStringPtr(m_pEnv, s) : nullptr, n, 1);
        m_pTrace->Printf(2, "TEXT: size = %d", static_cast<int>(w));
        break;
    }
    case K_NUMBER: {
        // The external type is checked before the null test, so an unsupported column fails even
        // when its value is null. The DATE case below keeps the same order.
        if (d->nExtType != 5 && d->nExtType != 4) {
            m_pTrace->Printf(2, "*ERROR: NUMBER type %d not supported", d->nExtType);
            Raise(ADP_ERR_UNSUPPORTED, "CAdp::_OraFieldToStream");
        }
        if (null) {
            m_pTrace->Printf(2, "NUMBER: NULL");
            break;
        }
        const OCINumber* num = static_cast<const OCINumber*>(e.m_pValue);
        if (d->nExtType == 5) {
            std::string fmt = NumberOutputFormat(d->nPrecision, d->nScale);
            // The FM prefix produces no output, so a page of the format's length plus one has room
            // for a sign: FM999.99 asks for 9 bytes, while -999.99 needs 7. The call replaces size
            // with the length it produced, and only that much is written.
            CVpiStreamPage* page = m_pStream->NewPage(fmt.size() + 1);
            ub4 size = static_cast<ub4>(fmt.size() + 1);
            _OraCheck(OCINumberToText(m_pErr, num, reinterpret_cast<const OraText*>(fmt.data()),
                                      static_cast<ub4>(fmt.size()), nullptr, 0, &size, page->GetData()),
                      "OCINumberToText", "CAdp::_OraFieldToStream");
            m_pStream->WritePage(page, size);
            m_pTrace->Printf(2, "NUMBER->TEXT: precision %d, scale %d, format \"%s\", size = %d", d->nPrecision,
                             d->nScale, fmt.c_str(), static_cast<int>(size));
        } else {
            // The length is both the page size and the width of the real handed to OCI, so it must
            // be positive. The bytes go out unescaped and without a count; the reader takes the
            // same nBinLength bytes back.
            if (d->nBinLength <= 0) Raise(ADP_ERR_UNSUPPORTED, "CAdp::_OraFieldToStream");
            CVpiStreamPage* page = m_pStream->NewPage(static_cast<size_t>(d->nBinLength));
            _OraCheck(OCINumberToReal(m_pErr, num, static_cast<uword>(d->nBinLength), page->GetData()),
                      "OCINumberToReal", "CAdp::_OraFieldToStream");
            m_pStream->WritePage(page, d->nBinLength);
            m_pTrace->Printf(2, "NUMBER->REAL: size = %d", d->nBinLength);
        }
        break;
    }
    case K_DATE: {
        const char* fmt = nullptr;
        if (d->nExtType == 12 && d->nTextLength == 19) fmt = kDateFmt;
        else if (d->nExtType == 5 && d->nTextLength == 20) fmt = kDateFmtShort;
        if (!fmt) {
            m_pTrace->Printf(2, "*ERROR: DATE type %d, size %d, not supported", d->nExtType, d->nTextLength);
            Raise(ADP_ERR_UNSUPPORTED, "CAdp::_OraFieldToStream");
        }
        if (null) {
            m_pTrace->Printf(2, "DATE: NULL");
            break;
        }
        CVpiStreamPage* page = m_pStream->NewPage(static_cast<size_t>(d->nTextLength));
        ub4 size = static_cast<ub4>(d->nTextLength);
        _OraCheck(OCIDateToText(m_pErr, static_cast<const OCIDate*>(e.m_pValue), reinterpret_cast<const OraText*>(fmt),
                                static_cast<ub1>(strlen(fmt)), nullptr, 0, &size, page->GetData()),
                  "OCIDateToText", "CAdp::_OraFieldToStream");
        m_pStream->WritePage(page, size);
        m_pTrace->Printf(2, "DATE: format %s, size %d", fmt, static_cast<int>(size));
        break;
    }
    case K_RAW: {
        if (null) {
            // With no count in front of it, the separator makes _ReadElementSize return 0, and
            // _OraNullField then consumes it. The delimiter to the next sibling is written
            // separately by _WriteStream.
            m_pStream->Write(m_szDelimiter, m_nDelimiterLen);  // the null marker
            m_pTrace->Printf(2, "RAW: NULL");
            break;
        }
        OCIRaw* r = *static_cast<OCIRaw**>(e.m_pValue);
        size_t n = r ? OCIRawSize(m_pEnv, r) : 0;
        _WriteStringAddRelease(r ? OCIRawPtr(m_pEnv, r) : nullptr, n, 0);
        m_pTrace->Printf(2, "RAW: size %d", static_cast<int>(n));
        break;
    }
    case K_CLOB:
    case K_BLOB: {
        bool clob = k == K_CLOB;
        if (null) {
            if (!clob) m_pStream->Write(m_szDelimiter, m_nDelimiterLen);  // the null marker
            m_pTrace->Printf(2, clob ? "CLOB: NULL" : "LOB: NULL");
            break;
        }
        OCILobLocator* loc = *static_cast<OCILobLocator**>(e.m_pValue);
        ub4 len = 0;
        _OraCheck(OCILobGetLength(m_pSvc, m_pErr, loc, &len), "OCILobGetLength", "CAdp::_OraFieldToStream");
        // OCI reports the length of a CLOB in characters and that of a BLOB in bytes. Four bytes
        // per character leave room for multi-byte client character sets.
        size_t room = clob ? static_cast<size_t>(len) * 4 : static_cast<size_t>(len);
        CVpiArray<unsigned char> buf(room, 1, 0);
        if (room && !buf.GetPtr()) Raise(ADP_ERR_MEMORY, "CAdp::_OraFieldToStream");
        ub4 amount = len;
        // An empty LOB is not read, and amount stays 0. An empty CLOB then adds nothing to the
        // stream, just like a null one, while an empty BLOB writes a count of 0 and the separator.
        if (len) {
            _OraCheck(OCILobRead(m_pSvc, m_pErr, loc, &amount, 1, buf.GetPtr(), static_cast<ub4>(room), nullptr,
                                 nullptr, 0, SQLCS_IMPLICIT),
                      "OCILobRead", "CAdp::_OraFieldToStream");
        }
        // CLOB text is escaped because the reader looks for its end by scanning; BLOB bytes go
        // behind a count.
        size_t w = _WriteStringAddRelease(buf.GetPtr(), amount, clob ? 1 : 0);
        if (clob) m_pTrace->Printf(2, "CLOB: size %d", static_cast<int>(w));
        else m_pTrace->Printf(2, "LOB: size %d", static_cast<int>(w));
        break;
    }
    case K_TIMESTAMP: {
        if (null) {
            m_pTrace->Printf(2, "TIMESTAMP: NULL");
            break;
        }
        const char* fmt = nullptr;
        TimestampFormat(code, d->nScale, &fmt);
        CVpiStreamPage* page = m_pStream->NewPage(static_cast<size_t>(d->nTextLength > 0 ? d->nTextLength : 0));
        ub4 size = static_cast<ub4>(d->nTextLength > 0 ? d->nTextLength : 0);
        _OraCheck(OCIDateTimeToText(m_pEnv, m_pErr, *static_cast<OCIDateTime**>(e.m_pValue),
                                    reinterpret_cast<const OraText*>(fmt), static_cast<ub1>(strlen(fmt)),
                                    static_cast<ub1>(d->nScale), nullptr, 0, &size, page->GetData()),
                  "OCIDateTimeToText", "CAdp::_OraFieldToStream");
        m_pStream->WritePage(page, size);
        m_pTrace->Printf(2, "TIMESTAMP: format %s, size %d", fmt, static_cast<int>(size));
        break;
    }
    case K_INTERVAL: {
        if (null) {
            m_pTrace->Printf(2, "INTERVAL: NULL");
            break;
        }
        size_t room = static_cast<size_t>(d->nTextLength > 0 ? d->nTextLength : 0);
        CVpiStreamPage* page = m_pStream->NewPage(room);
        size_t size = 0;
        _OraCheck(OCIIntervalToText(m_pEnv, m_pErr, *static_cast<OCIInterval**>(e.m_pValue),
                                    static_cast<ub1>(d->nPrecision), static_cast<ub1>(d->nScale), page->GetData(),
                                    room, &size),
                  "OCIIntervalToText", "CAdp::_OraFieldToStream");
        // OCI sets size to the length of the text, which may be shorter than the room given, so
        // the page is written with size.
        m_pStream->WritePage(page, static_cast<int64_t>(size));
        m_pTrace->Printf(2, "INTERVAL: size %d", static_cast<int>(size));
        break;
    }
    case K_BFILE:
        m_pTrace->Printf(2, "*ERR: BFILE type not supported");
        Raise(ADP_ERR_UNSUPPORTED, "CAdp::_OraFieldToStream");
    case K_REF:
        m_pTrace->Printf(2, "*ERR: REF type not supported");
        Raise(ADP_ERR_UNSUPPORTED, "CAdp::_OraFieldToStream");
    default:
        m_pTrace->Printf(2, "*ERR: '%d' type not supported", code);
        Raise(ADP_ERR_UNSUPPORTED, "CAdp::_OraFieldToStream");
    }
    tf.Success();
}

// ---- reading ----

int64_t CAdp::_ReadElementSize() {
    // Measures the element at the current position without consuming it: every return and the
    // raise below leave the stream where it was. The length is the raw one, release strings
    // included, so a text reader must strip them afterwards.
    CVpiTraceFunc tf("CAdp::_ReadElementSize", -2, m_pTrace);
    const int64_t p = m_pStream->Tell();
    const int64_t size = m_pStream->GetSize();
    int idx = -1;
    int64_t len = m_pStream->GetDelimitedLength(m_stopA, m_lenA, &idx);
    // No stop string ahead means that the element reaches to the end of the stream.
    if (len < 0) {
        len = size - p;
        idx = -1;
    }
    // Index 0 of m_stopA is the release string; any other stop ends the element. For A?*B* with ?
    // as release and * as delimiter, len starts at 1, then grows by 1 for the release, 1 for the
    // escaped * and 1 for B. The next stop is a plain delimiter, so the result is 4.
    while (idx == 0) {
        // A release string must be followed by a special at once.
        m_pStream->Seek(p + len + static_cast<int64_t>(m_nReleaseLen), 0);
        int sp = -1;
        int64_t at = m_pStream->GetDelimitedLength(m_stopB, m_lenB, &sp);
        // The distance must be exactly 0: a release string followed by ordinary data, or by
        // nothing, is a format error and not a literal character.
        if (at != 0 || sp < 0) {
            m_pTrace->Printf("*ERR: at offset %d", static_cast<int>(p + len));
            m_pStream->Seek(p, 0);
            Raise(ADP_ERR_RELEASE_POS, "CAdp::_ReadElementSize");
        }
        const int64_t c = static_cast<int64_t>(m_lenB[sp]);
        m_pStream->Seek(p + len + static_cast<int64_t>(m_nReleaseLen) + c, 0);
        int next = -1;
        int64_t more = m_pStream->GetDelimitedLength(m_stopA, m_lenA, &next);
        if (more < 0) {
            more = size - m_pStream->Tell();
            next = -1;
        }
        // The stop after an escaped special may be another release string, in which case next is 0
        // and the loop goes round again from the new len.
        len += static_cast<int64_t>(m_nReleaseLen) + c + more;
        idx = next;
    }
    m_pStream->Seek(p, 0);
    tf.Success();
    return len;
}

// Works in place and returns the shorter length; no terminator is added. A?*B of length 4 becomes
// A*B with length 3.
size_t CAdp::_RemoveReleaseChars(char* data, size_t length) {
    size_t i = 0;
    while (i < length) {
        void* r = vpi_memnstr(data + i, length - i, m_szRelease, m_nReleaseLen);
        if (!r) break;
        size_t pos = static_cast<size_t>(static_cast<char*>(r) - data);
        _vpibdel(data, length, pos, m_nReleaseLen);
        length -= m_nReleaseLen;
        // The escaped special stays as data.
        size_t sp = _SpecialAt(reinterpret_cast<const unsigned char*>(data + pos), length - pos);
        i = pos + (sp ? sp : 1);
    }
    return length;
}

void CAdp::_ReadStream(CAdpElement* node) {
    CVpiTraceFunc tf("CAdp::_ReadStream", -2, m_pTrace);
    // The children of a level are built from the definitions only when the level is first read. If
    // there are none even then, nothing is consumed.
    if (!node->GetFirstChild()) {
        Column_Def* d = node->GetData().m_pDef->pNext;
        if (d) _BuildElementTree(node, d);
        if (!node->GetFirstChild()) {
            tf.Success();
            return;
        }
    }
    if (_IsCollValueDef(node->GetData().m_pDef)) {
        // A collection without items: its level is empty.
        unsigned char c = 0;
        // Looks one byte ahead and puts it back, since the group end belongs to the caller, which
        // checks for it after this level returns.
        size_t got = m_pStream->Read(&c, 1);
        if (got) m_pStream->Seek(-1, 1);
        if (!got || c == ADP_GROUP_END[0]) {
            // The child built from the definition is only a pattern for items. Left in place, it
            // would be read and added as an item of a collection that has none.
            _DeleteElementAndAfter(node->GetFirstChild());
            tf.Success();
            return;
        }
    }
    CAdpElement* e = node->GetFirstChild();
    unsigned char delim[ADP_SPECIAL_MAX];
    while (e) {
        CAdpElementData& ed = e->GetData();
        const Column_Def* d = ed.m_pDef;
        bool item = _IsItemDef(d);
        // The value must exist before the item is read, because _OraStreamToField raises
        // ADP_ERR_NULL for an element without one.
        if (item && !ed.m_pValue) {
            _OraCreateObject(e);
            _DevelopOraObjects(e, 0);
        }
        if (_IsObjectDef(d)) {
            unsigned char c = 0;
            size_t got = m_pStream->Read(&c, 1);
            // The group start has been consumed here, the nested call reads the level inside, and
            // the group end is consumed right after it. If something else stands there, that byte
            // is put back before the error is raised.
            if (got && c == ADP_GROUP_START[0]) {
                _ReadStream(e);
                got = m_pStream->Read(&c, 1);
                if (!got || c != ADP_GROUP_END[0]) {
                    if (got) m_pStream->Seek(-1, 1);
                    Raise(ADP_ERR_GROUP, "CAdp::_ReadStream");
                }
                if (!item) _OraSetIndicator(e, node, 1);
            } else {
                // Without a group start the byte belongs to whatever comes next, so it goes back.
                // An item that is not a nested level then becomes a null element; an object that
                // is neither an item nor such a level is passed over, and its indicator is not
                // touched here.
                if (got) m_pStream->Seek(-1, 1);
                bool markNull = false;
                if (d->wFlags & ADP_COL_NESTED_COLL) {
                    bool level = _IsNestedColl(e) || (!item && _IsCollValueDef(d));
                    if (level) {
                        // Read without group marks; what was read is present.
                        _ReadStream(e);
                        if (!item) _OraSetIndicator(e, node, 1);
                    } else if (item && ed.m_pValue) {
                        markNull = true;
                    }
                } else if (item && ed.m_pValue) {
                    markNull = true;
                }
                if (markNull) {
                    // The item goes into the collection as a null element.
                    ed.m_nOwnInd = OCI_IND_NULL;
                    if (ed.m_pInd) *ed.m_pInd = OCI_IND_NULL;
                }
            }
        } else {
            int64_t len;
            // The bytes of a machine real can equal any special, so they are not scanned for
            // release strings. The field is empty at the end of the stream or when a stop other
            // than the release string stands at distance 0; otherwise exactly nBinLength bytes are
            // taken.
            if (KindOf(d->nSqltCode) == K_NUMBER && d->nExtType == 4) {
                // Binary bytes go by their length; an empty element is null.
                int idx = -1;
                int64_t at = m_pStream->IsEnd() ? 0 : m_pStream->GetDelimitedLength(m_stopA, m_lenA, &idx);
                len = (m_pStream->IsEnd() || (at == 0 && idx != 0)) ? 0 : d->nBinLength;
            } else {
                len = _ReadElementSize();
            }
            _OraStreamToField(e, len);
            _OraSetIndicator(e, node, 0);
        }
        if (item) {
            // The order is fixed: the item is added while its value is still held, then released,
            // and only after that is it cloned further down for the next item.
            _OraAddCollItem(e, node);
            // The collection holds a copy: the next item starts afresh.
            _ReleaseElement(e);
        }
        size_t got = m_pStream->Read(delim, m_nDelimiterLen);
        CAdpElement* next = e->GetNextSibling();
        // A delimiter after the last item of a collection announces another one, so the level
        // grows by one clone per delimiter. Fields of an object already have their siblings and
        // just move on to the next.
        if (got == m_nDelimiterLen && memcmp(delim, m_szDelimiter, m_nDelimiterLen) == 0) {
            if (item && !next) {
                next = e->Clone();
                // Until AddAfter has linked the clone into the tree it belongs to this block,
                // which must delete it if the linking throws.
                try {
                    e->AddAfter(next);
                } catch (...) {
                    delete next;
                    throw;
                }
            }
        } else if (got) {
            // These bytes are not a delimiter, for example a group end that the caller will check,
            // so they are put back. A last item ends the loop here, while remaining siblings of an
            // object are still visited, which lets trailing fields be left out of the stream.
            m_pStream->Seek(-static_cast<int64_t>(got), 1);
        }
        e = next;
    }
    tf.Success();
}

// One scalar of the stream, n bytes, into its field: the kind is checked
// before anything is read, an empty scalar is a null, and each kind has its
// reader.
void CAdp::_OraStreamToField(CAdpElement* node, int64_t n) {
    CVpiTraceFunc tf("CAdp::_OraStreamToField", -2, m_pTrace);
    CAdpElementData& e = node->GetData();
    const Column_Def* d = e.m_pDef;
    int code = d->nSqltCode;
    Kind k = KindOf(code);
    if (k == K_CLOB || k == K_BLOB) m_pTrace->Printf(2, "Processing LOB field - first pass...");
    else if (const char* line = ProcessingLine(k)) m_pTrace->Printf(2, "%s", line);
    else m_pTrace->Printf(2, "Processing '%d' field...", code);
    // This comes before the check for an empty scalar, so a column of an unsupported kind is
    // refused even when its value is empty.
    const char* dateFmt = _OraFieldFormat(d, n);
    // _OraNullField and the readers write through both pointers without testing them again.
    if (!e.m_pValue || !e.m_pInd) Raise(ADP_ERR_NULL, "CAdp::_OraStreamToField");
    if (n == 0) {
        _OraNullField(e);
        tf.Success();
        return;
    }
    switch (k) {
    case K_TEXT: _OraTextField(e, n); break;
    case K_NUMBER: _OraNumberField(e, n); break;
    case K_DATE: _OraDateField(e, n, dateFmt); break;
    case K_RAW: _OraRawField(e, n); break;
    case K_CLOB:
    case K_BLOB: _OraLobField(e, n); break;
    case K_TIMESTAMP: _OraTimestampField(e, n); break;
    case K_INTERVAL: _OraIntervalField(e, n); break;
    // Not reached: _OraFieldFormat has already raised for BFILE, REF and unknown kinds.
    default:
        break;
    }
    *e.m_pInd = OCI_IND_NOTNULL;
    tf.Success();
}

// Kinds that cannot be read are refused before anything is consumed; the
// date format a DATE of n bytes is read with (nullptr for the other kinds).
const char* CAdp::_OraFieldFormat(const Column_Def* d, int64_t n) {
    int code = d->nSqltCode;
    const char* dateFmt = nullptr;
    switch (KindOf(code)) {
    case K_NUMBER:
        if (d->nExtType != 5 && d->nExtType != 4) {
            m_pTrace->Printf(2, "*ERR: NUMBER type %d not supported", d->nExtType);
            Raise(ADP_ERR_UNSUPPORTED, "CAdp::_OraStreamToField");
        }
        break;
    case K_DATE:
        // The length of the element chooses the mask: 2024-01-02 has 10 bytes and is read as a
        // day, 2024-01-02 03:04 has 16 and is read to the minute. Every other length uses the full
        // mask.
        if (d->nExtType == 12 && d->nTextLength == 19) dateFmt = n == 10 ? kDateFmtDay : n == 16 ? kDateFmtMinute : kDateFmt;
        else if (d->nExtType == 5 && d->nBinLength == 9) dateFmt = kDateFmtShort;
        if (!dateFmt) {
            m_pTrace->Printf(2, "*ERROR: DATE type %d, size %d, not supported", d->nExtType, d->nTextLength);
            Raise(ADP_ERR_UNSUPPORTED, "CAdp::_OraStreamToField");
        }
        break;
    case K_BFILE:
        m_pTrace->Printf(2, "*ERROR: BFILE type not supported");
        Raise(ADP_ERR_UNSUPPORTED, "CAdp::_OraStreamToField");
    case K_REF:
        m_pTrace->Printf(2, "*ERROR: REF type not supported");
        Raise(ADP_ERR_UNSUPPORTED, "CAdp::_OraStreamToField");
    case K_OTHER:
        m_pTrace->Printf(2, "*ERROR: '%d' type not supported", code);
        Raise(ADP_ERR_UNSUPPORTED, "CAdp::_OraStreamToField");
    default:
        break;
    }
    return dateFmt;
}

// An empty scalar: the field is null (a RAW's or BLOB's null marker is
// skipped when it is there).
void CAdp::_OraNullField(CAdpElementData& e) {
    Kind k = KindOf(e.m_pDef->nSqltCode);
    *e.m_pInd = OCI_IND_NULL;
    if (k == K_RAW || k == K_BLOB) {
        // Skip the null marker when it is there.
        unsigned char mark[ADP_SPECIAL_MAX];
        // The marker is a delimiter of its own, apart from the one between siblings that
        // _ReadStream consumes next. Bytes that do not match are put back.
        size_t got = m_pStream->Read(mark, m_nDelimiterLen);
        if (got != m_nDelimiterLen || memcmp(mark, m_szDelimiter, m_nDelimiterLen) != 0)
            m_pStream->Seek(-static_cast<int64_t>(got), 1);
    }
    // Clears the place in the stream that an earlier value may have left in the element.
    if (k == K_CLOB || k == K_BLOB) {
        e.m_nLobOffset = 0;
        e.m_nLobLength = 0;
    }
    // Indexed by Kind. Eight entries are enough because the kinds after K_INTERVAL are refused
    // before this method is called.
    static const char* const kNull[] = {"TEXT: NULL", "NUMBER: NULL", "DATE: NULL", "RAW: NULL", "CLOB: NULL",
                                        "LOB: NULL", "TIMESTAMP: NULL", "INTERVAL: NULL"};
    m_pTrace->Printf(2, "%s", kNull[k]);
}

// The count of a RAW or BLOB (its n bytes) and the separator after it.
int64_t CAdp::_OraReadCount(int64_t n, bool raw) {
    // The parameter n is the width of the count's digits, not the size of the data. For 5*abcde
    // with * as the separator, n is 1, the result is 5, and the stream is left at the a.
    if (n > ADP_READ_BUFFER) Raise(ADP_ERR_ELEMENT_SIZE, "CAdp::_OraStreamToField");
    size_t got = m_pStream->Read(m_szReadBuf, static_cast<size_t>(n));
    // The index can be as large as ADP_READ_BUFFER, so the buffer must have one byte more than
    // that. strtoll needs the terminator; text without leading digits gives 0.
    m_szReadBuf[got] = '\0';
    int64_t count = strtoll(m_szReadBuf, nullptr, 10);
    if (count < 0) count = 0;
    unsigned char sep[ADP_SPECIAL_MAX];
    m_pStream->Read(sep, m_nDelimiterLen);
    // A count beyond the rest of the stream is refused here, before a caller sizes a buffer or
    // seeks by it.
    if (count > m_pStream->GetSize() - m_pStream->Tell()) Raise(ADP_ERR_LOB_END, "CAdp::_OraStreamToField");
    // The resize call for a RAW takes a 32-bit length; a larger count would be cut by the cast. A
    // BLOB's length is kept in 64 bits here and needs no such limit.
    if (raw && count > static_cast<int64_t>(UINT32_MAX)) Raise(ADP_ERR_ELEMENT_SIZE, "CAdp::_OraStreamToField");
    return count;
}

void CAdp::_OraTextField(CAdpElementData& e, int64_t n) {
    // The client's strings hold at most 4 GiB - 1.
    if (n > static_cast<int64_t>(UINT32_MAX)) Raise(ADP_ERR_ELEMENT_SIZE, "CAdp::_OraStreamToField");
    OCIString** s = static_cast<OCIString**>(e.m_pValue);
    // The string is first sized for the raw bytes, release strings included, then read into
    // directly, stripped in place and cut to its real length. A?*B is thus sized 4 and ends up as
    // 3. The data pointer is fetched after the resize because that may move the string.
    _OraCheck(OCIStringResize(m_pEnv, m_pErr, static_cast<ub4>(n), s), "OCIStringResize",
              "CAdp::_OraStreamToField");
    char* p = reinterpret_cast<char*>(OCIStringPtr(m_pEnv, *s));
    size_t got = m_pStream->Read(p, static_cast<size_t>(n));
    size_t len = _RemoveReleaseChars(p, got);
    _OraCheck(OCIStringResize(m_pEnv, m_pErr, static_cast<ub4>(len), s), "OCIStringResize",
              "CAdp::_OraStreamToField");
    m_pTrace->Printf(2, "TEXT: size = %d", static_cast<int>(len));
}

// A NUMBER as text (external type 5, read with a format of its own shape)
// or as a machine real (4).
void CAdp::_OraNumberField(CAdpElementData& e, int64_t n) {
    const Column_Def* d = e.m_pDef;
    if (n > ADP_READ_BUFFER) Raise(ADP_ERR_ELEMENT_SIZE, "CAdp::_OraStreamToField");
    size_t got = m_pStream->Read(m_szReadBuf, static_cast<size_t>(n));
    m_szReadBuf[got] = '\0';
    OCINumber* num = static_cast<OCINumber*>(e.m_pValue);
    if (d->nExtType == 5) {
        // The format buffer holds 127 characters and a terminator.
        if (got > 127) Raise(ADP_ERR_FORMAT, "CAdp::_OraStreamToField");
        char fmt[128];
        for (size_t i = 0; i < got; ++i) {
            char c = m_szReadBuf[i];
            // The format copies the shape of the text: -12.5 becomes S99.9. Characters other than
            // signs and digits, such as the decimal point, stay as they are.
            fmt[i] = (c == '+' || c == '-') ? 'S' : (c >= '0' && c <= '9') ? '9' : c;
        }
        fmt[got] = '\0';
        _OraCheck(OCINumberFromText(m_pErr, reinterpret_cast<const OraText*>(m_szReadBuf), static_cast<ub4>(got),
                                    reinterpret_cast<const OraText*>(fmt), static_cast<ub4>(got), nullptr, 0, num),
                  "OCINumberFromText", "CAdp::_OraStreamToField");
        m_pTrace->Printf(2, "TEXT->NUMBER: precision %d, scale %d, format \"%s\", size = %d", d->nPrecision,
                         d->nScale, fmt, static_cast<int>(got));
    } else {
        // A real needs all of its bytes; a short read means that the stream ended inside the
        // value.
        if (static_cast<int64_t>(got) != n) Raise(ADP_ERR_LOB_END, "CAdp::_OraStreamToField");
        _OraCheck(OCINumberFromReal(m_pErr, m_szReadBuf, static_cast<uword>(got), num), "OCINumberFromReal",
                  "CAdp::_OraStreamToField");
        m_pTrace->Printf(2, "REAL->NUMBER: size = %d", static_cast<int>(got));
    }
}

void CAdp::_OraDateField(CAdpElementData& e, int64_t n, const char* dateFmt) {
    if (n > ADP_READ_BUFFER) Raise(ADP_ERR_ELEMENT_SIZE, "CAdp::_OraStreamToField");
    size_t got = m_pStream->Read(m_szReadBuf, static_cast<size_t>(n));
    m_szReadBuf[got] = '\0';
    // All n bytes are consumed, but at most 19 are converted, the length of a date with seconds.
    // In 2024-01-02 03:04:05.123 the fraction is therefore dropped.
    size_t conv = std::min<size_t>(got, 19);
    _OraCheck(OCIDateFromText(m_pErr, reinterpret_cast<const OraText*>(m_szReadBuf), static_cast<ub4>(conv),
                              reinterpret_cast<const OraText*>(dateFmt), static_cast<ub1>(strlen(dateFmt)), nullptr,
                              0, static_cast<OCIDate*>(e.m_pValue)),
              "OCIDateFromText", "CAdp::_OraStreamToField");
    m_pTrace->Printf(2, "DATE: format %s, size %d", dateFmt, static_cast<int>(conv));
}

void CAdp::_OraRawField(CAdpElementData& e, int64_t n) {
    // After this call the stream stands at the first data byte, and count has been checked against
    // the bytes left. The second resize below sets the RAW to what was actually read.
    int64_t count = _OraReadCount(n, true);
    OCIRaw** r = static_cast<OCIRaw**>(e.m_pValue);
    _OraCheck(OCIRawResize(m_pEnv, m_pErr, static_cast<ub4>(count), r), "OCIRawResize", "CAdp::_OraStreamToField");
    size_t got = m_pStream->Read(OCIRawPtr(m_pEnv, *r), static_cast<size_t>(count));
    _OraCheck(OCIRawResize(m_pEnv, m_pErr, static_cast<ub4>(got), r), "OCIRawResize", "CAdp::_OraStreamToField");
    m_pTrace->Printf(2, "RAW: size %d", static_cast<int>(got));
}

// A CLOB (n bytes of text) or a BLOB (a count, then its bytes): only where
// it lies in the stream is noted, and it is written in a second pass.
void CAdp::_OraLobField(CAdpElementData& e, int64_t n) {
    const int64_t remaining = m_pStream->GetSize() - m_pStream->Tell();
    int64_t length = n;
    if (KindOf(e.m_pDef->nSqltCode) == K_BLOB) length = _OraReadCount(n, false);
    else if (n > remaining) Raise(ADP_ERR_LOB_END, "CAdp::_OraStreamToField");
    // Taken after a BLOB's count has been consumed, so the offset is that of the first data byte.
    // For a CLOB the length is the raw one and still includes its release strings.
    e.m_nLobOffset = m_pStream->Tell();
    e.m_nLobLength = length;
    m_bLobPending = 1;
    // The data is skipped, not read, so that _ReadStream finds the delimiter or group end that
    // follows it.
    m_pStream->Seek(length, 1);
    m_pTrace->Printf(2, "LOB: writing empty blob");
}

void CAdp::_OraTimestampField(CAdpElementData& e, int64_t n) {
    CVpiArray<unsigned char> tmp(static_cast<size_t>(n), 1, 0);
    size_t got = m_pStream->Read(tmp.GetPtr(), static_cast<size_t>(n));
    const char* fmt = nullptr;
    // The mask depends only on the column's type code and scale. Unlike a DATE, the length of the
    // text plays no part, so the text has to fit the mask of its column.
    TimestampFormat(e.m_pDef->nSqltCode, e.m_pDef->nScale, &fmt);
    _OraCheck(OCIDateTimeFromText(m_pEnv, m_pErr, tmp.GetPtr(), got, reinterpret_cast<const OraText*>(fmt),
                                  static_cast<ub1>(strlen(fmt)), nullptr, 0,
                                  *static_cast<OCIDateTime**>(e.m_pValue)),
              "OCIDateTimeFromText", "CAdp::_OraStreamToField");
    m_pTrace->Printf(2, "TIMESTAMP: format %s, size %d", fmt, static_cast<int>(got));
}

void CAdp::_OraIntervalField(CAdpElementData& e, int64_t n) {
    CVpiArray<unsigned char> tmp(static_cast<size_t>(n), 1, 0);
    size_t got = m_pStream->Read(tmp.GetPtr(), static_cast<size_t>(n));
    _OraCheck(OCIIntervalFromText(m_pEnv, m_pErr, tmp.GetPtr(), got, *static_cast<OCIInterval**>(e.m_pValue)),
              "OCIIntervalFromText", "CAdp::_OraStreamToField");
    m_pTrace->Printf(2, "INTERVAL: size %d", static_cast<int>(got));
}

// ---- splitting escaped LOB text ----

CAdpReleseParser::CAdpReleseParser(CAdp* adp, const void* data, unsigned long length, int clob, bool escaped)
    : m_pAdp(adp), m_pStart(static_cast<const unsigned char*>(data)), m_pScan(m_pStart), m_pBlock(m_pStart),
      m_pEnd(m_pStart + length), m_bClob(clob), m_bEscapePending(false) {
    // Only m_pScan moves here. m_pBlock stays at the start of the page, so the escaped special is
    // handed out as part of the first block, while the search for release strings begins behind
    // it.
    if (clob && escaped && length) {
        // The page begins with the special of an escape from the page before:
        // it is data, and the scan starts after it.
        size_t sp = SpecialAt(m_pScan);
        if (!sp) {
            adp->m_pTrace->Printf("*ERR: at offset %d", 0);
            throw CVpiException(ADP_ERR_RELEASE_POS, "CAdpReleseParser::CAdpReleseParser", gAdpErrLookup, 3);
        }
        // SpecialAt may report a special that is longer than what the page still holds, so the
        // step is limited to the page.
        m_pScan += std::min<size_t>(sp, length);
    } else if (clob && escaped) {
        // An empty page cannot hold the awaited special, so the escape stays pending for the page
        // after it.
        m_bEscapePending = true;
    }
}

// Unlike CAdp::_SpecialAt, this also accepts a special cut off by the end of the page: if a
// two-byte delimiter has only its first byte left, the result is still 2. Callers must limit their
// step to the bytes available.
size_t CAdpReleseParser::SpecialAt(const unsigned char* p) const {
    size_t avail = static_cast<size_t>(m_pEnd - p);
    // Needed because comparing zero bytes would match every special.
    if (!avail) return 0;
    auto match = [&](const char* s, size_t n) { return memcmp(p, s, std::min(n, avail)) == 0 ? n : 0; };
    if (size_t n = match(ADP_GROUP_START, 1)) return n;
    if (size_t n = match(ADP_GROUP_END, 1)) return n;
    if (size_t n = match(m_pAdp->m_szDelimiter, m_pAdp->m_nDelimiterLen)) return n;
    if (size_t n = match(m_pAdp->m_szRelease, m_pAdp->m_nReleaseLen)) return n;
    if (size_t n = match(m_pAdp->m_szTerminator, m_pAdp->m_nTerminatorLen)) return n;
    return 0;
}

// Hands out the page as blocks that leave out the release strings; they point into the caller's
// data and are not copies. It returns 1 while another call is needed and 0 with the last block.
// For A?*B the first call gives A and 1, the second *B and 0. A block may be empty, as when the
// page starts with a release string.
int CAdpReleseParser::GetNextBlock(CVpiTrace* trace, CAdpReleaseDataBlock& block) {
    const void* r = nullptr;
    if (m_bClob && m_pScan < m_pEnd)
        r = vpi_memnstr(m_pScan, static_cast<size_t>(m_pEnd - m_pScan), m_pAdp->m_szRelease, m_pAdp->m_nReleaseLen);
    // Binary data is never searched, so it comes back whole in a single block.
    if (!r) {
        block.m_pData = const_cast<unsigned char*>(m_pBlock);
        block.m_nSize = static_cast<unsigned long>(m_pEnd - m_pBlock);
        m_pBlock = m_pScan = m_pEnd;
        return 0;
    }
    const unsigned char* at = static_cast<const unsigned char*>(r);
    block.m_pData = const_cast<unsigned char*>(m_pBlock);
    block.m_nSize = static_cast<unsigned long>(at - m_pBlock);
    m_pBlock = at + m_pAdp->m_nReleaseLen;
    // The release string ends the page, so the parser notes that the next page starts with an
    // escaped special. It still returns 1; the following call then gives an empty block and 0.
    if (m_pBlock >= m_pEnd) {
        // The special follows on the next page.
        m_pBlock = m_pScan = m_pEnd;
        m_bEscapePending = true;
        return 1;
    }
    size_t sp = SpecialAt(m_pBlock);
    if (!sp) {
        if (trace) trace->Printf("*ERR: at offset %d", static_cast<int>(m_pBlock - m_pStart));
        throw CVpiException(ADP_ERR_RELEASE_POS, "CAdpReleseParser::GetNextBlock", gAdpErrLookup, 3);
    }
    // The next search starts behind the escaped special, while m_pBlock stays on it. An escaped
    // release string is therefore returned as data and not taken for a new escape.
    m_pScan = m_pBlock + std::min<size_t>(sp, static_cast<size_t>(m_pEnd - m_pBlock));
    return 1;
}
