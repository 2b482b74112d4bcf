/*
 * codecproc - one whole process of the plug-in libraries' codecs, to be
 * timed beside the whole process of the command-line tool that does the
 * same work (./run bench):
 *
 *   codecproc gzip IN OUT     Put of IN's bytes to the gzip file OUT     (gzip -6 -c IN > OUT)
 *   codecproc gunzip IN OUT   Get of the gzip file IN, written to OUT    (gzip -dc IN > OUT)
 *   codecproc base64 IN OUT   base64 body of IN written to OUT           (base64 -w76 IN > OUT)
 *   codecproc md5 IN          MD5 of IN's bytes, printed in hexadecimal  (openssl dgst -md5 IN)
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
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

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "md5" && argc == 3) {
        std::string data = readFile(argv[2]);
        MD5_CTX ctx;
        MD5Init(&ctx);
        const size_t chunk = 1u << 30;
        for (size_t pos = 0; pos < data.size(); pos += chunk)
            MD5Update(&ctx, reinterpret_cast<unsigned char *>(data.data()) + pos,
                      static_cast<unsigned>(std::min(chunk, data.size() - pos)));
        unsigned char digest[16];
        MD5Final(digest, &ctx);
        char hex[33];
        MD5HexPrint(digest, hex, 16, '\0');
        std::printf("MD5(%s)= %s\n", argv[2], hex);
        return 0;
    }
    if (argc != 4 || (mode != "gzip" && mode != "gunzip" && mode != "base64")) {
        std::fprintf(stderr, "usage: codecproc gzip|gunzip|base64 IN OUT | codecproc md5 IN\n");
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
    } else {
        std::string data = readFile(argv[2]);
        std::string out(codexa::b64BodyEncodedSize(data.size()), '\0');
        size_t n = codexa::b64BodyEncode(reinterpret_cast<const unsigned char *>(data.data()), out.data(), data.size());
        writeFile(argv[3], out.data(), n);
    }
    return 0;
}
