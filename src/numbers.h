// The reader of every number the program and the publisher take as text: the
// manifest's sizes and serial, the install record, the expiry, the command
// line's counts. Each caller keeps its own bound and its own digit count.
#pragma once

#include <cstdint>
#include <string_view>

// The whole of text as digits of base (10, or 8 for a file mode) alone: no
// sign, no space, no prefix, at least one digit; leading zeros are digits
// like any other. False for anything else or a number above max; value is
// set only when true.
bool readDecimal(std::string_view text, uint64_t max, uint64_t& value, int base = 10);
