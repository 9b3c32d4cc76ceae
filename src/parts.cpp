// The parts of broken downloads, kept in the state folder as part-OBJECT,
// and the objects that a manifest lists, which decide which of them stay.
#include "parts.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "digest.h"
#include "folder.h"
#include "holders.h"
#include "io.h"
#include "manifest.h"
#include "state_folder.h"

namespace {

constexpr char kPartPrefix[] = "part-";
// "part-", two hashes, '-', ".zst" and the zero.
constexpr size_t kPartNameSize = sizeof kPartPrefix + 2 * kHexDigestLength + 6;

// The name of object's part in the state folder; false for a name that is
// no object's, which has no part.
bool partName(const char* object, char (&name)[kPartNameSize]) {
    if (runState < 0 || !isPartObject(object)) return false;
    snprintf(name, sizeof name, "%s%s", kPartPrefix, object);
    return true;
}

} // namespace

std::string objectName(const char* newHex, const char* oldHex) {
    if (oldHex == nullptr) return std::string(newHex) + ".gz";
    return std::string(oldHex) + "-" + newHex + ".zst";
}

bool isPartObject(const char* object) {
    if (!isLowerHexRun(object, kHexDigestLength)) return false;
    object += kHexDigestLength;
    if (strcmp(object, ".gz") == 0) return true;
    return object[0] == '-' && isLowerHexRun(object + 1, kHexDigestLength) &&
           strcmp(object + 1 + kHexDigestLength, ".zst") == 0;
}

std::set<std::string> listedObjects(const char* text) {
    std::set<std::string> objects;
    if (text == nullptr || !readManifestHead(text).objectsByHash) return objects;
    std::string copy(text); // the reader writes into the text it reads
    ManifestCursor cursor(copy.data());
    ManifestItem item{};
    while (nextManifestItem(cursor, item)) {
        char newHex[kHexDigestLength + 1];
        if (item.kind != ManifestItemKind::FileEntry || !normalHexDigest(item.entry.hash, newHex)) continue;
        objects.insert(objectName(newHex));
        DeltaLine delta;
        for (const char* at = item.moreLines; nextDeltaLine(at, item.moreEnd, delta);)
            objects.insert(objectName(newHex, delta.oldHash));
    }
    return objects;
}

int openPart(const char* object, int64_t limit, int64_t& size) {
    char name[kPartNameSize];
    if (!partName(object, name)) return -1;
    FileDescriptor found(openat(runState, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!found.valid() && errno == ENOENT) return -1;
    struct stat status;
    bool usable = found.valid() && fstat(found.get(), &status) == 0 && S_ISREG(status.st_mode) &&
                  status.st_uid == geteuid() && status.st_nlink == 1 && (status.st_mode & 077) == 0 &&
                  status.st_size > 0 && (limit <= 0 || status.st_size <= limit) &&
                  lseek(found.get(), 0, SEEK_END) == status.st_size;
    if (!usable) {
        (void)unlinkat(runState, name, 0); // nothing of it can be used; gone is fine
        return -1;
    }
    size = status.st_size;
    return found.release();
}

bool movePart(const char* object, int folder, const char* name) {
    char part[kPartNameSize];
    return partName(object, part) && renameat(runState, part, folder, name) == 0;
}

bool keepPart(const char* object, int fd) {
    char name[kPartNameSize];
    struct stat status;
    if (!partName(object, name) || fstat(fd, &status) != 0) return false;
    (void)unlinkat(runState, name, 0); // an earlier part of the object, if any
    // Through the descriptor, never by the download's name in the install
    // folder, where another user may have put something else by now.
    char self[32];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, self, runState, name, AT_SYMLINK_FOLLOW) == 0) return true;
    FileDescriptor copy(createPrivateFile(runState, name));
    if (copy.valid() && copyKeepingReserve(fd, copy.get(), status.st_size) && copy.close() == 0) return true;
    (void)unlinkat(runState, name, 0); // a part that is not the whole of what came
    return false;
}

void dropPart(const char* object) {
    char name[kPartNameSize];
    if (partName(object, name)) (void)unlinkat(runState, name, 0); // gone is fine
}

void sweepParts(const char* text) {
    if (runState < 0) return;
    std::set<std::string> listed;
    bool read = false; // the manifest is read again only when there are parts
    // The state's descriptor only names the folder; a listing needs one opened for reading.
    int listing = openat(runState, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DirPtr entries(listing >= 0 ? fdopendir(listing) : nullptr);
    if (!entries) {
        if (listing >= 0) (void)close(listing); // nothing was read through it
        return;
    }
    const size_t prefix = strlen(kPartPrefix);
    while (const dirent* entry = readdir(entries.get())) {
        const char* object = entry->d_name + prefix;
        if (strncmp(entry->d_name, kPartPrefix, prefix) != 0 || !isPartObject(object)) continue;
        if (!read) {
            listed = listedObjects(text);
            read = true;
        }
        bool keep = listed.count(object) > 0;
        if (keep) {
            FileDescriptor part(openat(runState, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            ReserveKeeper reserveKeeper;
            keep = part.valid() && reserveKeeper.allows(part.get(), 1);
        }
        if (!keep) (void)unlinkat(runState, entry->d_name, 0); // gone is fine
    }
}
