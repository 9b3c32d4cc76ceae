// The kept copy's head: what formatKeptCopyHead writes is read back exactly,
// and a head that differs from that form in any way is not read.
#include "manifest_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A head with both digests set, since formatKeptCopyHead writes only parts whose digests are set;
// part 1 keeps empty validators, so the round trip also covers an empty VALUE.
KeptCopyHead sampleHead() {
    KeptCopyHead head;
    head.parts[0].etag = "\"65a1b2c3-4d\"";
    head.parts[0].lastModified = "Thu, 17 Dec 2026 09:00:00 GMT";
    head.parts[0].size = 63000000;
    head.parts[1].size = 600;
    // Byte i is i in part 0 and 0xff - i in part 1 (byte 0: 0x00 and 0xff; byte 31: 0x1f and
    // 0xe0), so a digest read into the wrong part would not compare equal.
    for (int i = 0; i < 32; ++i) {
        head.parts[0].digest[i] = static_cast<unsigned char>(i);
        head.parts[1].digest[i] = static_cast<unsigned char>(0xff - i);
    }
    return head;
}

TEST(KeptCopyHeadTest, WhatIsWrittenIsReadBackAndTheBodiesFollowIt) {
    KeptCopyHead written = sampleHead();
    std::string text = formatKeptCopyHead(written);
    EXPECT_LE(text.size(), kKeptHeadMax);
    // Text after the blank line stands for the bodies: the parse must stop at the head, and
    // headLength must point at the first body byte.
    std::string file = text + "[kelvo.dat]\n";
    KeptCopyHead read;
    ASSERT_TRUE(parseKeptCopyHead(file.data(), file.size(), read)) << text;
    EXPECT_EQ(read.headLength, text.size());
    for (int part = 0; part < 2; ++part) {
        EXPECT_EQ(read.parts[part].etag, written.parts[part].etag);
        EXPECT_EQ(read.parts[part].lastModified, written.parts[part].lastModified);
        EXPECT_EQ(read.parts[part].size, written.parts[part].size);
        EXPECT_EQ(memcmp(read.parts[part].digest, written.parts[part].digest, 32), 0) << "part " << part;
    }
}

TEST(KeptCopyHeadTest, AHeadOutOfItsFormIsNotRead) {
    const std::string good = formatKeptCopyHead(sampleHead());
    struct Case {
        const char* what;
        const char* from;
        const char* to;
    };
    // Each case changes the first place where from occurs; the head's only blank line is its last,
    // so "\n\n" finds it, and "00" is the start of part 0's digest in hex, whose first byte is
    // zero.
    const Case cases[] = {
        {"another version", "kelvo-manifest-cache 1\n", "kelvo-manifest-cache 2\n"},
        {"a line missing", "manifest-last-modified: Thu, 17 Dec 2026 09:00:00 GMT\n", ""},
        {"lines swapped", "manifest-size: 63000000\n", ""},
        {"a size that is no number", "manifest-size: 63000000", "manifest-size: 63e6"},
        {"a size with a leading zero", "manifest-size: 63000000", "manifest-size: 063000000"},
        {"an empty size", "signature-size: 600", "signature-size: "},
        {"a size beyond 64 bits", "manifest-size: 63000000", "manifest-size: 99999999999999999999"},
        {"a digest too short", "manifest-sha256: 00", "manifest-sha256: "},
        {"a digest with a non-hex digit", "manifest-sha256: 00", "manifest-sha256: 0g"},
        {"a carriage return in a validator", "\"65a1b2c3-4d\"", "\"65a1b2c3-4d\"\r"},
        {"no blank line after the head", "\n\n", "\n"},
        {"another key", "signature-etag: ", "signature-tag: "},
    };
    for (const Case& c : cases) {
        std::string text = good;
        size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.what;
        text.replace(at, strlen(c.from), c.to);
        // For lines swapped, the size line removed just above goes back in before the etag line,
        // out of its place.
        if (strcmp(c.what, "lines swapped") == 0) text.insert(text.find("manifest-etag: "), c.from);
        KeptCopyHead read;
        EXPECT_FALSE(parseKeptCopyHead(text.data(), text.size(), read)) << c.what;
    }
    // Cut anywhere, the head is not read either.
    for (size_t length = 0; length < good.size(); ++length) {
        // Every strict prefix must fail, down to the cut that drops only the final line feed.
        KeptCopyHead read;
        EXPECT_FALSE(parseKeptCopyHead(good.data(), length, read)) << "cut at " << length;
    }
}

} // namespace
