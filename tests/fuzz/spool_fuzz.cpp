// The trigger spool lines of the resource manager: each line of the input
// is read as the manager reads a line of a "*.evt" file.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "quorrmgr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    RMSPOOLLINE ev;
    const char* why = nullptr;
    int rc = RMParseSpoolLine(line.data(), line.size(), &ev, &why);
    if (rc < 0 && why == nullptr) abort();
    if (rc == 1) {
      if (ev.usCard < 1 || ev.pName < line.data() || ev.pName + ev.nNameLength > line.data() + line.size()) abort();
      if (ev.pWild != nullptr && ev.pWild + ev.nWildLength > line.data() + line.size()) abort();
    }
  }
  return 0;
}
