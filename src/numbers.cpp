// The bounded number reader. std::from_chars reads no sign for an unsigned
// type, skips no space and knows no locale, which is the whole rule; what is
// left is that it must take all of the text.
#include "numbers.h"

#include <charconv>
#include <system_error>

bool readDecimal(std::string_view text, uint64_t max, uint64_t& value, int base) {
    const char* end = text.data() + text.size();
    uint64_t read = 0;
    auto [stop, error] = std::from_chars(text.data(), end, read, base);
    if (error != std::errc() || stop != end || read > max) return false;
    value = read;
    return true;
}
