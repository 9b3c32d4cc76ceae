// The per-file update's own steps: how a key that does not load is reported.
#include "update.h"

#include <gtest/gtest.h>

#include <string>

#include "console.h"
#include "test_support.h"

namespace {

TEST(VerifyRelease, ReportsTheStepWhereTheKeyFailedToLoad) {
    struct Case {
        KeyLoad keyLoad;
        const char* expected;
    };
    const Case cases[] = {
        {KeyLoad::BioWriteFailed, "ERROR: BIO_write FAILED.\n"},
        {KeyLoad::PkeyNewFailed, "ERROR: EVP_PKEY_new FAILED.\n"},
        {KeyLoad::ReadFailed, "ERROR: PEM_read_bio_PUBKEY FAILED.\n"},
        {KeyLoad::NotRsa, "ERROR: RSA_new FAILED.\n"},
    };
    for (const Case& c : cases) {
        CapturedStdout out;
        // Nothing else is looked at: no key, no release, no installed file.
        unsigned char signature[1] = {0};
        unsigned char digest[kDigestSize] = {};
        EXPECT_EQ(verifyRelease(digest, nullptr, c.keyLoad, signature, 0), SignatureVerdict::NotChecked) << c.expected;
        sayRunEnds();
        EXPECT_EQ(out.written(), c.expected);
    }
}

} // namespace
