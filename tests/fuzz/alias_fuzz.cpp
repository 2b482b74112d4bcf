// The alias-file reader of libquorresname: the input is an alias file; it is
// loaded (leniently and strictly) and read again, then every name it
// defines, and its last line as a text, is resolved as a system file's card
// name would be.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzhelp.h"
#include "quorresname.h"

namespace {

// The names the file's "NAME = value" lines define, as ${NAME} references.
std::vector<std::string> referencesIn(const std::string& file) {
  std::vector<std::string> refs;
  for (const std::string& line : fuzzhelp::Lines(file)) {
    if (refs.size() >= 16) break;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq);
    size_t colon = name.find(':');
    if (colon != std::string::npos) name.resize(colon);
    size_t b = name.find_first_not_of(" \t*");
    size_t e = name.find_last_not_of(" \t\r");
    if (b == std::string::npos || e < b) continue;
    refs.push_back("${" + name.substr(b, e - b + 1) + "}");
  }
  size_t last = file.rfind('\n');
  refs.push_back(last == std::string::npos ? file : file.substr(last + 1));
  return refs;
}

void resolveAll(RESALIASTABLE* table, const std::vector<std::string>& refs) {
  const char* systems[] = {nullptr, "/home/sys/orders.zpf"};
  for (const std::string& ref : refs) {
    for (const char* system : systems) {
      char out[262], masked[262];
      unsigned short kind = 0;
      int failed = 0, resolved = 0;
      int rc = ResolveCommandLineAlias(table, system, ref.c_str(), out, masked, sizeof out, &kind, &failed, &resolved);
      if (strnlen(out, sizeof out) >= sizeof out || strnlen(masked, sizeof masked) >= sizeof masked) abort();
      if ((rc == -1) != (failed == 1) || (rc == 1) != (resolved == 1)) abort();
      // In place, as the system-file reader resolves card names.
      char inPlace[262];
      snprintf(inPlace, sizeof inPlace, "%s", ref.c_str());
      ResolveCommandLineAlias(table, system, inPlace, inPlace, nullptr, sizeof inPlace, &kind, &failed, &resolved);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzzhelp::WriteScratch("aliases.cfg", data, size);
  const std::vector<std::string> refs = referencesIn(fuzzhelp::Text(data, size));
  for (int options : {RESALIAS_OPT_FILE_REQUIRED, RESALIAS_OPT_FILE_REQUIRED | RESALIAS_OPT_STRICT}) {
    unsigned short error = 0;
    RESALIASTABLE* table = LoadResourceNameAliases(path.c_str(), options, &error, 0);
    if (table == nullptr) {
      if (error != RESALIAS_ERR_SYNTAX || !(options & RESALIAS_OPT_STRICT)) abort();
      continue;
    }
    resolveAll(table, refs);
    unsigned short again = 0;
    UpdateResourceAliasTable(table, nullptr, &again);
    if (again != error) abort();
    FreeResourceAliasTable(table);
  }
  return 0;
}
