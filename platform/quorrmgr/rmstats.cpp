// Statistics and details of the resource manager for the launcher's status
// clients.  The manager keeps no entries of its own yet: it adds nothing to
// the counter record, and its details are a header with no records.
#include <cstdlib>

#include "quorrmgr.h"

namespace {
constexpr uint32_t kDetailsHeader = 16;

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void* details(uint32_t kind, uint32_t value1, uint32_t* length) {
  auto* b = static_cast<uint8_t*>(calloc(1, kDetailsHeader));
  if (b == nullptr) {
    *length = 0;
    return nullptr;
  }
  put32(b, kDetailsHeader);
  put32(b + 4, kind);
  put32(b + 8, 0);
  put32(b + 12, value1);
  *length = kDetailsHeader;
  return b;
}
}  // namespace

extern "C" {

int RMGetStats(void* hpt, uint32_t* stats) { return hpt == nullptr || stats == nullptr ? -1 : 0; }
int RM_RMGetStats(void* hrm, uint32_t* stats) { return hrm == nullptr || stats == nullptr ? -1 : 0; }

void* RMGetDetails(void* hpt, uint16_t kind, uint32_t value1, uint32_t, uint32_t* length) {
  if (length == nullptr) return nullptr;
  *length = 0;
  return hpt == nullptr ? nullptr : details(kind, value1, length);
}

void* RM_RMGetDetails(void* hrm, int, uint32_t kind, uint32_t value1, uint32_t, uint32_t* length) {
  if (length == nullptr) return nullptr;
  *length = 0;
  return hrm == nullptr ? nullptr : details(kind, value1, length);
}

void RMFreeDetails(void* d) { free(d); }
void RM_RMFreeDetails(void* d) { free(d); }

}  // extern "C"
