// The install's own steps: the copy of a verified release over the installed
// file and the reservation of room for it.
#include "install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "io.h"
#include "test_support.h"

namespace {

// A file made in a folder, removed again when the test ends.
class ScratchFile {
public:
    explicit ScratchFile(const std::string& folder) : path_(folder + "/kelvo-copy-XXXXXX") {
        fd_ = mkstemp(&path_[0]);
        if (fd_ < 0) abort(); // without the file no row means anything
    }
    ~ScratchFile() {
        close(fd_);
        unlink(path_.c_str());
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    int fd() const { return fd_; }
    std::string contents() const {
        std::string text;
        char block[65536];
        ssize_t got;
        for (off_t at = 0; (got = pread(fd_, block, sizeof block, at)) > 0; at += got) text.append(block, got);
        return text;
    }

private:
    std::string path_;
    int fd_;
};

TEST(CopyFileContents, CopiesWithinAndAcrossFileSystemsWhereverTheDescriptorsStand) {
    // The build folder and /dev/shm (tmpfs) are two file systems: between
    // them copy_file_range is refused, and reads and writes do the copy.
    struct Case {
        const char* from;
        const char* to;
        size_t size;
        size_t oldSize; // what the target held before; the copy only overwrites
    };
    const Case cases[] = {
        {".", ".", 0, 0},
        {".", ".", 1, 100},
        {".", ".", 3 * kBlockSize + 5, 10},
        {".", ".", 1 << 20, 0},
        {"/dev/shm", "/dev/shm", 1 << 20, 5},
        {"/dev/shm", ".", 3 * kBlockSize + 5, 0},
        {".", "/dev/shm", 1 << 20, 1 << 21},
    };
    for (const Case& c : cases) {
        std::string label = std::string(c.from) + " to " + c.to + ", " + std::to_string(c.size) + " bytes";
        ScratchFile from(c.from);
        ScratchFile to(c.to);
        std::string content;
        for (size_t i = 0; i < c.size; ++i) content.push_back(static_cast<char>(i * 7 + i / 251));
        std::string old(c.oldSize, 'o');
        ASSERT_EQ(write(from.fd(), content.data(), content.size()), static_cast<ssize_t>(content.size())) << label;
        ASSERT_EQ(write(to.fd(), old.data(), old.size()), static_cast<ssize_t>(old.size())) << label;
        // Positions that a copy by position would go wrong from.
        ASSERT_GE(lseek(from.fd(), static_cast<off_t>(c.size / 2), SEEK_SET), 0) << label;
        ASSERT_GE(lseek(to.fd(), 3, SEEK_SET), 0) << label;
        unsigned char buffer[kBlockSize];
        off_t copied = -1;
        EXPECT_EQ(copyFileContents(from.fd(), to.fd(), static_cast<off_t>(c.size), buffer, &copied), 0) << label;
        EXPECT_EQ(copied, static_cast<off_t>(c.size)) << label;
        std::string expected = content + (c.oldSize > c.size ? old.substr(c.size) : "");
        EXPECT_TRUE(to.contents() == expected) << label;
    }
}

TEST(CopyFileContents, CountsWhatASourceShorterThanSaidHolds) {
    ScratchFile from(".");
    ScratchFile to(".");
    ASSERT_EQ(write(from.fd(), "abc", 3), 3);
    unsigned char buffer[kBlockSize];
    off_t copied = -1;
    EXPECT_EQ(copyFileContents(from.fd(), to.fd(), 10, buffer, &copied), 0);
    EXPECT_EQ(copied, 3);
    EXPECT_EQ(to.contents(), "abc");
}

TEST(CopyFileContents, ReportsAFailedWrite) {
    ScratchFile from(".");
    ASSERT_EQ(write(from.fd(), "abc", 3), 3);
    int readOnly = open("/dev/null", O_RDONLY);
    ASSERT_GE(readOnly, 0);
    unsigned char buffer[kBlockSize];
    off_t copied = -1;
    EXPECT_EQ(copyFileContents(from.fd(), readOnly, 3, buffer, &copied), EBADF);
    close(readOnly);
}

// A ramfs mounted on a scratch folder, which has no fallocate, while it lives.
class RamfsFolder {
public:
    RamfsFolder() {
        if (mount("kelvo-test", folder_.path().c_str(), "ramfs", 0, "mode=0700") != 0) error_ = errno;
    }
    ~RamfsFolder() {
        if (mounted()) (void)umount2(folder_.path().c_str(), MNT_DETACH); // nothing of it is kept
    }
    RamfsFolder(const RamfsFolder&) = delete;
    RamfsFolder& operator=(const RamfsFolder&) = delete;
    bool mounted() const { return error_ == 0; }
    const std::string& path() const { return folder_.path(); }
    int error() const { return error_; }

private:
    TempFolder folder_;
    int error_ = 0;
};

// A limit on the size of files this process writes while it lives, with
// SIGXFSZ ignored, so that a write beyond it fails with EFBIG instead.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        struct rlimit lowered = saved_;
        lowered.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &lowered);
        previous_ = signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit saved_;
    void (*previous_)(int);
};

