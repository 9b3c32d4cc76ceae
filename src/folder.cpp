// Files of the install folder, opened beneath it. Where the kernel offers
// openat2, it resolves the whole name and refuses any escape itself; older
// kernels get the same answer from a walk that opens one component at a time
// without following links and resolves each link it meets by hand.
#include "folder.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "holders.h"
#include "interrupts.h"
#include "io.h"

namespace {

// As many links as the kernel follows in one name before it gives up.
constexpr int kMaxLinks = 40;
// openat2 asks for a retry when a rename elsewhere raced its ".." check.
constexpr int kRaceRetries = 16;

enum class Kernel { Unknown, HasOpenat2, WithoutOpenat2 };
Kernel kernel = Kernel::Unknown;

// Puts the components of path on pending so that the first is taken first,
// leaving out empty ones. A "." stays: it asks that what comes before it be
// a directory, and so does a slash at the end, which becomes one.
void pushComponents(std::vector<std::string>& pending, const char* path) {
    std::vector<std::string> parts;
    for (const char* part = path; *part != '\0';) {
        const char* slash = strchr(part, '/');
        size_t length = slash ? static_cast<size_t>(slash - part) : strlen(part);
        if (length > 0) parts.emplace_back(part, length);
        if (slash == nullptr) break;
        part = slash + 1;
        if (*part == '\0') parts.emplace_back(".");
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

long callOpenat2(int folder, const char* path, int flags) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    while ((fd = syscall(SYS_openat2, folder, path, &how, sizeof how)) < 0 && errno == EINTR) {
    }
    return fd;
}

// Whether openat2 can be used here: a kernel before 5.6 lacks it, and some
// sandboxes' system call filters refuse it with EPERM.
bool haveOpenat2() {
    if (kernel == Kernel::Unknown) {
        int saved = errno;
        long probe = callOpenat2(AT_FDCWD, ".", O_PATH | O_DIRECTORY);
        kernel = probe >= 0 ? Kernel::HasOpenat2 : Kernel::WithoutOpenat2;
        if (probe >= 0) (void)close(static_cast<int>(probe));
        errno = saved;
    }
    return kernel == Kernel::HasOpenat2;
}

// The directories entered below the folder, innermost last.
class DirectoryStack {
public:
    explicit DirectoryStack(int folder) : folder_(folder) {}
    ~DirectoryStack() {
        for (int fd : fds_) (void)close(fd); // path-only descriptors, nothing to lose
    }
    DirectoryStack(const DirectoryStack&) = delete;
    DirectoryStack& operator=(const DirectoryStack&) = delete;
    int top() const { return fds_.empty() ? folder_ : fds_.back(); }
    bool atFolder() const { return fds_.empty(); }
    void push(int fd) { fds_.push_back(fd); }
    void pop() {
        (void)close(fds_.back());
        fds_.pop_back();
    }

private:
    int folder_;
    std::vector<int> fds_;
};

int openHere(int dir, const char* name, int flags, mode_t mode = 0) {
    int fd;
    while ((fd = openat(dir, name, flags | O_CLOEXEC, mode)) < 0 && errno == EINTR) {
    }
    return fd;
}

// The last component, opened for real. It was no link a moment ago; should
// one have taken its place since, O_NOFOLLOW refuses it (and a path-only
// open, which would give the link itself, is refused here).
int openLast(int dir, const char* name, int flags) {
    int fd = openHere(dir, name, flags | O_NOFOLLOW);
    if (fd < 0 || (flags & O_PATH) == 0) return fd;
    struct stat status;
    if (fstat(fd, &status) == 0 && !S_ISLNK(status.st_mode)) return fd;
    (void)close(fd);
    errno = ELOOP;
    return -1;
}

} // namespace

int openBeneathByWalk(int folder, const char* path, int flags) {
    if (*path == '\0') {
        errno = ENOENT;
        return -1;
    }
    if (*path == '/') {
        errno = EXDEV;
        return -1;
    }
    std::vector<std::string> pending;
    pushComponents(pending, path);
    DirectoryStack stack(folder);
    int links = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.back());
        pending.pop_back();
        if (part == ".") continue; // the directory we stand in
        if (part == "..") {
            if (stack.atFolder()) {
                errno = EXDEV;
                return -1;
            }
            stack.pop();
            continue;
        }
        FileDescriptor node(openHere(stack.top(), part.c_str(), O_PATH | O_NOFOLLOW));
        struct stat status;
        if (!node.valid() || fstat(node.get(), &status) != 0) return -1;
        if (S_ISLNK(status.st_mode)) {
            if (++links > kMaxLinks) {
                errno = ELOOP;
                return -1;
            }
            char target[PATH_MAX];
            // A path-only descriptor of a link reads the link itself.
            ssize_t length = readlinkat(node.get(), "", target, sizeof target - 1);
            if (length < 0) return -1;
            if (length == 0) {
                errno = ENOENT;
                return -1;
            }
            target[length] = '\0';
            if (target[0] == '/') {
                errno = EXDEV;
                return -1;
            }
            pushComponents(pending, target);
            continue;
        }
        if (pending.empty()) return openLast(stack.top(), part.c_str(), flags);
        if (!S_ISDIR(status.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        stack.push(node.release());
    }
    // The name, its links resolved, is the folder or one of the directories above.
    return openHere(stack.top(), ".", flags);
}

int openBeneath(int folder, const char* path, int flags) {
    if (haveOpenat2()) {
        for (int tries = 0; tries < kRaceRetries; ++tries) {
            long fd = callOpenat2(folder, path, flags);
            if (fd >= 0) return static_cast<int>(fd);
            if (errno != EAGAIN) return -1;
        }
        // Renames elsewhere in the folder keep racing the kernel's check: the
        // walk, which holds each directory it enters, needs no retry.
    }
    return openBeneathByWalk(folder, path, flags);
}

const char* lastComponent(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

int openParentBeneath(int folder, const char* path) {
    const char* last = lastComponent(path);
    if (last == path) return openBeneath(folder, ".", O_PATH | O_DIRECTORY);
    std::string parent(path, static_cast<size_t>(last - path));
    return openBeneath(folder, parent.c_str(), O_PATH | O_DIRECTORY);
}

int createPrivateFile(int dir, const char* name) {
    // Whatever stands there goes first; a directory stays, and then the
    // exclusive create below fails.
    (void)unlinkat(dir, name, 0);
    return openHere(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

OwnFile openOwnFile(int dir, const char* name, mode_t forbidden, int& fd) {
    // Not blocking on a pipe that stands at the name; a terminal never becomes ours.
    fd = openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ELOOP ? OwnFile::Link : errno == ENOENT ? OwnFile::Missing : OwnFile::Unreadable;
    struct stat status;
    if (fstat(fd, &status) != 0) return OwnFile::Unreadable;
    if (!S_ISREG(status.st_mode)) return OwnFile::NotRegular;
    // Another user's file holds what that user chose, not this one: a run as
    // root must not trust what someone else left for it.
    if (status.st_uid != geteuid() && status.st_uid != 0) return OwnFile::AnotherUsers;
    return (status.st_mode & forbidden) != 0 ? OwnFile::OpenToOthers : OwnFile::Trusted;
}

int syncFolder(int folder) {
    FileDescriptor open(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!open.valid()) return errno;
    if (fsync(open.get()) != 0) return errno;
    return open.close() == 0 ? 0 : errno;
}
