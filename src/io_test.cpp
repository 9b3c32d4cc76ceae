// The write loop: everything reaches the descriptor through short writes, a
// full non-blocking pipe and an interrupted write, and a failing write says why;
// the read loops read across short reads to the end.
#include "io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "holders.h"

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

} // namespace
