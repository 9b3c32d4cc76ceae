// kelvo-publish build: turns a folder of current releases and its list of
// names, versions and descriptions into the published folder: update.ini, its
// signature update.ini.sig and one NAME.gz per release, signed and listed
// with its content's SHA-256 and its sizes, with the same
// bytes under their content's name in by-hash/; with --history, also the
// deltas from earlier releases that the history folder keeps. Byte for byte
// the same for the same input into the same folder on the same day.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>

#include "delta.h"
#include "folder.h"
#include "holders_zlib.h"
#include "manifest.h"
#include "publish.h"

namespace {

struct Release {
    std::string name;
    std::string version;
    std::string description;
    int line = 0;
    std::string hash;      // hex SHA-1 of the release's content
    std::string signature; // hex signature over the same content
    ContentFacts facts;    // the content's SHA-256 and length
    std::string gzFile;    // where its NAME.gz is: the pending file or the published one
    off_t gzBytes = 0;
    std::vector<std::string> deltaLines; // the manifest's lines after its signature
    std::vector<std::string> said;       // what build reports of it
};

struct BuildOptions {
    const char* key = nullptr;
    const char* releases = nullptr;
    const char* out = nullptr;
    const char* checkKey = nullptr;
    const char* expires = nullptr;
    const char* history = nullptr;
    const char* keep = nullptr;
    const char* previous = nullptr;
    bool password = false;
    bool quiet = false; // the warnings on older updaters only counted
};

// A delta is listed only when it saves at least this share of NAME.gz's
// bytes, in tenths: below that, the request and the decoding cost more than
// the bytes they save.
constexpr off_t kDeltaMostTenths = 7;

bool parseOptions(int argc, char** argv, const char* usage, BuildOptions& options, int& status) {
    if (!readOptions(argc, argv,
                     {{"key", &options.key, nullptr},
                      {"releases", &options.releases, nullptr},
                      {"out", &options.out, nullptr},
                      {"check-key", &options.checkKey, nullptr},
                      {"expires", &options.expires, nullptr},
                      {"history", &options.history, nullptr},
                      {"keep", &options.keep, nullptr},
                      {"previous", &options.previous, nullptr},
                      {"password", nullptr, &options.password},
                      {"quiet", nullptr, &options.quiet}},
                     usage, status, nullptr))
        return false;
    if (options.key == nullptr || options.releases == nullptr || options.out == nullptr)
        complain("build needs --key, --releases and --out");
    else if (options.keep != nullptr && options.history == nullptr)
        complain("--keep needs --history, the folder that keeps the releases");
    else
        return true;
    printUsage(stderr, usage);
    status = 2;
    return false;
}

// Reads releases.tsv in the releases folder (open as folder, at folderPath):
// one release a line, NAME TAB VERSION TAB DESCRIPTION; blank lines and lines
// that begin with '#' are skipped, and a carriage return before a line feed is
// dropped. Every problem is reported before the build gives up.
bool readReleaseList(int folder, const std::string& folderPath, std::vector<Release>& releases) {
    std::string path = folderPath + "/" + kReleaseList;
    std::string text;
    std::string why;
    if (!readWholeFile(folder, kReleaseList, kReleasesPlace, text, why)) {
        complain("%s %s", path.c_str(), why.c_str());
        return false;
    }
    bool good = true;
    std::vector<std::string> lines = listLines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        int lineNumber = static_cast<int>(i + 1);
        if (line.empty() || line[0] == '#') continue;

        size_t firstTab = line.find('\t');
        size_t secondTab = firstTab == std::string::npos ? firstTab : line.find('\t', firstTab + 1);
        if (secondTab == std::string::npos) {
            complain("%s:%d: expected NAME<TAB>VERSION<TAB>DESCRIPTION", path.c_str(), lineNumber);
            good = false;
            continue;
        }
        Release release;
        release.name = line.substr(0, firstTab);
        release.version = line.substr(firstTab + 1, secondTab - firstTab - 1);
        release.description = line.substr(secondTab + 1);
        release.line = lineNumber;
        std::string problem = nameProblem(release.name);
        if (!problem.empty()) {
            complain("%s:%d: cannot publish '%s': %s", path.c_str(), lineNumber, release.name.c_str(),
                     problem.c_str());
            good = false;
        }
        for (const std::string* value : {&release.version, &release.description}) {
            problem = valueProblem(*value);
            if (!problem.empty()) {
                complain("%s:%d: the %s of '%s' cannot stand in the manifest: %s", path.c_str(), lineNumber,
                         value == &release.version ? "version" : "description", release.name.c_str(),
                         problem.c_str());
                good = false;
            }
        }
        releases.push_back(release);
    }

