/*
 * q7gzip.cpp - the gzip/zlib compression adapter.
 *
 * Get produces data for an input card or a GET map function, Put consumes the
 * data of an output card or a PUT map function.  Both convert between plain
 * data and the gzip (RFC 1952) and zlib (RFC 1950) forms, in memory or
 * against the file named by -FILE, as the command and the data's first two
 * bytes decide.
 */
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "exitcall.h"
#include "q7gzutil.h"
#include "quorver.h"
#include "vpitrace.h"

using namespace q7gz;

/* The library exports its entries and tables only (built with hidden visibility). */
#define Q7GZ_EXPORT __attribute__((visibility("default")))

extern "C" {
Q7GZ_EXPORT void Get(EXIT_CALL_BLOCK *pBlock);
Q7GZ_EXPORT void Put(EXIT_CALL_BLOCK *pBlock);
Q7GZ_EXPORT int InitializeAdapter(void);
Q7GZ_EXPORT int ShutdownAdapter(void);
}

namespace {

enum StreamType { STREAM_ZLIB = 0, STREAM_GZIP = 1, STREAM_PLAIN = 2, STREAM_AUTO = 3 };
enum ActionType { ACTION_COMPRESSTOGZIP = 0, ACTION_COMPRESSTOZLIB = 1, ACTION_DECOMPRESS = 2, ACTION_AUTO = 3 };

enum SwitchType {
    SW_UNKNOWN,
    SW_FILE,
    SW_STREAM,
    SW_ACTION,
    SW_LEVEL,
    SW_TRACE,
    SW_TRACE_APPEND,
    SW_TRACEERR,
    SW_TRACEERR_APPEND,
};

constexpr const char kDefaultTrace[] = "q7gzip.mtr";
constexpr std::size_t kNameMax = 256;

/* The options of one call; they live on the stack of Get or Put. */
struct GZIP_OPTIONS {
    char szFileName[kNameMax];
    char szFilePath[kNameMax + 4096]; /* the file opened: a relative name taken from the map's directory */
    char szReason[160];               /* the first failure traced, for the caller's message */
    int32_t nStreamType;
    int32_t nAction;
    int32_t nLevel;
    VPIHANDLE hTrace;
    int32_t bErrorsOnly;
    int32_t bTraceAll;
    int32_t nTraceMode;
    int32_t bAppend; /* a later burst of the card: added to the file the first one wrote */
};

/* ---- trace ---- */

void TraceV(GZIP_OPTIONS *o, const char *fmt, va_list ap) {
    if (!o->hTrace)
        return;
    char line[1024];
    std::vsnprintf(line, sizeof line, fmt, ap);
    vpiTracePrintf(o->hTrace, "%s", line);
}

/* The first failure of a call is kept, trace or not: it becomes the reason
 * the caller's message gives. */
void KeepReason(GZIP_OPTIONS *o, const char *fmt, va_list ap) {
    if (o->szReason[0])
        return;
    std::vsnprintf(o->szReason, sizeof o->szReason, fmt, ap);
    std::size_t n = std::strlen(o->szReason);
    while (n > 0 && (o->szReason[n - 1] == '\n' || o->szReason[n - 1] == ' '))
        o->szReason[--n] = '\0';
}

/* Informational lines: not in errors-only mode. */
__attribute__((format(printf, 2, 3))) void TraceInfo(GZIP_OPTIONS *o, const char *fmt, ...) {
    if (o->bErrorsOnly)
        return;
    va_list ap;
    va_start(ap, fmt);
    TraceV(o, fmt, ap);
    va_end(ap);
}

/* Failure lines: always. */
__attribute__((format(printf, 2, 3))) void TraceError(GZIP_OPTIONS *o, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    TraceV(o, fmt, ap);
    va_end(ap);
    va_start(ap, fmt);
    KeepReason(o, fmt, ap);
    va_end(ap);
}

/* A failure's reason for the message, apart from the trace's line. */
__attribute__((format(printf, 2, 3))) void Reason(GZIP_OPTIONS *o, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    KeepReason(o, fmt, ap);
    va_end(ap);
}

void CloseTrace(GZIP_OPTIONS *o) {
    if (o->hTrace) {
        vpiTraceClose(o->hTrace);
        vpiTraceDestroy(o->hTrace);
        o->hTrace = nullptr;
    }
}

void OpenTrace(GZIP_OPTIONS *o, const char *name, bool append) {
    if (!o->hTrace)
        o->hTrace = vpiTraceCreateEx(name && *name ? name : kDefaultTrace, append ? 1 : 0, 1);
}

/* Closes and destroys the trace at the end of every Get and Put. */
struct TraceGuard {
    GZIP_OPTIONS *o;
    ~TraceGuard() { CloseTrace(o); }
};

/* ---- results ---- */

void SetMessage(EXIT_CALL_BLOCK *b, const char *text) {
    std::snprintf(b->szMessage, sizeof b->szMessage, "%s", text);
}

/* A failure's message: its text, then why, so that the card's status and the
 * caller's trace say what went wrong. */
void SetFailure(EXIT_CALL_BLOCK *b, const GZIP_OPTIONS *o, const char *text) {
    std::string message = text;
    if (o->szReason[0] && !std::strstr(text, o->szReason))
        message += std::string(": ") + o->szReason; /* cut at the field's end */
    SetMessage(b, message.c_str());
}

/* One step: entry and exit records, return code and message. */
class Step {
public:
    Step(GZIP_OPTIONS *o, EXIT_CALL_BLOCK *b, const char *name, bool input)
        : m_o(o), m_b(b), m_name(name), m_input(input) {
        if (m_o->hTrace && !m_o->bErrorsOnly)
            vpiTraceEntry(m_o->hTrace, m_name);
    }
    int Fail(const char *message) {
        if (m_o->hTrace)
            vpiTraceExit(m_o->hTrace, message, -1);
        m_b->nReturnCode = -1;
        SetFailure(m_b, m_o, message);
        if (m_input) {
            m_b->pResult = nullptr;
            m_b->dwResultLen = 0;
        }
        return -1;
    }
    int Succeed() {
        if (m_o->hTrace && !m_o->bErrorsOnly)
            vpiTraceExit(m_o->hTrace, m_name, 0);
        m_b->nReturnCode = 0;
        SetMessage(m_b, "Success");
        return 0;
    }
    /* Hands a result to the caller; a result the block cannot carry fails. */
    int Result(MemSink &out, const char *message) {
        if (out.Length() > UINT32_MAX) {
            TraceError(m_o, "Result of %zu bytes is too large to be returned.", out.Length());
            return Fail(message);
        }
        m_b->dwResultLen = static_cast<uint32_t>(out.Length());
        m_b->pResult = out.Release();
        return Succeed();
    }

private:
    GZIP_OPTIONS *m_o;
    EXIT_CALL_BLOCK *m_b;
    const char *m_name;
    bool m_input;
};

void TraceSinkFailure(GZIP_OPTIONS *o, const MemSink &out) {
    if (out.OutOfMemory())
        TraceError(o, "Unable to allocate memory.");
    else
        TraceError(o, "Result is too large to be returned (more than %u bytes).", UINT32_MAX);
}

/*
 * A path as a failure message shows it: cut from the front ("...") so that
 * the message keeps its end, the file's name and the system's error, and
 * leaves room for the caller to name the adapter before it.
 */
std::string ShownPath(const char *path, const char *why) {
    constexpr std::size_t kMessageRoom = 80; /* of the 98 characters of the message */
    const std::size_t fixed = std::strlen("Get_function_failed: cannot read : ") + std::strlen(why);
    const std::size_t room = kMessageRoom > fixed + 12 ? kMessageRoom - fixed : 12;
    const std::size_t n = std::strlen(path);
    return n <= room ? std::string(path) : "..." + std::string(path + (n - (room - 3)));
}

/* The -FILE file cannot be opened for writing: the message's reason, the trace's line. */
void WriteOpenFailed(GZIP_OPTIONS *o) {
    if (!o->szFilePath[0]) {
        TraceError(o, "nothing to write to: no -FILE");
        return;
    }
    const char *why = std::strerror(errno);
    Reason(o, "cannot write %s: %s", ShownPath(o->szFilePath, why).c_str(), why);
    TraceError(o, "Unable to open the file %s for writing! (%s)", o->szFilePath, why);
}

/* The -FILE file cannot be written whole, for the system's reason `why`: the
 * message's reason (the path cut to leave room for why), the trace's line. */
void WriteFailed(GZIP_OPTIONS *o, const char *why) {
    Reason(o, "cannot write %s: %s", ShownPath(o->szFilePath, why).c_str(), why);
    TraceError(o, "Unable to write the file %s: %s", o->szFilePath, why);
}

/* ---- stream type ---- */

/*
 * ZLIB takes a header zlib itself would read: the check value (the two bytes
 * a multiple of 31), the deflate method (8) and a window of at most 32 KiB.
 * The check alone holds for one pair of bytes in 31, so plain records such as
 * "Address ..." were taken for zlib data and failed.
 */
int FindStreamType(const unsigned char *p, std::size_t n) {
    if (n < 2)
        return STREAM_PLAIN;
    unsigned value = static_cast<unsigned>(p[0]) * 256u + p[1];
    if (value % 31 == 0 && (p[0] & 0x0F) == 8 && (p[0] >> 4) <= 7)
        return STREAM_ZLIB;
    if (p[0] == 0x1F && p[1] == 0x8B)
        return STREAM_GZIP;
    return STREAM_PLAIN;
}

bool Decompressing(const GZIP_OPTIONS *o) { return o->nAction == ACTION_DECOMPRESS || o->nAction == ACTION_AUTO; }

/* Opens an input file; -1 when it cannot be opened. */
int OpenInput(const char *name, struct stat &st) {
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int why = S_ISDIR(st.st_mode) ? EISDIR : errno;
        close(fd);
        errno = why;
        return -1;
    }
    return fd;
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
};

