// Private-profile (INI) reader and the platform allocator.
//
// Sections are "[name]" lines (names may hold blanks); entries are
// "key=value"; section and key names compare without regard to case; lines
// starting with ';' or '#' are comments.  A missing entry gives the default.
#ifndef VPIPROFILE_H
#define VPIPROFILE_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *HPROFILE;

// Reads the file into memory; null when it cannot be read.  Only a regular
// file of text is taken (a FIFO or a device is refused without waiting on
// it); a UTF-8 byte-order mark at its start is skipped; UTF-16, NUL bytes
// and lines ended by a carriage return alone are refused.  On failure errno
// and myPrivateProfileError() say why.  The work buffer is accepted for the
// callers' sake and not needed.
HPROFILE myOpenPrivateProfile(const char *path, char *workBuffer, int workSize);
// Why this thread's last myOpenPrivateProfile failed: the system's error
// text, or what the file is ("it is not a regular file but a FIFO").
const char *myPrivateProfileError(void);
// The entry as a decimal integer (leading blanks and sign allowed; digits
// up to the first other character); the default when missing or not a number.
int myGetPrivateProfileInt(const char *section, const char *key, int defaultValue,
                           HPROFILE profile);
// Copies the entry's text (or the default) into buffer, cut to size - 1
// characters; returns the number of characters copied.
int myGetPrivateProfileString(const char *section, const char *key,
                              const char *defaultValue, char *buffer, int size,
                              HPROFILE profile);
void myClosePrivateProfile(HPROFILE profile);
// Calls visit for every section header (key and value NULL) and every entry,
// in file order, with its line number from 1; entries before any header
// belong to the section "".
void myEnumPrivateProfile(HPROFILE profile,
                          void (*visit)(const char *section, const char *key, const char *value, int line,
                                        void *context),
                          void *context);

// Zeroed memory of size bytes (flags ignored), released with free().
void *GlobalAllocPtr(unsigned flags, size_t size);

// Creates (or opens) path read-write; flags 258 is the legacy "read-write,
// create"; the file gets mode.  Descriptor or -1.
int _lcreat(const char *path, int flags, mode_t mode);

#ifdef __cplusplus
}
#endif

#endif
