// Card I/O throughput: a memory output written in chunks and joined at its
// end of card, read back; a card file written through quorWrite beside plain
// write(2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quorio.h"

namespace {

// Times card writes through the I/O table against plain write calls, and a memory card's whole
// cycle of writing, joining and reading back. Run builds the smallest run state the table needs,
// one card and one echo entry, and ties it to the table's IOSTATE; it must outlive every handle
// opened on it. Each iteration makes a new Run, so no card data carries over, and its setup and
// release are part of the measured time. The destructor frees the table before the memory it
// refers to, and frees the echo data only if it is not marked as borrowed.
struct Run {
    MAPSTORUN *run = static_cast<MAPSTORUN *>(std::calloc(1, sizeof(MAPSTORUN)));
    std::vector<CARDSTATE> cards = std::vector<CARDSTATE>(1);
    ECHOENTRY echo{};
    // Members are initialised in the order of declaration, so table has to stand before io, which
    // reads from it.
    IOFUNCTABLE *table = InitQuorIO();
    IOSTATE *io = table->pIOState;
    Run() {
        run->pCardStates = cards.data();
        run->loadOptions.nCards = 1;
        run->pEchoEntries = &echo;
        run->nEchoEntries = 1;
        io->pRun = run;
    }
    ~Run() {
        FreeQuorIO(&table);
        if (!echo.bBorrowed) std::free(echo.pData);
        std::free(run);
    }
};

void MemoryCardWriteJoinRead(benchmark::State &state) {
    const size_t chunk = static_cast<size_t>(state.range(0));
    // Each chunk size used divides this total exactly: 8 MiB takes 131072 writes of 64 bytes or
    // 128 of 65536.
    const size_t total = 8u << 20;
    std::string data(chunk, 'm');
    std::vector<char> back(64 * 1024);
    for (auto _ : state) {
        Run r;
        int32_t h = quorCreat(r.io, "", IOTYPE_MEMORY, O_RDWR);
        for (size_t done = 0; done < total; done += chunk) quorWrite(r.io, h, data.data(), static_cast<uint32_t>(chunk));
        // The end of card is given the full length written, and comes before the seek and the
        // reads, so what is read back is the joined data.
        quorEndCard(r.io, h, static_cast<uint32_t>(total), 0, 0);
        quorSeek(r.io, h, 0, SEEK_SET);
        while (quorRead(r.io, h, back.data(), static_cast<uint32_t>(back.size())) > 0) {
        }
        quorClose(r.io, h, 0);
        quorEndBurst(r.io, 0, 0);
    }
    // Doubled because every byte is written once and read once.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total * 2));
}
BENCHMARK(MemoryCardWriteJoinRead)->Arg(64)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

// The process number keeps two benchmarks running at the same time from writing to the same file.
std::string scratchFile() {
    const char *tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/io_bench." + std::to_string(getpid());
}

void CardFileWrite(benchmark::State &state) {
    const size_t chunk = static_cast<size_t>(state.range(0));
    const size_t total = 32u << 20;
    std::string data(chunk, 'f');
    const std::string path = scratchFile();
    for (auto _ : state) {
        Run r;
        r.cards[0].bInput = 0;
        int32_t h = quorCreat(r.io, path.c_str(), IOTYPE_CARD, 0);
        for (size_t done = 0; done < total; done += chunk) quorWrite(r.io, h, data.data(), static_cast<uint32_t>(chunk));
        // Closing is inside the loop, so whatever work it does counts towards the write rate.
        quorClose(r.io, h, 0);
    }
    unlink(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(CardFileWrite)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

// The baseline for CardFileWrite, with the same total and chunk sizes: 32 MiB is 8192 writes of
// 4096 bytes or 512 of 65536. O_TRUNC empties the file each time, so every iteration grows it
// again from nothing.
void PlainWrite(benchmark::State &state) {
    const size_t chunk = static_cast<size_t>(state.range(0));
    const size_t total = 32u << 20;
    std::string data(chunk, 'p');
    const std::string path = scratchFile();
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        for (size_t done = 0; done < total; done += chunk)
            if (write(fd, data.data(), chunk) < 0) break;
        close(fd);
    }
    unlink(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(PlainWrite)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace
