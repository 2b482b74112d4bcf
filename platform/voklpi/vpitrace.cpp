// vpitrace - trace files.
#include "vpitrace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "logopen.h"

// Writes trace records to a file through a class and a C interface whose handles are pointers to
// that class. Both Printf forms and the C calls end in VPrintf, which drops messages above the
// trace's level, formats the rest and writes each as one flushed line. One mutex guards the stream
// across opening, closing and writing, so a trace may be closed or reopened between the records of
// other threads. A closed trace stays usable and discards what it is given.
CVpiTrace::CVpiTrace() : m_pFile(nullptr), m_nLevel(1) {}

CVpiTrace::CVpiTrace(const char* path, bool append, int level) : m_pFile(nullptr), m_nLevel(level)
{
    // A constructor cannot return the result, so IsOpen tells whether the file was opened.
    Open(path, append, level);
}

CVpiTrace::~CVpiTrace()
{
    Close();
}

bool CVpiTrace::Open(const char* path, bool append, int level)
{
    std::lock_guard<std::mutex> g(m_lock);
    // An open trace is closed first, even if the new path then proves unusable; a failed Open
    // leaves the trace closed.
    if (m_pFile) {
        fclose(m_pFile);
        m_pFile = nullptr;
    }
    m_nLevel = level;
    if (!path || !*path)
        return false;
    // Through a symbolic link only when an administrator may have made it;
    // a regular file or a device such as /dev/null (a FIFO without a
    // reader would hold the open).
    bool created = false;
    const int fd = logopen::openFollowingTrustedLinks(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0666,
                                                      &created);
    if (fd < 0)
        return false;
    // The type is checked on the descriptor, so it is that of the file really opened, whatever
    // happens to the name meanwhile.
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode))) {
        close(fd);
        return false;
    }
    // Puts the descriptor into blocking mode, so that a write waits instead of failing when the
    // device is busy.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The stream now owns the descriptor and fclose closes both; until here each failure has to
    // close it itself. Mode "w" does not truncate in fdopen, O_TRUNC already did.
    m_pFile = fdopen(fd, append ? "a" : "w");
    if (!m_pFile) {
        close(fd);
        return false;
    }
    m_path = path;
    return true;
}

void CVpiTrace::Close()
{
    std::lock_guard<std::mutex> g(m_lock);
    if (m_pFile) {
        fclose(m_pFile);
        m_pFile = nullptr;
    }
}

bool CVpiTrace::IsOpen() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_pFile != nullptr;
}

void CVpiTrace::VPrintf(int level, const char* format, va_list args)
{
    if (!format || level > m_nLevel)
        return;
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_pFile)
        return;
    char small[1024];
    va_list copy;
    // vsnprintf uses up the list it is given, so the first try works on a copy and args stays
    // fresh for a second pass.
    va_copy(copy, args);
    const int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return;
    const char* text = small;
    std::vector<char> big;
    // n excludes the closing zero: 1023 characters still fit into small, 1024 need a heap buffer
    // of 1025 bytes.
    if (static_cast<size_t>(n) >= sizeof small) {
        try {
            big.resize(static_cast<size_t>(n) + 1);
        } catch (const std::bad_alloc&) {
            return;
        }
        vsnprintf(big.data(), big.size(), format, args);
        text = big.data();
    }
    fwrite(text, 1, static_cast<size_t>(n), m_pFile);
    // The test for n == 0 comes first because text[-1] would be read otherwise; an empty message
    // becomes an empty line.
    if (n == 0 || text[n - 1] != '\n')
        fputc('\n', m_pFile);
    // Flushed per record, so the lines written so far survive a crash of the process.
    fflush(m_pFile);
}

void CVpiTrace::Printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    VPrintf(1, format, args);
    va_end(args);
}

void CVpiTrace::Printf(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    VPrintf(level, format, args);
    va_end(args);
}

extern "C" VPIHANDLE vpiTraceCreateEx(const char* path, int append, int level)
{
    CVpiTrace* t = new (std::nothrow) CVpiTrace;
    if (!t)
        return nullptr;
    // A handle exists only with an open file; on failure the object is deleted here and the caller
    // has nothing to destroy.
    if (!t->Open(path, append != 0, level)) {
        delete t;
        return nullptr;
    }
    return t;
}

extern "C" void vpiTracePrintf(VPIHANDLE trace, const char* format, ...)
{
    if (!trace)
        return;
    va_list args;
    va_start(args, format);
    static_cast<CVpiTrace*>(trace)->VPrintf(1, format, args);
    va_end(args);
}

extern "C" void vpiTracePrintfLevel(VPIHANDLE trace, int level, const char* format, ...)
{
    if (!trace)
        return;
    va_list args;
    va_start(args, format);
    static_cast<CVpiTrace*>(trace)->VPrintf(level, format, args);
    va_end(args);
}

extern "C" void vpiTraceEntry(VPIHANDLE trace, const char* name)
{
    if (trace)
        static_cast<CVpiTrace*>(trace)->Printf(">> %s", name ? name : "");
}

extern "C" void vpiTraceExit(VPIHANDLE trace, const char* name, int code)
{
    if (trace)
        static_cast<CVpiTrace*>(trace)->Printf("<< %s (%d)", name ? name : "", code);
}

extern "C" void vpiTraceClose(VPIHANDLE trace)
{
    if (trace)
        static_cast<CVpiTrace*>(trace)->Close();
}

extern "C" void vpiTraceDestroy(VPIHANDLE trace)
{
    delete static_cast<CVpiTrace*>(trace);
}
