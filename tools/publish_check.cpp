// kelvo-publish check: reads a published folder as the updater will, in three
// steps. It collects the manifest twice, as its lines show it and as the
// updater's own reader reads it; judges each section by comparing the two, so
// that a section that the reader would merge into another, lose or misread is
// caught, and by decompressing, hashing and checking the signature of every
// entry's release (its sha256= and size= lines among them), and the
// manifest's own signature, update.ini.sig; and then
// prints what it found. In a manifest that says objects=by-hash, each
// release's by-hash/ object is compared with NAME.gz and each listed delta is
// decoded, with the updater's decoder, against its base from --history. A
// name that the release address carries percent-encoded is a warning, not a
// problem: updaters from before the encoding may not reach its release; so is
// a delta that was not decoded for want of --history.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>

#include "delta.h"
#include "manifest.h"
#include "publish.h"

namespace {

const char* const kKeys[] = {"hash=", "version=", "description=", "signature="};
constexpr int kKeyCount = 4;

// One entry as the reader hands it on, with where its strings lie in the text.
struct ReadEntry {
    size_t nameAt;
    std::string name;
    std::string values[kKeyCount]; // in the order of kKeys
    size_t valueAt[kKeyCount];
    size_t endAt; // just past the signature value
    std::vector<DeltaLine> deltas; // its delta lines as the reader reads them
    std::vector<size_t> deltaAt;   // where each of those lines starts
    ReleaseBinding binding;        // its sha256= and size= lines as the reader reads them
};

// A line that begins with "[", and the text up to the next such line.
struct Section {
    size_t at;           // offset of the "["
    size_t closeAt;      // offset of the first "]" on the line, or npos
    std::string name;    // as the line shows it
    int line;            // 1-based
    std::vector<std::string> body; // the lines below the header
    std::vector<size_t> bodyAt;
};

class LineIndex {
public:
    explicit LineIndex(const std::string& text) {
        starts_.push_back(0);
        for (size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') starts_.push_back(i + 1);
    }
    int lineOf(size_t offset) const {
        return static_cast<int>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin());
    }

private:
    std::vector<size_t> starts_;
};

ReadEntry readEntry(const ManifestEntry& entry, const char* base) {
    ReadEntry read;
    read.nameAt = static_cast<size_t>(entry.name - base);
    read.name = entry.name;
    const char* values[kKeyCount] = {entry.hash, entry.version, entry.description, entry.signature};
    for (int i = 0; i < kKeyCount; ++i) {
        read.values[i] = values[i];
        read.valueAt[i] = static_cast<size_t>(values[i] - base);
    }
    read.endAt = read.valueAt[3] + read.values[3].size();
    return read;
}

std::vector<Section> sectionsOf(const std::string& text) {
    std::vector<Section> sections;
    int lineNumber = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        ++lineNumber;
        if (text[start] == '[') {
            Section section;
            section.at = start;
            size_t close = text.find(']', start);
            section.closeAt = close < end ? close : std::string::npos;
            section.name = text.substr(start + 1, (close < end ? close : end) - start - 1);
            section.line = lineNumber;
            sections.push_back(section);
        } else if (!sections.empty()) {
            sections.back().body.push_back(text.substr(start, end - start));
            sections.back().bodyAt.push_back(start);
        }
        start = end + 1;
    }
    return sections;
}

// What is wrong with the section's own lines: its four keys, once each, in
// the reader's order, each at the start of a line.
void checkOwnLines(const Section& section, std::string own[kKeyCount], std::vector<std::string>& problems) {
    int found[kKeyCount] = {0, 0, 0, 0};
    int last = -1;
    bool ordered = true;
    for (const std::string& line : section.body) {
        for (int k = 0; k < kKeyCount; ++k) {
            if (line.compare(0, strlen(kKeys[k]), kKeys[k]) != 0) continue;
            if (found[k]++ == 0) own[k] = line.substr(strlen(kKeys[k]));
            if (k < last) ordered = false;
            last = k;
        }
    }
    for (int k = 0; k < kKeyCount; ++k) {
        if (found[k] == 0) problems.push_back(std::string("it has no ") + kKeys[k] + " line");
        if (found[k] > 1) problems.push_back(std::string("it has more than one ") + kKeys[k] + " line");
    }
    if (!ordered) problems.push_back("its keys are not in the order hash, version, description, signature");
}

