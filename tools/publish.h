// kelvo-publish, the publishers' command: what its subcommands share (the
// rules for names and values, keys and signatures, digests of plain and
// gzip-compressed files, and files that reach their name only when complete).
#pragma once

#include <cstddef>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "digest.h"
#include "holders.h"
#include "io.h"
#include "names.h"
#include "signed_manifest.h"
#include "update.h" // for updateKey alone; nothing else of the updater is linked in

// The metadata file that lists the releases, inside the releases folder.
constexpr const char* kReleaseList = "releases.tsv";
constexpr const char* kManifestName = "update.ini";
constexpr const char* kSignatureName = "update.ini.sig";
// How long a manifest signature lasts unless --expires says otherwise, and at most.
constexpr int kDefaultExpiresDays = 30;
constexpr int kMaxExpiresDays = 365;
// The key size the updater's signatures are checked against: 256-byte signatures.
constexpr int kKeyBits = 2048;
constexpr size_t kSignatureSize = 256;

// Prints "kelvo-publish: " and the message, with a line feed, on standard error.
void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Why name cannot be carried by the manifest, reach the server as that
// file's name in the release address and be worked on by the updater; empty
// when it can.
std::string nameProblem(const std::string& name);
// For a name that the release address carries percent-encoded, a warning that
// updaters from before the encoding ask the server for another file or for
// none; empty for a name that the address carries as it is.
std::string addressWarning(const std::string& name);
// text in single quotes, with control characters shown as \r and \xNN.
std::string quoted(const std::string& text);
// Why a version or description cannot stand on its manifest line; empty when it can.
std::string valueProblem(const std::string& value);
// Why name cannot stand beside the other names of one manifest: while the
// updater updates a file it writes and then removes NAME.tmp.gz and NAME.tmp,
// so a file listed under one of those names would be overwritten and deleted.
// Empty when it can.
std::string clashProblem(const std::string& name, const std::set<std::string>& names);

std::string encodeHex(const unsigned char* bytes, size_t count);
// True when text is exactly count hexadecimal digits of either case.
bool isHex(const std::string& text, size_t count);

PkeyPtr loadPrivateKey(const char* path);
PkeyPtr loadPublicKey(const char* path);
// The key that this build of the updater checks releases against.
PkeyPtr builtInKey();
// True for a 2048-bit RSA key; complains about anything else.
bool isUpdaterKey(EVP_PKEY* key, const char* path);

// RSASSA-PKCS1-v1_5 with SHA-1 over the message whose SHA-1 is digest: the
// same signature as one made over the whole message.
bool signDigest(EVP_PKEY* key, const unsigned char digest[kDigestSize], std::string& signatureHex);
// 1 valid, 0 invalid, -1 the check itself failed.
int verifyDigest(EVP_PKEY* key, const unsigned char digest[kDigestSize],
                 const unsigned char* signature, size_t length);

// How the folders whose files are opened with openInside are named in its reasons.
constexpr const char* kReleasesPlace = "the releases folder";
constexpr const char* kPublishedPlace = "the published folder";

// Opens name, a path relative to the folder open as folder, for reading. The
// kernel resolves it beneath that folder: a symbolic link, the file's own or
// one of a folder on its way, may lead anywhere inside but not out, and an
// absolute one counts as out, so a listed name cannot bring in a key or a
// system file. Only a regular file is taken, and a FIFO or a device is not
// waited on to find that out. On failure why completes a sentence about the
// file: "leads out of " place, "is not a regular file ...", and so on.
FilePtr openInside(int folder, const std::string& name, const char* place, std::string& why);

// SHA-1 of what the updater's gzip reader makes of file, which nothing has read from yet.
// gzip is set when the file is gzip-compressed; on failure error says why.
bool hashCompressedFile(FILE* file, unsigned char digest[kDigestSize], bool& gzip, std::string& error);

// Reads the whole of name inside folder (see openInside); false with why set
// when it cannot.
bool readWholeFile(int folder, const std::string& name, const char* place, std::string& text,
                   std::string& why);

// A file written under a temporary name in the folder of its final name and
// renamed into place by commit(); removed when the scope ends before that.
class PendingFile {
public:
    explicit PendingFile(std::string finalPath) : finalPath_(std::move(finalPath)) {}
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Creates the temporary file (mode 0644); false after complaining.
    bool create();
    int fd() const { return fd_; }
    bool write(const void* data, size_t length);
    // Flushes to disk and closes; false after complaining.
    bool finish();
    const std::string& tempPath() const { return tempPath_; }
    const std::string& finalPath() const { return finalPath_; }
    // Renames the finished file into place; false after complaining.
    bool commit();

private:
    std::string finalPath_;
    std::string tempPath_;
    int fd_ = -1;
    bool committed_ = false;
};

// Reads --expires' value, a whole number of days from 1 to kMaxExpiresDays;
// false after complaining.
bool parseExpiresDays(const char* text, int& days);
// The expiry days after now: midnight UTC of that day, so that builds on the
// same day write the same bytes. False when it cannot be written.
bool expiryAfterDays(int days, time_t now, char text[kExpirySize]);
// The whole update.ini.sig for manifest, signed with the private key and
// expiring days from today (see expiryAfterDays), which goes to expiry; empty
// when signing failed.
std::string manifestSignatureText(EVP_PKEY* key, int days, const std::string& manifest,
                                  char expiry[kExpirySize]);
// Checks update.ini.sig in the folder against manifest and the public key:
// what the updater would refuse goes to problems, an expiry within a week to
// warning. Returns the expiry of a signature that matches, or "".
std::string checkManifestSignature(EVP_PKEY* key, int folder, const std::string& manifest, time_t now,
                                   std::vector<std::string>& problems, std::string& warning);

int runKeygen(int argc, char** argv);
int runBuild(int argc, char** argv);
int runCheck(int argc, char** argv);
int runSign(int argc, char** argv);
