// The release reader on the inputs where gzip readers differ: members one
// after another, bytes after the last one, files that are not gzip, cut or
// damaged members and every header flag. Each row runs through every decoder
// that this build holds, and all of them must give what zlib's gzread gives,
// but that none takes a member cut short as whole.
#include "inflate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include <zlib.h>

#include "test_support.h"

namespace {

Bytes rawDeflate(const Bytes& data, int level = 6) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) abort();
    Bytes out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) abort();
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

void putLittle(Bytes& to, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) to.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

uint32_t crcOf(const Bytes& data) {
    return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// A gzip member of data, with the header fields that the flags ask for.
struct Member {
    Bytes data;
    unsigned flags = 0;
    Bytes extra, name, comment;
    int headerCrcFix = 0; // added to the header CRC, to damage it
    int crcFix = 0;
    int lengthFix = 0;
    int method = 8;
    int level = 6;
    Bytes deflated; // deflate data made by hand for data, instead of zlib's
};

Bytes gzip(const Member& m) {
    Bytes out = "\x1f\x8b";
    out.push_back(static_cast<char>(m.method));
    out.push_back(static_cast<char>(m.flags));
    putLittle(out, 0x5f5e0000, 4);
    out.push_back('\0'); // extra flags
    out.push_back('\3'); // Unix
    if (m.flags & 0x04) {
        putLittle(out, static_cast<uint32_t>(m.extra.size()), 2);
        out += m.extra;
    }
    if (m.flags & 0x08) out += m.name + '\0';
    if (m.flags & 0x10) out += m.comment + '\0';
    if (m.flags & 0x02) putLittle(out, (crcOf(out) + m.headerCrcFix) & 0xffff, 2);
    out += m.deflated.empty() ? rawDeflate(m.data, m.level) : m.deflated;
    putLittle(out, crcOf(m.data) + m.crcFix, 4);
    putLittle(out, static_cast<uint32_t>(m.data.size()) + m.lengthFix, 4);
    return out;
}

// A member of data, made as change says.
Bytes gzip(const Bytes& data, const std::function<void(Member&)>& change = [](Member&) {}) {
    Member m;
    m.data = data;
    change(m);
    return gzip(m);
}

Bytes withFlags(unsigned flags, int headerCrcFix = 0) {
    return gzip("flagged", [&](Member& m) {
        m.flags = flags;
        m.extra = Bytes("AB\x02\x00xy", 6);
        m.name = "release.bin";
        m.comment = "built by hand";
        m.headerCrcFix = headerCrcFix;
    });
}

Bytes numbered(size_t size) {
    Bytes data;
    // Little repetition: the compressed form is about as large as the data.
    uint32_t x = 12345;
    while (data.size() < size) {
        x = x * 1103515245 + 12345;
        data.push_back(static_cast<char>(x >> 23));
    }
    return data;
}

std::vector<InflateBackend> builtBackends() {
    std::vector<InflateBackend> backends;
    for (InflateBackend b : {InflateBackend::Zlib, InflateBackend::Isal})
        if (inflateBackendBuilt(b)) backends.push_back(b);
    return backends;
}

const char* backendName(InflateBackend backend) {
    return backend == InflateBackend::Zlib ? "zlib" : "ISA-L";
}

// Lines of text, as a log or a changelog has them: repetitive enough that
// deflate makes several bytes of output from each byte of input.
Bytes textLines(size_t size) {
    Bytes text;
    uint32_t x = 4321;
    for (unsigned line = 1; text.size() < size; ++line) {
        x = x * 1103515245 + 12345;
        text += "line " + std::to_string(line) + ": value " + std::to_string(x >> 16) + "\n";
    }
    text.resize(size);
    return text;
}

// "aa" in one dynamic block, whose Huffman codes zlib refuses when they do
// not fill their code space. ISA-L's inflate takes them and decodes the
// bytes that the trailer's CRC-32 and length vouch for.
Bytes handMade(const Bytes& deflated) {
    return gzip("aa", [&](Member& m) { m.deflated = deflated; });
}

TEST(Inflate, EveryDecoderReadsReleasesAsGzreadDoes) {
    const Bytes hello = gzip("hello, world\n");
    const Bytes big = numbered(700000); // several input and output buffers
    const Bytes bigMember = gzip(big);
    Bytes damagedBody = hello;
    damagedBody[10] = '\x07'; // first block of type 3, which does not exist
    const Bytes lines = gzip(textLines(20000));
    auto flipped = [](Bytes file, size_t at) {
        file[at] = static_cast<char>(file[at] ^ 0xff);
        return file;
    };

    struct Case {
        const char* name;
        Bytes file;
        bool sound;
        Bytes output;
    };
    const Case cases[] = {
        {"one member", hello, true, "hello, world\n"},
        {"two members", hello + gzip("again"), true, "hello, world\nagain"},
        {"an empty member between two", hello + gzip("") + hello, true, "hello, world\nhello, world\n"},
        {"large member across buffers", bigMember, true, big},
        {"stored blocks", gzip(big, [](Member& m) { m.level = 0; }), true, big},
        {"many large members", bigMember + hello + bigMember, true, big + "hello, world\n" + big},
        {"empty file", "", true, ""},
        {"not gzip: copied as it is", "plain text\n", true, "plain text\n"},
        {"one byte", "x", true, "x"},
        {"a lone first magic byte", "\x1f", true, "\x1f"},
        {"bytes before a member: all copied", "xx" + hello, true, "xx" + hello},
        {"large file that is not gzip", big, true, big},
        {"trailing bytes ignored", hello + "junk after it", true, "hello, world\n"},
        {"trailing zeros ignored", hello + Bytes(600, '\0'), true, "hello, world\n"},
        {"trailing single magic byte ignored", hello + "\x1f", true, "hello, world\n"},
        {"trailing magic then other bytes", hello + "\x1f\x8b", false, ""},
        {"trailing magic with a bad method", hello + Bytes("\x1f\x8b\x07\x00", 4), false, ""},
        {"second member cut in its header", hello + hello.substr(0, 5), false, ""},
        {"second member cut in its body", hello + hello.substr(0, 14), false, ""},
        {"cut after the magic", "\x1f\x8b", false, ""},
        {"cut in the header", hello.substr(0, 4), false, ""},
        {"only a header", hello.substr(0, 10), false, ""},
        {"cut in the body", hello.substr(0, 14), false, ""},
        {"large member cut in the body", bigMember.substr(0, bigMember.size() / 2), false, ""},
        {"cut in the trailer", hello.substr(0, hello.size() - 3), false, ""},
        {"cut before the trailer", hello.substr(0, hello.size() - 8), false, ""},
        {"wrong CRC", gzip("checked", [](Member& m) { m.crcFix = 1; }), false, ""},
        {"wrong length", gzip("checked", [](Member& m) { m.lengthFix = 1; }), false, ""},
        {"damaged deflate data", damagedBody, false, ""},
        {"byte flipped early in the deflate data", flipped(lines, 40), false, ""},
        {"byte flipped amid the deflate data", flipped(lines, lines.size() / 2), false, ""},
        {"byte flipped in the last byte of deflate data", flipped(lines, lines.size() - 9), false, ""},
        {"byte flipped in the CRC", flipped(lines, lines.size() - 6), false, ""},
        {"byte flipped in the length", flipped(lines, lines.size() - 1), false, ""},
        {"byte flipped in the second member", lines + flipped(lines, lines.size() / 3), false, ""},
        {"unknown method", gzip("x", [](Member& m) { m.method = 7; }), false, ""},
        {"extra field", withFlags(0x04), true, "flagged"},
        {"name", withFlags(0x08), true, "flagged"},
        {"comment", withFlags(0x10), true, "flagged"},
        {"header CRC", withFlags(0x02), true, "flagged"},
        {"all header fields", withFlags(0x1f), true, "flagged"},
        {"wrong header CRC", withFlags(0x1e, 1), false, ""},
        {"name longer than the input buffer", // and so the header too
         gzip("named", [](Member& m) { m.flags = 0x08 | 0x02; m.name = Bytes(300000, 'n'); }), true, "named"},
        {"reserved flag 0x20", withFlags(0x20), false, ""},
        {"reserved flag 0x40", withFlags(0x40), false, ""},
        {"reserved flag 0x80", withFlags(0x80), false, ""},
        {"text flag only", withFlags(0x01), true, "flagged"},
        {"cut in the name", withFlags(0x08).substr(0, 14), false, ""},
        {"a single one-bit distance code, which zlib takes",
         handMade(Bytes("\x05\xc0\x01\x09\x00\x00\x00\x80\xa0\xad\xfe\x3f\xa1\x04", 14)), true, "aa"},
    };
    for (InflateBackend backend : builtBackends()) {
        for (const Case& c : cases) {
            Reading got = readRelease(c.file, backend);
            EXPECT_EQ(got.sound, c.sound) << backendName(backend) << ", row: " << c.name;
            if (c.sound && got.output != c.output)
                ADD_FAILURE() << backendName(backend) << ", row: " << c.name << ": " << got.output.size()
                              << " bytes out instead of " << c.output.size();
        }
    }
}

// Huffman codes that do not fill their code space: zlib refuses them, and
// ISA-L decodes them to the bytes that the trailer's CRC-32 and length vouch for.
TEST(Inflate, OnlyZlibRefusesIncompleteCodes) {
    struct Case {
        const char* name;
        Bytes file;
    };
    const Case cases[] = {
        {"incomplete literal code", handMade(Bytes("\x05\xc0\x01\x09\x00\x00\x00\x80\xa0\xad\xfd\x3f\x91\x20", 14))},
        {"incomplete distance code", handMade(Bytes("\x05\xc1\x01\x09\x00\x00\x00\x80\xa0\xad\xfe\x3f\x61\x11", 14))},
        {"incomplete code-length code",
         handMade(Bytes("\x05\xc0\x01\x09\x00\x00\x00\x00\xa0\xac\xf6\x2f\x21\x04", 14))},
    };
    for (InflateBackend backend : builtBackends()) {
        for (const Case& c : cases) {
            Reading got = readRelease(c.file, backend);
            if (backend == InflateBackend::Zlib) {
                EXPECT_FALSE(got.sound) << "zlib, row: " << c.name;
            } else {
                EXPECT_TRUE(got.sound) << "ISA-L, row: " << c.name;
                EXPECT_EQ(got.output, "aa") << "ISA-L, row: " << c.name;
            }
        }
    }
}

// The count of deflate bytes after which zlib's inflate has made at least
// each of the given amounts of output, fed one byte at a time.
std::vector<size_t> inputForOutput(const Bytes& deflated, const std::vector<size_t>& amounts) {
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) abort();
    Bytes out(4 << 20, '\0');
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    std::vector<size_t> found;
    for (size_t used = 0; used < deflated.size() && found.size() < amounts.size(); ++used) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data() + used));
        stream.avail_in = 1;
        if (inflate(&stream, Z_NO_FLUSH) < 0) abort();
        while (found.size() < amounts.size() && stream.total_out >= amounts[found.size()]) found.push_back(used + 1);
    }
    inflateEnd(&stream);
    return found;
}

