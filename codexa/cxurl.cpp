// Percent-encoding of URLs (RFC 1738 character sets), URL splitting and
// password masking.
#include "cxmd5url.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The -1 also covers the terminating zero, which keeps decodeInPlace inside its text.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes in place and returns the new length.  The text between two "%"
// is moved as one piece.
size_t decodeInPlace(char *text)
{
    // The write position never passes the read position, since three characters shrink to one. No
    // terminating zero is written: the caller must end the text at the returned length.
    char *w = text;
    const char *r = text;
    for (;;) {
        const char *pct = std::strchr(r, '%');
        size_t run = pct ? (size_t)(pct - r) : std::strlen(r);
        if (w != r)
            std::memmove(w, r, run);
        w += run;
        r += run;
        if (!pct)
            break;
        int hi, lo;
        // The second digit is read only when the first is valid, so a "%" at the end never leads
        // past the zero. A "%" without two hex digits is kept, and a decoded byte is not scanned
        // again: "%2541" gives "%41", not "A".
        if ((hi = hexValue(r[1])) >= 0 && (lo = hexValue(r[2])) >= 0) {
            *w++ = (char)(hi * 16 + lo);
            r += 3;
        } else {
            *w++ = *r++;
        }
    }
    return (size_t)(w - text);
}

// RFC 1738: unsafe and reserved characters, controls and bytes outside ASCII.
bool mustEncode(unsigned char c)
{
    static const char kUnsafe[] = " <>\"#%{}|\\^~[]`";
    static const char kReserved[] = ";/?:@=&";
    // Controls go first because strchr would also find the zero that ends its set. "%" counts as
    // unsafe, so encoding twice changes the text again: "%20" becomes "%2520".
    if (c >= 0x80 || c < 0x20 || c == 0x7f)
        return true;
    return std::strchr(kUnsafe, c) != nullptr || std::strchr(kReserved, c) != nullptr;
}

// RFC 3986: a letter, then letters, digits, "+", "-" and ".".
bool isScheme(const char *s, size_t n)
{
    if (n == 0 || !std::isalpha((unsigned char)s[0]))
        return false;
    for (size_t i = 1; i < n; i++)
        if (!std::isalnum((unsigned char)s[i]) && !std::strchr("+-.", s[i]))
            return false;
    return true;
}

}  // namespace

extern "C" char *DecodeURL(char *text)
{
    if (!text)
        return text;
    size_t oldLen = std::strlen(text);
    size_t newLen = decodeInPlace(text);
    // Clears the whole freed tail, so no encoded remains stay behind the result.
    std::memset(text + newLen, 0, oldLen - newLen + 1);
    return text;
}

extern "C" int DecodeURLEx(char *text)
{
    if (!text)
        return 0;
    size_t newLen = decodeInPlace(text);
    text[newLen] = '\0';
    // A zero byte decoded from "%00" is counted, so this can exceed what strlen reports.
    return (int)newLen;
}

extern "C" int EncodeURL(char *text, int size)
{
    if (!text || size <= 0)
        return -1;
    size_t len = std::strlen(text);
    size_t encoded = 0;
    for (size_t i = 0; i < len; i++)
        encoded += mustEncode((unsigned char)text[i]) ? 3 : 1;
    // The size includes the terminating zero: "a b" grows to the 5 characters "a%20b" and needs 6.
    // A refusal leaves the text unchanged.
    if (encoded >= (size_t)size)
        return -1;
    // Work from the end so that no byte is overwritten before it is read.
    static const char kHex[] = "0123456789abcdef";
    char *w = text + encoded;
    *w = '\0';
    for (size_t i = len; i-- > 0;) {
        unsigned char c = (unsigned char)text[i];
        if (mustEncode(c)) {
            *--w = kHex[c & 0x0f];
            *--w = kHex[c >> 4];
            *--w = '%';
        } else {
            *--w = (char)c;
        }
    }
    return (int)encoded;
}

