// The shared records must look the same to C++ code and to plain C plug-ins.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "exitcall.h"
#include "exeopts.h"
#include "maprun.h"
#include "quorio.h"
#include "quorpapi.h"
#include "quorvthr.h"

extern "C" size_t quor_c_layout_count(void);
extern "C" const char *quor_c_layout_entry(size_t i, size_t *value);

namespace {

#define ENTRY(rec, field) { #rec "." #field, offsetof(rec, field) }
#define SIZE(rec) { #rec, sizeof(rec) }
struct LayoutEntry {
    const char *name;
    size_t value;
};
const LayoutEntry kCxxEntries[] = {
#include "layout_entries.inc"
};

TEST(SharedLayout, CAndCxxAgreeOnEveryPinnedField) {
    ASSERT_EQ(quor_c_layout_count(), std::size(kCxxEntries));
    for (size_t i = 0; i < std::size(kCxxEntries); ++i) {
        size_t cValue = 0;
        const char *cName = quor_c_layout_entry(i, &cValue);
        EXPECT_STREQ(cName, kCxxEntries[i].name);
        EXPECT_EQ(cValue, kCxxEntries[i].value) << kCxxEntries[i].name;
    }
}

TEST(SharedLayout, CardResultBlockFitsTheRetryFields) {
    // After a run the 20 bytes at 2089 carry the time stamp and a 64-bit
    // byte count at an odd offset; writing them must not touch neighbours.
    CARDINFO card;
    std::memset(&card, 0xAB, sizeof card);
    const uint32_t stamp = 0x01020304;
    const uint64_t bytes = 0x1122334455667788ull;
    char *base = reinterpret_cast<char *>(&card) + CARDINFO_RESULT_OFFSET;
    std::memcpy(base, &stamp, 4);
    std::memcpy(base + 4, &bytes, 8);
    std::memset(base + 12, 0, 8);
    const int32_t retryCount = card.nRetryCount;  // packed field: copy before binding a reference
    EXPECT_EQ(retryCount, 0x01020304);
    EXPECT_EQ(static_cast<unsigned char>(card.szSource[2050]), 0xABu);
    EXPECT_EQ(card.bEngine2105[3], 0u);   // byte 2108: last of the block
    EXPECT_EQ(card.bEngine2105[4], 0xABu);  // byte 2109: beyond it
    uint64_t back = 0;
    std::memcpy(&back, reinterpret_cast<char *>(&card) + offsetof(CARDINFO, nRetryInterval), 8);
    EXPECT_EQ(back, bytes);
}

}  // namespace