/*
 * The -FILE input, opened once: the bytes the type check read stay with it,
 * since a FIFO or a device gives them only once.
 */
struct Input {
    int fd = -1;
    struct stat st {};
    unsigned char head[2] = {};
    std::size_t headLength = 0;
    /* Whatever of the file remains after the head (a FIFO says 0). */
    std::uint64_t Rest() const {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        return size > headLength ? size - headLength : 0;
    }
};

/* ---- command line ---- */

SwitchType FindSwitchType(const std::string &name) {
    static const struct {
        const char *name;
        SwitchType type;
    } table[] = {
        {"FILE", SW_FILE},          {"STREAM", SW_STREAM},
        {"ACTION", SW_ACTION},      {"LEVEL", SW_LEVEL},
        {"T", SW_TRACE},            {"TRACE", SW_TRACE},
        {"T+", SW_TRACE_APPEND},    {"TRACE+", SW_TRACE_APPEND},
        {"TE", SW_TRACEERR},        {"TRACEERR", SW_TRACEERR},
        {"TE+", SW_TRACEERR_APPEND}, {"TRACEERR+", SW_TRACEERR_APPEND},
    };
    for (const auto &row : table)
        if (strcasecmp(row.name, name.c_str()) == 0)
            return row.type;
    return SW_UNKNOWN;
}

