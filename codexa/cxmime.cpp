// Header lines, RFC 822 messages and MIME entities (RFC 2045, RFC 2046).
// Results are allocated with malloc for the caller; nothing here throws.
#include "cxmime.h"

#include "base64.h"
#include "vpibase.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <sys/random.h>

namespace {

const char kCRLF[] = "\r\n";
// Stands in when ComposeMIMEMultipart is given a null or empty boundary. It contains ":" and "=",
// so RFC 2045 requires quotes around it in the Content-Type header, which the caller has to supply
// with the same value.
const char kDefaultBoundary[] = "==:_-+-+-+.+.+-+-+-_:==";
// The full header names carry their colon: IsHeader compares by prefix, so the colon ends the
// match at the whole name, and FindHeaderValue skips strlen(name) characters to reach the value.
// kContentPrefix has no colon because it has to match a whole family of headers.
const char kContentTransferEncoding[] = "Content-Transfer-Encoding:";
const char kContentType[] = "Content-Type:";
const char kContentLength[] = "Content-Length:";
const char kContentPrefix[] = "Content-";

// The largest body ComposeMIMEObject base64-encodes: its encoding must stay
// within a 32-bit length.
constexpr int kMaxBase64Input = 1500000000;

// A growing malloc'd text that never throws; a failed allocation sticks.
class MBuf {
public:
    MBuf() = default;
    MBuf(const MBuf &) = delete;
    MBuf &operator=(const MBuf &) = delete;
    ~MBuf() { std::free(p_); }

    // Adds n bytes, which may include zero bytes, and keeps a terminating zero after them that
    // size() does not count. Once an allocation fails, later appends return false, so callers can
    // chain many appends and test ok() once at the end. s must not point into this buffer, because
    // realloc may move it.
    bool append(const char *s, size_t n)
    {
        if (!ok_)
            return false;
        if (len_ + n + 1 > cap_) {
            size_t cap = cap_ ? cap_ : 64;
            // Doubles until the text, the new bytes and the zero fit: 100 bytes into an empty
            // buffer need 101, so 64 becomes 128. The test against SIZE_MAX / 2 keeps the doubling
            // from wrapping around to a small value.
            while (cap < len_ + n + 1) {
                if (cap > SIZE_MAX / 2)
                    return ok_ = false;
                cap *= 2;
            }
            char *q = static_cast<char *>(std::realloc(p_, cap));
            if (!q)
                return ok_ = false;
            p_ = q;
            cap_ = cap;
        }
        if (n)
            std::memcpy(p_ + len_, s, n);
        len_ += n;
        p_[len_] = '\0';
        return true;
    }
    bool append(const char *s) { return append(s, std::strlen(s)); }
    bool append(char c) { return append(&c, 1); }
    // Drops the last n characters, or everything when fewer are held; GetHeader uses it to take
    // back a line end.
    void chop(size_t n) { len_ = n < len_ ? len_ - n : 0; if (p_) p_[len_] = '\0'; }

    bool ok() const { return ok_; }
    size_t size() const { return len_; }
    const char *data() const { return p_ ? p_ : ""; }
    // Hands the zero-terminated text to the caller (null when it failed).
    char *release()
    {
        // The empty append allocates a buffer when nothing was ever added, so an empty text comes
        // back as "" and null is left to mean failure. The caller then owns the block and releases
        // it with free.
        if (!ok_ || !append("", 0))
            return nullptr;
        char *q = p_;
        p_ = nullptr;
        len_ = cap_ = 0;
        return q;
    }

private:
    char *p_ = nullptr;
    size_t len_ = 0, cap_ = 0;
    bool ok_ = true;
};

char *dupN(const char *s, size_t n)
{
    char *p = static_cast<char *>(std::malloc(n + 1));
    if (p) {
        std::memcpy(p, s, n);
        p[n] = '\0';
    }
    return p;
}

char *dupS(const char *s) { return dupN(s, std::strlen(s)); }

// Number of usable entries: the first count (all when 0), never past a null.
int arrayLength(char **array, int count)
{
    // With a count of 0 the array must end in a null pointer, since nothing else stops the loop.
    // An empty list is therefore expressed by a null first entry, not by the count.
    int n = 0;
    while ((count == 0 || n < count) && array[n])
        n++;
    return n;
}

bool isWsp(char c) { return c == ' ' || c == '\t'; }

// Appends a header array's strings to a growing array; the strings move.
struct StringArray {
    // The array owns its strings. From the first successful push on, items[count] is null, which
    // is what lets FreeHeaders and arrayLength walk the array without a count.
    char **items = nullptr;
    int count = 0;
    int cap = 0;
    bool ok = true;

