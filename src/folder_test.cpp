// Names opened beneath a folder: links inside are followed, nothing outside
// is ever reached, by openat2 and by the walk that stands in for it alike.
#include "folder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "holders.h"
#include "test_support.h"

namespace {

// A scratch tree: parent/victim lies outside, parent/root is the folder.
class FolderTest : public ::testing::Test {
protected:
    // The links cover each way in and out: chain reaches file through two links, sub/up climbs out
    // of sub yet stays in root, out and dir-out climb above root, absolute names a path from the
    // top, and loop, self and file-slash test the link limit, a link to "." and a target that ends
    // in a slash.
    void SetUp() override {
        root_ = parent_.path() + "/root";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        write(parent_.path() + "/victim", "victim");
        write(root_ + "/file", "file");
        ASSERT_EQ(mkdir((root_ + "/sub").c_str(), 0755), 0);
        write(root_ + "/sub/deep", "deep");
        link("file", "link-in");
        link("link-in", "chain");
        link("sub", "link-sub");
        // A link's target is read from the link's own directory, so this ".." is sub's parent,
        // which is root.
        link("../file", "sub/up");
        link("../victim", "out");
        link("/etc/hostname", "absolute");
        link("..", "dir-out");
        link("missing", "dangling-in");
        link("../missing", "dangling-out");
        // loop names itself: the walk pushes "loop" again on each turn and fails with ELOOP on the
        // 41st link, one past kMaxLinks.
        link("loop", "loop");
        link(".", "self");
        // The trailing slash of "file/" becomes a "." component, which asks that file be a
        // directory; this gives ENOTDIR.
        link("file/", "file-slash");
        folder_.reset(open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder_.valid());
    }
    void write(const std::string& path, const char* text) {
        FILE* file = fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_GE(fputs(text, file), 0);
        ASSERT_EQ(fclose(file), 0);
    }
    void link(const char* target, const char* name) {
        ASSERT_EQ(symlink(target, (root_ + "/" + name).c_str()), 0) << name;
    }
    // A file that cannot be opened reads as "(missing)", which lets the private file test check
    // that nothing was made outside root. At most 63 bytes are read.
    std::string read(const std::string& path) {
        FILE* file = fopen(path.c_str(), "rb");
        if (file == nullptr) return "(missing)";
        char text[64] = {};
        size_t got = fread(text, 1, sizeof text - 1, file);
        fclose(file);
        return std::string(text, got);
    }

