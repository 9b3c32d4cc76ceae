// The delta decoder on frames made here with libzstd against a reference:
// which it takes whole, and which it refuses, with the reason, before or
// while decoding.
#include "delta.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes textBytes(size_t size, unsigned seed) {
    Bytes bytes(size);
    unsigned state = seed;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1103515245 + 12345;
        bytes[i] = static_cast<unsigned char>('a' + (state >> 16) % 26);
    }
    return bytes;
}

// A frame of content against reference, as kelvo-publish makes it unless told otherwise.
Bytes makeDelta(const Bytes& reference, const Bytes& content, bool checksum = true, bool contentSize = true) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    EXPECT_NE(context, nullptr);
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 19);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, contentSize ? 1 : 0);
    if (!reference.empty()) ZSTD_CCtx_refPrefix(context, reference.data(), reference.size());
    Bytes out(ZSTD_compressBound(content.size()) + 64);
    size_t size;
    if (contentSize) {
        size = ZSTD_compress2(context, out.data(), out.size(), content.data(), content.size());
    } else {
        // Streamed, the frame cannot say its size.
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        ZSTD_inBuffer i{content.data(), content.size(), 0};
        size = ZSTD_compressStream2(context, &o, &i, ZSTD_e_end);
        EXPECT_EQ(size, 0u);
        size = o.pos;
    }
    EXPECT_FALSE(ZSTD_isError(size)) << ZSTD_getErrorName(size);
    out.resize(size);
    ZSTD_freeCCtx(context);
    return out;
}

struct Outcome {
    bool decoded;
    std::string reason;
    Bytes result;
};

// Decodes frame against reference for a result of newBytes, fed in pieces of piece bytes.
Outcome decode(const Bytes& reference, const Bytes& frame, size_t newBytes, size_t piece = 16384) {
    char reason[kDeltaReasonSize] = "";
    if (!deltaHeaderFits(frame.data(), std::min(frame.size(), kDeltaHeaderMax), newBytes, reason, sizeof reason))
        return {false, std::string("header: ") + reason, {}};
    Bytes out(newBytes);
    DeltaDecoderPtr decoder(startDelta(reference.data(), reference.size(), out.data(), newBytes));
    if (!decoder) return {false, "no decoder", {}};
    size_t decoded = 0;
    for (size_t at = 0; at < frame.size(); at += piece) {
        size_t length = std::min(piece, frame.size() - at);
        if (!feedDelta(decoder.get(), frame.data() + at, length, &decoded, reason, sizeof reason))
            return {false, reason, {}};
    }
    if (!finishDelta(decoder.get(), reason, sizeof reason)) return {false, reason, {}};
    out.resize(decoded);
    return {true, "", out};
}

Bytes changed(Bytes bytes) {
    for (size_t i = 100; i < bytes.size(); i += 997) bytes[i] = static_cast<unsigned char>(bytes[i] ^ 0x55);
    bytes.insert(bytes.begin() + static_cast<long>(bytes.size() / 2), 300, 'x');
    return bytes;
}

TEST(DeltaDecoder, DecodesAFrameAgainstItsReferenceInAnyPieces) {
    Bytes old = textBytes(300000, 1);
    Bytes fresh = changed(old);
    Bytes frame = makeDelta(old, fresh);
    EXPECT_LT(frame.size(), fresh.size() / 10) << "the reference must be what makes the frame small";
    for (size_t piece : {size_t{1}, size_t{7}, size_t{16384}, frame.size()}) {
        Outcome outcome = decode(old, frame, fresh.size(), piece);
        ASSERT_TRUE(outcome.decoded) << "pieces of " << piece << ": " << outcome.reason;
        EXPECT_TRUE(outcome.result == fresh) << "pieces of " << piece;
    }
}

TEST(DeltaDecoder, AnEmptyReferenceAndAnEmptyResultAreFrames) {
    Bytes fresh = textBytes(5000, 2);
    Outcome fromNothing = decode({}, makeDelta({}, fresh), fresh.size());
    ASSERT_TRUE(fromNothing.decoded) << fromNothing.reason;
    EXPECT_TRUE(fromNothing.result == fresh);
    Outcome toNothing = decode(fresh, makeDelta(fresh, {}), 0);
    ASSERT_TRUE(toNothing.decoded) << toNothing.reason;
    EXPECT_TRUE(toNothing.result.empty());
}

