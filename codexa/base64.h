/*
 * base64.h - base64 blocks and bodies, letter rotation and the base64 exit
 * of libcodexa.  Plain C interface; lengths are 32-bit signed counts and
 * buffers are the caller's.
 */
#ifndef CODEXA_BASE64_H
#define CODEXA_BASE64_H

#ifdef __cplusplus
extern "C" {
#endif

/* The alphabet (RFC 4648 standard order) and a terminating zero byte. */
extern const char charset[65];

#define B64_PAD '='
#define B64_LINE_BYTES 57 /* input bytes per body line */
#define B64_LINE_CHARS 76 /* characters per body line, CR LF not counted */

/* One group: 3 bytes to 4 characters and back; both return in. */
const char *b64Encode(const char *in, char *out);
const char *b64Decode(const char *in, char *out);

/* Blocks without line breaks. */
int b64EncodeBlkSize(int n);
int b64EncodeBlk(const char *in, char *out, int n);
int b64DecodeBlkSize(int n);
int b64DecodeBlk(const char *in, char *out, int n);

/* Bodies: lines of 76 characters, each (the last one too) ended by CR LF. */
int b64EncodedBodySize(int n);
int b64EncodeBody(const char *in, char *out, int n);
int b64DecodedBodySize(int n);
int b64DecodeBody(const char *in, char *out, int n);

/* Rotates capital and small letters by n and digits by m, in place. */
char *rotN(char *text, int n, int m);

#ifdef __cplusplus
}

#include <cstddef>

/* Body encoding and decoding on 64-bit sizes, for callers that are not
   bound to the 32-bit interface above. */
namespace codexa {
std::size_t b64BodyEncodedSize(std::size_t n);
std::size_t b64BodyEncode(const unsigned char *in, char *out, std::size_t n);
std::size_t b64BodyDecodedSize(std::size_t n);
std::size_t b64BodyDecode(const char *in, unsigned char *out, std::size_t n);
} // namespace codexa
#endif

#endif
