// The escaping of text for a terminal as a pure function: what it returns,
// where it cuts the text short, and how much of the text one character takes.
// What each kind of character looks like escaped is in console_test.cpp,
// through ConsoleText.
#include "escape.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Each case gives the text, the room in out, what out must hold up to its zero, and the return
// value, which counts the whole escaped text however little of it fits.
TEST(EscapeText, ReturnsTheWholeLengthAndWritesWholeCharactersThatFit) {
    struct Case {
        const char* what;
        std::string text;
        size_t room;
        std::string written;
        size_t total;
    };
    // Room must exceed what is written, which keeps a byte for the zero. In "no room for the
    // zero", "a" takes 1 and the escape of 0x1b takes 4; 1 + 4 < 5 fails, so only "a" is written,
    // yet 5 is still returned. In "nothing after a character that did not fit", 0x1b needs 4 of
    // room 4 and fails, and "b" is then dropped even though it alone would fit.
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
        // The '#' fill keeps any byte that escapeText leaves unwritten from matching the expected
        // text.
        char out[16];
        memset(out, '#', sizeof out);
        // With no room, out is null: escapeText copies nothing into it and writes no closing zero
        // when room is 0.
        size_t total = escapeText(c.text.data(), c.text.size(), c.room == 0 ? nullptr : out, c.room);
        EXPECT_EQ(total, c.total) << c.what;
        if (c.room > 0) {
            // std::string(out) reads up to the first zero, so this checks both the written text
            // and the zero that must follow it.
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
    // Each text has a byte after its first character, so taken shows that showCharacter stops at
    // the character's end. In "override cut short", the lead byte of a three-byte sequence has
    // only two bytes left, so the sequence is invalid and only its lead byte is taken and escaped.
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
        // shown has no closing zero, so the string is built from shownLength.
        EXPECT_EQ(std::string(shown, shownLength), c.shown) << c.what;
    }
}

// Which characters are hidden comes from the library's categories, with the
// format characters that are newer than Debian 12's Unicode data added: one
// row for each kind, and for the neighbours that stay as they are.
TEST(ShowCharacter, EscapesTheCharactersOfTheHidingCategories) {
    struct Case {
        const char* what;
        std::string text;
        bool escaped;
    };
    // Each hiding category has neighbours that stay as they are: unassigned U+2065 right after
    // U+2064, and U+13440 right after the range 0x13439 to 0x1343F that isHidingCharacter adds by
    // hand.
    const Case cases[] = {
        {"C1 control U+0085 (Cc)", "\xc2\x85", true},
        {"no-break space U+00A0 (Zs)", "\xc2\xa0", false},
        {"Arabic letter mark U+061C (Cf)", "\xd8\x9c", true},
        {"word joiner U+2060 (Cf)", "\xe2\x81\xa0", true},
        {"invisible plus U+2064 (Cf)", "\xe2\x81\xa4", true},
        {"unassigned U+2065 (Cn)", "\xe2\x81\xa5", false},
        {"line separator U+2028 (Zl)", "\xe2\x80\xa8", true},
        {"paragraph separator U+2029 (Zp)", "\xe2\x80\xa9", true},
        {"private use U+E000 (Co)", "\xee\x80\x80", false},
        {"combining acute U+0301 (Mn)", "\xcc\x81", false},
        {"hieroglyph joiner U+13430 (Cf)", "\xf0\x93\x90\xb0", true},
        {"hieroglyph format control U+13439 (Cf since Unicode 15.0)", "\xf0\x93\x90\xb9", true},
        {"hieroglyph format control U+1343F (Cf since Unicode 15.0)", "\xf0\x93\x90\xbf", true},
        {"after the hieroglyph controls U+13440", "\xf0\x93\x91\x80", false},
        {"shorthand format control U+1BCA3 (Cf)", "\xf0\x9b\xb2\xa3", true},
        {"language tag U+E0001 (Cf)", "\xf3\xa0\x80\x81", true},
        {"emoji U+1F600 (So)", "\xf0\x9f\x98\x80", false},
    };
    for (const Case& c : cases) {
        char shown[kMostShown];
        size_t shownLength = 0;
        size_t taken = showCharacter(reinterpret_cast<const unsigned char*>(c.text.data()), c.text.size(),
                                     shown, shownLength);
        // Each text is one whole valid character, so all its bytes are taken, whether or not it is
        // escaped.
        EXPECT_EQ(taken, c.text.size()) << c.what;
        std::string expected = c.text;
        if (c.escaped) {
            expected.clear();
            // The expected escape is "\xNN" for each byte, in lowercase hex; every byte here is
            // 0x80 or above, so showByte never picks \r, \n or \t.
            for (unsigned char byte : c.text) {
                char escape[5];
                snprintf(escape, sizeof escape, "\\x%02x", byte);
                expected += escape;
            }
        }
        EXPECT_EQ(std::string(shown, shownLength), expected) << c.what;
    }
}

} // namespace
