// The digests of a release's content in one pass, and its signature's check.
#include "verify.h"

#include <cstring>

#include "console.h"
#include "report.h"

bool startVerifier(Verifier& verifier, const ReleaseBinding* binding) {
    verifier.sha1.reset(EVP_MD_CTX_new());
    bool started = verifier.sha1 && EVP_DigestInit_ex(verifier.sha1.get(), EVP_sha1(), nullptr) == 1;
    if (started && binding != nullptr) {
        verifier.sha256.reset(EVP_MD_CTX_new());
        started = verifier.sha256 && EVP_DigestInit_ex(verifier.sha256.get(), EVP_sha256(), nullptr) == 1;
    }
    if (!started) {
        // Without a verifier no byte can be checked; nothing is worth keeping.
        sayFailure("ERROR: EVP_VerifyUpdate FAILED.\n");
        return false;
    }
    return true;
}

bool feedVerifier(Verifier& verifier, const unsigned char* data, size_t length) {
    return EVP_DigestUpdate(verifier.sha1.get(), data, length) == 1 &&
           (!verifier.sha256 || EVP_DigestUpdate(verifier.sha256.get(), data, length) == 1);
}

bool finishVerifier(Verifier& verifier, unsigned char digest[kDigestSize]) {
    unsigned int length = 0;
    return EVP_DigestFinal_ex(verifier.sha1.get(), digest, &length) == 1 && length == kDigestSize;
}

bool sha256Matches(Verifier& verifier, const ReleaseBinding* binding) {
    if (!verifier.sha256) return true;
    constexpr size_t kSha256Size = kHexSha256Length / 2;
    unsigned char seen[EVP_MAX_MD_SIZE];
    unsigned char listed[kSha256Size];
    unsigned int length = 0;
    decodeHex(binding->sha256Hex, listed, kSha256Size);
    return EVP_DigestFinal_ex(verifier.sha256.get(), seen, &length) == 1 && length == kSha256Size &&
           memcmp(seen, listed, kSha256Size) == 0;
}

// Checks the signature over the release whose SHA-1 is digest (null when
// the verifier could not give it) and completes the verifying line with the
// verdict.
SignatureVerdict verifyRelease(const unsigned char* digest, EVP_PKEY* key, KeyLoad keyLoad,
                               const unsigned char* signatureBytes, size_t signatureLength) {
    switch (keyLoad) {
    case KeyLoad::BioWriteFailed:
        sayFailure("ERROR: BIO_write FAILED.\n");
        return SignatureVerdict::NotChecked;
    case KeyLoad::PkeyNewFailed:
        sayFailure("ERROR: EVP_PKEY_new FAILED.\n");
        return SignatureVerdict::NotChecked;
    case KeyLoad::NotBuiltIn: // only a publisher is built without a key
    case KeyLoad::ReadFailed:
        sayFailure("ERROR: PEM_read_bio_PUBKEY FAILED.\n");
        return SignatureVerdict::NotChecked;
    case KeyLoad::NotRsa:
        sayFailure("ERROR: RSA_new FAILED.\n");
        return SignatureVerdict::NotChecked;
    case KeyLoad::Loaded:
        break;
    }
    int verdict = digest != nullptr ? verifySignedDigest(key, digest, signatureBytes, signatureLength) : -1;
    if (verdict == 0) {
        sayFailure("ERROR: Digital signature is INVALID.\n");
        return SignatureVerdict::Invalid;
    }
    if (verdict != 1) {
        sayFailure("ERROR: EVP_VerifyFinal FAILED.\n");
        return SignatureVerdict::NotChecked;
    }
    sayLine("Digital signature is VALID.");
    return SignatureVerdict::Valid;
}
