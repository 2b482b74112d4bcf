// API reference numbers and the general thread block.

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "quorthr.h"

namespace {

// The expected numbers are absolute, so no other call may have taken a number in this process
// before this test.
TEST(ApiRef, NumbersRunFromOneAndWrapAfter65535) {
  int *slot = nullptr;
  ASSERT_EQ(initThreadSpecificData(&slot), 0);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(*slot, 1);  // first number of the process
  int *again = nullptr;
  ASSERT_EQ(initThreadSpecificData(&again), 0);
  EXPECT_EQ(again, slot);  // one slot, a new number
  EXPECT_EQ(*again, 2);
  // slot points at the thread's own number, which each call overwrites, so the loop walks up to
  // QUOR_APIREF_MAX and the next call gives 1, not 0.
  while (*slot != QUOR_APIREF_MAX)
    ASSERT_EQ(initThreadSpecificData(&slot), 0);
  EXPECT_EQ(quorApiRef(), QUOR_APIREF_MAX);
  ASSERT_EQ(initThreadSpecificData(&slot), 0);
  EXPECT_EQ(*slot, 1);

  int n = 0;
  // newApiRef draws from the same sequence: after the wrapped 1 it hands out 2.
  ASSERT_EQ(newApiRef(&n), 0);
  EXPECT_EQ(n, 2);
}

TEST(ApiRef, ThreadsOwnTheirNumbers) {
  int *mine = nullptr;
  ASSERT_EQ(initThreadSpecificData(&mine), 0);
  std::vector<int> numbers(8, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < numbers.size(); ++i)
    threads.emplace_back([&numbers, i] {
      int *slot = nullptr;
      // Before its own call a thread has no slot and shows 0.
      EXPECT_EQ(threadGetSpecificData(&slot), -1);
      EXPECT_EQ(slot, nullptr);
      EXPECT_EQ(quorApiRef(), 0);
      ASSERT_EQ(initThreadSpecificData(&slot), 0);
      // Each thread writes only its own element and the vector is not resized meanwhile, so no
      // lock is needed.
      numbers[i] = *slot;
      int *read = nullptr;
      EXPECT_EQ(threadGetSpecificData(&read), 0);
      EXPECT_EQ(read, slot);
    });
  for (auto &t : threads)
    t.join();
  // Eight threads and the main thread must give nine different numbers. A 0 in the set would mean
  // that a thread stopped before it stored its number.
  std::set<int> distinct(numbers.begin(), numbers.end());
  distinct.insert(*mine);
  EXPECT_EQ(distinct.size(), numbers.size() + 1);
  EXPECT_EQ(distinct.count(0), 0u);
}

TEST(GeneralBlock, HoldsTheRequestOfItsThread) {
  ASSERT_EQ(genTsdKeyCreate(), 0);
  // The pointer starts as a non-null dummy, so the null seen below must have been written by
  // getGenTsd.
  GENTSDBLOCK *block = reinterpret_cast<GENTSDBLOCK *>(1);
  EXPECT_EQ(genTsdAlloc(nullptr), 0);
  EXPECT_EQ(getGenTsd(&block), 0);
  EXPECT_EQ(block, nullptr);
  int dummy = 0;
  EXPECT_EQ(setGenTsd(&dummy), 0);  // no block yet

  int request = 0, other = 0;
  EXPECT_EQ(genTsdAlloc(&request), 1);
  ASSERT_EQ(getGenTsd(&block), 1);
  EXPECT_EQ(block->pThreadParam, &request);
  EXPECT_EQ(setGenTsd(&other), 1);
  EXPECT_EQ(block->pThreadParam, &other);
  // A null request is refused and the block keeps the former one.
  EXPECT_EQ(setGenTsd(nullptr), 0);
  EXPECT_EQ(block->pThreadParam, &other);

  std::thread([] {
    GENTSDBLOCK *b = nullptr;
    // The main thread's block does not show here; each thread starts without one.
    EXPECT_EQ(getGenTsd(&b), 0);
    int r = 0;
    EXPECT_EQ(genTsdAlloc(&r), 1);  // freed when the thread ends
    EXPECT_EQ(getGenTsd(&b), 1);
  }).join();
  static_assert(sizeof(GENTSDBLOCK) == 16);
}

}  // namespace