int FindName(const std::string &value, const char *const *names, int count) {
    for (int i = 0; i < count; ++i)
        if (strcasecmp(names[i], value.c_str()) == 0)
            return i;
    return -1;
}

inline bool Blank(char c) { return c == ' ' || c == '\t'; }

/*
 * Reads a switch value: enclosed in double quotes (two double quotes stand
 * for one), or up to the next space, tab or "-".  False for an unterminated
 * quote.
 */
bool ReadValue(const char *&p, std::string &value) {
    value.clear();
    if (*p == '"') {
        ++p;
        for (;;) {
            if (*p == '\0')
                return false;
            if (*p == '"') {
                if (p[1] == '"') {
                    value += '"';
                    p += 2;
                    continue;
                }
                ++p;
                return true;
            }
            value += *p++;
        }
    }
    while (*p && !Blank(*p) && *p != '-')
        value += *p++;
    return true;
}

int ParseCommandLine(GZIP_OPTIONS *o, const char *cmd, int traceMode, const char *traceFile) {
    std::memset(o, 0, sizeof *o);
    o->nStreamType = STREAM_AUTO;
    o->nAction = ACTION_AUTO;
    o->nLevel = -1;
    o->nTraceMode = traceMode;
    if (traceMode == 3)
        o->hTrace = vpiTraceCreateEx(traceFile, 1, 1);

    if (!cmd) {
        TraceError(o, "GZIP command line parsing failure because of null command line.\n");
        return -1;
    }
    const char *p = cmd;
    while (Blank(*p))
        ++p;
    if (*p == '\0') {
        TraceError(o, "GZIP command line parsing failure because of empty command line.\n");
        return -1;
    }

    static const char *const kStreams[] = {"ZLIB", "GZIP", "PLAIN", "AUTO"};
    static const char *const kActions[] = {"COMPRESSTOGZIP", "COMPRESSTOZLIB", "DECOMPRESS", "AUTO"};
    std::string name, value;
    while (*p) {
        if (*p != '-') {
            TraceError(o, "GZIP command line parsing failure: \"%s\" does not begin with '-'.\n", p);
            return -1;
        }
        ++p;
        name.clear();
        while (*p && !Blank(*p) && *p != '-')
            name += *p++;
        while (Blank(*p))
            ++p;
        if (!ReadValue(p, value)) {
            TraceError(o, "GZIP command line parsing failure: unterminated quote after -%s.\n", name.c_str());
            return -1;
        }
        SwitchType type = FindSwitchType(name);
        switch (type) {
        case SW_FILE:
            if (value.size() >= kNameMax) {
                TraceError(o, "GZIP command line parsing failure: file name longer than %zu characters.\n",
                           kNameMax - 1);
                return -1;
            }
            std::snprintf(o->szFileName, sizeof o->szFileName, "%s", value.c_str());
            break;
        case SW_STREAM:
        case SW_ACTION: {
            int found = type == SW_STREAM ? FindName(value, kStreams, 4) : FindName(value, kActions, 4);
            if (found < 0) {
                TraceError(o, "GZIP command line parsing failure: invalid value \"%s\" of -%s.\n", value.c_str(),
                           name.c_str());
                return -1;
            }
            (type == SW_STREAM ? o->nStreamType : o->nAction) = found;
            break;
        }
        case SW_LEVEL:
            /* Kept; every compression uses zlib's default level. */
            o->nLevel = static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10));
            break;
        case SW_TRACE:
        case SW_TRACE_APPEND:
            o->bTraceAll = 1;
            if (traceMode == 1)
                OpenTrace(o, value.c_str(), type == SW_TRACE_APPEND);
            break;
        case SW_TRACEERR:
        case SW_TRACEERR_APPEND:
            o->bErrorsOnly = 1;
            if (traceMode == 1 && !o->bTraceAll)
                OpenTrace(o, value.c_str(), type == SW_TRACEERR_APPEND);
            break;
        case SW_UNKNOWN:
            TraceError(o, "GZIP command line parsing failure: unknown option -%s.\n", name.c_str());
            return -1;
        }
        while (Blank(*p))
            ++p;
    }
    if (o->bTraceAll && o->bErrorsOnly) {
        TraceError(o, "Both -T and -TE options are specified. Ignoring -TE option\n");
        o->bErrorsOnly = 0;
    }
    return 0;
}

/* ---- Get from memory ---- */

/* A first guess of the decompressed size; the buffer grows as needed. */
std::size_t GuessInflated(std::size_t in, uint32_t trailer) {
    std::uint64_t most = static_cast<std::uint64_t>(in) * 1032u + 1024u; /* deflate's largest ratio */
    std::uint64_t guess = trailer > 0 && trailer <= most ? trailer : static_cast<std::uint64_t>(in) * 4u;
    if (guess < 4096)
        guess = 4096;
    return guess > UINT32_MAX ? UINT32_MAX : static_cast<std::size_t>(guess);
}