    ~StringArray()
    {
        if (items)
            FreeHeaders(items);
    }
    // Takes ownership of s in every case: on failure s is freed here, so the caller must not touch
    // it again. A null s counts as a failed allocation and sticks, which allows push(dupN(...))
    // without a separate test.
    bool push(char *s)
    {
        if (!s || !ok) {
            std::free(s);
            return ok = false;
        }
        // Room is needed for the new string and for the null after it, hence count + 2. The
        // capacity starts at 8 pointers and doubles.
        if (count + 2 > cap) {
            int ncap = cap ? cap * 2 : 8;
            char **q = static_cast<char **>(std::realloc(items, sizeof(char *) * ncap));
            if (!q) {
                std::free(s);
                return ok = false;
            }
            items = q;
            cap = ncap;
        }
        items[count++] = s;
        items[count] = nullptr;
        return true;
    }
    // The null-terminated array (an empty one when nothing was pushed).
    char **release()
    {
        // After a failure the strings stay in the object and the destructor frees them. On success
        // count goes back to 0, so a caller that needs the number of strings must read it before
        // this call.
        if (!ok)
            return nullptr;
        if (!items) {
            items = static_cast<char **>(std::calloc(1, sizeof(char *)));
            if (!items)
                return nullptr;
        }
        char **q = items;
        items = nullptr;
        count = cap = 0;
        return q;
    }
};

// One parameter item: skips leading white space and line ends, then reads
// up to ";", white space or a line end, taking quoted parts whole.  Returns
// the characters consumed; the item is [*start, *start + *len).
size_t scanParameter(const char *text, const char **start, size_t *len)
{
    const char *p = text;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        p++;
    *start = p;
    for (;;) {
        // The test of *p has to come first, because strchr also finds the terminating zero of its
        // set and the loop would run past the end of the text.
        while (*p && !std::strchr(";\" \t\r\n", *p))
            p++;
        if (*p != '"')
            break;
        // Moves past a quoted part, in which ";" and spaces do not end the item and a backslash
        // hides the next character, so \" does not close the quotes. The outer loop then goes on
        // with whatever follows the closing quote. An unclosed quote runs to the end of the text.
        for (p++; *p && *p != '"'; p++)
            if (*p == '\\' && p[1])
                p++;
        if (*p == '"')
            p++;
    }
    *len = (size_t)(p - *start);
    // Takes one separator along with the item. For "text/plain; charset=x" the first call consumes
    // 11 characters and the next one starts at the space. A run such as " ;" therefore produces an
    // empty item, which callers recognise by len being 0, while 0 consumed characters mean the end
    // of the text.
    if (*p == ' ' || *p == '\t' || *p == ';')
        p++;
    return (size_t)(p - text);
}

// A value without its double quotes; inside quotes a backslash takes the
// next character literally.
char *unquote(const char *s, size_t n)
{
    // The result is never longer than the input, so n + 1 bytes are enough. For example, "a\"b"
    // with its outer quotes becomes a"b, and quotes in the middle of a value are dropped in the
    // same way.
    char *out = static_cast<char *>(std::malloc(n + 1));
    if (!out)
        return nullptr;
    size_t w = 0;
    bool quoted = false;
    for (size_t i = 0; i < n; i++) {
        if (s[i] == '"')
            quoted = !quoted;
        else if (quoted && s[i] == '\\' && i + 1 < n)
            out[w++] = s[++i];
        else
            out[w++] = s[i];
    }
    out[w] = '\0';
    return out;
}

// Splits one item into name and value; a bare value leaves the name null.
bool splitParameter(const char *start, size_t len, char **name, char **value)
{
    *name = *value = nullptr;
    if (len == 0)
        return true;
    // Cuts at the first "=", so later ones stay in the value: a=b=c gives the name a and the value
    // b=c. An empty item returns true with both outputs null, and false is left for a failed
    // allocation.
    size_t eq = vpi_memcspn(start, len, "=");
    if (eq < len) {
        *name = dupN(start, eq);
        *value = unquote(start + eq + 1, len - eq - 1);
        if (!*name || !*value) {
            std::free(*name);
            std::free(*value);
            *name = *value = nullptr;
            return false;
        }
        return true;
    }
    *value = unquote(start, len);
    return *value != nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Header lines

extern "C" int GetHeader(const char *text, char **out)
{
    if (out)
        *out = nullptr;
    if (!text)
        return 0;
    // Collects one header with its continuation lines. "A: b", a line end, then two spaces and "c"
    // with its line end gives "A: b c" with a single final line end, and 11 characters are
    // reported as consumed. The caller advances by that number, which counts the original text and
    // not the unfolded one.
    MBuf line;
    size_t consumed = 0;
    const char *p = text;
    for (;;) {
        const char *crlf = std::strstr(p, kCRLF);
        // A line end at the very start is the blank line that closes the headers, and text without
        // a line end is not a complete header; both give 0. If a continuation line lacks its line
        // end, the part collected so far is returned.
        if (!crlf || crlf == text)
            break;
        if (out) {
            // The previous line end is removed only now, when a complete continuation line is
            // known to follow, so the returned header keeps its final line end.
            if (line.size() >= 2) {  // the fold becomes one space
                line.chop(2);
                line.append(' ');
            }
            line.append(p, (size_t)(crlf - p) + 2);
        }
        consumed = (size_t)(crlf + 2 - text);
        p = crlf + 2;
        if (!isWsp(*p))
            break;
        while (isWsp(*p))
            p++;
    }
    if (consumed > INT_MAX)
        return 0;
    if (out && consumed) {
        *out = line.release();
        if (!*out)
            return 0;
    }
    return (int)consumed;
}

// Advances by the consumed length until GetHeader reports 0 at the blank line or at an incomplete
// line. Passing a null output avoids allocating the header texts.
extern "C" int CountHeaders(const char *text)
{
    int n = 0;
    if (!text)
        return 0;
    for (int step; (step = GetHeader(text, nullptr)) > 0; text += step)
        n++;
    return n;
}

// Frees the strings up to the first null pointer and then the array itself. A null in the middle
// would hide the strings behind it, so code that takes a string out of an array must put another
// one in its place.
extern "C" void FreeHeaders(char **headers)
{
    if (!headers)
        return;
    for (char **h = headers; *h; h++)
        std::free(*h);
    std::free(headers);
}

extern "C" char **CopyHeaders(char **headers, int count)
{
    if (!headers || count < 0)
        return nullptr;
    int n = arrayLength(headers, count);
    // calloc leaves the unfilled entries null, so FreeHeaders can release a partly filled copy
    // when a later dupS fails, and a full copy is already terminated.
    char **copy = static_cast<char **>(std::calloc((size_t)n + 1, sizeof(char *)));
    if (!copy)
        return nullptr;
    for (int i = 0; i < n; i++) {
        copy[i] = dupS(headers[i]);
        if (!copy[i]) {
            FreeHeaders(copy);
            return nullptr;
        }
    }
    return copy;
}

// A prefix comparison without regard to case: "Content-" matches every header of that family, and
// a name given with its colon matches just that header.
extern "C" int IsHeader(const char *line, const char *name)
{
    if (!line || !name)
        return 0;
    return strncasecmp(line, name, std::strlen(name)) == 0;
}

// The search begins behind the index given in after, so passing the previous result finds the next
// header of the same name; -1 starts at the first one.
extern "C" int FindHeaderByName(const char *name, char **headers, int count, int after)
{
    if (!name || !headers || count < 0)
        return -1;
    if (after < -1)
        after = -1;
    int n = arrayLength(headers, count);
    for (int i = after + 1; i < n; i++)
        if (IsHeader(headers[i], name))
            return i;
    return -1;
}

extern "C" int FindHeaderValue(const char *name, char **headers, int count, char **out, int after)
{
    if (out)
        *out = nullptr;
    int i = FindHeaderByName(name, headers, count, after);
    if (i < 0 || !out)
        return i;
    // The value is copied from behind the name and its white space up to the end of the string, so
    // a header made by GetHeader still brings its line end. The parameter scanner skips it, and
    // the base64 test in DecomposeMIMEObject compares just six characters because of it.
    const char *v = headers[i] + std::strlen(name);
    while (isWsp(*v))
        v++;
    *out = dupS(v);
    return *out ? i : -1;
}

// ---------------------------------------------------------------------------
// Parameters

extern "C" int GetParameter(const char *text, char **name, char **value)
{
    if (name)
        *name = nullptr;
    if (value)
        *value = nullptr;
    if (!text)
        return 0;
    const char *start;
    size_t len;
    size_t consumed = scanParameter(text, &start, &len);
    if (name || value) {
        char *n, *v;
        // The result can be ignored because a failed split leaves both n and v null. The consumed
        // length is returned either way, so a caller can step on to the next item.
        splitParameter(start, len, &n, &v);
        if (name)
            *name = n;
        else
            std::free(n);
        if (value)
            *value = v;
        else
            std::free(v);
    }
    return consumed > INT_MAX ? 0 : (int)consumed;
}

extern "C" int CountParameters(const char *text)
{
    if (!text)
        return 0;
    int n = 0;
    const char *start;
    size_t len;
    // Empty items, such as the one left by the line end behind the last parameter, are stepped
    // over without being counted.
    for (size_t step; (step = scanParameter(text, &start, &len)) > 0; text += step)
        if (len > 0)
            n++;
    return n;
}

extern "C" int GetParameters(const char *text, char **mainValue, char ***names, char ***values,
                             int *count)
{
    if (mainValue)
        *mainValue = nullptr;
    if (names)
        *names = nullptr;
    if (values)
        *values = nullptr;
    if (count)
        *count = 0;
    if (!text)
        return 0;

    // Names and values are pushed in pairs, so the same index in both arrays belongs to one
    // parameter. Unless release() hands the arrays over, the destructors free them, which covers
    // the error return below.
    StringArray nameList, valueList;
    char *main = nullptr;
    bool ok = true;
    int named = 0;
    const char *start;
    size_t len;
    for (size_t step; ok && (step = scanParameter(text, &start, &len)) > 0; text += step) {
        char *n, *v;
        if (!splitParameter(start, len, &n, &v)) {
            ok = false;
        } else if (n) {
            named++;
            if (names)
                ok = nameList.push(n);
            else
                std::free(n);
            if (ok && values)
                ok = valueList.push(v);
            else
                std::free(v);
        } else if (v && !main) {
            // The first item without "=" is the main value, such as text/plain; further bare items
            // are dropped.
            main = v;
        } else {
            std::free(v);
        }
    }
    char **nameArray = nullptr, **valueArray = nullptr;
    if (ok && names)
        ok = (nameArray = nameList.release()) != nullptr;
    if (ok && values)
        ok = (valueArray = valueList.release()) != nullptr;
    if (!ok) {
        std::free(main);
        FreeHeaders(nameArray);
        FreeHeaders(valueArray);
        return -1;
    }
    if (mainValue)
        *mainValue = main;
    else
        std::free(main);
    if (names)
        *names = nameArray;
    if (values)
        *values = valueArray;
    if (count)
        *count = named;
    return named;
}

extern "C" int FindHeaderAndParameterValue(const char *headerName, char **headers, int count,
                                           char **mainValue, int after,
                                           const char *parameterName, char **parameterValue)
{
    if (mainValue)
        *mainValue = nullptr;
    if (parameterValue)
        *parameterValue = nullptr;
    // Unlike the other lookups, a count of 0 means no headers here and not "up to the null".
    if (count == 0 || !headerName || !parameterName)
        return -1;
    char *value = nullptr;
    int index = FindHeaderValue(headerName, headers, count, &value, after);
    if (index < 0)
        return -1;

    char *main = nullptr, **names = nullptr, **values = nullptr;
    int n = 0;
    if (GetParameters(value, &main, &names, &values, &n) < 0) {
        std::free(value);
        return -1;
    }
    // The parameter is looked up only when the header has a bare main value, which then replaces
    // the full header text. Without one, mainValue receives the whole text behind the header name
    // and parameterValue stays null.
    if (main) {
        size_t plen = std::strlen(parameterName);
        for (int i = 0; i < n && parameterValue; i++) {
            if (strncasecmp(names[i], parameterName, plen) == 0) {
                *parameterValue = dupS(values[i]);
                break;
            }
        }
        std::free(value);
        value = main;
    }
    if (mainValue)
        *mainValue = value;
    else
        std::free(value);
    FreeHeaders(names);
    FreeHeaders(values);
    return index;
}

// ---------------------------------------------------------------------------
// Messages

extern "C" int ComposeRFC822MessageEx(char **headers, int count, const char *body, int bodyLength,
                                      char **out)
{
    if (!out)
        return 0;
    *out = nullptr;
    if (!headers || count < 0 || !body || bodyLength < 0)
        return 0;
    MBuf msg;
    int n = arrayLength(headers, count);
    // Headers are copied as they are, so each string must bring its own line end. "A: b" with its
    // line end and the body "hi" give 6 + 2 + 2 + 2 = 12 bytes: header, blank line, body and the
    // final line end.
    for (int i = 0; i < n; i++)
        msg.append(headers[i]);
    msg.append(kCRLF, 2);
    msg.append(body, (size_t)bodyLength);
    // The length test guards the two reads in front of the body's end. An empty body gets a line
    // end too.
    if (bodyLength < 2 || body[bodyLength - 2] != '\r' || body[bodyLength - 1] != '\n')
        msg.append(kCRLF, 2);
    if (!msg.ok() || msg.size() > INT_MAX)
        return 0;
    int len = (int)msg.size();
    *out = msg.release();
    return *out ? len : 0;
}

extern "C" int ComposeRFC822Message(char **headers, int count, const char *body, char **out)
{
    if (out)
        *out = nullptr;
    if (!body)
        return 0;
    size_t len = std::strlen(body);
    if (len > INT_MAX)
        return 0;
    return ComposeRFC822MessageEx(headers, count, body, (int)len, out);
}

extern "C" int DecomposeRFC822Message(const char *text, char ***headers, int *count, char **body)
{
    if (headers)
        *headers = nullptr;
    if (count)
        *count = 0;
    if (body)
        *body = nullptr;
    if (!text || !headers || !count)
        return 0;

    // Two passes: the first counts the headers so that the array can be allocated once with room
    // for its null, the second fills it.
    int expected = CountHeaders(text);
    char **array = static_cast<char **>(std::calloc((size_t)expected + 1, sizeof(char *)));
    if (!array)
        return 0;
    size_t pos = 0;
    int n = 0;
    for (int step; n < expected && (step = GetHeader(text + pos, &array[n])) > 0; pos += step) {
        if (!array[n]) {
            FreeHeaders(array);
            return 0;
        }
        n++;
    }
    *headers = array;
    *count = n;

    // Text without the blank line has headers but no body. They are still handed over with a
    // result of 0, so callers such as DecomposeMIMEObject test the header array and not the length
    // to see whether parsing worked.
    if (text[pos] != '\r' || text[pos + 1] != '\n')
        return 0;
    const char *start = text + pos + 2;
    size_t available = std::strlen(start);
    size_t length = available;

    // A positive Content-Length limits the body to the bytes really there.
    char *declared = nullptr;
    if (FindHeaderValue(kContentLength, array, n, &declared, -1) >= 0 && declared) {
        char *end = nullptr;
        long long v = std::strtoll(declared, &end, 10);
        // A declared length is used only when it is shorter than the text present: with 10 bytes
        // available, 4 cuts the body to 4, while 0, 50 or text without a number leaves all 10.
        if (end != declared && v > 0 && (size_t)v < length)
            length = (size_t)v;
        std::free(declared);
    }
    if (length > INT_MAX)
        length = INT_MAX;
    if (body) {
        *body = dupN(start, length);
        if (!*body) {
            FreeHeaders(array);
            *headers = nullptr;
            *count = 0;
            return 0;
        }
    }
    return (int)length;
}

extern "C" int ComposeMIMEObject(char **headers, int count, const char *body, int bodyLength,
                                 int encoding, char **out)
{
    if (!out)
        return 0;
    *out = nullptr;
    if (!body || bodyLength < 0)
        return 0;
    if (encoding == MIME_ENCODING_NONE)
        return ComposeRFC822MessageEx(headers, count, body, bodyLength, out);
    // Base64 writes 4 characters for 3 bytes, so the limit gives 2000000000 characters, which is
    // below INT_MAX (2147483647) and leaves room for line breaks. ComposeRFC822MessageEx checks
    // the complete message again.
    if (encoding != MIME_ENCODING_BASE64 || bodyLength > kMaxBase64Input)
        return 0;
    int size = b64EncodedBodySize(bodyLength);
    char *encoded = static_cast<char *>(std::malloc((size_t)size + 1));
    if (!encoded)
        return 0;
    int n = b64EncodeBody(body, encoded, bodyLength);
    encoded[n] = '\0';
    int len = ComposeRFC822MessageEx(headers, count, encoded, n, out);
    std::free(encoded);
    return len;
}

extern "C" int DecomposeMIMEObject(const char *text, char ***headers, int *count, char **body,
                                   int *bodyLength)
{
    if (headers)
        *headers = nullptr;
    if (count)
        *count = 0;
    if (body)
        *body = nullptr;
    if (bodyLength)
        *bodyLength = 0;
    char **h = nullptr;
    int n = 0;
    char *b = nullptr;
    int len = DecomposeRFC822Message(text, &h, &n, body ? &b : nullptr);
    if (!h)
        return 0;

    // Decoding needs both outputs, because decoded data may contain zero bytes and its length
    // could not be found from the text. With body alone the caller receives the encoded text.
    if (b && bodyLength) {
        char *encoding = nullptr;
        FindHeaderValue(kContentTransferEncoding, h, n, &encoding, -1);
        if (encoding && strncasecmp(encoding, "base64", 6) == 0) {
            char *decoded =
                static_cast<char *>(std::malloc((size_t)b64DecodedBodySize(len) + 1));
            if (!decoded) {
                std::free(encoding);
                std::free(b);
                FreeHeaders(h);
                return 0;
            }
            len = b64DecodeBody(b, decoded, len);
            decoded[len] = '\0';
            std::free(b);
            b = decoded;
        }
        std::free(encoding);
    }
    if (body)
        *body = b;
    if (bodyLength)
        *bodyLength = len;
    // The array and its count are handed over together or not at all; otherwise the headers are
    // freed here.
    if (headers && count) {
        *headers = h;
        *count = n;
    } else {
        FreeHeaders(h);
    }
    return len;
}

extern "C" int ComposeMIMEMultipart(char **headers, int count, char **parts, int partCount,
                                    const char *boundary, char **out)
{
    if (out)
        *out = nullptr;
    if (!out || !parts || partCount < 0)
        return 0;
    if (!boundary || !*boundary)
        boundary = kDefaultBoundary;
    MBuf body;
    int n = arrayLength(parts, partCount);
    // Every part is written as delimiter line, text and line end, followed by one closing
    // delimiter. Boundary x and the single part P give 5 + 3 + 7 = 15 bytes. The parts are
    // inserted unchanged, so each one must already contain its own headers and blank line.
    for (int i = 0; i < n; i++) {
        body.append("--");
        body.append(boundary);
        body.append(kCRLF, 2);
        body.append(parts[i]);
        body.append(kCRLF, 2);
    }
    body.append("--");
    body.append(boundary);
    body.append("--\r\n");
    if (!body.ok() || body.size() > INT_MAX)
        return 0;
    return ComposeMIMEObject(headers, count, body.data(), (int)body.size(), MIME_ENCODING_NONE,
                             out);
}

namespace {

// The value of the last "boundary" parameter of a Content-Type value.
char *findBoundary(char **headers, int count)
{
    char *type = nullptr;
    if (FindHeaderValue(kContentType, headers, count, &type, -1) < 0 || !type)
        return nullptr;
    char **names = nullptr, **values = nullptr;
    int n = 0;
    char *boundary = nullptr;
    if (GetParameters(type, nullptr, &names, &values, &n) >= 0) {
        // Walks backwards so that the last of several boundary parameters wins. The string moves
        // out of the array to the caller, and an empty value is treated below like a missing one.
        for (int i = n - 1; i >= 0; i--) {
            if (strcasecmp(names[i], "boundary") == 0) {
                boundary = values[i];
                values[i] = dupS("");  // keeps the array whole for FreeHeaders
                break;
            }
        }
    }
    FreeHeaders(names);
    FreeHeaders(values);
    std::free(type);
    if (boundary && !*boundary) {
        std::free(boundary);
        boundary = nullptr;
    }
    return boundary;
}

// Splits a multipart body into its parts; false when a delimiter line is
// malformed.
bool splitParts(const char *body, size_t length, const char *boundary, StringArray &parts)
{
    MBuf delimiter;
    delimiter.append("--");
    delimiter.append(boundary);
    MBuf separator;
    separator.append(kCRLF, 2);
    separator.append(delimiter.data(), delimiter.size());
    if (!delimiter.ok() || !separator.ok())
        return false;

    const char *end = body + length;
    // The first delimiter is searched for without a preceding line end, since it may stand at the
    // very start of the body. Text in front of it, the preamble, is skipped.
    const char *p = static_cast<const char *>(vpi_memstr(body, length, delimiter.data()));
    if (!p)
        return true;  // no delimiter: no parts
    p += delimiter.size();
    for (;;) {
        if (end - p >= 2 && p[0] == '-' && p[1] == '-')
            return true;  // the close delimiter; the epilogue is ignored
        while (p < end && isWsp(*p))
            p++;
        if (end - p < 2 || p[0] != '\r' || p[1] != '\n')
            return false;
        p += 2;
        // Later delimiters include the line end in front of them, so that line end is not part of
        // the data. This undoes the one ComposeMIMEMultipart adds after each part: P comes back as
        // P.
        const char *next = static_cast<const char *>(
            vpi_memstr(p, (size_t)(end - p), separator.data()));
        const char *partEnd = next ? next : end;
        if (!parts.push(dupN(p, (size_t)(partEnd - p))))
            return false;
        // Without a further delimiter the last part reaches to the end of the body, so a missing
        // close delimiter is accepted.
        if (!next)
            return true;
        p = next + separator.size();
    }
}

}  // namespace

extern "C" int DecomposeMIMEMultipart(const char *text, char ***headers, int *count, char ***parts,
                                      int *partCount)
{
    if (headers)
        *headers = nullptr;
    if (count)
        *count = 0;
    if (parts)
        *parts = nullptr;
    if (partCount)
        *partCount = 0;
    char **h = nullptr, *body = nullptr;
    int n = 0, length = 0;
    DecomposeMIMEObject(text, &h, &n, &body, &length);
    if (!h)
        return 0;

    int found = 0;
    if (body && parts && partCount) {
        char *boundary = findBoundary(h, n);
        if (boundary) {
            StringArray list;
            if (splitParts(body, (size_t)length, boundary, list)) {
                // The count is read before release() resets it. When splitParts fails, the parts
                // already collected are freed with the list and the result is 0, while the headers
                // are still handed over.
                found = list.count;
                *parts = list.release();
                if (!*parts)
                    found = 0;
                *partCount = found;
            }
            std::free(boundary);
        }
    }
    std::free(body);
    if (headers && count) {
        *headers = h;
        *count = n;
    } else {
        FreeHeaders(h);
    }
    return found;
}

extern "C" int ComposeMIMEMessage(char **headers, int count, const char *message, char **out)
{
    if (out)
        *out = nullptr;
    if (!out || !headers || count < 0 || !message)
        return 0;
    char **own = nullptr, *body = nullptr;
    int ownCount = 0;
    int bodyLength = DecomposeRFC822Message(message, &own, &ownCount, &body);
    if (!own)
        return 0;
    int given = arrayLength(headers, count);
    // The given headers come first and the message's own follow. calloc supplies the closing null,
    // which ComposeRFC822MessageEx needs because it is called with a count of 0.
    char **all = static_cast<char **>(std::calloc((size_t)given + ownCount + 1, sizeof(char *)));
    int len = 0;
    if (all) {
        // The strings are borrowed, not copied.
        std::memcpy(all, headers, sizeof(char *) * given);
        std::memcpy(all + given, own, sizeof(char *) * ownCount);
        len = ComposeRFC822MessageEx(all, 0, body ? body : "", body ? bodyLength : 0, out);
        // Plain free releases just the pointer array. FreeHeaders would also free the caller's
        // strings and would free those in own twice.
        std::free(all);
    }
    std::free(body);
    FreeHeaders(own);
    return len;
}

extern "C" int DecomposeMIMEMessage(const char *text, char ***headers, int *count, char **entity)
{
    if (headers)
        *headers = nullptr;
    if (count)
        *count = 0;
    if (entity)
        *entity = nullptr;
    char **all = nullptr, *body = nullptr;
    int n = 0;
    int bodyLength = DecomposeRFC822Message(text, &all, &n, &body);
    if (!all)
        return 0;

    // Sorts the headers into those describing the content and the rest, keeping their order within
    // each list. The Content- headers and the body form the entity, and the rest go to the caller.
    // A push that fails frees its string, so no string stays behind in the old array.
    StringArray content, others;
    for (int i = 0; i < n; i++) {
        (IsHeader(all[i], kContentPrefix) ? content : others).push(all[i]);
        all[i] = nullptr;
    }
    std::free(all);  // its strings moved to the two lists

    int len = 0;
    bool ok = content.ok && others.ok;
    if (ok && entity) {
        char **c = content.release();
        ok = c != nullptr;
        if (ok) {
            len = ComposeMIMEObject(c, 0, body ? body : "", body ? bodyLength : 0,
                                    MIME_ENCODING_NONE, entity);
            ok = *entity != nullptr;
            FreeHeaders(c);
        }
    }
    std::free(body);
    if (!ok) {
        if (entity) {
            std::free(*entity);
            *entity = nullptr;
        }
        return 0;
    }
    if (headers && count) {
        // The count is saved because release() resets it. If release() fails, the finished entity
        // is withdrawn as well, so the caller does not get half a result.
        int k = others.count;
        *headers = others.release();
        if (!*headers) {
            if (entity) {
                std::free(*entity);
                *entity = nullptr;
            }
            return 0;
        }
        *count = k;
    }
    return len;
}

// ---------------------------------------------------------------------------
// Attachments

namespace {

constexpr size_t kPathMax = 260;   // file names and their parts
constexpr size_t kTypeMax = 256;   // content types

// Splits a path into drive (always empty), directory (up to and including
// the last "/"), name and extension (from the last "." of the rest).  Each
// out may be null and holds kPathMax bytes.
void _splitpath(const char *path, char *drive, char *dir, char *fname, char *ext)
{
    // For "/tmp/a.b.txt" this gives "/tmp/", "a.b" and ".txt". A file name without a dot has an
    // empty extension, and one that starts with its only dot has an empty name. Longer pieces are
    // cut to 259 characters by snprintf.
    const char *slash = std::strrchr(path, '/');
    const char *file = slash ? slash + 1 : path;
    const char *dot = std::strrchr(file, '.');
    if (!dot)
        dot = file + std::strlen(file);
    if (drive)
        drive[0] = '\0';
    if (dir)
        std::snprintf(dir, kPathMax, "%.*s", (int)(file - path), path);
    if (fname)
        std::snprintf(fname, kPathMax, "%.*s", (int)(dot - file), file);
    if (ext)
        std::snprintf(ext, kPathMax, "%s", dot);
}

// Replaces the extension of the path (a kPathMax-byte buffer); false when
// the result would not fit.
bool ChangeFileExt(char *path, const char *ext)
{
    char dir[kPathMax], fname[kPathMax];
    // The pieces are copied out first because snprintf then writes into path itself, and its
    // sources must not overlap the target. A dot is added only when ext is not empty and lacks
    // one. When false is returned, path holds a shortened name.
    _splitpath(path, nullptr, dir, fname, nullptr);
    const char *dot = (*ext == '\0' || *ext == '.') ? "" : ".";
    int n = std::snprintf(path, kPathMax, "%s%s%s%s", dir, fname, dot, ext);
    return n >= 0 && (size_t)n < kPathMax;
}

// A file name of the system's temporary-name shape, "/tmp/file" and six
// letters or digits; only the name is made, no file.
void temporaryName(char *path)
{
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[6];
    // GRND_NONBLOCK makes the call fail instead of waiting when the random pool is not ready yet.
    // The clock and the buffer's address then seed a linear congruential generator.
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != (ssize_t)sizeof random) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        uint64_t x = (uint64_t)ts.tv_nsec ^ ((uint64_t)ts.tv_sec << 20) ^ (uint64_t)(uintptr_t)path;
        for (unsigned char &r : random) {
            x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            // The top byte is taken because the low bits of such a generator modulo 2^64 repeat
            // after short periods.
            r = (unsigned char)(x >> 56);
        }
    }
    char tail[7];
    for (int i = 0; i < 6; i++)
        tail[i] = kChars[random[i] % (sizeof kChars - 1)];
    tail[6] = '\0';
    std::snprintf(path, kPathMax, "/tmp/file%s", tail);
}

bool hasLineBreak(const char *s) { return std::strpbrk(s, "\r\n") != nullptr; }

// The name as the inside of a quoted string: '"' and '\' get a backslash.
bool appendQuoted(MBuf &out, const char *s)
{
    // The counterpart of unquote: a"b is written as a\"b, and GetParameters reads it back as a"b.
    // Without the backslash the quote would end the parameter early.
    for (; *s; s++) {
        if (*s == '"' || *s == '\\')
            out.append('\\');
        out.append(*s);
    }
    return out.ok();
}

}  // namespace

