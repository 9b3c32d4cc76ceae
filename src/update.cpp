// The per-file update. A release reaches the installed file only after its
// whole decompressed content has been written to NAME.tmp and its signature
// has been verified over exactly those bytes; the installed file is then
// overwritten in place, so it stays the same file with the same links.
#include "update.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <set>
#include <string>
#include <utility>

#include "console.h"
#include "delta.h"
#include "digest.h"
#include "holders.h"
#include "holders_crypto.h"
#include "inflate.h"
#include "install.h"
#include "io.h"
#include "manifest.h"
#include "names.h"
#include "parts.h"
#include "release_files.h"
#include "report.h"
#include "signed_manifest.h"
#include "target.h"
#include "transfer.h"
#include "tries.h"
#include "verify.h"

namespace {

constexpr char kNotRegularReason[] = "refused, not a regular file";

// The time that an object of a listed size may take: as long as it takes at
// 16 bytes a second, and two minutes more for the connection. A server that
// trickles a release keeps no run for days; a slow line still gets through.
constexpr uint64_t kSlowestBytesPerSecond = 16;
constexpr long kAllowedSecondsMore = 120;

long allowedSeconds(uint64_t bytes) {
#ifdef KELVO_TEST_HOOKS
    // Test builds only: the tests cannot wait minutes for each trickle.
    if (const char* seconds = getenv("KELVO_TEST_ALLOWED_SECONDS")) {
        long value = strtol(seconds, nullptr, 10);
        if (value > 0) return value;
    }
#endif
    uint64_t seconds = bytes / kSlowestBytesPerSecond + kAllowedSecondsMore;
    return seconds > static_cast<uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(seconds);
}

// The files (device and inode) that this run has written: each receives one
// release at most, whatever names lead to it.
std::set<std::pair<dev_t, ino_t>> writtenFiles;

// Reports an entry that is not worked on, and keeps the reason for the report.
void sayNotWorkedOn(const Target& target, const char* reason) {
    say("  %s (%s): %s\n", target.shownName.get(), target.shownDescription.get(), reason);
    noteReason(reason);
}

FileState refuse(const Target& target, const char* reason) {
    sayNotWorkedOn(target, reason);
    return FileState::Refused;
}

// Whether the last component of the name is a symbolic link to a file with
// a set-ID bit or of another owner than the link.
bool leadsToForeignFile(const Target& target) {
    struct stat link;
    if (!target.folder.valid() ||
        fstatat(target.folder.get(), target.base, &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode))
        return false;
    const struct stat& file = target.compared;
    return (file.st_mode & (S_ISUID | S_ISGID)) != 0 || file.st_uid != link.st_uid;
}

// Keeps the written file, and the one that stands at its name now (another
// after a rename), among those that receive no further release this run.
void noteWritten(const Target& target) {
    writtenFiles.insert({target.compared.st_dev, target.compared.st_ino});
    struct stat now;
    if (target.folder.valid() && fstatat(target.folder.get(), target.base, &now, 0) == 0)
        writtenFiles.insert({now.st_dev, now.st_ino});
}

// Why a file that would have eaten into its file system's reserve of
// reserve bytes stopped growing.
std::string noRoomReason(int64_t reserve) {
    return "going on would leave less than " + std::to_string(reserve >> 20) + " MiB free on the file system";
}

// What the first look at an installed file found.
enum class Installed { Hashed, Missing, LeadsOut, NotRegular, NoDescriptors };

// Opens the installed file, and hashes it when it is a regular file.
Installed hashInstalledFile(Target& target, unsigned char* buffer, unsigned char digest[kDigestSize]) {
    if (!openInstalled(target)) {
        if (!target.installed.valid() && errno == EXDEV) return Installed::LeadsOut;
        // What open says of a socket, or of a device without its driver.
        if (!target.installed.valid() && errno == ENXIO) return Installed::NotRegular;
        // The run's limit, not the file: it may well be there.
        if (!target.installed.valid() && (errno == EMFILE || errno == ENFILE)) return Installed::NoDescriptors;
        return Installed::Missing;
    }
    if (!S_ISREG(target.compared.st_mode)) return Installed::NotRegular;
    sayWorkStarts();
    // A file that cannot be read to its end cannot be compared either.
    return hashDescriptor(target.installed.get(), buffer, kBlockSize, digest) ? Installed::Hashed
                                                                               : Installed::Missing;
}

} // namespace

