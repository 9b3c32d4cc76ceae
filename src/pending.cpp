// The files that a run puts in place whole. Each one not yet committed
// stands in a list that a signal handler may walk at any moment: a node is
// linked whole before the head points at it, and unlinked by one store.
#include "pending.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include "interrupts.h"
#include "folder.h"
#include "holders.h"
#include "io.h"

namespace {

PendingFile* volatile pendingHead = nullptr;

// Every signal held back in this thread while the list changes.
class AllSignalsBlocked {
public:
    AllSignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        (void)pthread_sigmask(SIG_BLOCK, &all, &saved_); // cannot fail with a valid set
    }
    ~AllSignalsBlocked() { (void)pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

private:
    sigset_t saved_;
};

constexpr char kFreshPrefix[] = ".kelvo-";
constexpr int kFreshTries = 100;

// Creates a fresh name of the form .kelvo-XXXXXX in folder, as mkostemp
// would in a path; name must hold 14 bytes. Returns the descriptor.
int createFreshFile(int folder, char* name) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int tries = 0; tries < kFreshTries; ++tries) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
        memcpy(name, kFreshPrefix, sizeof kFreshPrefix - 1);
        char* at = name + sizeof kFreshPrefix - 1;
        for (unsigned char byte : random) *at++ = kLetters[byte % (sizeof kLetters - 1)];
        *at = '\0';
        int fd = openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1; // errno is EEXIST
}

} // namespace

bool PendingFile::create(int folder, const char* finalName, const char* tempName) {
    size_t fixedLength = tempName != nullptr ? strlen(tempName) : 0;
    if (fixedLength >= sizeof tempName_) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (tempName != nullptr) {
        memcpy(tempName_, tempName, fixedLength + 1);
        fd_ = createPrivateFile(folder, tempName);
    } else {
        fd_ = createFreshFile(folder, tempName_);
    }
    if (fd_ < 0) return false;
    folder_ = folder;
    finalName_ = finalName;
    {
        AllSignalsBlocked blocked;
        next_ = pendingHead;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        pendingHead = this;
        registered_ = true;
    }
    takeOverStops();
    return true;
}

bool PendingFile::createAt(const char* path) {
    const char* name = lastComponent(path);
    std::string folder(path, static_cast<size_t>(name - path));
    ownFolder_ = open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return ownFolder_ >= 0 && create(ownFolder_, name);
}

void PendingFile::forget() {
    if (!registered_) return;
    {
        AllSignalsBlocked blocked;
        for (PendingFile* volatile* link = &pendingHead; *link != nullptr; link = &(*link)->next_) {
            if (*link != this) continue;
            *link = next_;
            break;
        }
        registered_ = false;
    }
    giveBackStops();
}

PendingFile::~PendingFile() {
    if (fd_ >= 0) (void)close(fd_); // only on a path that already failed: the file goes
    if (registered_) (void)unlinkat(folder_, tempName_, 0);
    forget();
    if (ownFolder_ >= 0) (void)close(ownFolder_); // path-only: nothing to lose
}

bool PendingFile::write(const void* data, size_t length) { return writeAll(fd_, data, length); }

bool PendingFile::finish() {
    bool done = fsync(fd_) == 0;
    int error = errno;
    if (close(fd_) != 0 && done) {
        done = false;
        error = errno;
    }
    fd_ = -1;
    errno = error;
    return done;
}

bool PendingFile::place(unsigned renameFlags) {
    // On disk before the rename, so that a crash leaves the old file or the whole new one.
    bool done = fd_ < 0 || finish();
    if (done && renameat2(folder_, tempName_, folder_, finalName_.c_str(), renameFlags) != 0) done = false;
    if (!done) {
        int error = errno;
        (void)unlinkat(folder_, tempName_, 0);
        forget();
        errno = error;
        return false;
    }
    forget();
    // The rename reaches the disk with the folder's own flush.
    FileDescriptor here(openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return here.valid() && fsync(here.get()) == 0;
}

void removePendingFiles() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    for (PendingFile* file = pendingHead; file != nullptr; file = file->next_)
        (void)unlinkat(file->folder_, file->tempName_, 0); // async-signal-safe; gone is fine
}

bool replaceFileWhole(int dir, const char* name, const char* tempName, std::initializer_list<FilePiece> pieces) {
    // The file is put in place before an interrupt ends the run.
    InterruptsDeferred deferred;
    PendingFile file;
    if (!file.create(dir, name, tempName)) return false;
    for (const FilePiece& piece : pieces)
        if (!file.write(piece.data, piece.length)) return false;
    return file.commit();
}
