// Watch records as the launcher holds them and as system files (*.zpf) store
// them.  The file layouts are ZPFWATCH, ZPFINPUTCARD and ZPFOUTPUTCARD
// (checked below); the launcher holds a watch compactly (EVENT_TRIGGER: its
// execution options shared where equal) and a card with its names at their
// length.  Files are
// read and written through the explicit big-endian codecs of lnchrec.cpp,
// never by laying a struct over file bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#pragma pack(push, 4)

struct MAPINPUTCARDS;
struct MAPOUTPUTCARDS;

struct TIME_TRIGGER {
  uint32_t dwOmitHours;    // bit h: no run starts in hour h
  uint32_t bSkipIfBusy;
  uint32_t bTimeOn;
  uint32_t dwTimeOptions;  // 0x1 run once, 0x10 all-or-none
  uint16_t usInterval;
  uint16_t usUnit;         // 1 minutes, 2 hours, 3 days, 4 seconds
  uint16_t usStartHour, usStartMinute, usStartSecond;
  uint16_t usOnHour, usOnMinute, usOnSecond;
  uint16_t usOmitDays;     // bit 0 Monday ... bit 6 Sunday
  uint16_t usReserved;
};

#pragma pack(pop)
#include "exeopts.h"
#pragma pack(push, 4)

// A watch as system files store it (version 25): the record the codec and
// the system-file writer work on.  The launcher holds each watch compactly
// (EVENT_TRIGGER, below).
struct ZPFWATCH {
  uint8_t reserved0[8];   // card pointers of older writers; never read
  uint8_t reserved8[8];
  uint8_t reserved16[8];
  uint8_t reserved24[8];
  uint32_t nMapRetries;
  uint32_t nMapRetryInterval;
  int32_t nMapDelay;
  uint32_t dwPendingExpiry;  // low 16 bits amount, high 16 bits unit
  uint32_t dwWatchFlags;
  uint16_t usInputs;
  uint16_t usOutputs;
  uint16_t usPriority;
  uint16_t usReserved58;
  uint16_t usMaxInstances;
  uint16_t usReserved62;
  char szMapFile[262];
  char szComponent[34];
  TIME_TRIGGER timeTrigger;
  EXEOPTS exeOpts;
  uint32_t nPendingHigh;
  uint32_t nPendingLow;
};

struct ZPFINPUTCARD {
  uint32_t nRetries;
  uint32_t nRetryInterval;
  uint32_t bTrigger;
  uint32_t bReuseWorkFile;
  uint32_t dwRollback;
  uint16_t usDelete;
  uint16_t usType;
  char szSource[2050];
  char szBackup[262];
  uint32_t dwCardSetting1;
  uint32_t dwCardSetting2;
  uint32_t dwCardSetting3;
  int16_t sCardScope;
  uint16_t usBackupFlags;
  int16_t sCardSetting4;
  int16_t sCardSetting5;
  uint16_t usReserved;
  char szCardExtra[262];
};

struct ZPFOUTPUTCARD {
  uint32_t nRetries;
  uint32_t nRetryInterval;
  uint32_t bAppend;
  uint32_t dwRollback;
  uint16_t usDelete;
  uint16_t usType;
  char szTarget[2050];
  char szBackup[262];
  uint32_t dwCardSetting1;
  uint32_t dwCardSetting2;
  uint32_t dwCardSetting3;
  int16_t sCardScope;
  uint16_t usBackupFlags;
  int16_t sCardSetting4;
  int16_t sCardSetting5;
  uint16_t usReserved;
  char szCardExtra[262];
};

#pragma pack(pop)

// A name of a watch's card held at its length: it reads as a C string, never
// null, and is set whole (its file field bounds its length).  A record of
// zero bytes holds empty names.
class CardName {
 public:
  CardName() = default;
  CardName(const CardName& other);
  CardName& operator=(const CardName& other);
  ~CardName();
  // Throws std::bad_alloc when memory runs out (set tells it instead).
  CardName& operator=(std::string_view text);
  CardName& operator=(const char* text) { return *this = std::string_view(text ? text : ""); }
  // false, and the name unchanged, when memory runs out.
  bool set(std::string_view text) noexcept;
  operator const char*() const { return text_ != nullptr ? text_ : ""; }
  const char* c_str() const { return *this; }
  bool empty() const { return text_ == nullptr || text_[0] == '\0'; }

 private:
  char* text_ = nullptr;
};

// A watch's input card as the launcher holds it; its fields as in the file
// (ZPFINPUTCARD), the names at their length.
struct MAPINPUTCARDS {
  uint32_t nRetries;
  uint32_t nRetryInterval;
  uint32_t bTrigger;
  uint32_t bReuseWorkFile;
  uint32_t dwRollback;
  uint16_t usDelete;
  uint16_t usType;
  CardName szSource;
  CardName szBackup;
  uint32_t dwCardSetting1;
  uint32_t dwCardSetting2;
  uint32_t dwCardSetting3;
  int16_t sCardScope;
  uint16_t usBackupFlags;
  int16_t sCardSetting4;
  int16_t sCardSetting5;
  uint16_t usReserved;
  CardName szCardExtra;
};