TEST(DeltaDecoder, RefusesWhatIsNotTheDeltaTheManifestNames) {
    Bytes old = textBytes(200000, 3);
    Bytes fresh = changed(old);
    Bytes good = makeDelta(old, fresh);
    Bytes otherBase = textBytes(200000, 4);

    Bytes cut(good.begin(), good.end() - 3);
    Bytes padded = good;
    padded.push_back(0);
    Bytes twoFrames = good;
    Bytes second = makeDelta({}, textBytes(100, 5));
    twoFrames.insert(twoFrames.end(), second.begin(), second.end());
    Bytes badChecksum = good;
    badChecksum.back() ^= 0x01;
    Bytes damaged = good;
    damaged[damaged.size() / 2] ^= 0xFF;
    // 4 MiB of zeros from a few bytes, where the manifest says 64 KiB.
    Bytes bomb = makeDelta({}, Bytes(4 << 20, 0));
    Bytes skippable = {0x50, 0x2A, 0x4D, 0x18, 4, 0, 0, 0, 1, 2, 3, 4};

    struct Case {
        const char* what;
        const Bytes& reference;
        const Bytes& frame;
        size_t newBytes;
        const char* reason;
    } cases[] = {
        {"the frame of another base", otherBase, good, fresh.size(), "checksum does not match"},
        {"a frame cut short", old, cut, fresh.size(), "ends before its frame"},
        {"a byte after the frame", old, padded, fresh.size(), "data follows its frame"},
        {"a second frame after the first", old, twoFrames, fresh.size(), "data follows its frame"},
        {"a wrong checksum", old, badChecksum, fresh.size(), "checksum does not match"},
        {"damaged data", old, damaged, fresh.size(), "does not decode"},
        {"a size that the header does not give", old, good, fresh.size() + 1, "header: its frame header gives"},
        {"a header that claims more than the manifest", {}, bomb, 65536, "header: its frame header gives 4194304"},
        {"no size in the header", {}, makeDelta({}, fresh, true, false), fresh.size(), "header: its frame header gives no size"},
        {"no checksum", old, makeDelta(old, fresh, false), fresh.size(), "header: its frame carries no checksum"},
        {"a skippable frame", {}, skippable, 4, "header: it is a skippable frame"},
        {"not zstd at all", {}, Bytes(40, 'z'), 40, "header: it does not start"},
        {"too short for a header", {}, Bytes(good.begin(), good.begin() + 3), fresh.size(), "header: it does not start"},
    };
    for (const Case& c : cases) {
        Outcome outcome = decode(c.reference, c.frame, c.newBytes);
        EXPECT_FALSE(outcome.decoded) << c.what;
        EXPECT_NE(outcome.reason.find(c.reason), std::string::npos) << c.what << ": " << outcome.reason;
    }
}

TEST(DeltaDecoder, RefusesAWindowBeyondTheBoundFromTheHeader) {
    // Frame header: magic, descriptor with the checksum flag and a 4-byte
    // content size (not single segment), window descriptor for 2^31.
    unsigned char header[] = {0x28, 0xB5, 0x2F, 0xFD, 0x84, (31 - 10) << 3, 0x10, 0, 0, 0};
    char reason[kDeltaReasonSize];
    EXPECT_FALSE(deltaHeaderFits(header, sizeof header, 16, reason, sizeof reason));
    EXPECT_NE(std::string(reason).find("window"), std::string::npos) << reason;
    header[5] = (kDeltaWindowLogMax - 10) << 3;
    EXPECT_TRUE(deltaHeaderFits(header, sizeof header, 16, reason, sizeof reason)) << reason;
}

// A frame whose header gives contentSize bytes but whose blocks hold content:
// a raw block, then an empty last block, then content's checksum (taken from
// a frame that libzstd made of it).
Bytes frameEndingInAnEmptyBlock(const Bytes& content, unsigned char contentSize) {
    Bytes made = makeDelta({}, content);
    Bytes frame = {0x28, 0xB5, 0x2F, 0xFD, 0x24, contentSize}; // single segment, checksum, 1-byte size
    const size_t rawBlock = content.size() << 3;
    frame.insert(frame.end(), {static_cast<unsigned char>(rawBlock), static_cast<unsigned char>(rawBlock >> 8), 0});
    frame.insert(frame.end(), content.begin(), content.end());
    frame.insert(frame.end(), {0x01, 0x00, 0x00}); // the last block: raw, empty
    frame.insert(frame.end(), made.end() - 4, made.end());
    return frame;
}

TEST(DeltaDecoder, AFrameThatEndsShortOfItsHeadersSizeIsRefusedInAnyPieces) {
    Bytes content = textBytes(10, 8);
    Bytes sound = frameEndingInAnEmptyBlock(content, 10);
    Outcome whole = decode({}, sound, 10, 1);
    ASSERT_TRUE(whole.decoded) << "the frame's form: " << whole.reason;
    EXPECT_TRUE(whole.result == content);

    // libzstd checks the header's size against what the blocks gave only
    // when the whole frame comes in one piece or its last block has data.
    Bytes shortFrame = frameEndingInAnEmptyBlock(content, 64);
    for (size_t piece : {size_t{1}, size_t{7}, shortFrame.size() - 1, shortFrame.size()}) {
        Outcome outcome = decode({}, shortFrame, 64, piece);
        EXPECT_FALSE(outcome.decoded) << "pieces of " << piece;
        if (piece < shortFrame.size()) {
            EXPECT_NE(outcome.reason.find("it decodes to 10 bytes, not 64"), std::string::npos)
                << "pieces of " << piece << ": " << outcome.reason;
        }
    }
}

TEST(DeltaDecoder, AFrameThatDecodesBeyondItsSizeStopsAtTheBuffer) {
    // The header is checked against the manifest's size first; a decoder
    // started for less than the frame's content stops at its buffer's end.
    Bytes fresh = textBytes(100000, 7);
    Bytes frame = makeDelta({}, fresh);
    Bytes out(50000);
    DeltaDecoderPtr decoder(startDelta(nullptr, 0, out.data(), out.size()));
    ASSERT_TRUE(decoder);
    size_t decoded = 0;
    char reason[kDeltaReasonSize];
    EXPECT_FALSE(feedDelta(decoder.get(), frame.data(), frame.size(), &decoded, reason, sizeof reason));
    EXPECT_LE(decoded, out.size());
}

} // namespace