// Checks the entry's sha256= and size= lines against its release: NAME.gz
// of gzBytes, whose content is facts. Without them the release is still
// fetched by updaters that do not require them, so that is a warning.
void checkBinding(const ReadEntry& entry, off_t gzBytes, const ContentFacts& facts,
                  std::vector<std::string>& problems, std::vector<std::string>& warnings) {
    const ReleaseBinding& binding = entry.binding;
    struct Line {
        const char* key;
        LineFound found;
        const char* form; // what a well-formed line holds
        bool fits;
        std::string misfit;
    };
    const Line lines[] = {
        {"sha256=", binding.sha256, "64 lower-case hexadecimal digits", facts.sha256 == binding.sha256Hex,
         "the release's content does not match its sha256= line (its SHA-256 is " + facts.sha256 + ")"},
        {"size=", binding.size, "two decimal sizes, the first above 0",
         binding.releaseBytes == static_cast<uint64_t>(gzBytes) && binding.contentBytes == facts.bytes,
         "its size= line gives " + std::to_string(binding.releaseBytes) + " and " +
             std::to_string(binding.contentBytes) + " bytes, but " + entry.name + ".gz is " +
             std::to_string(gzBytes) + " bytes and its content " + std::to_string(facts.bytes)},
    };
    for (const Line& line : lines) {
        if (line.found == LineFound::Missing)
            warnings.push_back(std::string("it has no ") + line.key +
                               " line: updaters built with KELVO_MANIFEST_SIGNATURE refuse this release");
        else if (line.found == LineFound::Malformed)
            problems.push_back(std::string("its ") + line.key + " line is not " + line.form +
                               ", or it has more than one");
        else if (!line.fits)
            problems.push_back(line.misfit);
    }
}

// Checks one entry's values and its release in the published folder, open as folder.
void checkRelease(const ReadEntry& entry, int folder, EVP_PKEY* key, std::vector<std::string>& problems,
                  std::vector<std::string>& warnings) {
    std::string problem = nameProblem(entry.name);
    if (!problem.empty()) problems.push_back(problem);
    for (int k : {1, 2}) {
        problem = valueProblem(entry.values[k]);
        if (!problem.empty()) problems.push_back(std::string("its ") + kKeys[k] + " value: " + problem);
    }
    const std::string& hash = entry.values[0];
    const std::string& signature = entry.values[3];
    if (!isHex(hash, 2 * kDigestSize)) problems.push_back("its hash is not 40 hexadecimal digits");
    if (!isHex(signature, 2 * kSignatureSize))
        problems.push_back("its signature is not " + std::to_string(2 * kSignatureSize) + " hexadecimal digits");
    // The updater refuses such a name before it opens anything; so does this check.
    if (unsafeNameReason(entry.name.c_str()) != nullptr) return;

    std::string why;
    FilePtr file = openInside(folder, entry.name + ".gz", kPublishedPlace, why);
    if (!file) {
        problems.push_back("release " + entry.name + ".gz " + why);
        return;
    }
    unsigned char content[kDigestSize];
    bool gzip = false;
    std::string error;
    ContentFacts facts;
    struct stat info;
    if (!hashCompressedFile(file.get(), content, gzip, error, &facts)) {
        problems.push_back("release " + entry.name + ".gz: " + error);
        return;
    }
    if (fstat(fileno(file.get()), &info) != 0) {
        problems.push_back("release " + entry.name + ".gz: " + strerror(errno));
        return;
    }
    checkBinding(entry, info.st_size, facts, problems, warnings);
    if (!gzip) problems.push_back("release " + entry.name + ".gz is not gzip-compressed");
    unsigned char listed[kDigestSize];
    decodeHex(hash.c_str(), listed, kDigestSize);
    if (memcmp(listed, content, kDigestSize) != 0)
        problems.push_back("the release's content does not match its hash (its SHA-1 is " +
                           encodeHex(content, kDigestSize) + ")");
    std::vector<unsigned char> bytes(signature.size() / 2);
    decodeHex(signature.c_str(), bytes.data(), bytes.size());
    int valid = verifySignedDigest(key, content, bytes.data(), bytes.size());
    if (valid == 0) problems.push_back("the signature is INVALID for the release's content under the key");
    if (valid < 0) problems.push_back("the signature could not be checked");
}

