// Fuzz target for the manifest reader: any bytes, read as a manifest item by
// item, must change the text only where the format says, leave the password
// alone and yield exactly the slices that a plain re-reading finds; the head
// (its objects and serial lines), the delta lines and the digest and size
// lines are read without a write, as a plain parse reads them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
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
    // Each file entry's lines after its signature, as they were when handed on, and what
    // nextDeltaLine made of them.
    std::vector<std::pair<size_t, std::string>> moreLines;
    std::vector<std::string> deltas;
    std::vector<std::string> bindings; // what readReleaseBinding made of each entry's lines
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

std::string foundText(LineFound found) {
    return found == LineFound::Missing ? "missing" : found == LineFound::Malformed ? "malformed" : "read";
}

std::string bindingText(const ReleaseBinding& binding) {
    std::string text = "sha256 " + foundText(binding.sha256);
    if (binding.sha256 == LineFound::Read) text += std::string(" ") + binding.sha256Hex;
    text += ", size " + foundText(binding.size);
    if (binding.size == LineFound::Read)
        text += " " + std::to_string(binding.releaseBytes) + " " + std::to_string(binding.contentBytes);
    return text;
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
    if (event.prompt) {
        check(item.moreLines == nullptr && item.moreEnd == nullptr, "a password section came with lines");
        return;
    }
    if (item.moreLines == nullptr) {
        check(item.moreEnd == nullptr, "an end of lines without their start");
        return;
    }
    size_t from = sliceOffset(record, item.moreLines);
    check(item.moreEnd >= item.moreLines && item.moreEnd < record.text + record.size, "the lines run out of the text");
    std::string lines(item.moreLines, item.moreEnd);
    check(lines.find('[') == std::string::npos && lines.find('\0') == std::string::npos,
          "the lines after a signature run past the next header");
    record.moreLines.emplace_back(from, lines);
    DeltaLine delta;
    for (const char* at = item.moreLines; nextDeltaLine(at, item.moreEnd, delta);) {
        check(at > item.moreLines && at <= item.moreEnd, "the delta reader did not move within the lines");
        record.deltas.push_back(std::string(delta.oldHash) + " " + std::to_string(delta.deltaBytes) + " " +
                                std::to_string(delta.newBytes));
    }
    record.bindings.push_back(bindingText(readReleaseBinding(item.moreLines, item.moreEnd)));
}

// The lines of text, each without its line feed and a carriage return before it.
std::vector<std::string> referenceLines(const std::string& lines) {
    std::vector<std::string> split;
    size_t start = 0;
    while (start < lines.size()) {
        size_t lineFeed = lines.find('\n', start);
        std::string line = lines.substr(start, lineFeed == std::string::npos ? std::string::npos : lineFeed - start);
        start = lineFeed == std::string::npos ? lines.size() : lineFeed + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        split.push_back(line);
    }
    return split;
}

// The delta lines of lines, parsed plainly: "delta=zstd", 40 lower-case hex
// digits and two numbers of 1 to 19 digits, one blank between, a CR before
// the line feed allowed.
void referenceDeltas(const std::string& lines, std::vector<std::string>& found) {
    for (const std::string& line : referenceLines(lines)) {
        const std::string prefix = "delta=zstd ";
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        std::string rest = line.substr(prefix.size());
        size_t blank = rest.find(' ');
        if (blank != 40 || rest.find_first_not_of("0123456789abcdef") != 40) continue;
        std::string hash = rest.substr(0, 40);
        rest = rest.substr(41);
        blank = rest.find(' ');
        if (blank == std::string::npos) continue;
        std::string first = rest.substr(0, blank);
        std::string second = rest.substr(blank + 1);
        auto number = [](const std::string& digits) {
            return !digits.empty() && digits.size() <= 19 && digits.find_first_not_of("0123456789") == std::string::npos;
        };
        if (!number(first) || !number(second)) continue;
        found.push_back(hash + " " + std::to_string(std::stoull(first)) + " " + std::to_string(std::stoull(second)));
    }
}

