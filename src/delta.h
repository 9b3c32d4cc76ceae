// Delta releases: one zstd frame that decodes, with the content of an earlier
// release as its reference prefix, to a release's content. The updater and
// kelvo-publish's check decode them with the same limits, here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// The largest window a delta may ask for: 1 GiB, which covers every file
// that a delta is made for. The decoder writes into a buffer that holds the
// whole result, so the window costs no memory of its own; the bound keeps a
// frame from asking for what no publisher makes.
constexpr unsigned kDeltaWindowLogMax = 30;
// The most bytes of a frame's start that its header can take.
constexpr size_t kDeltaHeaderMax = 18;
// Room for a reason why a delta is not taken.
constexpr size_t kDeltaReasonSize = 160;

// Why the frame whose first bytes are head[0..length) cannot be the delta to
// a release of newBytes bytes: written to reason, and false. It must be a
// zstd frame (not a skippable one) whose header gives exactly newBytes as its
// content size, sets the checksum flag and keeps its window within the bound.
bool deltaHeaderFits(const unsigned char* head, size_t length, uint64_t newBytes, char* reason,
                     size_t reasonSize);

struct DeltaDecoder;
struct DeltaDecoderFree {
    void operator()(DeltaDecoder* decoder) const;
};
using DeltaDecoderPtr = std::unique_ptr<DeltaDecoder, DeltaDecoderFree>;

// A decoder of one frame with reference (referenceSize bytes; null for none)
// as its prefix, into out, which holds exactly newBytes. Both buffers must
// stay in place until the decoder is freed. Null when libzstd has no memory.
DeltaDecoderPtr startDelta(const unsigned char* reference, size_t referenceSize, unsigned char* out,
                           size_t newBytes);

// Decodes the next length bytes of the frame. out[0..*decoded) is complete
// afterwards. False with reason set when the frame is damaged, decodes to
// more or fewer than newBytes, fails its checksum, or is followed by more data.
bool feedDelta(DeltaDecoder* decoder, const unsigned char* data, size_t length, size_t* decoded, char* reason,
               size_t reasonSize);

// After the last byte: true when the frame ended there, its checksum
// verified; false with reason set when it is cut short.
bool finishDelta(DeltaDecoder* decoder, char* reason, size_t reasonSize);
