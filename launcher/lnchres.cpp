// The message-resource bundle of the process: the single text source; and
// the resolution of resource-name aliases in a text for a run.

#include <stdint.h>
#include <string.h>

#include <string>

#include "lnchlog.h"
#include "maprun.h"
#include "quorio.h"
#include "quorresname.h"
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

char *GetResourceAlias(const char *text, char *output, void *ioState) {
  if (text == nullptr || output == nullptr)
    return nullptr;
  const size_t length = strlen(text);
  if (output != text)
    memmove(output, text, length + 1);
  // The table the run's map functions resolve their arguments with: the one
  // its run options carry.
  const auto *io = static_cast<const IOSTATE *>(ioState);
  const MAPSTORUN *run = io != nullptr ? io->pRun : nullptr;
  auto *table = run != nullptr && run->pRunOptions != nullptr
                    ? static_cast<RESALIASTABLE *>(run->pRunOptions->pAliasTable)
                    : nullptr;
  if (table == nullptr)
    return output;
  const size_t room = length + 256;
  std::string masked(room, '\0');
  unsigned short kind = 0;
  int failed = 0, resolved = 0;
  ResolveCommandLineAlias(table, nullptr, output, output, masked.data(), static_cast<int>(room), &kind, &failed,
                          &resolved);
  return output;
}

}  // extern "C"
