#include <gtest/gtest.h>
#include <cstring>
#include "quorver.h"

// The label is what the version checker looks for in a deliverable.
TEST(VersionLabel, LabelCarriesTheVersionText) {
    EXPECT_EQ(std::strncmp(szQuorVersionLabel, "QuorVerLabel=", 13), 0);
    EXPECT_STREQ(szQuorVersionLabel + 13, szVersion);
    EXPECT_NE(szFullPLWVersion[0], '\0');
}
