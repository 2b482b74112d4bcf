/*
 * Map return codes: their judgement by a run's fail and ignore settings,
 * their texts, and the adapter-activity reports of a run.
 *
 * 0 is success; 14, 18, 21, 26, 27, 28, 29 and 34 are warnings; every other
 * code is a failure.  1000 and 1001 are the idle and running states shown by
 * the status service.  Codes are 16-bit.
 */
#ifndef QUOR_SUCCESS_H
#define QUOR_SUCCESS_H

#include <stddef.h>
#include <stdint.h>

#include "maprun.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MAP_RC_SUCCESS 0
#define MAP_RC_IDLE 1000
#define MAP_RC_RUNNING 1001

/* Verdict flags: one fail bit (low byte) and one ignore bit (bits 16-23) per warning. */
#define MAP_FAIL_BIT(i) (1u << (i))
#define MAP_IGNORE_BIT(i) (0x10000u << (i))

/* Activity codes of a run (MAPSTORUN.nActivity). */
#define ACTIVITY_INPUT_CALL 1
#define ACTIVITY_INPUT_DONE 2
#define ACTIVITY_OUTPUT_CALL 3
#define ACTIVITY_OUTPUT_DONE 4
#define ACTIVITY_PROGRAM_EXIT 5
#define ACTIVITY_OTHER_EXIT 6
#define ACTIVITY_CLASS2_EXIT 7
/* Waiting for a file that another process holds (an input's open, an
 * output's commit); the activity name is the file's name. */
#define ACTIVITY_FILE_WAIT 8
/* The map runs and has made no adapter or card call yet (its start, a map's
 * delay); the first call's codes replace it. */
#define ACTIVITY_MAP_RUN 9

/* ReportAdapterEvent origins and phases. */
#define ADPEVENT_ORIGIN_EXIT 1
#define ADPEVENT_ORIGIN_CARD 2
#define ADPEVENT_PHASE_BEFORE 1
#define ADPEVENT_PHASE_AFTER 2
#define ADPEVENT_CLASS_PROGRAM 3

#define FAILURE_NAME_LEN 32

/* One failed exit or adapter call, handed to the status counters. */
typedef struct FunctionFailureRecord {
    uint32_t dwWatch;
    uint32_t dwInstance;
    uint32_t dwClass;               /* 1 to 6, 0 another class */
    int32_t  nReturnCode;
    uint16_t wFlag;                 /* 0 here; the status service sets its own copy */
    char     szName[FAILURE_NAME_LEN + 1];
} FunctionFailureRecord;

/* 1 when the code counts as success under dwFlags, 0 when not; *pnVerdict
 * gets the code to report (negated for a warning turned into a failure, 0
 * for an ignored one). */
int IsSuccess(int32_t *pnVerdict, uint32_t dwFlags, int32_t nCode);

/* 1 when the code is one of the eight warning codes. */
int IsWarningCode(uint16_t wCode);

/* The message-resource key of a code's text ("MapUnknownError" for codes
 * without one). */
const char *GetStatusKey(int32_t nCode);

/* The text of a code (negative codes by their absolute value) into buffer;
 * always NUL-terminated within size; returns 1. */
int GetStatusString(int32_t nCode, char *pBuffer, int32_t nSize);

/* The text of any message-resource key into buffer. */
char *GetIcuResourceString(const char *pszKey, char *pBuffer, int32_t nSize);

/* Records a run's activity around an exit or adapter call and posts failed
 * exit calls to the failure statistics; returns nClass. */
int ReportAdapterEvent(int32_t nClass, int32_t nOrigin, int32_t nPhase, int32_t nIgnored, uint16_t wAdapterType,
                       int32_t nResult, const char *pszProgram, MAPSTORUN *pRun);

/* The base name of a program path for failure records and activity names:
 * the characters after the last '/' and before the last '.'; all of them
 * when the name has no '.' after its first character.  Writes at most
 * size - 1 characters and a NUL. */
void GetProgramBaseName(const char *pszPath, char *pOut, size_t nSize);

#ifdef __cplusplus
}
#endif

#endif
