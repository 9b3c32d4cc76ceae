// kelvo-publish, the publishers' command: what its subcommands share (the
// rules for names and values, keys and signatures, digests of plain and
// gzip-compressed files, and files that reach their name only when complete).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "digest.h"
#include "holders.h"
#include "holders_crypto.h"
#include "io.h"
#include "manifest.h"
#include "names.h"
#include "pending.h"
#include "signed_manifest.h"
#include "update_key.h"

// The metadata file that lists the releases, inside the releases folder.
constexpr const char* kReleaseList = "releases.tsv";
constexpr const char* kManifestName = "update.ini";
constexpr const char* kSignatureName = "update.ini.sig";
// The published folder's objects, named by content: by-hash/NEW.gz and by-hash/OLD-NEW.zst.
constexpr const char* kByHash = "by-hash";
// The history folder's list of kept releases and the folder of their contents.
constexpr const char* kHistoryIndex = "history.tsv";
constexpr const char* kHistoryObjects = "objects";
// How many releases of each file the history keeps unless --keep says otherwise.
constexpr long kDefaultKeep = 3;
// How long a manifest signature lasts unless --expires says otherwise, and at most.
constexpr int kDefaultExpiresDays = 30;
constexpr int kMaxExpiresDays = 365;
// The key size the updater's signatures are checked against: 256-byte signatures.
constexpr int kKeyBits = 2048;
constexpr size_t kSignatureSize = 256;

// Prints "kelvo-publish: " and the message, with a line feed, on standard error.
void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints the message and a line feed on standard output. Both quote names and
// text of the folders they read, so on a terminal the message is shown as
// the updater shows server text there (escape.h); elsewhere byte for byte.
void printLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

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

// How the folders whose files are opened with openInside are named in its reasons.
constexpr const char* kReleasesPlace = "the releases folder";
constexpr const char* kPublishedPlace = "the published folder";
constexpr const char* kHistoryPlace = "the history folder";

// Opens name, a path relative to the folder open as folder, for reading. The
// kernel resolves it beneath that folder: a symbolic link, the file's own or
// one of a folder on its way, may lead anywhere inside but not out, and an
// absolute one counts as out, so a listed name cannot bring in a key or a
// system file. Only a regular file is taken, and a FIFO or a device is not
// waited on to find that out. On failure why completes a sentence about the
// file: "leads out of " place, "is not a regular file ...", and so on.
FilePtr openInside(int folder, const std::string& name, const char* place, std::string& why);
// Opens the folder at path for openInside and the like, as a path-only
// descriptor; -1 after complaining ("PATH: reason").
int openFolder(const char* path);

// What a section's sha256= and size= lines give of a release's content.
struct ContentFacts {
    std::string sha256; // lower-case hex
    uint64_t bytes = 0;
};
// SHA-1 of everything that file yields from its current position, and into
// facts its SHA-256 and length, in one pass; false when reading fails.
bool hashContent(FILE* file, unsigned char digest[kDigestSize], ContentFacts& facts);

// SHA-1 of what the updater's gzip reader makes of file, which nothing has read from yet,
// and with facts also that content's SHA-256 and length.
// gzip is set when the file is gzip-compressed; on failure error says why.
bool hashCompressedFile(FILE* file, unsigned char digest[kDigestSize], bool& gzip, std::string& error,
                        ContentFacts* facts = nullptr);

// Reads the whole of name inside folder (see openInside); false with why set
// when it cannot.
bool readWholeFile(int folder, const std::string& name, const char* place, std::string& text,
                   std::string& why);
// The lines of a list that a publisher edits, each without its line feed and
// a carriage return before it, so that a list saved with Windows line ends
// reads the same; the line numbered n is at n - 1.
std::vector<std::string> listLines(const std::string& text);
// Reads file from its start to its end into text; false with why set.
bool readWholeStream(FILE* file, std::string& text, std::string& why);
// True when the two files hold the same bytes; false also when either cannot be read.
bool sameBytes(FILE* first, FILE* second);
// Lower-case hex SHA-1 of size bytes at data; empty when the digest fails.
std::string hexDigestOf(const void* data, size_t size);

// A published file: a pending file (src/pending.h) in the folder of its
// final path, readable by all, that complains of what fails.
class PublishedFile {
public:
    explicit PublishedFile(std::string finalPath) : finalPath_(std::move(finalPath)) {}
    PublishedFile(const PublishedFile&) = delete;
    PublishedFile& operator=(const PublishedFile&) = delete;

    // Creates the temporary file (mode 0644); false after complaining.
    bool create();
    // After create(): makes the temporary file a hard link of source, which is
    // then ready for commit() without a write or finish(). False with errno
    // set when the link cannot be made; the file is then still the empty one
    // that create() made, open for write().
    bool linkTo(const std::string& source);
    int fd() const { return pending_.fd(); }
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
    PendingFile pending_;
};

