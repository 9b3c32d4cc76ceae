// The key built into the updater, and how a key that does not load is reported.
#include "update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "console.h"
#include "io.h"
#include "test_support.h"

namespace {

TEST(UpdateKey, IsOnePemPublicKeyWithItsZero) {
    EXPECT_EQ(strlen(updateKey), kUpdateKeySize - 1);
    EXPECT_EQ(std::string(updateKey).rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    EXPECT_EQ(std::count(updateKey, updateKey + kUpdateKeySize, '\n'), 9);
}

TEST(VerifyAndInstall, ReportsTheStepWhereTheKeyFailedToLoad) {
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
        // Nothing else is looked at: no verifier, no release, no installed file.
        struct stat compared = {};
        unsigned char signature[1] = {0};
        unsigned char copyBuffer[kBlockSize];
        EXPECT_FALSE(verifyAndInstall("missing/file", "missing/file.tmp", -1, compared, nullptr, c.keyLoad,
                                      signature, 0, copyBuffer))
            << c.expected;
        sayFlush();
        EXPECT_EQ(out.written(), c.expected);
    }
}

} // namespace
