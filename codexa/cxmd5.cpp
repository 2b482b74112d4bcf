// MD5 message digest (RFC 1321) over a caller-kept context, and the
// hexadecimal printers.
#include "cxmd5url.h"

#include <cstddef>
#include <cstring>

// Digests a byte stream in 64-byte blocks and prints bytes as hexadecimal text. A context goes
// through MD5Init, any number of MD5Update calls and one MD5Final, which pads by way of MD5Update
// and then clears the context, so it needs MD5Init before further use. MD5Update keeps an
// incomplete block in the context and hands full ones to MD5Transform. The state and count fields
// are 64 bits wide but carry 32-bit values, hence the casts throughout. Both hexadecimal printers
// build on hexBytes.
static_assert(sizeof(MD5_CTX) == 112, "MD5 context is a fixed 112-byte record");
static_assert(offsetof(MD5_CTX, state) == 0);
static_assert(offsetof(MD5_CTX, count) == 32);
static_assert(offsetof(MD5_CTX, buffer) == 48);

namespace {

// One 0x80 byte and 63 zeros: enough for the longest padding, which is 64 bytes.
const unsigned char PADDING[64] = {0x80};

// n must lie between 1 and 31, as a shift by 32 would be undefined; the steps below use 4 to 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// F and G in forms with fewer operations and a shorter dependency chain:
// (x & y) | (~x & z) selects by x, as z ^ (x & (y ^ z)) does; the two halves
// of G never share a bit, so they can be added instead of ORed.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) + (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Only the first variable changes. The calls rotate the roles of a, b, c and d instead of moving
// values around, so the order of the steps matters. Arguments are evaluated more than once and
// must have no side effects.
#define MD5_STEP(f, a, b, c, d, x, s, ac) \
    (a) = rotl((a) + (x) + (uint32_t)(ac) + f((b), (c), (d)), (s)) + (b)

// Little-endian words to bytes.
void Encode(unsigned char *out, const uint32_t *in, unsigned int len)
{
    // len counts bytes and must be a multiple of 4. The word 0x67452301 comes out as 01 23 45 67.
    for (unsigned int i = 0, j = 0; j < len; i++, j += 4) {
        out[j] = (unsigned char)(in[i] & 0xff);
        out[j + 1] = (unsigned char)((in[i] >> 8) & 0xff);
        out[j + 2] = (unsigned char)((in[i] >> 16) & 0xff);
        out[j + 3] = (unsigned char)((in[i] >> 24) & 0xff);
    }
}

// Bytes to little-endian words.
void Decode(uint32_t *out, const unsigned char *in, unsigned int len)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The byte order already matches, and memcpy accepts input at any alignment.
    std::memcpy(out, in, len);
#else
    for (unsigned int i = 0, j = 0; j < len; i++, j += 4)
        out[i] = (uint32_t)in[j] | ((uint32_t)in[j + 1] << 8) | ((uint32_t)in[j + 2] << 16) |
                 ((uint32_t)in[j + 3] << 24);
#endif
}

// Mixes one block into the state: four rounds of 16 steps on working copies, which are then added
// to the old values.
void MD5Transform(uint64_t state[4], const unsigned char block[64])
{
    uint32_t a = (uint32_t)state[0], b = (uint32_t)state[1], c = (uint32_t)state[2],
             d = (uint32_t)state[3];
    uint32_t x[16];
    Decode(x, block, 64);

    // The first round takes the words in order; the later ones step through them by 5, 3 and 7
    // modulo 16, starting at words 1, 5 and 0.
    MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);
    MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
    MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070db);
    MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
    MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);
    MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
    MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613);
    MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
    MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8);
    MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
    MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1);
    MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
    MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122);
    MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
    MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438e);
    MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821);

    MD5_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562);
    MD5_STEP(G, d, a, b, c, x[6], 9, 0xc040b340);
    MD5_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51);
    MD5_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
    MD5_STEP(G, a, b, c, d, x[5], 5, 0xd62f105d);
    MD5_STEP(G, d, a, b, c, x[10], 9, 0x02441453);
    MD5_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681);
    MD5_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
    MD5_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6);
    MD5_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6);
    MD5_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87);
    MD5_STEP(G, b, c, d, a, x[8], 20, 0x455a14ed);
    MD5_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905);
    MD5_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8);
    MD5_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9);
    MD5_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

    MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);
    MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
    MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122);
    MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
    MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);
    MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
    MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
    MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
    MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6);
    MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
    MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085);
    MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05);
    MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);
    MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
    MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
    MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);

    MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244);
    MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
    MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7);
    MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
    MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3);
    MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
    MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47d);
    MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
    MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
    MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
    MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314);
    MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
    MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);
    MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
    MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
    MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);

    // The sum is formed in 64 bits; the cast cuts it back to 32, as the algorithm adds modulo
    // 2^32.
    state[0] = (uint32_t)(state[0] + a);
    state[1] = (uint32_t)(state[1] + b);
    state[2] = (uint32_t)(state[2] + c);
    state[3] = (uint32_t)(state[3] + d);
    std::memset(x, 0, sizeof x);
}

#undef MD5_STEP

}  // namespace

extern "C" void MD5Init(MD5_CTX *context)
{
    // The buffer needs no clearing: with a count of zero, no byte of it is read before it is
    // written.
    context->count[0] = context->count[1] = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
}

