// What the manifest says of a release's content, read the same way by the
// updater and the publisher: its digest and signature in hexadecimal, and the
// SHA-1 of a file's bytes.
#pragma once

#include <cstddef>
#include <openssl/evp.h>

#include "io.h"

constexpr size_t kDigestSize = 20;

// Two hexadecimal characters of either case to 0..255, or -1. The second
// character is read only when the first is a hexadecimal digit.
int hexPairValue(const char* text);
// Decodes bytes from pairs of text; a pair that is not two hex digits, or that
// lies beyond the end of text, gives 0xFF. Never reads past the text's zero.
void decodeHex(const char* text, unsigned char* bytes, size_t count);

// The digest as the manifest's lower-case hex, zero-terminated: out holds
// 2 * count + 1 characters.
void encodeHexLower(const unsigned char* bytes, size_t count, char* out);
// Whether the count characters at text are all lower-case hex digits, the
// form in which the manifest, the install record and the by-hash/ names give
// a digest. A zero byte is not one, so a shorter text is read no further.
bool isLowerHexRun(const char* text, size_t count);
// The lower-case form of a manifest hash that is 40 hex digits of either
// case (a carriage return after them is the line's end), into out of 41
// characters; false for any other text.
bool normalHexDigest(const char* hash, char* out);

// Whether signature is an RSASSA-PKCS1-v1_5 signature under key over the
// content whose SHA-1 is digest: 1 valid, 0 invalid (a wrong length
// included), -1 when the check itself failed. The verdict is the one that a
// verifier fed the whole content gives, from the one pass that also gives
// the content's digest.
int verifySignedDigest(EVP_PKEY* key, const unsigned char digest[kDigestSize], const unsigned char* signature,
                       size_t length);

// SHA-1 of everything that fd yields from its current position, read
// through the caller's buffer of size bytes; false when reading fails.
bool hashDescriptor(int fd, unsigned char* buffer, size_t size, unsigned char digest[kDigestSize]);