// The manifest as its lines show it and as the updater's reader reads it.
struct Collected {
    std::string text;
    // The text as the reader leaves it: it writes a zero over the "]" of every
    // header that it reads, also of one whose entry it cannot complete.
    std::vector<char> cut;
    size_t zero; // the first NUL byte, where the text ends for the reader, or npos
    std::vector<Section> sections;
    std::vector<ReadEntry> entries;
    int prompts = 0;
    ManifestHead head;
};

Collected collect(const std::string& text) {
    Collected manifest;
    manifest.text = text;
    manifest.zero = text.find('\0');
    manifest.sections = sectionsOf(text);
    // The updater's reader on a copy; it cuts the copy as it goes and, like
    // the updater, sees nothing after a NUL byte.
    manifest.cut.assign(text.begin(), text.end());
    manifest.cut.push_back('\0');
    manifest.head = readManifestHead(manifest.cut.data());
    ManifestCursor cursor(manifest.cut.data());
    ManifestItem item{};
    while (nextManifestItem(cursor, item)) {
        if (item.kind == ManifestItemKind::PasswordSection) {
            ++manifest.prompts;
            continue;
        }
        manifest.entries.push_back(readEntry(item.entry, manifest.cut.data()));
        // Now, before the next item's reading cuts the text after these lines.
        ReadEntry& read = manifest.entries.back();
        read.binding = readReleaseBinding(item.moreLines, item.moreEnd);
        DeltaLine delta{};
        for (const char* at = item.moreLines; nextDeltaLine(at, item.moreEnd, delta);) {
            // at stands past the line read; it starts after the line feed before it.
            const char* start = at > item.moreLines && at[-1] == '\n' ? at - 1 : at;
            while (start > item.moreLines && start[-1] != '\n') --start;
            read.deltas.push_back(delta);
            read.deltaAt.push_back(static_cast<size_t>(start - manifest.cut.data()));
        }
    }
    return manifest;
}

// What is wrong with one section.
struct SectionVerdict {
    const Section* section = nullptr;
    const ReadEntry* own = nullptr; // the entry that the reader hands on from this header
    std::vector<std::string> problems;
    // Shown, but not problems: current updaters fetch such a release, and a
    // delta not decoded is not known to be wrong.
    std::vector<std::string> warnings;
    int decodedDeltas = 0;
};

struct Verdict {
    std::vector<SectionVerdict> sections;
    std::vector<std::string> general; // what no header line of the section's own explains
    int fileSections = 0;
    int passwordSections = 0;
    int problemCount = 0;
    // The manifest's own signature, update.ini.sig.
    std::string signatureExpires;
    std::vector<std::string> signatureProblems;
    std::string signatureWarning;
};

