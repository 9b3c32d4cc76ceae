// The lock that keeps one run at a time in a folder, in a folder of locks
// that only the running user may open.
#include "folder_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "holders.h"

namespace {

// Opens (making it when it is missing) the folder of this user's locks at
// path, which must be the user's own and closed to everybody else; -1 when
// it cannot be had so.
int openLockFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status;
    if (folder >= 0 && fstat(folder, &status) == 0 && status.st_uid == geteuid() && (status.st_mode & 077) == 0)
        return folder;
    if (folder >= 0) (void)close(folder); // only looked at
    return -1;
}

// The folder of this user's locks: systemd's RuntimeDirectory= for a unit,
// /run/lock/kelvoupdater for root, the user's runtime folder, or a folder of
// the user's own in /tmp; -1 when none of them is private to the user.
int lockFolderOfUser() {
    std::vector<std::string> places;
    if (const char* runtime = getenv("RUNTIME_DIRECTORY"); runtime != nullptr && *runtime == '/')
        places.emplace_back(std::string(runtime, strcspn(runtime, ":"))); // the first of the unit's folders
    if (geteuid() == 0) places.emplace_back("/run/lock/kelvoupdater");
    if (const char* runtime = getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/')
        places.emplace_back(std::string(runtime) + "/kelvoupdater");
    places.emplace_back("/tmp/kelvoupdater-" + std::to_string(geteuid()));
    for (const std::string& place : places) {
        int folder = openLockFolder(place);
        if (folder >= 0) return folder;
    }
    return -1;
}

} // namespace

FolderLock lockFolder() {
    struct stat here;
    if (stat(".", &here) != 0) return FolderLock::Unavailable;
    FileDescriptor locks(lockFolderOfUser());
    if (!locks.valid()) return FolderLock::Unavailable;
    char name[64];
    snprintf(name, sizeof name, "%llx-%llx.lock", static_cast<unsigned long long>(here.st_dev),
             static_cast<unsigned long long>(here.st_ino));
    int lock = openat(locks.get(), name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (lock < 0) return FolderLock::Unavailable;
    int result;
    while ((result = flock(lock, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (result == 0) return FolderLock::Held;
    FolderLock outcome = errno == EWOULDBLOCK ? FolderLock::Busy : FolderLock::Unavailable;
    (void)close(lock); // never written
    return outcome;
}
