// The write loop: everything reaches the descriptor through short writes, a
// full non-blocking pipe and an interrupted write, and a failing write says why;
// the read loops read across short reads to the end; the copy of one file over
// another within and across file systems, and the reservation of room for it.
#include "io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "holders.h"
#include "test_support.h"

namespace {

// Bytes that differ from block to block, so that a lost or repeated piece shows.
std::vector<unsigned char> pattern(size_t size) {
    std::vector<unsigned char> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>((i * 7 + i / 4093) & 0xFF);
    return data;
}

// Reads from fd until the end of input.
std::vector<unsigned char> readToEnd(int fd) {
    std::vector<unsigned char> got;
    unsigned char block[1000];
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.insert(got.end(), block, block + n);
    }
    return got;
}

// A pipe of one page, so that a write larger than that is cut short.
struct SmallPipe {
    int fds[2] = {-1, -1};
    explicit SmallPipe(int flags) {
        if (pipe2(fds, flags | O_CLOEXEC) != 0 || fcntl(fds[1], F_SETPIPE_SZ, 4096) < 0) abort();
    }
    ~SmallPipe() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    void closeWriteEnd() {
        close(fds[1]);
        fds[1] = -1;
    }
};

TEST(WriteAll, WaitsOnAFullNonBlockingPipeUntilEverythingIsWritten) {
    SmallPipe pipe(O_NONBLOCK);
    ASSERT_EQ(fcntl(pipe.fds[0], F_SETFL, 0), 0); // only the writer's end is non-blocking
    std::vector<unsigned char> data = pattern(1 << 20);
    std::vector<unsigned char> got;
    std::thread reader([&] { got = readToEnd(pipe.fds[0]); });
    bool written = writeAll(pipe.fds[1], data.data(), data.size());
    int error = errno;
    pipe.closeWriteEnd();
    reader.join();
    EXPECT_TRUE(written) << strerror(error);
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes arrived, or not in order";
}

volatile sig_atomic_t interrupted = 0;
void noteInterrupt(int) { interrupted = 1; }

TEST(WriteAll, GoesOnAfterAWriteInterruptedBySignal) {
    // A handler without SA_RESTART: the blocked write returns EINTR.
    struct sigaction action = {};
    struct sigaction saved = {};
    action.sa_handler = noteInterrupt;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
    interrupted = 0;

    SmallPipe pipe(0);
    // The pipe is full before the writer starts, so its first write blocks
    // before it has written anything.
    std::vector<unsigned char> filler(4096, 'f');
    ASSERT_TRUE(writeAll(pipe.fds[1], filler.data(), filler.size()));
    std::vector<unsigned char> data = pattern(3 * 4096 + 5);
    std::atomic<long> writerId{0};
    bool written = false;
    int error = 0;
    std::thread writer([&] {
        writerId = syscall(SYS_gettid);
        written = writeAll(pipe.fds[1], data.data(), data.size());
        error = errno;
    });
    while (writerId == 0) std::this_thread::yield();
    // The kernel shows the system call that a thread waits in.
    std::string path = "/proc/self/task/" + std::to_string(writerId.load()) + "/syscall";
    std::string inWrite = std::to_string(SYS_write) + " ";
    for (;;) {
        FilePtr file(fopen(path.c_str(), "r"));
        ASSERT_TRUE(file) << path;
        char line[256] = "";
        if (fgets(line, sizeof line, file.get()) != nullptr &&
            strncmp(line, inWrite.c_str(), inWrite.size()) == 0)
            break;
        std::this_thread::yield();
    }
    ASSERT_EQ(pthread_kill(writer.native_handle(), SIGUSR1), 0);
    while (!interrupted) std::this_thread::yield();

    std::vector<unsigned char> expected = filler;
    expected.insert(expected.end(), data.begin(), data.end());
    std::vector<unsigned char> got;
    std::thread reader([&] { got = readToEnd(pipe.fds[0]); });
    writer.join();
    pipe.closeWriteEnd();
    reader.join();
    ASSERT_EQ(sigaction(SIGUSR1, &saved, nullptr), 0);
    EXPECT_TRUE(written) << strerror(error);
    EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size()
                                 << " bytes arrived, or not in order";
}

