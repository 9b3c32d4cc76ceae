// kelvo-publish's manifest signature: update.ini.sig, written by build and by
// sign (which re-signs a published folder with a new expiry, as a cron job
// does), and checked by check, all in the form that the updater reads.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <openssl/rsa.h>

#include "publish.h"
#include "signed_manifest.h"

namespace {

constexpr int64_t kDaySeconds = 24LL * 60 * 60;
// check warns when the signature ends sooner than this: time to run sign.
constexpr int64_t kWarningSeconds = 7 * kDaySeconds;

// True when the signature is one that key made in the scheme of update.ini.sig,
// over whichever manifest: it opens under the key to a SHA-256 digest.
bool madeByKey(EVP_PKEY* key, const ManifestSignature& parsed) {
    PkeyCtxPtr context(EVP_PKEY_CTX_new(key, nullptr));
    unsigned char digest[EVP_MAX_MD_SIZE];
    size_t length = sizeof digest;
    if (!context || EVP_PKEY_verify_recover_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) != 1)
        return false;
    return EVP_PKEY_verify_recover(context.get(), digest, &length, parsed.signature, sizeof parsed.signature) == 1 &&
           length == kManifestDigestSize;
}

} // namespace

bool parseExpiresDays(const char* text, int& days) {
    long value = 0;
    if (!readWholeNumber(text, 1, kMaxExpiresDays, value)) {
        complain("--expires needs a whole number of days from 1 to %d, not '%s'", kMaxExpiresDays, text);
        return false;
    }
    days = static_cast<int>(value);
    return true;
}

bool expiryAfterDays(int days, time_t now, char text[kExpirySize]) {
    // Midnight UTC: two builds on the same day write the same bytes.
    int64_t today = static_cast<int64_t>(now) / kDaySeconds * kDaySeconds;
    return formatExpiry(today + days * kDaySeconds, text);
}

std::string manifestSignatureText(EVP_PKEY* key, int days, const std::string& manifest,
                                  char expiry[kExpirySize]) {
    if (!expiryAfterDays(days, time(nullptr), expiry)) return "";
    std::string line = std::string(kExpiresKey) + expiry + "\n";
    MdCtxPtr context(EVP_MD_CTX_new());
    unsigned char signature[kManifestSignatureSize];
    size_t length = sizeof signature;
    // PKCS#1 v1.5 is an RSA key's default padding; it is deterministic, so
    // the same manifest and expiry give the same file.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        !addSignedBytes(context.get(), true, line.data(), line.size(), manifest.data(), manifest.size()) ||
        EVP_DigestSignFinal(context.get(), signature, &length) != 1 || length != sizeof signature)
        return "";
    return line + kSignatureKey + encodeHex(signature, length) + "\n";
}

ManifestHead manifestHead(const std::string& manifest) {
    // The reader needs the zero that ends the text; it only reads.
    std::vector<char> text(manifest.begin(), manifest.end());
    text.push_back('\0');
    return readManifestHead(text.data());
}

std::string serialProblem(const ManifestHead& head) {
    switch (head.serialLine) {
    case SerialLine::Absent:
        return "update.ini has no serial= line before its first section, and updaters that verify the signature "
               "refuse it";
    case SerialLine::Malformed:
        return "update.ini's serial= line is not one line of 1 to 19 decimal digits, and updaters that verify the "
               "signature refuse it";
    case SerialLine::Read:
        break;
    }
    return "";
}

Publication readPublication(EVP_PKEY* key, int folder, time_t now, std::string& why) {
    Publication published;
    published.hasManifest = readWholeFile(folder, kManifestName, kPublishedPlace, published.manifest, why);
    if (!published.hasManifest) return published;
    published.head = manifestHead(published.manifest);
    std::string signature;
    std::string unread; // a missing or unreadable signature holds the publisher to nothing
    ManifestSignature parsed;
    // A signature that the key made holds the publisher to its expiry even
    // when it no longer signs this manifest: after a hand edit of update.ini it
    // signs the one before, which updaters may have accepted. One further
    // ahead than updaters accept, or another key's, none of them accepted.
    if (readWholeFile(folder, kSignatureName, kPublishedPlace, signature, unread) &&
        parseManifestSignature(signature.data(), signature.size(), parsed) && madeByKey(key, parsed) &&
        parsed.expires - static_cast<int64_t>(now) <= kLongestValiditySeconds) {
        published.expires = parsed.expires;
        memcpy(published.expiresText, parsed.expiresText, kExpirySize);
    }
    return published;
}

