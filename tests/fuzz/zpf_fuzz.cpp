// The system-file reader of the launcher: the input is a system file
// (*.zpf) of any record version, loaded into a fresh watch table as at
// start-up, then given back as at stop.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzhelp.h"
#include "lnchglob.h"
#include "quorresname.h"
#include "watchtable.h"

// Relative map names are taken from the home directory; card and run-file
// names resolve these aliases, as with an alias file at start-up.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  snprintf(gszQuorHomeDir, sizeof gszQuorHomeDir, "%s", fuzzhelp::ScratchDir().c_str());
  static const char kAliases[] =
      "IN = /data/in\nOUT = ${IN}/../out\n*PW = secret\nDB = dsn=x;pwd=${PW}\nWEB:HTTP = http://host/feed\n"
      "LONG = ${OUT}${OUT}${OUT}${OUT}${OUT}${OUT}${OUT}${OUT}\n[system fuzz.zpf]\nIN = /fuzz/in\n";
  const std::string file =
      fuzzhelp::WriteScratch("aliases.cfg", reinterpret_cast<const uint8_t*>(kAliases), sizeof kAliases - 1);
  unsigned short error = 0;
  mrah = LoadResourceNameAliases(file.c_str(), RESALIAS_OPT_FILE_REQUIRED | RESALIAS_OPT_STRICT, &error, 0);
  if (mrah == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzzhelp::WriteScratch("fuzz.zpf", data, size);
  se.pWatches = static_cast<EVENT_TRIGGER**>(calloc(1, sizeof(EVENT_TRIGGER*)));
  const int rc = processZpfFile("", path.c_str(), &se);
  if (rc != 1 && gszZpfError[0] == '\0') abort();  // a refusal says why
  if (se.dwWatchCount > kMaxWatches) abort();
  resetWatchTable();
  return 0;
}