// A member cut anywhere before its last byte is a cut, however the cut falls
// against the reader's buffers: above all where the data read so far fills
// the output buffer exactly and the input is used up with it.
TEST(Inflate, NoDecoderTakesACutMemberAsWhole) {
    constexpr size_t kOutputBuffer = 262144; // what one fill of the reader's output holds
    constexpr size_t kHeader = 10;
    const Bytes oneBuffer = gzip(textLines(kOutputBuffer));
    const Bytes text = textLines(1048577);
    const Bytes textFile = gzip(text);
    const Bytes first = gzip("first member\n");

    struct Case {
        const char* name;
        Bytes file;
        std::vector<size_t> cuts;
    };
    Case cases[] = {
        {"a member of one output buffer", oneBuffer, {}},
        {"a member of one output buffer after another member", first + oneBuffer, {}},
        {"a megabyte of text lines", textFile, {}},
    };
    // Every cut in a member's last bytes, and cuts spread over the rest from
    // the second byte on (a lone first byte is no member).
    auto cutMember = [](Case& c, size_t start, size_t size, size_t spread) {
        for (size_t length = 2; length < size; length += spread) c.cuts.push_back(start + length);
        for (size_t length = size - 24; length < size; ++length) c.cuts.push_back(start + length);
    };
    cutMember(cases[0], 0, oneBuffer.size(), 997);
    cutMember(cases[1], first.size(), oneBuffer.size(), 997);
    cutMember(cases[2], 0, textFile.size(), 4099);
    // Around each point where the text's output reaches a whole number of buffers.
    const std::vector<size_t> edges = {kOutputBuffer, 2 * kOutputBuffer, 3 * kOutputBuffer, 4 * kOutputBuffer};
    for (size_t used : inputForOutput(rawDeflate(text), edges))
        for (size_t length = kHeader + used - 48; length <= kHeader + used + 48 && length < textFile.size(); ++length)
            cases[2].cuts.push_back(length);

    for (InflateBackend backend : builtBackends()) {
        for (const Case& c : cases) {
            EXPECT_TRUE(readRelease(c.file, backend).sound) << backendName(backend) << ", row: " << c.name;
            for (size_t length : c.cuts)
                EXPECT_FALSE(readRelease(c.file.substr(0, length), backend).sound)
                    << backendName(backend) << ", row: " << c.name << ", cut to " << length << " of "
                    << c.file.size() << " bytes";
        }
    }
}

