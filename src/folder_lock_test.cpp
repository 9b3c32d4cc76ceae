// The folder's lock: one holder at a time per folder, whichever way the
// folder is reached.
#include "folder_lock.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace {

// The run's working folder for the test's lifetime, with the folder of
// locks that systemd would give a unit, so that no lock lands elsewhere.
class LockPlace {
public:
    LockPlace() : saved_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        locks_ = folders_.path() + "/locks";
        if (saved_ < 0 || mkdir(locks_.c_str(), 0700) != 0 || mkdir((folders_.path() + "/a").c_str(), 0755) != 0 ||
            mkdir((folders_.path() + "/b").c_str(), 0755) != 0 ||
            setenv("RUNTIME_DIRECTORY", locks_.c_str(), 1) != 0)
            abort();
    }
    ~LockPlace() {
        unsetenv("RUNTIME_DIRECTORY");
        if (fchdir(saved_) != 0) abort();
        close(saved_);
    }
    LockPlace(const LockPlace&) = delete;
    LockPlace& operator=(const LockPlace&) = delete;

    void workIn(const char* folder) const {
        if (chdir((folders_.path() + "/" + folder).c_str()) != 0) abort();
    }
    const std::string& locks() const { return locks_; }

private:
    TempFolder folders_;
    std::string locks_;
    int saved_;
};

TEST(FolderLockTest, OneHolderPerFolder) {
    LockPlace place;
    place.workIn("a");
    EXPECT_EQ(lockFolder(), FolderLock::Held);
    // The lock is held for the process's life: a second take finds it busy,
    // through another name of the same folder too.
    EXPECT_EQ(lockFolder(), FolderLock::Busy);
    ASSERT_EQ(symlink("a", (place.locks() + "/../other-name").c_str()), 0);
    place.workIn("other-name");
    EXPECT_EQ(lockFolder(), FolderLock::Busy);
    // Another folder has a lock of its own.
    place.workIn("b");
    EXPECT_EQ(lockFolder(), FolderLock::Held);
}

} // namespace
