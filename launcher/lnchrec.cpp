// Big-endian codecs of the system-file records and the conversions between
// record versions; the card names held at their length.
#include "lnchwatch.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// F takes a field's place and width from the struct itself, and decodeFields() and encodeFields()
// use that one offset on both sides. The structs must therefore match the version 25 file layout
// byte for byte, with just the byte order differing. Moving or resizing a member changes the file
// format.
#define F(rec, name, kind) {#name, static_cast<uint16_t>(offsetof(rec, name)), sizeof(rec::name), kind}
// T and X add the offset of the nested struct within ZPFWATCH, so its members are reached from the
// start of the watch record like the others.
#define T(name, kind) {#name, static_cast<uint16_t>(offsetof(ZPFWATCH, timeTrigger) + offsetof(TIME_TRIGGER, name)), sizeof(TIME_TRIGGER::name), kind}
#define X(name, kind) {#name, static_cast<uint16_t>(offsetof(ZPFWATCH, exeOpts) + offsetof(EXEOPTS, name)), sizeof(EXEOPTS::name), kind}

// Bytes that no entry covers are not carried over: encoding leaves them zero. A new member needs
// an entry here to reach the file.
const ZpfField kWatchFields[] = {
    F(ZPFWATCH, nMapRetries, ZF_U32), F(ZPFWATCH, nMapRetryInterval, ZF_U32),
    F(ZPFWATCH, nMapDelay, ZF_I32), F(ZPFWATCH, dwPendingExpiry, ZF_U32),
    F(ZPFWATCH, dwWatchFlags, ZF_U32), F(ZPFWATCH, usInputs, ZF_U16),
    F(ZPFWATCH, usOutputs, ZF_U16), F(ZPFWATCH, usPriority, ZF_U16),
    F(ZPFWATCH, usReserved58, ZF_U16), F(ZPFWATCH, usMaxInstances, ZF_U16),
    F(ZPFWATCH, usReserved62, ZF_U16), F(ZPFWATCH, szMapFile, ZF_TEXT),
    F(ZPFWATCH, szComponent, ZF_TEXT),
    T(dwOmitHours, ZF_U32), T(bSkipIfBusy, ZF_U32), T(bTimeOn, ZF_U32), T(dwTimeOptions, ZF_U32),
    T(usInterval, ZF_U16), T(usUnit, ZF_U16), T(usStartHour, ZF_U16), T(usStartMinute, ZF_U16),
    T(usStartSecond, ZF_U16), T(usOnHour, ZF_U16), T(usOnMinute, ZF_U16), T(usOnSecond, ZF_U16),
    T(usOmitDays, ZF_U16), T(usReserved, ZF_U16),
    X(usOutTraceMode, ZF_U16), X(usInTraceMode, ZF_U16), X(dwTraceFrom, ZF_U32), X(dwTraceTo, ZF_U32),
    X(dwExeFlags, ZF_U32), X(nWorkFileType, ZF_U32), X(bAudit, ZF_U32), X(bAuditUnique, ZF_U32),
    X(dwBurstDataLevel, ZF_U32), X(bAuditAppend, ZF_U32), X(nSummaryExecLevel, ZF_U32),
    X(nMapSettingsLevel, ZF_U32), X(nDataSettingsLevel, ZF_U32), X(nBurstExecLevel, ZF_U32),
    X(bAuditInMapDir, ZF_U32), X(bTrace, ZF_U32), X(bTraceInMapDir, ZF_U32), X(bAuditDefaultName, ZF_U32),
    X(dwReserved68, ZF_U32), X(bTraceInput, ZF_U32), X(bTraceOutput, ZF_U32), X(bTraceSummary, ZF_U32),
    X(bValidateOption, ZF_U32), X(nRestrictions, ZF_U32), X(bIgnorePresentation, ZF_U32),
    X(bIgnoreSize, ZF_U32), X(bDeleteWorkFiles, ZF_U32), X(bWorkInMapDir, ZF_U32),
    X(bBurstRestart, ZF_U32), X(dwAuditOption1, ZF_U32), X(dwAuditOption2, ZF_U32), X(bMapRetry, ZF_U32),
    X(bValidation, ZF_U32), X(bRunSetting, ZF_U32), X(bEveryWarning, ZF_U32), X(dwReserved136, ZF_U32),
    X(bTraceDefaultName, ZF_U32), X(sRunSetting, ZF_I16), X(sInTraceCard, ZF_I16),
    X(sOutTraceCard, ZF_I16), X(usRetryCount, ZF_U16), X(usRetryInterval, ZF_U16), X(usPageSizeK, ZF_U16),
    X(sPageCount, ZF_I16), X(usRestartValue, ZF_U16), X(szAuditFile, ZF_TEXT), X(szTraceFile, ZF_TEXT),
    X(szWorkDir, ZF_TEXT), X(szExtra, ZF_TEXT), X(dwExtra1, ZF_U32), X(bExtra2, ZF_U8),
    F(ZPFWATCH, nPendingHigh, ZF_U32), F(ZPFWATCH, nPendingLow, ZF_U32),
};

const ZpfField kInputFields[] = {
    F(ZPFINPUTCARD, nRetries, ZF_U32), F(ZPFINPUTCARD, nRetryInterval, ZF_U32),
    F(ZPFINPUTCARD, bTrigger, ZF_U32), F(ZPFINPUTCARD, bReuseWorkFile, ZF_U32),
    F(ZPFINPUTCARD, dwRollback, ZF_U32), F(ZPFINPUTCARD, usDelete, ZF_U16),
    F(ZPFINPUTCARD, usType, ZF_U16), F(ZPFINPUTCARD, szSource, ZF_TEXT),
    F(ZPFINPUTCARD, szBackup, ZF_TEXT), F(ZPFINPUTCARD, dwCardSetting1, ZF_U32),
    F(ZPFINPUTCARD, dwCardSetting2, ZF_U32), F(ZPFINPUTCARD, dwCardSetting3, ZF_U32),
    F(ZPFINPUTCARD, sCardScope, ZF_I16), F(ZPFINPUTCARD, usBackupFlags, ZF_U16),
    F(ZPFINPUTCARD, sCardSetting4, ZF_I16), F(ZPFINPUTCARD, sCardSetting5, ZF_I16),
    F(ZPFINPUTCARD, usReserved, ZF_U16), F(ZPFINPUTCARD, szCardExtra, ZF_TEXT),
};

const ZpfField kOutputFields[] = {
    F(ZPFOUTPUTCARD, nRetries, ZF_U32), F(ZPFOUTPUTCARD, nRetryInterval, ZF_U32),
    F(ZPFOUTPUTCARD, bAppend, ZF_U32), F(ZPFOUTPUTCARD, dwRollback, ZF_U32),
    F(ZPFOUTPUTCARD, usDelete, ZF_U16), F(ZPFOUTPUTCARD, usType, ZF_U16),
    F(ZPFOUTPUTCARD, szTarget, ZF_TEXT), F(ZPFOUTPUTCARD, szBackup, ZF_TEXT),
    F(ZPFOUTPUTCARD, dwCardSetting1, ZF_U32), F(ZPFOUTPUTCARD, dwCardSetting2, ZF_U32),
    F(ZPFOUTPUTCARD, dwCardSetting3, ZF_U32), F(ZPFOUTPUTCARD, sCardScope, ZF_I16),
    F(ZPFOUTPUTCARD, usBackupFlags, ZF_U16), F(ZPFOUTPUTCARD, sCardSetting4, ZF_I16),
    F(ZPFOUTPUTCARD, sCardSetting5, ZF_I16), F(ZPFOUTPUTCARD, usReserved, ZF_U16),
    F(ZPFOUTPUTCARD, szCardExtra, ZF_TEXT),
};

#undef F
#undef T
#undef X

