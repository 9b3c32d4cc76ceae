// kelvo-publish's manifest signature: update.ini.sig, written by build and by
// sign (which re-signs a published folder with a new expiry, as a cron job
// does), and checked by check, all in the form that the updater reads.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>

#include "publish.h"
#include "signed_manifest.h"

namespace {

constexpr int64_t kDaySeconds = 24LL * 60 * 60;
// check warns when the signature ends sooner than this: time to run sign.
constexpr int64_t kWarningSeconds = 7 * kDaySeconds;

const char kSignUsage[] = "usage: kelvo-publish sign --key PRIVATE.pem --dir OUTDIR [--expires DAYS]\n";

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

std::string checkManifestSignature(EVP_PKEY* key, int folder, const std::string& manifest, time_t now,
                                   std::vector<std::string>& problems, std::string& warning) {
    std::string text;
    std::string why;
    if (!readWholeFile(folder, kSignatureName, kPublishedPlace, text, why)) {
        problems.push_back("it " + why);
        return "";
    }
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

int runSign(int argc, char** argv) {
    const char* keyPath = nullptr;
    const char* folderPath = nullptr;
    const char* days = nullptr;
    for (int i = 0; i < argc; ++i) {
        const char** value = strcmp(argv[i], "--key") == 0       ? &keyPath
                             : strcmp(argv[i], "--dir") == 0     ? &folderPath
                             : strcmp(argv[i], "--expires") == 0 ? &days
                                                                 : nullptr;
        if (value == nullptr || i + 1 >= argc || *value != nullptr) {
            complain(value == nullptr ? "unknown option '%s'" : "%s needs one value", argv[i]);
            fputs(kSignUsage, stderr);
            return 2;
        }
        *value = argv[++i];
    }
    if (keyPath == nullptr || folderPath == nullptr) {
        complain("sign needs --key and --dir");
        fputs(kSignUsage, stderr);
        return 2;
    }
    int expiresDays = kDefaultExpiresDays;
    if (days != nullptr && !parseExpiresDays(days, expiresDays)) return 2;
    PkeyPtr key = loadPrivateKey(keyPath);
    if (!key || !isUpdaterKey(key.get(), keyPath)) return 1;

    FileDescriptor folder(open(folderPath, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        complain("%s: %s", folderPath, strerror(errno));
        return 1;
    }
    std::string manifest;
    std::string why;
    if (!readWholeFile(folder.get(), kManifestName, kPublishedPlace, manifest, why)) {
        complain("%s/%s %s", folderPath, kManifestName, why.c_str());
        return 1;
    }
    char expiry[kExpirySize];
    std::string signature = manifestSignatureText(key.get(), expiresDays, manifest, expiry);
    if (signature.empty()) {
        complain("signing %s/%s failed", folderPath, kManifestName);
        return 1;
    }
    PendingFile file(std::string(folderPath) + "/" + kSignatureName);
    if (!file.create() || !file.write(signature.data(), signature.size()) || !file.finish() || !file.commit())
        return 1;
    printf("%s written, expires %s\n", file.finalPath().c_str(), expiry);
    return fflush(stdout) == 0 ? 0 : 1;
}
