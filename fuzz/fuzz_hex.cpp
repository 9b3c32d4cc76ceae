// Fuzz target for the hex decoding of the manifest's hash and signature: the
// first input byte is the number of bytes to decode, the rest is the text.
// Results are checked against a table-driven decoder written apart from it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "digest.h"

namespace {

// Value of each byte as a hex digit, -1 for the rest; built from the digits
// themselves rather than from the character classes that the decoder uses.
struct DigitTable {
    int value[256];
    DigitTable() {
        for (int& v : value) v = -1;
        const char lower[] = "0123456789abcdef";
        const char upper[] = "0123456789ABCDEF";
        for (int i = 0; i < 16; ++i) {
            value[static_cast<unsigned char>(lower[i])] = i;
            value[static_cast<unsigned char>(upper[i])] = i;
        }
    }
};
const DigitTable digits;

int referenceDigit(char c) { return digits.value[static_cast<unsigned char>(c)]; }

[[noreturn]] void fail(const char* what, size_t at, int got, int expected) {
    fprintf(stderr, "hex decoding: %s at %zu: got %d, expected %d\n", what, at, got, expected);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t count = data[0];

    // Exact heap blocks: one byte read past the text's zero, or written past
    // the decoded bytes, is a sanitizer report.
    const size_t textSize = size - 1;
    std::unique_ptr<char[]> text(new char[textSize + 1]);
    if (textSize > 0) memcpy(text.get(), data + 1, textSize);
    text[textSize] = '\0';
    const size_t length = strlen(text.get());

    // Every position of the text, its zero included: the character after a
    // hex digit is always inside the block.
    for (size_t i = 0; i <= length; ++i) {
        int high = referenceDigit(text[i]);
        int low = high < 0 ? -1 : referenceDigit(text[i + 1]);
        int expected = high < 0 || low < 0 ? -1 : high * 16 + low;
        int got = hexPairValue(text.get() + i);
        if (got != expected) fail("hexPairValue", i, got, expected);
    }

    // A character that is no hex digit, alone at the end of its block: the
    // character after it must not be read.
    if (referenceDigit(text[0]) < 0) {
        std::unique_ptr<char[]> alone(new char[1]);
        alone[0] = text[0];
        int got = hexPairValue(alone.get());
        if (got != -1) fail("hexPairValue of a lone character", 0, got, -1);
    }

    std::unique_ptr<unsigned char[]> bytes(new unsigned char[count]);
    decodeHex(text.get(), bytes.get(), count);
    for (size_t i = 0; i < count; ++i) {
        // A whole pair inside the text, both of them digits, or else 0xFF.
        int expected = 0xFF;
        if (2 * i + 1 < length) {
            int high = referenceDigit(text[2 * i]);
            int low = referenceDigit(text[2 * i + 1]);
            if (high >= 0 && low >= 0) expected = high * 16 + low;
        }
        if (bytes[i] != expected) fail("decodeHex", i, bytes[i], expected);
    }
    return 0;
}
