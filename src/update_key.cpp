// The one reader of the built-in key. The text goes to OpenSSL through a
// memory BIO, and only an RSA key is taken.
#include "update_key.h"

#include <climits>
#include <openssl/pem.h>

KeyLoad loadPublicKeyText(const char* text, size_t size, PkeyPtr& key) {
    key.reset();
    if (size == 0 || text[0] == '\0') return KeyLoad::NotBuiltIn;
    if (size > INT_MAX) return KeyLoad::BioWriteFailed;
    BioPtr keyBio(BIO_new(BIO_s_mem()));
    if (!keyBio || BIO_write(keyBio.get(), text, static_cast<int>(size)) != static_cast<int>(size))
        return KeyLoad::BioWriteFailed;
    key.reset(EVP_PKEY_new());
    if (!key) return KeyLoad::PkeyNewFailed;
    key.reset(PEM_read_bio_PUBKEY(keyBio.get(), nullptr, nullptr, nullptr));
    if (!key) return KeyLoad::ReadFailed;
    // Releases carry RSASSA-PKCS1-v1_5 signatures; with a key of another
    // type the verifier would check another scheme.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        key.reset();
        return KeyLoad::NotRsa;
    }
    return KeyLoad::Loaded;
}

KeyLoad loadUpdateKey(PkeyPtr& key) { return loadPublicKeyText(updateKey, kUpdateKeySize, key); }
