// A thread whose API reference slot cannot be allocated: the other threads
// keep their slots and numbers.  The platform allocator is replaced here by
// one that can be told to fail.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <thread>

#include "quorthr.h"

namespace {
std::atomic<bool> gFailAlloc{false};
}

extern "C" void *GlobalAllocPtr(unsigned, size_t size) {
  if (gFailAlloc)
    return nullptr;
  return calloc(1, size != 0 ? size : 1);
}

namespace {

TEST(ApiRefAllocation, FailureKeepsTheOtherThreadsNumbers) {
  int *mine = nullptr;
  ASSERT_EQ(initThreadSpecificData(&mine), 0);
  const int myNumber = *mine;

  std::thread([] {
    gFailAlloc = true;
    int *slot = nullptr;
    EXPECT_EQ(initThreadSpecificData(&slot), -1);
    gFailAlloc = false;
    EXPECT_EQ(threadGetSpecificData(&slot), -1);
  }).join();

  int next = 0;
  std::thread([&next] {
    int *slot = nullptr;
    ASSERT_EQ(initThreadSpecificData(&slot), 0);
    next = *slot;
  }).join();

  int *again = nullptr;
  ASSERT_EQ(threadGetSpecificData(&again), 0);
  EXPECT_EQ(again, mine);
  EXPECT_EQ(*again, myNumber);
  EXPECT_EQ(quorApiRef(), myNumber);
  EXPECT_NE(next, myNumber);
}

}  // namespace