// Checks what the entry's section names in by-hash/ of the published folder,
// open as folder: a delta line that the reader passes over, by-hash/NEW.gz
// against NAME.gz, and each delta's object, decoded against its base from the
// history folder (-1 for none).
void checkObjects(const ReadEntry& entry, const Section& section, bool objectsByHash, int folder, int history,
                  const LineIndex& lines, SectionVerdict& judged) {
    std::vector<std::string>& problems = judged.problems;
    static const char kDeltaKey[] = "delta=";
    for (size_t i = 0; i < section.body.size(); ++i)
        if (section.body[i].compare(0, strlen(kDeltaKey), kDeltaKey) == 0 &&
            std::find(entry.deltaAt.begin(), entry.deltaAt.end(), section.bodyAt[i]) == entry.deltaAt.end())
            problems.push_back("line " + std::to_string(lines.lineOf(section.bodyAt[i])) +
                               ": the updater passes over this line; a delta line reads delta=zstd OLD DELTA_BYTES "
                               "NEW_BYTES, lower-case hex and decimal, after the signature line");
    if (!objectsByHash) {
        if (!entry.deltas.empty())
            problems.push_back("it lists deltas, but no objects=by-hash line before the first section says that "
                               "the server has by-hash/");
        return;
    }
    std::string hash = entry.values[0];
    std::transform(hash.begin(), hash.end(), hash.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    if (!isHex(hash, 2 * kDigestSize)) return; // reported with the release
    std::string name = hashedReleaseName(hash);
    std::string why;
    FilePtr object = openInside(folder, name, kPublishedPlace, why);
    if (!object) {
        problems.push_back("object " + name + " " + why);
    } else {
        std::string unused;
        // As for the release itself, a name that the updater refuses opens nothing.
        FilePtr release = unsafeNameReason(entry.name.c_str()) == nullptr
                              ? openInside(folder, entry.name + ".gz", kPublishedPlace, unused)
                              : nullptr;
        // A release that cannot be opened is reported on its own.
        if (release && !sameBytes(object.get(), release.get()))
            problems.push_back("object " + name + " is not the same bytes as " + entry.name + ".gz");
    }
    int undecoded = 0;
    for (const DeltaLine& delta : entry.deltas) {
        std::string zstName = deltaName(delta.oldHash, hash);
        std::string frame;
        char reason[kDeltaReasonSize] = "";
        if (!readWholeFile(folder, zstName, kPublishedPlace, frame, why)) {
            problems.push_back("delta " + zstName + " " + why);
        } else if (frame.size() != delta.deltaBytes) {
            problems.push_back("delta " + zstName + " is " + std::to_string(frame.size()) + " bytes, not the " +
                               std::to_string(delta.deltaBytes) + " that its line gives");
        } else if (!deltaHeaderFits(reinterpret_cast<const unsigned char*>(frame.data()),
                                    std::min(frame.size(), kDeltaHeaderMax), delta.newBytes, reason, sizeof reason)) {
            problems.push_back("delta " + zstName + " cannot be this release's delta: " + reason);
        } else if (history < 0) {
            ++undecoded;
        } else {
            std::string base;
            std::string digest;
            if (!readKeptContent(history, delta.oldHash, base, why))
                problems.push_back("delta " + zstName + " was not decoded: its base " + kHistoryObjects + "/" +
                                   delta.oldHash + " " + why);
            else if (!decodeDelta(frame, base, delta.newBytes, digest, why))
                problems.push_back("delta " + zstName + ", decoded against its base: " + why);
            else if (digest != hash)
                problems.push_back("delta " + zstName + " decodes to content whose SHA-1 is " + digest +
                                   ", not the release's hash");
            else
                ++judged.decodedDeltas;
        }
    }
    if (undecoded > 0)
        judged.warnings.push_back(std::to_string(undecoded) +
                                  (undecoded == 1 ? " delta not decoded: give check --history HISTDIR to decode it "
                                                    "against its base"
                                                  : " deltas not decoded: give check --history HISTDIR to decode them "
                                                    "against their bases"));
}

// What the reader makes of the text as a whole: a NUL byte ends it, and a
// "[...]" that is not a section's own header line still cuts an entry short.
// These go to the verdict's general problems, by line.
void judgeWholeText(const Collected& manifest, const LineIndex& lines, Verdict& verdict) {
    const std::string& text = manifest.text;
    if (manifest.zero != std::string::npos)
        verdict.general.push_back("line " + std::to_string(lines.lineOf(manifest.zero)) +
                                  " holds a NUL byte: the updater reads nothing from there on");
    std::map<size_t, const Section*> headerAt; // offset of "]" -> its header line
    for (const Section& section : manifest.sections)
        if (section.closeAt != std::string::npos) headerAt[section.closeAt] = &section;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == ']' && manifest.cut[i] == '\0' && headerAt.count(i) == 0)
            verdict.general.push_back("line " + std::to_string(lines.lineOf(i)) +
                                      ": the reader takes a \"[...]\" in this line for a section header");
}

