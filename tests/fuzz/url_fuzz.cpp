// The URL functions of libcodexa: percent-decoding, encoding (whose result
// must decode to the text again), splitting and password masking.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cxmd5url.h"
#include "fuzzhelp.h"

namespace {

std::vector<char> copyOf(const std::string& s, size_t room) {
  std::vector<char> v(std::max(room, s.size() + 1), '\0');
  memcpy(v.data(), s.c_str(), strlen(s.c_str()));
  return v;
}

void decode(const std::string& text) {
  std::vector<char> a = copyOf(text, 0);
  DecodeURL(a.data());
  std::vector<char> b = copyOf(text, 0);
  int n = DecodeURLEx(b.data());
  // "%00" gives a zero byte: the two agree on all n bytes, not on strlen.
  if (n < 0 || static_cast<size_t>(n) > strlen(text.c_str()) || memcmp(a.data(), b.data(), static_cast<size_t>(n)) != 0)
    abort();
}

void encode(const std::string& text) {
  const size_t len = strlen(text.c_str());
  std::vector<char> room = copyOf(text, 3 * len + 1);
  int n = EncodeURL(room.data(), static_cast<int>(room.size()));
  if (n < 0) abort();  // three bytes for each always fit
  DecodeURLEx(room.data());
  if (strcmp(room.data(), text.c_str()) != 0) abort();

  // Too small a buffer leaves the text as it was.
  std::vector<char> tight = copyOf(text, len + 1);
  if (EncodeURL(tight.data(), static_cast<int>(len + 1)) < 0 && strcmp(tight.data(), text.c_str()) != 0) abort();
}

void split(const std::string& text) {
  std::vector<char> a = copyOf(text, 0);
  char *scheme = nullptr, *rest = nullptr;
  ParseURL(a.data(), &scheme, &rest);
  char *user = nullptr, *password = nullptr, *host = nullptr, *port = nullptr, *path = nullptr;
  ParseInternetURL(rest, &user, &password, &host, &port, &path);

  std::vector<char> b = copyOf(text, 0);
  char* p = nullptr;
  ParseIPAddr(b.data(), &p);

  char out[260];
  MaskPasswordInURL(text.c_str(), out);
  if (strnlen(out, sizeof out) >= sizeof out) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzzhelp::Text(data, size);
  decode(text);
  encode(text);
  split(text);
  return 0;
}
