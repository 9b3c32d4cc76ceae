// The installed file of an entry as the update holds it: what the first look
// finds, and whether a later look in the held folder still finds the file
// that was compared after the folder's other users have changed it.
#include "target.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "test_support.h"

namespace {

void writeFile(const char* name, const char* text) {
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(write(fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
    ASSERT_EQ(close(fd), 0);
}

TEST(TargetTest, TheFirstLookHoldsTheFileAndItsFolder) {
    InTempFolder here;
    ASSERT_EQ(mkdir("sub", 0755), 0);
    writeFile("sub/file", "installed");
    Target target("sub/file", "a file", "1.0");
    EXPECT_STREQ(target.base, "file");
    ASSERT_TRUE(openInstalled(target));
    openFolder(target);
    ASSERT_TRUE(target.folder.valid());
    struct stat seen;
    ASSERT_EQ(fstatat(target.folder.get(), "file", &seen, 0), 0);
    EXPECT_EQ(seen.st_ino, target.compared.st_ino);

    Target missing("sub/none", "", "");
    EXPECT_FALSE(openInstalled(missing));
    EXPECT_EQ(errno, ENOENT);
    // A link that leads out of the folder is not followed at the first look.
    ASSERT_EQ(symlink("/etc/hostname", "out"), 0);
    Target out("out", "", "");
    EXPECT_FALSE(openInstalled(out));
    EXPECT_EQ(errno, EXDEV);
}

// What another user of the folder does between the compare and the install,
// and whether the name then still leads to the compared file.
struct Change {
    const char* what;
    const char* name; // the entry's name: "sub/file" or the link "sub/link" to it
    void (*change)();
    bool same;
};

TEST(TargetTest, OnlyTheComparedFileIsStillCompared) {
    const Change changes[] = {
        {"nothing", "sub/file", [] {}, true},
        {"its content rewritten in place", "sub/file", [] { writeFile("sub/file", "changed"); }, true},
        {"another file renamed over it", "sub/file",
         [] {
             writeFile("sub/other", "other");
             ASSERT_EQ(rename("sub/other", "sub/file"), 0);
         },
         false},
        {"removed", "sub/file", [] { ASSERT_EQ(unlink("sub/file"), 0); }, false},
        // The held folder moves with it, but the name no longer leads there.
        {"its folder renamed", "sub/file", [] { ASSERT_EQ(rename("sub", "moved"), 0); }, false},
        {"its folder renamed and another put at its name", "sub/file",
         [] {
             ASSERT_EQ(rename("sub", "moved"), 0);
             ASSERT_EQ(mkdir("sub", 0755), 0);
             ASSERT_EQ(link("moved/file", "sub/file"), 0);
         },
         false},
        {"nothing, through a link", "sub/link", [] {}, true},
        {"the link turned to another file", "sub/link",
         [] {
             writeFile("sub/other", "other");
             ASSERT_EQ(unlink("sub/link"), 0);
             ASSERT_EQ(symlink("other", "sub/link"), 0);
         },
         false},
    };
    for (const Change& c : changes) {
        InTempFolder here;
        ASSERT_EQ(mkdir("sub", 0755), 0);
        writeFile("sub/file", "installed");
        ASSERT_EQ(symlink("file", "sub/link"), 0);
        Target target(c.name, "", "");
        ASSERT_TRUE(openInstalled(target)) << c.what;
        openFolder(target);
        c.change();
        EXPECT_EQ(stillCompared(target), c.same) << c.what;
    }
}

} // namespace
