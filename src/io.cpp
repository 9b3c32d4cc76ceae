// The one write loop, the one read loop, and the room that writes may take.
#include "io.h"

#include <cerrno>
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
