// The parts of broken downloads: which objects a manifest lists, which parts
// a sweep leaves, and what is kept and taken from the state folder.
#include "parts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace {

// Forty lower-case hex digits each, the length of a SHA-1 in hex, so that every name built from
// them passes isPartObject.
const std::string kOld(40, 'a');
const std::string kNew(40, 'b');
// The lower-case form of the upper-case hash that the third case lists, which is the object that
// case expects.
const std::string kOther = "0123456789abcdef0123456789abcdef01234567";

// One manifest section whose hash line is hash, with fixed version, description and signature
// lines.
std::string section(const std::string& name, const std::string& hash) {
    return "[" + name + "]\nhash=" + hash + "\nversion=1\ndescription=d\nsignature=00\n";
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Set again after creating, because the mode that open takes is cut by the umask; 0644 would
    // otherwise not surely come out readable by others.
    ASSERT_EQ(fchmod(fd, mode), 0);
    ASSERT_EQ(close(fd), 0);
}

TEST(PartsTest, ObjectsAreThoseOfAManifestThatKeepsThem) {
    struct Case {
        const char* what;
        std::string text;
        std::set<std::string> expected;
    };
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567";
    // Without the objects=by-hash line nothing is listed, deltas included. A "[password]" section
    // lists nothing itself, yet the section after it still lists its release.
    const Case cases[] = {
        {"no objects= line: no object", section("a", kNew) + "delta=zstd " + kOld + " 1 2\n", {}},
        {"each release and its deltas",
         "objects=by-hash\n" + section("a", kNew) + "delta=zstd " + kOld + " 1 2\ndelta=zstd " + kOther +
             " 3 4\n" + section("b", kOld),
         {kNew + ".gz", kOld + "-" + kNew + ".zst", kOther + "-" + kNew + ".zst", kOld + ".gz"}},
        {"a hash of upper case names its object in lower case", "objects=by-hash\n" + section("a", upper),
         {kOther + ".gz"}},
        {"a hash that is not one lists nothing, its deltas neither",
         "objects=by-hash\n" + section("a", "nothex") + "delta=zstd " + kOld + " 1 2\n", {}},
        {"a password section lists nothing", "objects=by-hash\n[password]\n" + section("a", kNew),
         {kNew + ".gz"}},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(listedObjects(text.c_str()), c.expected) << c.what;
        // listedObjects reads a copy, since the manifest reader writes into its text; the caller's
        // string must come back as it went in.
        EXPECT_EQ(text, c.text) << c.what << ": the text is only read";
    }
    EXPECT_EQ(listedObjects(nullptr), std::set<std::string>{});
}

TEST(PartsTest, ASweepLeavesTheListedPartsAndEverythingElse) {
    InStateFolder state;
    const std::string listed = "part-" + kNew + ".gz";
    const std::string listedDelta = "part-" + kOld + "-" + kNew + ".zst";
    const std::string unlisted = "part-" + kOld + ".gz";
    const std::string unlistedDelta = "part-" + kNew + "-" + kOld + ".zst";
    // Names a sweep must leave: not starting with "part-", or whose rest is no object name, as
    // "notes" or a ".gz.old" ending.
    const std::set<std::string> others = {"lock", "part-notes", "part-" + kNew + ".gz.old", "record"};
    for (const std::string& name : {listed, listedDelta, unlisted, unlistedDelta}) writeFile(state.path(name), "x", 0600);
    for (const std::string& name : others) writeFile(state.path(name), "x", 0600);
    // Lists kNew.gz and the delta kOld-kNew.zst; kOld.gz and the reverse delta kNew-kOld.zst are
    // not listed and go.
    sweepParts(("objects=by-hash\n" + section("a", kNew) + "delta=zstd " + kOld + " 1 2\n").c_str());
    std::set<std::string> expected = others;
    expected.insert(listed);
    expected.insert(listedDelta);
    EXPECT_EQ(state.folder().entries(), expected);
}

TEST(PartsTest, AKeptPartIsTakenOnlyWhenItCanBeTheObjectsStart) {
    const std::string object = kNew + ".gz";
    struct Case {
        const char* what;
        std::string bytes;
        mode_t mode;
        int64_t limit;
        int64_t taken; // -1: none
    };
    // A limit of 0 sets no bound; 4 is below the 5 bytes held. Mode 0644 is refused because its
    // 044 falls within 077.
    const Case cases[] = {
        {"a private part", "12345", 0600, 0, 5},
        {"as long as its object", "12345", 0600, 5, 5},
        {"longer than its object", "12345", 0600, 4, -1},
        {"empty", "", 0600, 0, -1},
        {"readable by others", "12345", 0644, 0, -1},
    };
    for (const Case& c : cases) {
        InStateFolder state;
        writeFile(state.path("part-" + object), c.bytes, c.mode);
        int64_t size = -1;
        int fd = openPart(object.c_str(), c.limit, size);
        EXPECT_EQ(fd >= 0 ? size : -1, c.taken) << c.what;
        if (fd >= 0) {
            // openPart leaves the descriptor at the file's end, so its position equals the size
            // and a download goes on from there.
            EXPECT_EQ(lseek(fd, 0, SEEK_CUR), c.taken) << c.what << ": opened at its end";
            close(fd);
        }
        // What cannot be taken goes.
        EXPECT_EQ(state.folder().entries().size(), fd >= 0 ? 1u : 0u) << c.what;
    }
}

TEST(PartsTest, AKeptPartIsWhatTheDescriptorHoldsAndReplacesAnEarlierOne) {
    InTempFolder here;
    InStateFolder state;
    const std::string object = kOld + "-" + kNew + ".zst";
    writeFile(state.path("part-" + object), "earlier", 0600);
    writeFile("download", "12345", 0600);
    int fd = open("download", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Another user put something else at the download's name: the descriptor counts.
    ASSERT_EQ(rename("download", "moved"), 0);
    writeFile("download", "planted", 0600);
    ASSERT_TRUE(keepPart(object.c_str(), fd));
    close(fd);
    int64_t size = 0;
    int part = openPart(object.c_str(), 0, size);
    // The part is a second link of the download's file, which still has the name "moved", so
    // st_nlink is 2; openPart refuses it and removes it.
    ASSERT_LT(part, 0) << "a part with a second link is not taken";
    EXPECT_EQ(state.folder().entries(), std::set<std::string>{});
    // Once the download's other name is gone, the part is taken whole.
    fd = open("moved", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(keepPart(object.c_str(), fd));
    close(fd);
    // With "moved" gone the part is the file's only link, and its 5 bytes are those of "12345",
    // not of "planted".
    ASSERT_EQ(unlink("moved"), 0);
    part = openPart(object.c_str(), 0, size);
    ASSERT_GE(part, 0);
    EXPECT_EQ(size, 5);
    close(part);
    // Names that are no object's have no part.
    fd = open("download", O_RDWR | O_CLOEXEC);
    // partName refuses both names before anything is touched, so only the one part stays in the
    // state folder.
    EXPECT_FALSE(keepPart("notes", fd));
    EXPECT_FALSE(keepPart("../escape.gz", fd));
    close(fd);
    EXPECT_EQ(state.folder().entries(), std::set<std::string>{"part-" + object});
}

} // namespace