extern "C" int ComposeMIMEAttachment(const char *data, int length, const char *fileName,
                                     const char *contentType, char **out)
{
    if (out)
        *out = nullptr;
    if (!data || !fileName || !out || length < 0)
        return 0;

    char name[kPathMax];
    // A name that starts with a dot is taken as an extension alone: ".pdf" becomes something like
    // "fileaB3xYz.pdf". The directory of the temporary path is left out. Other names are used as
    // given.
    if (fileName[0] == '.') {
        char path[kPathMax], fname[kPathMax], ext[kPathMax];
        temporaryName(path);
        if (std::strlen(fileName) >= kPathMax || !ChangeFileExt(path, fileName))
            return 0;
        _splitpath(path, nullptr, nullptr, fname, ext);
        if (std::snprintf(name, sizeof name, "%s%s", fname, ext) >= (int)sizeof name)
            return 0;
    } else {
        // Names that do not fit are refused rather than shortened, so the attachment does not
        // appear under a different name.
        if (std::strlen(fileName) >= kPathMax)
            return 0;
        std::snprintf(name, sizeof name, "%s", fileName);
    }
    const char *type = (contentType && *contentType) ? contentType : "application/octet-stream";
    if (std::strlen(type) >= kTypeMax)
        return 0;
    // A line break would let the caller's text add headers of its own.
    if (hasLineBreak(name) || hasLineBreak(type))
        return 0;

    MBuf typeHeader, encodingHeader, dispositionHeader;
    typeHeader.append("Content-Type: ");
    // The type is inserted unquoted, so it may bring parameters of its own, as in "text/plain;
    // charset=utf-8"; the name parameter follows them.
    typeHeader.append(type);
    typeHeader.append("; name=\"");
    appendQuoted(typeHeader, name);
    typeHeader.append("\"\r\n");
    encodingHeader.append("Content-Transfer-Encoding: base64\r\n");
    dispositionHeader.append("Content-Disposition: attachment; filename=\"");
    appendQuoted(dispositionHeader, name);
    dispositionHeader.append("\"\r\n");
    if (!typeHeader.ok() || !encodingHeader.ok() || !dispositionHeader.ok())
        return 0;

    // The array borrows the buffers' texts, so the three MBuf objects must outlive the call below.
    // The casts only satisfy the parameter type; composing the message reads the strings and does
    // not change them.
    char *headers[4] = {const_cast<char *>(typeHeader.data()),
                        const_cast<char *>(encodingHeader.data()),
                        const_cast<char *>(dispositionHeader.data()), nullptr};
    return ComposeMIMEObject(headers, 3, data, length, MIME_ENCODING_BASE64, out);
}
