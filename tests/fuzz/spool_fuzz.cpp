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
    const auto inside = [&](const char* p, size_t n) {
      return p >= line.data() && p + n <= line.data() + line.size();
    };
    if (rc == 1 && ev.usCard < 1) abort();
    if (rc == 2 && (!inside(ev.pAdapter, ev.nAdapterLength) || !inside(ev.pCommand, ev.nCommandLength))) abort();
    if (rc > 0) {
      if (!inside(ev.pName, ev.nNameLength)) abort();
      if (ev.pWild != nullptr && !inside(ev.pWild, ev.nWildLength)) abort();
    }
  }
  return 0;
}
