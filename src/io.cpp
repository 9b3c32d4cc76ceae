// The one write loop, the one read loop, the room that writes may take, and
// the copy of a file over another, by the kernel where it can.
#include "io.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

bool writeAll(int fd, const void* data, size_t length) { return writeAllBy(write, fd, data, length); }

bool writeAllBy(WriteCall call, int fd, const void* data, size_t length) {
    const char* at = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t written = call(fd, at, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                // A descriptor in non-blocking mode, such as an inherited
                // console: wait until it takes more.
                struct pollfd ready = {fd, POLLOUT, 0};
                if (poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
            }
            return false;
        }
        if (written == 0) {
            // Nothing taken and no reason given: trying again would take nothing again.
            errno = EIO;
            return false;
        }
        at += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

namespace {

// Reads by pread from offset when it is not negative, by read otherwise.
ssize_t readFullAt(int fd, void* data, size_t length, off_t offset) {
    size_t done = 0;
    while (done < length) {
        char* to = static_cast<char*>(data) + done;
        ssize_t got = offset < 0 ? read(fd, to, length - done)
                                 : pread(fd, to, length - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

} // namespace

ssize_t readFull(int fd, void* data, size_t length) { return readFullAt(fd, data, length, -1); }

ssize_t preadFull(int fd, void* data, size_t length, off_t offset) {
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    return readFullAt(fd, data, length, offset);
}

bool reserveKept = true;

namespace {

constexpr int64_t kRoomLook = int64_t{4} << 20;

// The bytes that may still be written to fd's file system while it keeps
// its reserve free, below 0 when it has less; reserve is set to the reserve.
// INT64_MAX when the file system cannot tell its size.
int64_t roomAboveReserve(int fd, int64_t& reserve) {
    struct stat file;
    struct statvfs status;
    reserve = kReserveFloor;
    // What goes to a pipe or a device takes no room of a file system.
    if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) return INT64_MAX;
    if (fstatvfs(fd, &status) != 0 || status.f_blocks == 0) return INT64_MAX;
    // What an unprivileged writer may take, which is what is left to others too.
    auto unit = static_cast<int64_t>(status.f_frsize != 0 ? status.f_frsize : status.f_bsize);
    int64_t size = static_cast<int64_t>(status.f_blocks) * unit;
    int64_t free = static_cast<int64_t>(status.f_bavail) * unit;
    if (size / 100 > reserve) reserve = size / 100;
    return free - reserve;
}

} // namespace

bool ReserveKeeper::allows(int fd, size_t n) {
    if (!reserveKept) return true;
    auto wanted = static_cast<int64_t>(n);
    if (room_ < wanted) {
        int64_t room = roomAboveReserve(fd, reserve_);
        if (room < wanted) return false;
        room_ = room < kRoomLook ? room : kRoomLook;
    }
    room_ -= wanted;
    return true;
}

bool copyKeepingReserve(int from, int to, off_t size) {
    unsigned char block[kBlockSize];
    ReserveKeeper reserveKeeper;
    for (off_t at = 0; at < size;) {
        ssize_t got = preadFull(from, block, sizeof block, at);
        if (got <= 0 || !reserveKeeper.allows(to, static_cast<size_t>(got)) ||
            !writeAll(to, block, static_cast<size_t>(got)))
            return false;
        at += got;
    }
    return true;
}

namespace {

// Whether copy_file_range's error only says that these files cannot be
// copied that way (other file systems, or one that does not do it).
bool copyRangeRefused(int error) {
    return error == EXDEV || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS;
}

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
        ssize_t got = readFull(from, buffer, kBlockSize);
        if (got < 0) return errno;
        if (got > 0 && !writeAll(to, buffer, static_cast<size_t>(got))) return errno;
        *copied += got;
        if (got < static_cast<ssize_t>(kBlockSize)) return 0; // the end
    }
}
