// The installed file of one manifest entry, resolved once beneath the
// working folder, and the identity checks made against it later.
#include "target.h"

#include <cerrno>
#include <fcntl.h>

#include "folder.h"

Target::Target(const char* entryName, const char* description, const char* version)
    : name(entryName), base(lastComponent(entryName)), shownName(entryName), shownDescription(description),
      shownVersion(version) {}

bool openInstalled(Target& target) {
    target.installed.reset(openBeneath(AT_FDCWD, target.name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!target.installed.valid()) return false;
    return fstat(target.installed.get(), &target.compared) == 0;
}

void openFolder(Target& target) {
    target.folder.reset(openParentBeneath(AT_FDCWD, target.name));
    target.folderError = target.folder.valid() ? 0 : errno;
}

int heldFolderError(const Target& target) {
    if (!target.folder.valid()) return target.folderError != 0 ? target.folderError : EBADF;
    // The held folder goes wherever another user of the install folder moves
    // it, out of it too: the name must still lead beneath the working folder
    // to that same folder before anything is put into it.
    FileDescriptor reached(openParentBeneath(AT_FDCWD, target.name));
    if (!reached.valid()) return errno == EXDEV ? ENOENT : errno;
    struct stat held;
    struct stat now;
    if (fstat(reached.get(), &now) != 0 || fstat(target.folder.get(), &held) != 0) return errno;
    return now.st_dev == held.st_dev && now.st_ino == held.st_ino ? 0 : ENOENT;
}

bool stillCompared(const Target& target) {
    struct stat now;
    return heldFolderError(target) == 0 && fstatat(target.folder.get(), target.base, &now, 0) == 0 &&
           now.st_dev == target.compared.st_dev && now.st_ino == target.compared.st_ino;
}
