// kelvo-publish check: reads a published folder as the updater will. The
// manifest goes through the updater's own reader, whose entries are compared
// with the sections that the text shows line by line, so a section that the
// reader would merge into another, lose or misread is caught; then every
// entry's release is decompressed, hashed and its signature checked, and so
// is the manifest's own signature, update.ini.sig. A name
// that the release address carries percent-encoded is a warning, not a
// problem: updaters from before the encoding may not reach its release.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>

#include "manifest.h"
#include "publish.h"

namespace {

const char kCheckUsage[] = "usage: kelvo-publish check [--key PUBLIC.pem] --dir OUTDIR\n";
const char* const kKeys[] = {"hash=", "version=", "description=", "signature="};
constexpr int kKeyCount = 4;

// One entry as the reader hands it on, with where its strings lie in the text.
struct ReadEntry {
    size_t nameAt;
    std::string name;
    std::string values[kKeyCount]; // in the order of kKeys
    size_t valueAt[kKeyCount];
    size_t endAt; // just past the signature value
};

struct Walk {
    const char* base;
    std::vector<ReadEntry> entries;
    int prompts = 0;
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

void collectEntry(const ManifestEntry& entry, void* context) {
    Walk& walk = *static_cast<Walk*>(context);
    ReadEntry read;
    read.nameAt = static_cast<size_t>(entry.name - walk.base);
    read.name = entry.name;
    const char* values[kKeyCount] = {entry.hash, entry.version, entry.description, entry.signature};
    for (int i = 0; i < kKeyCount; ++i) {
        read.values[i] = values[i];
        read.valueAt[i] = static_cast<size_t>(values[i] - walk.base);
    }
    read.endAt = read.valueAt[3] + read.values[3].size();
    walk.entries.push_back(read);
}

void countPrompt(void* context) { ++static_cast<Walk*>(context)->prompts; }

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

// Checks one entry's values and its release in the published folder, open as folder.
void checkRelease(const ReadEntry& entry, int folder, EVP_PKEY* key, std::vector<std::string>& problems) {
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
    if (!hashCompressedFile(file.get(), content, gzip, error)) {
        problems.push_back("release " + entry.name + ".gz: " + error);
        return;
    }
    if (!gzip) problems.push_back("release " + entry.name + ".gz is not gzip-compressed");
    unsigned char listed[kDigestSize];
    decodeHex(hash.c_str(), listed, kDigestSize);
    if (memcmp(listed, content, kDigestSize) != 0)
        problems.push_back("the release's content does not match its hash (its SHA-1 is " +
                           encodeHex(content, kDigestSize) + ")");
    std::vector<unsigned char> bytes(signature.size() / 2);
    decodeHex(signature.c_str(), bytes.data(), bytes.size());
    int valid = verifyDigest(key, content, bytes.data(), bytes.size());
    if (valid == 0) problems.push_back("the signature is INVALID for the release's content under the key");
    if (valid < 0) problems.push_back("the signature could not be checked");
}

} // namespace

int runCheck(int argc, char** argv) {
    const char* keyPath = nullptr;
    const char* folderPath = nullptr;
    for (int i = 0; i < argc; ++i) {
        const char** value = strcmp(argv[i], "--key") == 0 ? &keyPath : strcmp(argv[i], "--dir") == 0 ? &folderPath : nullptr;
        if (value == nullptr || i + 1 >= argc || *value != nullptr) {
            complain(value == nullptr ? "unknown option '%s'" : "%s needs one value", argv[i]);
            fputs(kCheckUsage, stderr);
            return 2;
        }
        *value = argv[++i];
    }
    if (folderPath == nullptr) {
        complain("check needs --dir");
        fputs(kCheckUsage, stderr);
        return 2;
    }
    PkeyPtr key = keyPath != nullptr ? loadPublicKey(keyPath) : builtInKey();
    if (!key || !isUpdaterKey(key.get(), keyPath != nullptr ? keyPath : "the built-in key")) return 1;

    FileDescriptor folder(open(folderPath, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        complain("%s: %s", folderPath, strerror(errno));
        return 1;
    }
    std::string manifestPath = std::string(folderPath) + "/" + kManifestName;
    std::string text;
    std::string why;
    if (!readWholeFile(folder.get(), kManifestName, kPublishedPlace, text, why)) {
        complain("%s %s", manifestPath.c_str(), why.c_str());
        return 1;
    }
    std::vector<std::string> general;
    LineIndex lines(text);
    // The updater's reader on a copy; it cuts the copy as it goes and, like
    // the updater, sees nothing after a NUL byte.
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    size_t zero = text.find('\0');
    if (zero != std::string::npos)
        general.push_back("line " + std::to_string(lines.lineOf(zero)) +
                          " holds a NUL byte: the updater reads nothing from there on");
    Walk walk;
    walk.base = copy.data();
    readManifestWith(copy.data(), ManifestHooks{collectEntry, countPrompt, [](void*) {}, &walk});

    std::vector<Section> sections = sectionsOf(text);
    std::map<size_t, const Section*> headerAt; // offset of "]" -> its header line
    for (const Section& section : sections)
        if (section.closeAt != std::string::npos) headerAt[section.closeAt] = &section;
    // The reader writes a zero over the "]" of every header that it reads.
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == ']' && copy[i] == '\0' && headerAt.count(i) == 0)
            general.push_back("line " + std::to_string(lines.lineOf(i)) +
                              ": the reader takes a \"[...]\" in this line for a section header");

    int problemCount = static_cast<int>(general.size());
    int fileSections = 0;
    int passwordSections = 0;
    std::map<std::string, int> firstLineOf;
    std::set<std::string> names;
    for (const ReadEntry& entry : walk.entries) names.insert(entry.name);

    printf("%s\n", manifestPath.c_str());
    for (const Section& section : sections) {
        std::vector<std::string> problems;
        std::string warning; // shown, but not a problem: current updaters fetch such a release
        bool read = section.closeAt != std::string::npos && copy[section.closeAt] == '\0';
        if (section.closeAt == std::string::npos) problems.push_back("the header line has no ']'");
        else if (section.closeAt + 1 < text.size() && text[section.closeAt + 1] != '\n')
            problems.push_back("text follows the ']' on the header line");

        const ReadEntry* merged = nullptr;
        const ReadEntry* own = nullptr;
        for (const ReadEntry& entry : walk.entries) {
            if (entry.nameAt == section.at + 1) own = &entry;
            else if (entry.nameAt < section.at && entry.endAt > section.at) merged = &entry;
        }
        if (!read) {
            if (zero != std::string::npos && section.at > zero)
                problems.push_back("it stands after the NUL byte on line " + std::to_string(lines.lineOf(zero)) +
                                   ": this section is lost");
            else if (merged != nullptr)
                problems.push_back("the reader passes over this header while it looks for the keys of " +
                                   quoted(merged->name) + " (line " +
                                   std::to_string(lines.lineOf(merged->nameAt)) + "): this section is lost");
            else
                problems.push_back("the reader stops before it reaches this header: this section is lost");
        }

        if (section.name == "password") {
            ++passwordSections;
            for (const std::string& line : section.body)
                if (!line.empty() && line != "\r") {
                    problems.push_back("the reader ignores the lines after [password]");
                    break;
                }
            printf("  [password] (line %d): %s\n", section.line,
                   problems.empty() ? "ok, every download after it sends the password" : "FAILED");
        } else {
            ++fileSections;
            std::string ownValues[kKeyCount];
            checkOwnLines(section, ownValues, problems);
            if (read && own == nullptr)
                problems.push_back("the reader reads this header but hands no entry on: a key or its line "
                                   "feed is missing");
            if (own != nullptr) {
                for (int k = 0; k < kKeyCount; ++k)
                    if (own->values[k] != ownValues[k])
                        problems.push_back(std::string("the reader takes its ") + kKeys[k] + " value from line " +
                                           std::to_string(lines.lineOf(own->valueAt[k])));
                auto first = firstLineOf.emplace(own->name, section.line);
                if (!first.second)
                    problems.push_back("it is listed twice (also on line " + std::to_string(first.first->second) +
                                       ")");
                std::string clash = clashProblem(own->name, names);
                if (!clash.empty()) problems.push_back(clash);
                checkRelease(*own, folder.get(), key.get(), problems);
                warning = addressWarning(own->name);
            }
            printf("  %s (line %d): %s\n", quoted(section.name).c_str(), section.line,
                   problems.empty() ? ("ok, version " + own->values[1]).c_str() : "FAILED");
        }
        for (const std::string& problem : problems) printf("    %s\n", problem.c_str());
        if (!warning.empty()) printf("    warning: %s\n", warning.c_str());
        problemCount += static_cast<int>(problems.size());
    }
    std::vector<std::string> signatureProblems;
    std::string signatureWarning;
    std::string expires = checkManifestSignature(key.get(), folder.get(), text, time(nullptr),
                                                 signatureProblems, signatureWarning);
    printf("  %s: %s\n", kSignatureName,
           signatureProblems.empty() ? ("ok, expires " + expires).c_str() : "FAILED");
    for (const std::string& problem : signatureProblems) printf("    %s\n", problem.c_str());
    if (!signatureWarning.empty()) printf("    warning: %s\n", signatureWarning.c_str());
    problemCount += static_cast<int>(signatureProblems.size());
    // Entries that no header line of their own opened were reported above by line.
    for (const std::string& problem : general) printf("  %s\n", problem.c_str());
    printf("%d file section%s and %d password section%s; the reader hands on %zu entr%s and asks for the "
           "password %d time%s\n",
           fileSections, fileSections == 1 ? "" : "s", passwordSections, passwordSections == 1 ? "" : "s",
           walk.entries.size(), walk.entries.size() == 1 ? "y" : "ies", walk.prompts,
           walk.prompts == 1 ? "" : "s");
    if (problemCount == 0)
        printf("check: ok\n");
    else
        printf("check: %d problem%s\n", problemCount, problemCount == 1 ? "" : "s");
    if (fflush(stdout) != 0) return 1;
    return problemCount == 0 ? 0 : 1;
}