int GetGzipFromMemory(GZIP_OPTIONS *o, EXIT_CALL_BLOCK *b) {
    Step step(o, b, "GetGzipFromMemory", true);
    constexpr const char kNotGzip[] = "GetGzipFromMemory_failed_-_data_is_not_in_GZIP_format";
    if (!Decompressing(o)) {
        TraceError(o, "GetGzipFromMemory - already compressed");
        return step.Fail("GetGzipFromMemory_failed_-_already_compressed");
    }
    const auto *in = reinterpret_cast<const unsigned char *>(b->pInput);
    std::size_t n = b->dwInputLen;
    if (n < 4) {
        TraceError(o, "Error reading the stream. File is not in GZIP format - size <2.");
        return step.Fail(kNotGzip);
    }
    if (in[0] != 0x1F || in[1] != 0x8B) {
        TraceError(o, "Error reading the stream. File is not in GZIP format.");
        return step.Fail(kNotGzip);
    }
    uint32_t trailer = static_cast<uint32_t>(in[n - 4]) | static_cast<uint32_t>(in[n - 3]) << 8 |
                       static_cast<uint32_t>(in[n - 2]) << 16 | static_cast<uint32_t>(in[n - 1]) << 24;
    MemSink out(GuessInflated(n, trailer), 1.5);
    if (out.OutOfMemory()) {
        TraceError(o, "Unable to allocate memory.");
        return step.Fail("GetGzipFromMemory_failed_-_alloc_memory");
    }
    std::string err;
    ZStatus st = InflateGzipWhole(in, n, out, err);
    if (st == ZStatus::NoMemory || (st == ZStatus::SinkFailed && out.OutOfMemory())) {
        TraceError(o, "Unable to allocate memory.");
        return step.Fail("GetGzipFromMemory_failed_-_alloc_memory");
    }
    if (st != ZStatus::Ok) {
        if (st == ZStatus::SinkFailed)
            TraceSinkFailure(o, out);
        else {
            Reason(o, "%s", err.c_str());
            TraceError(o, "Error reading the stream. Invalid GZIP data (%s).", err.c_str());
        }
        return step.Fail("GetGzipFromMemory_failed_-_read_data");
    }
    if (out.Length() < 2) {
        TraceError(o, "Error reading the stream. File is not in GZIP format - size <2.");
        return step.Fail(kNotGzip);
    }
    return step.Result(out, "GetGzipFromMemory_failed_-_read_data");
}

int GetZlibFromMemory(GZIP_OPTIONS *o, EXIT_CALL_BLOCK *b) {
    Step step(o, b, "GetZlibFromMemory", true);
    constexpr const char kFailed[] = "GetZlibFromMemory_failed";
    if (!Decompressing(o)) {
        TraceError(o, "GetZlibFromMemory - already compressed");
        return step.Fail(kFailed);
    }
    std::size_t n = b->dwInputLen;
    MemSink out(GuessInflated(n, 0), 2.0);
    std::string err;
    ZStatus st = InflateZlibWhole(reinterpret_cast<const unsigned char *>(b->pInput), n, out, err);
    if (st != ZStatus::Ok) {
        if (st == ZStatus::SinkFailed || st == ZStatus::NoMemory)
            TraceSinkFailure(o, out);
        else {
            Reason(o, "%s", err.c_str());
            TraceError(o, "Error reading the stream. Invalid ZLIB data (%s).", err.c_str());
        }
        return step.Fail(kFailed);
    }
    return step.Result(out, kFailed);
}

int GetPlainFromMemory(GZIP_OPTIONS *o, EXIT_CALL_BLOCK *b) {
    Step step(o, b, "GetPlainFromMemory", true);
    constexpr const char kFailed[] = "GetPlainFromMemory_failed";
    const auto *in = reinterpret_cast<const unsigned char *>(b->pInput);
    std::size_t n = b->dwInputLen;
    if (o->nAction == ACTION_DECOMPRESS) {
        TraceError(o, "GetPlainFromMemory - data is not compressed");
        return step.Fail(kFailed);
    }
    if (o->nAction == ACTION_COMPRESSTOZLIB) {
        /* compress() into 1.1 times the data and 12 bytes, more when short. */
        uLongf cap = static_cast<uLongf>(static_cast<double>(n) * 1.1) + 12;
        for (;;) {
            MemSink out(cap, 0, UINT64_MAX);
            unsigned char *space = nullptr;
            std::size_t avail = 0;
            if (!out.Reserve(space, avail)) {
                TraceSinkFailure(o, out);
                return step.Fail(kFailed);
            }
            uLongf produced = cap;
            int rc = compress(space, &produced, in, static_cast<uLong>(n));
            if (rc == Z_BUF_ERROR) {
                cap = static_cast<uLongf>(static_cast<double>(cap) * 1.1) + 1;
                continue;
            }
            if (rc != Z_OK) {
                TraceError(o, "Unable to compress the data (zlib status %d).", rc);
                return step.Fail(kFailed);
            }
            out.Commit(produced);
            return step.Result(out, kFailed);
        }
    }
    Deflater gz(true);
    MemSink out(static_cast<std::size_t>(gz.Bound(n)), 1.5);
    if (!gz.Ready() || gz.Feed(in, n, true, out) != ZStatus::Ok) {
        TraceSinkFailure(o, out);
        return step.Fail(kFailed);
    }
    return step.Result(out, kFailed);
}

