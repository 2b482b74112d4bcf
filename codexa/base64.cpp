/* base64.cpp - base64 blocks and bodies and the letter rotation of libcodexa. */
#include "base64.h"

#include <climits>
#include <cstdint>
#include <cstring>

extern "C" const char charset[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

constexpr unsigned char kNotInAlphabet = 0xFF;
constexpr const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct DecodeTable {
    unsigned char value[256];
    constexpr DecodeTable() : value{} {
        for (int i = 0; i < 256; ++i)
            value[i] = kNotInAlphabet;
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
    }
};
constexpr DecodeTable kDecode;

/*
 * Decoding a group is four look-ups ORed together: each character's table
 * holds its six bits already in place within the group's 24, or, for a
 * character outside the alphabet, only the flag bit above them.
 */
constexpr std::uint32_t kForeign = 0x01000000;

struct GroupTables {
    std::uint32_t at[4][256];
    constexpr GroupTables() : at{} {
        for (int pos = 0; pos < 4; ++pos)
            for (int c = 0; c < 256; ++c) {
                unsigned char v = kDecode.value[c];
                at[pos][c] = v == kNotInAlphabet ? kForeign : static_cast<std::uint32_t>(v) << (18 - 6 * pos);
            }
    }
};
constexpr GroupTables kGroup;

/* Two characters for every 12 bits: encoding a group is two look-ups. */
struct PairTable {
    char pair[4096][2];
    constexpr PairTable() : pair{} {
        for (int i = 0; i < 4096; ++i) {
            pair[i][0] = kAlphabet[i >> 6];
            pair[i][1] = kAlphabet[i & 0x3F];
        }
    }
};
constexpr PairTable kPairs;

inline bool inAlphabet(char c) { return kDecode.value[static_cast<unsigned char>(c)] != kNotInAlphabet; }

/* The 24 bits of a group and the flag when a character is outside the alphabet. */
inline std::uint32_t groupBits(const char *in) {
    const auto *u = reinterpret_cast<const unsigned char *>(in);
    return kGroup.at[0][u[0]] | kGroup.at[1][u[1]] | kGroup.at[2][u[2]] | kGroup.at[3][u[3]];
}

inline void putGroupBytes(std::uint32_t v, unsigned char *out) {
    out[0] = static_cast<unsigned char>(v >> 16);
    out[1] = static_cast<unsigned char>(v >> 8);
    out[2] = static_cast<unsigned char>(v);
}

inline void encodeGroup(const unsigned char *in, char *out) {
    std::uint32_t v = static_cast<std::uint32_t>(in[0]) << 16 | static_cast<std::uint32_t>(in[1]) << 8 | in[2];
    std::memcpy(out, kPairs.pair[v >> 12], 2);
    std::memcpy(out + 2, kPairs.pair[v & 0xFFF], 2);
}

/* A character outside the alphabet (the padding included) counts as 0. */
inline void decodeGroup(const char *in, unsigned char *out) { putGroupBytes(groupBits(in) & 0xFFFFFF, out); }

/* Full groups, then 1 or 2 remaining bytes as one padded group. */
std::size_t encodeBlock(const unsigned char *in, char *out, std::size_t n) {
    std::size_t written = 0;
    /* Two groups at a time while a whole 8-byte word can be read. */
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, in, 8);
        w = __builtin_bswap64(w);
        std::memcpy(out + written, kPairs.pair[(w >> 52) & 0xFFF], 2);
        std::memcpy(out + written + 2, kPairs.pair[(w >> 40) & 0xFFF], 2);
        std::memcpy(out + written + 4, kPairs.pair[(w >> 28) & 0xFFF], 2);
        std::memcpy(out + written + 6, kPairs.pair[(w >> 16) & 0xFFF], 2);
        in += 6;
        n -= 6;
        written += 8;
    }
    while (n >= 3) {
        encodeGroup(in, out + written);
        in += 3;
        n -= 3;
        written += 4;
    }
    if (n > 0) {
        unsigned char last[3] = {in[0], n > 1 ? in[1] : static_cast<unsigned char>(0), 0};
        encodeGroup(last, out + written);
        out[written + 3] = B64_PAD;
        if (n == 1)
            out[written + 2] = B64_PAD;
        written += 4;
    }
    return written;
}

/* Decodes one group whose third or fourth character may be padding. */
std::size_t decodeLastGroup(const char *group, unsigned char *out) {
    unsigned char bytes[3];
    decodeGroup(group, bytes);
    std::size_t written = 0;
    out[written++] = bytes[0];
    if (group[2] != B64_PAD)
        out[written++] = bytes[1];
    if (group[3] != B64_PAD)
        out[written++] = bytes[2];
    return written;
}

std::size_t decodeBlock(const char *in, unsigned char *out, std::size_t n) {
    std::size_t written = 0;
    while (n >= 4 && in[3] != B64_PAD) {
        decodeGroup(in, out + written);
        in += 4;
        n -= 4;
        written += 3;
    }
    if (n > 0) {
        char group[4] = {B64_PAD, B64_PAD, B64_PAD, B64_PAD};
        std::memcpy(group, in, n < 4 ? n : 4);
        written += decodeLastGroup(group, out + written);
    }
    return written;
}

