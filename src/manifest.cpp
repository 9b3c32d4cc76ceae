// The manifest reader.
//
// The manifest is an INI-like text of sections. A file section reads
//
//   [name]
//   hash=<40 hex digits: SHA-1 of the decompressed release>
//   version=<text>
//   description=<text>
//   signature=<hex digits: RSA/SHA-1 signature of the decompressed release>
//
// and the header [password] alone asks for the password that later downloads
// send. The reader is a cursor that only moves forward: it looks for "[",
// then "]", then each key in the fixed order hash, version, description,
// signature, each search starting where the last one ended. So a key may
// stand anywhere after the header (even beyond later headers, which are then
// passed over and lost), text between sections is skipped, and the first
// search that finds nothing ends the reading without a word. Values run to
// the next line feed and keep a carriage return before it. The reader writes
// a zero over each header's "]" and each value's line feed and copies
// nothing: the items it yields are slices of the text.
//
// Five kinds of line stand where that reading passes over free text, so an
// updater that does not know them reads such a manifest as it reads any other:
//
//   objects=by-hash                        before the first header
//   serial=<N>                             before the first header
//   delta=zstd <OLD> <DELTA_BYTES> <NEW_BYTES>
//   sha256=<SHA-256 of the content>
//   size=<RELEASE_BYTES> <CONTENT_BYTES>
//                                          after a section's signature line,
//                                          before the next header
//
// OLD is the lower-case hex SHA-1 of an earlier release, the SHA-256 lower-
// case hex too, N and the sizes decimal (up to 19 digits). A line that begins
// "serial=" and is not one such number, or a second serial line, makes the
// serial malformed: a manifest must not leave its reader to choose which of
// two numbers it meant. None holds "[" or a key. They are read in place, without writing into
// the text, and may end in CR LF like every line.
#include "manifest.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "digest.h"
#include "numbers.h"

namespace {

// Cuts the value that starts at value at its line feed; returns the position
// after the line feed, or null when the text ends first.
char* cutValue(char* value) {
    char* lineFeed = strchr(value, '\n');
    if (lineFeed == nullptr) return nullptr;
    *lineFeed = '\0';
    return lineFeed + 1;
}

// Finds key from cursor; returns where its value begins, or null.
char* findValue(char* cursor, const char* key) {
    char* found = strstr(cursor, key);
    return found ? found + strlen(key) : nullptr;
}

} // namespace

bool nextManifestItem(ManifestCursor& cursor, ManifestItem& item) {
    char* at = cursor.next;
    cursor.next = nullptr; // until an item is complete, whatever stops the search ends the reading
    if (at == nullptr || *at == '\0') return false;
    char* open = strchr(at, '[');
    if (open == nullptr) return false;
    char* name = open + 1;
    char* close = strchr(name, ']');
    if (close == nullptr) return false;
    *close = '\0';
    at = close + 1;

    ManifestEntry entry{name, nullptr, nullptr, nullptr, nullptr};
    if (strcmp(name, "password") == 0) {
        item = ManifestItem{ManifestItemKind::PasswordSection, entry};
        cursor.next = at; // the rest of the section is not looked at
        return true;
    }
    const char* keys[] = {"hash=", "version=", "description="};
    const char** values[] = {&entry.hash, &entry.version, &entry.description};
    for (int i = 0; i < 3; ++i) {
        char* value = findValue(at, keys[i]);
        if (value == nullptr) return false;
        at = cutValue(value);
        if (at == nullptr) return false; // a value without its line feed: not handed on
        *values[i] = value;
    }
    char* signature = findValue(at, "signature=");
    if (signature == nullptr) return false;
    entry.signature = signature;
    item = ManifestItem{ManifestItemKind::FileEntry, entry};
    // Null when the signature runs to the end of the text: this entry is the last.
    cursor.next = cutValue(signature);
    if (cursor.next != nullptr) {
        // Up to the header that the next search finds.
        const char* header = strchr(cursor.next, '[');
        item.moreLines = cursor.next;
        item.moreEnd = header != nullptr ? header : cursor.next + strlen(cursor.next);
    }
    return true;
}

namespace {

// The line that starts at at, before end: its length without the line
// feed and a carriage return before it, and where the next line starts.
size_t lineAt(const char* at, const char* end, const char*& next) {
    const char* lineFeed = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(end - at)));
    const char* lineEnd = lineFeed != nullptr ? lineFeed : end;
    next = lineFeed != nullptr ? lineFeed + 1 : end;
    if (lineEnd > at && lineEnd[-1] == '\r') --lineEnd;
    return static_cast<size_t>(lineEnd - at);
}

