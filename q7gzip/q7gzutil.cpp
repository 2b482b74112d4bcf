/* q7gzutil.cpp - buffers, files and zlib streams of the compression adapter. */
#include "q7gzutil.h"
#include "writeall.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libdeflate.h>

namespace q7gz {

namespace {

/* zlib counts in unsigned int; larger pieces are fed in turns. */
constexpr std::size_t kZMax = UINT_MAX;

inline uInt ZLen(std::size_t n) { return static_cast<uInt>(n < kZMax ? n : kZMax); }

inline bool GzipMagic(const unsigned char *p, std::size_t n) { return n >= 2 && p[0] == 0x1F && p[1] == 0x8B; }

std::atomic<unsigned> g_tempSequence{0};

} // namespace

/* ---- MemSink ---- */

MemSink::MemSink(std::size_t initial, double growth, std::uint64_t limit) : m_growth(growth), m_limit(limit) {
    m_cap = initial > 0 ? initial : 1;
    if (m_cap > m_limit && m_limit > 0)
        m_cap = static_cast<std::size_t>(m_limit);
    m_buf = static_cast<unsigned char *>(std::malloc(m_cap));
    if (!m_buf) {
        m_cap = 0;
        m_noMemory = true;
    }
}

MemSink::~MemSink() { std::free(m_buf); }


bool MemSink::Reserve(unsigned char *&p, std::size_t &avail) {
    if (m_noMemory)
        return false;
    if (m_len == m_cap && !Grow())
        return false;
    p = m_buf + m_len;
    avail = m_cap - m_len;
    return true;
}

bool MemSink::Grow() {
    if (m_noMemory || m_growth <= 1.0 || m_cap >= m_limit) {
        m_overLimit = !m_noMemory;
        return false;
    }
    std::size_t next = static_cast<std::size_t>(static_cast<double>(m_cap) * m_growth);
    if (next <= m_cap)
        next = m_cap + 1;
    if (next > m_limit)
        next = static_cast<std::size_t>(m_limit);
    auto *grown = static_cast<unsigned char *>(std::realloc(m_buf, next));
    if (!grown) {
        m_noMemory = true;
        return false;
    }
    m_buf = grown;
    m_cap = next;
    return true;
}

bool MemSink::Commit(std::size_t used) {
    m_len += used;
    return true;
}

char *MemSink::Release() {
    if (m_len == 0) {
        std::free(m_buf);
        m_buf = nullptr;
        m_cap = 0;
        return nullptr;
    }
    unsigned char *out = m_buf;
    if (m_len < m_cap) {
        auto *cut = static_cast<unsigned char *>(std::realloc(m_buf, m_len));
        if (cut)
            out = cut;
    }
    m_buf = nullptr;
    m_cap = m_len = 0;
    return reinterpret_cast<char *>(out);
}

/* ---- AtomicFile ---- */

namespace {
/* How long an output FIFO is waited for a reader, as a commit waits for its
 * target's turn. */
constexpr int kFifoReaderWaitMs = 10000;

/* The targets whose left-over files this process has looked for (emptied
 * when it holds many: they are looked for again, no harm done). */
std::mutex g_sweptLock;
std::set<std::string> g_swept;
constexpr std::size_t kSweptMax = 4096;

/* Whether name is "<base>.<pid>.<n>.q7gz", the new file of a put onto base,
 * made by a process that has ended (not this one, none of that number
 * alive). */
bool LeftOverName(std::string_view name, std::string_view base) {
    constexpr std::string_view kEnd = ".q7gz";
    if (name.size() <= base.size() + 1 + kEnd.size() || name.substr(0, base.size()) != base ||
        name[base.size()] != '.' || name.substr(name.size() - kEnd.size()) != kEnd)
        return false;
    const std::string_view mid = name.substr(base.size() + 1, name.size() - base.size() - 1 - kEnd.size());
    const std::size_t dot = mid.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot > 9 || dot + 1 == mid.size())
        return false;
    for (std::size_t i = 0; i < mid.size(); ++i)
        if (i != dot && (mid[i] < '0' || mid[i] > '9'))
            return false;
    const auto pid = static_cast<pid_t>(std::strtol(std::string(mid.substr(0, dot)).c_str(), nullptr, 10));
    return pid > 0 && pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH;
}

/* Removes the new files "<target>.<pid>.<n>.q7gz" that puts onto target
   left when their processes ended before the rename (killed), looked for
   once a process; the paths removed. */
std::vector<std::string> SweepLeftOvers(const std::string &target) {
    {
        std::lock_guard<std::mutex> hold(g_sweptLock);
        if (g_swept.size() >= kSweptMax)
            g_swept.clear();
        if (!g_swept.insert(target).second)
            return {};
    }
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
    const std::string base = target.substr(slash == std::string::npos ? 0 : slash + 1);
    std::vector<std::string> removed;
    DIR *d = base.empty() ? nullptr : opendir(dir.c_str());
    if (!d)
        return removed;
    std::vector<std::string> found;
    while (const struct dirent *e = readdir(d))
        if (LeftOverName(e->d_name, base))
            found.push_back(dir + "/" + e->d_name);
    closedir(d);
    for (const std::string &path : found) {
        /* A regular file whose writer's lock is free: a writer of that
         * number elsewhere (another PID namespace) still holds it. */
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st {};
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            unlink(path.c_str()) == 0)
            removed.push_back(path);
        close(fd);
    }
    return removed;
}
}  // namespace

