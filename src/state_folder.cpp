// Finding, making and checking the private folder of a run's state.
#include "state_folder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "holders.h"

int runState = -1;

namespace {

// Where runState is, for messages.
std::string runStatePlace;

// Whether status is of a folder that only this user can enter or change.
bool isPrivateFolder(const struct stat& status) {
    return S_ISDIR(status.st_mode) && status.st_uid == geteuid() && (status.st_mode & 077) == 0;
}

// Opens the folder name in parent (a descriptor or AT_FDCWD), making it mode
// 0700 where it is missing; only a private folder of ours is taken. -1 with
// errno set (EPERM for a folder that is not private, ENOTDIR for a link).
int openPrivateFolder(int parent, const char* name) {
    if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
    FileDescriptor folder(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return -1;
    struct stat status;
    if (fstat(folder.get(), &status) != 0) return -1;
    if (!isPrivateFolder(status)) {
        errno = EPERM;
        return -1;
    }
    return folder.release();
}

// Makes the folders above path that are missing, as XDG asks, mode 0700;
// those that exist are left as they are. What cannot be made shows when the
// state folder itself is opened.
void makeFoldersAbove(const std::string& path) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        (void)mkdir(path.substr(0, at).c_str(), 0700); // EEXIST for most
}

// The place of this user's state folder, or an empty text when none is known.
std::string stateFolderPath() {
    if (const char* unit = getenv("STATE_DIRECTORY"); unit != nullptr && *unit == '/')
        return std::string(unit, strcspn(unit, ":")); // the first of the unit's folders
    if (geteuid() == 0) return "/var/lib/kelvoupdater";
    if (const char* state = getenv("XDG_STATE_HOME"); state != nullptr && *state == '/')
        return std::string(state) + "/kelvoupdater";
    const char* home = getenv("HOME");
    if (home == nullptr || *home != '/') {
        const struct passwd* user = getpwuid(geteuid());
        home = user != nullptr ? user->pw_dir : nullptr;
    }
    if (home == nullptr || *home != '/') return "";
    return std::string(home) + "/.local/state/kelvoupdater";
}

} // namespace

bool openRunState(char* why, size_t size) {
    std::string path = stateFolderPath();
    if (path.empty()) {
        snprintf(why, size, "no folder is known for this user's state");
        return false;
    }
    makeFoldersAbove(path);
    FileDescriptor user(openPrivateFolder(AT_FDCWD, path.c_str()));
    struct stat here;
    if (!user.valid() || stat(".", &here) != 0) {
        snprintf(why, size, "%s: %s", path.c_str(),
                 errno == EPERM ? "not a folder of this user's own closed to others" : strerror(errno));
        return false;
    }
    char name[64];
    snprintf(name, sizeof name, "%llx-%llx", static_cast<unsigned long long>(here.st_dev),
             static_cast<unsigned long long>(here.st_ino));
    int folder = openPrivateFolder(user.get(), name);
    if (folder < 0) {
        snprintf(why, size, "%s/%s: %s", path.c_str(), name,
                 errno == EPERM ? "not a folder of this user's own closed to others" : strerror(errno));
        return false;
    }
    if (runState >= 0) (void)close(runState); // a second run of the same process: tests
    runState = folder;
    runStatePlace = path + "/" + name;
    return true;
}

std::string runStatePath(const char* name) { return runStatePlace + "/" + name; }

int openStateFile(const char* name, int folder) {
    FileDescriptor file(openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) return errno == ELOOP ? (errno = EPERM, -1) : -1;
    struct stat status;
    if (fstat(file.get(), &status) != 0) return -1;
    if (!S_ISREG(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EPERM;
        return -1;
    }
    return file.release();
}
