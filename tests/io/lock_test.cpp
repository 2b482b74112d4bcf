// Card files shared with other processes: the file I/O registers every file
// it opens in the registry of its temporary directory, waits with timed
// retries while another process holds it, and releases it at close.  The
// other process is a registry participant driven over pipes.
#include <chrono>
#include <thread>

#include "iofixture.h"
#include "sharedcards.h"

using namespace iotest;

namespace {

using Clock = std::chrono::steady_clock;

TEST_F(SharedCards, OutputWaitsForTheOtherProcessThenSucceeds) {
    holdElsewhere("out.txt");
    join();
    RunFixture f(0, 1);
    f.cards[0].nRetries = 20;
    f.cards[0].nRetryInterval = 1;
    auto t0 = Clock::now();
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        other->cmd("fac 0 3");
    });
    std::string out = dir.file("out.txt");
    int32_t h = quorOpen(f.io, out.c_str(), IOTYPE_CARD, O_WRONLY);
    auto waited = Clock::now() - t0;
    release.join();
    ASSERT_EQ(h, 2);
    EXPECT_GE(waited, std::chrono::seconds(1));
    EXPECT_EQ(f.write(h, "written after the wait\n"), 23);
    // While this run holds the file, the other process may not read it.
    EXPECT_EQ(other->fac(0, QUOR_FAC_SHARED), QUOR_FAC_IN_USE);
    EXPECT_EQ(quorClose(f.io, h, 0), 0);
    EXPECT_EQ(other->fac(0, QUOR_FAC_SHARED), QUOR_FAC_GRANTED) << "released at close";
    EXPECT_EQ(other->fac(0, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED);
    EXPECT_EQ(readFile(out), "written after the wait\n");
}

TEST_F(SharedCards, ReadOfAHeldFileGivesUpAfterItsRetries) {
    holdElsewhere("in.txt");
    writeFile(dir.file("in.txt"), "abc");
    join();
    RunFixture f(1, 0);
    f.cards[0].nRetries = 2;
    f.cards[0].nRetryInterval = 1;
    auto t0 = Clock::now();
    EXPECT_EQ(quorOpen(f.io, dir.file("in.txt").c_str(), IOTYPE_CARD, O_RDONLY), -1);
    auto waited = Clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(1900)) << "two retries of one second";
    EXPECT_EQ(f.io->wSlots, 2) << "the slot stays counted";
    EXPECT_EQ(f.io->pSlots[1].hFile, -1) << "its descriptor is closed";
    EXPECT_EQ(f.io->wNextCard, 0) << "the card ordinal is given back";
    // Once the other process lets go, the card opens at once.
    EXPECT_EQ(other->fac(0, QUOR_FAC_RELEASE), QUOR_FAC_RELEASED);
    ResetIO(f.io);
    int32_t h = quorOpen(f.io, dir.file("in.txt").c_str(), IOTYPE_CARD, O_RDONLY);
    ASSERT_EQ(h, 3);
    EXPECT_EQ(f.readAll(h), "abc");
    EXPECT_EQ(other->fac(0, QUOR_FAC_EXCLUSIVE), QUOR_FAC_IN_USE) << "a reader keeps writers out";
    EXPECT_EQ(quorClose(f.io, h, 0), 0);
}

TEST_F(SharedCards, DevNullAndPlainFilesNeverTouchTheRegistry) {
    // Locking is on but this process has not joined: any registry request
    // fails, so only opens that skip it can succeed.
    std::snprintf(gszQuorTmpDir, sizeof gszQuorTmpDir, "%s", dir.path().c_str());
    gnQuorDoFileLocks = 1;
    RunFixture f(0, 2);
    int32_t h = quorOpen(f.io, "/dev/null", IOTYPE_CARD, O_WRONLY);
    ASSERT_EQ(h, 2);
    EXPECT_EQ(f.write(h, "gone"), 4);
    EXPECT_EQ(quorClose(f.io, h, 0), 0);
    std::string plain = dir.file("plain.txt");
    int32_t p = quorCreat(f.io, plain.c_str(), IOTYPE_PLAIN, O_RDWR);
    ASSERT_EQ(p, 3);
    EXPECT_EQ(quorClose(f.io, p, 0), 0);
    EXPECT_EQ(quorOpen(f.io, dir.file("card.txt").c_str(), IOTYPE_CARD, O_WRONLY), -1)
        << "a card file needs the registry";
}

}  // namespace