struct MAPOUTPUTCARDS {
  uint32_t nRetries;
  uint32_t nRetryInterval;
  uint32_t bAppend;
  uint32_t dwRollback;
  uint16_t usDelete;
  uint16_t usType;
  CardName szTarget;
  CardName szBackup;
  uint32_t dwCardSetting1;
  uint32_t dwCardSetting2;
  uint32_t dwCardSetting3;
  int16_t sCardScope;
  uint16_t usBackupFlags;
  int16_t sCardSetting4;
  int16_t sCardSetting5;
  uint16_t usReserved;
  CardName szCardExtra;
};

// A watch as the launcher holds it: the file record's fields but for the
// map's name and the execution options, which watches naming the same map,
// or with equal options, share (a watch's own names in the options already
// resolved and made absolute).  A watch made without them reads an empty
// map name and options of all zeros.
struct EVENT_TRIGGER {
  MAPINPUTCARDS* pInputCards;
  MAPOUTPUTCARDS* pOutputCards;
  const EXEOPTS* pExeOpts;
  uint32_t nMapRetries;
  uint32_t nMapRetryInterval;
  int32_t nMapDelay;
  uint32_t dwPendingExpiry;  // low 16 bits amount, high 16 bits unit
  uint32_t dwWatchFlags;
  uint16_t usInputs;
  uint16_t usOutputs;
  uint16_t usPriority;
  uint16_t usReserved58;
  uint16_t usMaxInstances;
  uint16_t usReserved62;
  const char* pszMapFile;  // as long as the file's field allows (261)
  char szComponent[34];
  TIME_TRIGGER timeTrigger;
  uint32_t nPendingHigh;
  uint32_t nPendingLow;

  const char* mapFile() const { return pszMapFile != nullptr ? pszMapFile : ""; }
  const EXEOPTS& exeOpts() const {
    static const EXEOPTS kNone{};
    return pExeOpts != nullptr ? *pExeOpts : kNone;
  }
};

// Longest card name, with its NUL: the file fields'.
inline constexpr size_t kCardSourceSize = 2050;
inline constexpr size_t kCardBackupSize = 262;

// The table of all loaded watches (the global `se`).
struct SYSTEM_EVENTS {
  EVENT_TRIGGER** pWatches;  // cell holding the watch array
  uint32_t dwWatchCount;
  char szLastSystem[34];
};

static_assert(sizeof(TIME_TRIGGER) == 36);
static_assert(sizeof(EXEOPTS) == 1224);
static_assert(sizeof(ZPFWATCH) == 1628);
static_assert(sizeof(ZPFINPUTCARD) == 2620);
static_assert(sizeof(ZPFOUTPUTCARD) == 2616);
static_assert(sizeof(ZPFINPUTCARD::szSource) == kCardSourceSize && sizeof(ZPFOUTPUTCARD::szTarget) == kCardSourceSize &&
              sizeof(ZPFINPUTCARD::szBackup) == kCardBackupSize);
static_assert(offsetof(TIME_TRIGGER, usInterval) == 16 && offsetof(TIME_TRIGGER, usOnHour) == 26 &&
              offsetof(TIME_TRIGGER, usOmitDays) == 32);
static_assert(offsetof(EXEOPTS, dwReserved68) == 68 && offsetof(EXEOPTS, bMapRetry) == 120 &&
              offsetof(EXEOPTS, bTraceDefaultName) == 140 && offsetof(EXEOPTS, sRunSetting) == 144 &&
              offsetof(EXEOPTS, usRestartValue) == 158 && offsetof(EXEOPTS, szAuditFile) == 160 &&
              offsetof(EXEOPTS, szTraceFile) == 424 && offsetof(EXEOPTS, szWorkDir) == 688 &&
              offsetof(EXEOPTS, szExtra) == 952 && offsetof(EXEOPTS, dwExtra1) == 1216 &&
              offsetof(EXEOPTS, bExtra2) == 1220);
static_assert(offsetof(ZPFWATCH, nMapRetries) == 32 && offsetof(ZPFWATCH, usInputs) == 52 &&
              offsetof(ZPFWATCH, usMaxInstances) == 60 && offsetof(ZPFWATCH, szMapFile) == 64 &&
              offsetof(ZPFWATCH, szComponent) == 326 && offsetof(ZPFWATCH, timeTrigger) == 360 &&
              offsetof(ZPFWATCH, exeOpts) == 396 && offsetof(ZPFWATCH, nPendingHigh) == 1620 &&
              offsetof(ZPFWATCH, nPendingLow) == 1624);
static_assert(offsetof(ZPFINPUTCARD, usType) == 22 && offsetof(ZPFINPUTCARD, szSource) == 24 &&
              offsetof(ZPFINPUTCARD, szBackup) == 2074 && offsetof(ZPFINPUTCARD, dwCardSetting1) == 2336 &&
              offsetof(ZPFINPUTCARD, sCardScope) == 2348 && offsetof(ZPFINPUTCARD, sCardSetting5) == 2354 &&
              offsetof(ZPFINPUTCARD, szCardExtra) == 2358);