bool readPublicationAt(EVP_PKEY* key, const char* path, time_t now, Publication& published) {
    FileDescriptor folder(openFolder(path));
    if (!folder.valid()) return false;
    std::string why;
    published = readPublication(key, folder.get(), now, why);
    if (published.hasManifest) return true;
    complain("%s/%s %s", path, kManifestName, why.c_str());
    return false;
}

bool expiryKeptUp(const Publication& published, int days, time_t now, const std::string& signaturePath) {
    char expiry[kExpirySize];
    int64_t seconds = 0;
    if (!expiryAfterDays(days, now, expiry) || !parseExpiry(expiry, kExpirySize - 1, seconds) ||
        seconds >= published.expires)
        return true; // an expiry that cannot be written fails where it is signed
    int64_t today = static_cast<int64_t>(now) / kDaySeconds * kDaySeconds;
    int64_t least = (published.expires - today + kDaySeconds - 1) / kDaySeconds;
    complain("%s expires on %s, and signing for %d days would end on %s, earlier: updaters that accepted it "
             "would refuse this manifest until then; give --expires %lld or more",
             signaturePath.c_str(), published.expiresText, days, expiry, static_cast<long long>(least));
    return false;
}

std::string checkManifestSignature(EVP_PKEY* key, int folder, const std::string& manifest, time_t now,
                                   std::vector<std::string>& problems, std::string& warning) {
    std::string text;
    std::string why;
    if (!readWholeFile(folder, kSignatureName, kPublishedPlace, text, why)) {
        problems.push_back("it " + why);
        return "";
    }
    // A signed folder's manifest needs its serial.
    std::string serial = serialProblem(manifestHead(manifest));
    if (!serial.empty()) problems.push_back(serial);
    ManifestSignature parsed;
    if (!parseManifestSignature(text.data(), text.size(), parsed)) {
        problems.push_back("it is not an expiry line and a signature line");
        return "";
    }
    int verdict = verifyManifestSignature(key, text.data(), parsed, manifest.data(), manifest.size());
    if (verdict != 1) {
        problems.push_back(verdict == 0 ? "the signature does not match update.ini under this key"
                                        : "the signature could not be checked");
        return "";
    }
    int64_t left = parsed.expires - static_cast<int64_t>(now);
    if (left <= 0)
        problems.push_back(std::string("it expired on ") + parsed.expiresText);
    else if (left > kLongestValiditySeconds)
        problems.push_back(std::string("it expires on ") + parsed.expiresText + ", more than a year ahead");
    else if (left <= kWarningSeconds)
        warning = std::string("it expires on ") + parsed.expiresText +
                  ", within a week; run kelvo-publish sign with a new expiry";
    return parsed.expiresText;
}

int runSign(int argc, char** argv, const char* usage) {
    const char* keyPath = nullptr;
    const char* folderPath = nullptr;
    const char* days = nullptr;
    int status = 0;
    if (!readOptions(argc, argv,
                     {{"key", &keyPath, nullptr}, {"dir", &folderPath, nullptr}, {"expires", &days, nullptr}},
                     usage, status, nullptr))
        return status;
    if (keyPath == nullptr || folderPath == nullptr) {
        complain("sign needs --key and --dir");
        printUsage(stderr, usage);
        return 2;
    }
    int expiresDays = kDefaultExpiresDays;
    if (days != nullptr && !parseExpiresDays(days, expiresDays)) return 2;
    PkeyPtr key = loadPrivateKey(keyPath);
    if (!key || !isUpdaterKey(key.get(), keyPath)) return 1;

    // sign never changes update.ini: build gives it its serial.
    Publication published;
    if (!readPublicationAt(key.get(), folderPath, time(nullptr), published)) return 1;
    const std::string& manifest = published.manifest;
    std::string serial = serialProblem(published.head);
    if (!serial.empty()) {
        complain("not signing %s/%s: %s; kelvo-publish build writes it with its serial", folderPath, kManifestName,
                 serial.c_str());
        return 1;
    }
    PublishedFile file(std::string(folderPath) + "/" + kSignatureName);
    if (!expiryKeptUp(published, expiresDays, time(nullptr), file.finalPath())) return 1;
    char expiry[kExpirySize];
    std::string signature = manifestSignatureText(key.get(), expiresDays, manifest, expiry);
    if (signature.empty()) {
        complain("signing %s/%s failed", folderPath, kManifestName);
        return 1;
    }
    if (!file.create() || !file.write(signature.data(), signature.size()) || !file.finish() || !file.commit())
        return 1;
    printLine("%s written, expires %s", file.finalPath().c_str(), expiry);
    return fflush(stdout) == 0 ? 0 : 1;
}
