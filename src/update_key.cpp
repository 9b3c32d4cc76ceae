// The one reader of the built-in key, and its fingerprint. The text goes to
// OpenSSL through a memory BIO, and only an RSA key is taken.
#include "update_key.h"

#include <climits>
#include <openssl/core_names.h>
#include <openssl/evp.h>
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

namespace {

// Appends a length and then the bytes, as the SSH wire form frames a string.
void appendSshString(std::string& wire, const unsigned char* bytes, size_t length) {
    for (int shift = 24; shift >= 0; shift -= 8) wire += static_cast<char>((length >> shift) & 0xff);
    wire.append(reinterpret_cast<const char*>(bytes), length);
}

// Appends the key's parameter as an SSH mpint: big-endian, with a zero byte
// in front when the first would read as a sign.
bool appendSshMpint(std::string& wire, const EVP_PKEY* key, const char* parameter) {
    BIGNUM* taken = nullptr;
    if (EVP_PKEY_get_bn_param(key, parameter, &taken) != 1) return false;
    BignumPtr number(taken);
    std::string bytes(static_cast<size_t>(BN_num_bytes(number.get())) + 1, '\0');
    int length = BN_bn2bin(number.get(), reinterpret_cast<unsigned char*>(&bytes[1]));
    size_t from = length > 0 && (static_cast<unsigned char>(bytes[1]) & 0x80) != 0 ? 0 : 1;
    appendSshString(wire, reinterpret_cast<const unsigned char*>(bytes.data()) + from,
                    static_cast<size_t>(length) + 1 - from);
    return true;
}

} // namespace

std::string updateKeyFingerprint() {
    PkeyPtr key;
    if (loadUpdateKey(key) != KeyLoad::Loaded) return std::string();
    // What ssh-keygen -l hashes: the key in the SSH wire form, so that an
    // administrator can compare it with the publisher's key by that tool.
    static const unsigned char kType[] = "ssh-rsa";
    std::string wire;
    appendSshString(wire, kType, sizeof kType - 1);
    if (!appendSshMpint(wire, key.get(), OSSL_PKEY_PARAM_RSA_E) ||
        !appendSshMpint(wire, key.get(), OSSL_PKEY_PARAM_RSA_N))
        return std::string();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(wire.data(), wire.size(), digest, &length, EVP_sha256(), nullptr) != 1) return std::string();
    unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    int encodedLength = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    while (encodedLength > 0 && encoded[encodedLength - 1] == '=') --encodedLength; // ssh-keygen shows no padding
    return "SHA256:" + std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(encodedLength));
}
