// aMisuse - our own code's misuse stops a debug build where it happens; release only answers
#include <gtest/gtest.h>

#include "aMisuse.h"
#include "aPacket.h"

TEST(aMisuse, StopsADebugBuildAtThePlaceAndOnlyAnswersInRelease) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEBUG_DEATH(EXPECT_EQ(aPacket_Destroy(nullptr), aErrParam),
                       "misuse of the device library at .*aPacket.cpp:[0-9]+: !packet");
}
