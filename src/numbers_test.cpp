// The bounded number reader, on the texts that its callers refuse.
#include "numbers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The bound is inclusive: "7" is read under max 7 and "8" is not. UINT64_MAX is the largest value
// read in either base, and one more is refused like any value above max.
TEST(ReadDecimal, TakesDigitsAloneUpToTheBound) {
    struct Case {
        std::string text;
        uint64_t max;
        // Base 8 is for file modes: "0648" and "09" fail on a digit that is not octal, and "10000"
        // is 4096, one above 07777.
        int base;
        bool read;
        uint64_t value;
    } cases[] = {
        {"", UINT64_MAX, 10, false, 0},
        {"0", UINT64_MAX, 10, true, 0},
        {"7", 7, 10, true, 7},
        {"8", 7, 10, false, 0},
        {"007", UINT64_MAX, 10, true, 7},
        {"000000000000000000000000000001", UINT64_MAX, 10, true, 1},
        {"18446744073709551615", UINT64_MAX, 10, true, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, 10, false, 0},
        {"99999999999999999999999", UINT64_MAX, 10, false, 0},
        {"100", 99, 10, false, 0},
        {"+1", UINT64_MAX, 10, false, 0},
        {"-1", UINT64_MAX, 10, false, 0},
        {"-0", UINT64_MAX, 10, false, 0},
        {" 1", UINT64_MAX, 10, false, 0},
        {"1 ", UINT64_MAX, 10, false, 0},
        {"1\n", UINT64_MAX, 10, false, 0},
        {"1x", UINT64_MAX, 10, false, 0},
        {"0x1", UINT64_MAX, 10, false, 0},
        {"1f", UINT64_MAX, 10, false, 0},
        {"ff", UINT64_MAX, 10, false, 0},
        {"1.0", UINT64_MAX, 10, false, 0},
        {"0644", 07777, 8, true, 0644},
        {"7777", 07777, 8, true, 07777},
        {"10000", 07777, 8, false, 0},
        {"0648", UINT64_MAX, 8, false, 0},
        {"09", UINT64_MAX, 8, false, 0},
        {"1777777777777777777777", UINT64_MAX, 8, true, UINT64_MAX},
        {"2000000000000000000000", UINT64_MAX, 8, false, 0},
    };
    for (const auto& c : cases) {
        // Set to a value no case reads, so that a failed read can be seen to leave it untouched.
        uint64_t value = 12345;
        EXPECT_EQ(readDecimal(c.text, c.max, value, c.base), c.read) << "'" << c.text << "' base " << c.base;
        EXPECT_EQ(value, c.read ? c.value : 12345u) << "'" << c.text << "' base " << c.base;
    }
}

TEST(ReadDecimal, StopsAtTheViewsEndNotAtTheStrings) {
    // The manifest's fields are views into a line: the digits after the view
    // are not read.
    const char line[] = "123 456";
    uint64_t value = 0;
    // The view stops before the space, so only "123" is read.
    EXPECT_TRUE(readDecimal(std::string_view(line, 3), UINT64_MAX, value));
    EXPECT_EQ(value, 123u);
    // Four characters take in the space, so the whole view is no longer digits and the read fails,
    // value keeping 123.
    EXPECT_FALSE(readDecimal(std::string_view(line, 4), UINT64_MAX, value));
}

} // namespace
