// The rule for which manifest names are worked on.
#include "names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UnsafeNameReason, RefusesNamesThatLeaveTheFolderOrDoNotFit) {
    struct Case {
        std::string name;
        bool refused;
    };
    // Only a whole component of two dots leaves the folder: "a..b" and "..a/b" stay, while "a/.."
    // and "a//../x" are refused, the empty component between the slashes changing nothing.
    const Case cases[] = {
        {"kelvo.bin", false},
        {"lib/kelvo.so", false},
        {"a..b", false},
        {"..a/b", false},
        {"./x", false},
        {"/etc/passwd", true},
        {"..", true},
        {"../x", true},
        {"a/../../x", true},
        {"a/..", true},
        {"a//../x", true},
        {std::string(200, 'n'), false},
        {std::string(252, 'n'), true}, // NAME.tmp.gz would not fit 258 characters
    };
    // Any reason at all, a non-null pointer, counts as refused; the name goes into the failure
    // message so that the failing case can be told apart.
    for (const Case& c : cases)
        EXPECT_EQ(unsafeNameReason(c.name.c_str()) != nullptr, c.refused) << "name: " << c.name;
}

} // namespace
