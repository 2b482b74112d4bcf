// Wire records of the launcher's status, control and monitor services and of
// the status FIFO.  Every integer on the wire is big-endian; records are built
// and read byte by byte through the codecs below, never by laying a struct
// over the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lnchwatch.h"
#include "maprun.h"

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
inline void put64(uint8_t* p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v >> 32));
  put32(p + 4, static_cast<uint32_t>(v));
}
// A NUL-terminated text into a field of `field` bytes: at most field - 1
// characters (and at most maxChars), the rest of the field zero.
inline void putText(uint8_t* p, size_t field, const char* text, size_t maxChars = SIZE_MAX) {
  size_t n = text != nullptr ? strnlen(text, maxChars < field - 1 ? maxChars : field - 1) : 0;
  memcpy(p, text, n);
  memset(p + n, 0, field - n);
}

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

// ERRORSTATINFO: u32 watch; u32 instance; u32 start time (s); u16 return
// code; u16 first failed card (from 1, 0 none); i32 that card's status.
inline constexpr size_t kErrWatchOff = 0, kErrInstanceOff = 4, kErrStartOff = 8, kErrReturnCodeOff = 12,
                        kErrCardOff = 14, kErrStatusOff = 16;
// Function-failure record: u32 watch; u32 instance; u32 exit class; i32
// return code; u16 flag (1); char[34] name (32 characters and a NUL).
inline constexpr size_t kFuncWatchOff = 0, kFuncInstanceOff = 4, kFuncClassOff = 8, kFuncReturnCodeOff = 12,
                        kFuncFlagOff = 16, kFuncNameOff = 18, kFuncNameLen = 34;
// PendingRecord: u32 watch; u32 instance; u32 inputs; u32 outputs; 8 zero bytes.
inline constexpr size_t kPendWatchOff = 0, kPendInstanceOff = 4, kPendInputsOff = 8, kPendOutputsOff = 12;
// RunningMapRecord: u32 watch; u32 instance; u32 activity; u32 activity
// card + 1; u32 inputs; u32 outputs; char[34] activity name; char[262] audit path.
inline constexpr size_t kRunWatchOff = 0, kRunInstanceOff = 4, kRunActivityOff = 8, kRunActivityCardOff = 12,
                        kRunInputsOff = 16, kRunOutputsOff = 20, kRunActivityNameOff = 24, kRunActivityNameLen = 34,
                        kRunAuditOff = 58, kRunAuditLen = 262;
static_assert(kErrStatusOff + 4 == kErrorStatInfoSize && kFuncNameOff + kFuncNameLen == kFunctionFailureSize);
static_assert(kPendOutputsOff + 4 + 8 == kPendingRecordSize);
static_assert(kRunActivityNameOff + kRunActivityNameLen == kRunAuditOff &&
              kRunAuditOff + kRunAuditLen == kRunningMapRecordSize);
static_assert(kCardNameOff + kCardNameLen == kEventCardRecordSize);
static_assert(kCardAdapterOff + kCardAdapterLen == kCardNameOff);
static_assert(kWatchOutputsOff + 4 == kWatchRecordSize);
static_assert(kWatchSystemOff + kWatchSystemLen == kWatchComponentOff &&
              kWatchComponentOff + kWatchComponentLen == kWatchMapOff && kWatchMapOff + kWatchMapLen == kWatchFileOff &&
              kWatchFileOff + kWatchFileLen == kWatchIntervalOff);
static_assert(kStatSize == 124);

// ---- control service (client to launcher: u32 command code first) ---------------
enum ControlCommand : uint32_t {
  CTL_STOP = 1,
  CTL_PAUSE = 2,
  CTL_RESUME = 3,
  CTL_STATE = 4,      // reply: u32 launcher state
  CTL_SET_TRACE = 5,  // u32 S; u32 n; n trace records.  Reply u32 5, or u32 0 refused
  CTL_GET_TRACE = 6,  // reply: u32 6; u32 12 + 268 n; u32 n; the n records in watch order
  CTL_SET_FLAGS = 7,  // u32 S (20); u16 launcher; u16 resource manager; u16 connections; 6 bytes
  CTL_GET_FLAGS = 8,  // reply: u32 8; u32 20; the three u16 words; 6 zero bytes
};
// Commands 5 and 7: S counts the whole command, code and size words
// included; S - 8 bytes follow the size word.
inline constexpr size_t kControlSizedHeader = 8;
inline constexpr size_t kTraceCommandHeader = 12;  // code, size, count
inline constexpr size_t kFlagsCommandSize = 20;

