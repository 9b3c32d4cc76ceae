// Owning holders for the files, descriptors and blocks that one call takes,
// so that every early return releases what it opened, and the deleter that
// the holders of each library's objects (holders_*.h) are made with.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

// Hands the object to Free, the library's function that ends it. Where Free
// returns a result, the holder's comment says why it may be ignored.
template <auto Free>
struct Deleter {
    template <class Object>
    void operator()(Object* object) const {
        (void)Free(object);
    }
};

using FilePtr = std::unique_ptr<FILE, Deleter<fclose>>; // a file we only read, or one already failed
using DirPtr = std::unique_ptr<DIR, Deleter<closedir>>; // a listing only read
// A block from malloc, for buffers whose allocation failure is reported rather than thrown.
using MallocPtr = std::unique_ptr<unsigned char, Deleter<free>>;

// A block of anonymous memory, unmapped when its holder ends. A large working
// buffer taken from malloc would, once freed, raise glibc's threshold for
// mapping blocks, and buffers allocated after it would then stay on the heap,
// resident for the rest of the run.
class MappedBlock {
public:
    // A size of 0 maps nothing, and get() is then null as after a failure.
    explicit MappedBlock(size_t size) : size_(size) {
        void* block = size > 0 ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                               : MAP_FAILED;
        block_ = block == MAP_FAILED ? nullptr : static_cast<unsigned char*>(block);
    }
    // The first size bytes of fd's file, shared with the file: its pages are
    // the page cache's, not the program's own memory. Only for a file that
    // nobody else can cut short, or a read of it would end the run with SIGBUS.
    MappedBlock(size_t size, int fd, int protection) : size_(size) {
        void* block = size > 0 ? mmap(nullptr, size, protection, MAP_SHARED | MAP_POPULATE, fd, 0) : MAP_FAILED;
        block_ = block == MAP_FAILED ? nullptr : static_cast<unsigned char*>(block);
    }
    ~MappedBlock() {
        if (block_ != nullptr) (void)munmap(block_, size_); // only fails for a range that is not ours
    }
    MappedBlock(const MappedBlock&) = delete;
    MappedBlock& operator=(const MappedBlock&) = delete;
    unsigned char* get() const { return block_; }

private:
    unsigned char* block_;
    size_t size_;
};

// A descriptor that is closed on every path; close() reports the result once.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        // Reached for descriptors only read from, or on a path that already failed.
        if (fd_ >= 0) (void)::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int close() {
        int result = ::close(fd_);
        fd_ = -1;
        return result;
    }
    // Takes fd in place of the descriptor held, which is closed unchecked.
    void reset(int fd) {
        if (fd_ >= 0) (void)::close(fd_);
        fd_ = fd;
    }
    // Hands the descriptor on; the holder no longer closes it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};
