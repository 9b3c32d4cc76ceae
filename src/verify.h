// The verification of a release: the digests of its content taken in the
// one pass that writes it (the SHA-1 that the signature is checked over and
// a delta's result compared with, and the SHA-256 that a signed manifest
// binds), and the check of its signature under the release key.
#pragma once

#include <cstddef>
#include <openssl/evp.h>

#include "digest.h"
#include "holders_crypto.h"
#include "manifest.h"
#include "update_key.h"

struct Verifier {
    MdCtxPtr sha1;
    MdCtxPtr sha256; // null unless the manifest gives the release's SHA-256
};

// Starts the SHA-1, and the SHA-256 too when binding (the manifest's
// sha256= and size= lines) is given; false after reporting that none can be had.
bool startVerifier(Verifier& verifier, const ReleaseBinding* binding);

// Feeds the next bytes of the content to every digest; false when one fails.
bool feedVerifier(Verifier& verifier, const unsigned char* data, size_t length);

// The SHA-1 that the verifier has seen; false when it cannot be had.
bool finishVerifier(Verifier& verifier, unsigned char digest[kDigestSize]);

// Whether the SHA-256 that the verifier has seen is the one that binding
// gives; true when the verifier has none to compare.
bool sha256Matches(Verifier& verifier, const ReleaseBinding* binding);

// What the signature check of a release found.
enum class SignatureVerdict { Valid, Invalid, NotChecked };

// Checks the signature under key over the release whose SHA-1 is digest
// (null when it could not be had) and completes the verifying line with the
// verdict. A keyLoad other than Loaded is reported instead.
SignatureVerdict verifyRelease(const unsigned char* digest, EVP_PKEY* key, KeyLoad keyLoad,
                               const unsigned char* signatureBytes, size_t signatureLength);