    std::sort(releases.begin(), releases.end(),
              [](const Release& a, const Release& b) { return a.name < b.name; });
    std::set<std::string> names;
    for (size_t i = 0; i < releases.size(); ++i) {
        if (i > 0 && releases[i].name == releases[i - 1].name) {
            complain("%s:%d: '%s' is listed twice", path.c_str(), releases[i].line, releases[i].name.c_str());
            good = false;
        }
        names.insert(releases[i].name);
    }
    for (const Release& release : releases) {
        std::string problem = clashProblem(release.name, names);
        if (!problem.empty()) {
            complain("%s:%d: %s", path.c_str(), release.line, problem.c_str());
            good = false;
        }
    }
    return good;
}

// Folders made for this build; removed again unless the build completes.
class CreatedFolders {
public:
    ~CreatedFolders() {
        if (kept_) return;
        for (auto it = folders_.rbegin(); it != folders_.rend(); ++it)
            (void)rmdir(it->c_str()); // stays if something else has put a file there
    }
    bool make(const std::string& path) {
        if (mkdir(path.c_str(), 0755) == 0) {
            folders_.push_back(path);
            return true;
        }
        struct stat info;
        if (errno == EEXIST && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
        complain("cannot create the folder %s: %s", path.c_str(), strerror(errno));
        return false;
    }
    // Makes path and every folder on its way that is missing, as mkdir -p does.
    bool makePath(const std::string& path) {
        for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
            if (!make(path.substr(0, slash))) return false;
        return make(path);
    }
    // Makes every folder on the way to the file name below root.
    bool makeParents(const std::string& root, const std::string& name) {
        for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            if (!make(root + "/" + name.substr(0, slash))) return false;
        return true;
    }
    void keep() { kept_ = true; }

private:
    std::vector<std::string> folders_;
    bool kept_ = false;
};

// The history folder of a build with --history, as it was and as it will be.
struct HistoryRun {
    std::string path;
    int folder = -1;
    long keep = kDefaultKeep;
    History before;
    std::string text; // the index as it was
    History after;
    std::set<std::string> stored; // contents of this build already kept or written
    std::vector<std::unique_ptr<PublishedFile>> pending;
};

// Files of by-hash/ that this build writes, each once, however many releases share it.
struct HashedFiles {
    std::set<std::string> names;
    std::vector<std::unique_ptr<PublishedFile>> pending;
};

// One build's state. The folders it made come before the files pending in
// them, so that when a stage fails the files go first and the folders, then
// empty, after them; the plain values stand last, where they pack.
struct Build {
    BuildOptions options;
    PkeyPtr key;
    std::vector<Release> releases;
    std::vector<FilePtr> sources;       // each release, open from its check on
    std::vector<unsigned char> digests; // kDigestSize bytes per release
    std::string out;
    std::string manifestPath;
    CreatedFolders folders;
    Publication before;   // what the published folder holds now
    Publication previous; // with --previous, what the folder that it replaces holds
    std::string previousManifestPath;
    std::map<std::string, std::string> published;
    HistoryRun history;
    std::vector<std::unique_ptr<PublishedFile>> pending; // the releases' NAME.gz
    HashedFiles hashed;
    std::string text; // the new manifest
    std::unique_ptr<PublishedFile> manifest;
    std::unique_ptr<PublishedFile> signature;
    std::unique_ptr<PublishedFile> historyIndex;
    size_t removed = 0; // kept contents that the history no longer lists
    int expiresDays = kDefaultExpiresDays;
    FileDescriptor releasesFolder{-1};
    FileDescriptor outFolder{-1};
    FileDescriptor historyFolder{-1};
    bool manifestChanged = false;
    bool signatureChanged = false;
    bool historyChanged = false;
    char expiry[kExpirySize] = "";
};

std::string sourcePath(const Build& build, const Release& release) {
    return std::string(build.options.releases) + "/" + release.name;
}

// Compresses the release in input (named source in messages) into out with a
// fixed gzip header: zlib's own header has no file name and a zero time stamp,
// so the same input gives the same bytes. It reads from the start by offset,
// whatever the hashing did to the file's position.
bool compressRelease(FILE* input, const std::string& source, PublishedFile& out) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        complain("cannot start compressing %s", source.c_str());
        return false;
    }
    DeflateGuard streamGuard(&stream);
    unsigned char inBlock[kBlockSize];
    unsigned char outBlock[kBlockSize];
    int flush = Z_NO_FLUSH;
    for (off_t offset = 0; flush != Z_FINISH;) {
        ssize_t got = preadFull(fileno(input), inBlock, sizeof inBlock, offset);
        if (got < 0) {
            complain("reading %s: %s", source.c_str(), strerror(errno));
            return false;
        }
        offset += got;
        flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = inBlock;
        stream.avail_in = static_cast<uInt>(got);
        do {
            stream.next_out = outBlock;
            stream.avail_out = sizeof outBlock;
            if (deflate(&stream, flush) == Z_STREAM_ERROR) {
                complain("compressing %s failed", source.c_str());
                return false;
            }
            if (!out.write(outBlock, sizeof outBlock - stream.avail_out)) return false;
        } while (stream.avail_out == 0);
    }
    return out.finish();
}