// Input may come in pieces of any size. Between calls the buffer holds the message length modulo
// 64 in bytes, so a full block never stays waiting.
extern "C" void MD5Update(MD5_CTX *context, const unsigned char *input, unsigned int inputLen)
{
    // Bytes already waiting in the buffer.
    unsigned int index = (unsigned int)((context->count[0] >> 3) & 0x3F);

    // The bit count is two 32-bit halves; the low half carries into the high.
    uint32_t low = (uint32_t)context->count[0];
    // The shift turns bytes into bits and drops the top three bits of inputLen, which are added to
    // the high half below. For 0x20000000 bytes, this is 0 and the high half grows by 1.
    uint32_t added = (uint32_t)inputLen << 3;
    uint32_t newLow = low + added;
    uint32_t high = (uint32_t)context->count[1];
    // An unsigned sum that wrapped is smaller than either operand, which reveals the carry.
    if (newLow < low)
        high++;
    high += (uint32_t)inputLen >> 29;
    context->count[0] = newLow;
    context->count[1] = high;

    unsigned int partLen = 64 - index;
    unsigned int i = 0;
    // With 60 bytes waiting and 100 new ones, 4 complete the buffered block, the next 64 are
    // transformed straight from the input, and the last 32 go to the start of the buffer.
    if (inputLen >= partLen) {
        std::memcpy(&context->buffer[index], input, partLen);
        MD5Transform(context->state, context->buffer);
        for (i = partLen; i + 63 < inputLen; i += 64)
            MD5Transform(context->state, &input[i]);
        index = 0;
    }
    if (inputLen > i)
        std::memcpy(&context->buffer[index], &input[i], inputLen - i);
}

extern "C" void MD5Final(unsigned char digest[16], MD5_CTX *context)
{
    // The length must be saved first, because the padding passes through MD5Update and is counted
    // as well.
    uint32_t words[2] = {(uint32_t)context->count[0], (uint32_t)context->count[1]};
    unsigned char bits[8];
    Encode(bits, words, 8);

    // Pad out to 56 bytes modulo 64, then the length.
    unsigned int index = (unsigned int)((context->count[0] >> 3) & 0x3f);
    // Padding is at least one byte. With 3 bytes waiting it is 53; with 60 it is also 60, which
    // runs into another block and ends at 120, again 56 modulo 64.
    unsigned int padLen = (index < 56) ? (56 - index) : (120 - index);
    MD5Update(context, PADDING, padLen);
    // These 8 bytes fill the block exactly, so MD5Update transforms it and the state is final.
    MD5Update(context, bits, 8);

    uint32_t state[4] = {(uint32_t)context->state[0], (uint32_t)context->state[1],
                         (uint32_t)context->state[2], (uint32_t)context->state[3]};
    Encode(digest, state, 16);
    std::memset(context, 0, sizeof *context);
}

extern "C" void MD5String(const char *text, unsigned char digest[16])
{
    MD5_CTX context;
    MD5Init(&context);
    // A null text gives the digest of the empty message.
    if (text)
        MD5Update(&context, reinterpret_cast<const unsigned char *>(text),
                  (unsigned int)std::strlen(text));
    MD5Final(digest, &context);
}

namespace {

const char kHex[] = "0123456789abcdef";

// Returns the position of the terminating zero, so a caller can continue the line there. A zero
// separator means none; out then needs 2 * count + 1 bytes, otherwise 3 * count, or 1 when count
// is 0.
char *hexBytes(const unsigned char *bytes, char *out, int count, char separator)
{
    for (int i = 0; i < count; i++) {
        if (i > 0 && separator != '\0')
            *out++ = separator;
        *out++ = kHex[bytes[i] >> 4];
        *out++ = kHex[bytes[i] & 0x0f];
    }
    *out = '\0';
    return out;
}

}  // namespace

extern "C" char *MD5HexPrint(const unsigned char *bytes, char *out, int count, char separator)
{
    if (!out)
        return out;
    // Null bytes or a negative count give an empty string.
    if (!bytes || count < 0)
        count = 0;
    hexBytes(bytes, out, count, separator);
    return out;
}

// Prints a dump line: hexadecimal column, pad filler cells, p2, then the bytes as characters.
// Bytes 41 0a with p0 ' ', p1 '-', p2 '|', p3 '.' and pad 1 give "41 0a --|A.".
extern "C" char *MD5HexPrintEx(const unsigned char *bytes, char *out, int count, char p0, char p1,
                               char p2, char p3, int pad)
{
    if (!out)
        return out;
    if (!bytes || count < 0)
        count = 0;
    char *p = hexBytes(bytes, out, count, p0);
    // A filler cell is as wide as a printed byte with its separator, so short lines can keep their
    // character column aligned.
    for (int i = 0; i < pad; i++) {
        if (p0 != '\0')
            *p++ = p0;
        *p++ = p1;
        *p++ = p1;
    }
    *p++ = p2;
    for (int i = 0; i < count; i++) {
        // Control characters and 0x7f become p3; values from 0x80 up are copied unchanged.
        unsigned char c = bytes[i];
        *p++ = (c >= 0x20 && c != 0x7f) ? (char)c : p3;
    }
    *p = '\0';
    return out;
}
