// The reader of the built-in key: the key that the build embedded loads, and
// each kind of text that is not an RSA public key in PEM form is refused.
#include "update_key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <openssl/pem.h>
#include <string>

namespace {

// The PEM text that write puts into a memory BIO for key.
template <typename Write> std::string pemOf(EVP_PKEY* key, Write write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get(), key) != 1) return std::string();
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

std::string publicPem(EVP_PKEY* key) {
    return pemOf(key, [](BIO* bio, EVP_PKEY* k) { return PEM_write_bio_PUBKEY(bio, k); });
}

TEST(LoadUpdateKey, TheBuiltInKeyIsA2048BitRsaKey) {
    PkeyPtr key;
    ASSERT_EQ(loadUpdateKey(key), KeyLoad::Loaded);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
}

TEST(LoadPublicKeyText, RefusesWhatIsNotAnRsaPublicKey) {
    PkeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    PkeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    ASSERT_TRUE(ec);
    ASSERT_TRUE(ed);
    PkeyPtr builtIn;
    ASSERT_EQ(loadUpdateKey(builtIn), KeyLoad::Loaded);
    std::string rsa(updateKey);
    std::string header = "-----BEGIN PUBLIC KEY-----\n";
    struct Case {
        const char* what;
        std::string text;
        KeyLoad expected;
    };
    const Case cases[] = {
        {"the built-in key's text", rsa, KeyLoad::Loaded},
        {"no text", "", KeyLoad::NotBuiltIn},
        {"not PEM", "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ comment\n", KeyLoad::ReadFailed},
        {"cut short", rsa.substr(0, rsa.size() / 2), KeyLoad::ReadFailed},
        {"one character of the body changed", header + "X" + rsa.substr(header.size() + 1),
         KeyLoad::ReadFailed},
        {"a private key",
         pemOf(ec.get(),
               [](BIO* bio, EVP_PKEY* k) {
                   return PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
               }),
         KeyLoad::ReadFailed},
        {"an EC public key", publicPem(ec.get()), KeyLoad::NotRsa},
        {"an Ed25519 public key", publicPem(ed.get()), KeyLoad::NotRsa},
    };
    for (const Case& c : cases) {
        PkeyPtr key;
        // With its zero, as the built-in key is stored.
        KeyLoad got = loadPublicKeyText(c.text.c_str(), c.text.size() + (c.text.empty() ? 0 : 1), key);
        EXPECT_EQ(got, c.expected) << c.what;
        // Only a key that loaded is handed out.
        EXPECT_EQ(static_cast<bool>(key), c.expected == KeyLoad::Loaded) << c.what;
        if (got == KeyLoad::Loaded) {
            EXPECT_EQ(EVP_PKEY_eq(key.get(), builtIn.get()), 1) << c.what;
        }
    }
}

} // namespace
