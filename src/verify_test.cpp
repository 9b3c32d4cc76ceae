// The verification of a release: the digests of one pass are those of the
// whole content, and a key that does not load fails the entry, with the
// report's line giving the reason that was printed.
#include "verify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <openssl/pem.h>
#include <set>
#include <string>
#include <unistd.h>

#include "console.h"
#include "report.h"
#include "test_support.h"

namespace {

// The hex of a one-shot digest of text.
std::string hexDigest(const EVP_MD* type, const std::string& text) {
    // EVP_MAX_MD_SIZE fits either digest; a failure aborts, since gtest's ASSERT macros work only
    // in functions that return void.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, type, nullptr) != 1) abort();
    // Two hex digits per byte: 40 for SHA-1's 20 bytes, 64 for SHA-256's 32.
    std::string hex(2 * static_cast<size_t>(length), '\0');
    encodeHexLower(digest, length, &hex[0]);
    return hex;
}

// Both digests are fed in uneven pieces and must equal one-shot digests of the whole content, with
// the SHA-256 compared to a listed one, a different one and none.
TEST(Verifier, OnePassInPiecesGivesTheDigestsOfTheWholeContent) {
    std::string content;
    // The byte pattern steps by 7 and shifts once every 251 bytes, so it does not repeat every
    // 256.
    for (int i = 0; i < 70000; ++i) content += static_cast<char>(i * 7 + i / 251);
    ReleaseBinding listed;
    std::string sha256 = hexDigest(EVP_sha256(), content);
    // The copy takes the terminating zero too, so sha256Hex must hold at least 65 characters.
    memcpy(listed.sha256Hex, sha256.c_str(), sha256.size() + 1);
    ReleaseBinding other = listed;
    // Only the last digit changes, and always to another one: '0' becomes '1', any other digit
    // '0'.
    other.sha256Hex[63] = other.sha256Hex[63] == '0' ? '1' : '0';
    struct Case {
        const char* what;
        const ReleaseBinding* binding;
        bool matches;
    };
    const Case cases[] = {
        {"the listed SHA-256", &listed, true},
        {"another SHA-256", &other, false},
        {"none listed, as in a build that reads no sha256= line", nullptr, true},
    };
    for (const Case& c : cases) {
        Verifier verifier;
        ASSERT_TRUE(startVerifier(verifier, c.binding)) << c.what;
        EXPECT_EQ(static_cast<bool>(verifier.sha256), c.binding != nullptr) << c.what;
        // Uneven pieces, as the decoders hand them on, and an empty one after them.
        const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
        // Pieces grow threefold modulo 16411, which 3 does not divide, so none is ever 0: 1, 3, 9,
        // ... 6561, then 3272, 9816, 13037, and so on; the last one, 4875, is cut to the 1919
        // bytes left of 70000.
        for (size_t at = 0, piece = 1; at < content.size(); at += piece, piece = piece * 3 % 16411)
            ASSERT_TRUE(feedVerifier(verifier, bytes + at, std::min(piece, content.size() - at))) << c.what;
        // An empty piece must succeed and leave both digests unchanged.
        ASSERT_TRUE(feedVerifier(verifier, bytes, 0));
        unsigned char digest[kDigestSize];
        // finishVerifier ends only the SHA-1; the SHA-256 is ended by sha256Matches below.
        ASSERT_TRUE(finishVerifier(verifier, digest)) << c.what;
        std::string hex(2 * kDigestSize, '\0');
        encodeHexLower(digest, kDigestSize, &hex[0]);
        EXPECT_EQ(hex, hexDigest(EVP_sha1(), content)) << c.what;
        // With no binding there is no SHA-256 context, and sha256Matches returns true without
        // reading the binding.
        EXPECT_EQ(sha256Matches(verifier, c.binding), c.matches) << c.what;
    }
}

// Each key that fails to load must print one reason and give the report a failed entry with that
// same reason.
TEST(VerifyRelease, AKeyThatDoesNotLoadFailsTheEntryWithItsReason) {
    // An EC key loads as a public key, but it is no RSA key.
    PkeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    BioPtr ecText(BIO_new(BIO_s_mem()));
    ASSERT_TRUE(ec && ecText && PEM_write_bio_PUBKEY(ecText.get(), ec.get()) == 1);
    char* ecData = nullptr;
    long ecLength = BIO_get_mem_data(ecText.get(), &ecData);
    struct Case {
        const char* what;
        std::string keyText;
        const char* reason;
    };
    const Case cases[] = {
        {"not PEM", "not a key", "ERROR: PEM_read_bio_PUBKEY FAILED."},
        {"an EC key", std::string(ecData, static_cast<size_t>(ecLength)), "ERROR: RSA_new FAILED."},
    };
    TempFolder folder;
    std::string path = folder.path() + "/report.json";
    for (const Case& c : cases) {
        PkeyPtr key;
        // The size includes the terminating zero, as with the built-in key.
        KeyLoad load = loadPublicKeyText(c.keyText.c_str(), c.keyText.size() + 1, key);
        ASSERT_NE(load, KeyLoad::Loaded) << c.what;
        ASSERT_TRUE(startReport(path.c_str())) << c.what;
        {
            CapturedStdout out;
            // Signature and digest are never used, since verifyRelease stops at the failed load.
            unsigned char signature[256] = {0};
            unsigned char digest[kDigestSize] = {};
            EXPECT_EQ(verifyRelease(digest, key.get(), load, signature, sizeof signature),
                      SignatureVerdict::NotChecked)
                << c.what;
            recordEntry(ManifestEntry{"kelvo.dat", "hash", "signature", "1.0", "description"},
                        FileState::Failed);
            sayRunEnds();
            // Nothing beyond the reason line may be printed for the entry or the run's end.
            EXPECT_EQ(out.written(), std::string(c.reason) + "\n") << c.what;
        }
        ASSERT_TRUE(finishReport()) << c.what;
        std::ifstream report(path);
        std::string line;
        ASSERT_TRUE(std::getline(report, line)) << c.what;
        EXPECT_EQ(
            line,
            std::string("{\"name\":\"kelvo.dat\",\"version\":\"1.0\",\"state\":\"failed\",\"reason\":\"") +
                c.reason + "\"}")
            << c.what;
        // The report holds exactly one entry line per run, for the file recorded.
        EXPECT_FALSE(std::getline(report, line)) << c.what << ": one line only";
    }
    // After both runs the temporary folder holds only the report.
    EXPECT_EQ(folder.entries(), std::set<std::string>{"report.json"}) << "nothing but the report stays";
}

} // namespace