// True when the reader reads the section's header: it cuts the text at its "]".
bool headerRead(const Collected& manifest, const Section& section) {
    return section.closeAt != std::string::npos && manifest.cut[section.closeAt] == '\0';
}

// The section's header line, and whether the reader reads it: when it does
// not, why the section is lost. Sets judged.own to the entry the reader hands
// on from this header, if any.
void judgeHeader(const Collected& manifest, const Section& section, const LineIndex& lines,
                 SectionVerdict& judged) {
    const std::string& text = manifest.text;
    const size_t zero = manifest.zero;
    std::vector<std::string>& problems = judged.problems;
    if (section.closeAt == std::string::npos)
        problems.push_back("the header line has no ']'");
    else if (section.closeAt + 1 < text.size() && text[section.closeAt + 1] != '\n')
        problems.push_back("text follows the ']' on the header line");

    const ReadEntry* merged = nullptr;
    for (const ReadEntry& entry : manifest.entries) {
        if (entry.nameAt == section.at + 1)
            judged.own = &entry;
        else if (entry.nameAt < section.at && entry.endAt > section.at)
            merged = &entry;
    }
    if (headerRead(manifest, section)) return;
    if (zero != std::string::npos && section.at > zero)
        problems.push_back("it stands after the NUL byte on line " + std::to_string(lines.lineOf(zero)) +
                           ": this section is lost");
    else if (merged != nullptr)
        problems.push_back("the reader passes over this header while it looks for the keys of " +
                           quoted(merged->name) + " (line " + std::to_string(lines.lineOf(merged->nameAt)) +
                           "): this section is lost");
    else
        problems.push_back("the reader stops before it reaches this header: this section is lost");
}

// What every file section is judged against: the published folder and the
// history folder (-1 for none) open, the key, and what the sections before it held.
struct FileContext {
    int folder;
    int history;
    EVP_PKEY* key;
    std::set<std::string> names;            // every name the reader hands on
    std::map<std::string, int> firstLineOf; // name -> the line of its first section
};

// A file section: its own lines against what the reader takes from them, its
// name among the others, its release and its objects.
void judgeFileSection(const Collected& manifest, const Section& section, const LineIndex& lines,
                      FileContext& context, SectionVerdict& judged) {
    std::vector<std::string>& problems = judged.problems;
    std::string ownValues[kKeyCount];
    checkOwnLines(section, ownValues, problems);
    const ReadEntry* own = judged.own;
    if (own == nullptr) {
        if (headerRead(manifest, section))
            problems.push_back("the reader reads this header but hands no entry on: a key or its line "
                               "feed is missing");
        return;
    }
    for (int k = 0; k < kKeyCount; ++k)
        if (own->values[k] != ownValues[k])
            problems.push_back(std::string("the reader takes its ") + kKeys[k] + " value from line " +
                               std::to_string(lines.lineOf(own->valueAt[k])));
    auto first = context.firstLineOf.emplace(own->name, section.line);
    if (!first.second)
        problems.push_back("it is listed twice (also on line " + std::to_string(first.first->second) + ")");
    std::string clash = clashProblem(own->name, context.names);
    if (!clash.empty()) problems.push_back(clash);
    checkRelease(*own, context.folder, context.key, problems, judged.warnings);
    std::string warning = addressWarning(own->name);
    if (!warning.empty()) judged.warnings.push_back(warning);
    checkObjects(*own, section, manifest.head.objectsByHash, context.folder, context.history, lines, judged);
}

