// The per-file update. A release reaches the installed file only after its
// whole decompressed content has been written to NAME.tmp and its signature
// has been verified over exactly those bytes; the installed file is then
// overwritten in place, so it stays the same file with the same links.
#include "update.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "console.h"
#include "digest.h"
#include "folder.h"
#include "holders.h"
#include "inflate.h"
#include "io.h"
#include "names.h"
#include "report.h"
#include "signed_manifest.h"
#include "transfer.h"

namespace {

constexpr char kNotRegularReason[] = "refused, not a regular file";

} // namespace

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
    // Take back what was added; the old bytes are untouched. glibc's fortified
    // headers insist on ftruncate's result, which a (void) cast does not take.
    if (error != 0 && ftruncate(fd, oldSize) != 0) {
        // the reservation's error is what the caller reports either way
    }
    return error;
}

namespace {

// Whether copy_file_range's error only says that these files cannot be
// copied that way (other file systems, or one that does not do it).
bool copyRangeRefused(int error) {
    return error == EXDEV || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS;
}

// Reports an entry that is not worked on, and keeps the reason for the report.
FileState refuse(const char* name, const char* description, const char* reason) {
    say("  %s (%s): %s\n", ConsoleText(name).get(), ConsoleText(description).get(), reason);
    noteReason(reason);
    return FileState::Refused;
}

// What the first look at an installed file found.
enum class Installed { Hashed, Missing, LeadsOut, NotRegular };

// Opens the installed file for reading, beneath the working directory, and
// hashes it when it is a regular file. Non-blocking, so that a FIFO or a
// device standing in its place cannot hold the run in open.
Installed hashInstalledFile(const char* name, unsigned char* buffer, unsigned char digest[kDigestSize],
                            struct stat& status) {
    FileDescriptor file(openBeneath(AT_FDCWD, name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!file.valid()) {
        if (errno == EXDEV) return Installed::LeadsOut;
        // What open says of a socket, or of a device without its driver.
        if (errno == ENXIO) return Installed::NotRegular;
        return Installed::Missing;
    }
    if (fstat(file.get(), &status) != 0) return Installed::Missing;
    if (!S_ISREG(status.st_mode)) return Installed::NotRegular;
    sayWorkStarts();
    FilePtr stream(fdopen(file.get(), "rb"));
    if (!stream) return Installed::Missing;
    (void)file.release(); // the stream owns it now
    // A file that cannot be read to its end cannot be compared either.
    return hashStream(stream.get(), buffer, digest) ? Installed::Hashed : Installed::Missing;
}

// Opens the installed file for writing, beneath the working directory, as it
// is now, with its status. Returns -1 after reporting why it cannot be written.
int openInstalledForWriting(const char* name, struct stat& status) {
    FileDescriptor target(openBeneath(AT_FDCWD, name, O_WRONLY | O_NONBLOCK | O_NOCTTY));
    int error = target.valid() ? 0 : errno;
    if (error == ENOENT || error == ENOTDIR || error == EXDEV) {
        sayFailure("    ERROR: Couldn't examine %s (%s).\n", ConsoleText(name).get(),
            error == EXDEV ? "it leads out of this folder now" : strerror(error));
        return -1;
    }
    // Only a regular file is overwritten in place; anything else is not ours to write.
    if (!target.valid() || fstat(target.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        sayFailure("    ERROR: Unable to write to %s. Is it still in use?\n", ConsoleText(name).get());
        return -1;
    }
    return target.release();
}

// Copies the verified release, read from the descriptor that the signature
// check saw written, over name without truncating name first, so that a file
// system without room fails before name loses anything. Returns false after
// reporting a failure.
bool installRelease(const char* name, const char* tempName, int release, const struct stat& compared,
                    unsigned char* copyBuffer) {
    struct stat releaseStatus;
    if (lseek(release, 0, SEEK_SET) != 0 || fstat(release, &releaseStatus) != 0) {
        sayFailure("    ERROR: Couldn't read '%s'\n", ConsoleText(tempName).get());
        return false;
    }
    struct stat installed;
    FileDescriptor target(openInstalledForWriting(name, installed));
    if (!target.valid()) return false;
    // Only the file that was compared is updated: one put at its name since
    // (another file of the folder renamed onto it, say) is not, and keeps
    // its contents and its mode.
    if (installed.st_dev != compared.st_dev || installed.st_ino != compared.st_ino) {
        sayFailure("    ERROR: %s was replaced during the update; it is left as it is.\n", ConsoleText(name).get());
        return false;
    }
    // From the reservation to the close, every signal that would stop the run
    // waits: it must find the installed file either as it was or as the whole release.
    StopsDeferred wholeFile;
    int error = reserveSpace(target.get(), installed.st_size, releaseStatus.st_size);
    if (error != 0) {
        // Taking back a partial reservation may have cleared set-ID bits.
        (void)fchmod(target.get(), installed.st_mode & 07777); // not reported, as on success
        sayFailure("    ERROR: Not enough room to update %s (%s).\n", ConsoleText(name).get(), strerror(error));
        return false;
    }

    off_t copied = 0;
    error = copyFileContents(release, target.get(), releaseStatus.st_size, copyBuffer, &copied);
    if (error == 0 && copied != releaseStatus.st_size) error = EIO;
    if (error == 0 && ftruncate(target.get(), releaseStatus.st_size) != 0) error = errno;
    // Writing may have cleared the set-user-ID and set-group-ID bits: put back
    // all of them, also after a failed copy.
    (void)fchmod(target.get(), installed.st_mode & 07777); // not reported, as before
    if (target.close() != 0 && error == 0) error = errno;
    if (error != 0) {
        sayFailure("    ERROR: Writing %s failed (%s).\n", ConsoleText(name).get(), strerror(error));
        return false;
    }
    return true;
}

// Loads the built-in key into key, through a memory BIO that holds the key's
// text with its zero.
KeyLoad loadUpdateKey(PkeyPtr& key) {
    BioPtr keyBio(BIO_new(BIO_s_mem()));
    if (!keyBio || BIO_write(keyBio.get(), updateKey, kUpdateKeySize) != static_cast<int>(kUpdateKeySize))
        return KeyLoad::BioWriteFailed;
    key.reset(EVP_PKEY_new());
    if (!key) return KeyLoad::PkeyNewFailed;
    key.reset(PEM_read_bio_PUBKEY(keyBio.get(), nullptr, nullptr, nullptr));
    if (!key) return KeyLoad::ReadFailed;
    // Releases carry RSASSA-PKCS1-v1_5 signatures; with a key of another
    // type the verifier would check another scheme.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return KeyLoad::NotRsa;
    return KeyLoad::Loaded;
}

} // namespace

int copyFileContents(int from, int to, off_t size, unsigned char* buffer, off_t* copied) {
    *copied = 0;
    // The kernel copies within the file system, often by sharing blocks,
    // without the data passing through here.
    while (*copied < size) {
        loff_t in = *copied;
        loff_t out = *copied;
        ssize_t got = copy_file_range(from, &in, to, &out, static_cast<size_t>(size - *copied), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && !copyRangeRefused(errno)) return errno;
        if (got <= 0) break; // refused, or nothing more before the end: read and write the rest
        *copied += got;
    }
    if (*copied == size) return 0;
    if (lseek(from, *copied, SEEK_SET) != *copied || lseek(to, *copied, SEEK_SET) != *copied) return errno;
    for (;;) {
        ssize_t got = read(from, buffer, kBlockSize);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return 0;
        if (!writeAll(to, buffer, static_cast<size_t>(got))) return errno;
        *copied += got;
    }
}

FileState updateFile(const char* name, const char* hash, const char* signature, const char* version,
                const char* description) {
    // The manifest is not signed: a name must not reach outside the working directory.
    if (const char* reason = unsafeNameReason(name)) {
        return refuse(name, description, reason);
    }
    if (manifestSigned && namesExpiryState(name))
        return refuse(name, description, "refused, the name is the updater's own manifest state file");
    unsigned char copyBuffer[kBlockSize];
    unsigned char localDigest[kDigestSize];
    struct stat compared;
    switch (hashInstalledFile(name, copyBuffer, localDigest, compared)) {
    case Installed::Missing:
        say("  %s (%s): not installed\n", ConsoleText(name).get(), ConsoleText(description).get());
        return FileState::NotInstalled;
    case Installed::LeadsOut:
        return refuse(name, description, kLeadsOutReason);
    case Installed::NotRegular:
        return refuse(name, description, kNotRegularReason);
    case Installed::Hashed:
        break;
    }

    unsigned char expectedDigest[kDigestSize];
    decodeHex(hash, expectedDigest, kDigestSize);
    size_t signatureLength = strlen(signature) / 2;
    MallocPtr signatureBytes(static_cast<unsigned char*>(malloc(signatureLength > 0 ? signatureLength : 1)));
    if (!signatureBytes) {
        sayFailure("Insufficient memory.\n");
        return FileState::Failed;
    }
    decodeHex(signature, signatureBytes.get(), signatureLength);

    if (memcmp(localDigest, expectedDigest, kDigestSize) == 0) {
        say("  %s (%s): already up to date (%s)\n", ConsoleText(name).get(), ConsoleText(description).get(),
            ConsoleText(version).get());
        return FileState::UpToDate;
    }
    say("  %s (%s): old, latest version is %s\n", ConsoleText(name).get(), ConsoleText(description).get(),
        ConsoleText(version).get());
    if (runOptions.checkMode) return FileState::Old; // compare only
    releaseHashBlock(); // not needed until the next file, and the download and inflate need the room
    sayBeforeWaiting("    Downloading %s %s", ConsoleText(name).get(), ConsoleText(version).get());

    // Both temporary files stand beside the installed file and are worked on
    // through descriptors of our own: whatever others of the folder's users
    // put at their names is removed, never followed or shared.
    FileDescriptor folder(openParentBeneath(AT_FDCWD, name));
    const char* base = lastComponent(name);
    char compressedName[kTempNameSize];
    char compressedBase[kTempNameSize];
    snprintf(compressedName, sizeof compressedName, "%s.tmp.gz", name);
    snprintf(compressedBase, sizeof compressedBase, "%s.tmp.gz", base);
    FileDescriptor compressed(folder.valid() ? createPrivateFile(folder.get(), compressedBase) : -1);
    int sinkCopy = compressed.valid() ? fcntl(compressed.get(), F_DUPFD_CLOEXEC, 0) : -1;
    globalFH = sinkCopy >= 0 ? fdopen(sinkCopy, "wb") : nullptr;
    if (globalFH == nullptr) {
        if (sinkCopy >= 0) (void)close(sinkCopy); // nothing was written through it
        if (compressed.valid()) (void)unlinkat(folder.get(), compressedBase, 0); // an empty file of ours
        sayFailure("    ERROR: Couldn't create '%s'\n", ConsoleText(compressedName).get());
        return FileState::Failed;
    }
    TemporaryFile compressedGuard(folder.get(), compressedBase);
    // A name with a blank, '#', '?' or '%' must reach the server as that
    // file's name; the name rule above has made sure the address fits.
    char addressName[kUrlSize];
    (void)encodeReleaseName(name, addressName, sizeof addressName);
    int result = fetchUrl(kReleaseUrlFormat, addressName);
    say("\n");
    if (transferStats.writeError != 0 || result != 0 || transferStats.httpCode != 200) {
        if (transferStats.writeError != 0)
            sayFailure("    Download failed, couldn't write '%s' (%s).\n", ConsoleText(compressedName).get(),
                strerror(transferStats.writeError));
        else if (result != 0)
            sayFailure("    Download failed, %s.\n", ConsoleText(transferStats.errorText).get());
        else
            sayFailure("    Download failed, HTTP %ld.\n", transferStats.httpCode);
        (void)fclose(globalFH); // the file is discarded
        return FileState::Failed;
    }

    if (fclose(globalFH) != 0) {
        int error = errno;
        sayFailure("    Download failed, couldn't write '%s' (%s).\n", ConsoleText(compressedName).get(), strerror(error));
        return FileState::Failed;
    }
    sayWorkStarts(); // decompressing
    // The release is read back through the descriptor it was written with.
    int readerCopy = lseek(compressed.get(), 0, SEEK_SET) == 0 ? fcntl(compressed.get(), F_DUPFD_CLOEXEC, 0) : -1;
    InflaterPtr reader(readerCopy >= 0 ? openInflater(readerCopy) : nullptr);
    char tempName[kTempNameSize];
    char tempBase[kTempNameSize];
    snprintf(tempName, sizeof tempName, "%s.tmp", name);
    snprintf(tempBase, sizeof tempBase, "%s.tmp", base);
    FileDescriptor decompressed(createPrivateFile(folder.get(), tempBase));
    if (!decompressed.valid()) {
        sayFailure("    ERROR: Couldn't create '%s'\n", ConsoleText(tempName).get());
        return FileState::Failed;
    }
    TemporaryFile tempGuard(folder.get(), tempBase);

    int64_t inflatedCount = 0;
    // The verifier takes the key before the first byte. A key that does not
    // load leaves it unused and is reported where the signature is checked,
    // once the release is complete.
    PkeyPtr key;
    KeyLoad keyLoad = loadUpdateKey(key);
    bool verifying = keyLoad == KeyLoad::Loaded;
    MdCtxPtr verifier(EVP_MD_CTX_new());
    if (!verifier || (verifying && EVP_DigestVerifyInit_ex(verifier.get(), nullptr, "SHA1", nullptr, nullptr,
                                                           key.get(), nullptr) != 1)) {
        // Without a verifier no byte can be checked; nothing is worth keeping.
        sayFailure("ERROR: EVP_VerifyUpdate FAILED.\n");
        return FileState::Failed;
    }
    bool inflated = reader != nullptr;
    bool written = true;
    while (inflated && written) {
        int got = readInflated(reader.get(), copyBuffer, kBlockSize);
        if (got == 0) break;
        if (got < 0) {
            inflated = false;
            break;
        }
        inflatedCount += got;
        if (verifying && EVP_DigestVerifyUpdate(verifier.get(), copyBuffer, static_cast<size_t>(got)) != 1) {
            // NAME.tmp stays, closed, with what was decompressed so far; NAME.tmp.gz goes.
            tempGuard.keep();
            sayFailure("ERROR: EVP_VerifyUpdate FAILED.\n");
            return FileState::Failed;
        }
        written = writeAll(decompressed.get(), copyBuffer, static_cast<size_t>(got));
    }
    // A truncated stream shows as an error only when the reader is closed.
    if (reader && !closeInflater(std::move(reader))) inflated = false;
    if (!inflated) {
        sayFailure("    ERROR: Couldn't decompress '%s'\n", ConsoleText(compressedName).get());
        return FileState::Failed;
    }
    if (!written) {
        sayFailure("    ERROR: Couldn't write '%s'\n", ConsoleText(tempName).get());
        return FileState::Failed;
    }

    say("    Downloaded %lld bytes (%.2fKB/sec), inflated to %lld bytes.\n",
        static_cast<long long>(transferStats.bytesReceived), transferStats.downloadSpeed / 1024,
        static_cast<long long>(inflatedCount));
    sayBeforeWaiting("    Verifying... ");
    // The compressed copy is not needed any more: its room may be what the
    // installation needs, and the room goes only with the last descriptor.
    (void)compressed.close(); // only read from since the sink's copy was closed
    compressedGuard.keep();
    (void)unlinkat(folder.get(), compressedBase, 0); // a file that stays behind is replaced by the next update
    bool installed = verifyAndInstall(name, tempName, decompressed.get(), compared, verifier.get(), keyLoad,
                                      signatureBytes.get(), signatureLength, copyBuffer);
    return installed ? FileState::Updated : FileState::Failed;
}

bool verifyAndInstall(const char* name, const char* tempName, int release, const struct stat& compared,
                      EVP_MD_CTX* verifier, KeyLoad keyLoad, const unsigned char* signatureBytes,
                      size_t signatureLength, unsigned char* copyBuffer) {
    switch (keyLoad) {
    case KeyLoad::BioWriteFailed:
        sayFailure("ERROR: BIO_write FAILED.\n");
        return false;
    case KeyLoad::PkeyNewFailed:
        sayFailure("ERROR: EVP_PKEY_new FAILED.\n");
        return false;
    case KeyLoad::ReadFailed:
        sayFailure("ERROR: PEM_read_bio_PUBKEY FAILED.\n");
        return false;
    case KeyLoad::NotRsa:
        sayFailure("ERROR: RSA_new FAILED.\n");
        return false;
    case KeyLoad::Loaded:
        break;
    }
    int verdict = EVP_DigestVerifyFinal(verifier, signatureBytes, signatureLength);
    if (verdict == 0) {
        sayFailure("ERROR: Digital signature is INVALID.\n");
        return false;
    }
    if (verdict != 1) {
        sayFailure("ERROR: EVP_VerifyFinal FAILED.\n");
        return false;
    }
    sayLine("Digital signature is VALID.");
    return installRelease(name, tempName, release, compared, copyBuffer); // it reports its own failures
}
