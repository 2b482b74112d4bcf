// The launcher log (launcher.txt): a readable report for administrators,
// made of sections that are each assembled in one buffer and appended to the
// file in one go under gmtLauncherLog: the header, one configuration section
// per watch, the start-up section, one section per failed run or run with
// warnings, the exit statistics.  Option letters switch the kinds on:
// c configuration, e errors, w warnings, s start-up, h exit statistics.
// Every label is a text of the message-resource bundle (keys LnchLog...);
// labels that take values are checked for their conversions before use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lnchwatch.h"
#include "threadprm.h"

// Kinds (wLLogType).
enum : uint16_t {
  LLOG_ERRORS = 0x01,
  LLOG_WARNINGS = 0x02,
  LLOG_CONFIG = 0x04,
  LLOG_STARTUP = 0x08,
  LLOG_EXIT = 0x10
};

inline constexpr size_t kLLogBufSize = 1048576;  // one section at most
inline constexpr size_t kLLogLocLen = 261;       // the path, up to 260 characters

// One recorded start-up error (codes 1 to 10, see the LLogAdd functions).
struct StartupErrorRecord {
  char szText[262];  // cut to 261 characters
  int16_t nCode;
};

extern uint16_t wLLogType;
extern char szLLogLoc[kLLogLocLen];
extern char* lpLLogBuf;
extern char szyes[32], szno[32], sznone[32];
extern const char szLLogSeparator[];  // 78 "="
extern const char szLLogCfgSep[];     // 6 blanks and 66 "-"
extern StartupErrorRecord* pLLogSUerr;
extern uint32_t dwLLogSUerrCnt;

// Options as the LauncherLog setting and -L give them; reset 1 clears the
// kinds first.  1, or 0 when the buffer cannot be had (every kind is off).
int LLogInit(const char* options, int reset);
void LLogFree();
// Appends the buffer to the file; the caller holds gmtLauncherLog.  1, or 0
// when the section is lost (the file cannot be opened or written).
int LLogWrite();

// Sections: 1 written, 0 when their kind is off (or nothing was written).
int LLogHeader();
int LLogStartUp(int success);
int LLogWarningsAndErrors(THREADPARAM* request, uint32_t ms, int error, int returnCode);
int LLogExitStatistics();
int LLogCfg(const EVENT_TRIGGER* w, const char* systemFile, const char* systemName, int index);
int LLogConfigEnd();
// The configuration section of every watch loaded so far, then its closing
// separator: written once the trigger table has resolved the watches' names,
// or when reading the system files fails.
int LLogConfiguration(const SYSTEM_EVENTS* se);

// Start-up errors (codes 1 to 10).  1, or (LLogAddErrorToStartup only) 0
// when the record cannot be kept.
int LLogAddMapErrorToStartup(const char* map, int status);                            // 1
int LLogAddDirErrorToStartup(const char* directory);                                 // 2
int LLogAddVerErrorToStartup(const char* systemFile);                                // 3
int LLogAddAdptErrorToStartup(const char* text);                                     // 4
int LLogAddInvalidZPFErrorToStartup(const char* systemFile);                         // 5
int LLogAddCantReadZPFErrorToStartup(const char* systemFile);                        // 6
int LLogAddCantOpenZPFErrorToStartup(const char* systemFile);                        // 7
int LLogAddNoSystemsErrorToStartup();                                                // 8
int LLogAddMapIOcountErrorToStartup(const char* map, int cards, int inputs, int outputs);  // 9
int LLogAddNoIniToStartup();                                                         // 10, 11 when refused
int LLogAddErrorToStartup(const char* text, int code);

// Helpers of the sections.
int FormatTimeString(const char* seconds, char* out);  // out: at least 32 bytes
void LLogGetSeconds(uint32_t ms, char* out);            // out: at least 16 bytes
void LLogReturnMsg(int code, char* out, int size);
void LLogGetDataType(char* out, unsigned type);         // out: at least 41 bytes
void GetWarningType(char* out, int type);               // out: at least 100 bytes
void ReportUnknownPathWarning(const char* path, int watchIndex, int type);
// Each directory of the watches that does not exist (those the start-up
// section lists), in the message log (3123); once, at start-up.
void LLogReportMissingDirectories();
void GetDirectoryFromPath(const char* path, char* out);  // out: strlen(path) + 1 bytes
int ReportRelativePathWarning();
