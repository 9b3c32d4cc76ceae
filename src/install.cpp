// The install of a verified release. In place, the copy into the installed
// file cannot be made atomic, so it is made redoable: NAME.tmp reaches the
// disk, then a record naming it, the installed file and the release's
// digest and signature, in the folder's private state (install_record.h),
// where no other user of the install folder can take it away and put it
// back; only then is the installed file overwritten and
// flushed, and NAME.tmp and the record go, in that order. A run that finds
// the record copies NAME.tmp over the file again once it has checked both.
#include "install.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "console.h"
#include "digest.h"
#include "folder.h"
#include "install_record.h"
#include "holders.h"
#include "holders_crypto.h"
#include "interrupts.h"
#include "io.h"
#include "kelvo.h"
#include "names.h"
#include "pending.h"
#include "report.h"
#include "state_folder.h"
#include "update_key.h"

namespace {

// The attribute that holds a file capability. The kernel drops it whenever
// the file is written, truncated or given to another owner, as it drops the
// set-ID bits, and it makes a copy of the file as privileged as they do.
constexpr char kCapabilityAttribute[] = "security.capability";

// The file capability of fd, or an empty value when it has none.
std::vector<char> capabilityOf(int fd) {
    ssize_t size = fgetxattr(fd, kCapabilityAttribute, nullptr, 0);
    if (size <= 0) return {};
    std::vector<char> value(static_cast<size_t>(size));
    size = fgetxattr(fd, kCapabilityAttribute, value.data(), value.size());
    value.resize(size > 0 ? static_cast<size_t>(size) : 0);
    return value;
}

// Gives fd the capability that capabilityOf read, where there was one. What
// the run may not set (without CAP_SETFCAP) the file goes without, as it
// goes without a set-ID bit that the run may not set.
void putBackCapability(int fd, const std::vector<char>& capability) {
    if (!capability.empty()) (void)fsetxattr(fd, kCapabilityAttribute, capability.data(), capability.size(), 0);
}

// Opens the installed file for writing, beneath the working directory, as it
// is now, with its status. Returns -1 after reporting why it cannot be written.
// The one open of the name after the first look: the file is opened for
// writing only once it is to be written, since a file opened for writing
// tells those who watch it that it changed, and a running program's file
// cannot be opened so at all. Its identity is then checked by the caller.
int openInstalledForWriting(const Target& installedFile, struct stat& status) {
    FileDescriptor target(openBeneath(AT_FDCWD, installedFile.name, O_WRONLY | O_NONBLOCK | O_NOCTTY));
    int error = target.valid() ? 0 : errno;
    if (error == ENOENT || error == ENOTDIR || error == EXDEV) {
        sayFailure("    ERROR: Couldn't examine %s (%s).\n", installedFile.shownName.get(),
                   error == EXDEV ? "it leads out of this folder now" : strerror(error));
        return -1;
    }
    // Only a regular file is overwritten in place; anything else is not ours to write.
    if (!target.valid() || fstat(target.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        sayFailure("    ERROR: Unable to write to %s. Is it still in use?\n", installedFile.shownName.get());
        return -1;
    }
    return target.release();
}

// Writes the record of the install of release, whose staged content has
// the status staged, over installed, into the state folder. 0 or the errno.
int writeRecord(const VerifiedRelease& release, const struct stat& installed, const struct stat& staged) {
    InstallRecord record;
    record.name = release.target.name;
    record.device = static_cast<uintmax_t>(installed.st_dev);
    record.inode = static_cast<uintmax_t>(installed.st_ino);
    record.stagedDevice = static_cast<uintmax_t>(staged.st_dev);
    record.stagedInode = static_cast<uintmax_t>(staged.st_ino);
    record.size = static_cast<intmax_t>(staged.st_size);
    record.mode = static_cast<unsigned>(installed.st_mode & 07777);
    memcpy(record.digest, release.digest, kDigestSize);
    record.signature.assign(release.signature, release.signature + release.signatureLength);
    return writeInstallRecord(record);
}

// Removes NAME.tmp, then the record, each removal flushed before the next
// step: a record never outlives the NAME.tmp it names unless NAME already
// holds the release, and then the next run drops it without a copy. Once the
// record is gone nothing that is put back at NAME.tmp is ever copied.
void finishRecord(int folder, const char* tempBase) {
    (void)unlinkat(folder, tempBase, 0); // gone already after a rename, or taken away by another user
    (void)syncFolder(folder);            // at worst the next run finds NAME.tmp and the record, and copies again
    dropInstallRecord();
}

// Overwrites target (now installed.st_size bytes) with the size bytes of
// content and puts back mode and the file capability that target had, the
// file flushed at the end; 0 or the errno.
// On a reservation that fails target is as it was.
int copyOver(int content, int target, const struct stat& installed, off_t size, mode_t mode, unsigned char* buffer,
             bool& touched) {
    touched = false;
    std::vector<char> capability = capabilityOf(target);
    int error = reserveSpace(target, installed.st_size, size);
    if (error != 0) {
        // Taking back a partial reservation may have cleared set-ID bits and the capability.
        putBackCapability(target, capability);
        (void)fchmod(target, mode); // not reported, as on success
        return error;
    }
    touched = true;
    off_t copied = 0;
    error = copyFileContents(content, target, size, buffer, &copied);
    if (error == 0 && copied != size) error = EIO;
    if (error == 0 && ftruncate(target, size) != 0) error = errno;
    // Writing may have cleared the set-user-ID and set-group-ID bits and the
    // file capability: put back all of them, also after a failed copy.
    putBackCapability(target, capability);
    (void)fchmod(target, mode); // not reported, as before
    if (error == 0 && fsync(target) != 0) error = errno;
    return error;
}

// Gives NAME.tmp what the installed file has besides its content, but for
// what makes a copy of it privileged: owner and group first (a change of
// owner clears set-ID bits and capabilities), then the mode without its
// set-ID bits, then every extended attribute the run may set (ACLs, user
// attributes) but the file capability. NAME.tmp stands in a folder whose
// other users may rename or link it; the rest comes after the rename
// (giveSpecialBits). False when the owner cannot be given.
bool takeOverAttributes(int from, int to, const struct stat& installed) {
    if (fchown(to, installed.st_uid, installed.st_gid) != 0) return false;
    if (fchmod(to, installed.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID)) != 0) return false;
    ssize_t length = flistxattr(from, nullptr, 0);
    if (length <= 0) return true;
    std::vector<char> names(static_cast<size_t>(length));
    length = flistxattr(from, names.data(), names.size());
    for (ssize_t at = 0; length > 0 && at < length; at += static_cast<ssize_t>(strlen(names.data() + at)) + 1) {
        const char* attribute = names.data() + at;
        if (strcmp(attribute, kCapabilityAttribute) == 0) continue;
        ssize_t size = fgetxattr(from, attribute, nullptr, 0);
        if (size < 0) continue;
        std::vector<char> value(static_cast<size_t>(size) + 1);
        size = fgetxattr(from, attribute, value.data(), value.size());
        // What the run may not set (another namespace) the new file goes without.
        if (size >= 0) (void)fsetxattr(to, attribute, value.data(), static_cast<size_t>(size), 0);
    }
    return true;
}

// Gives the release, renamed into place, the set-ID bits and the file
// capability of the file it replaced, through its descriptor, and flushes
// it; 0 or the errno. A crash before this leaves the release in place
// without them: nothing more privileged than before, and no copy of the
// release that is.
int giveSpecialBits(int content, const struct stat& installed, const std::vector<char>& capability) {
    putBackCapability(content, capability);
    if ((installed.st_mode & (S_ISUID | S_ISGID)) != 0 && fchmod(content, installed.st_mode & 07777) != 0)
        return errno;
    return fsync(content) == 0 ? 0 : errno;
}

// The installed file's last component is a symbolic link (inside the folder).
bool isLink(const Target& target) {
    struct stat status;
    return fstatat(target.folder.get(), target.base, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(status.st_mode);
}

// The switch by rename: atomic, and a program that runs from the old file
// keeps it until it ends. Done, Failed, or LeftForNextRun when it cannot be
// made and the install goes on in place.
InstallOutcome replaceByRename(const VerifiedRelease& release, const struct stat& installed) {
    const Target& target = release.target;
    const char* name = target.shownName.get();
    int folder = target.folder.get();
    // A rename would make a second name a file of its own, or replace the link.
    if (installed.st_nlink > 1) {
        say("    %s has %ju links; it is updated in place.\n", name,
            static_cast<uintmax_t>(installed.st_nlink));
        return InstallOutcome::LeftForNextRun;
    }
    if (isLink(target)) {
        say("    %s is a symbolic link; it is updated in place.\n", name);
        return InstallOutcome::LeftForNextRun;
    }
    if (!takeOverAttributes(target.installed.get(), release.content, installed)) {
        say("    %s cannot keep its owner when replaced; it is updated in place.\n", name);
        return InstallOutcome::LeftForNextRun;
    }
    std::vector<char> capability = capabilityOf(target.installed.get());
    int error = fsync(release.content) == 0 && renameat(folder, release.tempBase, folder, target.base) == 0
                    ? giveSpecialBits(release.content, installed, capability)
                    : errno;
    if (error != 0) {
        sayFailure("    ERROR: Couldn't put %s in place (%s).\n", name, strerror(error));
        return InstallOutcome::Failed;
    }
    error = syncFolder(folder);
    if (error != 0) {
        sayFailure("    ERROR: Couldn't flush the folder of %s (%s).\n", name, strerror(error));
        return InstallOutcome::Failed;
    }
    return InstallOutcome::Done;
}

// Whether a file is the updater's user's own and only it may write it.
bool ownedByUs(const struct stat& status) {
    return status.st_uid == geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A record that does not pass goes, and with it tempBase in folder when that
// is a NAME.tmp of ours found not to verify; under --check nothing goes and
// nothing is said, since nothing waits to be completed.
Unfinished removeRecord(bool checkOnly, const char* reason, const char* tempBase = nullptr, int folder = -1) {
    if (checkOnly) return Unfinished::None;
    say("Removed an install record that is not this updater's own (%s).\n", ConsoleText(reason).get());
    if (tempBase != nullptr) (void)unlinkat(folder, tempBase, 0);
    dropInstallRecord();
    return Unfinished::Removed;
}

// The one line of a completion that did not end.
void sayNotCompleted(const char* name, const char* reason) {
    say("Error: the interrupted update of %s could not be completed (%s).\n", ConsoleText(name).get(), reason);
}

// Whether a failed open of a name the record gives tells of the name (gone,
// a link, leading out), rather than of the run (no descriptor left, no memory).
bool isAboutTheName(int error) {
    return error == ENOENT || error == ENOTDIR || error == EXDEV || error == ELOOP || error == EACCES;
}

// A completion that cannot be tried now: the record stays for a later run.
Unfinished keepForLater(const char* name, int error) {
    sayNotCompleted(name, strerror(error));
    return Unfinished::Failed;
}

// The staged release that the record's completion needs is not there: the
// install is given up, and the record with it.
Unfinished giveUp(bool checkOnly, const std::string& name, const char* reason) {
    if (checkOnly) return Unfinished::None;
    sayNotCompleted(name.c_str(), reason);
    dropInstallRecord();
    return Unfinished::Failed;
}

// SHA-1 of what fd holds from its start; false when it cannot be read.
bool digestOf(int fd, unsigned char* buffer, unsigned char digest[kDigestSize]) {
    return lseek(fd, 0, SEEK_SET) == 0 && hashDescriptor(fd, buffer, kBlockSize, digest);
}

} // namespace

InstallOutcome installRelease(const VerifiedRelease& release, unsigned char* copyBuffer) {
    const char* name = release.target.shownName.get();
    struct stat releaseStatus;
    if (lseek(release.content, 0, SEEK_SET) != 0 || fstat(release.content, &releaseStatus) != 0) {
        sayFailureBecause(strerror(errno), "    ERROR: Couldn't read '%s'\n", release.tempShown);
        return InstallOutcome::Failed;
    }
    // The release must be on the disk before anything of the installed file
    // changes: after a power cut, the record would name a NAME.tmp of zeros.
    if (fsync(release.content) != 0) {
        sayFailureBecause(strerror(errno), "    ERROR: Couldn't write '%s'\n", release.tempShown);
        return InstallOutcome::Failed;
    }
    // From here to the end every signal that would stop the run waits: it
    // must find the installed file either as it was or as the whole release.
    StopsDeferred wholeFile;
    struct stat installed;
    if (runOptions.replace) {
        // A file that runs cannot be opened for writing, but it can be replaced.
        if (stillCompared(release.target) && fstat(release.target.installed.get(), &installed) == 0) {
            InstallOutcome replaced = replaceByRename(release, installed);
            if (replaced != InstallOutcome::LeftForNextRun) return replaced;
        }
    }
    FileDescriptor target(openInstalledForWriting(release.target, installed));
    if (!target.valid()) return InstallOutcome::Failed;
    // Only the file that was compared is updated: one put at its name since
    // (another file of the folder renamed onto it, say) is not, and keeps
    // its contents and its mode.
    const struct stat& compared = release.target.compared;
    if (installed.st_dev != compared.st_dev || installed.st_ino != compared.st_ino) {
        sayFailure("    ERROR: %s was replaced during the update; it is left as it is.\n", name);
        return InstallOutcome::Failed;
    }
    if (int error = writeRecord(release, installed, releaseStatus); error != 0) {
        dropInstallRecord(); // one that cannot be relied on
        sayFailure("    ERROR: Couldn't write the install record %s (%s).\n", kInstallRecordName, strerror(error));
        return InstallOutcome::Failed;
    }
    bool touched = false;
    int error = copyOver(release.content, target.get(), installed, releaseStatus.st_size, installed.st_mode & 07777,
                         copyBuffer, touched);
    if (target.close() != 0 && error == 0) error = errno;
    if (error != 0 && !touched) {
        dropInstallRecord(); // one left would name an install that the next run checks first
        sayFailure("    ERROR: Not enough room to update %s (%s).\n", name, strerror(error));
        return InstallOutcome::Failed;
    }
    if (error != 0) {
        // The record and NAME.tmp stay: the next run copies the release again.
        sayFailure("    ERROR: Writing %s failed (%s).\n", name, strerror(error));
        return InstallOutcome::LeftForNextRun;
    }
    finishRecord(release.target.folder.get(), release.tempBase);
    return InstallOutcome::Done;
}

Unfinished completeUnfinishedInstall(bool checkOnly, unsigned char* copyBuffer) {
    // Only the private record is trusted: what stands in the install folder,
    // where its other users may have put it, is never read.
    InstallRecord record;
    const char* refusal = nullptr;
    switch (readInstallRecord(record, refusal)) {
    case RecordFound::None:
        return Unfinished::None;
    case RecordFound::Refused:
        return removeRecord(checkOnly, refusal);
    case RecordFound::Malformed:
        return removeRecord(checkOnly, "malformed");
    case RecordFound::Unreadable:
        say("Error: Cannot read the install record %s (%s).\n", runStatePath(kInstallRecordName).c_str(), refusal);
        return Unfinished::Failed;
    case RecordFound::Read:
        break;
    }
    const char* name = record.name.c_str();
    if (unsafeNameReason(name) != nullptr) return removeRecord(checkOnly, "its name is not one the updater works on");

    FileDescriptor folder(openParentBeneath(AT_FDCWD, name));
    FileDescriptor target(openBeneath(AT_FDCWD, name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    struct stat installed;
    if (!folder.valid() || !target.valid()) {
        if (!isAboutTheName(errno)) return keepForLater(name, errno);
        return removeRecord(checkOnly, errno == EXDEV ? "its name leads out of this folder" : "its file is gone");
    }
    if (fstat(target.get(), &installed) != 0 || !S_ISREG(installed.st_mode) ||
        static_cast<uintmax_t>(installed.st_dev) != record.device ||
        static_cast<uintmax_t>(installed.st_ino) != record.inode)
        return removeRecord(checkOnly, (record.name + " is not the file it names").c_str());

    std::string tempBase = std::string(lastComponent(name)) + ".tmp";
    std::string staged = "its " + record.name + ".tmp";
    FileDescriptor content(
        openat(folder.get(), tempBase.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    unsigned char digest[kDigestSize];
    if (!content.valid() && errno == ENOENT) {
        // The copy ended and NAME.tmp went; only the record's removal was cut off.
        if (digestOf(target.get(), copyBuffer, digest) && memcmp(digest, record.digest, kDigestSize) == 0) {
            if (!checkOnly) dropInstallRecord();
            return Unfinished::None;
        }
        return giveUp(checkOnly, record.name, (staged + " is gone").c_str());
    }
    if (!content.valid() && !isAboutTheName(errno)) return keepForLater(name, errno);
    struct stat contentStatus;
    if (!content.valid() || fstat(content.get(), &contentStatus) != 0 || !S_ISREG(contentStatus.st_mode) ||
        !ownedByUs(contentStatus))
        return removeRecord(checkOnly, (staged + " is not the updater's own").c_str());
    // A file of ours put at the name since, an earlier release that was
    // taken away and put back say, is not the one this install staged.
    if (static_cast<uintmax_t>(contentStatus.st_dev) != record.stagedDevice ||
        static_cast<uintmax_t>(contentStatus.st_ino) != record.stagedInode)
        return giveUp(checkOnly, record.name, (staged + " is not the release it staged").c_str());
    PkeyPtr key;
    bool verified = contentStatus.st_size == record.size && digestOf(content.get(), copyBuffer, digest) &&
                    memcmp(digest, record.digest, kDigestSize) == 0 && loadUpdateKey(key) == KeyLoad::Loaded &&
                    verifySignedDigest(key.get(), digest, record.signature.data(), record.signature.size()) == 1;
    if (!verified) return removeRecord(checkOnly, (staged + " does not verify").c_str(), tempBase.c_str(), folder.get());

    if (checkOnly) {
        say("An interrupted update of %s waits to be completed.\n", ConsoleText(name).get());
        return Unfinished::Waiting;
    }
    say("Completing the interrupted update of %s.\n", ConsoleText(name).get());
    FileDescriptor writable(openBeneath(AT_FDCWD, name, O_WRONLY | O_NONBLOCK | O_NOCTTY));
    struct stat again {}; // zeroed: the analyzer cannot tell that a failed open sets errno
    int error = writable.valid() && fstat(writable.get(), &again) == 0 ? 0 : errno;
    if (error == 0 && (again.st_dev != installed.st_dev || again.st_ino != installed.st_ino)) error = ESTALE;
    if (error == 0) {
        StopsDeferred wholeFile;
        bool touched = false;
        error = copyOver(content.get(), writable.get(), again, contentStatus.st_size, record.mode, copyBuffer,
                         touched);
        if (writable.close() != 0 && error == 0) error = errno;
        if (error == 0) finishRecord(folder.get(), tempBase.c_str());
    }
    if (error != 0) {
        sayNotCompleted(name, strerror(error));
        return Unfinished::Failed;
    }
    return Unfinished::Completed;
}