// Builds the value from the highest byte down, so the host's own byte order does not matter. The
// bytes 00 00 06 5C give 0x65C, which is 1628.
uint32_t getBE(const uint8_t* p, unsigned width) {
  uint32_t v = 0;
  for (unsigned i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

void putBE(uint8_t* p, unsigned width, uint32_t v) {
  for (unsigned i = width; i-- > 0;) {
    p[i] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

// Decode the fields of `kind` from file bytes into the record at `rec`.
bool decodeFields(int kind, const uint8_t* b, void* rec) {
  size_t n = 0;
  const ZpfField* f = zpfFields(kind, &n);
  auto* out = static_cast<uint8_t*>(rec);
  for (size_t i = 0; i < n; ++i) {
    const ZpfField& fd = f[i];
    const uint8_t* src = b + fd.offset;
    uint8_t* dst = out + fd.offset;
    switch (fd.kind) {
      case ZF_TEXT:
        // A text without a NUL inside its field would let later string reads run on into the next
        // field, so the whole record is refused. Fields before it are already written to rec by
        // then.
        if (memchr(src, '\0', fd.width) == nullptr) return false;
        memcpy(dst, src, fd.width);
        break;
      case ZF_U8:
        *dst = *src;
        break;
      case ZF_U16:
      case ZF_I16: {
        // Signed fields take the same path because just the bits are moved: FF FF becomes 0xFFFF,
        // which a signed 16-bit member reads as -1.
        uint16_t v = static_cast<uint16_t>(getBE(src, 2));
        memcpy(dst, &v, 2);
        break;
      }
      case ZF_U32:
      case ZF_I32: {
        uint32_t v = getBE(src, 4);
        memcpy(dst, &v, 4);
        break;
      }
    }
  }
  return true;
}

void encodeFields(int kind, const void* rec, uint8_t* b, size_t size) {
  // Clearing first means that padding goes out as zeros and not as whatever the buffer held.
  memset(b, 0, size);
  size_t n = 0;
  const ZpfField* f = zpfFields(kind, &n);
  const auto* in = static_cast<const uint8_t*>(rec);
  for (size_t i = 0; i < n; ++i) {
    const ZpfField& fd = f[i];
    const uint8_t* src = in + fd.offset;
    uint8_t* dst = b + fd.offset;
    switch (fd.kind) {
      case ZF_TEXT:
        memcpy(dst, src, fd.width);
        // Forces the end that decodeFields() insists on; a text that fills its field loses its
        // last byte.
        dst[fd.width - 1] = '\0';
        break;
      case ZF_U8:
        *dst = *src;
        break;
      case ZF_U16:
      case ZF_I16: {
        uint16_t v;
        memcpy(&v, src, 2);
        putBE(dst, 2, v);
        break;
      }
      case ZF_U32:
      case ZF_I32: {
        uint32_t v;
        memcpy(&v, src, 4);
        putBE(dst, 4, v);
        break;
      }
    }
  }
}

// Card settings of the older card records: (old offset, new offset, width).
struct Move {
  // Upgrades copy from the old offset to the new one and downgrades go the other way through the
  // same table, so a changed entry affects both.
  uint16_t from, to, width;
};
// The old card is 24 leading bytes and two names of 262, so the settings start at 24 + 262 + 262 =
// 548. The last two entries exist in version 23, whose record is 568 bytes, but not in version 22,
// which ends at 564.
const Move kMic75Moves[] = {{548, 2336, 4}, {552, 2340, 4}, {556, 2344, 4}, {560, 2348, 2},
                            {562, 2350, 2}, {564, 2352, 2}, {566, 2354, 2}};
// The leading part is 20 bytes here instead of 24, which puts these offsets 4 below those of the
// input card.
const Move kMoc75Moves[] = {{544, 2332, 4}, {548, 2336, 4}, {552, 2340, 4}, {556, 2344, 2},
                            {558, 2346, 2}, {560, 2348, 2}, {562, 2350, 2}};
constexpr size_t kOldName = 262;

// Copy a name of `width` bytes into an old-layout field of 262 bytes,
// always NUL-terminated (names longer than the old field are cut).
void narrowName(uint8_t* dst, const uint8_t* src, size_t width) {
  size_t len = strnlen(reinterpret_cast<const char*>(src), width);
  // Leaves room for the NUL, which the zero fill below supplies: a name of 300 bytes keeps its
  // first 261.
  if (len >= kOldName) len = kOldName - 1;
  memset(dst, 0, kOldName);
  memcpy(dst, src, len);
}

constexpr size_t kEtExtra = offsetof(ZPFWATCH, exeOpts) + offsetof(EXEOPTS, szExtra);      // 1348
constexpr size_t kEtExtra1 = offsetof(ZPFWATCH, exeOpts) + offsetof(EXEOPTS, dwExtra1);    // 1612
constexpr size_t kEtExtra2 = offsetof(ZPFWATCH, exeOpts) + offsetof(EXEOPTS, bExtra2);     // 1616
constexpr size_t kEtHigh = offsetof(ZPFWATCH, nPendingHigh);                                // 1620
constexpr size_t kEtLow = offsetof(ZPFWATCH, nPendingLow);                                  // 1624
// The conversions below also use 1348 and 1612 as plain numbers. A struct change that moves these
// members stops the build here instead of shifting data without notice.
static_assert(kEtExtra == 1348 && kEtExtra1 == 1612 && kEtExtra2 == 1616);

}  // namespace

// count is in entries, not bytes. A kind other than watch and input gets the output table, so
// there is no failure result to test.
const ZpfField* zpfFields(int kind, size_t* count) {
  switch (kind) {
    case ZPF_WATCH:
      *count = sizeof kWatchFields / sizeof kWatchFields[0];
      return kWatchFields;
    case ZPF_INPUT:
      *count = sizeof kInputFields / sizeof kInputFields[0];
      return kInputFields;
    default:
      *count = sizeof kOutputFields / sizeof kOutputFields[0];
      return kOutputFields;
  }
}

// Accepts versions 22 to 25; for others it returns false and leaves s as it was.
bool zpfRecordSizes(unsigned version, ZpfSizes* s) {
  switch (version) {
    case 25: *s = {1628, 2620, 2616}; return true;
    case 24: *s = {1624, 2356, 2352}; return true;
    case 23: *s = {1356, 568, 564}; return true;
    case 22: *s = {1348, 564, 560}; return true;
    default: return false;
  }
}

void zpfDecodeHeader(const uint8_t* b, ZPFHEADER* h) {
  memset(h, 0, sizeof *h);
  memcpy(h->szMagic, b, 16);
  h->nWatches = static_cast<int32_t>(getBE(b + 16, 4));
  h->nNextBlock = static_cast<int32_t>(getBE(b + 20, 4));
  h->usVersion = static_cast<uint16_t>(getBE(b + 24, 2));
  memcpy(h->szSystem, b + 26, 34);
  // The text comes from outside and may fill all 34 bytes, so its last byte is given up for the
  // NUL.
  h->szSystem[33] = '\0';
}

void zpfEncodeHeader(const ZPFHEADER& h, uint8_t* b) {
  // Mirrors zpfDecodeHeader() offset by offset, so the two must change together. The fields take
  // 16 + 4 + 4 + 2 + 34 = 60 bytes, and byte 59 is the last of the system name.
  memset(b, 0, kZpfHeaderSize);
  memcpy(b, h.szMagic, 16);
  putBE(b + 16, 4, static_cast<uint32_t>(h.nWatches));
  putBE(b + 20, 4, static_cast<uint32_t>(h.nNextBlock));
  putBE(b + 24, 2, h.usVersion);
  memcpy(b + 26, h.szSystem, 34);
  b[59] = '\0';
}

bool zpfDecodeWatch(const uint8_t* b, ZPFWATCH* w) {
  memset(w, 0, sizeof *w);
  return decodeFields(ZPF_WATCH, b, w);
}
namespace {
// A card decodes through its file layout; only its names' text is kept.
// The fields input and output cards share; false when a name finds no
// memory.
template <class Card, class Record>
bool takeCardFields(Card* c, const Record& r) {
  c->nRetries = r.nRetries;
  c->nRetryInterval = r.nRetryInterval;
  c->dwRollback = r.dwRollback;
  c->usDelete = r.usDelete;
  c->usType = r.usType;
  c->dwCardSetting1 = r.dwCardSetting1;
  c->dwCardSetting2 = r.dwCardSetting2;
  c->dwCardSetting3 = r.dwCardSetting3;
  c->sCardScope = r.sCardScope;
  c->usBackupFlags = r.usBackupFlags;
  c->sCardSetting4 = r.sCardSetting4;
  c->sCardSetting5 = r.sCardSetting5;
  c->usReserved = r.usReserved;
  // The second name is not tried when the first finds no memory. The numbers are set by then, so a
  // false result leaves a mix of old and new values in the card.
  return c->szBackup.set(r.szBackup) && c->szCardExtra.set(r.szCardExtra);
}
}  // namespace

bool zpfDecodeInput(const uint8_t* b, MAPINPUTCARDS* c) {
  // The full-width record is needed just for the decoding; the card then takes copies of its
  // names. When the bytes fail to decode, c is untouched.
  ZPFINPUTCARD r;
  memset(&r, 0, sizeof r);
  if (!decodeFields(ZPF_INPUT, b, &r)) return false;
  c->bTrigger = r.bTrigger;
  c->bReuseWorkFile = r.bReuseWorkFile;
  return takeCardFields(c, r) && c->szSource.set(r.szSource);
}
bool zpfDecodeOutput(const uint8_t* b, MAPOUTPUTCARDS* c) {
  ZPFOUTPUTCARD r;
  memset(&r, 0, sizeof r);
  if (!decodeFields(ZPF_OUTPUT, b, &r)) return false;
  c->bAppend = r.bAppend;
  return takeCardFields(c, r) && c->szTarget.set(r.szTarget);
}
// b must hold the full struct size. These three write the version 25 layout, which
// zpfDowngradeRecord() can turn into an older one.
void zpfEncodeWatch(const ZPFWATCH& w, uint8_t* b) { encodeFields(ZPF_WATCH, &w, b, sizeof w); }
void zpfEncodeInput(const ZPFINPUTCARD& c, uint8_t* b) { encodeFields(ZPF_INPUT, &c, b, sizeof c); }
void zpfEncodeOutput(const ZPFOUTPUTCARD& c, uint8_t* b) { encodeFields(ZPF_OUTPUT, &c, b, sizeof c); }

// ---- card names -----------------------------------------------------------

CardName::CardName(const CardName& other) { *this = std::string_view(other.c_str()); }

CardName& CardName::operator=(const CardName& other) {
  if (this != &other) *this = std::string_view(other.c_str());
  return *this;
}

CardName::~CardName() { free(text_); }

CardName& CardName::operator=(std::string_view text) {
  // Assignment has no result to report failure with, so it throws; the old text is still in place
  // then.
  if (!set(text)) throw std::bad_alloc();
  return *this;
}

bool CardName::set(std::string_view text) noexcept {
  char* held = nullptr;
  if (!text.empty()) {
    held = static_cast<char*>(malloc(text.size() + 1));
    if (held == nullptr) return false;
    memcpy(held, text.data(), text.size());
    held[text.size()] = '\0';
  }
  // Freed after the copy, so a failed allocation keeps the old name and text may be a view into
  // the name being replaced. An empty text is held as a null pointer.
  free(text_);
  text_ = held;
  return true;
}

// ---- upgrades -------------------------------------------------------------

void ConvertET81toET(const uint8_t* v24, uint8_t* v25) {
  // In version 24 the pending words lie at 1616 and 1620, places that version 25 gives to bExtra2
  // and nPendingHigh. They move to 1620 and 1624.
  uint8_t high[4], low[4];
  memcpy(high, v24 + 1616, 4);
  memcpy(low, v24 + 1620, 4);
  memcpy(v25, v24, 1612);
  // The copy above also brought over bytes from 1348 on, which version 25 does not take as
  // szExtra.
  memset(v25 + kEtExtra, 0, sizeof(EXEOPTS::szExtra));
  memset(v25 + kEtExtra1, 0, 8);  // dwExtra1, bExtra2 and its padding
  memcpy(v25 + kEtHigh, high, 4);
  memcpy(v25 + kEtLow, low, 4);
}

void ConvertET75toET(const uint8_t* old, unsigned version, uint8_t* v25) {
  memset(v25, 0, sizeof(ZPFWATCH));
  memcpy(v25, old, kEtExtra);
  // Version 22 ends at 1348, so reading these words there would run past the record; they stay
  // zero.
  if (version == 23) {
    memcpy(v25 + kEtHigh, old + 1348, 4);
    memcpy(v25 + kEtLow, old + 1352, 4);
  }
}

void ConvertMIC81toMIC(const uint8_t* v24, uint8_t* v25) {
  // The version 24 card is a plain prefix of the version 25 card, so the part added behind it
  // starts as zeros.
  memcpy(v25, v24, 2356);
  memset(v25 + 2356, 0, sizeof(ZPFINPUTCARD) - 2356);
}

void ConvertMOC81toMOC(const uint8_t* v24, uint8_t* v25) {
  memcpy(v25, v24, 2352);
  memset(v25 + 2352, 0, sizeof(ZPFOUTPUTCARD) - 2352);
}

void ConvertMIC75toMIC(const uint8_t* old, unsigned version, uint8_t* v25) {
  memset(v25, 0, sizeof(ZPFINPUTCARD));
  memcpy(v25, old, 24);
  // The old field is copied whole. The new one is wider and already zero, so a name filling all
  // 262 bytes still ends in a NUL and passes decodeFields().
  memcpy(v25 + offsetof(ZPFINPUTCARD, szSource), old + 24, kOldName);
  memcpy(v25 + offsetof(ZPFINPUTCARD, szBackup), old + 286, kOldName);
  // For version 22 the entries from 564 on are skipped, because its record has no such bytes; the
  // matching version 25 fields stay zero.
  for (const Move& m : kMic75Moves)
    if (version == 23 || m.from < 564) memcpy(v25 + m.to, old + m.from, m.width);
}

void ConvertMOC75toMOC(const uint8_t* old, unsigned version, uint8_t* v25) {
  memset(v25, 0, sizeof(ZPFOUTPUTCARD));
  memcpy(v25, old, 20);
  memcpy(v25 + offsetof(ZPFOUTPUTCARD, szTarget), old + 20, kOldName);
  memcpy(v25 + offsetof(ZPFOUTPUTCARD, szBackup), old + 282, kOldName);
  for (const Move& m : kMoc75Moves)
    if (version == 23 || m.from < 560) memcpy(v25 + m.to, old + m.from, m.width);
}

void zpfUpgradeRecord(int kind, unsigned version, const uint8_t* in, uint8_t* v25) {
  // The converters move bytes without swapping them, so the result is still big-endian, as the
  // zpfDecode functions expect.
  ZpfSizes s{};
  zpfRecordSizes(25, &s);
  if (version == 25) {
    memcpy(v25, in, kind == ZPF_WATCH ? s.et : kind == ZPF_INPUT ? s.in : s.out);
  } else if (version == 24) {
    if (kind == ZPF_WATCH) ConvertET81toET(in, v25);
    else if (kind == ZPF_INPUT) ConvertMIC81toMIC(in, v25);
    else ConvertMOC81toMOC(in, v25);
  } else {
    // Whatever is not 25 or 24 is read as one of the two oldest layouts, so the caller has to
    // reject unknown versions with zpfRecordSizes() first.
    if (kind == ZPF_WATCH) ConvertET75toET(in, version, v25);
    else if (kind == ZPF_INPUT) ConvertMIC75toMIC(in, version, v25);
    else ConvertMOC75toMOC(in, version, v25);
  }
}

// ---- downgrades (system-file writer) --------------------------------------

void zpfDowngradeRecord(int kind, unsigned version, const uint8_t* v25, uint8_t* out) {
  ZpfSizes s{};
  // version must be one that zpfRecordSizes() knows, and out must hold that version's record.
  zpfRecordSizes(version, &s);
  size_t size = kind == ZPF_WATCH ? s.et : kind == ZPF_INPUT ? s.in : s.out;
  memset(out, 0, size);
  if (version == 25) {
    memcpy(out, v25, size);
    return;
  }
  if (kind == ZPF_WATCH) {
    if (version == 24) {
      memcpy(out, v25, 1612);
      // szExtra goes out as zeros, matching ConvertET81toET(), which clears it on reading. Bytes
      // 1612 to 1615 stay zero from the clearing above.
      memset(out + kEtExtra, 0, sizeof(EXEOPTS::szExtra));
      memcpy(out + 1616, v25 + kEtHigh, 4);
      memcpy(out + 1620, v25 + kEtLow, 4);
    } else {
      // The oldest layouts stop where szExtra begins. Version 23 adds the pending words at 1348;
      // version 22 loses them.
      memcpy(out, v25, kEtExtra);
      if (version == 23) {
        memcpy(out + 1348, v25 + kEtHigh, 4);
        memcpy(out + 1352, v25 + kEtLow, 4);
      }
    }
    return;
  }
  if (version == 24) {
    // size is 2356 or 2352 here, the prefix shared with version 25; what lies behind it is
    // dropped.
    memcpy(out, v25, size);
    return;
  }
  if (kind == ZPF_INPUT) {
    memcpy(out, v25, 24);
    narrowName(out + 24, v25 + offsetof(ZPFINPUTCARD, szSource), sizeof(ZPFINPUTCARD::szSource));
    narrowName(out + 286, v25 + offsetof(ZPFINPUTCARD, szBackup), sizeof(ZPFINPUTCARD::szBackup));
    // The same table read backwards; the test keeps a version 22 card from being written past its
    // 564 bytes.
    for (const Move& m : kMic75Moves)
      if (version == 23 || m.from < 564) memcpy(out + m.from, v25 + m.to, m.width);
  } else {
    memcpy(out, v25, 20);
    narrowName(out + 20, v25 + offsetof(ZPFOUTPUTCARD, szTarget), sizeof(ZPFOUTPUTCARD::szTarget));
    narrowName(out + 282, v25 + offsetof(ZPFOUTPUTCARD, szBackup), sizeof(ZPFOUTPUTCARD::szBackup));
    for (const Move& m : kMoc75Moves)
      if (version == 23 || m.from < 560) memcpy(out + m.from, v25 + m.to, m.width);
  }
}