/* ---- Get from a file ---- */

/*
 * The -FILE file read whole for a decompression step, the head read already
 * first; null (traced) when it cannot be read.
 */
std::unique_ptr<MemSink> ReadInputFile(GZIP_OPTIONS *o, const Input &file) {
    const auto size = static_cast<std::uint64_t>(file.st.st_size);
    /* One byte more than the size, so that the end is seen without growing;
       the head fits at once (a FIFO says size 0). */
    auto data = std::make_unique<MemSink>(static_cast<std::size_t>(std::max<std::uint64_t>(size, file.headLength) + 1),
                                          2.0, UINT64_MAX);
    unsigned char *space = nullptr;
    std::size_t avail = 0;
    const bool held = data->Reserve(space, avail);
    if (held) {
        std::memcpy(space, file.head, file.headLength);
        data->Commit(file.headLength);
    }
    if (!held || !ReadWhole(file.fd, file.Rest(), *data)) {
        if (data->OutOfMemory())
            TraceError(o, "Unable to allocate memory.");
        else
            TraceError(o, "Internal error. Unable to read %llu bytes from file %s",
                       static_cast<unsigned long long>(size), o->szFilePath);
        return nullptr;
    }
    return data;
}

int GetGzipFromFile(GZIP_OPTIONS *o, EXIT_CALL_BLOCK *b, const Input &file) {
    Step step(o, b, "GetGzipFromFile", true);
    constexpr const char kFailed[] = "GetGzipFromFile_failed";
    if (!Decompressing(o)) {
        TraceError(o, "GetGzipFromFile - already compressed");
        return step.Fail(kFailed);
    }
    std::unique_ptr<MemSink> data = ReadInputFile(o, file);
    if (!data)
        return step.Fail(kFailed);
    const unsigned char *in = data->Data();
    const std::size_t n = data->Length();
    if (n < 2 || in[0] != 0x1F || in[1] != 0x8B) {
        TraceError(o, "Error reading the stream. File is not in GZIP format.");
        return step.Fail(kFailed);
    }
    uint32_t trailer = n < 4 ? 0
                             : static_cast<uint32_t>(in[n - 4]) | static_cast<uint32_t>(in[n - 3]) << 8 |
                                   static_cast<uint32_t>(in[n - 2]) << 16 | static_cast<uint32_t>(in[n - 1]) << 24;
    /* Every member counts, whatever the trailer says. */
    MemSink out(GuessInflated(n, trailer), 2.0);
    std::string err;
    ZStatus zs = out.OutOfMemory() ? ZStatus::NoMemory : InflateGzipWhole(in, n, out, err);
    if (zs == ZStatus::NoMemory || zs == ZStatus::SinkFailed) {
        TraceSinkFailure(o, out);
        return step.Fail(kFailed);
    }
    if (zs != ZStatus::Ok) {
        Reason(o, "%s", err.c_str());
        TraceError(o, "Error reading the stream. Invalid GZIP file (%s).", err.c_str());
        return step.Fail(kFailed);
    }
    if (out.Length() == 0) {
        TraceError(o, "GZIP file is having either a trailing garbage or empty file.");
        return step.Fail(kFailed);
    }
    return step.Result(out, kFailed);
}

int GetZlibFromFile(GZIP_OPTIONS *o, EXIT_CALL_BLOCK *b, const Input &file) {
    Step step(o, b, "GetZlibFromFile", true);
    constexpr const char kFailed[] = "GetZlibFromFile_failed";
    if (!Decompressing(o)) {
        TraceError(o, "GetZlibFromFile - already compressed");
        return step.Fail(kFailed);
    }
    std::unique_ptr<MemSink> data = ReadInputFile(o, file);
    if (!data)
        return step.Fail(kFailed);
    MemSink out(GuessInflated(data->Length(), 0), 2.0);
    std::string err;
    ZStatus zs = out.OutOfMemory() ? ZStatus::NoMemory : InflateZlibWhole(data->Data(), data->Length(), out, err);
    if (zs == ZStatus::NoMemory || zs == ZStatus::SinkFailed) {
        TraceSinkFailure(o, out);
        return step.Fail(kFailed);
    }
    if (zs != ZStatus::Ok) {
        Reason(o, "%s", err.c_str());
        TraceError(o, "Error reading the stream. Invalid ZLIB data: %s.", err.c_str());
        return step.Fail(kFailed);
    }
    return step.Result(out, kFailed);
}

int GetPlainFromFileToGzip(GZIP_OPTIONS *o, EXIT_CALL_BLOCK *b, const Input &file);
int GetPlainFromFileToZlib(GZIP_OPTIONS *o, EXIT_CALL_BLOCK *b, const Input &file);