namespace {

// What became of one download.
enum class Fetch { Fetched, CreateFailed, WriteFailed, TransferFailed, HttpFailed, TooLong, TooSlow, NoRoom, OutOfTime };

// Opens globalFH on a copy of NAME.tmp.gz's descriptor, at its end; false
// when it cannot be had, and the download is dropped.
bool openSink(ReleaseFiles& files) {
    int sinkCopy = fcntl(files.download(), F_DUPFD_CLOEXEC, 0);
    globalFH = sinkCopy >= 0 ? fdopen(sinkCopy, "wb") : nullptr;
    if (globalFH == nullptr) {
        files.noteCreateError(errno);
        if (sinkCopy >= 0) (void)close(sinkCopy); // nothing was written through it
        files.dropDownload();
        return false;
    }
    return true;
}

// Closes globalFH, which the next download opens anew; false with errno set
// when what it held could not all be written.
bool closeSink() {
    bool flushed = fclose(globalFH) == 0;
    globalFH = nullptr;
    return flushed;
}

// The downloading line of a release, which the progress dots follow.
void sayDownloading(const Target& target) {
    sayBeforeWaiting("    Downloading %s %s", target.shownName.get(), target.shownVersion.get());
}

// A failed download in words: reason, which follows "Download failed, " on
// the full release's line, stands in a delta's "Delta failed (...)" and in
// the line of a try made again; and cause, what the system or the server
// said beneath it (--verbose), "" without.
struct FetchWords {
    std::string reason;
    std::string cause;
};

// The one wording of a failed download. Where a path words a case its own
// way it passes those words: tooLong for a body beyond the listed size (null
// where nothing was listed, and the library's words stand), seconds for
// the time that its size allows.
FetchWords describeFetch(Fetch fetch, const DownloadOutcome& got, const ReleaseFiles& files, const char* tooLong,
                         long seconds) {
    char text[CURL_ERROR_SIZE + 256];
    switch (fetch) {
    case Fetch::CreateFailed:
        snprintf(text, sizeof text, "couldn't create '%s' (%s)", files.downloadShown(), strerror(files.createError()));
        return {text, ""};
    case Fetch::WriteFailed:
        snprintf(text, sizeof text, "couldn't write '%s' (%s)", files.downloadShown(), strerror(got.writeError));
        return {text, ""};
    case Fetch::TooLong:
        if (tooLong != nullptr) return {tooLong, ""};
        [[fallthrough]];
    case Fetch::TransferFailed:
        // The library's words are the reason; the system's, where it gave any, the cause beneath.
        return {ConsoleText(got.errorText).get(), got.osError != 0 ? strerror(static_cast<int>(got.osError)) : ""};
    case Fetch::TooSlow:
        snprintf(text, sizeof text, "it takes longer than the %ld seconds that its size allows", seconds);
        return {text, ""};
    case Fetch::HttpFailed:
        snprintf(text, sizeof text, "HTTP %ld", got.httpCode);
        return {text, got.statusLine};
    case Fetch::NoRoom:
        return {noRoomReason(got.reserveBytes), ""};
    case Fetch::OutOfTime:
        snprintf(text, sizeof text, "the run's time limit of %ld seconds is up", runOptions.maxTime);
        return {text, ""};
    case Fetch::Fetched:
        break;
    }
    return {};
}

// Downloads the object of form and name into a fresh NAME.tmp.gz,
// after the downloading line, which its progress dots follow and which it
// ends; a body longer than limit bytes (when limit is above 0) is cut off,
// and so is one that takes longer than seconds (when above 0).
// what is the kind of download, which the report gives once it is asked for.
// A try that may pass is made again, on the next server or after a wait, on
// a downloading line of its own. For a by-hash/ object (object not null)
// each try asks for the rest of what came before its connection broke,
// the first for the rest of the part that an earlier run kept, and what
// the last try brought before it broke is kept as the object's part.
// got is the last try's outcome.
Fetch fetchObject(ReleaseFiles& files, const Target& target, PathForm form, const char* name, int64_t limit,
                  long seconds, const char* what, const char* object, DownloadOutcome& got) {
    int64_t kept = object != nullptr ? files.resumeDownload(object, limit) : 0;
    for (Tries tries = startTries(manifestServer, true);;) {
        int64_t from = kept;
        got = DownloadOutcome{};
        if (from == 0 && !files.createDownload()) return Fetch::CreateFailed;
        if (!openSink(files)) return Fetch::CreateFailed;
        noteFetched(what);
        DownloadRequest request;
        request.server = tries.server;
        request.form = form;
        request.name = name;
        request.byteLimit = limit;
        request.timeLimit = seconds;
        request.resumeFrom = from;
        got = fetchUrl(request);
        int result = got.result;
        say("\n");
        long answered = got.resumed ? 200 : got.httpCode; // 206 continues the part
        Fetch fetch = got.writeError != 0                                   ? Fetch::WriteFailed
                      : got.reserveBytes > 0                                ? Fetch::NoRoom
                      : got.overLimit || result == CURLE_FILESIZE_EXCEEDED ? Fetch::TooLong
                      : got.outOfTime                                       ? Fetch::OutOfTime
                      : got.overTime                                        ? Fetch::TooSlow
                      : result != 0                                         ? Fetch::TransferFailed
                      : answered != 200                                     ? Fetch::HttpFailed
                                                                            : Fetch::Fetched;
        bool flushed = closeSink();
        if (fetch == Fetch::Fetched) {
            if (flushed) return Fetch::Fetched;
            got.writeError = errno;
            files.dropDownload();
            return Fetch::WriteFailed;
        }
        // What came of an object before its connection broke is worth keeping;
        // an error page that broke off is not the object's, nor a part with one after it.
        bool broke = fetch == Fetch::TransferFailed && mayPass(result, 0) &&
                     (answered == 200 || got.bytesReceived == 0);
        off_t size = object != nullptr && broke && flushed ? lseek(files.download(), 0, SEEK_END) : 0;
        kept = size > 0 ? size : 0;
        if (kept == 0) files.dropDownload();
        if (fetch == Fetch::HttpFailed && from > 0 && got.httpCode == 416) {
            // No rest to give: the part holds the whole object (its connection
            // broke after the last byte) or more. Asked for whole, it can still come.
            say("    Download failed, HTTP 416; asking for the whole object.\n");
            sayDownloading(target);
            continue;
        }
        if (fetch != Fetch::TransferFailed && fetch != Fetch::HttpFailed) return fetch;
        char reason[CURL_ERROR_SIZE + 32];
        snprintf(reason, sizeof reason, "%s", describeFetch(fetch, got, files, nullptr, seconds).reason.c_str());
        if (!tryDownloadAgain(reason, result, got.httpCode, got.retryAfter, tries)) {
            if (kept > 0) files.keepDownloadAs(object);
            return fetch;
        }
        sayDownloading(target);
    }
}

// The failure of a release's download, as the report has always worded it;
// binding is null but where the manifest gives the release's size.
void sayDownloadFailure(Fetch fetch, const DownloadOutcome& got, const ReleaseFiles& files,
                        const ReleaseBinding* binding) {
    if (fetch == Fetch::Fetched) return;
    if (fetch == Fetch::CreateFailed) {
        sayFailureBecause(strerror(files.createError()), "    ERROR: Couldn't create '%s'\n", files.downloadShown());
        return;
    }
    // Without a size a full release has no limit.
    std::string tooLong;
    if (binding != nullptr)
        tooLong = "the server sends more than the " + std::to_string(binding->releaseBytes) +
                  " bytes that the manifest gives";
    FetchWords words = describeFetch(fetch, got, files, binding != nullptr ? tooLong.c_str() : nullptr,
                                     allowedSeconds(binding != nullptr ? binding->releaseBytes : 0));
    sayFailureBecause(words.cause.c_str(), "    Download failed, %s.\n", words.reason.c_str());
}

// What the update of one entry takes from stage to stage.
struct Release {
    const Target& target;
    EVP_PKEY* key;
    KeyLoad keyLoad;
    const unsigned char* signature;
    size_t signatureLength;
    unsigned char* copyBuffer;
    // The signed build's sha256= and size= lines, which then bind the
    // release beside its SHA-1; null in other builds, which pass over them.
    const ReleaseBinding* binding;
};

// Decompresses NAME.tmp.gz into a fresh NAME.tmp while the verifier sees
// every byte; counts them in inflated. False after reporting a failure.
bool inflateRelease(ReleaseFiles& files, const Release& release, Verifier& verifier, int64_t& inflated) {
    sayWorkStarts(); // decompressing
    // The release is read back through the descriptor it was written with.
    int readerCopy = lseek(files.download(), 0, SEEK_SET) == 0 ? fcntl(files.download(), F_DUPFD_CLOEXEC, 0) : -1;
    InflaterPtr reader(readerCopy >= 0 ? openInflater(readerCopy) : nullptr);
    if (!files.createContent()) {
        sayFailureBecause(strerror(files.createError()), "    ERROR: Couldn't create '%s'\n", files.contentShown());
        return false;
    }
    if (!startVerifier(verifier, release.binding)) return false;
    bool whole = reader != nullptr;
    bool written = true;
    int writeError = 0;
    // A few bytes of gzip may decompress to gigabytes.
    ReserveKeeper reserveKeeper;
    inflated = 0;
    while (whole && written) {
        int got = readInflated(reader.get(), release.copyBuffer, kBlockSize);
        if (got == 0) break;
        if (got < 0) {
            whole = false;
            break;
        }
        // A few bytes may decompress to more than any file system holds:
        // nothing beyond the listed size is written.
        if (release.binding != nullptr &&
            static_cast<uint64_t>(inflated) + static_cast<uint64_t>(got) > release.binding->contentBytes) {
            sayFailure("    ERROR: '%s' decompresses to more than the %llu bytes that the manifest gives.\n",
                       files.downloadShown(),
                       static_cast<unsigned long long>(release.binding->contentBytes));
            return false;
        }
        inflated += got;
        if (!feedVerifier(verifier, release.copyBuffer, static_cast<size_t>(got))) {
            // NAME.tmp stays, closed, with what was decompressed so far; NAME.tmp.gz goes.
            files.keepContent();
            sayFailure("ERROR: EVP_VerifyUpdate FAILED.\n");
            return false;
        }
        if (!reserveKeeper.allows(files.content(), static_cast<size_t>(got))) {
            sayFailure("    ERROR: Couldn't write '%s', %s.\n", files.contentShown(),
                       noRoomReason(reserveKeeper.reserve()).c_str());
            return false;
        }
        written = writeAll(files.content(), release.copyBuffer, static_cast<size_t>(got));
        if (!written) writeError = errno; // the reader's close below may set errno again
    }
    // A truncated stream shows as an error only when the reader is closed.
    if (reader && !closeInflater(std::move(reader))) whole = false;
    if (!whole) {
        sayFailure("    ERROR: Couldn't decompress '%s'\n", files.downloadShown());
        return false;
    }
    if (!written) {
        sayFailureBecause(strerror(writeError), "    ERROR: Couldn't write '%s'\n", files.contentShown());
        return false;
    }
    if (release.binding != nullptr && static_cast<uint64_t>(inflated) != release.binding->contentBytes) {
        sayFailure("    ERROR: '%s' decompresses to %lld bytes, not the %llu that the manifest gives.\n",
                   files.downloadShown(), static_cast<long long>(inflated),
                   static_cast<unsigned long long>(release.binding->contentBytes));
        return false;
    }
    return true;
}

// Installs the verified content of NAME.tmp, whose SHA-1 is digest; true
// when it is in place. NAME.tmp stays when the install is left for the next
// run to complete.
bool installContent(ReleaseFiles& files, const Release& release, const unsigned char digest[kDigestSize]) {
    VerifiedRelease verified{release.target, files.contentShown(), files.content(),   files.contentBase(),
                             digest,         release.signature,    release.signatureLength};
    switch (installRelease(verified, release.copyBuffer)) { // it reports its own failures
    case InstallOutcome::Done:
        files.contentGone();
        return true;
    case InstallOutcome::LeftForNextRun:
        files.keepContent();
        return false;
    case InstallOutcome::Failed:
        break;
    }
    return false;
}

// The full release: by-hash/NEW.gz where the server keeps its releases by
// hash (and NAME.gz when that one is missing), else NAME.gz; decompressed,
// verified and installed. newHex is null without by-hash/.
FileState updateFromRelease(const Release& release, const char* newHex, ReleaseFiles& files) {
    const Target& target = release.target;
    sayDownloading(target);
    // Without the manifest's size, no limit (0).
    int64_t limit = release.binding != nullptr ? static_cast<int64_t>(release.binding->releaseBytes) : 0;
    long seconds = release.binding != nullptr ? allowedSeconds(release.binding->releaseBytes) : 0;
    Fetch fetch = Fetch::HttpFailed;
    DownloadOutcome got;
    if (newHex != nullptr) {
        std::string object = objectName(newHex);
        fetch = fetchObject(files, target, PathForm::Object, object.c_str(), limit, seconds, "by-hash",
                            object.c_str(), got);
        if (fetch == Fetch::HttpFailed && got.httpCode == 404) {
            // A server whose by-hash/ lags behind its manifest still has NAME.gz.
            say("    by-hash/%s is missing (HTTP 404); downloading %s.gz.\n", object.c_str(), target.shownName.get());
            sayDownloading(target);
            newHex = nullptr;
        }
    }
    if (newHex == nullptr) {
        // A name with a blank, '#', '?' or '%' must reach the server as that
        // file's name; the name rule has made sure the address fits.
        std::string addressName;
        if (releaseAddressName(target.name, addressName)) {
            fetch = fetchObject(files, target, PathForm::Release, addressName.c_str(), limit, seconds, "full",
                                nullptr, got);
        } else {
            got = DownloadOutcome{};
            snprintf(got.errorText, sizeof got.errorText, "%s", curl_easy_strerror(CURLE_OUT_OF_MEMORY));
            fetch = Fetch::TransferFailed;
        }
    }
    if (fetch != Fetch::Fetched) {
        sayDownloadFailure(fetch, got, files, release.binding);
        return FileState::Failed;
    }
    if (release.binding != nullptr &&
        static_cast<uint64_t>(got.bytesReceived) != release.binding->releaseBytes) {
        sayFailure("    Download failed, %lld bytes instead of the %llu that the manifest gives.\n",
                   static_cast<long long>(got.bytesReceived),
                   static_cast<unsigned long long>(release.binding->releaseBytes));
        return FileState::Failed;
    }

    Verifier verifier;
    int64_t inflated = 0;
    if (!inflateRelease(files, release, verifier, inflated)) return FileState::Failed;
    say("    Downloaded %lld bytes (%.2fKB/sec), inflated to %lld bytes.\n",
        static_cast<long long>(got.bytesReceived), got.downloadSpeed / 1024, static_cast<long long>(inflated));
    sayBeforeWaiting("    Verifying... ");
    // The compressed copy is not needed any more: its room may be what the
    // installation needs.
    files.dropDownload();
    unsigned char digest[kDigestSize];
    bool digested = finishVerifier(verifier, digest);
    if (!sha256Matches(verifier, release.binding)) {
        sayFailure("ERROR: The release's SHA-256 does not match the manifest.\n");
        return FileState::Failed;
    }
    if (verifyRelease(digested ? digest : nullptr, release.key, release.keyLoad, release.signature,
                      release.signatureLength) != SignatureVerdict::Valid)
        return FileState::Failed;
    return installContent(files, release, digest) ? FileState::Updated : FileState::Failed;
}

// A copy of the installed file's content that nobody else can change or cut
// short: a file without a name in the install folder (so that its room is
// the folder's, and it goes with its descriptor), mapped as the delta's
// reference. A mapping of the installed file itself would let any other
// writer of it end the run with SIGBUS by truncating it, and reading it into
// memory would make the run as large as the file. Returns the descriptor, or
// -1 with reason set.
int snapshotInstalled(const Release& release, int folder, off_t& size, char* reason, size_t reasonSize) {
    const Target& target = release.target;
    struct stat status;
    if (!stillCompared(target) || fstat(target.installed.get(), &status) != 0) {
        snprintf(reason, reasonSize, "the installed file changed");
        return -1;
    }
    FileDescriptor copy(openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!copy.valid()) {
        snprintf(reason, reasonSize, "no copy of the installed file could be made (%s)", strerror(errno));
        return -1;
    }
    // The copy takes the room of the whole file, which must leave the
    // reserve free as a release's bytes must: it is made only to be decoded against.
    ReserveKeeper reserveKeeper;
    if (!reserveKeeper.allows(copy.get(), static_cast<size_t>(status.st_size))) {
        snprintf(reason, reasonSize, "%s", noRoomReason(reserveKeeper.reserve()).c_str());
        return -1;
    }
    off_t copied = 0;
    int error =
        copyFileContents(target.installed.get(), copy.get(), status.st_size, release.copyBuffer, &copied);
    if (error != 0) {
        snprintf(reason, reasonSize, "no copy of the installed file could be made (%s)", strerror(error));
        return -1;
    }
    size = copied;
    return copy.release();
}

// Decodes the delta in NAME.tmp.gz, against the installed content, into a
// fresh NAME.tmp of newBytes while the verifier sees every byte, and checks
// that the result is the release whose SHA-1 is expected, which goes to
// digest. False with reason set.
bool decodeDelta(ReleaseFiles& files, const Release& release, uint64_t newBytes,
                 const unsigned char expected[kDigestSize], unsigned char digest[kDigestSize], char* reason,
                 size_t reasonSize) {
    unsigned char* block = release.copyBuffer;
    ssize_t headLength = pread(files.download(), block, kDeltaHeaderMax, 0);
    if (headLength < 0) {
        snprintf(reason, reasonSize, "couldn't read '%s' (%s)", files.downloadShown(),
                 strerror(errno));
        return false;
    }
    if (!deltaHeaderFits(block, static_cast<size_t>(headLength), newBytes, reason, reasonSize)) return false;

    off_t referenceSize = 0;
    FileDescriptor snapshot(snapshotInstalled(release, files.folder(), referenceSize, reason, reasonSize));
    if (!snapshot.valid()) return false;
    MappedBlock reference(static_cast<size_t>(referenceSize), snapshot.get(), PROT_READ);
    if (!files.createContent()) {
        snprintf(reason, reasonSize, "couldn't create '%s' (%s)", files.contentShown(),
                 strerror(files.createError()));
        return false;
    }
    // The result is written through a mapping of NAME.tmp, whose room is
    // taken first: a page that the file system could not hold would end the
    // run with SIGBUS instead of a failed write. Its listed size must leave
    // the reserve free, as the bytes of a full release must.
    ReserveKeeper reserveKeeper;
    if (!reserveKeeper.allows(files.content(), static_cast<size_t>(newBytes))) {
        snprintf(reason, reasonSize, "%s", noRoomReason(reserveKeeper.reserve()).c_str());
        return false;
    }
    int error = reserveSpace(files.content(), 0, static_cast<off_t>(newBytes));
    if (error == 0 && ftruncate(files.content(), static_cast<off_t>(newBytes)) != 0) error = errno;
    if (error != 0) {
        snprintf(reason, reasonSize, "no room for its result (%s)", strerror(error));
        return false;
    }
    MappedBlock out(static_cast<size_t>(newBytes), files.content(), PROT_READ | PROT_WRITE);
    if ((referenceSize > 0 && reference.get() == nullptr) || (newBytes > 0 && out.get() == nullptr)) {
        snprintf(reason, reasonSize, "its files could not be mapped (%s)", strerror(errno));
        return false;
    }
    DeltaDecoderPtr decoder(startDelta(reference.get(), static_cast<size_t>(referenceSize), out.get(), newBytes));
    if (!decoder) {
        snprintf(reason, reasonSize, "no decoder could be had");
        return false;
    }
    sayWorkStarts(); // decoding
    Verifier verifier;
    if (!startVerifier(verifier, release.binding)) {
        snprintf(reason, reasonSize, "no verifier could be had");
        return false;
    }
    size_t seen = 0;
    // A few bytes of a delta may decode to megabytes. The frame is fed in
    // pieces sized so that each gives about a megabyte, which the digest
    // then reads while it is still in the processor's cache.
    constexpr size_t kDecodedPerPiece = 1 << 20;
    size_t piece = 4096;
    for (off_t at = 0;;) {
        ssize_t got = preadFull(files.download(), block, kBlockSize, at);
        if (got < 0) {
            snprintf(reason, reasonSize, "couldn't read '%s' (%s)", files.downloadShown(),
                     strerror(errno));
            return false;
        }
        if (got == 0) break;
        at += got;
        for (size_t from = 0; from < static_cast<size_t>(got);) {
            size_t length = std::min(piece, static_cast<size_t>(got) - from);
            size_t decoded = seen;
            bool fed = feedDelta(decoder.get(), block + from, length, &decoded, reason, reasonSize);
            from += length;
            // Every decoded byte is seen once, in order, as the gzip path sees it.
            if (decoded > seen && !feedVerifier(verifier, out.get() + seen, decoded - seen)) {
                snprintf(reason, reasonSize, "its result could not be digested");
                return false;
            }
            if (decoded - seen > kDecodedPerPiece && piece > 16) piece /= 2;
            else if (decoded - seen < kDecodedPerPiece / 4 && piece < kBlockSize) piece *= 2;
            seen = decoded;
            if (!fed) return false;
        }
    }
    if (!finishDelta(decoder.get(), reason, reasonSize)) return false;
    if (seen != newBytes) { // what feedDelta holds a frame to; the digest below needs all of it
        snprintf(reason, reasonSize, "it decodes to %zu bytes, not %llu", seen,
                 static_cast<unsigned long long>(newBytes));
        return false;
    }
    if (!finishVerifier(verifier, digest) || memcmp(digest, expected, kDigestSize) != 0) {
        snprintf(reason, reasonSize, "what it decodes to is not the listed release");
        return false;
    }
    if (!sha256Matches(verifier, release.binding)) {
        snprintf(reason, reasonSize, "its result's SHA-256 does not match the manifest");
        return false;
    }
    return true;
}

// What became of an update by a delta: done either way, or to be done again
// from the full release.
enum class DeltaOutcome { Updated, Failed, FallBack };

DeltaOutcome fallBack(const char* reason) {
    say("    Delta failed (%s); downloading the full release.\n", reason);
    return DeltaOutcome::FallBack;
}

// Updates the installed file from the delta that turns its content into the
// release's: by-hash/OLD-NEW.zst, at most its listed size, decoded against
// the installed content and then verified and installed as a full release
// is. Whatever goes wrong with the delta itself leaves the installed file as
// it is and hands on to the full release.
DeltaOutcome updateFromDelta(const Release& release, const DeltaLine& delta, const char* newHex,
                             const unsigned char expected[kDigestSize], ReleaseFiles& files) {
    std::string object = objectName(newHex, delta.oldHash);
    sayDownloading(release.target);
    // Sizes beyond any file's: nothing could hold them. And no frame is empty,
    // while a limit of 0 would be none.
    const char* unusable = delta.deltaBytes == 0 ? "its listed size of 0 bytes holds no frame"
                           : delta.deltaBytes > static_cast<uint64_t>(INT64_MAX) ||
                                   delta.newBytes > static_cast<uint64_t>(INT64_MAX) ||
                                   delta.newBytes > SIZE_MAX
                               ? "its listed sizes are too large"
                           : release.binding != nullptr && delta.newBytes != release.binding->contentBytes
                               ? "its listed result is not the release's size"
                               : nullptr;
    if (unusable != nullptr) {
        say("\n"); // the downloading line ends without dots
        return fallBack(unusable);
    }
    long seconds = release.binding != nullptr ? allowedSeconds(delta.deltaBytes) : 0;
    DownloadOutcome got;
    Fetch fetch = fetchObject(files, release.target, PathForm::Object, object.c_str(),
                              static_cast<int64_t>(delta.deltaBytes), seconds, "delta", object.c_str(), got);
    char reason[kDeltaReasonSize];
    if (fetch == Fetch::OutOfTime) { // nothing more may be fetched
        sayDownloadFailure(fetch, got, files, nullptr);
        return DeltaOutcome::Failed;
    }
    if (fetch != Fetch::Fetched) {
        if (fetch == Fetch::CreateFailed) say("\n"); // the downloading line ends without dots
        snprintf(reason, sizeof reason, "the server sends more than its %llu bytes",
                 static_cast<unsigned long long>(delta.deltaBytes));
        FetchWords words = describeFetch(fetch, got, files, reason, seconds);
        // The library's words and the room's stand whole; the delta's own are
        // held to its reasons' size, as the decoder's are.
        if (fetch == Fetch::TransferFailed || fetch == Fetch::NoRoom) return fallBack(words.reason.c_str());
        snprintf(reason, sizeof reason, "%s", words.reason.c_str());
        return fallBack(reason);
    }
    if (static_cast<uint64_t>(got.bytesReceived) != delta.deltaBytes) {
        snprintf(reason, sizeof reason, "%lld bytes instead of %llu",
                 static_cast<long long>(got.bytesReceived),
                 static_cast<unsigned long long>(delta.deltaBytes));
        return fallBack(reason);
    }
    unsigned char digest[kDigestSize];
    if (!decodeDelta(files, release, delta.newBytes, expected, digest, reason, sizeof reason)) {
        files.dropContent();
        return fallBack(reason);
    }
    say("    Downloaded delta %s (%lld bytes, %.2fKB/sec), decoded to %llu bytes.\n", object.c_str(),
        static_cast<long long>(got.bytesReceived), got.downloadSpeed / 1024,
        static_cast<unsigned long long>(delta.newBytes));
    sayBeforeWaiting("    Verifying... ");
    files.dropDownload();
    switch (verifyRelease(digest, release.key, release.keyLoad, release.signature, release.signatureLength)) {
    case SignatureVerdict::Valid:
        break;
    case SignatureVerdict::Invalid:
        files.dropContent();
        return fallBack("its result's signature does not verify");
    case SignatureVerdict::NotChecked:
        return DeltaOutcome::Failed; // no release could be checked either
    }
    return installContent(files, release, digest) ? DeltaOutcome::Updated : DeltaOutcome::Failed;
}

// Once the file is up to date, the parts of its objects are of no use to a
// later update: the release's and each delta's that the section lists.
void dropPartsOf(const ObjectOffer& offer, const char* newHex) {
    dropPart(objectName(newHex).c_str());
    DeltaLine delta;
    for (const char* at = offer.moreLines; nextDeltaLine(at, offer.moreEnd, delta);)
        dropPart(objectName(newHex, delta.oldHash).c_str());
}

// The section's delta from the installed content, if it lists one.
bool deltaFrom(const ObjectOffer& offer, const unsigned char localDigest[kDigestSize], DeltaLine& delta) {
    char localHex[kHexDigestLength + 1];
    encodeHexLower(localDigest, kDigestSize, localHex);
    for (const char* at = offer.moreLines; nextDeltaLine(at, offer.moreEnd, delta);)
        if (strcmp(delta.oldHash, localHex) == 0) return true;
    return false;
}

} // namespace

