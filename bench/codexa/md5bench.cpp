// MD5 throughput of libcodexa on one buffer (256 MB unless given in MB as
// the first argument), beside md5sum and "openssl dgst -md5" over the same
// bytes written to a temporary file (read from the page cache).  The digests
// must agree.
#include "cxmd5url.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Fills a buffer with pseudo-random bytes, times the library's MD5 over it in memory, then has
// each command-line tool digest the same bytes from a temporary file. Times are wall-clock
// differences of now(), so a tool's figure also covers starting its shell and process and reading
// the file. A tool that fails yields an empty digest, which is printed as "(not run)" and left out
// of the comparison. The exit status is 0 when the remaining digests agree, 1 when they differ or
// the file cannot be made, and 2 for a bad size.
double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Runs a command and returns the first 32 hexadecimal digits it prints.
std::string runDigest(const std::string &command, double *seconds)
{
    double t0 = now();
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return "";
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p))
        out += buf;
    // pclose waits for the command to end, so the clock is read after it. When popen fails,
    // *seconds is never written, and the caller's initial 0 stands.
    int rc = pclose(p);
    *seconds = now() - t0;
    if (rc != 0)
        return "";
    // md5sum: "<hex>  file"; openssl: "MD5(file)= <hex>".
    size_t eq = out.find("= ");
    std::string hex = eq != std::string::npos ? out.substr(eq + 2) : out;
    return hex.substr(0, 32);
}

}  // namespace

int main(int argc, char **argv)
{
    size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    // strtoul returns 0 for text that is not a number, so such an argument is refused here too.
    if (mb == 0 || mb > 4000) {
        std::fprintf(stderr, "md5bench: size in MB must be 1 to 4000\n");
        return 2;
    }
    const size_t size = mb << 20;
    std::unique_ptr<unsigned char[]> data(new unsigned char[size]);
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (size_t i = 0; i < size; i++) {
        // A xorshift step: the state must start non-zero, since zero would map to itself for ever.
        // The fixed seed gives the same bytes on every run.
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        data[i] = (unsigned char)x;
    }

    double t0 = now();
    MD5_CTX ctx;
    MD5Init(&ctx);
    const size_t chunk = 1u << 30;  // MD5Update takes a 32-bit length
    // At 4000 MB this makes three calls of 1024 MB and a last one of 928 MB.
    for (size_t pos = 0; pos < size; pos += chunk)
        MD5Update(&ctx, data.get() + pos, (unsigned)std::min(chunk, size - pos));
    unsigned char digest[16];
    MD5Final(digest, &ctx);
    double ours = now() - t0;
    char hex[33];
    MD5HexPrint(digest, hex, 16, '\0');

    const char *tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/md5benchXXXXXX";
    // mkstemp replaces the XXXXXX inside path itself, so from here on path holds the real file
    // name.
    int fd = mkstemp(path.data());
    if (fd < 0) {
        std::fprintf(stderr, "md5bench: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    // write may accept fewer bytes than asked, so the loop goes on from what was taken.
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, data.get() + done, size - done);
        if (n <= 0) {
            std::fprintf(stderr, "md5bench: cannot write %s: %s\n", path.c_str(),
                         std::strerror(errno));
            close(fd);
            unlink(path.c_str());
            return 1;
        }
        done += (size_t)n;
    }
    close(fd);

    double md5sumTime = 0, opensslTime = 0;
    std::string viaMd5sum = runDigest("md5sum '" + path + "'", &md5sumTime);
    std::string viaOpenssl = runDigest("openssl dgst -md5 '" + path + "' 2>/dev/null", &opensslTime);
    unlink(path.c_str());

    // A time of 0 means the command never started; it gives a rate of 0 instead of a division by
    // zero.
    auto rate = [&](double s) { return s > 0 ? (double)mb / s : 0.0; };
    std::printf("buffer %zu MB\n", mb);
    std::printf("%-18s %8.1f MB/s  %s\n", "libcodexa MD5", rate(ours), hex);
    std::printf("%-18s %8.1f MB/s  %s\n", "md5sum", rate(md5sumTime),
                viaMd5sum.empty() ? "(not run)" : viaMd5sum.c_str());
    std::printf("%-18s %8.1f MB/s  %s\n", "openssl dgst -md5", rate(opensslTime),
                viaOpenssl.empty() ? "(not run)" : viaOpenssl.c_str());
    bool agree = (viaMd5sum.empty() || viaMd5sum == hex) && (viaOpenssl.empty() || viaOpenssl == hex);
    if (!agree)
        std::printf("digests DIFFER\n");
    return agree ? 0 : 1;
}
