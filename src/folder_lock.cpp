// The lock that keeps one run at a time in a folder, in the folder's private
// state, which no other user may open.
#include "folder_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "state_folder.h"

FolderLock lockFolder() {
    if (runState < 0) return FolderLock::Unavailable;
    int lock = openat(runState, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (lock < 0) return FolderLock::Unavailable;
    int result;
    while ((result = flock(lock, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (result == 0) return FolderLock::Held;
    FolderLock outcome = errno == EWOULDBLOCK ? FolderLock::Busy : FolderLock::Unavailable;
    (void)close(lock); // never written
    return outcome;
}