// MAPADAPTERTRACE as it crosses the wire, 268 bytes: u32 watch index; u8
// level (1 default, 2 off, 3 trace to the file); u8 mode (1 default, 2 always
// append); char[262] path, NUL-terminated.
inline constexpr size_t kTraceRecordSize = 268;
inline constexpr size_t kTraceWatchOff = 0, kTraceModeOff = 4, kTraceAppendOff = 5, kTracePathOff = 6,
                        kTracePathLen = 262;
static_assert(kTracePathOff + kTracePathLen == kTraceRecordSize);
static_assert(sizeof(MAPADAPTERTRACE) == kTraceRecordSize && offsetof(MAPADAPTERTRACE, szPath) == kTracePathOff &&
              sizeof(MAPADAPTERTRACE::szPath) == kTracePathLen);

inline void putTrace(uint8_t* p, const MAPADAPTERTRACE& t) {
  put32(p + kTraceWatchOff, t.dwWatch);
  p[kTraceModeOff] = t.bMode;
  p[kTraceAppendOff] = t.bAppend;
  putText(p + kTracePathOff, kTracePathLen, t.szPath);
}
// false when the path field holds no NUL.
inline bool getTrace(const uint8_t* p, MAPADAPTERTRACE* t) {
  if (memchr(p + kTracePathOff, 0, kTracePathLen) == nullptr) return false;
  t->dwWatch = get32(p + kTraceWatchOff);
  t->bMode = p[kTraceModeOff];
  t->bAppend = p[kTraceAppendOff];
  memcpy(t->szPath, p + kTracePathOff, kTracePathLen);
  return true;
}

// ---- monitor service --------------------------------------------------------------
// Client to launcher: 4 bytes; a first byte of '1' asks for the start text.
inline constexpr size_t kMonitorRequestSize = 4;
// Launcher to client: u8 type; u8 0; u32 value; u32 length; then the payload.
//   type 1 map start: value 0, length 288, one MapStartRecord
//   type 2 map end: value n, length n x 8072, the run's first n cards
//   type 3 start text: value launcher start time (ms), length = text + 1,
//          then u32 current time (ms) and the text with its NUL
enum MonitorMessage : uint8_t { MON_MAP_START = 1, MON_MAP_END = 2, MON_START_TEXT = 3 };
inline constexpr size_t kMonitorHeaderSize = 10;
inline constexpr size_t kStartTextOff = 14;
inline constexpr size_t kMonitorMaxCards = 50;

inline void putMonitorHeader(uint8_t* p, MonitorMessage type, uint32_t value, uint32_t length) {
  p[0] = type;
  p[1] = 0;
  put32(p + 2, value);
  put32(p + 6, length);
}

// MapStartRecord, 288 bytes.
inline constexpr size_t kMapStartRecordSize = 288;
inline constexpr size_t kStartSecondsOff = 0, kStartWatchOff = 4, kStartWatchRunOff = 8, kStartInstanceOff = 12,
                        kStartMapNumberOff = 16, kStartMsOff = 20, kStartExeFlagsOff = 24, kStartAuditOff = 28,
                        kStartAuditLen = 260;
static_assert(kStartAuditOff + kStartAuditLen == kMapStartRecordSize);

// Card records of a type 2 message: a CARDINFO's fields at their own offsets,
// integers big-endian, the engine's own bytes as they are, the resource
// pointer zero.  The run's result at 2089: u32 time stamp, u64 bytes, 8 zero
// bytes; in the first record of a message the 12 bytes from 2097 are:
inline constexpr size_t kCardRecordSize = CARDINFO_SIZE;
inline constexpr size_t kCardSourceOff = offsetof(CARDINFO, szSource), kCardSourceLen = CARDINFO_SOURCE_LEN,
                        kCardBackupOff = offsetof(CARDINFO, szKText), kCardBackupLen = CARDINFO_KTEXT_LEN;
