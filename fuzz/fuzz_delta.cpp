// Fuzz target for the decoder of delta releases, which the server sends. The
// header check is compared with a reading of the frame header written here
// from the format's layout, and the decoder, fed in pieces of varying size,
// with libzstd's one-shot decoding of the same frame against the same prefix
// and with its streaming decoder fed byte by byte.
// Input: 2 bytes of reference length, 1 byte that picks the piece sizes,
// 3 bytes of the result's size as a manifest would give it, the reference,
// then the frame and whatever follows it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#define ZSTD_STATIC_LINKING_ONLY // ZSTD_findFrameCompressedSize's neighbours, the prefix
#include <zstd.h>

#include "delta.h"

namespace {

// Results beyond this are not tried: an input of a few KiB can declare a
// result of gigabytes, and the buffer is allocated whole.
constexpr uint64_t kNewBytesMax = 4 << 20;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "delta: %s\n", what);
    abort();
}

uint64_t little(const unsigned char* bytes, size_t count) {
    uint64_t value = 0;
    for (size_t i = count; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

// Whether a frame starting with head[0..length) is one that a delta of
// newBytes may be, read from the frame header's layout: the magic number,
// the descriptor's flags, the window descriptor, the dictionary ID and the
// content size.
bool headerFitsByLayout(const unsigned char* head, size_t length, uint64_t newBytes) {
    if (length < 5 || little(head, 4) != ZSTD_MAGICNUMBER) return false;
    const unsigned descriptor = head[4];
    const unsigned sizeFlag = descriptor >> 6;
    const bool singleSegment = (descriptor & 0x20) != 0;
    const bool reserved = (descriptor & 0x08) != 0;
    const bool checksum = (descriptor & 0x04) != 0;
    static const size_t kDictionaryIdBytes[] = {0, 1, 2, 4};
    static const size_t kContentSizeBytes[] = {0, 2, 4, 8};
    size_t sizeBytes = sizeFlag == 0 && singleSegment ? 1 : kContentSizeBytes[sizeFlag];
    size_t at = 5;
    size_t windowAt = at;
    if (!singleSegment) ++at;
    at += kDictionaryIdBytes[descriptor & 3];
    size_t sizeAt = at;
    at += sizeBytes;
    if (length < at || reserved || !checksum || sizeBytes == 0) return false;
    uint64_t contentSize = little(head + sizeAt, sizeBytes) + (sizeBytes == 2 ? 256 : 0);
    uint64_t window = contentSize;
    if (!singleSegment) {
        unsigned windowLog = 10 + (head[windowAt] >> 3);
        uint64_t base = uint64_t{1} << windowLog;
        window = base + base / 8 * (head[windowAt] & 7);
    }
    return contentSize == newBytes && window <= (uint64_t{1} << kDeltaWindowLogMax);
}

// Bytes of an exact heap block, so that a byte read or written past it is a
// sanitizer report; for an empty result, sometimes no block at all.
struct Result {
    std::unique_ptr<unsigned char[]> bytes;
    explicit Result(uint64_t size, bool none) {
        if (size > 0 || !none) bytes.reset(new unsigned char[size]);
    }
};

// libzstd's one-shot decoding of exactly one frame with reference as its
// prefix: whether it gives a result of exactly newBytes, written to out.
bool decodeAtOnce(const unsigned char* reference, size_t referenceSize, const unsigned char* frame,
                  size_t frameSize, unsigned char* out, size_t newBytes) {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    if (context == nullptr) fail("no memory for libzstd");
    bool whole = false;
    if (!ZSTD_isError(ZSTD_DCtx_refPrefix(context, reference, referenceSize))) {
        size_t result = ZSTD_decompressDCtx(context, out, newBytes, frame, frameSize);
        whole = !ZSTD_isError(result) && result == newBytes;
    }
    ZSTD_freeDCtx(context);
    return whole;
}

// libzstd's streaming decoding of frame, one byte at a time, into out of
// newBytes: whether the frame ended, after how many bytes, with how many
// bytes decoded.
struct Streamed {
    bool ended = false;
    size_t used = 0;
    size_t produced = 0;
};

Streamed decodeByBytes(const unsigned char* reference, size_t referenceSize, const unsigned char* frame,
                       size_t frameSize, unsigned char* out, size_t newBytes) {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    if (context == nullptr) fail("no memory for libzstd");
    Streamed streamed;
    static unsigned char nothing[1];
    ZSTD_outBuffer to{out != nullptr ? out : nothing, newBytes, 0};
    if (!ZSTD_isError(
            ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, static_cast<int>(kDeltaWindowLogMax))) &&
        !ZSTD_isError(ZSTD_DCtx_setParameter(context, ZSTD_d_stableOutBuffer, 1)) &&
        !ZSTD_isError(ZSTD_DCtx_refPrefix(context, reference, referenceSize))) {
        while (streamed.used < frameSize) {
            ZSTD_inBuffer from{frame + streamed.used, 1, 0};
            size_t result = ZSTD_decompressStream(context, &to, &from);
            streamed.used += from.pos;
            if (ZSTD_isError(result) || from.pos == 0) break;
            if (result == 0) {
                streamed.ended = true;
                break;
            }
        }
    }
    streamed.produced = to.pos;
    ZSTD_freeDCtx(context);
    return streamed;
}

void tryDelta(const unsigned char* reference, size_t referenceSize, const unsigned char* frame,
              size_t frameSize, uint64_t newBytes, unsigned pieces) {
    char reason[kDeltaReasonSize] = "";
    size_t headLength = std::min(frameSize, kDeltaHeaderMax);
    bool fits = deltaHeaderFits(frame, headLength, newBytes, reason, sizeof reason);
    if (fits != headerFitsByLayout(frame, headLength, newBytes))
        fail(fits ? "the header check took a header that the layout refuses"
                  : "the header check refused a header that the layout takes");
    if (!fits) {
        if (reason[0] == '\0') fail("a refused header has no reason");
        return;
    }

    // What the frame decodes to by libzstd's two ways, each with the length
    // it takes for the frame. libzstd 1.5.4 parts them on blocks that no
    // encoder writes: a compressed block of no bytes is an empty block to the
    // streaming decoder and damage to the one-shot one, and a run-length
    // block of no bytes the other way round. Where they agree, the decoder
    // must too; where they part, what it takes must be what one of them gave.
    size_t frameBytes = ZSTD_findFrameCompressedSize(frame, frameSize);
    bool atOnce = false;
    Result atOnceBytes(newBytes, false);
    if (!ZSTD_isError(frameBytes))
        atOnce = decodeAtOnce(reference, referenceSize, frame, frameBytes, atOnceBytes.bytes.get(), newBytes);
    Result byBytesBytes(newBytes, false);
    Streamed streamed =
        decodeByBytes(reference, referenceSize, frame, frameSize, byBytesBytes.bytes.get(), newBytes);
    bool byBytes = streamed.ended && streamed.produced == newBytes;
    bool agreed = atOnce && byBytes && streamed.used == frameBytes;

    Result out(newBytes, pieces & 1);
    DeltaDecoderPtr decoder(startDelta(reference, referenceSize, out.bytes.get(), newBytes));
    if (!decoder) fail("no decoder");
    size_t decoded = 0;
    size_t at = 0;
    unsigned state = pieces;
    bool fed = true;
    while (at < frameSize) {
        // Pieces of 0 to 64 bytes, or of the whole rest, as a transfer may hand them on.
        state = state * 1103515245 + 12345;
        size_t piece = (state >> 16) % 8 == 0 ? frameSize - at : (state >> 16) % 65;
        piece = std::min(piece, frameSize - at);
        size_t before = decoded;
        reason[0] = '\0';
        fed = feedDelta(decoder.get(), frame + at, piece, &decoded, reason, sizeof reason);
        if (decoded > newBytes) fail("decoded more than the result's size");
        if (decoded < before) fail("the decoded count went back");
        at += piece;
        if (!fed) break;
    }
    bool finished = fed && finishDelta(decoder.get(), reason, sizeof reason);
    auto sameBytes = [&](const Result& expected) {
        return newBytes == 0 || memcmp(out.bytes.get(), expected.bytes.get(), newBytes) == 0;
    };

    if (!finished) {
        if (reason[0] == '\0') fail("a refusal has no reason");
        if (!agreed) return;
        if (frameBytes == frameSize) fail("refused a sound frame");
        // The one refusal of a sound frame: bytes after its end, once it is whole.
        if (!fed && at <= frameBytes) fail("refused before the frame's end was fed");
        if (decoded != newBytes) fail("refused what follows before the frame was whole");
        if (!sameBytes(atOnceBytes)) fail("the frame decoded to other bytes");
        return;
    }
    if (decoded != newBytes) fail("a finished frame decoded to another size");
    bool asAtOnce = atOnce && frameBytes == frameSize && sameBytes(atOnceBytes);
    bool asByBytes = byBytes && streamed.used == frameSize && sameBytes(byBytesBytes);
    if (!asAtOnce && !asByBytes) fail("took a frame that libzstd does not decode whole to these bytes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    size_t referenceSize = std::min<size_t>(little(data, 2), size - 6);
    unsigned pieces = data[2];
    uint64_t given = little(data + 3, 3) % (kNewBytesMax + 1);
    const unsigned char* reference = data + 6;
    const unsigned char* frame = reference + referenceSize;
    size_t frameSize = size - 6 - referenceSize;
    // The reference in a block of its own size; an empty one, as the
    // updater gives it for an empty old file, sometimes without a block.
    std::unique_ptr<unsigned char[]> ownReference(new unsigned char[referenceSize]);
    if (referenceSize > 0) memcpy(ownReference.get(), reference, referenceSize);
    const unsigned char* referenceBytes = referenceSize == 0 && (pieces & 2) ? nullptr : ownReference.get();
    std::unique_ptr<unsigned char[]> ownFrame(new unsigned char[frameSize]);
    if (frameSize > 0) memcpy(ownFrame.get(), frame, frameSize);

    // The size a manifest gives is most often the frame's own; a size taken
    // from the input tries the header check's refusals.
    tryDelta(referenceBytes, referenceSize, ownFrame.get(), frameSize, given, pieces);
    unsigned long long own = ZSTD_getFrameContentSize(ownFrame.get(), frameSize);
    if (own <= kNewBytesMax && own != given)
        tryDelta(referenceBytes, referenceSize, ownFrame.get(), frameSize, own, pieces);
    return 0;
}
