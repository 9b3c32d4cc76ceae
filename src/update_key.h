// The key built into the updater that verifies releases and, in a signed
// build, the manifest: its PEM text and the one reader of it, which the
// updater, the signed manifest's check and kelvo-publish share.
#pragma once

#include <cstddef>
#include <string>

#include "holders_crypto.h"

constexpr size_t kUpdateKeySize = 452;

// The PEM text of the 2048-bit RSA key that verifies releases, with its zero;
// all zeros in a kelvo-publish built without a key.
extern const char updateKey[kUpdateKeySize];

// What became of loading a key: loaded, or the step that failed.
enum class KeyLoad { Loaded, NotBuiltIn, BioWriteFailed, PkeyNewFailed, ReadFailed, NotRsa };

// Loads the RSA public key in PEM form from the size bytes of text into key;
// an empty text is no key at all (NotBuiltIn).
KeyLoad loadPublicKeyText(const char* text, size_t size, PkeyPtr& key);

// Loads the built-in key into key; what became of it.
KeyLoad loadUpdateKey(PkeyPtr& key);

// The built-in key's fingerprint as ssh-keygen -l shows it: "SHA256:" and the
// unpadded base64 of the SHA-256 over the key's SSH wire form; empty when the
// key cannot be read.
std::string updateKeyFingerprint();