int GetPlainFromFile(GZIP_OPTIONS *o, EXIT_CALL_BLOCK *b, const Input &file) {
    Step step(o, b, "GetPlainFromFile", true);
    int rc;
    switch (o->nAction) {
    case ACTION_COMPRESSTOGZIP:
    case ACTION_AUTO:
        rc = GetPlainFromFileToGzip(o, b, file);
        break;
    case ACTION_COMPRESSTOZLIB:
        rc = GetPlainFromFileToZlib(o, b, file);
        break;
    default:
        TraceError(o, "GetPlainFromFile - data is not compressed");
        return step.Fail("GetPlainFromFile_failed");
    }
    if (rc != 0) {
        /* The failing conversion's message stands. */
        std::string message(b->szMessage, strnlen(b->szMessage, sizeof b->szMessage));
        return step.Fail(message.c_str());
    }
    return step.Succeed();
}

/* Deflates a whole file into memory. */
int DeflateFile(GZIP_OPTIONS *o, Step &step, bool gzip, const char *failed, const Input &file) {
    std::uint64_t size = static_cast<std::uint64_t>(file.st.st_size);
    /* A FIFO or device says no size. */
    const bool sized = S_ISREG(file.st.st_mode);
    Deflater def(gzip);
    if (!def.Ready()) {
        TraceError(o, "Error trying to initialize deflateInit");
        return step.Fail(failed);
    }
    std::unique_ptr<MemSink> out;
    if (gzip) {
        out = std::make_unique<MemSink>(static_cast<std::size_t>(def.Bound(size) < UINT32_MAX ? def.Bound(size)
                                                                                              : UINT32_MAX),
                                        1.5);
    } else {
        /* 1.1 times the file and 12 bytes always hold its zlib form; a FIFO
           or device, whose size is not known, has it grow. */
        std::uint64_t cap = static_cast<std::uint64_t>(static_cast<double>(size) * 1.1) + 12;
        out = std::make_unique<MemSink>(static_cast<std::size_t>(cap < UINT32_MAX ? cap : UINT32_MAX),
                                        sized ? 0 : 2.0);
    }
    ZStatus zs = file.headLength ? def.Feed(file.head, file.headLength, false, *out) : ZStatus::Ok;
    const std::size_t chunk = sized ? 0 : kChunkMax;
    bool readOk = zs == ZStatus::Ok && ReadChunks(
                                           file.fd, file.Rest(),
                                           [&](const unsigned char *p, std::size_t n, bool last) {
                                               zs = def.Feed(p, n, last, *out);
                                               return zs == ZStatus::Ok;
                                           },
                                           chunk);
    if (zs != ZStatus::Ok) {
        if (zs == ZStatus::SinkFailed)
            TraceSinkFailure(o, *out);
        else
            TraceError(o, "internal error.Unable to deflate the stream.");
        return step.Fail(failed);
    }
    if (!readOk) {
        TraceError(o, "Internal error. Unable to read %llu bytes from file %s", static_cast<unsigned long long>(size),
                   o->szFilePath);
        return step.Fail(failed);
    }
    return step.Result(*out, failed);
}

int GetPlainFromFileToGzip(GZIP_OPTIONS *o, EXIT_CALL_BLOCK *b, const Input &file) {
    Step step(o, b, "GetPlainFromFileToGzip", true);
    return DeflateFile(o, step, true, "GetPlainFromFileToGzip_failed", file);
}

int GetPlainFromFileToZlib(GZIP_OPTIONS *o, EXIT_CALL_BLOCK *b, const Input &file) {
    Step step(o, b, "GetPlainFromFileToZlib", true);
    return DeflateFile(o, step, false, "GetPlainFromFileToZlib_failed", file);
}

/* ---- Put ---- */

/* Opens the -FILE file to be written; the left-over files of killed puts
 * onto it that the open removed are traced. */
bool OpenTarget(GZIP_OPTIONS *o, AtomicFile &file, bool append) {
    const bool opened = file.Open(o->szFilePath, append);
    const int err = errno;
    for (const std::string &path : file.Swept())
        TraceInfo(o, "Left-over file of an ended process removed: %s", path.c_str());
    errno = err;
    return opened;
}

/* Decompresses the block's data into the -FILE file. */
int InflateToFile(GZIP_OPTIONS *o, EXIT_CALL_BLOCK *b, Step &step, bool gzip, const char *failed,
                  const char *inconsistent) {
    AtomicFile file;
    if (!OpenTarget(o, file, o->bAppend != 0)) {
        WriteOpenFailed(o);
        return step.Fail(failed);
    }
    FileSink sink(file, ChunkFor(b->dwInputLen));
    std::string err;
    const auto *in = reinterpret_cast<const unsigned char *>(b->pInput);
    ZStatus st = gzip ? InflateGzipMembers(in, b->dwInputLen, sink, err) : InflateZlib(in, b->dwInputLen, sink, err);
    if (st == ZStatus::DataError) {
        Reason(o, "%s", err.c_str());
        TraceError(o, "%s (%s)", inconsistent, err.c_str());
        return step.Fail(failed);
    }
    if (st != ZStatus::Ok || !sink.Flush() || !file.Commit()) {
        WriteFailed(o, std::strerror(errno));
        return step.Fail(failed);
    }
    return step.Succeed();
}

int PutZlib(GZIP_OPTIONS *o, EXIT_CALL_BLOCK *b) {
    Step step(o, b, "PutZlib", false);
    return InflateToFile(o, b, step, false, "PutZlib_failed",
                         "Stream was inconsistent.Please verify that the stream is actual a ZLIB stream.");
}

