// The per-file update. A release reaches the installed file only after its
// whole decompressed content has been written to NAME.tmp and its signature
// has been verified over exactly those bytes; the installed file is then
// overwritten in place, so it stays the same file with the same links.
#include "update.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "holders.h"
#include "transfer.h"

namespace {

// The gzip reader's own buffer; larger than zlib's default to cut read calls.
constexpr unsigned kGzipBufferSize = 1 << 17;
// Reads of an installed file while it is hashed; freed again before any download.
constexpr size_t kHashReadSize = 1 << 17;

int hexDigitValue(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (isdigit(u)) return c - '0';
    if (isxdigit(u)) return tolower(u) - 'a' + 10;
    return -1;
}

struct Free {
    void operator()(unsigned char* block) const { free(block); }
};

bool writeAll(int fd, const unsigned char* data, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// Makes sure that the file system holds room for newSize bytes of fd before
// anything of it is overwritten. Blocks that the file already has are
// overwritten in place; only what lies beyond them needs new room.
int reserveSpace(int fd, off_t oldSize, off_t newSize) {
    if (newSize == 0) return 0;
    int result;
    // A signal held back meanwhile interrupts a long reservation: try again.
    while ((result = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, newSize)) != 0 && errno == EINTR) {
    }
    if (result == 0) return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    if (newSize <= oldSize) return 0;
    // Without that call, grow the file beyond its old contents instead.
    int error;
    while ((error = posix_fallocate(fd, oldSize, newSize - oldSize)) == EINTR) {
    }
    if (error != 0) (void)ftruncate(fd, oldSize); // take back what was added; the old bytes are untouched
    return error;
}

// Copies tempName over name without truncating name first, so that a file
// system without room fails before name loses anything. Returns false after
// reporting a failure.
bool installRelease(const char* name, const char* tempName, const struct stat& installed,
                    unsigned char* copyBuffer) {
    FilePtr source(fopen(tempName, "rb"));
    struct stat release;
    if (!source || fstat(fileno(source.get()), &release) != 0) {
        say("    ERROR: Couldn't read '%s'\n", ConsoleText(tempName).get());
        return false;
    }
    FileDescriptor target(open(name, O_WRONLY | O_CLOEXEC));
    struct stat opened;
    // Only a regular file is overwritten in place; anything else is not ours to write.
    if (!target.valid() || fstat(target.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        say("    ERROR: Unable to write to %s. Is it still in use?\n", ConsoleText(name).get());
        return false;
    }
    // From the reservation to the close, an interrupt waits: it must find the
    // installed file either as it was or as the whole release.
    InterruptsDeferred wholeFile;
    int error = reserveSpace(target.get(), installed.st_size, release.st_size);
    if (error != 0) {
        // Taking back a partial reservation may have cleared set-ID bits.
        (void)fchmod(target.get(), installed.st_mode & 07777); // not reported, as on success
        say("    ERROR: Not enough room to update %s (%s).\n", ConsoleText(name).get(), strerror(error));
        return false;
    }

    size_t got;
    off_t copied = 0;
    while ((got = fread(copyBuffer, 1, kBlockSize, source.get())) > 0) {
        if (!writeAll(target.get(), copyBuffer, got)) {
            error = errno;
            break;
        }
        copied += static_cast<off_t>(got);
    }
    if (error == 0 && (ferror(source.get()) || copied != release.st_size)) error = EIO;
    if (error == 0 && ftruncate(target.get(), release.st_size) != 0) error = errno;
    // Writing may have cleared the set-user-ID and set-group-ID bits: put back
    // all of them, also after a failed copy.
    (void)fchmod(target.get(), installed.st_mode & 07777); // not reported, as before
    if (target.close() != 0 && error == 0) error = errno;
    if (error != 0) {
        say("    ERROR: Writing %s failed (%s).\n", ConsoleText(name).get(), strerror(error));
        return false;
    }
    return true;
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

bool hashStream(FILE* file, unsigned char* buffer, unsigned char digest[kDigestSize]) {
    MdCtxPtr context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) return false;
    // A file whose stream has read nothing ahead is hashed straight from its
    // descriptor in large reads: hashing is most of a check's time, and each
    // read costs a system call.
    int fd = fileno(file);
    std::unique_ptr<unsigned char, Free> large;
    if (fd >= 0 && ftello(file) == lseek(fd, 0, SEEK_CUR))
        large.reset(static_cast<unsigned char*>(malloc(kHashReadSize)));
    if (large) {
        for (;;) {
            ssize_t got = read(fd, large.get(), kHashReadSize);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return false;
            if (got == 0) break;
            if (EVP_DigestUpdate(context.get(), large.get(), static_cast<size_t>(got)) != 1) return false;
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

const char* unsafeNameReason(const char* name) {
    if (name[0] == '/') return "refused, the name is an absolute path";
    for (const char* part = name; part != nullptr;) {
        const char* slash = strchr(part, '/');
        size_t length = slash ? static_cast<size_t>(slash - part) : strlen(part);
        if (length == 2 && part[0] == '.' && part[1] == '.') return "refused, the name leads out of this folder";
        part = slash ? slash + 1 : nullptr;
    }
    // Temporary names and the release address must hold the name whole.
    size_t length = strlen(name);
    if (length + strlen(".tmp.gz") >= kTempNameSize ||
        length + strlen(kReleaseUrlFormat) - 2 >= kUrlSize)
        return "refused, the name is too long";
    return nullptr;
}

void updateFile(const char* name, const char* hash, const char* signature, const char* version,
                const char* description) {
    // The manifest is not signed: a name must not reach outside the working directory.
    if (const char* reason = unsafeNameReason(name)) {
        say("  %s (%s): %s\n", ConsoleText(name).get(), ConsoleText(description).get(), reason);
        return;
    }
    unsigned char copyBuffer[kBlockSize];
    unsigned char localDigest[kDigestSize];
    {
        FilePtr installed(fopen(name, "rb"));
        if (installed) sayWorkStarts();
        // A file that cannot be read to its end cannot be compared either.
        if (!installed || !hashStream(installed.get(), copyBuffer, localDigest)) {
            say("  %s (%s): not installed\n", ConsoleText(name).get(), ConsoleText(description).get());
            return;
        }
    }

    unsigned char expectedDigest[kDigestSize];
    decodeHex(hash, expectedDigest, kDigestSize);
    size_t signatureLength = strlen(signature) / 2;
    std::unique_ptr<unsigned char, Free> signatureBytes(
        static_cast<unsigned char*>(malloc(signatureLength > 0 ? signatureLength : 1)));
    if (!signatureBytes) {
        sayLine("Insufficient memory.");
        return;
    }
    decodeHex(signature, signatureBytes.get(), signatureLength);

    if (memcmp(localDigest, expectedDigest, kDigestSize) == 0) {
        say("  %s (%s): already up to date (%s)\n", ConsoleText(name).get(), ConsoleText(description).get(),
            ConsoleText(version).get());
        return;
    }
    say("  %s (%s): old, latest version is %s\n", ConsoleText(name).get(), ConsoleText(description).get(),
        ConsoleText(version).get());
    say("    Downloading %s %s", ConsoleText(name).get(), ConsoleText(version).get());
    sayFlush();

    char compressedName[kTempNameSize];
    snprintf(compressedName, sizeof compressedName, "%s.tmp.gz", name);
    globalFH = fopen(compressedName, "wb");
    if (globalFH == nullptr) {
        say("    ERROR: Couldn't create '%s'\n", ConsoleText(compressedName).get());
        return;
    }
    TemporaryFile compressedGuard(compressedName);
    int result = fetchUrl(kReleaseUrlFormat, name);
    say("\n");
    if (result != 0 || transferStats.httpCode != 200) {
        if (result != 0)
            say("    Download failed, %s.\n", ConsoleText(transferStats.errorText).get());
        else
            say("    Download failed, HTTP %ld.\n", transferStats.httpCode);
        (void)fclose(globalFH); // the file is discarded
        return;
    }

    BioPtr keyBio(BIO_new(BIO_s_mem())); // a missing BIO fails the key load with its own message
    bool compressedComplete = fclose(globalFH) == 0 && !transferStats.writeFailed;
    if (!compressedComplete) {
        say("    ERROR: Couldn't write '%s'\n", ConsoleText(compressedName).get());
        return;
    }
    sayFlush();
    GzPtr reader(gzopen(compressedName, "rb"));
    if (reader) (void)gzbuffer(reader.get(), kGzipBufferSize); // only a speed setting
    char tempName[kTempNameSize];
    snprintf(tempName, sizeof tempName, "%s.tmp", name);
    FilePtr writer(fopen(tempName, "wb"));
    if (!writer) {
        say("    ERROR: Couldn't create '%s'\n", ConsoleText(tempName).get());
        return;
    }
    TemporaryFile tempGuard(tempName);

    int64_t inflatedCount = 0;
    MdCtxPtr verifier(EVP_MD_CTX_new());
    if (!verifier || EVP_VerifyInit(verifier.get(), EVP_sha1()) != 1) {
        // Without a verifier no byte can be checked; nothing is worth keeping.
        reader.reset();
        writer.reset();
        sayLine("ERROR: EVP_VerifyUpdate FAILED.");
        return;
    }
    bool decompressed = reader != nullptr;
    bool written = true;
    while (decompressed && written) {
        int got = reader ? gzread(reader.get(), copyBuffer, kBlockSize) : -1;
        if (got == 0) break;
        if (got < 0) {
            decompressed = false;
            break;
        }
        inflatedCount += got;
        if (EVP_VerifyUpdate(verifier.get(), copyBuffer, static_cast<size_t>(got)) == 0) {
            // NAME.tmp stays, closed, with what was decompressed so far; NAME.tmp.gz goes.
            reader.reset();
            writer.reset();
            tempGuard.keep();
            sayLine("ERROR: EVP_VerifyUpdate FAILED.");
            return;
        }
        written = fwrite(copyBuffer, 1, static_cast<size_t>(got), writer.get()) == static_cast<size_t>(got);
    }
    // A truncated stream shows as an error only when the reader is closed.
    if (reader && gzclose(reader.release()) != Z_OK) decompressed = false;
    written = fclose(writer.release()) == 0 && written;
    if (!decompressed) {
        say("    ERROR: Couldn't decompress '%s'\n", ConsoleText(compressedName).get());
        return;
    }
    if (!written) {
        say("    ERROR: Couldn't write '%s'\n", ConsoleText(tempName).get());
        return;
    }

    say("    Downloaded %lld bytes (%.2fKB/sec), inflated to %lld bytes.\n",
        static_cast<long long>(transferStats.bytesReceived), transferStats.downloadSpeed / 1024,
        static_cast<long long>(inflatedCount));
    say("    Verifying... ");
    sayFlush();
    // The compressed copy is not needed any more: its room may be what the
    // installation needs.
    compressedGuard.keep();
    (void)unlink(compressedName); // a file that stays behind is truncated by the next update
    tempGuard.keep(); // from here on verifyAndInstall removes it
    verifyAndInstall(name, tempName, verifier.get(), signatureBytes.get(), signatureLength, keyBio.get(),
                     copyBuffer);
}

void verifyAndInstall(const char* name, const char* tempName, EVP_MD_CTX* verifier,
                      const unsigned char* signatureBytes, size_t signatureLength, BIO* keyBio,
                      unsigned char* copyBuffer) {
    TemporaryFile tempGuard(tempName);
    if (keyBio == nullptr || BIO_write(keyBio, updateKey, kUpdateKeySize) != static_cast<int>(kUpdateKeySize)) {
        sayLine("ERROR: BIO_write FAILED.");
        return;
    }
    // The RSA object takes no part in the check; its creation stands for the
    // library being able to make key objects at all.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    RSA* rsa = RSA_new();
    if (rsa == nullptr) {
        sayLine("ERROR: RSA_new FAILED.");
        return;
    }
    RSA_free(rsa);
#pragma GCC diagnostic pop
    PkeyPtr key(EVP_PKEY_new());
    if (!key) {
        sayLine("ERROR: EVP_PKEY_new FAILED.");
        return;
    }
    key.reset(PEM_read_bio_PUBKEY(keyBio, nullptr, nullptr, nullptr));
    if (!key) {
        sayLine("ERROR: PEM_read_bio_PUBKEY FAILED.");
        return;
    }
    int verdict = EVP_VerifyFinal(verifier, signatureBytes, static_cast<unsigned int>(signatureLength), key.get());
    if (verdict == 0) {
        sayLine("ERROR: Digital signature is INVALID.");
        return;
    }
    if (verdict != 1) {
        sayLine("ERROR: EVP_VerifyFinal FAILED.");
        return;
    }
    sayLine("Digital signature is VALID.");

    struct stat installed;
    if (stat(name, &installed) != 0) {
        say("    ERROR: Couldn't examine %s (%s).\n", ConsoleText(name).get(), strerror(errno));
        return;
    }
    (void)installRelease(name, tempName, installed, copyBuffer); // it reports its own failures
}
