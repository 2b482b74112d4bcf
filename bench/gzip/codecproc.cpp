/*
 * codecproc - one whole process of the plug-in libraries' codecs, to be
 * timed beside the whole process of the command-line tool that does the
 * same work (./run bench).  Files are read and written in pieces of 64 KiB,
 * as the tools do, except where the library's call takes a whole buffer:
 *
 *   codecproc gzip IN OUT      Put of IN's bytes to the gzip file OUT     (gzip -6 -c IN > OUT)
 *   codecproc gunzip IN OUT    Get of the gzip file IN, written to OUT    (gzip -dc IN > OUT)
 *   codecproc base64 IN OUT    base64 body of IN written to OUT           (base64 -w76 IN > OUT)
 *   codecproc unbase64 IN OUT  bytes of the base64 body IN written to OUT (base64 -d IN > OUT)
 *   codecproc b64blk IN OUT    base64 block of IN written to OUT          (base64 -w0 IN > OUT)
 *   codecproc unb64blk IN OUT  bytes of the base64 block IN               (base64 -d IN > OUT)
 *   codecproc md5 IN           MD5 of IN's bytes, printed in hexadecimal  (openssl dgst -md5 IN)
 *
 * and, timed inside the process beside the Python functions that do the
 * same (the best of REPS calls, in seconds, on standard output):
 *
 *   codecproc urldec IN REPS   DecodeURL of IN's text                     (urllib.parse.unquote_to_bytes)
 *   codecproc utf8dec IN REPS  UTF8Decode of IN's bytes                   (bytes.decode("utf-8"))
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <ctime>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "base64.h"
#include "cxmd5url.h"
#include "exitcall.h"

extern "C" {
void Get(EXIT_CALL_BLOCK *pBlock);
void Put(EXIT_CALL_BLOCK *pBlock);
}

namespace {

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "codecproc: %s\n", what.c_str());
    std::exit(1);
}

std::string readFile(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0)
        fail(std::string(path) + ": " + std::strerror(errno));
    std::string data(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < data.size()) {
        ssize_t n = read(fd, data.data() + got, data.size() - got);
        if (n <= 0)
            fail(std::string(path) + ": " + (n < 0 ? std::strerror(errno) : "short read"));
        got += static_cast<size_t>(n);
    }
    close(fd);
    return data;
}

void writeFile(const char *path, const char *data, size_t size) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        fail(std::string(path) + ": " + std::strerror(errno));
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            fail(std::string(path) + ": " + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
    close(fd);
}

// A switch value in double quotes (a path may hold '-').
std::string quoted(const char *path) {
    std::string q = "\"";
    for (const char *p = path; *p; ++p)
        q += *p == '"' ? std::string("\"\"") : std::string(1, *p);
    return q + "\"";
}

void call(void (*fn)(EXIT_CALL_BLOCK *), const std::string &command, const std::string &input, EXIT_CALL_BLOCK *b) {
    std::memset(b, 0, sizeof *b);
    b->dwSize = EXIT_CALL_BLOCK_SIZE;
    b->pszCommand = const_cast<char *>(command.c_str());
    b->pInput = const_cast<char *>(input.data());
    b->dwInputLen = static_cast<uint32_t>(input.size());
    fn(b);
    if (b->nReturnCode < 0)
        fail(command + ": " + b->szMessage);
}

constexpr size_t kPiece = 64 * 1024;

int openIn(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail(std::string(path) + ": " + std::strerror(errno));
    return fd;
}

int openOut(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        fail(std::string(path) + ": " + std::strerror(errno));
    return fd;
}

/* Fills buf with up to want bytes; fewer only at the end of the file. */
size_t readSome(int fd, char *buf, size_t want, const char *path) {
    size_t got = 0;
    while (got < want) {
        ssize_t n = read(fd, buf + got, want - got);
        if (n < 0)
            fail(std::string(path) + ": " + std::strerror(errno));
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got;
}

void writeSome(int fd, const char *data, size_t size, const char *path) {
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            fail(std::string(path) + ": " + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
}

/* Encodes IN piece by piece; a piece is a whole number of lines (body) or groups. */
void encodeFile(const char *inPath, const char *outPath, bool body) {
    const size_t piece = body ? 57 * (kPiece / 57) : 3 * (kPiece / 3);
    std::string in(piece, '\0');
    std::string out(codexa::b64BodyEncodedSize(piece) + 8, '\0');
    int fi = openIn(inPath), fo = openOut(outPath);
    for (;;) {
        size_t got = readSome(fi, in.data(), piece, inPath);
        if (got == 0)
            break;
        int n = body ? b64EncodeBody(in.data(), out.data(), static_cast<int>(got))
                     : b64EncodeBlk(in.data(), out.data(), static_cast<int>(got));
        writeSome(fo, out.data(), static_cast<size_t>(n), outPath);
        if (got < piece)
            break;
    }
    close(fi);
    close(fo);
}

/* Decodes IN piece by piece: a body up to the last line end of each piece, a
   block in whole groups. */
void decodeFile(const char *inPath, const char *outPath, bool body) {
    std::string in(kPiece, '\0');
    std::string out(kPiece, '\0');
    int fi = openIn(inPath), fo = openOut(outPath);
    size_t kept = 0;
    for (;;) {
        size_t got = kept + readSome(fi, in.data() + kept, kPiece - kept, inPath);
        bool last = got < kPiece;
        size_t take = got;
        if (!last) {
            if (body) {
                const void *lf = memrchr(in.data(), '\n', got);
                take = lf ? static_cast<size_t>(static_cast<const char *>(lf) - in.data()) + 1 : got - got % 4;
            } else {
                take = got - got % 4;
            }
        }
        int n = body ? b64DecodeBody(in.data(), out.data(), static_cast<int>(take))
                     : b64DecodeBlk(in.data(), out.data(), static_cast<int>(take));
        writeSome(fo, out.data(), static_cast<size_t>(n), outPath);
        kept = got - take;
        std::memmove(in.data(), in.data() + take, kept);
        if (last)
            break;
    }
    close(fi);
    close(fo);
}

void md5File(const char *path) {
    std::string buf(kPiece, '\0');
    int fd = openIn(path);
    MD5_CTX ctx;
    MD5Init(&ctx);
    for (;;) {
        size_t got = readSome(fd, buf.data(), kPiece, path);
        MD5Update(&ctx, reinterpret_cast<unsigned char *>(buf.data()), static_cast<unsigned>(got));
        if (got < kPiece)
            break;
    }
    close(fd);
    unsigned char digest[16];
    MD5Final(digest, &ctx);
    char hex[33];
    MD5HexPrint(digest, hex, 16, '\0');
    std::printf("MD5(%s)= %s\n", path, hex);
}

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

/* The best time of reps calls of DecodeURL (on a fresh copy each) or UTF8Decode. */
double timeDecode(const std::string &mode, const std::string &data, int reps) {
    double best = 1e300;
    std::string work(data.size() + 1, '\0');
    std::vector<uint32_t> points(data.size() + 1);
    for (int r = 0; r < reps; ++r) {
        if (mode == "urldec") {
            std::memcpy(work.data(), data.c_str(), data.size() + 1);
            double t = now();
            DecodeURL(work.data());
            best = std::min(best, now() - t);
        } else {
            int size = static_cast<int>(points.size() * 4);
            double t = now();
            if (!UTF8Decode(points.data(), &size, reinterpret_cast<const unsigned char *>(data.data()),
                            static_cast<int>(data.size())))
                fail("not UTF-8");
            best = std::min(best, now() - t);
        }
    }
    return best;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "md5" && argc == 3) {
        md5File(argv[2]);
        return 0;
    }
    if ((mode == "urldec" || mode == "utf8dec") && argc == 4) {
        std::printf("%.9f\n", timeDecode(mode, readFile(argv[2]), std::atoi(argv[3])));
        return 0;
    }
    if (argc != 4 || (mode != "gzip" && mode != "gunzip" && mode != "base64" && mode != "unbase64" &&
                      mode != "b64blk" && mode != "unb64blk")) {
        std::fprintf(stderr, "usage: codecproc gzip|gunzip|base64|unbase64|b64blk|unb64blk IN OUT | "
                             "codecproc md5 IN | codecproc urldec|utf8dec IN REPS\n");
        return 2;
    }
    if (mode == "gzip") {
        EXIT_CALL_BLOCK b;
        call(Put, "-FILE " + quoted(argv[3]), readFile(argv[2]), &b);
    } else if (mode == "gunzip") {
        EXIT_CALL_BLOCK b;
        call(Get, "-FILE " + quoted(argv[2]), std::string(), &b);
        writeFile(argv[3], static_cast<const char *>(b.pResult), b.dwResultLen);
        std::free(b.pResult);
    } else if (mode == "base64" || mode == "b64blk") {
        encodeFile(argv[2], argv[3], mode == "base64");
    } else {
        decodeFile(argv[2], argv[3], mode == "unbase64");
    }
    return 0;
}
