/*
 * EXEOPTS: the execution options of a compiled map or of a watch.
 *
 * 1224 bytes.  In memory the record is native; system files store it
 * big-endian at offset 396 of each watch and are decoded field by field by
 * the system-file reader (never laid over the file's bytes).  The map engine
 * returns the same layout for the options compiled into a map, and
 * MAPSETBLOCK carries one at offset 8, so the layout is fixed here.
 *
 * Levels (the *Level fields and the low 16 bits of dwBurstDataLevel):
 * 0 never, 1 always, 2 on error, 3 on warning or error.
 */
#ifndef QUOR_EXEOPTS_H
#define QUOR_EXEOPTS_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EXEOPTS_SIZE 1224

typedef struct EXEOPTS {
    uint16_t usOutTraceMode;      /*    0  2: trace only output card sOutTraceCard */
    uint16_t usInTraceMode;       /*    2  2: input card sInTraceCard; 3: range */
    uint32_t dwTraceFrom;         /*    4 */
    uint32_t dwTraceTo;           /*    8 */
    uint32_t dwExeFlags;          /*   12  fail bits 0-7, ignore bits 16-23 */
    uint32_t nWorkFileType;       /*   16  0 normal, 1 unique, 2 memory */
    uint32_t bAudit;              /*   20 */
    uint32_t bAuditUnique;        /*   24 */
    uint32_t dwBurstDataLevel;    /*   28  low 16 level, bit 16 the "2" flag */
    uint32_t bAuditAppend;        /*   32 */
    uint32_t nSummaryExecLevel;   /*   36 */
    uint32_t nMapSettingsLevel;   /*   40 */
    uint32_t nDataSettingsLevel;  /*   44 */
    uint32_t nBurstExecLevel;     /*   48 */
    uint32_t bAuditInMapDir;      /*   52 */
    uint32_t bTrace;              /*   56 */
    uint32_t bTraceInMapDir;      /*   60 */
    uint32_t bAuditDefaultName;   /*   64 */
    uint32_t dwReserved68;        /*   68 */
    uint32_t bTraceInput;         /*   72 */
    uint32_t bTraceOutput;        /*   76 */
    uint32_t bTraceSummary;       /*   80 */
    uint32_t bValidateOption;     /*   84 */
    uint32_t nRestrictions;       /*   88 */
    uint32_t bIgnorePresentation; /*   92 */
    uint32_t bIgnoreSize;         /*   96 */
    uint32_t bDeleteWorkFiles;    /*  100 */
    uint32_t bWorkInMapDir;       /*  104 */
    uint32_t bBurstRestart;       /*  108 */
    uint32_t dwAuditOption1;      /*  112  audit log kept in memory */
    uint32_t dwAuditOption2;      /*  116  audit log handed to the caller */
    uint32_t bMapRetry;           /*  120 */
    uint32_t bValidation;         /*  124 */
    uint32_t bRunSetting;         /*  128 */
    uint32_t bEveryWarning;       /*  132 */
    uint32_t dwReserved136;       /*  136 */
    uint32_t bTraceDefaultName;   /*  140 */
    int16_t  sRunSetting;         /*  144  century */
    int16_t  sInTraceCard;        /*  146 */
    int16_t  sOutTraceCard;       /*  148 */
    uint16_t usRetryCount;        /*  150 */
    uint16_t usRetryInterval;     /*  152 */
    uint16_t usPageSizeK;         /*  154 */
    int16_t  sPageCount;          /*  156 */
    uint16_t usRestartValue;      /*  158 */
    char     szAuditFile[264];    /*  160 */
    char     szTraceFile[264];    /*  424 */
    char     szWorkDir[264];      /*  688 */
    char     szExtra[264];        /*  952 */
    uint32_t dwExtra1;            /* 1216 */
    uint8_t  bExtra2;             /* 1220 */
    uint8_t  bReserved1221[3];    /* 1221 */
} EXEOPTS;

static_assert(sizeof(EXEOPTS) == EXEOPTS_SIZE, "EXEOPTS is 1224 bytes");
static_assert(offsetof(EXEOPTS, dwExeFlags) == 12, "EXEOPTS.dwExeFlags");
static_assert(offsetof(EXEOPTS, dwBurstDataLevel) == 28, "EXEOPTS.dwBurstDataLevel");
static_assert(offsetof(EXEOPTS, bAuditDefaultName) == 64, "EXEOPTS.bAuditDefaultName");
static_assert(offsetof(EXEOPTS, bTraceInput) == 72, "EXEOPTS.bTraceInput");
static_assert(offsetof(EXEOPTS, dwAuditOption1) == 112, "EXEOPTS.dwAuditOption1");
static_assert(offsetof(EXEOPTS, bTraceDefaultName) == 140, "EXEOPTS.bTraceDefaultName");
static_assert(offsetof(EXEOPTS, sRunSetting) == 144, "EXEOPTS.sRunSetting");
static_assert(offsetof(EXEOPTS, usRetryCount) == 150, "EXEOPTS.usRetryCount");
static_assert(offsetof(EXEOPTS, usRestartValue) == 158, "EXEOPTS.usRestartValue");
static_assert(offsetof(EXEOPTS, szAuditFile) == 160, "EXEOPTS.szAuditFile");
static_assert(offsetof(EXEOPTS, szTraceFile) == 424, "EXEOPTS.szTraceFile");
static_assert(offsetof(EXEOPTS, szWorkDir) == 688, "EXEOPTS.szWorkDir");
static_assert(offsetof(EXEOPTS, szExtra) == 952, "EXEOPTS.szExtra");
static_assert(offsetof(EXEOPTS, dwExtra1) == 1216, "EXEOPTS.dwExtra1");
static_assert(offsetof(EXEOPTS, bExtra2) == 1220, "EXEOPTS.bExtra2");

#ifdef __cplusplus
}
#endif

#endif