// name -> hash of each entry of text, a manifest that this tool wrote before.
std::map<std::string, std::string> publishedHashes(const std::string& text) {
    std::map<std::string, std::string> hashes;
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    ManifestCursor cursor(copy.data());
    ManifestItem item{};
    while (nextManifestItem(cursor, item)) {
        if (item.kind != ManifestItemKind::FileEntry) continue;
        std::string hash = item.entry.hash;
        std::transform(hash.begin(), hash.end(), hash.begin(),
                       [](unsigned char c) { return static_cast<char>(tolower(c)); });
        hashes.emplace(item.entry.name, hash);
    }
    return hashes;
}

// The published .gz may stay when the old manifest lists this very content
// for it and the file still is gzip data that yields exactly that content.
// One that is not a file of the published folder is written anew.
bool reusable(const Build& build, const Release& release, const unsigned char digest[kDigestSize]) {
    auto listed = build.published.find(release.name);
    if (listed == build.published.end() || listed->second != release.hash) return false;
    std::string why;
    FilePtr file = openInside(build.outFolder.get(), release.name + ".gz", kPublishedPlace, why);
    unsigned char found[kDigestSize];
    bool gzip = false;
    std::string error;
    return file && hashCompressedFile(file.get(), found, gzip, error) && gzip &&
           memcmp(found, digest, kDigestSize) == 0;
}

// The NAME.gz of the release numbered index: the published one when it may
// stay, else its content compressed into a file pending in the published folder.
bool publishCompressed(Build& build, size_t index) {
    Release& release = build.releases[index];
    const unsigned char* digest = &build.digests[index * kDigestSize];
    std::string source = sourcePath(build, release);
    std::string gzPath = build.out + "/" + release.name + ".gz";
    struct stat info;
    if (reusable(build, release, digest)) {
        if (stat(gzPath.c_str(), &info) != 0) {
            complain("%s: %s", gzPath.c_str(), strerror(errno));
            return false;
        }
        release.gzFile = gzPath;
        release.gzBytes = info.st_size;
        release.said.push_back("  " + release.name + " " + release.version + ": unchanged");
        return true;
    }
    auto file = std::make_unique<PublishedFile>(gzPath);
    if (!build.folders.makeParents(build.out, release.name) || !file->create() ||
        !compressRelease(build.sources[index].get(), source, *file))
        return false;
    // What the updater will make of the new file must be what was signed;
    // this also catches a release that changed while it was read.
    FilePtr written(fopen(file->tempPath().c_str(), "rb"));
    unsigned char check[kDigestSize];
    bool gzip = false;
    std::string error;
    if (!written || !hashCompressedFile(written.get(), check, gzip, error) ||
        memcmp(check, digest, kDigestSize) != 0) {
        complain("%s changed while it was published; run the build again", source.c_str());
        return false;
    }
    if (fstat(fileno(written.get()), &info) != 0) {
        complain("%s: %s", file->tempPath().c_str(), strerror(errno));
        return false;
    }
    release.gzFile = file->tempPath();
    release.gzBytes = info.st_size;
    release.said.push_back("  " + release.name + " " + release.version + ": compressed to " +
                           std::to_string(info.st_size) + " bytes");
    build.pending.push_back(std::move(file));
    return true;
}

