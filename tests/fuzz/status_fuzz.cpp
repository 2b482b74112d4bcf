// The status service's request framing: the input is the byte stream a
// status client sends (length-prefixed requests of any type, cut anywhere);
// the launcher's connection thread serves it to the end.
#include <cstdlib>

#include "lnchglob.h"
#include "lnchsock.h"
#include "svcconn.h"

// The client table takes connections once it is set up, as at start-up.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (InitEventLogStuff() != 1) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzhelp::ServeConnection(StatSockThread, data, size);
  return 0;
}
