// The Windows platform layer as it behaves on a Windows system (Wine).
#include <gtest/gtest.h>

#include "platform/system.h"

TEST(WinePlatform, ReportsWindows) {
    EXPECT_EQ(platform::system_name(), "Windows");
}