// Every release is held open from its check until it is compressed, one
// descriptor each, so a long list needs more than the usual soft limit of 1024.
void raiseDescriptorLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    // Should this fail, a release past the limit is refused as "Too many open files".
    (void)setrlimit(RLIMIT_NOFILE, &limit);
}

std::string manifestText(const std::vector<Release>& releases, bool password, uint64_t serial) {
    // Before the first section, where older updaters pass over them.
    std::string text = "serial=" + std::to_string(serial) + "\nobjects=" + kByHash + "\n";
    // First, so that every release download sends the password.
    if (password) text += "\n[password]\n";
    for (const Release& release : releases) {
        text += "\n[" + release.name + "]\n";
        text += "hash=" + release.hash + "\n";
        text += "version=" + release.version + "\n";
        text += "description=" + release.description + "\n";
        text += "signature=" + release.signature + "\n";
        // Read by updaters built to require them, passed over by the others.
        text += "sha256=" + release.facts.sha256 + "\n";
        text += "size=" + std::to_string(release.gzBytes) + " " + std::to_string(release.facts.bytes) + "\n";
        for (const std::string& line : release.deltaLines) text += line + "\n";
    }
    return text;
}

// Puts by-hash/HASH.gz beside the release's NAME.gz: kept when it holds the
// same bytes already, else a hard link of NAME.gz or, where the file system
// has no links, a copy.
bool placeHashedRelease(Build& build, const Release& release) {
    HashedFiles& hashed = build.hashed;
    std::string name = hashedReleaseName(release.hash);
    if (!hashed.names.insert(name).second) return true;
    FilePtr source(fopen(release.gzFile.c_str(), "rb"));
    if (!source) {
        complain("%s: %s", release.gzFile.c_str(), strerror(errno));
        return false;
    }
    std::string why;
    FilePtr existing = openInside(build.outFolder.get(), name, kPublishedPlace, why);
    if (existing && sameBytes(existing.get(), source.get())) return true;
    auto file = std::make_unique<PublishedFile>(build.out + "/" + name);
    if (!file->create()) return false;
    if (!file->linkTo(release.gzFile)) {
        if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != EOPNOTSUPP) {
            complain("cannot link %s to %s: %s", file->tempPath().c_str(), release.gzFile.c_str(), strerror(errno));
            return false;
        }
        std::string bytes;
        if (!readWholeStream(source.get(), bytes, why)) {
            complain("%s %s", release.gzFile.c_str(), why.c_str());
            return false;
        }
        if (!file->write(bytes.data(), bytes.size()) || !file->finish()) return false;
    }
    hashed.pending.push_back(std::move(file));
    return true;
}

