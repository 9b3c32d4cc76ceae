// The temporary files of a release: which part a broken download left in
// the state folder is taken up again and which is removed, that nothing is
// created in a folder that the name no longer reaches, which old names of
// parts go when the file is up to date, and what the holder's end leaves.
#include "release_files.h"

#include <cerrno>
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
    void (*leave)(const InStateFolder& state, const std::string& part); // what stands at the part's name
    int64_t taken;                          // the bytes taken up, 0 for none
    std::set<std::string> state;            // the state folder's names after the take
};

TEST(ReleaseFilesTest, OnlyAPrivatePartOfOursIsTakenUpFromTheStateFolder) {
    const std::string object = kHash + ".gz";
    const std::string part = "part-" + object;
    const PartCase cases[] = {
        {"a private part", [](const InStateFolder& s, const std::string& p) { writeFile(s.path(p), "12345", 0600); },
         5, {}},
        {"none", [](const InStateFolder&, const std::string&) {}, 0, {}},
        {"an empty part", [](const InStateFolder& s, const std::string& p) { writeFile(s.path(p), "", 0600); }, 0, {}},
        {"a part others may read",
         [](const InStateFolder& s, const std::string& p) { writeFile(s.path(p), "12345", 0644); }, 0, {}},
        {"a part with a second name",
         [](const InStateFolder& s, const std::string& p) {
             writeFile(s.path(p), "12345", 0600);
             ASSERT_EQ(link(s.path(p).c_str(), s.path("second").c_str()), 0);
         },
         0,
         {"second"}},
        {"a link to a private file",
         [](const InStateFolder& s, const std::string& p) {
             writeFile(s.path("private"), "12345", 0600);
             ASSERT_EQ(symlink("private", s.path(p).c_str()), 0);
         },
         0,
         {"private"}},
    };
    for (const PartCase& c : cases) {
        InTempFolder here;
        InStateFolder state;
        Installed installed;
        c.leave(state, part);
        ReleaseFiles files(installed.target);
        EXPECT_EQ(files.resumeDownload(object.c_str(), 0), c.taken) << c.what;
        std::set<std::string> after = here.folder().entries();
        after.erase("file");
        // What is taken is NAME.tmp.gz now; nothing else comes into the install folder.
        EXPECT_EQ(after, c.taken > 0 ? std::set<std::string>{"file.tmp.gz"} : std::set<std::string>{}) << c.what;
        EXPECT_EQ(state.folder().entries(), c.state) << c.what;
        if (c.taken > 0) {
            // Writes go on at the part's end.
            ASSERT_EQ(write(files.download(), "6", 1), 1);
            struct stat status;
            ASSERT_EQ(fstat(files.download(), &status), 0);
            EXPECT_EQ(status.st_size, c.taken + 1) << c.what;
        }
    }
}

TEST(ReleaseFilesTest, ABrokenDownloadWaitsInTheStateFolderNotBesideTheFile) {
    InTempFolder here;
    InStateFolder state;
    Installed installed;
    const std::string object = kHash + "-" + kOther + ".zst";
    {
        ReleaseFiles files(installed.target);
        ASSERT_TRUE(files.createDownload());
        ASSERT_EQ(write(files.download(), "12345", 5), 5);
        files.keepDownloadAs(object.c_str());
    }
    EXPECT_EQ(here.folder().entries(), std::set<std::string>{"file"});
    EXPECT_EQ(state.folder().entries(), std::set<std::string>{"part-" + object});
    struct stat status;
    ASSERT_EQ(stat(state.path("part-" + object).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode, S_IFREG | 0600);
    EXPECT_EQ(status.st_size, 5);
    ReleaseFiles files(installed.target);
    EXPECT_EQ(files.resumeDownload(object.c_str(), 5), 5);
    EXPECT_EQ(state.folder().entries(), std::set<std::string>{});
}

TEST(ReleaseFilesTest, NothingIsCreatedInAFolderThatTheNameNoLongerReaches) {
    struct Case {
        const char* what;
        void (*move)();
    };
    const Case cases[] = {
        {"moved away", [] { ASSERT_EQ(rename("sub", "moved"), 0); }},
        {"moved away and another put at its name",
         [] {
             ASSERT_EQ(rename("sub", "moved"), 0);
             ASSERT_EQ(mkdir("sub", 0755), 0);
         }},
    };
    for (const Case& c : cases) {
        InTempFolder here;
        InStateFolder state;
        ASSERT_EQ(mkdir("sub", 0755), 0);
        writeFile("sub/file", "installed", 0644);
        Target target("sub/file", "", "");
        ASSERT_TRUE(openInstalled(target));
        openFolder(target);
        const std::string object = kHash + ".gz";
        writeFile(state.path("part-" + object), "12345", 0600);
        c.move();
        {
            ReleaseFiles files(target);
            EXPECT_EQ(files.resumeDownload(object.c_str(), 0), 0) << c.what;
            EXPECT_FALSE(files.createDownload()) << c.what;
            EXPECT_EQ(files.createError(), ENOENT) << c.what;
            EXPECT_FALSE(files.createContent()) << c.what;
        }
        EXPECT_EQ(here.folder().entries("moved"), std::set<std::string>{"file"}) << c.what;
        // The part waits for a run that can use it.
        EXPECT_EQ(state.folder().entries(), std::set<std::string>{"part-" + object}) << c.what;
    }
}

TEST(ReleaseFilesTest, OnlyOldPartsOfOursGoOnceTheFileIsUpToDate) {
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
    const std::string foreign = "file.tmp-" + kOther + ".gz";
    for (int deltas : {1, 0}) {
        InTempFolder here;
        Installed installed;
        for (const std::string& name : parts) writeFile(name, "x", 0600);
        for (const std::string& name : others) writeFile(name, "x", 0600);
        // Another user's file of a part's form is not ours to remove.
        bool root = geteuid() == 0;
        if (root) {
            writeFile(foreign, "x", 0600);
            ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        }
        int saved = runOptions.deltas;
        runOptions.deltas = deltas;
        {
            ReleaseFiles files(installed.target);
            files.dropOldParts();
        }
        runOptions.deltas = saved;
        std::set<std::string> expected = others;
        expected.insert("file");
        if (root) expected.insert(foreign);
        // Parts came of --deltas alone; a run without it looks for none.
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
