// Decoding of delta releases with libzstd. The frame's own header and
// checksum are libzstd's to read and check; what it cannot know is what the
// manifest says the result must be (its size) and where the input ends.
#include "delta.h"

#include <cstdio>

#define ZSTD_STATIC_LINKING_ONLY // the frame header's fields and the stable output buffer
#include <zstd.h>
#include <zstd_errors.h>

struct DeltaDecoder {
    ZSTD_DCtx* context = nullptr;
    ZSTD_outBuffer out{};
    bool ended = false; // the frame has been decoded whole
};

void DeltaDecoderFree::operator()(DeltaDecoder* decoder) const {
    ZSTD_freeDCtx(decoder->context); // takes null
    delete decoder;
}

bool deltaHeaderFits(const unsigned char* head, size_t length, uint64_t newBytes, char* reason,
                     size_t reasonSize) {
    ZSTD_frameHeader header;
    size_t result = ZSTD_getFrameHeader(&header, head, length);
    if (ZSTD_isError(result) || result != 0) {
        snprintf(reason, reasonSize, "it does not start with a zstd frame header");
        return false;
    }
    if (header.frameType != ZSTD_frame) {
        snprintf(reason, reasonSize, "it is a skippable frame, not a delta");
        return false;
    }
    if (header.frameContentSize != newBytes) {
        if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN)
            snprintf(reason, reasonSize, "its frame header gives no size, not %llu bytes",
                     static_cast<unsigned long long>(newBytes));
        else
            snprintf(reason, reasonSize, "its frame header gives %llu bytes, not %llu",
                     static_cast<unsigned long long>(header.frameContentSize),
                     static_cast<unsigned long long>(newBytes));
        return false;
    }
    if (header.checksumFlag == 0) {
        snprintf(reason, reasonSize, "its frame carries no checksum");
        return false;
    }
    if (header.windowSize > (1ULL << kDeltaWindowLogMax)) {
        snprintf(reason, reasonSize, "its window of %llu bytes is beyond %llu",
                 static_cast<unsigned long long>(header.windowSize), 1ULL << kDeltaWindowLogMax);
        return false;
    }
    return true;
}

DeltaDecoderPtr startDelta(const unsigned char* reference, size_t referenceSize, unsigned char* out,
                           size_t newBytes) {
    DeltaDecoderPtr decoder(new DeltaDecoder);
    decoder->context = ZSTD_createDCtx();
    if (decoder->context == nullptr) return nullptr;
    ZSTD_DCtx* context = decoder->context;
    // The whole result has its place in out, so libzstd keeps no window of
    // its own: the memory a delta takes does not grow with the file.
    if (ZSTD_isError(ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, static_cast<int>(kDeltaWindowLogMax))) ||
        ZSTD_isError(ZSTD_DCtx_setParameter(context, ZSTD_d_stableOutBuffer, 1)) ||
        (referenceSize > 0 && ZSTD_isError(ZSTD_DCtx_refPrefix(context, reference, referenceSize))))
        return nullptr;
    // An empty result still needs a place that stays the same between calls.
    static unsigned char nothing[1];
    decoder->out = ZSTD_outBuffer{out != nullptr ? out : nothing, newBytes, 0};
    return decoder;
}

bool feedDelta(DeltaDecoder* decoder, const unsigned char* data, size_t length, size_t* decoded, char* reason,
               size_t reasonSize) {
    ZSTD_inBuffer in{data, length, 0};
    // A frame is done only once libzstd says so; input left then is not part of it.
    while (!decoder->ended && in.pos < in.size) {
        size_t result = ZSTD_decompressStream(decoder->context, &decoder->out, &in);
        if (ZSTD_isError(result)) {
            *decoded = decoder->out.pos;
            switch (ZSTD_getErrorCode(result)) {
            case ZSTD_error_dstSize_tooSmall:
                snprintf(reason, reasonSize, "it decodes to more than %zu bytes", decoder->out.size);
                break;
            case ZSTD_error_checksum_wrong:
                snprintf(reason, reasonSize, "its checksum does not match what it decodes to");
                break;
            default:
                snprintf(reason, reasonSize, "it does not decode (%s)", ZSTD_getErrorName(result));
                break;
            }
            return false;
        }
        if (result == 0) {
            // libzstd holds a frame to its header's content size only when
            // its last block has data or the frame came in one piece: one
            // that ends in an empty block after pieces of input ends whole
            // however many bytes it gave.
            if (decoder->out.pos != decoder->out.size) {
                *decoded = decoder->out.pos;
                snprintf(reason, reasonSize, "it decodes to %zu bytes, not %zu", decoder->out.pos,
                         decoder->out.size);
                return false;
            }
            decoder->ended = true;
        }
    }
    *decoded = decoder->out.pos;
    if (in.pos < in.size) {
        snprintf(reason, reasonSize, "data follows its frame");
        return false;
    }
    return true;
}

bool finishDelta(DeltaDecoder* decoder, char* reason, size_t reasonSize) {
    if (decoder->ended) return true;
    snprintf(reason, reasonSize, "it ends before its frame does");
    return false;
}
