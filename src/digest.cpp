// Hexadecimal digests and signatures, and the SHA-1 of a file's bytes.
#include "digest.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include "holders.h"
#include "io.h"

namespace {

// Reads of a file while it is hashed.
constexpr size_t kHashReadSize = 1 << 17;

// Files are hashed through one block, mapped at the first hash and kept while
// files are only compared, so that a check of many files faults its pages in
// once; releaseHashBlock gives it back.
std::unique_ptr<MappedBlock> hashBlock;

unsigned char* hashReadBlock() {
    if (!hashBlock) hashBlock.reset(new MappedBlock(kHashReadSize));
    return hashBlock->get();
}

int hexDigitValue(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (isdigit(u)) return c - '0';
    if (isxdigit(u)) return tolower(u) - 'a' + 10;
    return -1;
}

} // namespace

int hexPairValue(const char* text) {
    int high = hexDigitValue(text[0]);
    if (high < 0) return -1;
    int low = hexDigitValue(text[1]);
    if (low < 0) return -1;
    return high * 16 + low;
}

void decodeHex(const char* text, unsigned char* bytes, size_t count) {
    size_t length = strlen(text);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = 2 * i < length ? static_cast<unsigned char>(hexPairValue(text + 2 * i) & 0xFF) : 0xFF;
}

void encodeHexLower(const unsigned char* bytes, size_t count, char* out) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    out[2 * count] = '\0';
}

bool normalHexDigest(const char* hash, char* out) {
    for (size_t i = 0; i < 2 * kDigestSize; ++i) {
        int value = hexDigitValue(hash[i]); // stops at the zero, which is no digit
        if (value < 0) return false;
        out[i] = "0123456789abcdef"[value];
    }
    out[2 * kDigestSize] = '\0';
    const char* rest = hash + 2 * kDigestSize;
    return *rest == '\0' || (rest[0] == '\r' && rest[1] == '\0');
}

bool hashStream(FILE* file, unsigned char* buffer, unsigned char digest[kDigestSize]) {
    MdCtxPtr context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) return false;
    // A file whose stream has read nothing ahead is hashed straight from its
    // descriptor in large reads: hashing is most of a check's time, and each
    // read costs a system call.
    int fd = fileno(file);
    unsigned char* large = fd >= 0 && ftello(file) == lseek(fd, 0, SEEK_CUR) ? hashReadBlock() : nullptr;
    if (large != nullptr) {
        for (;;) {
            ssize_t got = readFull(fd, large, kHashReadSize);
            if (got < 0) return false;
            if (got > 0 && EVP_DigestUpdate(context.get(), large, static_cast<size_t>(got)) != 1) return false;
            if (got < static_cast<ssize_t>(kHashReadSize)) break; // the end
        }
    } else {
        while (!feof(file)) {
            size_t got = fread(buffer, 1, kBlockSize, file);
            if (got == 0) break;
            if (EVP_DigestUpdate(context.get(), buffer, got) != 1) return false;
        }
        if (ferror(file)) return false;
    }
    unsigned int length = 0;
    return EVP_DigestFinal_ex(context.get(), digest, &length) == 1 && length == kDigestSize;
}

int verifySignedDigest(EVP_PKEY* key, const unsigned char digest[kDigestSize], const unsigned char* signature,
                       size_t length) {
    PkeyCtxPtr context(EVP_PKEY_CTX_new(key, nullptr));
    if (!context || EVP_PKEY_verify_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha1()) != 1)
        return -1;
    int result = EVP_PKEY_verify(context.get(), signature, length, digest, kDigestSize);
    return result == 1 ? 1 : result == 0 ? 0 : -1;
}

void releaseHashBlock() {
    hashBlock.reset();
}