// The next line from at before end, without its line end, as line..lineEnd;
// at moves past it. False at end.
bool nextLine(const char*& at, const char* end, const char*& line, const char*& lineEnd) {
    if (at == nullptr || at >= end) return false;
    const char* next;
    size_t length = lineAt(at, end, next);
    line = at;
    lineEnd = at + length;
    at = next;
    return true;
}

} // namespace

bool readDecimalField(const char*& at, const char* end, uint64_t& value) {
    const char* start = at;
    at = std::find_if(at, end, [](char c) { return c < '0' || c > '9'; });
    // 19 digits always fit in 64 bits, leading zeros and all.
    return at - start <= 19 && readDecimal(std::string_view(start, static_cast<size_t>(at - start)), UINT64_MAX, value);
}

ManifestHead readManifestHead(const char* text) {
    ManifestHead head;
    if (text == nullptr) return head;
    const char* end = text + strcspn(text, "[");
    static const char kObjects[] = "objects=by-hash";
    static const char kSerial[] = "serial=";
    const size_t serialPrefix = strlen(kSerial);
    for (const char* at = text; at < end;) {
        const char* next;
        size_t length = lineAt(at, end, next);
        // A line cut by the header is not a line before it.
        bool whole = next < end || (next == end && end > text && end[-1] == '\n');
        if (whole && length == strlen(kObjects) && memcmp(at, kObjects, length) == 0) head.objectsByHash = true;
        if (whole && length >= serialPrefix && memcmp(at, kSerial, serialPrefix) == 0) {
            const char* digits = at + serialPrefix;
            const char* lineEnd = at + length;
            uint64_t value = 0;
            bool number = readDecimalField(digits, lineEnd, value) && digits == lineEnd;
            head.serialLine = number && head.serialLine == SerialLine::Absent ? SerialLine::Read : SerialLine::Malformed;
            head.serial = head.serialLine == SerialLine::Read ? value : 0;
        }
        at = next;
    }
    return head;
}

bool nextDeltaLine(const char*& at, const char* end, DeltaLine& line) {
    static const char kDelta[] = "delta=zstd ";
    const size_t prefix = strlen(kDelta);
    const char* field;
    const char* fieldEnd;
    while (nextLine(at, end, field, fieldEnd)) {
        size_t length = static_cast<size_t>(fieldEnd - field);
        if (length < prefix + kHexDigestLength || memcmp(field, kDelta, prefix) != 0) continue;
        field += prefix;
        if (!isLowerHexRun(field, kHexDigestLength) || field + kHexDigestLength == fieldEnd ||
            field[kHexDigestLength] != ' ')
            continue;
        DeltaLine found{};
        memcpy(found.oldHash, field, kHexDigestLength);
        found.oldHash[kHexDigestLength] = '\0';
        field += kHexDigestLength + 1;
        if (!readDecimalField(field, fieldEnd, found.deltaBytes) || field == fieldEnd || *field++ != ' ') continue;
        if (!readDecimalField(field, fieldEnd, found.newBytes) || field != fieldEnd) continue;
        line = found;
        return true;
    }
    return false;
}

ReleaseBinding readReleaseBinding(const char* at, const char* end) {
    static const char kSha256[] = "sha256=";
    static const char kSize[] = "size=";
    ReleaseBinding binding;
    const char* field;
    const char* fieldEnd;
    while (nextLine(at, end, field, fieldEnd)) {
        size_t length = static_cast<size_t>(fieldEnd - field);
        if (length >= strlen(kSha256) && memcmp(field, kSha256, strlen(kSha256)) == 0) {
            field += strlen(kSha256);
            bool hex = static_cast<size_t>(fieldEnd - field) == kHexSha256Length &&
                       isLowerHexRun(field, kHexSha256Length);
            bool first = binding.sha256 == LineFound::Missing;
            binding.sha256 = first && hex ? LineFound::Read : LineFound::Malformed;
            if (binding.sha256 == LineFound::Read) {
                memcpy(binding.sha256Hex, field, kHexSha256Length);
                binding.sha256Hex[kHexSha256Length] = '\0';
            }
        } else if (length >= strlen(kSize) && memcmp(field, kSize, strlen(kSize)) == 0) {
            field += strlen(kSize);
            uint64_t release = 0;
            uint64_t content = 0;
            bool read = readDecimalField(field, fieldEnd, release) && field != fieldEnd && *field++ == ' ' &&
                        readDecimalField(field, fieldEnd, content) && field == fieldEnd && release > 0 &&
                        release <= static_cast<uint64_t>(INT64_MAX) &&
                        content <= static_cast<uint64_t>(INT64_MAX);
            bool first = binding.size == LineFound::Missing;
            binding.size = first && read ? LineFound::Read : LineFound::Malformed;
            binding.releaseBytes = binding.size == LineFound::Read ? release : 0;
            binding.contentBytes = binding.size == LineFound::Read ? content : 0;
        }
    }
    return binding;
}
