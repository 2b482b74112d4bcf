// Get of the compression adapter on arbitrary data, in memory and from the
// -FILE file, with each stream type and action.  What Get compresses must
// decompress to the data again, and what it decompresses must be what zlib's
// own streaming inflate makes of the data: the same bytes, the same refusals.
#include <cstdlib>
#include <cstring>
#include <string>

#include <zlib.h>

#include "exitcall.h"
#include "fuzzhelp.h"

extern "C" void Get(EXIT_CALL_BLOCK* pBlock);

namespace {

const char* const kCommands[] = {
    "-ACTION AUTO",
    "-ACTION DECOMPRESS",
    "-STREAM GZIP -ACTION DECOMPRESS",
    "-STREAM ZLIB -ACTION DECOMPRESS",
    "-STREAM PLAIN -ACTION COMPRESSTOGZIP",
    "-STREAM PLAIN -ACTION COMPRESSTOZLIB",
};
constexpr size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

// Runs Get; the result (owned by the caller) and its length.
int get(const std::string& command, const char* input, size_t length, std::string* result) {
  EXIT_CALL_BLOCK b;
  memset(&b, 0, sizeof b);
  b.dwSize = sizeof b;
  std::string cmd = command;
  b.pszCommand = cmd.data();
  b.bInput = 1;
  b.pInput = const_cast<char*>(input);
  b.dwInputLen = static_cast<uint32_t>(length);
  Get(&b);
  if (b.nReturnCode == 0 && b.dwResultLen > 0 && b.pResult == nullptr) abort();
  if (result != nullptr && b.pResult != nullptr) result->assign(b.pResult, b.dwResultLen);
  free(b.pResult);
  return b.nReturnCode;
}

enum Kind { kZlib, kGzip, kPlain };

// The stream type Get takes for the data under a command.
Kind kindOf(const char* command, const unsigned char* p, size_t n) {
  if (strstr(command, "-STREAM GZIP")) return kGzip;
  if (strstr(command, "-STREAM ZLIB")) return kZlib;
  if (strstr(command, "-STREAM PLAIN") || n < 2) return kPlain;
  if ((p[0] * 256u + p[1]) % 31 == 0 && (p[0] & 0x0F) == 8 && (p[0] >> 4) <= 7) return kZlib;
  return p[0] == 0x1F && p[1] == 0x8B ? kGzip : kPlain;
}

// zlib's inflate over the data: one zlib stream, or gzip members one after
// the other while the data goes on with the gzip magic (as gzread reads);
// after the last member only zeros (a padded block) may follow, after the
// zlib stream nothing.
bool zlibReference(Kind kind, const unsigned char* p, size_t n, std::string* out) {
  z_stream z;
  memset(&z, 0, sizeof z);
  if (inflateInit2(&z, kind == kGzip ? 15 + 16 : 15) != Z_OK) abort();
  bool ok = true;
  do {
    z.next_in = const_cast<Bytef*>(p);
    z.avail_in = static_cast<uInt>(n);
    int rc;
    do {
      unsigned char buf[16384];
      z.next_out = buf;
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_NO_FLUSH);
      out->append(reinterpret_cast<char*>(buf), sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    if (rc != Z_STREAM_END) {
      ok = false;
      break;
    }
    p = z.next_in;
    n = z.avail_in;
    inflateReset(&z);
  } while (kind == kGzip && n >= 2 && p[0] == 0x1F && p[1] == 0x8B);
  inflateEnd(&z);
  if (kind == kZlib && n > 0) ok = false;
  for (size_t i = 0; ok && kind == kGzip && i < n; ++i) ok = p[i] == 0;
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t which = data[0] % kCommandCount;
  const bool fromFile = (data[0] / kCommandCount) % 2 == 1;
  const char* input = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;

  std::string command = kCommands[which];
  std::string result;
  int rc;
  if (fromFile) {
    std::string path = fuzzhelp::WriteScratch("get.in", data + 1, length);
    rc = get(command + " -FILE \"" + path + "\"", nullptr, 0, &result);
  } else {
    if (length == 0) return 0;
    rc = get(command, input, length, &result);
  }
  const bool compressed = strstr(kCommands[which], "COMPRESSTO") != nullptr;
  const auto* bytes = reinterpret_cast<const unsigned char*>(input);
  const Kind kind = kindOf(kCommands[which], bytes, length);
  if (!compressed && (kind == kZlib || (kind == kGzip && length >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B))) {
    std::string expect;
    const bool refOk = zlibReference(kind, bytes, length, &expect);
    if (rc == 0 && (!refOk || result != expect)) abort();
    // Get refuses gzip data of fewer than 2 bytes (from a file: none).
    const size_t least = kind == kGzip ? (fromFile ? 1 : 2) : 0;
    if (rc != 0 && refOk && expect.size() >= least) abort();
  }
  // Decompressed data of fewer than 2 bytes is refused as not gzip data.
  if (rc == 0 && compressed && length >= 2) {
    std::string back;
    if (result.empty() || get("-ACTION DECOMPRESS", result.data(), result.size(), &back) != 0) abort();
    if (back != std::string(input, length)) abort();
  }
  return 0;
}