// The reader ignores everything below [password]; a line there was meant for something.
void judgePasswordSection(const Section& section, SectionVerdict& judged) {
    for (const std::string& line : section.body)
        if (!line.empty() && line != "\r") {
            judged.problems.push_back("the reader ignores the lines after [password]");
            return;
        }
}

// Judges every section of the manifest, the release of every entry in the
// published folder, open as folder, with its objects and their deltas against
// the history folder open as history (-1 for none), and the manifest's
// signature beside it.
Verdict judge(const Collected& manifest, int folder, int history, EVP_PKEY* key) {
    LineIndex lines(manifest.text);
    Verdict verdict;
    judgeWholeText(manifest, lines, verdict);
    verdict.problemCount = static_cast<int>(verdict.general.size());

    FileContext context{folder, history, key, {}, {}};
    for (const ReadEntry& entry : manifest.entries) context.names.insert(entry.name);
    for (const Section& section : manifest.sections) {
        SectionVerdict judged;
        judged.section = &section;
        judgeHeader(manifest, section, lines, judged);
        if (section.name == "password") {
            ++verdict.passwordSections;
            judgePasswordSection(section, judged);
        } else {
            ++verdict.fileSections;
            judgeFileSection(manifest, section, lines, context, judged);
        }
        verdict.problemCount += static_cast<int>(judged.problems.size());
        verdict.sections.push_back(std::move(judged));
    }
    verdict.signatureExpires = checkManifestSignature(key, folder, manifest.text, time(nullptr),
                                                      verdict.signatureProblems, verdict.signatureWarning);
    verdict.problemCount += static_cast<int>(verdict.signatureProblems.size());
    return verdict;
}

// What keeps the updaters that accepted the publication in previousPath (read
// as previous) from accepting the manifest checked: a lower serial, the same
// serial on other bytes, an earlier expiry. Added to the signature's problems.
void compareWithPrevious(const Collected& manifest, const Publication& previous, const std::string& previousPath,
                         Verdict& verdict) {
    std::vector<std::string> found;
    const ManifestHead& now = manifest.head;
    const ManifestHead& then = previous.head;
    const std::string refused = ", which it replaces: updaters that accepted that one refuse this one";
    if (now.serialLine == SerialLine::Read && then.serialLine == SerialLine::Read) {
        if (now.serial < then.serial)
            found.push_back("its serial " + std::to_string(now.serial) + " is lower than " +
                            std::to_string(then.serial) + " of " + previousPath + "/" + kManifestName + refused);
        else if (now.serial == then.serial && manifest.text != previous.manifest)
            found.push_back("it has the serial " + std::to_string(now.serial) + " of " + previousPath + "/" +
                            kManifestName + " with other bytes" + refused);
    }
    int64_t expires = 0;
    if (!verdict.signatureExpires.empty() &&
        parseExpiry(verdict.signatureExpires.data(), verdict.signatureExpires.size(), expires) &&
        expires < previous.expires)
        found.push_back("it expires on " + verdict.signatureExpires + ", before " + previous.expiresText + " of " +
                        previousPath + "/" + kSignatureName + refused + " until then");
    verdict.problemCount += static_cast<int>(found.size());
    verdict.signatureProblems.insert(verdict.signatureProblems.end(), found.begin(), found.end());
}

