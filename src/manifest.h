// The update manifest reader: a cursor that moves forward over the manifest
// text and yields what it finds there one item at a time, a file entry or a
// password section, and the readers of the lines that older updaters pass
// over. What a password section asks for is password.h's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelvo.h"

enum class ManifestItemKind { FileEntry, PasswordSection };

// One item of the manifest. For a file entry all five strings are set; for a
// password section only the name, the header's "password". Slices of the text.
// A file entry's lines after its signature line, up to the next header, lie
// between moreLines and moreEnd (empty when the signature ends the text):
// where a section lists its deltas.
struct ManifestItem {
    ManifestItemKind kind;
    ManifestEntry entry;
    const char* moreLines = nullptr;
    const char* moreEnd = nullptr;
};

// What the lines before a manifest's first section say. Each is free text to
// an updater that does not know it, which passes over it.
// "serial=N" numbers the manifests that a publisher signs: a changed manifest
// gets a higher one, so that the signed build can refuse an older manifest
// even when both carry the same expiry.
enum class SerialLine { Absent, Read, Malformed };
struct ManifestHead {
    bool objectsByHash = false; // "objects=by-hash": the server keeps by-hash/ beside the releases
    SerialLine serialLine = SerialLine::Absent;
    uint64_t serial = 0; // set when serialLine is Read
};

// A decimal number of up to 19 digits from at, before end, which moves past
// its digits; false when there is none or a 20th digit follows. The reader of
// the manifest's numbers and of the state file's serial.
bool readDecimalField(const char*& at, const char* end, uint64_t& value);

// Reads the lines of text before its first "[", without changing the text.
// Call it before the first nextManifestItem.
ManifestHead readManifestHead(const char* text);

// One "delta=zstd OLD DELTA_BYTES NEW_BYTES" line of a file section: the
// object by-hash/OLD-NEW.zst is deltaBytes long and decodes, with the content
// whose SHA-1 is OLD as its reference, to newBytes bytes.
constexpr size_t kHexDigestLength = 40;
struct DeltaLine {
    char oldHash[kHexDigestLength + 1]; // lower-case hex, zero-terminated
    uint64_t deltaBytes;
    uint64_t newBytes;
};

// The next well-formed delta line at or after at and before end, lines of a
// section as ManifestItem gives them; at moves past it. Lines that are not
// delta lines, or not well-formed ones, are passed over as an updater without
// deltas passes over them. The text is only read.
bool nextDeltaLine(const char*& at, const char* end, DeltaLine& line);

// What a file section's lines after its signature say of the release beyond
// its SHA-1, which the signed build requires:
//
//   sha256=<64 lower-case hex digits: SHA-256 of the release's content>
//   size=<RELEASE_BYTES> <CONTENT_BYTES>
//
// the compressed release's length (never 0: a gzip release has a header)
// and its content's, decimal, each at most INT64_MAX. A line that starts
// with the key but does not read so, or a second line of the key, makes
// that key Malformed: which of two lines would be meant is not known.
constexpr size_t kHexSha256Length = 64;
enum class LineFound { Missing, Malformed, Read };
struct ReleaseBinding {
    LineFound sha256 = LineFound::Missing;
    char sha256Hex[kHexSha256Length + 1] = {}; // lower-case hex, zero-terminated, when Read
    LineFound size = LineFound::Missing;
    uint64_t releaseBytes = 0; // when size is Read
    uint64_t contentBytes = 0;
};

// Reads the sha256= and size= lines among the lines of a section from at
// to end, as ManifestItem gives them; the text is only read.
ReleaseBinding readReleaseBinding(const char* at, const char* end);

// Where the reading of one manifest text stands.
struct ManifestCursor {
    // text: mutable, zero-terminated, or null for no text at all.
    explicit ManifestCursor(char* text) : next(text) {}
    char* next; // where the next search begins; null once the reading has ended
};

// Reads the next item into item and moves the cursor past it. False once the
// reading has ended, for good: at the end of the text, or without a word at
// the first thing that cannot be read. The text is changed in place as the
// reading goes, and the strings of an item handed on are not touched again.
bool nextManifestItem(ManifestCursor& cursor, ManifestItem& item);
