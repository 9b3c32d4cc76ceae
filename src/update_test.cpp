// The per-file update's own steps: a key that does not load fails the entry,
// and the report's line for it gives the reason that was printed.
#include "update.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <openssl/pem.h>
#include <set>
#include <string>
#include <unistd.h>

#include "console.h"
#include "report.h"
#include "test_support.h"

namespace {

// Each case runs the whole failure path (a key that did not load, verifyRelease's report of it,
// the entry recorded as failed, the run's end) and then checks that the printed line and the
// report's reason are the same text.
TEST(VerifyRelease, AKeyThatDoesNotLoadFailsTheEntryWithItsReason) {
    // An EC key loads as a public key, but it is no RSA key.
    PkeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    BioPtr ecText(BIO_new(BIO_s_mem()));
    ASSERT_TRUE(ec && ecText && PEM_write_bio_PUBKEY(ecText.get(), ec.get()) == 1);
    char* ecData = nullptr;
    // ecData points into the BIO's memory, so it is copied into the case's string while ecText
    // still holds it.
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
        // The size counts the terminating zero, as the built-in key is stored; "not a key" gives
        // ReadFailed and the EC text NotRsa.
        KeyLoad load = loadPublicKeyText(c.keyText.c_str(), c.keyText.size() + 1, key);
        ASSERT_NE(load, KeyLoad::Loaded) << c.what;
        ASSERT_TRUE(startReport(path.c_str())) << c.what;
        {
            CapturedStdout out;
            // Zeros serve as signature and digest because verifyRelease returns on the failed load
            // before it looks at either.
            unsigned char signature[256] = {0};
            unsigned char digest[kDigestSize] = {};
            EXPECT_EQ(verifyRelease(digest, key.get(), load, signature, sizeof signature),
                      SignatureVerdict::NotChecked)
                << c.what;
            recordEntry(ManifestEntry{"kelvo.dat", "hash", "signature", "1.0", "description"},
                        FileState::Failed);
            sayRunEnds();
            // Only the reason and its line feed may reach standard output: recordEntry and
            // sayRunEnds must print nothing more here.
            EXPECT_EQ(out.written(), std::string(c.reason) + "\n") << c.what;
        }
        ASSERT_TRUE(finishReport()) << c.what;
        std::ifstream report(path);
        std::string line;
        ASSERT_TRUE(std::getline(report, line)) << c.what;
        // The line takes name and version from the entry and the reason without its line feed;
        // hash, signature and description stay out of it.
        EXPECT_EQ(
            line,
            std::string("{\"name\":\"kelvo.dat\",\"version\":\"1.0\",\"state\":\"failed\",\"reason\":\"") +
                c.reason + "\"}")
            << c.what;
        EXPECT_FALSE(std::getline(report, line)) << c.what << ": one line only";
    }
    EXPECT_EQ(folder.entries(), std::set<std::string>{"report.json"}) << "nothing but the report stays";
}

} // namespace
