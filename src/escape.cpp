// The escaping of text for a terminal: what a terminal would act on or lay
// out differently from the text's order is shown as escapes instead.
#include "escape.h"

#include <cstdint>
#include <cstring>
#include <unictype.h>

namespace {

// The length of the valid UTF-8 sequence of two to four bytes at text (of
// left bytes), or 0 for an invalid one: overlong forms, surrogates and code
// points beyond U+10FFFF are invalid too.
size_t utf8SequenceLength(const unsigned char* text, size_t left) {
    unsigned char lead = text[0];
    unsigned char low = 0x80, high = 0xBF; // the bounds of the second byte
    size_t length;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (left < length || text[1] < low || text[1] > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (text[i] < 0x80 || text[i] > 0xBF) return 0;
    return length;
}

// The code point of a valid sequence of length bytes.
unsigned long codePoint(const unsigned char* text, size_t length) {
    static const unsigned char kLeadBits[] = {0, 0, 0x1F, 0x0F, 0x07};
    unsigned long point = text[0] & kLeadBits[length];
    for (size_t i = 1; i < length; ++i) point = (point << 6) | (text[i] & 0x3F);
    return point;
}

// Characters that a terminal or the text's reader lays out other than in the
// order of the bytes, or hides: the C1 controls, every format character
// (category Cf: the bidirectional embeddings, overrides, isolates and marks,
// zero-width spaces and joiners, the soft hyphen, the byte order mark, the
// interlinear annotations, the prepended number signs, tags) and the line and
// paragraph separators. libunistring keeps the categories as current as the
// system's Unicode data.
bool isHidingCharacter(unsigned long point) {
    constexpr uint32_t kHiding = UC_CATEGORY_MASK_Cc | UC_CATEGORY_MASK_Cf | UC_CATEGORY_MASK_Zl | UC_CATEGORY_MASK_Zp;
    if (uc_is_general_category_withtable(static_cast<ucs4_t>(point), kHiding)) return true;
    // The Egyptian hieroglyph format controls that Unicode 15.0 added, which
    // a library of older data (Debian 12's has Unicode 14.0) takes for unassigned.
    return point >= 0x13439 && point <= 0x1343F;
}

size_t showByte(unsigned char byte, char* shown) {
    static const char kHexDigits[] = "0123456789abcdef";
    shown[0] = '\\';
    if (byte == '\r') {
        shown[1] = 'r';
    } else if (byte == '\n') {
        shown[1] = 'n';
    } else if (byte == '\t') {
        shown[1] = 't';
    } else {
        shown[1] = 'x';
        shown[2] = kHexDigits[byte >> 4];
        shown[3] = kHexDigits[byte & 0xF];
        return 4;
    }
    return 2;
}

} // namespace

// A terminal may take a broken sequence as the start of one: those bytes are
// escaped one by one. A hiding character is escaped byte by byte too, so that
// the escapes look alike whatever the byte is.
size_t showCharacter(const unsigned char* text, size_t left, char shown[kMostShown], size_t& shownLength) {
    unsigned char byte = text[0];
    if (byte >= 0x20 && byte < 0x7F) {
        shown[0] = static_cast<char>(byte);
        shownLength = 1;
        return 1;
    }
    size_t sequence = byte >= 0x80 ? utf8SequenceLength(text, left) : 0;
    if (sequence > 0 && !isHidingCharacter(codePoint(text, sequence))) {
        memcpy(shown, text, sequence);
        shownLength = sequence;
        return sequence;
    }
    size_t taken = sequence > 0 ? sequence : 1;
    shownLength = 0;
    for (size_t i = 0; i < taken; ++i) shownLength += showByte(text[i], shown + shownLength);
    return taken;
}

size_t escapeText(const char* text, size_t length, char* out, size_t room) {
    const unsigned char* at = reinterpret_cast<const unsigned char*>(text);
    size_t total = 0;
    size_t written = 0;
    bool full = room == 0;
    while (length > 0) {
        char shown[kMostShown];
        size_t shownLength;
        size_t taken = showCharacter(at, length, shown, shownLength);
        if (!full && written + shownLength < room) {
            memcpy(out + written, shown, shownLength);
            written += shownLength;
        } else {
            full = true; // a later, shorter character must not follow a missing one
        }
        total += shownLength;
        at += taken;
        length -= taken;
    }
    if (room > 0) out[written] = '\0';
    return total;
}
