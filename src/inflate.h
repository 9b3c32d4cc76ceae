// Decompression of a downloaded release. A release is read as zlib's gzread
// reads a file: gzip members one after another, bytes after the last member
// that do not start a new one ignored, and a file that does not start as gzip
// copied as it is. Two decoders give that reading: zlib's own, and ISA-L's
// faster inflate, each doing a member's framing itself. A member that the
// input ends inside is a cut, with either decoder.
#pragma once

#include <memory>

enum class InflateBackend { Zlib, Isal };

// The decoder that the program uses; ISA-L's wherever the build has it.
extern const InflateBackend kDefaultInflateBackend;
// Whether this build holds ISA-L's decoder at all.
bool inflateBackendBuilt(InflateBackend backend);

struct Inflater;
struct InflaterCloser {
    void operator()(Inflater* inflater) const;
};
using InflaterPtr = std::unique_ptr<Inflater, InflaterCloser>;

// Starts reading the gzip file at the descriptor's current position; the
// reader owns the descriptor from here on, also when it cannot be made
// (then null is returned and fd is closed).
InflaterPtr openInflater(int fd, InflateBackend backend = kDefaultInflateBackend);

// Up to length decompressed bytes, as gzread gives them: a positive count, 0
// at the end, or -1 once the file is found damaged or cannot be read. A file
// cut short ends with 0 and shows only when the reader is closed.
int readInflated(Inflater* inflater, unsigned char* buffer, unsigned length);

// Whether the file, as far as it has been read, starts as gzip (and so is
// not copied as it is).
bool inflatedGzip(const Inflater* inflater);

// Why the file was found damaged, cut short or unreadable, in zlib's words
// where they fit; null while nothing is wrong.
const char* inflateFault(const Inflater* inflater);

// Closes the reader and its descriptor: true when all that was read of the
// file was whole and sound, as gzclose returning Z_OK.
bool closeInflater(InflaterPtr inflater);
