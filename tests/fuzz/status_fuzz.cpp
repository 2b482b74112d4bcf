// The status service's request framing: the input is the byte stream a
// status client sends (length-prefixed requests of any type, cut anywhere);
// the launcher's connection thread serves it to the end.
#include <cstdlib>

#include "lnchglob.h"
#include "lnchsock.h"
#include "svcconn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] { return InitEventLogStuff() == 1; }();
  if (!ready) abort();
  fuzzhelp::ServeConnection(StatSockThread, data, size);
  return 0;
}
