// The message-resource bundle of the process: the single text source.

#include <stdint.h>

#include "lnchlog.h"
#include "voklicu.h"

void *dih = nullptr;

extern "C" {

int init_voklICU(void) {
  int32_t status = -1;
  dih = voklICU_openResource("voklres_dat", "voklres", "", &status);
  if (dih != nullptr && status != 0) {
    voklICU_closeResource(dih);
    dih = nullptr;
  }
  return dih != nullptr ? 1 : 0;
}

void close_voklICU(void) {
  voklICU_closeResource(dih);
  dih = nullptr;
}

char *GetStringFromResource(int /*ignored*/, const char *key, char *buffer, int size) {
  if (buffer == nullptr || size <= 0)
    return buffer;
  int32_t length = size;
  int32_t status = 0;
  return voklICU_getCharString(dih, key, buffer, &length, &status);
}

}  // extern "C"
