// Pending files: put in place whole or not at all, and never left behind by
// the holder's end, a failed commit, or a signal that ends the run.
#include "pending.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "holders.h"
#include "test_support.h"

namespace {

// Each test gets a fresh fixture, so it gets its own TempFolder; put and read reach names through
// the folder's descriptor, so they resolve inside it rather than in the working folder.
class PendingFileTest : public ::testing::Test {
protected:
    // O_TRUNC lets each case of a loop start again from the same text at the same name; a failed
    // ASSERT here only returns from put.
    void put(const char* name, const std::string& text) {
        FileDescriptor file(openat(folder_.fd(), name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(file.valid() && write(file.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()));
    }
    // A single read of at most 256 bytes, enough for the short texts these tests write;
    // "(unreadable)" when the name is missing or unreadable, so it matches no expected text.
    std::string read(const char* name) const {
        FileDescriptor file(openat(folder_.fd(), name, O_RDONLY | O_CLOEXEC));
        char text[256];
        ssize_t got = file.valid() ? ::read(file.get(), text, sizeof text) : -1;
        return got < 0 ? "(unreadable)" : std::string(text, static_cast<size_t>(got));
    }

    TempFolder folder_;
};

TEST_F(PendingFileTest, PutsTheWholeFileInPlaceOrLeavesTheOldOneAndNoTemporary) {
    enum class End { Commit, CommitNew, Drop, SignalHandler };
    struct Case {
        const char* what;
        End end;
        bool committed;
        const char* final; // what the final name then holds
        int expectedErrno;
    };
    // Every case starts with "final" holding "old" and a pending file holding "new"; only a plain
    // commit replaces it, and commitNew fails because "final" already stands there.
    const Case cases[] = {
        {"committed", End::Commit, true, "new", 0},
        {"committed as new over a file", End::CommitNew, false, "old", EEXIST},
        {"dropped", End::Drop, false, "old", 0},
        {"removed by a signal's handler", End::SignalHandler, false, "old", 0},
    };
    for (const Case& c : cases) {
        put("final", "old");
        {
            PendingFile file;
            ASSERT_TRUE(file.create(folder_.fd(), "final")) << c.what << ": " << strerror(errno);
            ASSERT_TRUE(file.write("new", 3)) << c.what;
            EXPECT_EQ(folder_.entries(), (std::set<std::string>{"final", file.tempName()})) << c.what;
            // Cleared so that the errno checked after commitNew was set by that call alone.
            errno = 0;
            if (c.end == End::Commit) {
                EXPECT_EQ(file.commit(), c.committed) << c.what;
            } else if (c.end == End::CommitNew) {
                EXPECT_EQ(file.commitNew(), c.committed) << c.what;
                EXPECT_EQ(errno, c.expectedErrno) << c.what;
            }
            // Called directly, as a handler would call it: the temporary must already be gone
            // while its holder still lives, and the holder's end afterwards must leave "final" as
            // it was.
            if (c.end == End::SignalHandler) {
                removePendingFiles();
                EXPECT_EQ(folder_.entries(), std::set<std::string>{"final"})
                    << c.what << ": before the holder ends";
            }
        }
        // Checked after the holder's scope closes, so the Drop case shows the destructor removing
        // the uncommitted temporary.
        EXPECT_EQ(read("final"), c.final) << c.what;
        EXPECT_EQ(folder_.entries(), std::set<std::string>{"final"}) << c.what;
    }
}

TEST_F(PendingFileTest, AFreshTemporaryNameIsShortAndPrivateBesideTheLongestFinalName) {
    // The longest name the folder's file system takes; ".kelvo-" and six more characters, 13 in
    // all, must still fit beside it.
    std::string longest(static_cast<size_t>(pathconf(folder_.path().c_str(), _PC_NAME_MAX)), 'n');
    PendingFile file;
    ASSERT_TRUE(file.create(folder_.fd(), longest.c_str())) << strerror(errno);
    EXPECT_EQ(strncmp(file.tempName(), ".kelvo-", 7), 0) << file.tempName();
    EXPECT_EQ(strlen(file.tempName()), 13U) << file.tempName();
    struct stat status;
    ASSERT_EQ(fstat(file.fd(), &status), 0);
    // 07777 keeps the permission and set-id bits and drops the file-type bits.
    EXPECT_EQ(status.st_mode & 07777, 0600U);
    ASSERT_TRUE(file.write("text", 4));
    ASSERT_TRUE(file.commit()) << strerror(errno);
    EXPECT_EQ(read(longest.c_str()), "text");
    EXPECT_EQ(folder_.entries(), std::set<std::string>{longest});
}

// The leftover holds other text; create removes it and takes its name, and the commit then renames
// it away, leaving only "final".
TEST_F(PendingFileTest, AFixedTemporaryNameThatACrashLeftIsTakenOver) {
    put(".left.tmp", "from a run that crashed");
    PendingFile file;
    ASSERT_TRUE(file.create(folder_.fd(), "final", ".left.tmp")) << strerror(errno);
    EXPECT_STREQ(file.tempName(), ".left.tmp");
    ASSERT_TRUE(file.write("whole", 5));
    ASSERT_TRUE(file.commit()) << strerror(errno);
    EXPECT_EQ(read("final"), "whole");
    EXPECT_EQ(folder_.entries(), std::set<std::string>{"final"});
}

TEST_F(PendingFileTest, ASignalThatEndsTheRunRemovesItFirstAndStillEndsIt) {
    for (int signalNumber : {SIGTERM, SIGHUP, SIGUSR1}) {
        // Each signal goes to a child, so its default action ends the child and not the test; exit
        // code 100 marks a failed create.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            PendingFile file;
            if (!file.create(folder_.fd(), "final")) _exit(100);
            (void)raise(signalNumber);
            _exit(101); // the signal did not end the process
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // SIGUSR1 ends a process by default too, so it is checked the same way.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signalNumber)
            << strsignal(signalNumber) << ": status " << status;
        // Empty: the child's temporary is gone although its destructor never ran.
        EXPECT_EQ(folder_.entries(), std::set<std::string>{}) << strsignal(signalNumber);
    }
}

} // namespace
