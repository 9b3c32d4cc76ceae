// The escaping of text for a terminal as a pure function: what it returns,
// where it cuts the text short, and how much of the text one character takes.
// What each kind of character looks like escaped is in console_test.cpp,
// through ConsoleText.
#include "escape.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(EscapeText, ReturnsTheWholeLengthAndWritesWholeCharactersThatFit) {
    struct Case {
        const char* what;
        std::string text;
        size_t room;
        std::string written;
        size_t total;
    };
    const Case cases[] = {
        {"no room at all", "a\x1b", 0, "", 5},
        {"room for all and the zero", "a\x1b", 6, "a\\x1b", 5},
        {"no room for the zero", "a\x1b", 5, "a", 5},
        {"an escape is never cut", "ab\x1b", 5, "ab", 6},
        {"nothing after a character that did not fit",
         "\x1b"
         "b",
         4, "", 5},
        {"UTF-8 is never cut", "a\xc3\xa9", 3, "a", 3},
        {"a format character is never cut", "a\xe2\x80\xae", 13, "a", 13},
        {"a NUL byte within the length", std::string("a\0b", 3), 16, "a\\x00b", 6},
    };
    for (const Case& c : cases) {
        char out[16];
        memset(out, '#', sizeof out);
        size_t total = escapeText(c.text.data(), c.text.size(), c.room == 0 ? nullptr : out, c.room);
        EXPECT_EQ(total, c.total) << c.what;
        if (c.room > 0) {
            EXPECT_EQ(std::string(out), c.written) << c.what;
        }
    }
}

TEST(ShowCharacter, TakesAWholeCharacterOrOneByteOfABrokenOne) {
    struct Case {
        const char* what;
        std::string text;
        size_t taken;
        std::string shown;
    };
    const Case cases[] = {
        {"printable", "ab", 1, "a"},
        {"a control", "\x1b[", 1, "\\x1b"},
        {"UTF-8 letter", "\xc3\xa9x", 2, "\xc3\xa9"},
        {"C1 control", "\xc2\x9bx", 2, "\\xc2\\x9b"},
        {"bidirectional override", "\xe2\x80\xaex", 3, "\\xe2\\x80\\xae"},
        {"tag character", "\xf3\xa0\x81\xbfx", 4, "\\xf3\\xa0\\x81\\xbf"},
        {"override cut short", "\xe2\x80", 1, "\\xe2"},
    };
    for (const Case& c : cases) {
        char shown[kMostShown];
        size_t shownLength = 0;
        size_t taken = showCharacter(reinterpret_cast<const unsigned char*>(c.text.data()), c.text.size(),
                                     shown, shownLength);
        EXPECT_EQ(taken, c.taken) << c.what;
        EXPECT_EQ(std::string(shown, shownLength), c.shown) << c.what;
    }
}

} // namespace