TEST(ReserveSpace, WithoutFallocateTheFileGrowsAndIsCutBackWhenThatFails) {
    RamfsFolder folder;
    if (!folder.mounted()) GTEST_SKIP() << "cannot mount a ramfs here (needs root): " << strerror(folder.error());
    struct Case {
        const char* what;
        off_t oldSize;
        off_t newSize;
        rlim_t sizeLimit;
        int expected;     // reserveSpace's result
        off_t sizeAfter;  // of the file afterwards
    };
    const Case cases[] = {
        {"a larger release", 5000, 70000, RLIM_INFINITY, 0, 70000},
        {"a smaller release needs no new room", 70000, 5000, RLIM_INFINITY, 0, 70000},
        {"a release of the same size", 5000, 5000, RLIM_INFINITY, 0, 5000},
        {"an empty release", 5000, 0, RLIM_INFINITY, 0, 5000},
        {"from an empty file", 0, 30000, RLIM_INFINITY, 0, 30000},
        {"growing beyond the file-size limit", 5000, 70000, 20000, EFBIG, 5000},
        {"an empty file growing beyond the limit", 0, 70000, 20000, EFBIG, 0},
    };
    for (const Case& c : cases) {
        std::string path = folder.path() + "/installed";
        std::string old(static_cast<size_t>(c.oldSize), '\0');
        for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>('a' + i % 26);
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0) << c.what;
        ASSERT_EQ(write(fd, old.data(), old.size()), static_cast<ssize_t>(old.size())) << c.what;
        // What makes this the fallback's file system.
        errno = 0;
        EXPECT_NE(fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 1), 0) << c.what;
        EXPECT_EQ(errno, EOPNOTSUPP) << c.what;
        int result;
        {
            FileSizeLimit limit(c.sizeLimit);
            result = reserveSpace(fd, c.oldSize, c.newSize);
        }
        EXPECT_EQ(result, c.expected) << c.what << ": " << strerror(result);
        struct stat status;
        ASSERT_EQ(fstat(fd, &status), 0) << c.what;
        EXPECT_EQ(status.st_size, c.sizeAfter) << c.what;
        // The old bytes stay as they were; the room added holds zeros.
        std::string now(static_cast<size_t>(status.st_size), 'x');
        EXPECT_EQ(pread(fd, now.data(), now.size(), 0), static_cast<ssize_t>(now.size())) << c.what;
        EXPECT_TRUE(now.compare(0, old.size(), old) == 0) << c.what;
        EXPECT_EQ(now.find_first_not_of('\0', old.size()), std::string::npos) << c.what;
        close(fd);
        ASSERT_EQ(unlink(path.c_str()), 0) << c.what;
    }
}

} // namespace