// Prints the verdict on the manifest at manifestPath; returns the status.
int printVerdict(const std::string& manifestPath, const Collected& manifest, const Verdict& verdict) {
    printLine("%s", manifestPath.c_str());
    for (const SectionVerdict& judged : verdict.sections) {
        const Section& section = *judged.section;
        bool ok = judged.problems.empty(); // then the reader hands on the section's own entry
        if (section.name == "password")
            printLine("  [password] (line %d): %s", section.line,
                      ok ? "ok, every download after it sends the password" : "FAILED");
        else if (!ok)
            printLine("  %s (line %d): FAILED", quoted(section.name).c_str(), section.line);
        else if (judged.decodedDeltas == 0)
            printLine("  %s (line %d): ok, version %s", quoted(section.name).c_str(), section.line,
                      judged.own->values[1].c_str());
        else
            printLine("  %s (line %d): ok, version %s, %d delta%s decoded", quoted(section.name).c_str(),
                      section.line, judged.own->values[1].c_str(), judged.decodedDeltas,
                      judged.decodedDeltas == 1 ? "" : "s");
        for (const std::string& problem : judged.problems) printLine("    %s", problem.c_str());
        for (const std::string& warning : judged.warnings) printLine("    warning: %s", warning.c_str());
    }
    printLine("  %s: %s", kSignatureName,
              verdict.signatureProblems.empty() ? ("ok, expires " + verdict.signatureExpires).c_str()
                                                : "FAILED");
    for (const std::string& problem : verdict.signatureProblems) printLine("    %s", problem.c_str());
    if (!verdict.signatureWarning.empty()) printLine("    warning: %s", verdict.signatureWarning.c_str());
    // Entries that no header line of their own opened were reported above by line.
    for (const std::string& problem : verdict.general) printLine("  %s", problem.c_str());
    size_t entries = manifest.entries.size();
    printLine("%d file section%s and %d password section%s; the reader hands on %zu entr%s and asks for the "
              "password %d time%s",
              verdict.fileSections, verdict.fileSections == 1 ? "" : "s", verdict.passwordSections,
              verdict.passwordSections == 1 ? "" : "s", entries, entries == 1 ? "y" : "ies", manifest.prompts,
              manifest.prompts == 1 ? "" : "s");
    if (verdict.problemCount == 0)
        printLine("check: ok");
    else
        printLine("check: %d problem%s", verdict.problemCount, verdict.problemCount == 1 ? "" : "s");
    if (fflush(stdout) != 0) return 1;
    return verdict.problemCount == 0 ? 0 : 1;
}

} // namespace

int runCheck(int argc, char** argv, const char* usage) {
    const char* keyPath = nullptr;
    const char* folderPath = nullptr;
    const char* historyPath = nullptr;
    const char* previousPath = nullptr;
    int status = 0;
    if (!readOptions(argc, argv,
                     {{"key", &keyPath, nullptr},
                      {"dir", &folderPath, nullptr},
                      {"history", &historyPath, nullptr},
                      {"previous", &previousPath, nullptr}},
                     usage, status, nullptr))
        return status;
    if (folderPath == nullptr) {
        complain("check needs --dir");
        printUsage(stderr, usage);
        return 2;
    }
    PkeyPtr key = keyPath != nullptr ? loadPublicKey(keyPath) : builtInKey();
    if (!key || !isUpdaterKey(key.get(), keyPath != nullptr ? keyPath : "the built-in key")) return 1;

    FileDescriptor folder(openFolder(folderPath));
    if (!folder.valid()) return 1;
    FileDescriptor history(historyPath != nullptr ? openFolder(historyPath) : -1);
    if (historyPath != nullptr && !history.valid()) return 1;
    Publication previous;
    if (previousPath != nullptr && !readPublicationAt(key.get(), previousPath, time(nullptr), previous)) return 1;
    std::string why;
    std::string manifestPath = std::string(folderPath) + "/" + kManifestName;
    std::string text;
    if (!readWholeFile(folder.get(), kManifestName, kPublishedPlace, text, why)) {
        complain("%s %s", manifestPath.c_str(), why.c_str());
        return 1;
    }
    Collected manifest = collect(text);
    Verdict verdict = judge(manifest, folder.get(), history.get(), key.get());
    if (previousPath != nullptr) compareWithPrevious(manifest, previous, previousPath, verdict);
    return printVerdict(manifestPath, manifest, verdict);
}
