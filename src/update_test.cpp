// The key built into the updater.
#include "update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

TEST(UpdateKey, IsOnePemPublicKeyWithItsZero) {
    EXPECT_EQ(strlen(updateKey), kUpdateKeySize - 1);
    EXPECT_EQ(std::string(updateKey).rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    EXPECT_EQ(std::count(updateKey, updateKey + kUpdateKeySize, '\n'), 9);
}

} // namespace
