// UTF-8 encoding, decoding and validation.  Only the forms of RFC 3629 are
// written or accepted: overlong forms, surrogates and values above U+10FFFF
// are refused, since they serve to carry characters past checks.
#include "cxmd5url.h"

#include <cstring>

namespace {

// Upper bounds of the code points that take 1 to 6 bytes and the lead-byte
// marks of each length.
const uint64_t rng[6] = {0x7F, 0x7FF, 0xFFFF, 0x1FFFFF, 0x3FFFFFF, 0x7FFFFFFF};
const unsigned char init[6] = {0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

constexpr uint32_t kMaxScalar = 0x10FFFF;

bool isSurrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

}  // namespace

extern "C" int UTF8Encode(unsigned char *out, int *size, const uint32_t *points, int inputSize)
{
    if (!out || !size || *size < 0 || inputSize < 0 || (!points && inputSize >= 4))
        return 0;
    const int room = *size;
    int written = 0;
    const int n = inputSize / 4;
    for (int i = 0; i < n; i++) {
        uint32_t cp = points[i];
        if (cp > kMaxScalar || isSurrogate(cp)) {
            *size = written;
            return 0;
        }
        int k = 0;
        while (rng[k] < cp)
            k++;
        if (room - written <= k) {  // the lead byte and k continuation bytes
            *size = written;
            return 0;
        }
        for (int j = k; j > 0; j--) {
            out[written + j] = (unsigned char)(0x80 | (cp & 0x3F));
            cp >>= 6;
        }
        out[written] = (unsigned char)(init[k] | cp);
        written += k + 1;
    }
    if (written < room)
        out[written] = 0;
    *size = written;
    return 1;
}

extern "C" int UTF8Decode(uint32_t *out, int *size, const unsigned char *in, int n)
{
    if (n < 0 || (!in && n > 0) || (out && (!size || *size < 0)))
        return 0;
    const int room = out ? *size / 4 : 0;
    int count = 0;
    int result = 1;
    for (int i = 0; i < n;) {
        /* Runs of ASCII eight bytes at a time, while the output has room. */
        while (n - i >= 8 && (!out || room - count >= 8)) {
            uint64_t word;
            std::memcpy(&word, in + i, 8);
            if (word & 0x8080808080808080ull)
                break;
            if (out)
                for (int j = 0; j < 8; j++)
                    out[count + j] = in[i + j];
            count += 8;
            i += 8;
        }
        if (i == n)
            break;
        unsigned char lead = in[i++];
        uint32_t cp;
        int k;
        if (lead < 0x80) {
            cp = lead;
            k = 0;
        } else if (lead < 0xC2) {  // a continuation byte, or the overlong C0 and C1
            result = 0;
            break;
        } else if (lead < 0xE0) {
            cp = lead & ~init[1];
            k = 1;
        } else if (lead < 0xF0) {
            cp = lead & ~init[2];
            k = 2;
        } else if (lead < 0xF5) {
            cp = lead & ~init[3];
            k = 3;
        } else {
            result = 0;
            break;
        }
        if (n - i < k) {  // the input ends inside the sequence
            result = 0;
            break;
        }
        for (int j = 0; j < k; j++) {
            unsigned char c = in[i++];
            if ((c & 0xC0) != 0x80) {
                result = 0;
                break;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!result)
            break;
        if ((k > 0 && cp <= rng[k - 1]) || cp > kMaxScalar || isSurrogate(cp)) {
            result = 0;
            break;
        }
        if (out) {
            if (count >= room) {
                result = 0;
                break;
            }
            out[count] = cp;
        }
        count++;
    }
    if (size)
        *size = count * 4;
    return result;
}

extern "C" int IsValidUTF8(const char *text)
{
    if (!text)
        return 0;
    return UTF8Decode(nullptr, nullptr, reinterpret_cast<const unsigned char *>(text),
                      (int)std::strlen(text));
}
