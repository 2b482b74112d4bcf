// The command switches of the compression adapter (-FILE, -STREAM, -ACTION,
// -LEVEL and the trace switches, quoted values), read by Get over a few
// bytes of data in memory, so that no -FILE file is read.  The trace is
// off, so no switch opens a file either.
#include <cstdlib>
#include <cstring>
#include <string>

#include "exitcall.h"
#include "fuzzhelp.h"

extern "C" void Get(EXIT_CALL_BLOCK* pBlock);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string command = fuzzhelp::Text(data, size);
  static const char kData[] = "plain bytes for the adapter";
  EXIT_CALL_BLOCK b;
  memset(&b, 0, sizeof b);
  b.dwSize = sizeof b;
  b.pszCommand = command.data();
  b.bInput = 1;
  b.pInput = const_cast<char*>(kData);
  b.dwInputLen = sizeof kData - 1;
  Get(&b);
  if (b.nReturnCode != 0 && b.pResult != nullptr) abort();
  if (b.nReturnCode == 0 && (b.pResult == nullptr || b.dwResultLen == 0)) abort();
  free(b.pResult);
  return 0;
}
