// Hexadecimal digests and signatures, and the SHA-1 of a file's bytes.
#include "digest.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include "holders_crypto.h"
#include "io.h"

namespace {

// Gives 0..15 for a hex digit of either case and -1 for anything else, the zero byte included, so
// a caller walking a string stops at its end; for 'B', tolower gives 'b' and 'b' - 'a' + 10 is 11.
int hexDigitValue(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (isdigit(u)) return c - '0';
    if (isxdigit(u)) return tolower(u) - 'a' + 10;
    return -1;
}

} // namespace

// The high digit counts sixteen times the low: "aB" gives 10 * 16 + 11 = 171. Because text[1] is
// read only after text[0] proved a digit, a one-character string fails on its terminator instead
// of reading past it.
int hexPairValue(const char* text) {
    int high = hexDigitValue(text[0]);
    if (high < 0) return -1;
    int low = hexDigitValue(text[1]);
    if (low < 0) return -1;
    return high * 16 + low;
}

// A pair is decoded only when it starts inside the text; an odd last character pairs with the
// terminator, which gives -1, and -1 & 0xFF is 0xFF. For "010" and count 3: 0x01, then "0" plus
// zero gives 0xFF, then offset 4 lies beyond length 3, so 0xFF.
void decodeHex(const char* text, unsigned char* bytes, size_t count) {
    size_t length = strlen(text);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = 2 * i < length ? static_cast<unsigned char>(hexPairValue(text + 2 * i) & 0xFF) : 0xFF;
}

// The high nibble comes first: 0xAB becomes "ab".
void encodeHexLower(const unsigned char* bytes, size_t count, char* out) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    out[2 * count] = '\0';
}

bool isLowerHexRun(const char* text, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return false;
    return true;
}

// The loop halts at the first non-digit, so a text shorter than 40 characters is read no further
// than its terminator; out may be partly written when false is returned. Only the end or a lone CR
// may follow the 40 digits.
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

// A read shorter than the buffer is taken as the end. A full read loops once more and ends on the
// zero read that follows, so an empty input digests nothing and still finishes.
bool hashDescriptor(int fd, unsigned char* buffer, size_t size, unsigned char digest[kDigestSize]) {
    MdCtxPtr context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) return false;
    for (;;) {
        ssize_t got = readFull(fd, buffer, size);
        if (got < 0) return false;
        if (got > 0 && EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(got)) != 1) return false;
        if (static_cast<size_t>(got) < size) break; // the end
    }
    unsigned int length = 0;
    return EVP_DigestFinal_ex(context.get(), digest, &length) == 1 && length == kDigestSize;
}

// Any failure to set up the context, padding or hash is -1, and so is any verify result other than
// 1 or 0.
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
