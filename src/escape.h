// How text from elsewhere (a server's manifest or headers, a published
// folder) is shown on a terminal: pure functions, so that the console and
// kelvo-publish escape alike and the rules can be tested on their own.
#pragma once

#include <cstddef>

// The longest shown form of one character: a four-byte sequence as "\xNN" each.
constexpr size_t kMostShown = 16;

// Puts the shown form of the character at text (of left bytes, at least one)
// into shown, its length into shownLength, and returns how many bytes of text
// it takes. Printable ASCII and valid UTF-8 stay as they are; every control
// character (C0, DEL and C1), every byte of invalid UTF-8, and every
// character that changes how the text around it is laid out (bidirectional
// controls, the line and paragraph separators, the other format characters)
// are shown as \r, \n, \t or \xNN for each of their bytes.
size_t showCharacter(const unsigned char* text, size_t left, char shown[kMostShown], size_t& shownLength);

// Escapes length bytes of text into out, which has room bytes, as far as
// whole characters fit, and ends it with a zero when there is room; returns
// the length of the whole escaped text, as snprintf does.
size_t escapeText(const char* text, size_t length, char* out, size_t room);