// Both decoders on one file: the same verdict, and the same bytes when sound.
void expectSameReading(const Bytes& file, const std::string& label) {
    Reading zlib = readRelease(file, InflateBackend::Zlib);
    Reading isal = readRelease(file, InflateBackend::Isal);
    EXPECT_EQ(isal.sound, zlib.sound) << label;
    if (zlib.sound && isal.sound && isal.output != zlib.output) ADD_FAILURE() << label << ": other bytes out";
}

TEST(Inflate, DecodersAgreeOnEveryCutOfMembers) {
    if (!inflateBackendBuilt(InflateBackend::Isal)) GTEST_SKIP() << "this build has zlib's decoder only";
    const Bytes flagged = gzip(numbered(3000) + Bytes(3000, 'a'), [](Member& m) {
        m.flags = 0x1e;
        m.extra = "xyz";
        m.name = "n";
        m.comment = "c";
    });
    const Bytes file = flagged + gzip("second") + "rest";
    for (size_t length = 0; length <= file.size(); ++length)
        expectSameReading(file.substr(0, length), "cut at " + std::to_string(length));
}

TEST(Inflate, DecodersAgreeOnEveryDamagedBit) {
    if (!inflateBackendBuilt(InflateBackend::Isal)) GTEST_SKIP() << "this build has zlib's decoder only";
    const Bytes file = withFlags(0x1e) + gzip(numbered(2000));
    for (size_t at = 0; at < file.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes damaged = file;
            damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
            expectSameReading(damaged, "byte " + std::to_string(at) + " bit " + std::to_string(bit));
        }
    }
}

} // namespace