// Reads text as a whole decimal number from lowest to highest, digits only;
// false when it is not one.
bool readWholeNumber(const char* text, long lowest, long highest, long& value);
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
// what the updater would refuse goes to problems (a manifest of a signed
// folder without one good serial line among them), an expiry within a week
// to warning. Returns the expiry of a signature that matches, or "".
std::string checkManifestSignature(EVP_PKEY* key, int folder, const std::string& manifest, time_t now,
                                   std::vector<std::string>& problems, std::string& warning);

// The highest serial that a manifest line holds: 19 decimal digits.
constexpr uint64_t kMaxSerial = 9999999999999999999ULL;
// What a published folder says of its publication, as updaters that accepted
// it keep it: its update.ini, the serial that the manifest's head gives, and
// the expiry of update.ini.sig when key made that signature, of this manifest
// or of the one that a hand edit replaced, and it is no further ahead than an
// updater accepts (0 when it is not).
struct Publication {
    bool hasManifest = false;
    std::string manifest;
    ManifestHead head;
    int64_t expires = 0;
    char expiresText[kExpirySize] = "";
};
// Reads the publication in the folder open as folder; hasManifest is false,
// and why says why, when there is no manifest to read.
Publication readPublication(EVP_PKEY* key, int folder, time_t now, std::string& why);
// The publication in the folder at path, which must have a manifest; false
// after complaining on one line when the folder or its manifest cannot be read.
bool readPublicationAt(EVP_PKEY* key, const char* path, time_t now, Publication& published);
// What the lines before the manifest's first section say.
ManifestHead manifestHead(const std::string& manifest);
// Why a manifest whose head is head cannot be signed for the updaters that
// verify signatures; empty when it can.
std::string serialProblem(const ManifestHead& head);
// False, after complaining on one line, when signing for days from now would
// end before the expiry that the publication at signaturePath holds: updaters
// that accepted that one would refuse the new manifest until then.
bool expiryKeptUp(const Publication& published, int days, time_t now, const std::string& signaturePath);

// The history folder that build --history keeps: per name, the SHA-1s of the
// releases kept, newest first.
using History = std::map<std::string, std::vector<std::string>>;
// Reads the history's index, whose text goes to text, in the folder open as
// folder (at path, named in messages); a folder without one keeps nothing
// yet. False after complaining.
bool readHistory(int folder, const std::string& path, History& history, std::string& text);
// The index's text for history: sorted by name, the same for the same history.
std::string historyText(const History& history);
// The content kept as hash in the history folder open as folder, checked
// against its name; false with why set ("objects/HASH " why).
bool readKeptContent(int folder, const std::string& hash, std::string& content, std::string& why);

// The zstd frame that decodes, with base as its reference prefix, to content:
// level 19, long-distance matching, a window that covers both, the content
// size and a checksum in its header. False with why set, or with beyond set
// when that window would exceed what the updater's decoder takes.
bool makeDelta(const std::string& base, const std::string& content, std::string& frame, bool& beyond,
               std::string& why);
// Decodes frame against base with the updater's own decoder and limits to
// exactly newBytes bytes, and gives their SHA-1 in lower-case hex. False with why set.
bool decodeDelta(const std::string& frame, const std::string& base, uint64_t newBytes, std::string& digest,
                 std::string& why);
// The names of the objects in the published folder, below it.
std::string hashedReleaseName(const std::string& hash);
std::string deltaName(const std::string& oldHash, const std::string& newHash);

// One option of a subcommand, --name: one that takes a value puts it in
// *value (given at most once), a switch sets *flag.
struct SubcommandOption {
    const char* name;
    const char** value;
    bool* flag;
};
// Prints "usage: " and a subcommand's usage (its lines, each with its line feed).
void printUsage(FILE* stream, const char* usage);
// Reads the options of the subcommand named by argv[0], and --help, which
// prints its usage. True when the subcommand goes on; otherwise status is what
// it exits with: 0 after --help, 2 after one line on what does not fit and the
// usage. The words after the options are its operands, from *operands on; a
// subcommand without them passes nullptr and has any such word refused.
bool readOptions(int argc, char** argv, const std::vector<SubcommandOption>& options, const char* usage,
                 int& status, int* operands);

// The subcommands: argv[0] is the subcommand's name, usage its usage.
int runKeygen(int argc, char** argv, const char* usage);
int runBuild(int argc, char** argv, const char* usage);
int runCheck(int argc, char** argv, const char* usage);
int runSign(int argc, char** argv, const char* usage);
