// The base64 decoders of libcodexa: groups, blocks, bodies on both the
// 32-bit and the wide interface, and the base64 exit's decode call.  A body
// that decodes is encoded again and must decode to the same bytes.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base64.h"
#include "exitcall.h"
#include "fuzzhelp.h"

extern "C" void B64AdapterEntry(EXIT_CALL_BLOCK* pBlock);

namespace {

void decodeGroups(const std::string& in) {
  char out[4];
  for (size_t i = 0; i + 4 <= in.size(); i += 4) b64Decode(in.data() + i, out);
}

void decodeBlock(const std::string& in) {
  const int n = static_cast<int>(in.size());
  std::vector<char> out(static_cast<size_t>(b64DecodeBlkSize(n)) + 1);
  int got = b64DecodeBlk(in.data(), out.data(), n);
  if (got < 0 || got > b64DecodeBlkSize(n)) abort();
}

void decodeBody(const std::string& in) {
  const int n = static_cast<int>(in.size());
  std::vector<char> out(static_cast<size_t>(b64DecodedBodySize(n)) + 1);
  int got = b64DecodeBody(in.data(), out.data(), n);
  if (got < 0 || got > b64DecodedBodySize(n)) abort();

  std::vector<unsigned char> wide(codexa::b64BodyDecodedSize(in.size()) + 1);
  size_t wideGot = codexa::b64BodyDecode(in.data(), wide.data(), in.size());
  if (wideGot != static_cast<size_t>(got) || memcmp(wide.data(), out.data(), wideGot) != 0) abort();

  // What came out goes back in and out again unchanged.
  std::vector<char> again(static_cast<size_t>(b64EncodedBodySize(got)) + 1);
  int encoded = b64EncodeBody(out.data(), again.data(), got);
  if (encoded != b64EncodedBodySize(got)) abort();
  std::vector<char> back(static_cast<size_t>(b64DecodedBodySize(encoded)) + 1);
  int decoded = b64DecodeBody(again.data(), back.data(), encoded);
  if (decoded != got || memcmp(back.data(), out.data(), static_cast<size_t>(got)) != 0) abort();
}

void decodeThroughExit(const std::string& in) {
  EXIT_CALL_BLOCK b;
  memset(&b, 0, sizeof b);
  b.dwSize = sizeof b;
  char command[] = "-decode";
  b.pszCommand = command;
  b.bInput = 1;
  b.pInput = const_cast<char*>(in.data());
  b.dwInputLen = static_cast<uint32_t>(in.size());
  B64AdapterEntry(&b);
  free(b.pResult);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in = fuzzhelp::Text(data, size);
  decodeGroups(in);
  decodeBlock(in);
  decodeBody(in);
  decodeThroughExit(in);
  return 0;
}
