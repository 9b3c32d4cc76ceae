// The per-file update: compare the installed file with the manifest, download
// and decompress an outdated release while its signature is computed, verify
// it against the built-in key and put it in place.
#pragma once

#include <cstddef>
#include <cstdio>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "kelvo.h"

constexpr size_t kBlockSize = 16384;
constexpr size_t kDigestSize = 20;
// Size of a temporary file name's buffer, zero included.
constexpr size_t kTempNameSize = 259;
constexpr size_t kUpdateKeySize = 452;

// The PEM text of the 2048-bit RSA key that verifies releases, with its zero.
extern const char updateKey[kUpdateKeySize];

// Two hexadecimal characters of either case to 0..255, or -1. The second
// character is read only when the first is a hexadecimal digit.
int hexPairValue(const char* text);
// Decodes bytes from pairs of text; a pair that is not two hex digits, or that
// lies beyond the end of text, gives 0xFF. Never reads past the text's zero.
void decodeHex(const char* text, unsigned char* bytes, size_t count);

// SHA-1 of everything that file yields from its current position, read in
// blocks through buffer; false when reading fails.
bool hashStream(FILE* file, unsigned char* buffer, unsigned char digest[kDigestSize]);

// The name as a release address carries it: every byte outside RFC 3986's
// unreserved characters and '/' percent-encoded, so a plain name stays as it
// is. False when it does not fit in size bytes with its zero.
bool encodeReleaseName(const char* name, char* out, size_t size);
size_t encodedNameLength(const char* name);

// Why a manifest name must not be worked on, or null when it is fine.
const char* unsafeNameReason(const char* name);

// Makes sure that the file system holds room for newSize bytes of fd, now
// oldSize bytes long, before anything of it is overwritten. Blocks that the
// file already has are overwritten in place; only what lies beyond them needs
// new room. Where the file system cannot reserve room without growing the
// file, the file grows instead, and is cut back to oldSize when that fails.
// Returns 0 or the errno value of the failure.
int reserveSpace(int fd, off_t oldSize, off_t newSize);

// Copies from's contents, from its start, over the start of to, whatever the
// descriptors' positions: copy_file_range while the file systems take it,
// reads and writes from where it stopped when they refuse it or it ends
// early, and on to from's end. Counts the bytes in copied; returns 0 or the
// errno of the failed step.
int copyFileContents(int from, int to, off_t size, unsigned char* buffer, off_t* copied);

// Brings one listed file up to date (or, under --check, only compares it)
// and reports each step; returns what became of it.
FileState updateFile(const char* name, const char* hash, const char* signature, const char* version,
                     const char* description);

// Verifies the release that verifier has seen, which was written to the
// descriptor release (the file tempName), and when the signature is valid
// copies it from that descriptor over name, keeping name's mode, provided
// name is still the file described by compared, the one that was hashed.
// Returns whether the release was installed.
bool verifyAndInstall(const char* name, const char* tempName, int release, const struct stat& compared,
                      EVP_MD_CTX* verifier, const unsigned char* signatureBytes, size_t signatureLength,
                      BIO* keyBio, unsigned char* copyBuffer);
