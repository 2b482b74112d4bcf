/*
 * q7gzip_bench - throughput of Put and Get of libq7gzip against gzip -6 and
 * gzip -dc, and of the base64 body functions against coreutils base64, on
 * the same data in the same run.
 */
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>

#include "base64.h"
#include "exitcall.h"

extern "C" {
// Generates one sample, writes it to a temporary directory and runs each library call beside a
// shell command doing comparable work, printing both rates on one line. Library calls go through
// Block, which fills the call block and frees its result; the tools go through TimeShell, so their
// times include starting the shell. Later steps depend on earlier files: the gzip file made by the
// tool is the input for the decompression cases, and the tool's base64 output is what it decodes
// at the end. Failures are reported on standard error but do not stop the run.
void Get(EXIT_CALL_BLOCK *pBlock);
void Put(EXIT_CALL_BLOCK *pBlock);
}

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

/* Text with runs of binary bytes: compresses about as well as card data. */
std::string Sample(size_t size) {
    std::string s;
    // The loop can pass size by up to 15 bytes, when a 16-byte run starts one byte short; the
    // spare 64 avoid a reallocation, and resize cuts the excess.
    s.reserve(size + 64);
    // A fixed seed makes the sample the same on every run, so rates can be compared between runs.
    std::mt19937 rng(42);
    static const char *const words[] = {"customer ", "order ", "2026-12-18 ", "AMOUNT=", "0042.50|", "\r\n",
                                        "Widget ", "ship-to ", "QTY ", "\t"};
    while (s.size() < size) {
        // About one round in 16 adds 16 random bytes; the others add a word from the table.
        if (rng() % 16 == 0)
            for (int i = 0; i < 16; ++i)
                s += static_cast<char>(rng() & 0xFF);
        else
            s += words[rng() % 10];
    }
    s.resize(size);
    return s;
}

void WriteFile(const std::string &path, const std::string &data) {
    // The stream is a temporary that is closed at the end of this statement, so the file is
    // complete before a tool opens it.
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The time is returned even when the command fails; the message on standard error is then the only
// sign that the figure means nothing.
double TimeShell(const std::string &cmd) {
    auto t = Clock::now();
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    return Seconds(t);
}

// Holds the call block together with the command text it points to. The block points into this
// object's own string, so a Block must not be copied or moved. The input is only referenced and
// has to outlive the Block. The destructor frees pResult, which stays null if the call sets no
// result.
struct Block {
    EXIT_CALL_BLOCK b{};
    std::string command;
    Block(const std::string &cmd, const std::string &data) : command(cmd) {
        b.dwSize = EXIT_CALL_BLOCK_SIZE;
        b.pszCommand = command.data();
        b.pInput = const_cast<char *>(data.data());
        b.dwInputLen = static_cast<uint32_t>(data.size());
    }
    ~Block() { std::free(b.pResult); }
};

void Report(const char *what, double mb, double ours, double theirs, const char *tool) {
    std::printf("%-34s %8.1f MB/s   %-22s %8.1f MB/s\n", what, mb / ours, tool, mb / theirs);
}

} // namespace

