/*
 * libcodexa: MD5 message digest and hexadecimal printing, percent-encoding
 * and splitting of URLs with password masking, UTF-8 encoding, decoding and
 * validation.  Plain C entries without state; every function is reentrant.
 */
#ifndef CODEXA_CXMD5URL_H
#define CODEXA_CXMD5URL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* MD5 context kept by the caller (112 bytes).  Each 64-bit word holds a
 * 32-bit value: the four chaining values A B C D, then the low and high
 * halves of the number of bits processed, then the current partial block. */
typedef struct MD5_CTX {
    uint64_t state[4];
    uint64_t count[2];
    unsigned char buffer[64];
} MD5_CTX;

void MD5Init(MD5_CTX *context);
void MD5Update(MD5_CTX *context, const unsigned char *input, unsigned int inputLen);
/* Writes the 16-byte digest and clears the whole context. */
void MD5Final(unsigned char digest[16], MD5_CTX *context);
/* Digest of the bytes of a zero-terminated text (without the zero byte). */
void MD5String(const char *text, unsigned char digest[16]);

/* Writes count bytes as two lower-case hexadecimal digits each, with the
 * separator between bytes unless it is '\0', and ends the text with a zero
 * byte.  out must hold 3 * count + 1 bytes.  Returns out. */
char *MD5HexPrint(const unsigned char *bytes, char *out, int count, char separator);
/* A dump line: MD5HexPrint with separator p0, then for each padding unit p0
 * (unless '\0') and p1 twice, then p2, then each byte as itself when it is a
 * letter, digit, punctuation, space or 0x80 and above, else p3.  out must
 * hold 4 * count + 3 * pad + 3 bytes.  Returns out. */
char *MD5HexPrintEx(const unsigned char *bytes, char *out, int count,
                    char p0, char p1, char p2, char p3, int pad);

/* Every "%" and two hexadecimal digits becomes the byte they give; the freed
 * tail of the text is filled with zero bytes.  Returns text. */
char *DecodeURL(char *text);
/* As DecodeURL, ending the text with one zero byte; returns the new length. */
int DecodeURLEx(char *text);
/* Percent-encodes (lower-case hexadecimal) every byte of 0x80 and above,
 * below 0x20, 0x7F, and the unsafe and reserved characters of RFC 1738, in
 * place.  size is the size of the caller's buffer.  Returns the new length,
 * or -1 (text unchanged) when the result and its zero byte would not fit. */
int EncodeURL(char *text, int size);

/* Cuts the text at its first ":": scheme = before, rest = after; without
 * ":" scheme = null and rest = the text. */
void ParseURL(char *text, char **scheme, char **rest);
/* Splits "host:port", "[v6]" or "[v6]:port" in place; port = null when none.
 * Returns the host (without the brackets), or null for an IPv6 address
 * without brackets or a malformed bracketed one. */
char *ParseIPAddr(char *host, char **port);
/* Splits "//user:password@host:port/path" in place.  Any out may be null. */
void ParseInternetURL(char *rest, char **user, char **password, char **host,
                      char **port, char **path);
/* out (at least 260 bytes) = the URL with its password replaced by "*****";
 * the result is cut to 259 characters.  Returns out. */
char *MaskPasswordInURL(const char *url, char *out);

/* Encodes inputSize / 4 code points into out.  *size holds the room of out
 * in bytes and receives the number of bytes written (a zero byte follows
 * when room is left).  Returns 1, or 0 for a code point that is not a
 * Unicode scalar value or when the result does not fit. */
int UTF8Encode(unsigned char *out, int *size, const uint32_t *points, int inputSize);
/* Decodes n bytes of strict UTF-8 (RFC 3629).  With out, *size holds its room
 * in bytes; *size receives 4 times the number of code points.  Returns 1, or
 * 0 for malformed, overlong, surrogate, out-of-range or truncated input, or
 * when the code points do not fit. */
int UTF8Decode(uint32_t *out, int *size, const unsigned char *in, int n);
/* 1 when the zero-terminated text is strict UTF-8, else 0. */
int IsValidUTF8(const char *text);

#ifdef __cplusplus
}
#endif

#endif
