// Message resources, the numbered message catalogue and the message log.
//
// Every text shown to people comes from the message-resource bundle, looked
// up by key (GetStringFromResource).  Message numbers are four digits:
// severity (0 trace ... 5 fatal), component (1 launcher, 3 resource manager,
// 5 connections manager), serial.  QKLogMsg writes one line per event,
// filtered through loggingFlags.
#ifndef LNCHLOG_H
#define LNCHLOG_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Logging flags: one word per component; the record is always copied whole.
typedef struct LogFlagWords {
  uint16_t wLauncher;
  uint16_t wResourceMgr;
  uint16_t wConnectionsMgr;
  uint8_t reserved[6];
} LogFlagWords;

// Severity bits of each word.
enum {
  QLOG_TRACE = 0x01,
  QLOG_DEBUG = 0x02,
  QLOG_INFO = 0x04,
  QLOG_WARNING = 0x08,
  QLOG_ERROR = 0x10,
  QLOG_FATAL = 0x20
};

#define QLOG_CATALOGUE_SIZE 500
#define QLOG_RANGES 18
#define QLOG_ID_LEN 20
#define QLOG_TEXT_LEN 100

typedef struct CatalogueEntry {
  int32_t number;              // 0 marks the end of the catalogue
  char id[QLOG_ID_LEN];        // e.g. "ZYRLN0101T"
  char text[QLOG_TEXT_LEN];
} CatalogueEntry;

extern LogFlagWords loggingFlags;
extern CatalogueEntry esLog[QLOG_CATALOGUE_SIZE];
extern int32_t nlogOffset[QLOG_RANGES + 1];  // first index of each range slot
extern int32_t nhighestLogOffset;            // index of the end marker
extern FILE *flog;                           // the message log stream
extern int bvoklLogClosed;
extern int gbMessageLogOnStderr;             // DebugLog names the standard error

// Launcher settings read by the message log (set by the configuration).
extern char gszJodsDebugFile[260];   // DebugLog: path of the message log
extern mode_t logFilePermissions;    // LogFilePermissions
// The mode of the log files (and the exit-status file) when
// LogFilePermissions gives none: the owner writes, the group reads.
#define QLOG_FILE_MODE 0640
// logFilePermissions, or QLOG_FILE_MODE before the settings are read.
mode_t QLogFileMode(void);

// Message resources.  dih is the open bundle handle (voklICU handle).
extern void *dih;
int init_voklICU(void);          // 1 opened (status exactly 0), else 0
void close_voklICU(void);
// Copies the text of key into buffer (size bytes); a missing key gives an
// empty text.  Returns buffer.  The first argument is ignored.
char *GetStringFromResource(int ignored, const char *key, char *buffer, int size);
// The resource-name aliases of text resolved into output (room for the
// text's length plus 256, and its end), with the alias table of the run of
// the I/O state ioState (an IOSTATE: the table the run's map functions
// resolve their arguments with; none, nothing is resolved).  Returns output;
// null for a null text or output.
char *GetResourceAlias(const char *text, char *output, void *ioState);

// Catalogue and log.
void InitLogArray(void);
void InitLogMsgs(void);
int GetLogMessageOffset(int number, const LogFlagWords *flags);  // index, -1, -2
int QKLogMsg(int number, const char *detail, int instance, const char *source,
             int line);                                           // 1 written, 0 not
// A warning an operator must meet also without a message log: QKLogMsg,
// and "launcher: warning: <detail>" on standard error unless the message
// log written is the standard error itself (said once there).
void QKLogWarning(int number, const char *detail, int instance, const char *source, int line);
// Appends length bytes of text to the log open at fd in one write: 0, or
// the error (EFBIG, and nothing written, when the text would pass the
// file-size limit; a write the disk cut short is taken back: a log never
// ends in half a line).
int QLogAppend(int fd, const char *text, size_t length);
// A log's texts lost since it was last written: whether that was said, how
// many, and when the first was lost.
typedef struct QLogGap {
  int told;
  long lost;
  time_t since;
} QLogGap;
// Counts a text of the `what` at path lost (err) and says on standard error,
// once a gap, that it is not written and why (`why`, or err's text when null);
// the launcher goes on without it.
void QLogTellUnwritable(const char *what, const char *path, int err, const char *why, QLogGap *gap);
// After a text of the log was written again: says on standard error how many
// were lost (`unit`: "lines", "sections") and ends the gap; 0 when there was none.
long QLogTellWritable(const char *what, const char *path, const char *unit, QLogGap *gap);
void INILoggingFlags(void *profile);   // profile: myOpenPrivateProfile handle
void LogLoggingFlags(const LogFlagWords *oldFlags, const LogFlagWords *newFlags);
void TerminateVOKLLog(void);
int ctimeString(char *out);   // out: at least 25 bytes; 0 / -1 (out empty)

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>
#include <string_view>
// A text as a log line shows it: control characters become escapes (\n, \r,
// \t, \xHH), so that a name from outside can neither end a line nor forge
// one; every other byte stays as it is.
std::string QLogEscaped(std::string_view text);
#endif

#ifdef __cplusplus
static_assert(sizeof(LogFlagWords) == 12, "LogFlagWords is 12 bytes");
static_assert(sizeof(CatalogueEntry) == 124, "CatalogueEntry is 124 bytes");
#endif

#endif
