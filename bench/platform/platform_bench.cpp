// platform_bench - records per second of the map engine over an in-memory
// I/O table, and MB/s of page streams written in small pieces and read back.
#include "fake_io.h"
#include "vorncore.h"
#include "vornmap.h"
#include "vpistream.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Runs two separate measurements in one process. The first compiles a small map from source text,
// puts the image and generated records into a FakeIO, and times only RunQuorMap, leaving compiling
// and loading out. The second writes a CVpiStream in small pieces, rewinds it and reads it to the
// end, timing each direction by itself. The map's status is printed, not tested, so a reader must
// check it before trusting the engine's rate.
double seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Stands in for the exit callback and reports 0 without touching the call block.
int32_t noExit(IOSTATE*, uint16_t, char*, char*, EXIT_CALL_BLOCK*) { return 0; }

}  // namespace

int main(int argc, char** argv)
{
    const long records = argc > 1 ? atol(argv[1]) : 200000;
    const char* src =
        "burst 1000\n"
        "input 1 \"In\" file \"in.txt\"\n  delimiter \",\"\nend\n"
        "output 1 \"Out\" file \"out.txt\"\n  record $3 + \";\" + $1 + \";\" + $2\nend\n";
    std::string image, error;
    if (!vorn::CompileSource(src, image, error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    FakeIO io;
    // Stored under the name that LoadQuorMap is given below; the input likewise matches the file
    // named in the map source.
    io.files["map.kvb"] = image;
    std::string in;
    // Record 1000 reads "customer23,item8,1000", since 1000 % 977 is 23 and 1000 % 31 is 8; the
    // map turns it into "1000;customer23;item8".
    for (long i = 0; i < records; ++i)
        in += "customer" + std::to_string(i % 977) + ",item" + std::to_string(i % 31) + "," + std::to_string(i) + "\n";
    io.files["in.txt"] = in;
    uint16_t rc = 0;
    const int64_t h = LoadQuorMap("map.kvb", nullptr, nullptr, io.io(), noExit, &rc);
    auto t0 = std::chrono::steady_clock::now();
    rc = RunQuorMap(h, nullptr, 0, nullptr, -1, io.io(), nullptr, nullptr);
    const double t = seconds(t0);
    printf("engine: %ld records in %.3f s: %.0f records/s, %.1f MB/s in (status %u)\n", records, t, records / t,
           in.size() / t / 1e6, rc);
    UnLoadQuorMap(h, io.io());

    CVpiStream s;
    const std::string piece(100, 'x');
    // 209715200 bytes, which is exactly 2097152 pieces of 100.
    const size_t total = 200u << 20;
    t0 = std::chrono::steady_clock::now();
    for (size_t n = 0; n < total; n += piece.size())
        s.Write(piece.data(), piece.size());
    const double tw = seconds(t0);
    // Back to the start, as the writes left the position at the end.
    s.Seek(0, 0);
    std::string buf(4096, 0);
    t0 = std::chrono::steady_clock::now();
    size_t got = 0;
    // A read of 0 bytes ends the loop; the rate uses the bytes really read, which are also
    // printed.
    while (size_t n = s.Read(buf.data(), buf.size()))
        got += n;
    const double tr = seconds(t0);
    printf("stream: write %.0f MB/s in 100-byte pieces, read %.0f MB/s in 4 KB pieces (%zu bytes)\n",
           total / tw / 1e6, got / tr / 1e6, got);
    return 0;
}
