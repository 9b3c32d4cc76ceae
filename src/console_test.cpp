// Console output: what waits in the buffer, what is written when, and what
// an interrupt leaves on the console.
#include "console.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace {

TEST(Console, PrintsCollectUntilFlushed) {
    CapturedStdout out;
    say("%s %d", "a", 1);
    sayLine("b");
    EXPECT_EQ(out.written(), "");
    sayFlush();
    EXPECT_EQ(out.written(), "a 1b\n");
}

TEST(Console, TextLongerThanTheBufferArrivesWholeAndInOrder) {
    CapturedStdout out;
    std::string big(200000, 'x');
    big[12345] = 'y';
    say("start ");
    say("%s", big.c_str());
    say(" end");
    sayFlush();
    EXPECT_EQ(out.written(), "start " + big + " end");
}

TEST(Console, QuickReportsWaitAndReportsWithWorkAreFlushed) {
    CapturedStdout out;
    say("  a (x): not installed\n\n");
    sayReportEnd();
    EXPECT_EQ(out.written(), "");
    sayWorkStarts(); // shows what waited before the slow work begins
    EXPECT_EQ(out.written(), "  a (x): not installed\n\n");
    say("  b (y): already up to date (1)\n\n");
    sayReportEnd();
    EXPECT_EQ(out.written(), "  a (x): not installed\n\n  b (y): already up to date (1)\n\n");
    say("  c (z): not installed\n\n");
    sayReportEnd();
    EXPECT_EQ(sayPendingLength(), 24u);
}

// Runs body in a child whose standard output goes to a pipe; returns what
// the child printed and its exit status.
std::pair<std::string, int> inChild(void (*body)()) {
    int fds[2];
    if (pipe(fds) != 0) return {"", -1};
    pid_t child = fork();
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        body();
        sayFlush();
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char block[256];
    ssize_t got;
    while ((got = read(fds[0], block, sizeof block)) > 0) text.append(block, static_cast<size_t>(got));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(Console, InterruptWritesWhatWaitedThenAborted) {
    auto [text, status] = inChild([] {
        installInterruptHandler();
        say("Connecting...");
        raise(SIGINT);
        say("never");
    });
    EXPECT_EQ(text, "Connecting...\nAborted.\n");
    EXPECT_EQ(status, 1);
}

// Waits (boundedly) until the child sleeps, here in a write to a full pipe.
void waitUntilSleeping(pid_t child) {
    std::string statPath = "/proc/" + std::to_string(child) + "/stat";
    for (int i = 0; i < 2000; ++i) {
        FILE* stat = fopen(statPath.c_str(), "r");
        char state = '?';
        if (stat != nullptr) {
            (void)fscanf(stat, "%*d %*s %c", &state);
            fclose(stat);
        }
        if (state == 'S') return;
        usleep(1000);
    }
}

std::string readAll(int fd) {
    std::string text;
    char block[65536];
    ssize_t got;
    while ((got = read(fd, block, sizeof block)) > 0) text.append(block, static_cast<size_t>(got));
    return text;
}

// Runs body in a child whose standard output is a pipe of pipeSize bytes
// that nobody reads until the child, after calling signalReady, sleeps (in a
// write to that full pipe); then sends SIGINT and collects what came out.
std::pair<std::string, int> interruptWhenBlocked(void (*body)(void (*signalReady)()), int pipeSize) {
    static int readyFd;
    int out[2], ready[2];
    if (pipe(out) != 0 || pipe(ready) != 0) return {"", -1};
    if (pipeSize > 0 && fcntl(out[1], F_SETPIPE_SZ, pipeSize) <= 0) return {"", -1};
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        readyFd = ready[1];
        installInterruptHandler();
        body([] { (void)write(readyFd, "r", 1); });
        _exit(0);
    }
    close(out[1]);
    char byte;
    bool started = read(ready[0], &byte, 1) == 1;
    if (started) waitUntilSleeping(child);
    kill(child, SIGINT);
    std::string text = readAll(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    close(out[0]);
    close(ready[0]);
    close(ready[1]);
    return {text, started && WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

const std::string bigText(1 << 20, 'x');
const std::string waitingText(20000, 'x');

TEST(Console, InterruptDuringAPrintWaitsForItToEnd) {
    // The child prints more than the pipe holds while the parent does not
    // read, so it is blocked inside the print when SIGINT arrives. The whole
    // text must still come out, followed by the abort line.
    auto [text, status] = interruptWhenBlocked(
        [](void (*signalReady)()) {
            signalReady();
            say("%s", bigText.c_str());
            sayFlush();
            say("never");
            sayFlush();
        },
        0);
    EXPECT_TRUE(text == bigText + "\nAborted.\n")
        << "got " << text.size() << " bytes ending '" << text.substr(text.size() > 20 ? text.size() - 20 : 0)
        << "'";
    EXPECT_EQ(status, 1);
}

TEST(Console, ASecondInterruptWhileAbortingDoesNotRepeatTheOutput) {
    // The first interrupt is held back and acts when the holder ends; its
    // output then blocks on a small pipe, where a second interrupt arrives.
    auto [text, status] = interruptWhenBlocked(
        [](void (*signalReady)()) {
            say("%s", waitingText.c_str());
            InterruptsDeferred holder;
            raise(SIGINT);
            signalReady();
        }, // the held-back interrupt ends the process when the holder goes
        4096);
    EXPECT_TRUE(text == waitingText + "\nAborted.\n") << "got " << text.size() << " bytes";
    EXPECT_EQ(status, 1);
}

} // namespace