int PutGzip(GZIP_OPTIONS *o, EXIT_CALL_BLOCK *b) {
    Step step(o, b, "PutGzip", false);
    return InflateToFile(o, b, step, true, "PutGzip_failed",
                         "Error reading the stream. Please verify that the stream is in GZIP format");
}

int PutPlain(GZIP_OPTIONS *o, EXIT_CALL_BLOCK *b) {
    Step step(o, b, "PutPlain", false);
    constexpr const char kFailed[] = "PutPlain_failed";
    const auto *in = reinterpret_cast<const unsigned char *>(b->pInput);
    std::size_t n = b->dwInputLen;
    if (o->nAction == ACTION_DECOMPRESS) {
        TraceError(o, "PutPlain - data is not compressed");
        return step.Fail(kFailed);
    }
    AtomicFile file;
    if (o->nAction == ACTION_COMPRESSTOZLIB) {
        TraceInfo(o, "ACTION_TYPE = COMPRESSTOZLIB");
        if (o->bAppend) {
            /* A zlib file holds one stream: a second one after it would be
               ignored by every reader. */
            TraceError(o, "a zlib file takes one stream: the card cannot be written in bursts");
            return step.Fail(kFailed);
        }
        if (!OpenTarget(o, file, false)) {
            WriteOpenFailed(o);
            return step.Fail(kFailed);
        }
        Deflater def(false);
        if (!def.Ready()) {
            TraceError(o, "Error trying to initialize deflateInit");
            return step.Fail(kFailed);
        }
        FileSink sink(file, ChunkFor(n));
        ZStatus st = def.Feed(in, n, true, sink);
        if (st == ZStatus::DataError || st == ZStatus::NoMemory) {
            TraceError(o, "internal error.Unable to deflate the stream.");
            return step.Fail(kFailed);
        }
        if (st != ZStatus::Ok || !sink.Flush() || !file.Commit()) {
            WriteFailed(o, std::strerror(errno));
            return step.Fail(kFailed);
        }
        TraceInfo(o, "Total number of bytes writen to file %s : %llu", o->szFilePath,
                  static_cast<unsigned long long>(sink.Total()));
        return step.Succeed();
    }

    TraceInfo(o, "ACTION_TYPE = COMPRESSTOGZIP");
    TraceInfo(o, "Trying to open the file %s for writing!", o->szFilePath);
    int dupFd = -1;
    gzFile gz = nullptr;
    if (OpenTarget(o, file, o->bAppend != 0) && (dupFd = fcntl(file.Fd(), F_DUPFD_CLOEXEC, 0)) >= 0)
        gz = gzdopen(dupFd, "wb");
    if (!gz) {
        WriteOpenFailed(o);
        if (dupFd >= 0)
            close(dupFd);
        return step.Fail(kFailed);
    }
    TraceInfo(o, "File %s succesfully opened in mode wb !", o->szFilePath);
    TraceInfo(o, "Preparing to write %llu bytes", static_cast<unsigned long long>(n));
    gzbuffer(gz, 128 * 1024);
    std::size_t written = 0;
    bool ok = true;
    while (written < n) {
        std::size_t piece = n - written < kChunkMax ? n - written : kChunkMax;
        int w = gzwrite(gz, in + written, static_cast<unsigned>(piece));
        if (w <= 0) {
            ok = false;
            break;
        }
        written += static_cast<std::size_t>(w);
    }
    int errnum = Z_OK;
    std::string why = ok ? "" : gzerror(gz, &errnum);
    // zlib's text starts with its own name of the file, "<fd:N>" for the
    // descriptor it was given: the message names the file instead.
    const std::string byNumber = "<fd:" + std::to_string(dupFd) + ">: ";
    if (why.compare(0, byNumber.size(), byNumber) == 0) why.erase(0, byNumber.size());
    // The close writes what is still buffered: its failure is the system's.
    const int closed = gzclose(gz);
    if (ok && closed == Z_ERRNO) why = std::strerror(errno);
    ok = closed == Z_OK && ok;
    // The final sync or rename fails with the system's reason too.
    if (ok && !file.Commit()) {
        ok = false;
        why = std::strerror(errno);
    }
    if (!ok) {
        if (!why.empty())
            WriteFailed(o, why.c_str());
        else
            TraceError(o, "Unable to write the file %s", o->szFilePath);
        return step.Fail(kFailed);
    }
    TraceInfo(o, "Number of bytes succesfully written %llu", static_cast<unsigned long long>(written));
    return step.Succeed();
}

/* The context of an output card whose file an earlier burst of the run wrote. */
char g_cardWritten;

/* Keeps the version stamp in the library. */
__attribute__((used)) void q7gzip_MyLocalQuorver() {
    char local[1024];
    std::snprintf(local, sizeof local, "%s %s %s", szQuorVersionLabel, szVersion, szFullPLWVersion);
    __asm__ volatile("" : : "r"(local) : "memory");
}

/* The command and trace settings of a block, made safe to read. */
std::string TraceFileOf(const EXIT_CALL_BLOCK *b) {
    return std::string(b->szTraceFile, strnlen(b->szTraceFile, sizeof b->szTraceFile));
}

/*
 * The file the call works on.  A relative -FILE belongs to the map: it is
 * taken from the directory of the map's path in the block, not from the
 * process's working directory, which other runs of the process move.  Without
 * an absolute map path the name stands as given.  0, or -1 when the path does
 * not fit.
 */