AtomicFile::~AtomicFile() { Discard(); }

bool AtomicFile::Open(const char *target, bool append) {
    Discard();
    if (!target || !*target)
        return false;
    m_target = target;
    struct stat st {};
    bool exists = lstat(target, &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
        /* Write where the link points, as writing through it would. */
        char *real = realpath(target, nullptr);
        if (real) {
            m_target = real;
            std::free(real);
        }
        exists = stat(m_target.c_str(), &st) == 0;
    }
    if (exists && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (append && exists && S_ISREG(st.st_mode)) {
        m_fd = open(m_target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        struct stat now {};
        if (m_fd >= 0 && fstat(m_fd, &now) == 0 && S_ISREG(now.st_mode)) {
            m_direct = true;
            m_appendFrom = now.st_size;
            return true;
        }
        Discard();
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        /* A device, pipe or socket is written as it is, never replaced.  A
         * FIFO once a reader has it open, waited for up to kFifoReaderWaitMs:
         * then the open fails (ENXIO) instead of waiting for ever. */
        if (!S_ISFIFO(st.st_mode)) {
            m_fd = open(m_target.c_str(), O_WRONLY | O_CLOEXEC);
        } else {
            for (int waited = 0;; waited += 50) {
                m_fd = open(m_target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (m_fd >= 0 || errno != ENXIO || waited >= kFifoReaderWaitMs) break;
                usleep(50 * 1000);
            }
            if (m_fd >= 0) fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
        }
        m_direct = m_fd >= 0;
        return m_direct;
    }
    /* What a put onto this target killed before its end left, once a process. */
    m_swept = SweepLeftOvers(m_target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".%ld.%u.q7gz", static_cast<long>(getpid()), g_tempSequence.fetch_add(1));
        m_temp = m_target + suffix;
        /* Created like any new file (the umask applies). */
        m_fd = open(m_temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (m_fd >= 0) {
            /* Held while it is written: the sweep of a process that finds
             * it takes only one nobody holds. */
            (void)flock(m_fd, LOCK_EX | LOCK_NB);
            break;
        }
        if (errno != EEXIST) {
            m_temp.clear();
            return false;
        }
    }
    if (m_fd < 0) {
        m_temp.clear();
        return false;
    }
    if (exists && S_ISREG(st.st_mode))
        (void)fchmod(m_fd, st.st_mode & 07777);
    return true;
}

bool AtomicFile::Write(const void *data, std::size_t n) { return writeAll(m_fd, data, n); }

bool AtomicFile::Commit() {
    if (m_fd < 0)
        return false;
    if (m_direct) {
        if (m_appendFrom >= 0 && fsync(m_fd) != 0) {
            const int why = errno;
            Discard();
            errno = why;
            return false;
        }
        bool closed = close(m_fd) == 0;
        m_fd = -1;
        m_direct = false;
        m_appendFrom = -1;
        return closed;
    }
    bool ok = fsync(m_fd) == 0;
    int why = errno;
    if (close(m_fd) != 0 && ok) {
        ok = false;
        why = errno;
    }
    m_fd = -1;
    if (ok && rename(m_temp.c_str(), m_target.c_str()) == 0) {
        m_temp.clear();
        return true;
    }
    if (ok)
        why = errno;
    /* The caller's message gives the sync's, close's or rename's reason. */
    Discard();
    errno = why;
    return false;
}

void AtomicFile::Discard() {
    if (m_fd >= 0) {
        /* What an append added goes again: the target keeps what it held. */
        if (m_appendFrom >= 0)
            (void)ftruncate(m_fd, m_appendFrom);
        close(m_fd);
        m_fd = -1;
    }
    m_direct = false;
    m_appendFrom = -1;
    if (!m_temp.empty()) {
        unlink(m_temp.c_str());
        m_temp.clear();
    }
}

/* ---- FileSink ---- */

FileSink::FileSink(AtomicFile &file, std::size_t chunk) : m_file(file), m_chunk(chunk ? chunk : 1) {
    m_buf = static_cast<unsigned char *>(std::malloc(m_chunk));
    if (!m_buf)
        m_failed = true;
}

FileSink::~FileSink() { std::free(m_buf); }

bool FileSink::Reserve(unsigned char *&p, std::size_t &avail) {
    if (m_failed)
        return false;
    if (m_len == m_chunk && !Flush())
        return false;
    p = m_buf + m_len;
    avail = m_chunk - m_len;
    return true;
}

bool FileSink::Commit(std::size_t used) {
    m_len += used;
    m_total += used;
    return true;
}

bool FileSink::Flush() {
    if (m_failed)
        return false;
    if (m_len > 0 && !m_file.Write(m_buf, m_len)) {
        m_failed = true;
        return false;
    }
    m_len = 0;
    return true;
}

/* ---- inflate and deflate ---- */

namespace {

/* Runs inflate over one stream until its end; in/n advance past it. */
ZStatus InflateOne(z_stream &z, const unsigned char *&in, std::size_t &n, Sink &out, std::string &err) {
    for (;;) {
        if (z.avail_in == 0 && n > 0) {
            z.next_in = const_cast<Bytef *>(in);
            z.avail_in = ZLen(n);
            in += z.avail_in;
            n -= z.avail_in;
        }
        unsigned char *space = nullptr;
        std::size_t avail = 0;
        if (!out.Reserve(space, avail))
            return ZStatus::SinkFailed;
        z.next_out = space;
        z.avail_out = ZLen(avail);
        uInt before = z.avail_out;
        int rc = inflate(&z, Z_NO_FLUSH);
        out.Commit(before - z.avail_out);
        if (rc == Z_STREAM_END) {
            /* Give back what inflate did not consume. */
            in -= z.avail_in;
            n += z.avail_in;
            z.avail_in = 0;
            return ZStatus::Ok;
        }
        if (rc == Z_MEM_ERROR)
            return ZStatus::NoMemory;
        if (rc == Z_BUF_ERROR && z.avail_in == 0 && n == 0) {
            err = "unexpected end of data";
            return ZStatus::DataError;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            err = z.msg ? z.msg : "invalid data";
            return ZStatus::DataError;
        }
    }
}

/* What follows the last gzip member (n bytes at tail):
   zeros pad a block, as gzip -dc takes them; anything else means what was
   decompressed is not all the data holds (the file was overwritten in part,
   or something else was put after it). */
ZStatus GzipTail(const unsigned char *tail, std::size_t n, std::string &err) {
    if (std::all_of(tail, tail + n, [](unsigned char c) { return c == 0; }))
        return ZStatus::Ok;
    err = std::to_string(n) + " bytes after the last member are not gzip";
    return ZStatus::DataError;
}

/* What follows a zlib stream (n bytes): a zlib file or block holds one
   stream and nothing after it, so any byte there, zeros too, means what was
   decompressed is not all the data holds. */
ZStatus ZlibTail(std::size_t n, std::string &err) {
    if (n == 0)
        return ZStatus::Ok;
    err = std::to_string(n) + " bytes after the end of the zlib stream are not part of it";
    return ZStatus::DataError;
}

struct Inflater {
    z_stream z{};
    int rc;
    explicit Inflater(int windowBits) { rc = inflateInit2(&z, windowBits); }
    ~Inflater() {
        if (rc == Z_OK)
            inflateEnd(&z);
    }
};

} // namespace

ZStatus InflateGzipMembers(const unsigned char *in, std::size_t n, Sink &out, std::string &err) {
    if (!GzipMagic(in, n)) {
        /* Not gzip at all: copied as it stands. */
        while (n > 0) {
            unsigned char *space = nullptr;
            std::size_t avail = 0;
            if (!out.Reserve(space, avail))
                return ZStatus::SinkFailed;
            std::size_t take = n < avail ? n : avail;
            std::memcpy(space, in, take);
            out.Commit(take);
            in += take;
            n -= take;
        }
        return ZStatus::Ok;
    }
    Inflater inf(15 + 16);
    if (inf.rc != Z_OK)
        return inf.rc == Z_MEM_ERROR ? ZStatus::NoMemory : ZStatus::DataError;
    while (GzipMagic(in, n)) {
        ZStatus st = InflateOne(inf.z, in, n, out, err);
        if (st != ZStatus::Ok)
            return st;
        inflateReset(&inf.z);
    }
    return GzipTail(in, n, err);
}

ZStatus InflateZlib(const unsigned char *in, std::size_t n, Sink &out, std::string &err) {
    Inflater inf(15);
    if (inf.rc != Z_OK)
        return inf.rc == Z_MEM_ERROR ? ZStatus::NoMemory : ZStatus::DataError;
    ZStatus st = InflateOne(inf.z, in, n, out, err);
    return st != ZStatus::Ok ? st : ZlibTail(n, err);
}

namespace {

struct Decompressor {
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    ~Decompressor() { libdeflate_free_decompressor(d); }
};

using WholeFn = libdeflate_result (*)(libdeflate_decompressor *, const void *, std::size_t, void *, std::size_t,
                                      std::size_t *, std::size_t *);

/* One member or stream at in into the free space of out; in/n advance past it. */
ZStatus InflateOneWhole(libdeflate_decompressor *d, WholeFn fn, const unsigned char *&in, std::size_t &n,
                        MemSink &out, std::string &err) {
    for (;;) {
        unsigned char *space = nullptr;
        std::size_t avail = 0;
        if (!out.Reserve(space, avail))
            return out.OutOfMemory() ? ZStatus::NoMemory : ZStatus::SinkFailed;
        std::size_t used = 0, produced = 0;
        libdeflate_result r = fn(d, in, n, space, avail, &used, &produced);
        if (r == LIBDEFLATE_SUCCESS) {
            out.Commit(produced);
            in += used;
            n -= used;
            return ZStatus::Ok;
        }
        if (r != LIBDEFLATE_INSUFFICIENT_SPACE) {
            err = "invalid or incomplete data";
            return ZStatus::DataError;
        }
        if (!out.Grow())
            return out.OutOfMemory() ? ZStatus::NoMemory : ZStatus::SinkFailed;
    }
}

/* A gzip header whose flags ask for a header CRC: the whole-buffer
   decompressor skips that CRC unchecked, zlib checks it. */
inline bool HeaderCrcFlag(const unsigned char *in, std::size_t n) { return n >= 4 && (in[3] & 0x02) != 0; }

} // namespace

ZStatus InflateGzipWhole(const unsigned char *in, std::size_t n, MemSink &out, std::string &err) {
    if (!GzipMagic(in, n))
        return InflateGzipMembers(in, n, out, err); /* copied as it stands */
    Decompressor dec;
    if (!dec.d)
        return ZStatus::NoMemory;
    while (GzipMagic(in, n)) {
        ZStatus st;
        if (HeaderCrcFlag(in, n)) {
            Inflater inf(15 + 16);
            if (inf.rc != Z_OK)
                return inf.rc == Z_MEM_ERROR ? ZStatus::NoMemory : ZStatus::DataError;
            st = InflateOne(inf.z, in, n, out, err);
        } else {
            st = InflateOneWhole(dec.d, libdeflate_gzip_decompress_ex, in, n, out, err);
        }
        if (st != ZStatus::Ok)
            return st;
    }
    return GzipTail(in, n, err);
}

ZStatus InflateZlibWhole(const unsigned char *in, std::size_t n, MemSink &out, std::string &err) {
    Decompressor dec;
    if (!dec.d)
        return ZStatus::NoMemory;
    ZStatus st = InflateOneWhole(dec.d, libdeflate_zlib_decompress_ex, in, n, out, err);
    return st != ZStatus::Ok ? st : ZlibTail(n, err);
}

Deflater::Deflater(bool gzip) {
    m_ready = deflateInit2(&m_z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

Deflater::~Deflater() {
    if (m_ready)
        deflateEnd(&m_z);
}

std::uint64_t Deflater::Bound(std::uint64_t n) {
    /* deflateBound counts in uLong (64 bits here). */
    return m_ready ? deflateBound(&m_z, static_cast<uLong>(n)) : n + n / 1000 + 64;
}

ZStatus Deflater::Feed(const unsigned char *in, std::size_t n, bool last, Sink &out) {
    if (!m_ready)
        return ZStatus::DataError;
    for (;;) {
        if (m_z.avail_in == 0 && n > 0) {
            m_z.next_in = const_cast<Bytef *>(in);
            m_z.avail_in = ZLen(n);
            in += m_z.avail_in;
            n -= m_z.avail_in;
        }
        int flush = (last && n == 0) ? Z_FINISH : Z_NO_FLUSH;
        unsigned char *space = nullptr;
        std::size_t avail = 0;
        if (!out.Reserve(space, avail))
            return ZStatus::SinkFailed;
        m_z.next_out = space;
        m_z.avail_out = ZLen(avail);
        uInt before = m_z.avail_out;
        int rc = deflate(&m_z, flush);
        out.Commit(before - m_z.avail_out);
        if (rc == Z_STREAM_END)
            return ZStatus::Ok;
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            return rc == Z_MEM_ERROR ? ZStatus::NoMemory : ZStatus::DataError;
        /* Without Z_FINISH: done once this piece is consumed and the output had room. */
        if (flush == Z_NO_FLUSH && m_z.avail_in == 0 && n == 0 && m_z.avail_out > 0)
            return ZStatus::Ok;
    }
}

bool ReadFull(int fd, unsigned char *buf, std::size_t n, std::size_t &got) {
    got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (r == 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool ReadWhole(int fd, std::uint64_t expect, MemSink &out) {
    std::uint64_t total = 0;
    for (;;) {
        unsigned char *space = nullptr;
        std::size_t avail = 0;
        if (!out.Reserve(space, avail))
            return false;
        std::size_t got = 0;
        if (!ReadFull(fd, space, avail, got))
            return false;
        out.Commit(got);
        total += got;
        if (got < avail)
            break;
    }
    return total >= expect;
}

} // namespace q7gz