static_assert(offsetof(ZPFOUTPUTCARD, usType) == 18 && offsetof(ZPFOUTPUTCARD, szTarget) == 20 &&
              offsetof(ZPFOUTPUTCARD, szBackup) == 2070 && offsetof(ZPFOUTPUTCARD, dwCardSetting1) == 2332 &&
              offsetof(ZPFOUTPUTCARD, sCardScope) == 2344 && offsetof(ZPFOUTPUTCARD, sCardSetting5) == 2350 &&
              offsetof(ZPFOUTPUTCARD, szCardExtra) == 2354);

// ---- system-file layout -------------------------------------------------

inline constexpr char kZpfMagic[16] = {'Q', 'U', 'O', 'R', 'V', 'A', 'N', 'E',
                                       '_', '_', '_', 'L', 'F', 'H', '_', '_'};
inline constexpr size_t kZpfHeaderSize = 128;
inline constexpr size_t kZpfWatchGap = 4;   // bytes before each watch, not read
inline constexpr uint32_t kMaxWatches = 5000;

// The block header as decoded.
struct ZPFHEADER {
  char szMagic[16];
  int32_t nWatches;
  int32_t nNextBlock;
  uint16_t usVersion;
  char szSystem[34];
};

// Record sizes of one system-file version; false for an unknown version.
struct ZpfSizes {
  size_t et, in, out;
};
bool zpfRecordSizes(unsigned version, ZpfSizes* sizes);

// Header codec (128 bytes).
void zpfDecodeHeader(const uint8_t* b, ZPFHEADER* h);
void zpfEncodeHeader(const ZPFHEADER& h, uint8_t* b);

// Version-25 record codecs.  Decoding fails (false) when a name field holds
// no NUL within its buffer, or a card's names find no memory.  Pointers are
// never taken from the file.  A watch decodes into its file layout (the
// reader then holds it compactly); cards decode into the compact in-memory
// record and are encoded from their file layout (the system-file writer).
bool zpfDecodeWatch(const uint8_t* b, ZPFWATCH* w);
bool zpfDecodeInput(const uint8_t* b, MAPINPUTCARDS* c);
bool zpfDecodeOutput(const uint8_t* b, MAPOUTPUTCARDS* c);
void zpfEncodeWatch(const ZPFWATCH& w, uint8_t* b);
void zpfEncodeInput(const ZPFINPUTCARD& c, uint8_t* b);
void zpfEncodeOutput(const ZPFOUTPUTCARD& c, uint8_t* b);

// Conversions of stored records between versions, on file bytes.  The
// upgrades take a record of the older version and give a version-25 record;
// the downgrades (used by the system-file writer) do the reverse.  Fields an
// older version has no room for are dropped.
void ConvertET81toET(const uint8_t* v24, uint8_t* v25);
void ConvertMIC81toMIC(const uint8_t* v24, uint8_t* v25);
void ConvertMOC81toMOC(const uint8_t* v24, uint8_t* v25);
void ConvertET75toET(const uint8_t* old, unsigned version, uint8_t* v25);
void ConvertMIC75toMIC(const uint8_t* old, unsigned version, uint8_t* v25);
void ConvertMOC75toMOC(const uint8_t* old, unsigned version, uint8_t* v25);
// Any version 22-25 to version 25 / version 25 to any version 22-25.
// A time trigger that repeats (on, with an interval) needs a unit its next
// run time can be stepped by: 1 minutes, 2 hours, 3 days or 4 seconds.
// Null when it has one (or does not repeat), else what is wrong in words
// ("time unit 9 is not ..."), in a static buffer.
const char* lnchTimeUnitProblem(const TIME_TRIGGER& tt);

void zpfUpgradeRecord(int kind, unsigned version, const uint8_t* in, uint8_t* v25);
void zpfDowngradeRecord(int kind, unsigned version, const uint8_t* v25, uint8_t* out);
enum { ZPF_WATCH = 0, ZPF_INPUT = 1, ZPF_OUTPUT = 2 };

// Field description of the records, shared by the codecs and the
// system-file writer (every field settable by name).
enum ZpfFieldKind { ZF_U16, ZF_I16, ZF_U32, ZF_I32, ZF_U8, ZF_TEXT };
struct ZpfField {
  const char* name;
  uint16_t offset;  // in the version-25 record
  uint16_t width;   // bytes
  ZpfFieldKind kind;
};
// Fields of one record kind; *count receives their number.
const ZpfField* zpfFields(int kind, size_t* count);

// Per-watch map and adapter trace setting, exchanged whole with control
// clients.
#pragma pack(push, 4)
struct MAPADAPTERTRACE {
  uint32_t dwWatch;
  uint8_t bMode;    // 1 normal, 2 off, 3 trace to szPath
  uint8_t bAppend;  // 1; 2 always append
  char szPath[262];
};
#pragma pack(pop)
static_assert(sizeof(MAPADAPTERTRACE) == 268 && offsetof(MAPADAPTERTRACE, szPath) == 6);
