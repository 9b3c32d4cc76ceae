// The per-file update: compare the installed file with the manifest, download
// and decompress an outdated release while its signature is computed, verify
// it against the built-in key and put it in place.
#pragma once

#include <cstddef>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "digest.h"
#include "kelvo.h"

constexpr size_t kUpdateKeySize = 452;

// The PEM text of the 2048-bit RSA key that verifies releases, with its zero.
extern const char updateKey[kUpdateKeySize];

// What became of loading updateKey: loaded, or the step that failed.
enum class KeyLoad { Loaded, BioWriteFailed, PkeyNewFailed, ReadFailed, NotRsa };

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

// What the server offers for an entry besides NAME.gz, under --deltas: its
// releases by their hash in by-hash/ (the manifest's objects=by-hash), and
// the section's lines after its signature, where its deltas stand.
struct ObjectOffer {
    bool byHash = false;
    const char* moreLines = nullptr;
    const char* moreEnd = nullptr;
};

// Brings one listed file up to date (or, under --check, only compares it)
// and reports each step; returns what became of it.
FileState updateFile(const char* name, const char* hash, const char* signature, const char* version,
                     const char* description, const ObjectOffer& offer = ObjectOffer{});

// Verifies the release whose SHA-1 is digest, which was written to the
// descriptor release (the file tempName), and when its signature under key
// is valid copies it from that descriptor over name, keeping name's mode,
// provided name is still the file described by compared, the one that was
// hashed. A keyLoad other than Loaded is reported instead. Returns whether
// the release was installed.
bool verifyAndInstall(const char* name, const char* tempName, int release, const struct stat& compared,
                      const unsigned char digest[kDigestSize], EVP_PKEY* key, KeyLoad keyLoad,
                      const unsigned char* signatureBytes, size_t signatureLength, unsigned char* copyBuffer);