TEST(WriteAll, FailsWithTheWritesError) {
    struct Case {
        const char* what;
        int (*open)(SmallPipe& pipe); // the descriptor to write to, which the test closes
        int expectedErrno;
    };
    const Case cases[] = {
        {"a full device", [](SmallPipe&) { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }, ENOSPC},
        {"a descriptor open for reading",
         [](SmallPipe&) { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }, EBADF},
        {"a pipe without a reader",
         [](SmallPipe& pipe) {
             close(pipe.fds[0]);
             pipe.fds[0] = -1;
             return dup(pipe.fds[1]);
         },
         EPIPE},
    };
    // A write to a pipe without a reader raises SIGPIPE too.
    struct sigaction ignore = {};
    struct sigaction saved = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved), 0);
    for (const Case& c : cases) {
        SmallPipe pipe(0);
        FileDescriptor target(c.open(pipe));
        ASSERT_TRUE(target.valid()) << c.what;
        const char text[] = "some bytes";
        errno = 0;
        EXPECT_FALSE(writeAll(target.get(), text, sizeof text)) << c.what;
        EXPECT_EQ(errno, c.expectedErrno) << c.what << ": " << strerror(errno);
    }
    ASSERT_EQ(sigaction(SIGPIPE, &saved, nullptr), 0);
}

// A write call whose replies the test sets: each takes at most the next count
// of bytes from the script, where 0 takes nothing and says nothing.
std::vector<ssize_t> scriptedReplies;
std::string scriptedTaken;
ssize_t scriptedWrite(int, const void* data, size_t length) {
    if (scriptedReplies.empty()) abort(); // a call the loop should not have made
    ssize_t reply = scriptedReplies.front();
    scriptedReplies.erase(scriptedReplies.begin());
    if (reply > static_cast<ssize_t>(length)) reply = static_cast<ssize_t>(length);
    if (reply > 0) scriptedTaken.append(static_cast<const char*>(data), static_cast<size_t>(reply));
    return reply;
}

TEST(WriteAll, FailsWithEioWhenAWriteTakesNothing) {
    struct Case {
        const char* what;
        std::vector<ssize_t> replies;
        bool written;
        const char* taken;
    };
    const Case cases[] = {
        {"short writes go on with the rest", {3, 1, 100}, true, "0123456789"},
        {"nothing taken at once", {0}, false, ""},
        {"nothing taken after a short write", {4, 0}, false, "0123"},
    };
    for (const Case& c : cases) {
        scriptedReplies = c.replies;
        scriptedTaken.clear();
        errno = 0;
        EXPECT_EQ(writeAllBy(scriptedWrite, -1, "0123456789", 10), c.written) << c.what;
        if (!c.written) {
            EXPECT_EQ(errno, EIO) << c.what << ": " << strerror(errno);
        }
        EXPECT_EQ(scriptedTaken, c.taken) << c.what;
        EXPECT_TRUE(scriptedReplies.empty()) << c.what << ": the loop stopped before its last reply";
    }
}

TEST(ReadFull, ReadsAcrossShortReadsUntilTheEnd) {
    // A pipe hands over what was written in pieces, one piece a read.
    SmallPipe pipe(0);
    std::vector<unsigned char> data = pattern(size_t{3} * 4096);
    std::thread writer([&] {
        for (size_t at = 0; at < data.size(); at += 1000)
            (void)writeAll(pipe.fds[1], data.data() + at, std::min<size_t>(1000, data.size() - at));
        pipe.closeWriteEnd();
    });
    std::vector<unsigned char> got(data.size() + 10);
    ssize_t count = readFull(pipe.fds[0], got.data(), got.size());
    writer.join();
    ASSERT_EQ(count, static_cast<ssize_t>(data.size()));
    got.resize(data.size());
    EXPECT_TRUE(got == data);
}

TEST(ReadFull, ReadsFromAnOffsetLeavingThePositionAlone) {
    char name[] = "/tmp/kelvo-readfull-XXXXXX";
    FileDescriptor file(mkostemp(name, O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    (void)unlink(name);
    ASSERT_TRUE(writeAll(file.get(), "0123456789", 10));
    ASSERT_EQ(lseek(file.get(), 2, SEEK_SET), 2);
    char got[8] = {};
    EXPECT_EQ(preadFull(file.get(), got, sizeof got, 6), 4);
    EXPECT_EQ(std::string(got, 4), "6789");
    EXPECT_EQ(lseek(file.get(), 0, SEEK_CUR), 2);
    EXPECT_EQ(readFull(file.get(), got, 3), 3);
    EXPECT_EQ(std::string(got, 3), "234");
}

TEST(WriteAll, WritesNothingForNoBytes) {
    // Not even a write(2) of zero bytes, which a descriptor open for reading refuses.
    FileDescriptor readOnly(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(readOnly.valid());
    EXPECT_TRUE(writeAll(readOnly.get(), "", 0));
}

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
