#include "frame.h"

#include <gtest/gtest.h>

#include <vector>

TEST(Frame, BuildsRequestWithCheckByte) {
    const auto frame = relay::buildRequest(0xFE, relay::cmd::RelayOn, 0x09);
    EXPECT_EQ(relay::frame_text(frame.data(), frame.size()), "68 FE A2 01 09 54 16");
}
