// Wire records of the launcher's status service.  Every integer on the wire
// is big-endian; records are built and read byte by byte through the codecs
// below, never by laying a struct over the bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lnchwire {

inline void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline uint32_t get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// ---- status requests (client to launcher) -----------------------------------
// u32 length L of the whole request (this word included), u32 type, then
// L - 8 bytes of type-specific data.
inline constexpr uint32_t kRequestMin = 4;
inline constexpr uint32_t kRequestMax = 516;  // 4 + 512

enum StatusRequest : uint32_t {
  STREQ_COUNTERS = 0,
  STREQ_WATCHES = 1,
  STREQ_FAILURES = 2,
  STREQ_RUNNING = 3,
  STREQ_PENDING = 7,
  STREQ_RMDETAILS_SELF = 8,
  STREQ_FUNCFAILURES = 12,
  STREQ_CONFIG = 13,
  STREQ_IGNORED = 16,
  STREQ_EXT_FIRST = 100,
  STREQ_THRESHOLD = 109,
  STREQ_EXT_LAST = 110,
};

// Request 109: after the type word, u32 kind (1..4), u32 notify mode (0..4),
// u32 low, u32 high (0 = none).  L = 24.
inline constexpr uint32_t kThresholdRequestSize = 24;

// ---- replies ------------------------------------------------------------------
// Type 0: the counter record, 31 words.
inline constexpr size_t kStatWords = 31;
inline constexpr size_t kStatSize = kStatWords * 4;  // 124

// Report replies: u32 size (header included), u32 type, u32 count, u32
// up-time in seconds, then the records.
inline constexpr size_t kReportHeaderSize = 16;

// Type 109: u32 18, u32 0xFFFFFFFF, u32 109, u32 0, "OK" (no NUL).
inline constexpr size_t kThresholdReplySize = 18;

// ---- unsolicited packets --------------------------------------------------------
inline constexpr uint32_t kPacketThreshold = 110;  // u32 16, u32 110, u32 kind, u32 value
inline constexpr uint32_t kPacketState = 111;      // u32 12, u32 111, u32 state
inline constexpr uint32_t kPacketMapFailure = 113; // u32 36, u32 113, u32 1, u32 0, ERRORSTATINFO
inline constexpr size_t kThresholdPacketSize = 16;
inline constexpr size_t kStatePacketSize = 12;
inline constexpr size_t kMapFailurePacketSize = 36;

// ---- report records -------------------------------------------------------------
inline constexpr size_t kErrorStatInfoSize = 20;
inline constexpr size_t kFunctionFailureSize = 52;
inline constexpr size_t kPendingRecordSize = 24;
inline constexpr size_t kEventCardRecordSize = 276;
inline constexpr size_t kRunningMapRecordSize = 320;
inline constexpr size_t kWatchRecordSize = 616;
inline constexpr size_t kConfigRecordSize = 16;

// EventCardRecord: u32 flag; char[11] adapter short name; char[261] name.
inline constexpr size_t kCardFlagOff = 0, kCardAdapterOff = 4, kCardAdapterLen = 11, kCardNameOff = 15,
                        kCardNameLen = 261, kCardNameMax = 257;
// WatchRecord offsets.
inline constexpr size_t kWatchIndexOff = 0, kWatchSystemOff = 4, kWatchSystemLen = 34, kWatchComponentOff = 38,
                        kWatchComponentLen = 34, kWatchMapOff = 72, kWatchMapLen = 264, kWatchFileOff = 336,
                        kWatchFileLen = 264, kWatchIntervalOff = 600, kWatchUnitOff = 604, kWatchInputsOff = 608,
                        kWatchOutputsOff = 612;

static_assert(kCardNameOff + kCardNameLen == kEventCardRecordSize);
static_assert(kCardAdapterOff + kCardAdapterLen == kCardNameOff);
static_assert(kWatchOutputsOff + 4 == kWatchRecordSize);
static_assert(kWatchSystemOff + kWatchSystemLen == kWatchComponentOff &&
              kWatchComponentOff + kWatchComponentLen == kWatchMapOff && kWatchMapOff + kWatchMapLen == kWatchFileOff &&
              kWatchFileOff + kWatchFileLen == kWatchIntervalOff);
static_assert(kStatSize == 124);

}  // namespace lnchwire
