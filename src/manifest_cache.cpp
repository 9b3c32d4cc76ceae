// The kept copy of --manifest-cache: its head, the conditional question before
// a transfer, the kept body after a 304, and the file replaced whole after a
// run that read something new. The file is read through the descriptor opened
// at the start, so a copy that another run renames into place meanwhile is
// never half-read.
#include "manifest_cache.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "digest.h"
#include "folder.h"
#include "io.h"
#include "kelvo.h"
#include "numbers.h"
#include "pending.h"
#include "transfer_state.h"

namespace {

constexpr char kKeptMagic[] = "kelvo-manifest-cache 1\n";
const char* const kPartNames[] = {"manifest", "signature"};
constexpr size_t kSha256Size = 32;

// The cache named on the command line; folder is -1 without --manifest-cache.
struct Cache {
    const char* path = nullptr; // as given, for messages
    int folder = -1;
    std::string name;     // FILE's last component, in folder
    int file = -1;        // the kept copy opened at the start, or -1
    bool headRead = false;
    bool usable = false;  // the head was read and is whole
    KeptCopyHead head;
    // What this run read of each part, for the copy it keeps.
    struct Read {
        bool asked = false;   // the question went out with the kept validators
        bool fresh = false;   // a 200 came
        bool kept = false;    // the kept copy stood in
        std::string etag;
        std::string lastModified;
    } read[2];
    std::string signature; // the signature text the run read
} cache;

bool sha256(const void* data, size_t length, unsigned char digest[kSha256Size]) {
    unsigned int size = 0;
    return EVP_Digest(data, length, digest, &size, EVP_sha256(), nullptr) == 1 && size == kSha256Size;
}

// Whether value may go into a request header as it stands.
bool fitValidator(const char* value, size_t length) {
    if (length > kValidatorMax) return false;
    for (size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(value[i]) < 0x20 || value[i] == 0x7f) return false;
    return true;
}

// Reads "KEY: VALUE\n" at text[at], advancing at; false when the line is not that.
bool readHeadLine(const char* text, size_t length, size_t& at, const std::string& key, std::string& value) {
    if (length - at < key.size() || memcmp(text + at, key.data(), key.size()) != 0) return false;
    const char* start = text + at + key.size();
    const char* limit = text + length;
    const char* end = start;
    while (end < limit && *end != '\n') ++end;
    if (end == limit || !fitValidator(start, static_cast<size_t>(end - start))) return false;
    value.assign(start, end);
    at = static_cast<size_t>(end - text) + 1;
    return true;
}

bool readSize(const std::string& text, uint64_t& size) {
    return text.size() <= 19 && (text.size() == 1 || text[0] != '0') && readDecimal(text, UINT64_MAX, size);
}

bool readDigest(const std::string& text, unsigned char digest[kSha256Size]) {
    if (text.size() != 2 * kSha256Size) return false;
    for (size_t i = 0; i < kSha256Size; ++i) {
        int value = hexPairValue(text.c_str() + 2 * i);
        if (value < 0) return false;
        digest[i] = static_cast<unsigned char>(value);
    }
    return true;
}

void sayDamaged() { say("\rWarning: the manifest kept in %s is damaged; fetching it again.\n", cache.path); }

// Reads the head of the kept copy once, on first need; a file whose head is
// damaged, or whose length is not the head's and the bodies', is said to be
// damaged and not used.
void readHeadOnce() {
    if (cache.headRead || cache.file < 0) return;
    cache.headRead = true;
    char text[kKeptHeadMax];
    ssize_t got = readFull(cache.file, text, sizeof text);
    struct stat status;
    bool whole = got > 0 && parseKeptCopyHead(text, static_cast<size_t>(got), cache.head) &&
                 fstat(cache.file, &status) == 0 &&
                 static_cast<uint64_t>(status.st_size) ==
                     cache.head.headLength + cache.head.parts[0].size + cache.head.parts[1].size;
    if (!whole) {
        sayDamaged();
        return;
    }
    cache.usable = true;
}

std::string responseHeader(CURL* handle, const char* name) {
    struct curl_header* header = nullptr;
    if (curl_easy_header(handle, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr ||
        header->value == nullptr)
        return {};
    size_t length = strlen(header->value);
    return fitValidator(header->value, length) ? std::string(header->value, length) : std::string();
}

// The kept body of part, read whole from the file and checked against its
// digest; null when it cannot be read or does not match.
MallocPtr readKeptBody(KeptPart part, size_t& length) {
    const KeptCopyHead::Part& kept = cache.head.parts[static_cast<int>(part)];
    uint64_t offset = cache.head.headLength + (part == KeptPart::Signature ? cache.head.parts[0].size : 0);
    if (kept.size >= INT32_MAX) return nullptr; // more than the manifest's reader takes
    MallocPtr body(static_cast<unsigned char*>(malloc(kept.size + 1)));
    if (!body || lseek(cache.file, static_cast<off_t>(offset), SEEK_SET) < 0 ||
        readFull(cache.file, body.get(), kept.size) != static_cast<ssize_t>(kept.size))
        return nullptr;
    unsigned char digest[kSha256Size];
    if (!sha256(body.get(), kept.size, digest) || memcmp(digest, kept.digest, kSha256Size) != 0) return nullptr;
    body.get()[kept.size] = 0;
    length = kept.size;
    return body;
}

} // namespace

bool parseKeptCopyHead(const char* text, size_t length, KeptCopyHead& head) {
    size_t magic = strlen(kKeptMagic);
    if (length < magic || memcmp(text, kKeptMagic, magic) != 0) return false;
    size_t at = magic;
    for (int part = 0; part < 2; ++part) {
        std::string prefix = kPartNames[part];
        std::string size;
        std::string digest;
        KeptCopyHead::Part& read = head.parts[part];
        if (!readHeadLine(text, length, at, prefix + "-etag: ", read.etag) ||
            !readHeadLine(text, length, at, prefix + "-last-modified: ", read.lastModified) ||
            !readHeadLine(text, length, at, prefix + "-size: ", size) || !readSize(size, read.size) ||
            !readHeadLine(text, length, at, prefix + "-sha256: ", digest) || !readDigest(digest, read.digest))
            return false;
    }
    if (at >= length || text[at] != '\n') return false;
    head.headLength = at + 1;
    return true;
}

std::string formatKeptCopyHead(const KeptCopyHead& head) {
    std::string text = kKeptMagic;
    for (int part = 0; part < 2; ++part) {
        const KeptCopyHead::Part& kept = head.parts[part];
        char digest[2 * kSha256Size + 1];
        encodeHexLower(kept.digest, kSha256Size, digest);
        std::string prefix = kPartNames[part];
        text += prefix + "-etag: " + kept.etag + "\n";
        text += prefix + "-last-modified: " + kept.lastModified + "\n";
        text += prefix + "-size: " + std::to_string(kept.size) + "\n";
        text += prefix + "-sha256: " + digest + "\n";
    }
    return text + "\n";
}

bool openManifestCache(const char* path) {
    cache.path = path;
    const char* last = strrchr(path, '/');
    std::string folder = last == nullptr ? "." : last == path ? "/" : std::string(path, last);
    cache.name = last == nullptr ? path : last + 1;
    if (cache.name.empty() || cache.name == "." || cache.name == "..") {
        errno = EISDIR;
        return false;
    }
    cache.folder = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cache.folder < 0) return false;
    // What a later run reads as the manifest must be this user's (or root's)
    // and only theirs to change: a copy that another user wrote, or could
    // write, would stand in for the server's answer. Refused, it is neither
    // read nor replaced, and the manifest is fetched whole.
    const char* refusal = nullptr;
    switch (openOwnFile(cache.folder, cache.name.c_str(), S_IWGRP | S_IWOTH, cache.file)) {
    case OwnFile::Trusted:
    case OwnFile::Missing: // the first run: nothing kept yet
        return true;
    case OwnFile::Unreadable:
        return false;
    case OwnFile::NotRegular: {
        struct stat status;
        errno = fstat(cache.file, &status) == 0 && S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    case OwnFile::Link:
        refusal = "is a symbolic link";
        break;
    case OwnFile::AnotherUsers:
        refusal = "belongs to neither this user nor root";
        break;
    case OwnFile::OpenToOthers:
        refusal = "may be written by others than its owner";
        break;
    }
    say("Warning: the manifest cache %s %s; fetching the manifest whole.\n", path, refusal);
    if (cache.file >= 0) (void)close(cache.file); // only read from
    cache.file = -1;
    (void)close(cache.folder); // a directory's descriptor: nothing to lose
    cache.folder = -1;
    return true;
}

bool askIfChanged(CURL* handle, KeptPart part, CurlHeaderList& question, RefusedOption& refused) {
    Cache::Read& read = cache.read[static_cast<int>(part)];
    read = Cache::Read{};
    question.reset();
    readHeadOnce();
    if (!cache.usable) return true;
    const KeptCopyHead::Part& kept = cache.head.parts[static_cast<int>(part)];
    curl_slist* list = nullptr;
    // A new manifest comes with a new signature, whatever the signature's
    // validators say (a server may date both to the same second); a part
    // that this run's build did not keep (a signature that another build left
    // empty) is asked for whole too.
    bool manifestKept = cache.read[static_cast<int>(KeptPart::Manifest)].kept;
    if (part == KeptPart::Manifest || (manifestKept && kept.size > 0)) {
        if (!kept.etag.empty()) list = curl_slist_append(list, ("If-None-Match: " + kept.etag).c_str());
        if (!kept.lastModified.empty())
            list = curl_slist_append(list, ("If-Modified-Since: " + kept.lastModified).c_str());
    }
    question.reset(list);
    if (!question) return true;
    if (!KELVO_SET_OPTION(handle, CURLOPT_HTTPHEADER, question.get(), refused)) return false;
    read.asked = true;
    return true;
}

KeptAnswer settleTransfer(CURL* handle, KeptPart part, long httpCode, MallocPtr& body, size_t& length) {
    Cache::Read& read = cache.read[static_cast<int>(part)];
    if (cache.folder < 0) return KeptAnswer::Fresh;
    if (httpCode == 304 && read.asked) {
        body = readKeptBody(part, length);
        if (!body) {
            sayDamaged();
            cache.usable = false; // the next question would lead to the same copy
            return KeptAnswer::Again;
        }
        const KeptCopyHead::Part& kept = cache.head.parts[static_cast<int>(part)];
        read.kept = true;
        read.etag = kept.etag;
        read.lastModified = kept.lastModified;
        return KeptAnswer::Kept;
    }
    if (httpCode == 200) {
        read.fresh = true;
        read.etag = responseHeader(handle, "ETag");
        read.lastModified = responseHeader(handle, "Last-Modified");
    }
    return KeptAnswer::Fresh;
}

void noteSignatureText(const std::string& text) {
    if (cache.folder >= 0) cache.signature = text;
}

void keepManifestCopy(const char* manifest, size_t length) {
    if (cache.folder < 0 || runOptions.checkMode) return; // --check leaves no trace
    const Cache::Read& read = cache.read[static_cast<int>(KeptPart::Manifest)];
    const Cache::Read& signature = cache.read[static_cast<int>(KeptPart::Signature)];
    // Only what the server sent as the manifest, or the copy kept of it.
    if (!read.fresh && !read.kept) return;
    if (!read.fresh && !signature.fresh) return; // the kept copy is still what was read
    KeptCopyHead head;
    const FilePiece bodies[] = {{manifest, length}, {cache.signature.data(), cache.signature.size()}};
    bool digested = true;
    for (int part = 0; part < 2; ++part) {
        KeptCopyHead::Part& kept = head.parts[part];
        kept.etag = cache.read[part].etag;
        kept.lastModified = cache.read[part].lastModified;
        kept.size = bodies[part].length;
        digested = digested && sha256(bodies[part].data, bodies[part].length, kept.digest);
    }
    std::string text = formatKeptCopyHead(head);
    // Runs in other folders may keep their copies beside this one at the
    // same moment: a fresh temporary name each. It is created anew, only
    // this user's and mode 0600, so it meets the rules that the next run
    // holds the copy to.
    if (!digested) errno = ENOMEM; // the digest's only way to fail here
    if (!digested || !replaceFileWhole(cache.folder, cache.name.c_str(), nullptr,
                                       {{text.data(), text.size()}, bodies[0], bodies[1]}))
        say("\rWarning: Cannot keep the manifest in %s (%s).\n", cache.path, strerror(errno));
}
