// The map-run records the trigger table hands to the map engine.  They
// belong to the shared map-run headers; until those are part of the build
// this file carries the few fields used here, at their fixed offsets.
#pragma once

#if __has_include("maprun.h")
#include "maprun.h"
#else
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
typedef struct CARDINFO {
  uint16_t wCard;
  uint16_t wAdapter;
  uint8_t bFlags;
  uint8_t bEngine5[33];
  char szSource[2051];
  uint8_t bOther2089[27];
  int32_t bSourceSet;  // 2116
  uint8_t bOther2120[5944];
  void* pResourceInfo;  // 8064
} CARDINFO;
#pragma pack(pop)
static_assert(sizeof(CARDINFO) == 8072 && offsetof(CARDINFO, bSourceSet) == 2116 &&
              offsetof(CARDINFO, pResourceInfo) == 8064);

typedef struct LOADOPTIONS {
  CARDINFO* pCards;
  char* pszWorkPrefix;
  char* pszTraceFile;
  char* pszRunName;
  int32_t nTraceFrom;
  int32_t nTraceTo;
  int32_t nPageSize;
  int32_t nCards;
  int32_t hAuditBurst;
  uint16_t wPageCount;
  uint16_t wInTraceCard;
  uint16_t wOutTraceCard;
  uint16_t wValidation;
  uint16_t wCentury;
  uint8_t bTraceFlags;
  uint8_t bValidFlags;
  uint8_t bAuditAD2;
  uint8_t bZero65[7];
  void* pprofInfo;
} LOADOPTIONS;
static_assert(sizeof(LOADOPTIONS) == 80);
#define CARDFLAG_INPUT 0x01
#endif
