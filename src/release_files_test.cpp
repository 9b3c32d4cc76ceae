// The temporary files of a release: which part a broken download left is
// taken up again and which is removed, which names count as parts when the
// file is up to date, and what the holder's end leaves.
#include "release_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kelvo.h"
#include "test_support.h"

namespace {

const std::string kHash(40, 'a');
const std::string kOther(40, 'b');

void writeFile(const std::string& name, const std::string& text, mode_t mode) {
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(fchmod(fd, mode), 0);
    ASSERT_EQ(close(fd), 0);
}

// The installed file "file" of the working folder, as the update holds it.
struct Installed {
    Installed() : target("file", "", "") {
        writeFile("file", "installed", 0644);
        if (!openInstalled(target)) abort();
        openFolder(target);
    }
    Target target;
};

struct PartCase {
    const char* what;
    void (*leave)(const std::string& part); // what stands at the part's name
    int64_t taken;                          // the bytes taken up, 0 for none
    std::set<std::string> after;            // the folder's names after the take, beside "file"
};

TEST(ReleaseFilesTest, OnlyAPrivatePartOfOursIsTakenUp) {
    const std::string part = "file.tmp-" + kHash + ".gz";
    const PartCase cases[] = {
        {"a private part", [](const std::string& p) { writeFile(p, "12345", 0600); }, 5, {"file.tmp.gz"}},
        {"none", [](const std::string&) {}, 0, {}},
        {"an empty part", [](const std::string& p) { writeFile(p, "", 0600); }, 0, {}},
        {"a part others may read", [](const std::string& p) { writeFile(p, "12345", 0644); }, 0, {}},
        {"a part with a second name",
         [](const std::string& p) {
             writeFile(p, "12345", 0600);
             ASSERT_EQ(link(p.c_str(), "second"), 0);
         },
         0,
         {"second"}},
        {"a link to a private file",
         [](const std::string& p) {
             writeFile("private", "12345", 0600);
             ASSERT_EQ(symlink("private", p.c_str()), 0);
         },
         0,
         {"private"}},
    };
    for (const PartCase& c : cases) {
        InTempFolder here;
        Installed installed;
        c.leave(part);
        ReleaseFiles files(installed.target);
        EXPECT_EQ(files.resumeDownload(part.c_str()), c.taken) << c.what;
        std::set<std::string> after = here.folder().entries();
        after.erase("file");
        EXPECT_EQ(after, c.after) << c.what;
        if (c.taken > 0) {
            // Writes go on at the part's end.
            ASSERT_EQ(write(files.download(), "6", 1), 1);
            struct stat status;
            ASSERT_EQ(fstat(files.download(), &status), 0);
            EXPECT_EQ(status.st_size, c.taken + 1) << c.what;
        }
    }
}

TEST(ReleaseFilesTest, OnlyNamesOfAPartsFormGoOnceTheFileIsUpToDate) {
    const std::set<std::string> parts = {
        "file.tmp-" + kHash + ".gz",
        "file.tmp-" + kHash + "-" + kOther + ".zst",
    };
    const std::set<std::string> others = {
        "file.tmp-" + std::string(40, 'A') + ".gz",  // upper case is no object's name
        "file.tmp-" + kHash + ".zst",                 // a delta names two hashes
        "file.tmp-" + kHash + ".gz.old",
        "file.tmp-" + kHash.substr(1) + ".gz",
        "other.tmp-" + kHash + ".gz",                 // another file's
        "file.tmp-notes",
    };
    for (int deltas : {1, 0}) {
        InTempFolder here;
        Installed installed;
        for (const std::string& name : parts) writeFile(name, "x", 0600);
        for (const std::string& name : others) writeFile(name, "x", 0600);
        int saved = runOptions.deltas;
        runOptions.deltas = deltas;
        {
            ReleaseFiles files(installed.target);
            files.dropKeptParts();
        }
        runOptions.deltas = saved;
        std::set<std::string> expected = others;
        expected.insert("file");
        // Parts come of --deltas alone; a run without it looks for none.
        if (deltas == 0) expected.insert(parts.begin(), parts.end());
        EXPECT_EQ(here.folder().entries(), expected) << "deltas " << deltas;
    }
}

TEST(ReleaseFilesTest, TheHoldersEndRemovesAllButWhatIsKept) {
    for (bool keep : {false, true}) {
        InTempFolder here;
        Installed installed;
        {
            ReleaseFiles files(installed.target);
            ASSERT_TRUE(files.createDownload());
            ASSERT_TRUE(files.createContent());
            EXPECT_EQ(here.folder().entries(), (std::set<std::string>{"file", "file.tmp", "file.tmp.gz"}));
            if (keep) files.keepContent();
        }
        std::set<std::string> expected = {"file"};
        if (keep) expected.insert("file.tmp");
        EXPECT_EQ(here.folder().entries(), expected) << "keep " << keep;
    }
}

} // namespace