int ResolveFile(GZIP_OPTIONS *o, const EXIT_CALL_BLOCK *b) {
    std::string path = o->szFileName;
    const char *map = b->pszMapName;
    if (!path.empty() && path[0] != '/' && map && map[0] == '/') {
        const char *slash = std::strrchr(map, '/');
        path = std::string(map, static_cast<std::size_t>(slash - map) + 1) + path;
    }
    if (path.size() >= sizeof o->szFilePath) {
        TraceError(o, "GZIP file name too long: %s", o->szFileName);
        return -1;
    }
    std::memcpy(o->szFilePath, path.c_str(), path.size() + 1);
    return 0;
}

} // namespace

extern "C" {

void Get(EXIT_CALL_BLOCK *pBlock) {
    if (!pBlock)
        return;
    /* A card's source is delivered whole by this one call: nothing follows. */
    if (!pBlock->bMapFunction)
        pBlock->nCardTransaction = 0;
    GZIP_OPTIONS options;
    TraceGuard guard{&options};
    std::string traceFile = TraceFileOf(pBlock);
    int parsed = ParseCommandLine(&options, pBlock->pszCommand, pBlock->wTraceMode, traceFile.c_str());
    if (parsed == 0)
        parsed = ResolveFile(&options, pBlock);
    if (parsed != 0 || (pBlock->dwInputLen > 0 && !pBlock->pInput)) {
        pBlock->nReturnCode = -1;
        SetFailure(pBlock, &options, "Get_function_failed");
        pBlock->pResult = nullptr;
        pBlock->dwResultLen = 0;
        return;
    }
    if (pBlock->dwInputLen > 0) {
        int type = options.nStreamType;
        if (type == STREAM_AUTO)
            type = FindStreamType(reinterpret_cast<const unsigned char *>(pBlock->pInput), pBlock->dwInputLen);
        if (type == STREAM_ZLIB)
            GetZlibFromMemory(&options, pBlock);
        else if (type == STREAM_GZIP)
            GetGzipFromMemory(&options, pBlock);
        else
            GetPlainFromMemory(&options, pBlock);
        return;
    }
    int type = options.nStreamType;
    Input file;
    file.fd = OpenInput(options.szFilePath, file.st);
    const Fd hold{file.fd};
    const bool opened = file.fd >= 0;
    if (!opened || (type == STREAM_AUTO && !ReadFull(file.fd, file.head, sizeof file.head, file.headLength))) {
        if (!options.szFilePath[0])
            TraceError(&options, "nothing to read: no -FILE and no data");
        else {
            /* The trace takes the whole path, the message its end. */
            const char *why = std::strerror(errno);
            Reason(&options, "cannot read %s: %s", ShownPath(options.szFilePath, why).c_str(), why);
            TraceError(&options, "cannot read %s: %s", options.szFilePath, why);
        }
        pBlock->nReturnCode = -1;
        SetFailure(pBlock, &options, "Get_function_failed");
        pBlock->pResult = nullptr;
        pBlock->dwResultLen = 0;
        return;
    }
    if (type == STREAM_AUTO)
        type = FindStreamType(file.head, file.headLength);
    if (type == STREAM_ZLIB)
        GetZlibFromFile(&options, pBlock, file);
    else if (type == STREAM_GZIP)
        GetGzipFromFile(&options, pBlock, file);
    else
        GetPlainFromFile(&options, pBlock, file);
}

void Put(EXIT_CALL_BLOCK *pBlock) {
    if (!pBlock)
        return;
    GZIP_OPTIONS options;
    TraceGuard guard{&options};
    std::string traceFile = TraceFileOf(pBlock);
    int parsed = ParseCommandLine(&options, pBlock->pszCommand, pBlock->wTraceMode, traceFile.c_str());
    if (parsed == 0)
        parsed = ResolveFile(&options, pBlock);
    if (parsed != 0 || (pBlock->dwInputLen > 0 && !pBlock->pInput)) {
        pBlock->nReturnCode = -1;
        SetFailure(pBlock, &options, "Put_function_failed");
        return;
    }
    /* An output card is put once a burst, and its context is kept between
       them: after the first burst replaced the file, each later one adds
       its data to it (a gzip member of its own), so that the file holds the
       whole run and not its last burst alone. */
    const bool card = !pBlock->bMapFunction;
    options.bAppend = card && pBlock->pContext == &g_cardWritten;
    if (options.bAppend && pBlock->dwInputLen == 0) {
        pBlock->nReturnCode = 0;
        SetMessage(pBlock, "Success");
        return;
    }
    int type = options.nStreamType;
    if (type == STREAM_AUTO)
        type = FindStreamType(reinterpret_cast<const unsigned char *>(pBlock->pInput), pBlock->dwInputLen);
    TraceInfo(&options, "%s", type == STREAM_ZLIB ? "Stream type ZLIB " : type == STREAM_GZIP ? "Stream type GZIP "
                                                                                              : "Stream type PLAIN ");
    if (type == STREAM_ZLIB)
        PutZlib(&options, pBlock);
    else if (type == STREAM_GZIP)
        PutGzip(&options, pBlock);
    else
        PutPlain(&options, pBlock);
    if (card && pBlock->nReturnCode == 0)
        pBlock->pContext = &g_cardWritten;
}

int InitializeAdapter(void) { return 0; }

int ShutdownAdapter(void) { return 0; }

} // extern "C"
