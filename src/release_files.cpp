// The temporary files of one release and the parts that broken downloads
// leave: created private in the installed file's folder, removed unless kept.
#include "release_files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "digest.h"
#include "folder.h"
#include "kelvo.h"
#include "manifest.h"

namespace {

// Whether name is that of a by-hash/ object as a part keeps it: a release's
// hash and .gz, or a delta's two hashes and .zst.
bool isPartObject(const char* name) {
    if (!isLowerHexRun(name, kHexDigestLength)) return false;
    name += kHexDigestLength;
    if (strcmp(name, ".gz") == 0) return true;
    return name[0] == '-' && isLowerHexRun(name + 1, kHexDigestLength) &&
           strcmp(name + 1 + kHexDigestLength, ".zst") == 0;
}

} // namespace

ReleaseFiles::Names::Names(const Target& target) {
    snprintf(download, sizeof download, "%s.tmp.gz", target.name);
    snprintf(downloadBase, sizeof downloadBase, "%s.tmp.gz", target.base);
    snprintf(content, sizeof content, "%s.tmp", target.name);
    snprintf(contentBase, sizeof contentBase, "%s.tmp", target.base);
}

ReleaseFiles::ReleaseFiles(const Target& target)
    : folder_(target.folder.get()), createError_(target.folderError), names_(target),
      downloadShown_(names_.download), contentShown_(names_.content) {}

ReleaseFiles::~ReleaseFiles() {
    dropDownload();
    if (!keepContent_) dropContent();
}

bool ReleaseFiles::keepDownloadAs(const char* part) {
    if (!download_.valid()) return false;
    if (renameat(folder_, names_.downloadBase, folder_, part) != 0) {
        dropDownload();
        return false;
    }
    (void)download_.close(); // written through a copy that was closed
    return true;
}

void ReleaseFiles::dropKeptParts() {
    if (runOptions.deltas == 0) return; // parts come of --deltas alone; other runs look for none
    // The folder's own descriptor only names it; a listing needs one opened for reading.
    int listed = folder_ >= 0 ? openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    DirPtr listing(listed >= 0 ? fdopendir(listed) : nullptr);
    if (!listing) {
        if (listed >= 0) (void)close(listed); // nothing was read through it
        return;
    }
    std::string prefix = std::string(names_.contentBase) + "-";
    while (const dirent* entry = readdir(listing.get())) {
        if (strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0 &&
            isPartObject(entry->d_name + prefix.size()))
            (void)unlinkat(folder_, entry->d_name, 0); // gone is fine
    }
}

int64_t ReleaseFiles::resumeDownload(const char* part) {
    drop(download_, names_.downloadBase);
    if (folder_ < 0) return 0;
    FileDescriptor found(openat(folder_, part, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status;
    bool usable = found.valid() && fstat(found.get(), &status) == 0 && S_ISREG(status.st_mode) &&
                  status.st_uid == geteuid() && status.st_nlink == 1 && (status.st_mode & 077) == 0 &&
                  status.st_size > 0 && lseek(found.get(), 0, SEEK_END) == status.st_size;
    if (!usable || renameat(folder_, part, folder_, names_.downloadBase) != 0) {
        (void)unlinkat(folder_, part, 0); // nothing of it can be used; a part not ours may stay
        return 0;
    }
    download_.reset(found.release());
    return status.st_size;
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
    file.reset(createPrivateFile(folder_, base));
    if (!file.valid()) createError_ = errno;
    return file.valid();
}

void ReleaseFiles::drop(FileDescriptor& file, const char* base) {
    if (!file.valid()) return;
    (void)file.close(); // written through a copy that is closed and checked, or discarded
    (void)unlinkat(folder_, base, 0); // a file that stays behind is replaced by the next update
}

// The name under which a broken download of a by-hash/ object waits for the
// next one: NAME.tmp-OBJECT, beside the other temporary files. False when
// the name would not fit.
bool partName(const Target& target, const char* object, char* part, size_t size) {
    int length = snprintf(part, size, "%s.tmp-%s", target.base, object);
    return length > 0 && static_cast<size_t>(length) < size && length <= NAME_MAX;
}

