/*
 * adptcfg.h - the constant tables through which an adapter library describes
 * itself to the product's adapter tooling.  Each adapter library exports one
 * ADAPTER_CONFIG and one ADAPTER_CONFIG50 (libcodexa: codexa_config and
 * codexa_config50; libq7gzip: q7gzip_config and q7gzip_config50).  The tables
 * cross a library boundary: native byte order, 64-bit pointers, fixed layout.
 * Nothing in the system reads them.
 */
#ifndef QUOR_ADPTCFG_H
#define QUOR_ADPTCFG_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One group of the table: 8 zero bytes and six values. */
typedef struct ADAPTER_CONFIG_GROUP {
    uint8_t bReserved[8];
    int32_t nValue[6];
} ADAPTER_CONFIG_GROUP;

typedef struct ADAPTER_CONFIG {
    uint64_t qwSize;              /*   0  160 */
    const void *pReserved[7];     /*   8  all null */
    const char *pszText;          /*  64 */
    int32_t nValue72;             /*  72  25 */
    int32_t nValue76;             /*  76  29 */
    uint8_t bReserved80[12];      /*  80 */
    int32_t bFlag;                /*  92 */
    ADAPTER_CONFIG_GROUP first;   /*  96 */
    ADAPTER_CONFIG_GROUP second;  /* 128 */
} ADAPTER_CONFIG;

typedef struct ADAPTER_CONFIG50 {
    uint64_t qwSize;              /*   0  104 */
    const char *pszText8;         /*   8 */
    const char *pszText16;        /*  16 */
    const char *pszGetEntry;      /*  24  name of the input (Get) entry */
    const char *pszPutEntry;      /*  32  name of the output (Put) entry */
    const char *pszText[8];       /*  40 */
} ADAPTER_CONFIG50;

static_assert(sizeof(ADAPTER_CONFIG_GROUP) == 32, "ADAPTER_CONFIG group is 32 bytes");
static_assert(sizeof(ADAPTER_CONFIG) == 160, "ADAPTER_CONFIG is 160 bytes");
static_assert(offsetof(ADAPTER_CONFIG, pszText) == 64, "ADAPTER_CONFIG.pszText");
static_assert(offsetof(ADAPTER_CONFIG, nValue72) == 72, "ADAPTER_CONFIG.nValue72");
static_assert(offsetof(ADAPTER_CONFIG, nValue76) == 76, "ADAPTER_CONFIG.nValue76");
static_assert(offsetof(ADAPTER_CONFIG, bFlag) == 92, "ADAPTER_CONFIG.bFlag");
static_assert(offsetof(ADAPTER_CONFIG, first) == 96, "ADAPTER_CONFIG.first");
static_assert(offsetof(ADAPTER_CONFIG, second) == 128, "ADAPTER_CONFIG.second");
static_assert(sizeof(ADAPTER_CONFIG50) == 104, "ADAPTER_CONFIG50 is 104 bytes");
static_assert(offsetof(ADAPTER_CONFIG50, pszGetEntry) == 24, "ADAPTER_CONFIG50.pszGetEntry");
static_assert(offsetof(ADAPTER_CONFIG50, pszPutEntry) == 32, "ADAPTER_CONFIG50.pszPutEntry");
static_assert(offsetof(ADAPTER_CONFIG50, pszText) == 40, "ADAPTER_CONFIG50.pszText");

#ifdef __cplusplus
}
#endif

#endif
