// The signed manifest: update.ini.sig beside the manifest binds its exact bytes
// to an expiry time under the release key, and the expiry, serial and digest
// of the last manifest accepted in the folder are kept in its private state,
// so that an older one is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <openssl/evp.h>

#include "state_folder.h"

// The signature file, as the publisher writes it and the updater reads it:
//
//   expires: 2027-01-15T00:00:00Z\n
//   signature: <512 hexadecimal digits>\n
//
// and nothing else. The signature is RSASSA-PKCS1-v1_5 with SHA-256, under the
// release key, over kManifestSignatureContext, then the whole first line
// (its line feed included), then the manifest's bytes exactly as served.
constexpr char kManifestSignatureContext[] = "kelvo-manifest-v1\n";
constexpr char kExpiresKey[] = "expires: ";
constexpr char kSignatureKey[] = "signature: ";
constexpr size_t kExpirySize = 21; // "YYYY-MM-DDTHH:MM:SSZ" and its zero
constexpr size_t kManifestSignatureSize = 256;
// A signature file is a few hundred bytes; more than this is not one.
constexpr size_t kSignatureFileMax = 4096;
// An expiry further ahead than this would let a captured manifest freeze
// updates for too long, so the updater refuses it and the publisher never writes it.
constexpr int64_t kLongestValiditySeconds = 366LL * 24 * 60 * 60;
// The state file in the working folder's state folder (state_folder.h) with
// what it knows of the manifest accepted last there, and its temporary name.
constexpr char kAcceptedStateName[] = "manifest-expiry";
constexpr char kAcceptedStateTempName[] = "manifest-expiry.tmp";
// Where older updaters kept it, in the install folder itself (the name from
// the days when it held the expiry alone). One of the run's own user is taken
// over once and removed; nothing else there is read.
constexpr char kExpiryStateName[] = ".kelvo-manifest-expiry";

// Whether this build fetches and verifies update.ini.sig (KELVO_MANIFEST_SIGNATURE);
// fixed when the program is built, read by main and the per-file update.
extern const bool manifestSigned;

// Whether name, as a manifest entry, would reach the older updaters' state
// file or its temporary file in the install folder, which the per-file
// update must never write.
bool namesExpiryState(const char* name);

struct ManifestSignature {
    int64_t expires = 0;                // seconds since the epoch, UTC
    char expiresText[kExpirySize] = {}; // as the file wrote it
    unsigned char signature[kManifestSignatureSize] = {};
    size_t signedLineLength = 0; // the first line with its line feed
};

// Reads "YYYY-MM-DDTHH:MM:SSZ" (exactly that, a real date) into seconds.
bool parseExpiry(const char* text, size_t length, int64_t& seconds);
// Writes seconds in that form; false when the year is outside 1970..9999.
bool formatExpiry(int64_t seconds, char text[kExpirySize]);

// Parses the signature file's text; false when it is not in the form above.
bool parseManifestSignature(const char* text, size_t length, ManifestSignature& parsed);

// Adds the signed byte string to a digest context set up for signing or
// verifying: the context, the expiry line, the manifest.
bool addSignedBytes(EVP_MD_CTX* context, bool signing, const char* expiryLine, size_t lineLength,
                    const char* manifest, size_t manifestLength);

// 1 when signature matches manifest under key, 0 when it does not, -1 when the check failed.
int verifyManifestSignature(EVP_PKEY* key, const char* signatureFile, const ManifestSignature& parsed,
                            const char* manifest, size_t manifestLength);

// The state file: what the updater knows of the manifest accepted last in
// the folder, written whole by writeAcceptedManifest into the folder's state:
//
//   expires: 2027-01-15T00:00:00Z\n
//   serial: <1 to 19 decimal digits>\n
//   sha256: <64 lower-case hexadecimal digits of the manifest's bytes>\n
//
// An updater from before serials kept only "2027-01-15T00:00:00Z\n"; that
// form is still read, its expiry alone to compare with, until the next
// manifest accepted replaces it.
constexpr size_t kManifestDigestSize = 32; // SHA-256
constexpr size_t kStateFileMax = 160;      // the longest state file and more
struct AcceptedManifest {
    int64_t expires = 0;
    bool serialKnown = false; // false for the older form, which has the expiry alone
    uint64_t serial = 0;
    unsigned char sha256[kManifestDigestSize] = {};
};
// Parses a state file's text in either form; false for anything else.
bool parseAcceptedManifest(const char* text, size_t length, AcceptedManifest& accepted);
// The state file's text for accepted, which must have its serial, into text;
// its length, or 0 when the expiry cannot be written.
size_t formatAcceptedManifest(const AcceptedManifest& accepted, char text[kStateFileMax]);
// The SHA-256 of the manifest's bytes, as the state file keeps it; false when the digest fails.
bool manifestDigest(const char* manifest, size_t length, unsigned char digest[kManifestDigestSize]);

// What the state file held.
enum class AcceptedState { Absent, Read, Unreadable, Malformed };
// Reads the state file name in folder, with the checks of a file of state
// (openStateFile): the state folder's, or the older updaters' in the install
// folder; errno is set for Unreadable (EPERM: not a private file of ours).
AcceptedState readAcceptedManifest(AcceptedManifest& accepted, const char* name = kAcceptedStateName,
                                   int folder = runState);
// Replaces the state folder's state file with accepted whole, or leaves it
// as it was: a private temporary file, flushed to disk and renamed over it.
// False with errno set.
bool writeAcceptedManifest(const AcceptedManifest& accepted);
// What the state of older is worth beside accepted: the later expiry and the
// higher serial (with its digest) of the two, into accepted.
void keepLatest(AcceptedManifest& accepted, const AcceptedManifest& older);

// The step of a signed build between the manifest transfer and the reader
// (the updater's run alone has it, with the transfers):
// fetches the signature, verifies the manifest against it and the clock,
// compares its expiry, serial and bytes with the manifest accepted last and,
// outside --check, records them. False after saying on one line why the run cannot go on.
bool acceptSignedManifest(time_t now);
