// The folder's lock: one holder at a time per folder, whichever way the
// folder is reached.
#include "folder_lock.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "state_folder.h"
#include "test_support.h"

namespace {

// The test's working folder, with the state folder that systemd would give
// a unit, so that no lock lands elsewhere, and two folders to lock.
class LockPlace : public InTempFolder {
public:
    LockPlace() : state_(folder().path() + "/state") {
        if (mkdir(state_.c_str(), 0700) != 0 || mkdir("a", 0755) != 0 || mkdir("b", 0755) != 0 ||
            setenv("STATE_DIRECTORY", state_.c_str(), 1) != 0)
            abort();
    }
    ~LockPlace() { unsetenv("STATE_DIRECTORY"); }
    const std::string& state() const { return state_; }

    // Enters sub and takes its lock, as a run does.
    FolderLock lock(const char* sub) const {
        enter(sub);
        char why[512];
        if (!openRunState(why, sizeof why)) abort();
        return lockFolder();
    }

private:
    std::string state_;
};

TEST(FolderLockTest, OneHolderPerFolder) {
    LockPlace place;
    EXPECT_EQ(place.lock("a"), FolderLock::Held);
    // The lock is held for the process's life: a second take finds it busy,
    // through another name of the same folder too.
    EXPECT_EQ(place.lock("a"), FolderLock::Busy);
    ASSERT_EQ(symlink("a", (place.state() + "/../other-name").c_str()), 0);
    EXPECT_EQ(place.lock("other-name"), FolderLock::Busy);
    // Another folder has a lock of its own.
    EXPECT_EQ(place.lock("b"), FolderLock::Held);
}

TEST(FolderLockTest, NoStateFolderNoLock) {
    LockPlace place;
    place.enter("a");
    int saved = runState;
    runState = -1;
    EXPECT_EQ(lockFolder(), FolderLock::Unavailable);
    runState = saved;
}

} // namespace
