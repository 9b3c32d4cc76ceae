// The temporary files of one release: created private in the installed
// file's folder while the name still leads there, removed unless kept; the
// parts that broken downloads leave go to the state folder.
#include "release_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "folder.h"
#include "io.h"
#include "kelvo.h"
#include "parts.h"

ReleaseFiles::Names::Names(const Target& target) {
    snprintf(download, sizeof download, "%s.tmp.gz", target.name);
    snprintf(downloadBase, sizeof downloadBase, "%s.tmp.gz", target.base);
    snprintf(content, sizeof content, "%s.tmp", target.name);
    snprintf(contentBase, sizeof contentBase, "%s.tmp", target.base);
}

ReleaseFiles::ReleaseFiles(const Target& target)
    : target_(target), folder_(target.folder.get()), createError_(target.folderError), names_(target),
      downloadShown_(names_.download), contentShown_(names_.content) {}

ReleaseFiles::~ReleaseFiles() {
    dropDownload();
    if (!keepContent_) dropContent();
}

void ReleaseFiles::keepDownloadAs(const char* object) {
    if (download_.valid()) (void)keepPart(object, download_.get()); // without it, the next download starts whole
    dropDownload();
}

void ReleaseFiles::dropOldParts() {
    if (runOptions.deltas == 0) return; // parts came of --deltas alone; other runs look for none
    // The folder's own descriptor only names it; a listing needs one opened for reading.
    int listed = folder_ >= 0 ? openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    DirPtr listing(listed >= 0 ? fdopendir(listed) : nullptr);
    if (!listing) {
        if (listed >= 0) (void)close(listed); // nothing was read through it
        return;
    }
    std::string prefix = std::string(names_.contentBase) + "-";
    while (const dirent* entry = readdir(listing.get())) {
        struct stat status;
        // Another user's file of that name is not ours to remove.
        if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0 &&
            isPartObject(entry->d_name + prefix.size()) &&
            fstatat(folder_, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
            status.st_uid == geteuid())
            (void)unlinkat(folder_, entry->d_name, 0); // gone is fine
    }
}

int64_t ReleaseFiles::resumeDownload(const char* object, int64_t limit) {
    drop(download_, names_.downloadBase);
    if (folder_ < 0) return 0;
    int64_t size = 0;
    FileDescriptor part(openPart(object, limit, size));
    if (!part.valid()) return 0;
    // Moved where the state shares the install folder's file system, copied
    // where it does not; the part stays until what it holds is in NAME.tmp.gz.
    if (heldFolderError(target_) == 0 && movePart(object, folder_, names_.downloadBase)) {
        download_.reset(part.release());
        return size;
    }
    if (!create(download_, names_.downloadBase)) return 0;
    if (!copyKeepingReserve(part.get(), download_.get(), static_cast<off_t>(size))) {
        dropDownload();
        return 0;
    }
    dropPart(object);
    return size;
}

void ReleaseFiles::contentGone() {
    (void)content_.close(); // only read from since it was flushed
    keepContent_ = true;
}

bool ReleaseFiles::create(FileDescriptor& file, const char* base) {
    drop(file, base);
    if (folder_ < 0) {
        errno = createError_; // the folder's own failure
        return false;
    }
    // Nothing goes into the held folder once the name no longer leads to it:
    // another user of the install folder may have moved it out.
    if (int error = heldFolderError(target_); error != 0) {
        createError_ = errno = error;
        return false;
    }
    file.reset(createPrivateFile(folder_, base));
    if (!file.valid()) createError_ = errno;
    return file.valid();
}

void ReleaseFiles::drop(FileDescriptor& file, const char* base) {
    if (!file.valid()) return;
    (void)file.close(); // written through a copy that is closed and checked, or discarded
    (void)unlinkat(folder_, base, 0); // a file that stays behind is replaced by the next update
}
