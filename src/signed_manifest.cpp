// The signed manifest: the signature file's form, its check under the release
// key, and the state file that keeps what the folder last accepted.
// The publisher writes and checks the same form with these functions.
#include "signed_manifest.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "console.h"
#include "folder.h"
#include "holders.h"
#include "holders_crypto.h"
#include "digest.h"
#include "io.h"
#include "manifest.h"
#include "numbers.h"
#include "pending.h"
#include "state_folder.h"

namespace {

// Decodes count bytes from exactly 2 * count hex digits of text, which need
// not end in a zero; false at the first pair that is not two digits.
bool decodeHexExactly(const char* text, unsigned char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        int value = hexPairValue(text + 2 * i);
        if (value < 0) return false;
        bytes[i] = static_cast<unsigned char>(value);
    }
    return true;
}

} // namespace

bool namesExpiryState(const char* name) {
    // Any folder's file of that name: "./" or a link to "." reach this one.
    return strncmp(lastComponent(name), kExpiryStateName, strlen(kExpiryStateName)) == 0;
}

bool parseExpiry(const char* text, size_t length, int64_t& seconds) {
    // 0123456789012345678 9
    // YYYY-MM-DDTHH:MM:SS Z
    if (length != kExpirySize - 1 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return false;
    static const size_t kFields[][2] = {{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}};
    int field[6];
    for (size_t i = 0; i < 6; ++i) {
        uint64_t value = 0;
        if (!readDecimal(std::string_view(text + kFields[i][0], kFields[i][1]), 9999, value)) return false;
        field[i] = static_cast<int>(value);
    }
    struct tm parts = {};
    parts.tm_year = field[0] - 1900;
    parts.tm_mon = field[1] - 1;
    parts.tm_mday = field[2];
    parts.tm_hour = field[3];
    parts.tm_min = field[4];
    parts.tm_sec = field[5];
    if (parts.tm_year < 70 || parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_hour > 23 ||
        parts.tm_min > 59 || parts.tm_sec > 59)
        return false;
    struct tm asked = parts;
    time_t value = timegm(&parts);
    // timegm moves a day that the month does not have into the next month.
    if (value == static_cast<time_t>(-1) || parts.tm_mday != asked.tm_mday || parts.tm_mon != asked.tm_mon)
        return false;
    seconds = static_cast<int64_t>(value);
    return true;
}

bool formatExpiry(int64_t seconds, char text[kExpirySize]) {
    time_t value = static_cast<time_t>(seconds);
    struct tm parts;
    if (gmtime_r(&value, &parts) == nullptr || parts.tm_year < 70 || parts.tm_year > 9999 - 1900)
        return false;
    return strftime(text, kExpirySize, "%Y-%m-%dT%H:%M:%SZ", &parts) == kExpirySize - 1;
}

bool parseManifestSignature(const char* text, size_t length, ManifestSignature& parsed) {
    const size_t expiresLength = strlen(kExpiresKey);
    const size_t signatureLength = strlen(kSignatureKey);
    const size_t firstLine = expiresLength + kExpirySize - 1 + 1;
    const size_t hexLength = kManifestSignatureSize * 2;
    if (length != firstLine + signatureLength + hexLength + 1) return false;
    if (memcmp(text, kExpiresKey, expiresLength) != 0 || text[firstLine - 1] != '\n' ||
        memcmp(text + firstLine, kSignatureKey, signatureLength) != 0 || text[length - 1] != '\n')
        return false;
    const char* expiry = text + expiresLength;
    const char* hex = text + firstLine + signatureLength;
    // The digits end before the final line feed, so no pair reads past the text.
    if (!parseExpiry(expiry, kExpirySize - 1, parsed.expires) ||
        !decodeHexExactly(hex, parsed.signature, kManifestSignatureSize))
        return false;
    memcpy(parsed.expiresText, expiry, kExpirySize - 1);
    parsed.expiresText[kExpirySize - 1] = '\0';
    parsed.signedLineLength = firstLine;
    return true;
}

bool addSignedBytes(EVP_MD_CTX* context, bool signing, const char* expiryLine, size_t lineLength,
                    const char* manifest, size_t manifestLength) {
    auto add = signing ? EVP_DigestSignUpdate : EVP_DigestVerifyUpdate;
    return add(context, kManifestSignatureContext, strlen(kManifestSignatureContext)) == 1 &&
           add(context, expiryLine, lineLength) == 1 &&
           (manifestLength == 0 || add(context, manifest, manifestLength) == 1);
}

int verifyManifestSignature(EVP_PKEY* key, const char* signatureFile, const ManifestSignature& parsed,
                            const char* manifest, size_t manifestLength) {
    MdCtxPtr context(EVP_MD_CTX_new());
    // PKCS#1 v1.5 is an RSA key's default padding for a digest signature.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        !addSignedBytes(context.get(), false, signatureFile, parsed.signedLineLength, manifest,
                        manifestLength))
        return -1;
    int verdict = EVP_DigestVerifyFinal(context.get(), parsed.signature, kManifestSignatureSize);
    return verdict == 1 ? 1 : verdict == 0 ? 0 : -1;
}

