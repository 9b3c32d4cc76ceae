// Hex decoding of the manifest's digests and signatures, and the SHA-1 of a file.
#include "digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

// The cases test each position of a bad character, and "" and "a", where the terminator is the
// character that fails.
TEST(HexPairValue, DecodesPairsOfEitherCase) {
    struct Case {
        const char* text;
        int expected;
    };
    const Case cases[] = {
        {"00", 0},   {"09", 9},   {"0a", 10},  {"0A", 10}, {"ab", 171}, {"AB", 171}, {"aB", 171},
        {"ff", 255}, {"FF", 255}, {"7f", 127}, {"g0", -1}, {"0g", -1},  {"", -1},    {"a", -1},
        {" 1", -1},  {"1 ", -1},  {"-1", -1},  {"+1", -1}, {"0x", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(hexPairValue(c.text), c.expected) << "text: '" << c.text << "'";
}

// The case table checks that a digest is accepted and lower-cased; the ending checks that
// decodeHex of the upper-case text, encoded again, gives the lower-case text.
TEST(NormalHexDigest, NamesAnObjectOnlyByAWholeDigest) {
    const std::string lower = "0123456789abcdef0123456789abcdef01234567";
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567";
    struct Case {
        std::string hash;
        bool taken;
    };
    const Case cases[] = {
        {lower, true},
        {upper, true},                // named in lower case all the same
        {lower + "\r", true},         // a CR LF manifest's value
        {lower + "0", false},         // longer: compared on 40 digits, but names no object
        {lower + "\r\r", false},
        {lower.substr(0, 39), false},
        {lower.substr(0, 39) + "g", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // out is pre-filled so that a taken hash must overwrite all 40 digits and the terminator
        // to compare equal to lower.
        char out[41] = "unchanged";
        EXPECT_EQ(normalHexDigest(c.hash.c_str(), out), c.taken) << "hash: '" << c.hash << "'";
        if (c.taken) {
            EXPECT_EQ(std::string(out), lower) << "hash: '" << c.hash << "'";
        }
    }
    unsigned char bytes[kDigestSize];
    decodeHex(upper.c_str(), bytes, kDigestSize);
    char encoded[2 * kDigestSize + 1];
    encodeHexLower(bytes, kDigestSize, encoded);
    EXPECT_EQ(std::string(encoded), lower);
}

// In "01x2ab" the middle pair "x2" is no pair, so it alone becomes 0xFF and the pair after it
// still decodes.
TEST(DecodeHex, MissingAndInvalidPairsBecomeFF) {
    struct Case {
        const char* text;
        std::vector<unsigned char> expected;
    };
    const Case cases[] = {
        {"0102", {0x01, 0x02, 0xFF}},
        {"01x2ab", {0x01, 0xFF, 0xAB}},
        {"010", {0x01, 0xFF, 0xFF}}, // a last odd character is no pair
        {"", {0xFF, 0xFF, 0xFF}},
        {"aabbccdd", {0xAA, 0xBB, 0xCC}}, // characters after the last pair are ignored
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> bytes(c.expected.size(), 0);
        decodeHex(c.text, bytes.data(), bytes.size());
        EXPECT_EQ(bytes, c.expected) << "text: '" << c.text << "'";
    }
}

// With a buffer of 1 byte every read is full, so each loop ends on a zero read. With 2 bytes,
// "abc" gives a full read and then a short one. An empty file ends on its first read at any size.
TEST(HashDescriptor, MatchesKnownDigestsWhateverTheBufferSize) {
    struct Case {
        std::string content;
        const char* sha1;
    };
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        // Spans several blocks and ends inside one.
        {std::string(3 * kBlockSize + 17, 'a'), "d7d4bec6a9cbabc9e4f875666c416d6413a5129a"},
    };
    // A buffer of one byte, one smaller than the content, and the usual block.
    const size_t sizes[] = {1, 2, kBlockSize};
    for (const Case& c : cases) {
        for (size_t size : sizes) {
            FILE* file = tmpfile();
            ASSERT_NE(file, nullptr);
            ASSERT_EQ(fwrite(c.content.data(), 1, c.content.size(), file), c.content.size());
            ASSERT_EQ(fflush(file), 0);
            // After writing, the descriptor stands at the file's end, and hashDescriptor reads
            // from where it stands, so it is rewound.
            ASSERT_EQ(lseek(fileno(file), 0, SEEK_SET), 0);
            std::vector<unsigned char> buffer(size);
            unsigned char digest[kDigestSize];
            ASSERT_TRUE(hashDescriptor(fileno(file), buffer.data(), size, digest));
            fclose(file);
            char hex[2 * kDigestSize + 1];
            encodeHexLower(digest, kDigestSize, hex);
            EXPECT_STREQ(hex, c.sha1) << c.content.size() << " bytes through a buffer of " << size;
        }
    }
}

TEST(HashDescriptor, StartsWhereTheDescriptorStands) {
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_GE(fputs("xabc", file), 0);
    ASSERT_EQ(fflush(file), 0);
    // Starting one byte in skips the 'x', so the digest must equal that of "abc".
    ASSERT_EQ(lseek(fileno(file), 1, SEEK_SET), 1);
    unsigned char buffer[kBlockSize];
    unsigned char digest[kDigestSize];
    ASSERT_TRUE(hashDescriptor(fileno(file), buffer, sizeof buffer, digest));
    fclose(file);
    char hex[2 * kDigestSize + 1];
    encodeHexLower(digest, kDigestSize, hex);
    EXPECT_STREQ(hex, "a9993e364706816aba3e25717850c26c9cd0d89d"); // "abc"
}

TEST(HashDescriptor, ReportsAReadError) {
    struct Case {
        const char* what;
        int fd;
    };
    // The directory and the write-only descriptor open without error but cannot be read, and -1 is
    // no descriptor at all, so each read fails and each must give false.
    int directory = open(".", O_RDONLY | O_DIRECTORY); // opens, but reading fails
    ASSERT_GE(directory, 0);
    int writeOnly = open("/dev/null", O_WRONLY);
    ASSERT_GE(writeOnly, 0);
    const Case cases[] = {{"a directory", directory}, {"a descriptor open for writing", writeOnly}, {"no descriptor", -1}};
    for (const Case& c : cases) {
        unsigned char buffer[kBlockSize];
        unsigned char digest[kDigestSize];
        EXPECT_FALSE(hashDescriptor(c.fd, buffer, sizeof buffer, digest)) << c.what;
    }
    close(directory);
    close(writeOnly);
}

} // namespace
