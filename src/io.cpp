// The one write loop.
#include "io.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

bool writeAll(int fd, const void* data, size_t length) {
    const char* at = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t written = write(fd, at, length);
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
        at += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

ssize_t readFull(int fd, void* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t got = read(fd, static_cast<char*>(data) + done, length - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}