FileState updateFile(const char* name, const char* hash, const char* signature, const char* version,
                     const char* description, const ObjectOffer& offer) {
    // The entry's texts are escaped for the console here, once, and its
    // name resolved once, at the first look; every stage after works through target.
    Target target(name, description, version);
    // Past the run's deadline nothing is looked at any more, not even the installed file.
    if (secondsLeftInRun() == 0) {
        char reason[96];
        snprintf(reason, sizeof reason, "not done, the run's time limit of %ld seconds is up", runOptions.maxTime);
        sayNotWorkedOn(target, reason);
        // Not known to be current: under --check that is what old means.
        return runOptions.checkMode ? FileState::Old : FileState::Failed;
    }
    // The manifest is not signed: a name must not reach outside the working directory.
    if (const char* reason = unsafeNameReason(name)) {
        return refuse(target, reason);
    }
    if (manifestSigned && namesExpiryState(name))
        return refuse(target, "refused, the name is the updater's own manifest state file");
    unsigned char copyBuffer[kBlockSize];
    unsigned char localDigest[kDigestSize];
    switch (hashInstalledFile(target, copyBuffer, localDigest)) {
    case Installed::Missing:
        say("  %s (%s): not installed\n", target.shownName.get(), target.shownDescription.get());
        return FileState::NotInstalled;
    case Installed::LeadsOut:
        return refuse(target, kLeadsOutReason);
    case Installed::NotRegular:
        return refuse(target, kNotRegularReason);
    case Installed::NoDescriptors:
        sayNotWorkedOn(target, "not examined, too many open files");
        return runOptions.checkMode ? FileState::Old : FileState::Failed;
    case Installed::Hashed:
        break;
    }
    openFolder(target);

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
        say("  %s (%s): already up to date (%s)\n", target.shownName.get(), target.shownDescription.get(),
            target.shownVersion.get());
        return FileState::UpToDate;
    }
    // A second name of a file written already would give it a second
    // release; a link of one user to a set-ID file or to another user's file
    // would give that file what the link's name is listed with.
    if (writtenFiles.count({target.compared.st_dev, target.compared.st_ino}) > 0)
        return refuse(target, "refused, the file was already updated under another name");
    if (leadsToForeignFile(target))
        return refuse(target, "refused, a link to a set-ID file or to another user's file");
    say("  %s (%s): old, latest version is %s\n", target.shownName.get(), target.shownDescription.get(),
        target.shownVersion.get());
    if (runOptions.checkMode) return FileState::Old; // compare only
    // The signed build binds the release by its SHA-256 and sizes as well;
    // other builds pass over those lines as they always did.
    ReleaseBinding binding;
    if (manifestSigned) {
        binding = readReleaseBinding(offer.moreLines, offer.moreEnd);
        for (auto [key, found] : {std::pair{"sha256=", binding.sha256}, std::pair{"size=", binding.size}}) {
            if (found == LineFound::Missing) {
                sayFailure("    ERROR: The manifest gives no %s line for this release.\n", key);
                return FileState::Failed;
            }
            if (found == LineFound::Malformed) {
                sayFailure("    ERROR: The manifest's %s line for this release is malformed.\n", key);
                return FileState::Failed;
            }
        }
    }

    ReleaseFiles files(target);
    PkeyPtr key;
    KeyLoad keyLoad = loadUpdateKey(key);
    Release release{target,
                    key.get(),
                    keyLoad,
                    signatureBytes.get(),
                    signatureLength,
                    copyBuffer,
                    manifestSigned ? &binding : nullptr};
    // Objects are named by the release's hash, which must then be one.
    char newHex[kHexDigestLength + 1];
    bool byHash = offer.byHash && normalHexDigest(hash, newHex);
    DeltaLine delta;
    if (byHash && deltaFrom(offer, localDigest, delta)) {
        switch (updateFromDelta(release, delta, newHex, expectedDigest, files)) {
        case DeltaOutcome::Updated:
            noteWritten(target);
            dropPartsOf(offer, newHex);
            files.dropOldParts();
            return FileState::Updated;
        case DeltaOutcome::Failed:
            return FileState::Failed;
        case DeltaOutcome::FallBack:
            break;
        }
    }
    FileState state = updateFromRelease(release, byHash ? newHex : nullptr, files);
    if (state == FileState::Updated) {
        noteWritten(target);
        if (byHash) dropPartsOf(offer, newHex);
        files.dropOldParts();
    }
    return state;
}