int main(int argc, char **argv) {
    // The argument counts units of 1048576 bytes, while the rates use millions of bytes: the
    // default 64 gives 67108864 bytes, shown as 67.1 MB.
    size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    char dirTemplate[] = "/tmp/q7gzbench.XXXXXX";
    if (!mkdtemp(dirTemplate))
        return 1;
    // The directory name comes from a fixed template without blanks or shell characters, so the
    // commands below can use the paths unquoted.
    std::string dir = dirTemplate;
    std::string plainPath = dir + "/plain", gzPath = dir + "/ours.gz", toolGz = dir + "/tool.gz";
    std::string data = Sample(megabytes << 20);
    WriteFile(plainPath, data);
    double mb = static_cast<double>(data.size()) / 1e6;
    std::printf("data: %.1f MB\n", mb);

    /* Compression: Put of plain data writes a gzip file. */
    double putCompress, gzipCompress;
    {
        Block put("-FILE " + gzPath, data);
        // The clock starts after the Block is built, so setting up the call is not measured.
        auto t = Clock::now();
        Put(&put.b);
        putCompress = Seconds(t);
        if (put.b.nReturnCode != 0)
            std::fprintf(stderr, "Put failed: %s\n", put.b.szMessage);
    }
    gzipCompress = TimeShell("gzip -6 -c " + plainPath + " > " + toolGz);
    Report("Put, compress to gzip file", mb, putCompress, gzipCompress, "gzip -6");

    /* Decompression: Get of gzip data in memory, Put of it into a file. */
    std::string packed = ReadFile(toolGz);
    double getDecompress, putDecompress, gunzip, gunzipFile;
    {
        // The input was packed by gzip, so the library and the tool decompress the very same
        // stream.
        Block get("-ACTION DECOMPRESS", packed);
        auto t = Clock::now();
        Get(&get.b);
        getDecompress = Seconds(t);
        // Only the length is compared here, not the bytes.
        if (get.b.nReturnCode != 0 || get.b.dwResultLen != data.size())
            std::fprintf(stderr, "Get failed: %s\n", get.b.szMessage);
    }
    {
        Block put("-FILE " + dir + "/restored", packed);
        auto t = Clock::now();
        Put(&put.b);
        putDecompress = Seconds(t);
    }
    gunzip = TimeShell("gzip -dc " + toolGz + " > /dev/null");
    // The sync is part of the timed command, so this figure includes flushing the restored file to
    // disk, unlike the one that discards its output.
    gunzipFile = TimeShell("gzip -dc " + toolGz + " > " + dir + "/tool.restored && sync " + dir + "/tool.restored");
    Report("Get, gzip in memory to memory", mb, getDecompress, gunzip, "gzip -dc > /dev/null");
    Report("Put, gzip in memory to file", mb, putDecompress, gunzipFile, "gzip -dc > file, sync");
    {
        Block get("-FILE " + toolGz, std::string());
        auto t = Clock::now();
        Get(&get.b);
        // The time is taken while the arguments are evaluated, before the Block's destructor frees
        // the result. The tool's figure is the one measured above, not a new run.
        Report("Get, gzip file to memory", mb, Seconds(t), gunzip, "gzip -dc > /dev/null");
    }
    {
        Block get("-FILE " + plainPath + " -ACTION COMPRESSTOGZIP", std::string());
        auto t = Clock::now();
        Get(&get.b);
        Report("Get, plain file to gzip in memory", mb, Seconds(t), gzipCompress, "gzip -6");
    }

    /* base64 bodies. */
    std::string encoded(static_cast<size_t>(b64EncodedBodySize(static_cast<int>(data.size()))), '\0');
    auto t = Clock::now();
    // The base64 functions take and return int lengths, so the sample and its encoded form must
    // each stay below 2 GiB.
    int elen = b64EncodeBody(data.data(), encoded.data(), static_cast<int>(data.size()));
    double encode = Seconds(t);
    // Cut to the length actually written, so that the string holds just the encoded text.
    encoded.resize(static_cast<size_t>(elen));
    double toolEncode = TimeShell("base64 -w76 " + plainPath + " > " + dir + "/b64");
    Report("b64EncodeBody", mb, encode, toolEncode, "base64 -w76");
    std::string decoded(static_cast<size_t>(b64DecodedBodySize(elen)), '\0');
    t = Clock::now();
    int dlen = b64DecodeBody(encoded.data(), decoded.data(), elen);
    double decode = Seconds(t);
    // The length is tested first, so memcmp runs only when both sides hold the same number of
    // bytes.
    if (static_cast<size_t>(dlen) != data.size() || std::memcmp(decoded.data(), data.data(), data.size()) != 0)
        std::fprintf(stderr, "base64 round trip differs\n");
    double toolDecode = TimeShell("base64 -d " + dir + "/b64 > /dev/null");
    Report("b64DecodeBody (MB of plain data)", mb, decode, toolDecode, "base64 -d");

    std::system(("rm -rf " + dir).c_str());
    return 0;
}