// Splits in place at the first ":" without checking what precedes it. The results point into text
// and live only as long as that buffer.
extern "C" void ParseURL(char *text, char **scheme, char **rest)
{
    char *colon = text ? std::strchr(text, ':') : nullptr;
    if (colon) {
        *colon = '\0';
        if (scheme)
            *scheme = text;
        if (rest)
            *rest = colon + 1;
    } else {
        if (scheme)
            *scheme = nullptr;
        if (rest)
            *rest = text;
    }
}

// Works in place and returns a pointer into host: "[::1]:80" gives "::1" and port "80". Null means
// a malformed address; an empty port comes back as null.
extern "C" char *ParseIPAddr(char *host, char **port)
{
    if (port)
        *port = nullptr;
    if (!host)
        return nullptr;
    char *portText = nullptr;
    if (host[0] == '[') {
        char *close = std::strchr(host, ']');
        if (!close)
            return nullptr;
        *close = '\0';
        if (close[1] == ':')
            portText = close + 2;
        else if (close[1] != '\0')
            return nullptr;
        host++;
    } else {
        char *colon = std::strchr(host, ':');
        if (colon && std::strchr(colon + 1, ':'))
            return nullptr;  // an IPv6 address must be in brackets
        if (colon) {
            *colon = '\0';
            portText = colon + 1;
        }
    }
    if (port && portText && *portText)
        *port = portText;
    return host;
}

extern "C" void ParseInternetURL(char *rest, char **user, char **password, char **host,
                                 char **port, char **path)
{
    char *u = nullptr, *pw = nullptr, *h = nullptr, *pt = nullptr, *pa = nullptr;
    if (!rest || std::strncmp(rest, "//", 2) != 0) {
        pa = rest;
    } else {
        char *authority = rest + 2;
        // The path is cut off first, so that an "@" or ":" in it is not taken for part of the
        // authority. It loses its leading slash.
        char *slash = std::strchr(authority, '/');
        if (slash) {
            *slash = '\0';
            pa = slash + 1;
        }
        // The user information ends at the last "@": a password may hold "@".
        char *at = std::strrchr(authority, '@');
        if (at) {
            *at = '\0';
            u = authority;
            h = at + 1;
        } else {
            h = authority;
        }
        h = ParseIPAddr(h, &pt);
        if (u) {
            // The first ":" ends the user, so a password may hold more of them: "//u:a:b@c@h:21/d"
            // gives user "u", password "a:b@c", host "h", port "21" and path "d".
            char *colon = std::strchr(u, ':');
            if (colon) {
                *colon = '\0';
                pw = colon + 1;
            }
        }
    }
    if (user)
        *user = u;
    if (password)
        *password = pw;
    if (host)
        *host = h;
    if (port)
        *port = pt;
    if (path)
        *path = pa;
}

extern "C" char *MaskPasswordInURL(const char *url, char *out)
{
    constexpr size_t kOut = 260;
    if (!out)
        return out;
    if (!url) {
        out[0] = '\0';
        return out;
    }
    // This copy is the answer when no password is found. The caller's buffer must hold 260 bytes;
    // longer results are cut.
    std::snprintf(out, kOut, "%s", url);

    // Parse a full copy: a cut copy could lose the "@" and show the password.
    std::string work(url);
    char *scheme = nullptr, *rest = work.data(), *user = nullptr, *password = nullptr;
    // Only a real scheme is split off: in "//user:password@host" the first
    // ":" belongs to the user information.
    size_t schemeLength = work.find(':');
    if (schemeLength != std::string::npos && isScheme(work.data(), schemeLength))
        ParseURL(work.data(), &scheme, &rest);
    ParseInternetURL(rest, &user, &password, nullptr, nullptr, nullptr);
    if (password) {
        size_t end = (size_t)(password - work.data()) + std::strlen(password);
        const char *after = url + end;
        if (scheme)
            std::snprintf(out, kOut, "%s://%s:*****%s", scheme, user, after);
        else
            std::snprintf(out, kOut, "//%s:*****%s", user, after);
    }
    return out;
}