// The delta from the kept release old (its content base) to the release's
// content: the one in by-hash/ when it decodes to that content, else a new
// one; listed when it is smaller than kDeltaMostTenths of NAME.gz.
bool addDelta(Build& build, Release& release, const std::string& old, const std::string& base,
              const std::string& content) {
    std::string name = deltaName(old, release.hash);
    std::string frame;
    std::string why;
    std::string digest;
    bool reused = readWholeFile(build.outFolder.get(), name, kPublishedPlace, frame, why) &&
                  decodeDelta(frame, base, content.size(), digest, why) && digest == release.hash;
    if (!reused) {
        bool beyond = false;
        if (!makeDelta(base, content, frame, beyond, why)) {
            if (!beyond) {
                complain("making the delta from %s to %s failed: %s", old.c_str(), release.name.c_str(), why.c_str());
                return false;
            }
            release.said.push_back("    no delta from " + old + ": with the release it needs a window beyond " +
                                   std::to_string(1ULL << kDeltaWindowLogMax) + " bytes");
            return true;
        }
    }
    std::string size = std::to_string(frame.size());
    if (static_cast<off_t>(frame.size()) * 10 >= release.gzBytes * kDeltaMostTenths) {
        release.said.push_back("    delta from " + old + ": " + size + " bytes, not listed: not below 70% of " +
                               std::to_string(release.gzBytes) + " bytes of " + release.name + ".gz");
        return true;
    }
    release.said.push_back("    delta from " + old + ": " + size + " bytes" + (reused ? ", unchanged" : ""));
    release.deltaLines.push_back("delta=zstd " + old + " " + size + " " + std::to_string(content.size()));
    if (reused || !build.hashed.names.insert(name).second) return true;
    auto file = std::make_unique<PublishedFile>(build.out + "/" + name);
    if (!file->create() || !file->write(frame.data(), frame.size()) || !file->finish()) return false;
    build.hashed.pending.push_back(std::move(file));
    return true;
}

// Keeps the content of the release numbered index in the history, with the
// kept releases before it up to --keep, and makes a delta from each of those.
bool keepRelease(Build& build, size_t index) {
    Release& release = build.releases[index];
    HistoryRun& history = build.history;
    std::string source = sourcePath(build, release);
    std::string content;
    std::string why;
    if (!readWholeStream(build.sources[index].get(), content, why)) {
        complain("%s %s", source.c_str(), why.c_str());
        return false;
    }
    if (hexDigestOf(content.data(), content.size()) != release.hash) {
        complain("%s changed while it was published; run the build again", source.c_str());
        return false;
    }
    std::string kept;
    if (history.stored.insert(release.hash).second &&
        !readKeptContent(history.folder, release.hash, kept, why)) {
        auto file = std::make_unique<PublishedFile>(history.path + "/" + kHistoryObjects + "/" + release.hash);
        if (!file->create() || !file->write(content.data(), content.size()) || !file->finish()) return false;
        history.pending.push_back(std::move(file));
    }
    std::vector<std::string>& now = history.after[release.name];
    now = {release.hash};
    for (const std::string& old : history.before[release.name]) {
        if (now.size() >= static_cast<size_t>(history.keep)) break;
        if (std::find(now.begin(), now.end(), old) != now.end()) continue;
        std::string base;
        if (!readKeptContent(history.folder, old, base, why)) {
            complain("warning: %s/%s/%s %s: no delta from it to '%s', which no longer keeps it", history.path.c_str(),
                     kHistoryObjects, old.c_str(), why.c_str(), release.name.c_str());
            continue;
        }
        now.push_back(old);
        if (!addDelta(build, release, old, base, content)) return false;
    }
    return true;
}

