/* vpitrace.h - trace files.
 *
 * A trace writes lines of text to a file; each call of Printf (or of
 * vpiTracePrintf) is one record, ended by a line feed when the text has
 * none. A message carries a level (1 when none is given) and is written when
 * its level is not above the trace's level. A trace without a file, and a
 * NULL trace handle, write nothing. One trace may be used by several threads;
 * its records do not mix. */
#ifndef VPITRACE_H
#define VPITRACE_H

#include "vpibase.h"

#ifdef __cplusplus
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

class CVpiTrace {
public:
    CVpiTrace();                                           /* closed: writes nothing */
    CVpiTrace(const char* path, bool append, int level = 1);
    ~CVpiTrace();
    CVpiTrace(const CVpiTrace&) = delete;
    CVpiTrace& operator=(const CVpiTrace&) = delete;

    /* Opens (creating or appending to) the file; true on success. */
    bool Open(const char* path, bool append, int level = 1);
    void Close();
    bool IsOpen() const;
    int GetLevel() const { return m_nLevel; }
    void SetLevel(int level) { m_nLevel = level; }
    const std::string& GetPath() const { return m_path; }

    void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Printf(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void VPrintf(int level, const char* format, va_list args);

private:
    mutable std::mutex m_lock;
    FILE* m_pFile;
    int m_nLevel;
    std::string m_path;
};

/* Reports a function left by failure: constructed with the function's trace
 * name, code -2 and a trace (may be NULL); Success() sets the code to 0; the
 * destructor writes "*ERR: in %s (%d)" with the name and code when the code
 * is negative and a trace is given. */
class CVpiTraceFunc {
public:
    CVpiTraceFunc(const char* name, int code, CVpiTrace* trace) : m_pszName(name), m_nCode(code), m_pTrace(trace) {}
    ~CVpiTraceFunc() {
        if (m_pTrace && m_nCode < 0)
            m_pTrace->Printf("*ERR: in %s (%d)", m_pszName ? m_pszName : "", m_nCode);
    }
    CVpiTraceFunc(const CVpiTraceFunc&) = delete;
    CVpiTraceFunc& operator=(const CVpiTraceFunc&) = delete;
    void Success() { m_nCode = 0; }
    void SetCode(int code) { m_nCode = code; }
    int GetCode() const { return m_nCode; }
    const char* GetName() const { return m_pszName; }
    CVpiTrace* GetTrace() const { return m_pTrace; }

private:
    const char* m_pszName;
    int m_nCode;
    CVpiTrace* m_pTrace;
};

extern "C" {
#endif

/* A trace handle is a CVpiTrace*. vpiTraceCreateEx(file, append, level)
 * returns NULL when the file cannot be opened. */
VPIHANDLE vpiTraceCreateEx(const char* path, int append, int level);
void vpiTracePrintf(VPIHANDLE trace, const char* format, ...) __attribute__((format(printf, 2, 3)));
void vpiTracePrintfLevel(VPIHANDLE trace, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
/* ">> name" and "<< name (code)" records around one step. */
void vpiTraceEntry(VPIHANDLE trace, const char* name);
void vpiTraceExit(VPIHANDLE trace, const char* name, int code);
/* Closes the file; the handle stays valid (writing nothing) until destroyed. */
void vpiTraceClose(VPIHANDLE trace);
void vpiTraceDestroy(VPIHANDLE trace);

#ifdef __cplusplus
}
#endif

#endif
