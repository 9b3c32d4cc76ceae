// Hex decoding, the installed-file digest, the name checks and the reservation
// of room of the per-file update.
#include "update.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

TEST(HexPairValue, DecodesPairsOfEitherCase) {
    struct Case {
        const char* text;
        int expected;
    };
    const Case cases[] = {
        {"00", 0},   {"09", 9},   {"0a", 10},  {"0A", 10}, {"ab", 171}, {"AB", 171}, {"aB", 171},
        {"ff", 255}, {"FF", 255}, {"7f", 127}, {"g0", -1}, {"0g", -1},  {"", -1},    {"a", -1},
        {" 1", -1},  {"1 ", -1},  {"-1", -1},  {"+1", -1}, {"0x", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(hexPairValue(c.text), c.expected) << "text: '" << c.text << "'";
}

TEST(DecodeHex, MissingAndInvalidPairsBecomeFF) {
    struct Case {
        const char* text;
        std::vector<unsigned char> expected;
    };
    const Case cases[] = {
        {"0102", {0x01, 0x02, 0xFF}},
        {"01x2ab", {0x01, 0xFF, 0xAB}},
        {"010", {0x01, 0xFF, 0xFF}}, // a last odd character is no pair
        {"", {0xFF, 0xFF, 0xFF}},
        {"aabbccdd", {0xAA, 0xBB, 0xCC}}, // characters after the last pair are ignored
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> bytes(c.expected.size(), 0);
        decodeHex(c.text, bytes.data(), bytes.size());
        EXPECT_EQ(bytes, c.expected) << "text: '" << c.text << "'";
    }
}

TEST(HashStream, MatchesKnownDigests) {
    struct Case {
        std::string content;
        const char* sha1;
    };
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        // Spans several blocks and ends inside one.
        {std::string(3 * kBlockSize + 17, 'a'), "d7d4bec6a9cbabc9e4f875666c416d6413a5129a"},
    };
    for (const Case& c : cases) {
        FILE* file = tmpfile();
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(fwrite(c.content.data(), 1, c.content.size(), file), c.content.size());
        rewind(file);
        unsigned char buffer[kBlockSize];
        unsigned char digest[kDigestSize];
        ASSERT_TRUE(hashStream(file, buffer, digest));
        fclose(file);
        char hex[2 * kDigestSize + 1];
        for (size_t i = 0; i < kDigestSize; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        EXPECT_STREQ(hex, c.sha1) << c.content.size() << " bytes";
    }
}

TEST(HashStream, StartsWhereTheStreamStands) {
    // A stream that has read ahead must not lose the bytes it holds.
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_GE(fputs("xabc", file), 0);
    rewind(file);
    ASSERT_EQ(fgetc(file), 'x');
    unsigned char buffer[kBlockSize];
    unsigned char digest[kDigestSize];
    ASSERT_TRUE(hashStream(file, buffer, digest));
    fclose(file);
    const unsigned char abc[] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                 0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    EXPECT_EQ(memcmp(digest, abc, kDigestSize), 0);
}

TEST(HashStream, ReportsAReadError) {
    FILE* directory = fopen(".", "rb"); // opens, but reading fails
    ASSERT_NE(directory, nullptr);
    unsigned char buffer[kBlockSize];
    unsigned char digest[kDigestSize];
    EXPECT_FALSE(hashStream(directory, buffer, digest));
    fclose(directory);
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

TEST(UnsafeNameReason, RefusesNamesThatLeaveTheFolderOrDoNotFit) {
    struct Case {
        std::string name;
        bool refused;
    };
    const Case cases[] = {
        {"kelvo.bin", false},
        {"lib/kelvo.so", false},
        {"a..b", false},
        {"..a/b", false},
        {"./x", false},
        {"/etc/passwd", true},
        {"..", true},
        {"../x", true},
        {"a/../../x", true},
        {"a/..", true},
        {"a//../x", true},
        {std::string(200, 'n'), false},
        {std::string(252, 'n'), true}, // NAME.tmp.gz would not fit 258 characters
    };
    for (const Case& c : cases)
        EXPECT_EQ(unsafeNameReason(c.name.c_str()) != nullptr, c.refused) << "name: " << c.name;
}

// A ramfs of its own below the current folder: a file system without
// fallocate, where reserveSpace must grow the file instead. Mounting needs
// root, as the black-box tests on small file systems do.
class RamfsFolder {
public:
    RamfsFolder() {
        char name[] = "kelvo-ramfs-XXXXXX";
        if (mkdtemp(name) == nullptr) {
            error_ = errno;
            return;
        }
        path_ = name;
        if (mount("kelvo-test", name, "ramfs", 0, "mode=0700") != 0) {
            error_ = errno;
            (void)rmdir(name); // made just now, empty
            path_.clear();
        }
    }
    ~RamfsFolder() {
        if (path_.empty()) return;
        (void)umount2(path_.c_str(), MNT_DETACH); // nothing of it is kept
        (void)rmdir(path_.c_str());
    }
    RamfsFolder(const RamfsFolder&) = delete;
    RamfsFolder& operator=(const RamfsFolder&) = delete;
    bool mounted() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    int error() const { return error_; }

private:
    std::string path_;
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
