// Fuzz target for the manifest reader: any bytes, read as a manifest item by
// item, must change the text only where the format says, leave the password
// alone and yield exactly the slices that a plain re-reading finds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kelvo.h"
#include "manifest.h"

namespace {

constexpr int kParts = 5; // name, hash, version, description, signature: the order they stand in

// One item that the reader yielded: a password section, given as the offset
// and length of its name, or an entry given as offsets into the text and
// lengths of its five strings.
struct Event {
    bool prompt = false;
    size_t offset[kParts] = {};
    size_t length[kParts] = {};
};

struct Record {
    const char* text = nullptr;
    size_t size = 0; // bytes of the buffer, its final zero included
    std::vector<Event> events;
    std::vector<std::string> handedOn; // each string as it was when handed on
};

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "manifest reader: %s\n", what);
    abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

// Offset of s in the buffer; fails unless s starts inside it and ends at a zero inside it.
size_t sliceOffset(const Record& record, const char* s) {
    uintptr_t begin = reinterpret_cast<uintptr_t>(record.text);
    uintptr_t at = reinterpret_cast<uintptr_t>(s);
    check(at >= begin && at < begin + record.size, "a string handed on lies outside the text");
    size_t offset = at - begin;
    check(memchr(record.text + offset, '\0', record.size - offset) != nullptr,
          "a string handed on has no zero inside the text");
    return offset;
}

void recordItem(Record& record, const ManifestItem& item) {
    Event event;
    event.prompt = item.kind == ManifestItemKind::PasswordSection;
    const ManifestEntry& entry = item.entry;
    const char* parts[kParts] = {entry.name, entry.hash, entry.version, entry.description, entry.signature};
    for (int i = 0; i < (event.prompt ? 1 : kParts); ++i) {
        event.offset[i] = sliceOffset(record, parts[i]);
        event.length[i] = strlen(parts[i]);
        record.handedOn.emplace_back(parts[i]);
    }
    if (event.prompt)
        for (int i = 1; i < kParts; ++i) check(parts[i] == nullptr, "a password section came with values");
    record.events.push_back(event);
}

// The reading as the format describes it, on an untouched copy of the text:
// every search starts where the last one ended.
std::vector<Event> referenceRead(const std::string& text) {
    static const char* const keys[] = {"hash=", "version=", "description=", "signature="};
    const size_t npos = std::string::npos;
    std::vector<Event> events;
    size_t cursor = 0;
    while (cursor < text.size()) {
        size_t open = text.find('[', cursor);
        if (open == npos) break;
        size_t close = text.find(']', open + 1);
        if (close == npos) break;
        cursor = close + 1;
        if (text.compare(open + 1, close - open - 1, "password") == 0) {
            Event prompt;
            prompt.prompt = true;
            prompt.offset[0] = open + 1;
            prompt.length[0] = close - open - 1;
            events.push_back(prompt);
            continue;
        }
        Event entry;
        entry.offset[0] = open + 1;
        entry.length[0] = close - open - 1;
        for (int k = 0; k < 4; ++k) {
            size_t key = text.find(keys[k], cursor);
            if (key == npos) return events;
            size_t value = key + strlen(keys[k]);
            size_t lineFeed = text.find('\n', value);
            entry.offset[k + 1] = value;
            if (lineFeed == npos) {
                if (k < 3) return events; // only the signature may run to the end
                entry.length[k + 1] = text.size() - value;
                events.push_back(entry);
                return events;
            }
            entry.length[k + 1] = lineFeed - value;
            cursor = lineFeed + 1;
        }
        events.push_back(entry);
    }
    return events;
}

void compareWithReference(const std::vector<Event>& seen, const std::vector<Event>& expected) {
    for (size_t i = 0; i < seen.size() && i < expected.size(); ++i) {
        if (seen[i].prompt != expected[i].prompt) {
            fprintf(stderr, "event %zu: %s where a plain reading finds %s\n", i,
                    seen[i].prompt ? "a prompt" : "an entry",
                    expected[i].prompt ? "a prompt" : "an entry");
            fail("the reader disagrees with a plain reading");
        }
        for (int p = 0; p < (seen[i].prompt ? 1 : kParts); ++p) {
            if (seen[i].offset[p] != expected[i].offset[p] ||
                seen[i].length[p] != expected[i].length[p]) {
                fprintf(stderr, "entry %zu, string %d: offset %zu length %zu, expected %zu and %zu\n",
                        i, p, seen[i].offset[p], seen[i].length[p], expected[i].offset[p],
                        expected[i].length[p]);
                fail("the reader disagrees with a plain reading");
            }
        }
    }
    if (seen.size() != expected.size()) {
        fprintf(stderr, "%zu events, a plain reading finds %zu\n", seen.size(), expected.size());
        fail("the reader disagrees with a plain reading");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A heap block of exactly the text and its zero, so that a read or write
    // one byte beyond is a sanitizer report.
    const size_t bufferSize = size + 1;
    std::unique_ptr<char[]> text(new char[bufferSize]);
    if (size > 0) memcpy(text.get(), data, size);
    text[size] = '\0';
    const std::string original(text.get(), bufferSize);

    passwordGiven = 0;
    password[0] = '\0';
    Record record;
    record.text = text.get();
    record.size = bufferSize;
    ManifestCursor cursor(text.get());
    ManifestItem item{};
    while (nextManifestItem(cursor, item)) recordItem(record, item);
    check(!nextManifestItem(cursor, item), "the reading went on after it had ended");
    if (size == 0) {
        ManifestCursor none(nullptr);
        check(!nextManifestItem(none, item), "an absent text yielded an item");
    }

    // The text: zeros over "]" and line feeds before its first zero, nothing else.
    const size_t end = original.find('\0');
    for (size_t i = 0; i < bufferSize; ++i) {
        if (text[i] == original[i]) continue;
        check(i < end, "the reader wrote beyond the end of the text");
        check(text[i] == '\0', "the reader wrote something other than a zero");
        check(original[i] == ']' || original[i] == '\n',
              "the reader wrote a zero over something other than ']' or a line feed");
    }

    // What was handed on is still there: later writes never reach into it.
    size_t handed = 0;
    for (const Event& event : record.events)
        for (int p = 0; p < (event.prompt ? 1 : kParts); ++p, ++handed)
            check(record.handedOn[handed] == text.get() + event.offset[p],
                  "a string changed after it was handed on");

    // Only answering a password section sets the password, and the reader answers none.
    check(passwordGiven == 0 && password[0] == '\0', "the reader changed the password");

    compareWithReference(record.events, referenceRead(original.substr(0, end)));
    return 0;
}
