// Fuzz target for the manifest reader: any bytes, read as a manifest with hooks
// that record what the reader hands on, must change the text only where the
// format says and hand on exactly the slices that a plain re-reading finds.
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

const char kFuzzPassword[] = "fuzz password";
constexpr int kParts = 5; // name, hash, version, description, signature: the order they stand in

// One thing the reader did: a prompt, or an entry given as offsets into the
// text and lengths of its five strings.
struct Event {
    bool prompt = false;
    size_t offset[kParts] = {};
    size_t length[kParts] = {};
};

struct Record {
    const char* text = nullptr;
    size_t size = 0; // bytes of the buffer, its final zero included
    std::vector<Event> events;
    std::vector<std::string> handedOn; // each entry string as it was when handed on
    size_t entries = 0;
    size_t reportEnds = 0;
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

void recordEntry(const ManifestEntry& entry, void* context) {
    Record& record = *static_cast<Record*>(context);
    check(record.reportEnds == record.entries, "an entry came before the last one's report ended");
    const char* parts[kParts] = {entry.name, entry.hash, entry.version, entry.description,
                                 entry.signature};
    Event event;
    for (int i = 0; i < kParts; ++i) {
        event.offset[i] = sliceOffset(record, parts[i]);
        event.length[i] = strlen(parts[i]);
        record.handedOn.emplace_back(parts[i]);
    }
    record.events.push_back(event);
    ++record.entries;
}

void recordPrompt(void* context) {
    Record& record = *static_cast<Record*>(context);
    check(passwordGiven == 1, "the prompt came before the password was marked as given");
    snprintf(password, sizeof password, "%s", kFuzzPassword);
    Event event;
    event.prompt = true;
    record.events.push_back(event);
}

void recordReportEnd(void* context) {
    Record& record = *static_cast<Record*>(context);
    ++record.reportEnds;
    check(record.reportEnds == record.entries, "a report ended without an entry before it");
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
        for (int p = 0; p < kParts && !seen[i].prompt; ++p) {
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
    ManifestHooks hooks{recordEntry, recordPrompt, recordReportEnd, &record};
    readManifestWith(text.get(), hooks);
    if (size == 0) readManifestWith(nullptr, hooks);

    check(record.reportEnds == record.entries, "the last entry's report did not end");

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
    for (const Event& event : record.events) {
        if (event.prompt) continue;
        for (int p = 0; p < kParts; ++p, ++handed)
            check(record.handedOn[handed] == text.get() + event.offset[p],
                  "a string changed after it was handed on");
    }

    bool prompted = false;
    for (const Event& event : record.events) prompted = prompted || event.prompt;
    check(passwordGiven == (prompted ? 1 : 0), "passwordGiven does not match the prompts");
    check(strcmp(password, prompted ? kFuzzPassword : "") == 0, "the password was changed outside a prompt");

    compareWithReference(record.events, referenceRead(original.substr(0, end)));
    return 0;
}
