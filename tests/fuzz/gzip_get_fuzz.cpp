// Get of the compression adapter on arbitrary data, in memory and from the
// -FILE file, with each stream type and action.  What Get compresses must
// decompress to the data again.
#include <cstdlib>
#include <cstring>
#include <string>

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
  // Decompressed data of fewer than 2 bytes is refused as not gzip data.
  if (rc == 0 && compressed && length >= 2) {
    std::string back;
    if (result.empty() || get("-ACTION DECOMPRESS", result.data(), result.size(), &back) != 0) abort();
    if (back != std::string(input, length)) abort();
  }
  return 0;
}
