// The private state folder: which place is taken, what is refused there,
// and one folder for each install folder.
#include "state_folder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace {

// A working folder with two install folders, a and b, and the environment
// that names the state's place, put back at the end.
class StatePlace : public InTempFolder {
public:
    StatePlace() {
        if (mkdir("a", 0755) != 0 || mkdir("b", 0755) != 0) abort();
        saveVariable("STATE_DIRECTORY", 0);
        saveVariable("XDG_STATE_HOME", 1);
        saveVariable("HOME", 2);
    }
    ~StatePlace() {
        const char* names[] = {"STATE_DIRECTORY", "XDG_STATE_HOME", "HOME"};
        for (int i = 0; i < 3; ++i) {
            if (had_[i])
                setenv(names[i], saved_[i].c_str(), 1);
            else
                unsetenv(names[i]);
        }
    }
    std::string path(const char* name) const { return folder().path() + "/" + name; }

    // Opens the state of install folder sub; the reason on failure.
    bool open(const char* sub, std::string& why) const {
        enter(sub);
        char text[512] = {};
        bool opened = openRunState(text, sizeof text);
        why = text;
        return opened;
    }

private:
    void saveVariable(const char* name, int at) {
        const char* value = getenv(name);
        had_[at] = value != nullptr;
        if (value != nullptr) saved_[at] = value;
    }
    bool had_[3] = {};
    std::string saved_[3];
};

struct stat statusOf(const std::string& path) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) status.st_mode = 0;
    return status;
}

TEST(StateFolderTest, MadePrivateWhereMissing) {
    StatePlace place;
    // A user's run without a unit: the XDG place, with the folders above it.
    ASSERT_EQ(unsetenv("STATE_DIRECTORY"), 0);
    ASSERT_EQ(setenv("XDG_STATE_HOME", place.path("home/.state").c_str(), 1), 0);
    std::string why;
    if (geteuid() == 0) {
        // root's place is fixed; the unit's variable leads elsewhere.
        ASSERT_EQ(setenv("STATE_DIRECTORY", place.path("unit/state").c_str(), 1), 0);
        ASSERT_EQ(mkdir(place.path("unit").c_str(), 0755), 0);
        ASSERT_TRUE(place.open("a", why)) << why;
        EXPECT_EQ(statusOf(place.path("unit/state")).st_mode, S_IFDIR | 0700);
        return;
    }
    ASSERT_TRUE(place.open("a", why)) << why;
    EXPECT_EQ(statusOf(place.path("home/.state/kelvoupdater")).st_mode, S_IFDIR | 0700);
    EXPECT_TRUE(S_ISDIR(statusOf(place.path("home/.state")).st_mode));
}

TEST(StateFolderTest, OneFolderForEachInstallFolder) {
    StatePlace place;
    ASSERT_EQ(mkdir(place.path("state").c_str(), 0700), 0);
    ASSERT_EQ(setenv("STATE_DIRECTORY", (place.path("state") + ":" + place.path("other")).c_str(), 1), 0);
    std::string why;
    ASSERT_TRUE(place.open("a", why)) << why;
    struct stat a {};
    ASSERT_EQ(fstat(runState, &a), 0);
    ASSERT_TRUE(place.open("b", why)) << why;
    struct stat b {};
    ASSERT_EQ(fstat(runState, &b), 0);
    EXPECT_NE(a.st_ino, b.st_ino);
    EXPECT_EQ(b.st_mode, S_IFDIR | 0700);
    // Another name of a reaches a's state; only the first of the unit's folders is used.
    ASSERT_EQ(symlink(place.path("a").c_str(), place.path("a-too").c_str()), 0);
    ASSERT_TRUE(place.open("a-too", why)) << why;
    struct stat again {};
    ASSERT_EQ(fstat(runState, &again), 0);
    EXPECT_EQ(again.st_ino, a.st_ino);
    EXPECT_EQ(statusOf(place.path("other")).st_mode, 0u);
}

TEST(StateFolderTest, RefusesWhatIsNotPrivate) {
    struct Case {
        const char* what;
        bool (*prepare)(const std::string& state);
    };
    const Case cases[] = {
        {"open to the group", [](const std::string& state) { return mkdir(state.c_str(), 0750) == 0; }},
        {"open to others", [](const std::string& state) { return mkdir(state.c_str(), 0707) == 0; }},
        {"a link to a private folder",
         [](const std::string& state) {
             return mkdir((state + "-real").c_str(), 0700) == 0 &&
                    symlink((state + "-real").c_str(), state.c_str()) == 0;
         }},
        {"a file", [](const std::string& state) { return close(open(state.c_str(), O_CREAT | O_WRONLY, 0600)) == 0; }},
        {"another user's",
         [](const std::string& state) {
             return mkdir(state.c_str(), 0700) == 0 && chown(state.c_str(), 65534, 65534) == 0;
         }},
    };
    for (const Case& c : cases) {
        if (geteuid() != 0 && strcmp(c.what, "another user's") == 0) continue; // cannot give a folder away
        StatePlace place;
        std::string state = place.path("state");
        ASSERT_TRUE(c.prepare(state)) << c.what;
        ASSERT_EQ(setenv("STATE_DIRECTORY", state.c_str(), 1), 0);
        std::string why;
        EXPECT_FALSE(place.open("a", why)) << c.what;
        EXPECT_EQ(why.rfind(state, 0), 0u) << c.what << ": " << why;
    }
}

TEST(StateFolderTest, StateFilesMustBeOurs) {
    StatePlace place;
    ASSERT_EQ(mkdir(place.path("state").c_str(), 0700), 0);
    ASSERT_EQ(setenv("STATE_DIRECTORY", place.path("state").c_str(), 1), 0);
    std::string why;
    ASSERT_TRUE(place.open("a", why)) << why;
    auto make = [](const char* name, mode_t mode) {
        int fd = openat(runState, name, O_CREAT | O_WRONLY | O_EXCL, 0600);
        if (fd < 0 || fchmod(fd, mode) != 0 || close(fd) != 0) abort();
    };
    make("good", 0600);
    make("readable", 0644);
    make("group-writable", 0620);
    make("others-writable", 0602);
    ASSERT_EQ(symlinkat("good", runState, "link"), 0);
    ASSERT_EQ(mkdirat(runState, "folder", 0700), 0);
    struct Case {
        const char* name;
        int error; // 0: opened
    };
    const Case cases[] = {{"good", 0},          {"readable", 0}, {"group-writable", EPERM}, {"others-writable", EPERM},
                          {"link", EPERM},      {"folder", EPERM}, {"missing", ENOENT}};
    for (const Case& c : cases) {
        errno = 0;
        int fd = openStateFile(c.name);
        EXPECT_EQ(fd >= 0 ? 0 : errno, c.error) << c.name;
        if (fd >= 0) close(fd);
    }
}

} // namespace
