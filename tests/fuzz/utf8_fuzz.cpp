// The UTF-8 functions of libcodexa: strict decoding, validation, and the
// encoding of what was decoded, which must give the same bytes again.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cxmd5url.h"
#include "fuzzhelp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int n = static_cast<int>(size);
  int counted = 0;
  const int valid = UTF8Decode(nullptr, &counted, data, n);

  std::vector<uint32_t> points(size + 1);
  int room = static_cast<int>(points.size() * 4);
  const int decoded = UTF8Decode(points.data(), &room, data, n);
  if (decoded != valid || room != counted || room % 4 != 0) abort();

  // Too little room fails without writing past it.
  if (room >= 4) {
    std::vector<uint32_t> small(static_cast<size_t>(room / 4 - 1) + 1);
    int less = room - 4;
    if (UTF8Decode(small.data(), &less, data, n) != 0 && valid) abort();
  }

  if (decoded) {
    std::vector<unsigned char> bytes(size + 1);
    int out = static_cast<int>(bytes.size());
    if (UTF8Encode(bytes.data(), &out, points.data(), room) != 1) abort();
    if (out != n || memcmp(bytes.data(), data, size) != 0) abort();
  }

  const std::string text = fuzzhelp::Text(data, size);
  const size_t upToZero = strlen(text.c_str());
  if (IsValidUTF8(text.c_str()) != UTF8Decode(nullptr, nullptr, data, static_cast<int>(upToZero))) abort();
  return 0;
}