inline constexpr size_t kOverlayInstanceOff = 2097, kOverlayEndMsOff = 2101, kOverlayWatchOff = 2105,
                        kOverlayReturnCodeOff = 2107, kOverlayEnd = 2109;
static_assert(kOverlayEnd - kOverlayInstanceOff == 12);
static_assert(CARDINFO_RESULT_OFFSET + 20 == offsetof(CARDINFO, bEngine2105) + 4);

// One card record; the card's own source and backup texts are left zero,
// for the caller to put in the forms it shows.
inline void putCardRecord(uint8_t* p, const CARDINFO& c) {
  memset(p, 0, kCardRecordSize);
  put16(p + offsetof(CARDINFO, wCard), c.wCard);
  put16(p + offsetof(CARDINFO, wAdapter), c.wAdapter);
  p[offsetof(CARDINFO, bFlags)] = c.bFlags;
  memcpy(p + offsetof(CARDINFO, bEngine5), c.bEngine5, sizeof c.bEngine5);
  // The run's result, as the card I/O leaves it in the card.
  const auto* raw = reinterpret_cast<const uint8_t*>(&c);
  uint32_t stamp;
  uint64_t bytes;
  memcpy(&stamp, raw + CARDINFO_RESULT_OFFSET, sizeof stamp);
  memcpy(&bytes, raw + CARDINFO_RESULT_OFFSET + 4, sizeof bytes);
  put32(p + CARDINFO_RESULT_OFFSET, stamp);
  put64(p + CARDINFO_RESULT_OFFSET + 4, bytes);
  memcpy(p + offsetof(CARDINFO, bEngine2105) + 4, c.bEngine2105 + 4, sizeof c.bEngine2105 - 4);
  put32(p + offsetof(CARDINFO, bNotU), c.bNotU);
  const size_t words[] = {offsetof(CARDINFO, bSourceSet), offsetof(CARDINFO, bK1), offsetof(CARDINFO, bK2),
                          offsetof(CARDINFO, bK3),        offsetof(CARDINFO, bK4), offsetof(CARDINFO, bAFlag),
                          offsetof(CARDINFO, dwFValue),   offsetof(CARDINFO, bKu)};
  for (size_t off : words) {
    uint32_t v;
    memcpy(&v, raw + off, sizeof v);
    put32(p + off, v);
  }
  memcpy(p + offsetof(CARDINFO, bEngine2136), c.bEngine2136, sizeof c.bEngine2136);
  memcpy(p + offsetof(CARDINFO, bEngine2148), c.bEngine2148, sizeof c.bEngine2148);
  put16(p + offsetof(CARDINFO, wPMode), static_cast<uint16_t>(c.wPMode));
  memcpy(p + offsetof(CARDINFO, bEngine2152), c.bEngine2152, sizeof c.bEngine2152);
  put16(p + offsetof(CARDINFO, wKReserved), static_cast<uint16_t>(c.wKReserved));
  put16(p + offsetof(CARDINFO, wOverrideBits), c.wOverrideBits);
  p[offsetof(CARDINFO, bEMode)] = c.bEMode;
  memcpy(p + offsetof(CARDINFO, bEngine2169), c.bEngine2169, sizeof c.bEngine2169);
  memcpy(p + offsetof(CARDINFO, bEngine2438), c.bEngine2438, sizeof c.bEngine2438);
}

inline void putCardOverlay(uint8_t* p, uint32_t instance, uint32_t endMs, uint16_t watch, uint16_t returnCode) {
  put32(p + kOverlayInstanceOff, instance);
  put32(p + kOverlayEndMsOff, endMs);
  put16(p + kOverlayWatchOff, watch);
  put16(p + kOverlayReturnCodeOff, returnCode);
}

// ---- status FIFO -------------------------------------------------------------------
// Request, 24 bytes: char[20] the client's FIFO name in <home>/data,
// NUL-terminated; u32 command (1 send the counters, 2 the client leaves).
// Reply: the 124-byte counter record, as the type-0 reply of the status
// service, written to the client's FIFO.
inline constexpr size_t kFifoRequestSize = 24;
inline constexpr size_t kFifoNameLen = 20;
inline constexpr size_t kFifoCommandOff = 20;
enum FifoCommand : uint32_t { FIFO_STATUS = 1, FIFO_LEAVE = 2 };

}  // namespace lnchwire