inline std::size_t countOf(int n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

/* Sizes of the 32-bit interface: computed wide, kept within int. */
inline int clampToInt(std::size_t v) { return v > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(v); }

char rotate(char c, char first, int span, int by) {
    return static_cast<char>(first + ((c - first) + by) % span);
}

} // namespace

namespace codexa {

std::size_t b64BodyEncodedSize(std::size_t n) {
    std::size_t lines = (n + 2) / 57;
    std::size_t rest = (n + 2) / 3 - 19 * lines;
    return lines * 78 + (rest ? rest * 4 + 2 : 0);
}

std::size_t b64BodyEncode(const unsigned char *in, char *out, std::size_t n) {
    std::size_t written = 0;
    while (n > 0) {
        std::size_t take = n < B64_LINE_BYTES ? n : B64_LINE_BYTES;
        written += encodeBlock(in, out + written, take);
        out[written++] = '\r';
        out[written++] = '\n';
        in += take;
        n -= take;
    }
    return written;
}

std::size_t b64BodyDecodedSize(std::size_t n) { return ((n + 3) / 4) * 3; }

/*
 * Alphabet characters are collected across line ends and any other
 * characters outside the alphabet, so lines of any length decode right.
 * Padding ends the group it closes (pieces encoded apart may follow each
 * other); a zero byte ends the body.
 */
std::size_t b64BodyDecode(const char *in, unsigned char *out, std::size_t n) {
    std::size_t written = 0;
    char group[4];
    std::size_t have = 0;
    auto flush = [&]() {
        if (have > 0) {
            for (std::size_t i = have; i < 4; ++i)
                group[i] = B64_PAD;
            written += decodeLastGroup(group, out + written);
            have = 0;
        }
    };
    std::size_t i = 0;
    while (i < n) {
        /* Between groups, whole groups of alphabet characters go four at a
           time; the first character outside the alphabet leaves it to the
           character-wise path below. */
        if (have == 0) {
            while (n - i >= 4) {
                std::uint32_t v = groupBits(in + i);
                if (v & kForeign)
                    break;
                putGroupBytes(v, out + written);
                written += 3;
                i += 4;
            }
            if (i == n)
                break;
        }
        char c = in[i++];
        if (c == '\0')
            break;
        if (inAlphabet(c)) {
            group[have++] = c;
            if (have == 4) {
                decodeGroup(group, out + written);
                written += 3;
                have = 0;
            }
        } else if (c == B64_PAD) {
            flush();
        }
    }
    flush();
    return written;
}

} // namespace codexa

extern "C" {

const char *b64Encode(const char *in, char *out) {
    encodeGroup(reinterpret_cast<const unsigned char *>(in), out);
    return in;
}

const char *b64Decode(const char *in, char *out) {
    decodeGroup(in, reinterpret_cast<unsigned char *>(out));
    return in;
}

int b64EncodeBlkSize(int n) { return clampToInt(((countOf(n) + 2) / 3) * 4); }

int b64EncodeBlk(const char *in, char *out, int n) {
    return clampToInt(encodeBlock(reinterpret_cast<const unsigned char *>(in), out, countOf(n)));
}

int b64DecodeBlkSize(int n) { return clampToInt(((countOf(n) + 3) / 4) * 3); }

int b64DecodeBlk(const char *in, char *out, int n) {
    return clampToInt(decodeBlock(in, reinterpret_cast<unsigned char *>(out), countOf(n)));
}

int b64EncodedBodySize(int n) { return clampToInt(codexa::b64BodyEncodedSize(countOf(n))); }

int b64EncodeBody(const char *in, char *out, int n) {
    return clampToInt(codexa::b64BodyEncode(reinterpret_cast<const unsigned char *>(in), out, countOf(n)));
}

int b64DecodedBodySize(int n) { return clampToInt(codexa::b64BodyDecodedSize(countOf(n))); }

int b64DecodeBody(const char *in, char *out, int n) {
    return clampToInt(codexa::b64BodyDecode(in, reinterpret_cast<unsigned char *>(out), countOf(n)));
}

/* Counts of any sign rotate within their own range: -1 is one place back. */
char *rotN(char *text, int n, int m) {
    if (!text)
        return text;
    int letters = ((n % 26) + 26) % 26;
    int digits = ((m % 10) + 10) % 10;
    for (char *p = text; *p; ++p) {
        if (*p >= 'A' && *p <= 'Z')
            *p = rotate(*p, 'A', 26, letters);
        else if (*p >= 'a' && *p <= 'z')
            *p = rotate(*p, 'a', 26, letters);
        else if (*p >= '0' && *p <= '9')
            *p = rotate(*p, '0', 10, digits);
    }
    return text;
}

} // extern "C"
