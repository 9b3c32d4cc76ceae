// The per-file update: compare the installed file with the manifest, download
// and decompress an outdated release while its signature is computed, verify
// it against the built-in key and put it in place.
#pragma once

#include <cstddef>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "kelvo.h"

constexpr size_t kUpdateKeySize = 452;

// The PEM text of the 2048-bit RSA key that verifies releases, with its zero.
extern const char updateKey[kUpdateKeySize];

// What became of loading updateKey: loaded, or the step that failed.
enum class KeyLoad { Loaded, BioWriteFailed, PkeyNewFailed, ReadFailed, NotRsa };

// Brings one listed file up to date (or, under --check, only compares it)
// and reports each step; returns what became of it.
FileState updateFile(const char* name, const char* hash, const char* signature, const char* version,
                     const char* description);

// Verifies the release that verifier has seen, which was written to the
// descriptor release (the file tempName), and when the signature is valid
// copies it from that descriptor over name, keeping name's mode, provided
// name is still the file described by compared, the one that was hashed.
// verifier was set up with the key when keyLoad is Loaded; any other keyLoad
// is reported instead. Returns whether the release was installed.
bool verifyAndInstall(const char* name, const char* tempName, int release, const struct stat& compared,
                      EVP_MD_CTX* verifier, KeyLoad keyLoad, const unsigned char* signatureBytes,
                      size_t signatureLength, unsigned char* copyBuffer);
