/*
 * q7gzutil.h - buffers, files and zlib streams of the compression adapter.
 * Private to libq7gzip.
 */
#ifndef Q7GZUTIL_H
#define Q7GZUTIL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include <zlib.h>

namespace q7gz {

/* Bytes of one read or write: the smaller of the data size and this. */
constexpr std::size_t kChunkMax = 1000000;
inline std::size_t ChunkFor(std::uint64_t size) {
    return size == 0 ? 1 : (size < kChunkMax ? static_cast<std::size_t>(size) : kChunkMax);
}

/* Where inflated or deflated bytes go: space is reserved, then committed. */
class Sink {
public:
    virtual ~Sink() = default;
    /* Gives free space of at least one byte; false when none can be had. */
    virtual bool Reserve(unsigned char *&p, std::size_t &avail) = 0;
    virtual bool Commit(std::size_t used) = 0;
};

/* A malloc'ed result that grows by a factor; it can be handed to a caller. */
class MemSink : public Sink {
public:
    /* growth: 0 = fixed size (Reserve fails when full). limit: largest length. */
    MemSink(std::size_t initial, double growth, std::uint64_t limit = UINT32_MAX);
    ~MemSink() override;
    MemSink(const MemSink &) = delete;
    MemSink &operator=(const MemSink &) = delete;

    bool Reserve(unsigned char *&p, std::size_t &avail) override;
    bool Commit(std::size_t used) override;
    /* Grows the free space by the growth factor even when some is left;
       false when it cannot grow. */
    bool Grow();
    /* Hands the buffer over, cut to its length; null for length 0. */
    char *Release();
    std::size_t Length() const { return m_len; }
    const unsigned char *Data() const { return m_buf; }
    bool OutOfMemory() const { return m_noMemory; }
    bool OverLimit() const { return m_overLimit; }

private:
    unsigned char *m_buf = nullptr;
    std::size_t m_len = 0;
    std::size_t m_cap = 0;
    double m_growth;
    std::uint64_t m_limit;
    bool m_noMemory = false;
    bool m_overLimit = false;
};

/*
 * An output file that appears whole or not at all: the data goes to a new
 * file beside the target, which is renamed onto the target only when all of
 * it was written and flushed to disk.  A symbolic link as target is followed
 * and the file it names replaced; an existing target's permissions are kept.
 * A target that is not a regular file (a device or a pipe) is written
 * directly.
 */
class AtomicFile {
public:
    AtomicFile() = default;
    ~AtomicFile();
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    /* append: data goes to the end of an existing regular target, which a
       failure cuts back to its size before (a new target is made whole). */
    bool Open(const char *target, bool append = false);
    int Fd() const { return m_fd; }
    bool Write(const void *data, std::size_t n);
    /* Flushes, closes and renames onto the target; false with errno the
       step's that failed. */
    bool Commit();
    /* Removes the new file; the target stays as it was. */
    void Discard();
    /* The left-over new files of ended processes the open removed. */
    const std::vector<std::string> &Swept() const { return m_swept; }

private:
    std::vector<std::string> m_swept;
    std::string m_target;
    std::string m_temp;
    int m_fd = -1;
    bool m_direct = false;  /* writing the target itself */
    off_t m_appendFrom = -1; /* appending: the target's size before */
};

/* Writes inflated or deflated bytes to an AtomicFile in chunks. */
class FileSink : public Sink {
public:
    FileSink(AtomicFile &file, std::size_t chunk);
    ~FileSink() override;
    FileSink(const FileSink &) = delete;
    FileSink &operator=(const FileSink &) = delete;

    bool Reserve(unsigned char *&p, std::size_t &avail) override;
    bool Commit(std::size_t used) override;
    bool Flush();
    bool Failed() const { return m_failed; }
    std::uint64_t Total() const { return m_total; }

private:
    AtomicFile &m_file;
    unsigned char *m_buf;
    std::size_t m_chunk;
    std::size_t m_len = 0;
    std::uint64_t m_total = 0;
    bool m_failed = false;
};

enum class ZStatus { Ok, DataError, NoMemory, SinkFailed };

/*
 * Decompresses gzip data as zlib's gzread does: member after member while
 * the data after a member begins with the gzip magic, anything else after a
 * member ignored as trailing garbage; data that does not begin with the magic
 * is copied as it stands.  A member cut short is a data error.
 */
ZStatus InflateGzipMembers(const unsigned char *in, std::size_t n, Sink &out, std::string &err);
/* Decompresses one zlib stream; it must end within the data, and nothing
   may follow it. */
ZStatus InflateZlib(const unsigned char *in, std::size_t n, Sink &out, std::string &err);

/*
 * The same two, for data that is in memory whole and a result that is kept
 * whole: each member or stream is decompressed in one pass into the result's
 * free space (grown and decompressed again when it does not fit), by a
 * decompressor made for whole buffers.  What they accept and give is what
 * the streaming forms above accept and give.
 */
ZStatus InflateGzipWhole(const unsigned char *in, std::size_t n, MemSink &out, std::string &err);
ZStatus InflateZlibWhole(const unsigned char *in, std::size_t n, MemSink &out, std::string &err);

/* One deflate stream (gzip or zlib form, zlib's default level) fed piece by piece. */
class Deflater {
public:
    explicit Deflater(bool gzip);
    ~Deflater();
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;

    bool Ready() const { return m_ready; }
    /* Feeds n bytes; last = no more data follows (the stream is finished). */
    ZStatus Feed(const unsigned char *in, std::size_t n, bool last, Sink &out);
    std::uint64_t Bound(std::uint64_t n);

private:
    z_stream m_z{};
    bool m_ready = false;
};

/* Reads a whole open file from its position, in chunks (of the size that
   fits expect, or chunk when given: a FIFO says no size), into a callback.
   Returns false on a read error or when fewer than expect bytes came. */
template <typename F> bool ReadChunks(int fd, std::uint64_t expect, F &&use, std::size_t chunk = 0);

bool ReadFull(int fd, unsigned char *buf, std::size_t n, std::size_t &got);

/* Reads an open file from its position to its end into out.  False on a
   read error, when out cannot hold it, or when fewer than expect bytes came. */
bool ReadWhole(int fd, std::uint64_t expect, MemSink &out);

template <typename F> bool ReadChunks(int fd, std::uint64_t expect, F &&use, std::size_t chunk) {
    if (chunk == 0)
        chunk = ChunkFor(expect);
    std::string buf(chunk, '\0');
    std::uint64_t total = 0;
    for (;;) {
        std::size_t got = 0;
        if (!ReadFull(fd, reinterpret_cast<unsigned char *>(buf.data()), chunk, got))
            return false;
        total += got;
        bool last = got < chunk;
        if (!use(reinterpret_cast<const unsigned char *>(buf.data()), got, last))
            return false;
        if (last)
            break;
    }
    return total >= expect;
}

} // namespace q7gz

#endif
