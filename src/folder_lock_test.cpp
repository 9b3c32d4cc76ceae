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

// The test's working folder, with the folder of locks that systemd would
// give a unit, so that no lock lands elsewhere, and two folders to lock.
class LockPlace : public InTempFolder {
public:
    LockPlace() : locks_(folder().path() + "/locks") {
        if (mkdir(locks_.c_str(), 0700) != 0 || mkdir("a", 0755) != 0 || mkdir("b", 0755) != 0 ||
            setenv("RUNTIME_DIRECTORY", locks_.c_str(), 1) != 0)
            abort();
    }
    ~LockPlace() { unsetenv("RUNTIME_DIRECTORY"); }
    const std::string& locks() const { return locks_; }

private:
    std::string locks_;
};

TEST(FolderLockTest, OneHolderPerFolder) {
    LockPlace place;
    place.enter("a");
    EXPECT_EQ(lockFolder(), FolderLock::Held);
    // The lock is held for the process's life: a second take finds it busy,
    // through another name of the same folder too.
    EXPECT_EQ(lockFolder(), FolderLock::Busy);
    ASSERT_EQ(symlink("a", (place.locks() + "/../other-name").c_str()), 0);
    place.enter("other-name");
    EXPECT_EQ(lockFolder(), FolderLock::Busy);
    // Another folder has a lock of its own.
    place.enter("b");
    EXPECT_EQ(lockFolder(), FolderLock::Held);
}

} // namespace
