// Fuzz target for the reader of update.ini.sig, which the server sends: the
// input is the file's text in a block of exactly its size. What the reader
// accepts must be the form that the publisher writes, byte for byte.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "signed_manifest.h"

namespace {

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "signature file: %s\n", what);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact heap block: one byte read past the text is a sanitizer report.
    std::unique_ptr<char[]> text(new char[size == 0 ? 1 : size]);
    if (size > 0) memcpy(text.get(), data, size);
    ManifestSignature parsed;
    if (!parseManifestSignature(text.get(), size, parsed)) return 0;

    // Written back as the publisher writes it, it is the input, but for the
    // case of the hex digits.
    char expiry[kExpirySize];
    if (!formatExpiry(parsed.expires, expiry) || strcmp(expiry, parsed.expiresText) != 0)
        fail("the expiry does not format back to its text");
    static const char kHex[] = "0123456789abcdef";
    std::string written = std::string(kExpiresKey) + expiry + "\n" + kSignatureKey;
    for (unsigned char byte : parsed.signature) {
        written += kHex[byte >> 4];
        written += kHex[byte & 15];
    }
    written += "\n";
    if (written.size() != size) fail("accepted a file of another length");
    const size_t hexStart = strlen(kExpiresKey) + kExpirySize + strlen(kSignatureKey);
    for (size_t i = 0; i < size; ++i) {
        char byte = text[i];
        if (i >= hexStart && i + 1 < size) byte = static_cast<char>(tolower(static_cast<unsigned char>(byte)));
        if (byte != written[i]) fail("accepted other bytes");
    }
    if (parsed.signedLineLength != strlen(kExpiresKey) + kExpirySize)
        fail("the signed line is not the expiry line with its line feed");
    return 0;
}
