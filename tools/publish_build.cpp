// kelvo-publish build: turns a folder of current releases and its list of
// names, versions and descriptions into the published folder: update.ini, its
// signature update.ini.sig and one NAME.gz per release, signed, byte for byte
// the same for the same input on the same day.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>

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
};

struct BuildOptions {
    const char* key = nullptr;
    const char* releases = nullptr;
    const char* out = nullptr;
    const char* checkKey = nullptr;
    const char* expires = nullptr;
    bool password = false;
};

const char kBuildUsage[] =
    "usage: kelvo-publish build --key PRIVATE.pem --releases DIR --out OUTDIR\n"
    "                           [--password] [--check-key PUBLIC.pem] [--expires DAYS]\n";

bool parseOptions(int argc, char** argv, BuildOptions& options) {
    for (int i = 0; i < argc; ++i) {
        const char* option = argv[i];
        const char** value = strcmp(option, "--key") == 0         ? &options.key
                             : strcmp(option, "--releases") == 0  ? &options.releases
                             : strcmp(option, "--out") == 0       ? &options.out
                             : strcmp(option, "--check-key") == 0 ? &options.checkKey
                             : strcmp(option, "--expires") == 0   ? &options.expires
                                                                  : nullptr;
        if (strcmp(option, "--password") == 0) {
            options.password = true;
        } else if (value != nullptr && i + 1 < argc && *value == nullptr) {
            *value = argv[++i];
        } else {
            if (value != nullptr && *value != nullptr)
                complain("%s given twice", option);
            else if (value != nullptr)
                complain("%s needs a value", option);
            else
                complain("unknown option '%s'", option);
            return false;
        }
    }
    if (options.key == nullptr || options.releases == nullptr || options.out == nullptr) {
        complain("build needs --key, --releases and --out");
        return false;
    }
    return true;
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
    int lineNumber = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.pop_back();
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

// Compresses the release in input (named source in messages) into out with a
// fixed gzip header: zlib's own header has no file name and a zero time stamp,
// so the same input gives the same bytes. It reads from the start by offset,
// whatever the hashing did to the file's position.
bool compressRelease(FILE* input, const std::string& source, PendingFile& out) {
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
        ssize_t got = pread(fileno(input), inBlock, sizeof inBlock, offset);
        if (got < 0 && errno == EINTR) continue;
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

// The published .gz (in the folder open as out) may stay when the old manifest
// lists this very content for it and the file still is gzip data that yields
// exactly that content. One that is not a file of that folder is written anew.
bool reusable(int out, const Release& release, const unsigned char digest[kDigestSize],
              const std::map<std::string, std::string>& published) {
    auto listed = published.find(release.name);
    if (listed == published.end() || listed->second != release.hash) return false;
    std::string why;
    FilePtr file = openInside(out, release.name + ".gz", kPublishedPlace, why);
    unsigned char found[kDigestSize];
    bool gzip = false;
    std::string error;
    return file && hashCompressedFile(file.get(), found, gzip, error) && gzip &&
           memcmp(found, digest, kDigestSize) == 0;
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

std::string manifestText(const std::vector<Release>& releases, bool password) {
    std::string text;
    // First, so that every release download sends the password.
    if (password) text += "[password]\n";
    for (const Release& release : releases) {
        if (!text.empty()) text += "\n";
        text += "[" + release.name + "]\n";
        text += "hash=" + release.hash + "\n";
        text += "version=" + release.version + "\n";
        text += "description=" + release.description + "\n";
        text += "signature=" + release.signature + "\n";
    }
    return text;
}

} // namespace

int runBuild(int argc, char** argv) {
    BuildOptions options;
    if (!parseOptions(argc, argv, options)) {
        fputs(kBuildUsage, stderr);
        return 2;
    }
    int expiresDays = kDefaultExpiresDays;
    if (options.expires != nullptr && !parseExpiresDays(options.expires, expiresDays)) {
        fputs(kBuildUsage, stderr);
        return 2;
    }
    PkeyPtr key = loadPrivateKey(options.key);
    if (!key || !isUpdaterKey(key.get(), options.key)) return 1;
    if (options.checkKey != nullptr) {
        PkeyPtr expected = loadPublicKey(options.checkKey);
        if (!expected) return 1;
        if (EVP_PKEY_eq(key.get(), expected.get()) != 1) {
            complain("%s is not the private half of %s", options.key, options.checkKey);
            return 1;
        }
    }

    FileDescriptor releasesFolder(open(options.releases, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!releasesFolder.valid()) {
        complain("%s: %s", options.releases, strerror(errno));
        return 1;
    }
    std::vector<Release> releases;
    if (!readReleaseList(releasesFolder.get(), options.releases, releases)) return 1;

    // Every release is opened, and every one that must not be published is
    // named, before anything is read or written. Its bytes come from that
    // descriptor alone: a link put in its place afterwards changes nothing.
    raiseDescriptorLimit();
    std::vector<FilePtr> sources;
    bool openable = true;
    for (const Release& release : releases) {
        std::string why;
        sources.push_back(openInside(releasesFolder.get(), release.name, kReleasesPlace, why));
        if (!sources.back()) {
            complain("%s:%d: release '%s' %s", kReleaseList, release.line, release.name.c_str(), why.c_str());
            openable = false;
        }
    }
    if (!openable) return 1;

    // Digest and signature of every release before anything is written.
    std::vector<unsigned char> digests(releases.size() * kDigestSize);
    unsigned char buffer[kBlockSize];
    for (size_t i = 0; i < releases.size(); ++i) {
        Release& release = releases[i];
        std::string source = std::string(options.releases) + "/" + release.name;
        unsigned char* digest = &digests[i * kDigestSize];
        errno = 0;
        if (!hashStream(sources[i].get(), buffer, digest)) {
            complain("reading %s: %s", source.c_str(), strerror(errno != 0 ? errno : EIO));
            return 1;
        }
        release.hash = encodeHex(digest, kDigestSize);
        if (!signDigest(key.get(), digest, release.signature)) {
            complain("signing %s failed", source.c_str());
            return 1;
        }
    }

    std::string out = options.out;
    CreatedFolders folders;
    if (!folders.make(out)) return 1;
    FileDescriptor outFolder(open(out.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!outFolder.valid()) {
        complain("%s: %s", out.c_str(), strerror(errno));
        return 1;
    }
    std::string manifestPath = out + "/" + kManifestName;
    std::string oldText;
    std::string why;
    bool hadManifest = readWholeFile(outFolder.get(), kManifestName, kPublishedPlace, oldText, why);
    // Without one, nothing was published yet.
    std::map<std::string, std::string> published = publishedHashes(hadManifest ? oldText : "");

    std::vector<std::unique_ptr<PendingFile>> pending;
    std::vector<std::string> report;
    for (size_t i = 0; i < releases.size(); ++i) {
        const Release& release = releases[i];
        const unsigned char* digest = &digests[i * kDigestSize];
        std::string gzPath = out + "/" + release.name + ".gz";
        if (reusable(outFolder.get(), release, digest, published)) {
            report.push_back("  " + release.name + " " + release.version + ": unchanged");
            continue;
        }
        std::string source = std::string(options.releases) + "/" + release.name;
        auto file = std::make_unique<PendingFile>(gzPath);
        if (!folders.makeParents(out, release.name) || !file->create() ||
            !compressRelease(sources[i].get(), source, *file))
            return 1;
        // What the updater will make of the new file must be what was signed;
        // this also catches a release that changed while it was read.
        FilePtr written(fopen(file->tempPath().c_str(), "rb"));
        unsigned char check[kDigestSize];
        bool gzip = false;
        std::string error;
        if (!written || !hashCompressedFile(written.get(), check, gzip, error) ||
            memcmp(check, digest, kDigestSize) != 0) {
            complain("%s changed while it was published; run the build again", source.c_str());
            return 1;
        }
        struct stat info;
        std::string size = stat(file->tempPath().c_str(), &info) == 0 ? std::to_string(info.st_size) : "?";
        report.push_back("  " + release.name + " " + release.version + ": compressed to " + size + " bytes");
        pending.push_back(std::move(file));
    }

    std::string text = manifestText(releases, options.password);
    bool manifestChanged = !hadManifest || oldText != text;
    PendingFile manifest(manifestPath);
    if (manifestChanged &&
        (!manifest.create() || !manifest.write(text.data(), text.size()) || !manifest.finish()))
        return 1;
    char expiry[kExpirySize];
    std::string signature = manifestSignatureText(key.get(), expiresDays, text, expiry);
    if (signature.empty()) {
        complain("signing %s failed", manifestPath.c_str());
        return 1;
    }
    std::string oldSignature;
    bool signatureChanged =
        !readWholeFile(outFolder.get(), kSignatureName, kPublishedPlace, oldSignature, why) ||
        oldSignature != signature;
    PendingFile signatureFile(out + "/" + kSignatureName);
    if (signatureChanged &&
        (!signatureFile.create() || !signatureFile.write(signature.data(), signature.size()) ||
         !signatureFile.finish()))
        return 1;

    // Releases first, the manifest that lists them next, its signature last:
    // until then updaters that verify it keep refusing the new manifest,
    // rather than read one that does not match what they were given.
    for (auto& file : pending)
        if (!file->commit()) return 1;
    if (manifestChanged && !manifest.commit()) return 1;
    if (signatureChanged && !signatureFile.commit()) return 1;
    folders.keep();

    for (const Release& release : releases) {
        std::string warning = addressWarning(release.name);
        if (!warning.empty()) complain("warning: %s", warning.c_str());
    }
    for (const std::string& line : report) printf("%s\n", line.c_str());
    printf("%s %s, %zu release%s%s\n", manifestPath.c_str(), manifestChanged ? "written" : "unchanged",
           releases.size(), releases.size() == 1 ? "" : "s", options.password ? ", password asked first" : "");
    printf("%s/%s %s, expires %s\n", out.c_str(), kSignatureName, signatureChanged ? "written" : "unchanged",
           expiry);
    return fflush(stdout) == 0 ? 0 : 1;
}