namespace {

constexpr char kStateExpiresKey[] = "expires: ";
constexpr char kStateSerialKey[] = "serial: ";
constexpr char kStateDigestKey[] = "sha256: ";

// The line at at that begins with key and ends before end with a line feed:
// where its value starts and how long it is; at moves past the line.
bool stateLine(const char*& at, const char* end, const char* key, const char*& value, size_t& length) {
    const size_t keyLength = strlen(key);
    const char* lineFeed = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(end - at)));
    if (lineFeed == nullptr || static_cast<size_t>(lineFeed - at) < keyLength || memcmp(at, key, keyLength) != 0)
        return false;
    value = at + keyLength;
    length = static_cast<size_t>(lineFeed - value);
    at = lineFeed + 1;
    return true;
}

} // namespace

bool parseAcceptedManifest(const char* text, size_t length, AcceptedManifest& accepted) {
    AcceptedManifest found;
    // The form of the updaters before serials: one expiry and a line feed.
    if (length == kExpirySize && text[kExpirySize - 1] == '\n') {
        if (!parseExpiry(text, kExpirySize - 1, found.expires)) return false;
        accepted = found;
        return true;
    }
    const char* at = text;
    const char* end = text + length;
    const char* value = nullptr;
    size_t valueLength = 0;
    if (!stateLine(at, end, kStateExpiresKey, value, valueLength) ||
        !parseExpiry(value, valueLength, found.expires) || !stateLine(at, end, kStateSerialKey, value, valueLength))
        return false;
    const char* digits = value;
    if (!readDecimalField(digits, value + valueLength, found.serial) || digits != value + valueLength) return false;
    if (!stateLine(at, end, kStateDigestKey, value, valueLength) || valueLength != 2 * kManifestDigestSize ||
        !isLowerHexRun(value, valueLength) || !decodeHexExactly(value, found.sha256, kManifestDigestSize) ||
        at != end)
        return false;
    found.serialKnown = true;
    accepted = found;
    return true;
}

size_t formatAcceptedManifest(const AcceptedManifest& accepted, char text[kStateFileMax]) {
    char expiry[kExpirySize];
    char digest[2 * kManifestDigestSize + 1];
    if (!formatExpiry(accepted.expires, expiry)) return 0;
    encodeHexLower(accepted.sha256, kManifestDigestSize, digest);
    int length = snprintf(text, kStateFileMax, "%s%s\n%s%llu\n%s%s\n", kStateExpiresKey, expiry, kStateSerialKey,
                          static_cast<unsigned long long>(accepted.serial), kStateDigestKey, digest);
    return length > 0 && static_cast<size_t>(length) < kStateFileMax ? static_cast<size_t>(length) : 0;
}

bool manifestDigest(const char* manifest, size_t length, unsigned char digest[kManifestDigestSize]) {
    unsigned int size = 0;
    return EVP_Digest(manifest, length, digest, &size, EVP_sha256(), nullptr) == 1 && size == kManifestDigestSize;
}

AcceptedState readAcceptedManifest(AcceptedManifest& accepted, const char* name, int folder) {
    FileDescriptor file(openStateFile(name, folder));
    if (!file.valid()) return errno == ENOENT ? AcceptedState::Absent : AcceptedState::Unreadable;
    // A byte more than the longest state file is not ours.
    char text[kStateFileMax + 1];
    ssize_t read = readFull(file.get(), text, sizeof text);
    if (read < 0) return AcceptedState::Unreadable;
    auto got = static_cast<size_t>(read);
    if (got > kStateFileMax || !parseAcceptedManifest(text, got, accepted)) return AcceptedState::Malformed;
    return AcceptedState::Read;
}

bool writeAcceptedManifest(const AcceptedManifest& accepted) {
    char text[kStateFileMax];
    size_t length = formatAcceptedManifest(accepted, text);
    if (length == 0) {
        errno = EINVAL;
        return false;
    }
    return replaceFileWhole(runState, kAcceptedStateName, kAcceptedStateTempName, {{text, length}});
}

void keepLatest(AcceptedManifest& accepted, const AcceptedManifest& older) {
    if (older.expires > accepted.expires) accepted.expires = older.expires;
    if (older.serialKnown && (!accepted.serialKnown || older.serial > accepted.serial)) {
        accepted.serialKnown = true;
        accepted.serial = older.serial;
        memcpy(accepted.sha256, older.sha256, kManifestDigestSize);
    }
}