    TempFolder parent_;
    std::string root_;
    FileDescriptor folder_{-1};
};

// What opening a name gives: the contents of the file it reached, or the error.
std::string outcome(int (*opener)(int, const char*, int), int folder, const char* name) {
    FileDescriptor file(opener(folder, name, O_RDONLY | O_NONBLOCK));
    // strerrorname_np gives errno's symbolic name, so a failure compares as text such as "error
    // EXDEV".
    if (!file.valid()) return std::string("error ") + strerrorname_np(errno);
    struct stat status;
    if (fstat(file.get(), &status) != 0) return "fstat failed";
    if (S_ISDIR(status.st_mode)) return "directory";
    char text[64];
    ssize_t got = ::read(file.get(), text, sizeof text);
    return got < 0 ? "read failed" : std::string(text, static_cast<size_t>(got));
}

// Both openers must give the same answer for each name. In the walk, "sub/" becomes sub and ".";
// sub is entered, "." is skipped, and with nothing pending "." is opened in sub, a directory.
// "sub/../../victim" enters sub, the first ".." leaves it, and the second ".." at the folder fails
// with EXDEV. "dangling-out" fails with EXDEV rather than ENOENT, since its ".." is refused before
// "missing" is looked for.
TEST_F(FolderTest, LinksInsideAreFollowedAndNothingOutsideIsReached) {
    struct Case {
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {"file", "file"},
        {"./file", "file"},
        {"sub/deep", "deep"},
        {"sub//deep", "deep"},
        {"sub/../file", "file"},
        {"link-in", "file"},
        {"chain", "file"},
        {"link-sub/deep", "deep"},
        {"link-sub/../file", "file"},
        {"sub/up", "file"},
        {"self/self/file", "file"},
        {"sub", "directory"},
        {"self", "directory"},
        {"dangling-in", "error ENOENT"},
        {"missing", "error ENOENT"},
        {"sub/deep/more", "error ENOTDIR"},
        {"loop", "error ELOOP"},
        {"out", "error EXDEV"},
        {"absolute", "error EXDEV"},
        {"dir-out/victim", "error EXDEV"},
        {"dangling-out", "error EXDEV"},
        {"../victim", "error EXDEV"},
        {"sub/../../victim", "error EXDEV"},
        {"link-sub/../../victim", "error EXDEV"},
        {"", "error ENOENT"},
        {"sub/", "directory"},
        {"sub/.", "directory"},
        {"file/", "error ENOTDIR"},
        {"file/.", "error ENOTDIR"},
        {"file-slash", "error ENOTDIR"},
        {"/etc/hostname", "error EXDEV"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(openBeneath, folder_.get(), c.name), c.expected)
            << "openBeneath, name: '" << c.name << "'";
        EXPECT_EQ(outcome(openBeneathByWalk, folder_.get(), c.name), c.expected)
            << "openBeneathByWalk, name: '" << c.name << "'";
    }
}

TEST_F(FolderTest, TheWalkGivesThePathOnlyDescriptorOfAFileNeverOfALink) {
    // Once link-in resolves to file, the walk opens that last component with O_NOFOLLOW, so a
    // path-only open yields the regular file itself and never the link.
    FileDescriptor file(openBeneathByWalk(folder_.get(), "link-in", O_PATH));
    ASSERT_TRUE(file.valid());
    struct stat status;
    ASSERT_EQ(fstat(file.get(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
}

TEST_F(FolderTest, ParentIsTheDirectoryTheNameGives) {
    struct Case {
        const char* name;
        const char* last;
        const char* fileInParent; // a name to open in the parent
        const char* expected;
    };
    // For "file", lastComponent returns the whole name, so the parent is the folder; for
    // "sub/deep", the parent "sub/" is opened with its slash. "dir-out/victim" has the parent
    // "dir-out/", whose ".." lies above the folder, so the open fails with EXDEV.
    const Case cases[] = {
        {"file", "file", "file", "file"},
        {"sub/deep", "deep", "deep", "deep"},
        {"link-sub/deep", "deep", "deep", "deep"},
        {"dir-out/victim", "victim", nullptr, "error EXDEV"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(lastComponent(c.name), c.last) << "name: " << c.name;
        FileDescriptor parent(openParentBeneath(folder_.get(), c.name));
        if (c.fileInParent == nullptr) {
            EXPECT_FALSE(parent.valid()) << "name: " << c.name;
            EXPECT_EQ(std::string("error ") + strerrorname_np(errno), c.expected) << "name: " << c.name;
            continue;
        }
        ASSERT_TRUE(parent.valid()) << "name: " << c.name;
        // Opening the last component in the returned descriptor proves that the descriptor is the
        // directory that holds it.
        EXPECT_EQ(outcome(openBeneath, parent.get(), c.fileInParent), c.expected) << "name: " << c.name;
    }
}

TEST_F(FolderTest, APrivateFileReplacesWhateverStoodAtItsName) {
    ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0666), 0);
    ASSERT_EQ(mkdir((root_ + "/folder").c_str(), 0755), 0);
    write(root_ + "/plain", "old");
    // A fixed mask, so that the 0600 check depends on createPrivateFile's mode and not on the mask
    // the tests run under.
    mode_t savedMask = umask(022);
    struct Case {
        const char* name;
        bool created;
    };
    // Each link is removed, not followed: "out" and "dangling-out" lead outside root, and the
    // checks after the loop find victim unchanged and no "missing" made beside it. A folder
    // survives unlinkat without AT_REMOVEDIR, so the exclusive create fails with EEXIST.
    const Case cases[] = {
        {"out", true}, {"dangling-out", true}, {"link-in", true}, {"fifo", true},
        {"plain", true}, {"new", true}, {"folder", false},
    };
    for (const Case& c : cases) {
        FileDescriptor file(createPrivateFile(folder_.get(), c.name));
        EXPECT_EQ(file.valid(), c.created) << "name: " << c.name;
        struct stat status;
        ASSERT_EQ(lstat((root_ + "/" + c.name).c_str(), &status), 0) << "name: " << c.name;
        if (!c.created) {
            EXPECT_EQ(errno, EEXIST) << "name: " << c.name;
            EXPECT_TRUE(S_ISDIR(status.st_mode)) << "name: " << c.name;
            continue;
        }
        EXPECT_TRUE(S_ISREG(status.st_mode)) << "name: " << c.name;
        EXPECT_EQ(status.st_mode & 07777, 0600u) << "name: " << c.name;
        // A size of 0 shows that no old bytes survived, and the write shows that the file is open
        // for writing.
        EXPECT_EQ(status.st_size, 0) << "name: " << c.name;
        EXPECT_EQ(::write(file.get(), "new", 3), 3) << "name: " << c.name;
    }
    umask(savedMask);
    EXPECT_EQ(read(parent_.path() + "/victim"), "victim");
    EXPECT_EQ(read(root_ + "/file"), "file");
    EXPECT_EQ(read(parent_.path() + "/missing"), "(missing)");
}

// The rules of a file that a run is given by name: a link is never followed,
// only this user's or root's file passes, and then only without the bits
// that the caller forbids.
TEST(OpenOwnFile, OnlyAFileOfThisUserOrRootWithoutTheForbiddenBitsIsTrusted) {
    const mode_t kWrites = S_IWGRP | S_IWOTH;
    const mode_t kSecret = kWrites | S_IRGRP | S_IROTH;
    struct Case {
        const char* what;
        const char* name;
        mode_t mode; // of a file made at name; 0 for none
        uid_t owner; // given when running as root
        mode_t forbidden;
        OwnFile expected;
    };
    const uid_t self = geteuid();
    // The "readable" file serves two cases: the same mode passes when only the write bits are
    // forbidden and fails when the read bits are forbidden too.
    const Case cases[] = {
        {"private", "own", 0600, self, kSecret, OwnFile::Trusted},
        {"readable by all, where only writes count", "readable", 0644, self, kWrites, OwnFile::Trusted},
        {"readable by all, for a secret", "readable", 0644, self, kSecret, OwnFile::OpenToOthers},
        {"writable by the group", "group", 0620, self, kWrites, OwnFile::OpenToOthers},
        {"writable by all", "all", 0666, self, kWrites, OwnFile::OpenToOthers},
        {"missing", "missing", 0, self, kWrites, OwnFile::Missing},
        {"a link to a private file", "link", 0, self, kWrites, OwnFile::Link},
        {"a folder", "folder", 0, self, kWrites, OwnFile::NotRegular},
        {"another user's", "nobody", 0600, 65534, kWrites, OwnFile::AnotherUsers},
    };
    TempFolder folder;
    ASSERT_EQ(mkdirat(folder.fd(), "folder", 0700), 0);
    for (const Case& c : cases) {
        if (c.mode != 0) {
            // The file is created 0600 and then given its mode with fchmod, because the umask
            // trims the mode given with O_CREAT, so 0666 could not be had that way.
            FileDescriptor made(openat(folder.fd(), c.name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            ASSERT_TRUE(made.valid()) << c.what;
            ASSERT_EQ(fchmod(made.get(), c.mode), 0) << c.what;
            if (c.owner != self) {
                // Without root the file cannot be given away, so this case is skipped whole, its
                // openOwnFile check included.
                if (self != 0) continue; // only root gives a file away
                ASSERT_EQ(fchown(made.get(), c.owner, c.owner), 0) << c.what;
            }
        }
        // The link's target, own, is the private file from the first case, which is trusted when
        // opened directly; through the link, O_NOFOLLOW makes the open fail with ELOOP, and
        // openOwnFile reports Link.
        if (strcmp(c.name, "link") == 0) {
            ASSERT_EQ(symlinkat("own", folder.fd(), "link"), 0);
        }
        int fd = -1;
        OwnFile found = openOwnFile(folder.fd(), c.name, c.forbidden, fd);
        FileDescriptor opened(fd);
        EXPECT_EQ(static_cast<int>(found), static_cast<int>(c.expected)) << c.what;
        // fd is valid whenever the open succeeded, even for a file that is not trusted; of these
        // cases, only Missing and Link leave it at -1.
        bool openable = c.expected != OwnFile::Missing && c.expected != OwnFile::Link;
        EXPECT_EQ(opened.valid(), openable) << c.what;
    }
}

} // namespace
