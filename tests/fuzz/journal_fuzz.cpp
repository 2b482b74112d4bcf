// The file adapter's journal as recovery reads it after a crash.  The first
// byte picks the form: odd, the rest is a journal as it stands; even, each
// line of the rest gets its checksum made good, so that the reader goes past
// the checks into the records.  Nothing may crash, hang or read outside the
// text, and a run never holds more entries than a journal could announce.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "q7file_int.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string text;
  if (data[0] & 1) {
    text = rest;
  } else {
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      char crc[24];
      std::snprintf(crc, sizeof crc, " crc=%08lx\n",
                    crc32(0L, reinterpret_cast<const Bytef*>(line.data()), static_cast<uInt>(line.size())));
      text.append(line).append(crc);
    }
  }
  for (const q7j::JournaledRun& run : q7j::parseJournal(text))
    if (run.inputs.size() > 65535 || run.outputs.size() > 65535) std::abort();
  return 0;
}