// The sha256= and size= lines of lines, parsed plainly: 64 lower-case hex
// digits; two numbers of 1 to 19 digits, one blank between, the first above
// 0 and both at most INT64_MAX; a second line of a key spoils it.
std::string referenceBinding(const std::string& lines) {
    ReleaseBinding binding;
    for (const std::string& line : referenceLines(lines)) {
        if (line.compare(0, 7, "sha256=") == 0) {
            std::string hex = line.substr(7);
            bool good = hex.size() == 64 && hex.find_first_not_of("0123456789abcdef") == std::string::npos;
            binding.sha256 =
                binding.sha256 == LineFound::Missing && good ? LineFound::Read : LineFound::Malformed;
            if (binding.sha256 == LineFound::Read) memcpy(binding.sha256Hex, hex.c_str(), 65);
        } else if (line.compare(0, 5, "size=") == 0) {
            std::string rest = line.substr(5);
            size_t blank = rest.find(' ');
            std::string first = blank == std::string::npos ? rest : rest.substr(0, blank);
            std::string second = blank == std::string::npos ? "" : rest.substr(blank + 1);
            auto number = [](const std::string& digits) {
                return !digits.empty() && digits.size() <= 19 &&
                       digits.find_first_not_of("0123456789") == std::string::npos &&
                       std::stoull(digits) <= static_cast<unsigned long long>(INT64_MAX);
            };
            bool good =
                blank != std::string::npos && number(first) && number(second) && std::stoull(first) > 0;
            binding.size =
                binding.size == LineFound::Missing && good ? LineFound::Read : LineFound::Malformed;
            binding.releaseBytes = good ? std::stoull(first) : 0;
            binding.contentBytes = good ? std::stoull(second) : 0;
        }
    }
    if (binding.size != LineFound::Read) binding.releaseBytes = binding.contentBytes = 0;
    return bindingText(binding);
}

// What the whole lines of the text before its first "[" say: whether one is
// "objects=by-hash", and the serial of the one "serial=" line of 1 to 19 digits.
ManifestHead referenceHead(const std::string& text) {
    ManifestHead found;
    std::string head = text.substr(0, text.find('['));
    int serialLines = 0;
    bool serialGood = false;
    size_t start = 0;
    while (start < head.size()) {
        size_t lineFeed = head.find('\n', start);
        if (lineFeed == std::string::npos) break; // cut by the header, or the text's end
        std::string line = head.substr(start, lineFeed - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "objects=by-hash") found.objectsByHash = true;
        if (line.compare(0, 7, "serial=") == 0) {
            std::string digits = line.substr(7);
            serialGood = !digits.empty() && digits.size() <= 19 &&
                         digits.find_first_not_of("0123456789") == std::string::npos;
            if (serialGood) found.serial = strtoull(digits.c_str(), nullptr, 10);
            ++serialLines;
        }
        start = lineFeed + 1;
    }
    found.serialLine = serialLines == 0                 ? SerialLine::Absent
                       : serialLines == 1 && serialGood ? SerialLine::Read
                                                        : SerialLine::Malformed;
    if (found.serialLine != SerialLine::Read) found.serial = 0;
    return found;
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
    const ManifestHead head = readManifestHead(text.get());
    check(memcmp(text.get(), original.data(), bufferSize) == 0, "reading the head changed the text");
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

    const ManifestHead expectedHead = referenceHead(original.substr(0, end));
    check(head.objectsByHash == expectedHead.objectsByHash && head.serialLine == expectedHead.serialLine &&
              head.serial == expectedHead.serial,
          "the head's reading disagrees with a plain reading");
    std::vector<std::string> deltas;
    std::vector<std::string> bindings;
    for (const auto& lines : record.moreLines) {
        check(original.compare(lines.first, lines.second.size(), lines.second) == 0 &&
                  memcmp(text.get() + lines.first, lines.second.data(), lines.second.size()) == 0,
              "the lines after a signature were written into");
        referenceDeltas(lines.second, deltas);
        bindings.push_back(referenceBinding(lines.second));
    }
    check(deltas == record.deltas, "the delta lines' reading disagrees with a plain reading");
    check(bindings == record.bindings, "the digest and size lines' reading disagrees with a plain reading");
    return 0;
}