// Removes the kept contents that no name of the history keeps any longer;
// false after complaining.
bool pruneHistory(const HistoryRun& history, size_t& removed) {
    std::set<std::string> kept;
    for (const auto& entry : history.after) kept.insert(entry.second.begin(), entry.second.end());
    std::string objects = history.path + "/" + kHistoryObjects;
    DirPtr listing(opendir(objects.c_str()));
    if (!listing) {
        complain("%s: %s", objects.c_str(), strerror(errno));
        return false;
    }
    removed = 0;
    errno = 0;
    while (const dirent* entry = readdir(listing.get())) {
        std::string name = entry->d_name;
        // Only what the history wrote: a digest's name. Pending files start with ".".
        if (name.size() != 2 * kDigestSize || name.find_first_not_of("0123456789abcdef") != std::string::npos ||
            kept.count(name) != 0)
            continue;
        if (unlinkat(dirfd(listing.get()), name.c_str(), 0) != 0) {
            complain("cannot remove %s/%s: %s", objects.c_str(), name.c_str(), strerror(errno));
            return false;
        }
        ++removed;
        errno = 0;
    }
    if (errno != 0) {
        complain("%s: %s", objects.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// The options and their values; false with status set.
bool readBuildOptions(int argc, char** argv, const char* usage, Build& build, int& status) {
    BuildOptions& options = build.options;
    if (!parseOptions(argc, argv, usage, options, status)) return false;
    status = 2;
    if (options.expires != nullptr && !parseExpiresDays(options.expires, build.expiresDays)) {
        printUsage(stderr, usage);
        return false;
    }
    if (options.keep != nullptr && !readWholeNumber(options.keep, 1, LONG_MAX, build.history.keep)) {
        complain("--keep needs a whole number of releases, 1 or more, not '%s'", options.keep);
        printUsage(stderr, usage);
        return false;
    }
    return true;
}

// The private key, and with --check-key the proof that it is the half of that public key.
bool loadSigningKey(Build& build) {
    const BuildOptions& options = build.options;
    build.key = loadPrivateKey(options.key);
    if (!build.key || !isUpdaterKey(build.key.get(), options.key)) return false;
    if (options.checkKey == nullptr) return true;
    PkeyPtr expected = loadPublicKey(options.checkKey);
    if (!expected) return false;
    if (EVP_PKEY_eq(build.key.get(), expected.get()) != 1) {
        complain("%s is not the private half of %s", options.key, options.checkKey);
        return false;
    }
    return true;
}

// The release list, and every release opened. Every one that must not be
// published is named before anything is read or written. Its bytes come from
// that descriptor alone: a link put in its place afterwards changes nothing.
bool openReleases(Build& build) {
    const char* folder = build.options.releases;
    build.releasesFolder.reset(openFolder(folder));
    if (!build.releasesFolder.valid()) return false;
    if (!readReleaseList(build.releasesFolder.get(), folder, build.releases)) return false;
    raiseDescriptorLimit();
    bool openable = true;
    for (const Release& release : build.releases) {
        std::string why;
        build.sources.push_back(openInside(build.releasesFolder.get(), release.name, kReleasesPlace, why));
        if (!build.sources.back()) {
            complain("%s:%d: release '%s' %s", kReleaseList, release.line, release.name.c_str(), why.c_str());
            openable = false;
        }
    }
    return openable;
}

// Digest and signature of every release, before anything is written.
bool signReleases(Build& build) {
    build.digests.resize(build.releases.size() * kDigestSize);
    for (size_t i = 0; i < build.releases.size(); ++i) {
        Release& release = build.releases[i];
        unsigned char* digest = &build.digests[i * kDigestSize];
        errno = 0;
        if (!hashContent(build.sources[i].get(), digest, release.facts)) {
            complain("reading %s: %s", sourcePath(build, release).c_str(),
                     strerror(errno != 0 ? errno : EIO));
            return false;
        }
        release.hash = encodeHex(digest, kDigestSize);
        if (!signDigest(build.key.get(), digest, release.signature)) {
            complain("signing %s failed", sourcePath(build, release).c_str());
            return false;
        }
    }
    return true;
}

// False, after complaining, when the publication's manifest at path has a
// serial line that cannot be read: a serial cannot go on from it.
bool serialReadable(const Publication& publication, const std::string& path) {
    if (!publication.hasManifest || publication.head.serialLine != SerialLine::Malformed) return true;
    complain("%s has a serial= line that is not 1 to 19 decimal digits: write back the serial it was "
             "published with, and build again",
             path.c_str());
    return false;
}

// With --previous, what the folder that the published one replaces holds:
// the serial goes on from there too, and the expiry may not fall behind it.
bool readPrevious(Build& build) {
    const char* path = build.options.previous;
    if (path == nullptr) return true;
    build.previousManifestPath = std::string(path) + "/" + kManifestName;
    if (!readPublicationAt(build.key.get(), path, time(nullptr), build.previous)) return false;
    std::string signaturePath = std::string(path) + "/" + kSignatureName;
    return serialReadable(build.previous, build.previousManifestPath) &&
           expiryKeptUp(build.previous, build.expiresDays, time(nullptr), signaturePath);
}

// The published folder, made with the folders on its way when missing, and
// what it published before: the serial goes on from there, and the expiry may
// not fall behind.
bool openPublished(Build& build) {
    build.out = build.options.out;
    const std::string& out = build.out;
    if (!build.folders.makePath(out)) return false;
    build.outFolder.reset(openFolder(out.c_str()));
    if (!build.outFolder.valid()) return false;
    build.manifestPath = out + "/" + kManifestName;
    std::string why;
    // Without a manifest, nothing was published yet.
    build.before = readPublication(build.key.get(), build.outFolder.get(), time(nullptr), why);
    if (!serialReadable(build.before, build.manifestPath)) return false;
    // Nothing is written when the signature would end before the published one.
    if (!expiryKeptUp(build.before, build.expiresDays, time(nullptr), out + "/" + kSignatureName))
        return false;
    build.published = publishedHashes(build.before.manifest);
    return build.folders.make(out + "/" + kByHash);
}

// With --history, the history folder (made when missing) and its index.
bool openHistory(Build& build) {
    const char* path = build.options.history;
    if (path == nullptr) return true;
    HistoryRun& history = build.history;
    history.path = path;
    if (!build.folders.make(history.path)) return false;
    build.historyFolder.reset(openFolder(path));
    history.folder = build.historyFolder.get();
    if (!build.historyFolder.valid()) return false;
    // New contents go into objects/ by its path, and are read back only
    // beneath the history folder: a link out would take them where no build finds them.
    FileDescriptor objects(openBeneath(history.folder, kHistoryObjects, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!objects.valid() && errno == EXDEV) {
        complain("%s/%s leads out of the history folder, which must hold the contents that it keeps",
                 history.path.c_str(), kHistoryObjects);
        return false;
    }
    return build.folders.make(history.path + "/" + kHistoryObjects) &&
           readHistory(history.folder, history.path, history.before, history.text);
}

// Each release's NAME.gz and by-hash/ object, and with --history its kept
// content and deltas, all pending.
bool publishReleases(Build& build) {
    for (size_t i = 0; i < build.releases.size(); ++i)
        if (!publishCompressed(build, i) || !placeHashedRelease(build, build.releases[i]) ||
            (build.options.history != nullptr && !keepRelease(build, i)))
            return false;
    return true;
}

// Writes text to a new pending file at path unless changed is false.
bool writePending(bool changed, const std::string& path, const std::string& text,
                  std::unique_ptr<PublishedFile>& file) {
    file = std::make_unique<PublishedFile>(path);
    return !changed || (file->create() && file->write(text.data(), text.size()) && file->finish());
}

// The manifest, pending. The same manifest keeps its serial and so its bytes,
// unless updaters that accepted the one of --previous would refuse it; any
// change numbers it one above the highest serial of the two. A manifest with
// neither starts at the current time in seconds: a new folder has no record
// of the serials published before, and the clock numbers it above them.
bool writeManifest(Build& build) {
    const Publication& before = build.before;
    const Publication& previous = build.previous;
    bool numbered = before.hasManifest && before.head.serialLine == SerialLine::Read;
    bool followsPrevious = build.options.previous != nullptr && previous.head.serialLine == SerialLine::Read;
    uint64_t serial = numbered ? before.head.serial : 0;
    build.text = manifestText(build.releases, build.options.password, serial);
    bool behindPrevious =
        followsPrevious && serial <= previous.head.serial && before.manifest != previous.manifest;
    build.manifestChanged = !before.hasManifest || before.manifest != build.text || behindPrevious;
    if (!build.manifestChanged) return writePending(false, build.manifestPath, build.text, build.manifest);
    const std::string* highestPath = numbered ? &build.manifestPath : nullptr;
    if (followsPrevious && (!numbered || previous.head.serial > serial)) {
        serial = previous.head.serial;
        highestPath = &build.previousManifestPath;
    }
    if (highestPath == nullptr) {
        time_t now = time(nullptr);
        serial = now > 1 ? static_cast<uint64_t>(now) : 1;
    } else if (serial == kMaxSerial) {
        complain("%s has the highest serial, %llu: a changed manifest cannot be numbered above it",
                 highestPath->c_str(), static_cast<unsigned long long>(serial));
        return false;
    } else {
        ++serial;
    }
    build.text = manifestText(build.releases, build.options.password, serial);
    return writePending(true, build.manifestPath, build.text, build.manifest);
}

// The manifest's signature, pending unless the published one has the same bytes.
bool writeSignature(Build& build) {
    std::string signature =
        manifestSignatureText(build.key.get(), build.expiresDays, build.text, build.expiry);
    if (signature.empty()) {
        complain("signing %s failed", build.manifestPath.c_str());
        return false;
    }
    std::string oldSignature;
    std::string why;
    build.signatureChanged =
        !readWholeFile(build.outFolder.get(), kSignatureName, kPublishedPlace, oldSignature, why) ||
        oldSignature != signature;
    return writePending(build.signatureChanged, build.out + "/" + kSignatureName, signature, build.signature);
}

// With --history, its new index, pending.
bool writeHistoryIndex(Build& build) {
    HistoryRun& history = build.history;
    std::string text = build.options.history != nullptr ? historyText(history.after) : "";
    build.historyChanged = build.options.history != nullptr && text != history.text;
    return writePending(build.historyChanged, history.path + "/" + kHistoryIndex, text, build.historyIndex);
}

// The history's new contents first, as the index that lists them is last;
// then releases, by-hash/ (links of them), the manifest that lists them, and
// its signature last: until then updaters that verify it keep refusing the
// new manifest, rather than read one that does not match what they were
// given. Only once nothing lists them any longer are kept contents removed.
bool commitBuild(Build& build) {
    for (auto* files : {&build.history.pending, &build.pending, &build.hashed.pending})
        for (auto& file : *files)
            if (!file->commit()) return false;
    if (build.manifestChanged && !build.manifest->commit()) return false;
    if (build.signatureChanged && !build.signature->commit()) return false;
    if (build.historyChanged && !build.historyIndex->commit()) return false;
    if (build.options.history != nullptr && !pruneHistory(build.history, build.removed)) return false;
    build.folders.keep();
    return true;
}

// What the build did; returns the status.
int reportBuild(const Build& build) {
    const BuildOptions& options = build.options;
    size_t hidden = 0;
    for (const Release& release : build.releases) {
        std::string warning = addressWarning(release.name);
        if (warning.empty()) continue;
        if (options.quiet)
            ++hidden;
        else
            complain("warning: %s", warning.c_str());
    }
    if (hidden > 0) complain("%zu warning%s not shown (--quiet)", hidden, hidden == 1 ? "" : "s");
    for (const Release& release : build.releases)
        for (const std::string& line : release.said) printLine("%s", line.c_str());
    size_t count = build.releases.size();
    printLine("%s %s, %zu release%s%s", build.manifestPath.c_str(), build.manifestChanged ? "written" : "unchanged",
              count, count == 1 ? "" : "s", options.password ? ", password asked first" : "");
    printLine("%s/%s %s, expires %s", build.out.c_str(), kSignatureName,
              build.signatureChanged ? "written" : "unchanged", build.expiry);
    const HistoryRun& history = build.history;
    if (options.history != nullptr)
        printLine("%s %s, the last %ld release%s of each file kept, %zu older removed",
                  build.historyIndex->finalPath().c_str(), build.historyChanged ? "written" : "unchanged",
                  history.keep, history.keep == 1 ? "" : "s", build.removed);
    return fflush(stdout) == 0 ? 0 : 1;
}

} // namespace

int runBuild(int argc, char** argv, const char* usage) {
    Build build;
    int status = 0;
    if (!readBuildOptions(argc, argv, usage, build, status)) return status;
    if (!loadSigningKey(build) || !openReleases(build) || !signReleases(build) || !readPrevious(build) ||
        !openPublished(build) || !openHistory(build) || !publishReleases(build) || !writeManifest(build) ||
        !writeSignature(build) || !writeHistoryIndex(build) || !commitBuild(build))
        return 1;
    return reportBuild(build);
}
