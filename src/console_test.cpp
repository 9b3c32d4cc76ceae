// Console output: what waits in the buffer, what is written when, what an
// interrupt leaves on the console, and how server text shows on a terminal.
#include "console.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "interrupts.h"
#include "test_support.h"

namespace {

TEST(Console, PrintsWaitUntilATextMustStayOnScreenOrTheRunEnds) {
    CapturedStdout out;
    say("%s %d", "a", 1);
    sayLine("b");
    EXPECT_EQ(out.written(), "");
    sayBeforeWaiting("%s...", "Connecting");
    EXPECT_EQ(out.written(), "a 1b\nConnecting...");
    say("c");
    EXPECT_EQ(out.written(), "a 1b\nConnecting...");
    sayRunEnds();
    EXPECT_EQ(out.written(), "a 1b\nConnecting...c");
}

TEST(Console, SayPrintsWhatPrintfWould) {
    struct Case {
        const char* format;
        const char* first;
        const char* second;
        const char* expected;
    };
    // Plain text and %s alone take a shorter way than the others.
    const Case cases[] = {
        {"plain text\n", "", "", "plain text\n"},
        {"%s", "alone", "", "alone"},
        {"  %s (%s): not installed\n", "pack.bin", "Data pack", "  pack.bin (Data pack): not installed\n"},
        {"%s%s", "", "", ""},
        {"%s|%s", "x", nullptr, "x|(null)"},
        {"100%% %s", "sure", "", "100% sure"},
        {"[%5s]", "ab", "", "[   ab]"},
        {"%s and %.2s", "whole", "cut", "whole and cu"},
    };
    for (const Case& c : cases) {
        CapturedStdout out;
        say(c.format, c.first, c.second);
        sayRunEnds();
        EXPECT_EQ(out.written(), c.expected) << "format \"" << c.format << "\"";
    }
}

TEST(Console, ManyLinesArriveWholeAndInOrderWhereverTheBufferFills) {
    CapturedStdout out;
    std::string expected;
    for (int i = 0; i < 3000; ++i) { // a few times what the buffer holds
        std::string name = "pack" + std::to_string(i) + std::string(static_cast<size_t>(i % 7), 'x');
        say("  %s (%s): not installed\n", name.c_str(), "Data pack");
        say("\n");
        sayReportEnd();
        expected += "  " + name + " (Data pack): not installed\n\n";
    }
    sayRunEnds();
    // The first difference, not a diff of the whole text.
    std::string written = out.written();
    size_t same = 0;
    while (same < written.size() && same < expected.size() && written[same] == expected[same]) ++same;
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_EQ(same, expected.size()) << "first difference at byte " << same << ": \""
                                     << written.substr(same, 40) << "\" where \"" << expected.substr(same, 40)
                                     << "\" was expected";
}

TEST(Console, TextLongerThanTheBufferArrivesWholeAndInOrder) {
    CapturedStdout out;
    std::string big(200000, 'x');
    big[12345] = 'y';
    say("start ");
    say("%s", big.c_str());
    say(" end");
    sayRunEnds();
    EXPECT_EQ(out.written(), "start " + big + " end");
    say("again ");
    sayBeforeWaiting("%s|", big.c_str());
    EXPECT_EQ(out.written(), "start " + big + " endagain " + big + "|");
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
    EXPECT_EQ(out.written(), "  a (x): not installed\n\n  b (y): already up to date (1)\n\n");
    sayRunEnds();
    EXPECT_EQ(out.written(),
              "  a (x): not installed\n\n  b (y): already up to date (1)\n\n  c (z): not installed\n\n");
}

TEST(Console, ManyQuickReportsAreShownInLargeBlocks) {
    // A manifest of many files that are not installed must not cost a write
    // per entry, nor let the buffer grow without end.
    CapturedStdout out;
    const std::string report = "  kelvo/data-000000.dat (game data): not installed\n\n";
    std::string said;
    size_t shown = 0;
    for (int i = 0; i < 5000; ++i) {
        say("%s", report.c_str());
        sayReportEnd();
        said += report;
        size_t now = out.writtenLength();
        if (now != shown) {
            EXPECT_GE(now - shown, 16384u) << "a write of " << now - shown << " bytes after report " << i;
            shown = now;
        }
    }
    EXPECT_GT(shown, 0u);
    sayRunEnds();
    EXPECT_EQ(out.written(), said);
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
        sayRunEnds();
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
            if (fscanf(stat, "%*d %*s %c", &state) != 1) state = '?';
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
        // Kept in a variable: the fortified write() may not be ignored with a cast.
        body([] { [[maybe_unused]] ssize_t sent = write(readyFd, "r", 1); });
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
            sayBeforeWaiting("%s", bigText.c_str());
            sayBeforeWaiting("never");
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

TEST(Console, AFullNonBlockingStandardOutputIsWaitedForNotDropped) {
    // A console inherited in non-blocking mode, already full: every write
    // meets EAGAIN until the reader, who comes late, drains it.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_GT(fcntl(out[1], F_SETPIPE_SZ, 4096), 0);
    ASSERT_EQ(fcntl(out[1], F_SETFL, fcntl(out[1], F_GETFL) | O_NONBLOCK), 0);
    std::string filler;
    const std::string block(512, 'f'); // within PIPE_BUF: each write is whole or refused
    while (write(out[1], block.data(), block.size()) == static_cast<ssize_t>(block.size())) filler += block;
    ASSERT_EQ(errno, EAGAIN);
    sayRunEnds(); // the child starts with nothing of ours waiting
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        say("%s", waitingText.c_str()); // through the buffer
        say("%s", bigText.c_str());     // larger than the buffer: written straight
        sayLine("end");
        sayRunEnds();
        _exit(0);
    }
    close(out[1]);
    waitUntilSleeping(child); // in its wait for room
    std::string text = readAll(out[0]);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_TRUE(text == filler + waitingText + bigText + "end\n")
        << "got " << text.size() << " bytes, expected " << filler.size() + waitingText.size() + bigText.size() + 4;
}

// Makes the console take standard output for a terminal while it lives;
// afterwards it is not one again, as under a capture.
class OnATerminal {
public:
    OnATerminal() { setConsoleIsTerminal(true); }
    ~OnATerminal() { setConsoleIsTerminal(false); }
};

struct TextCase {
    const char* what;
    std::string text;
    std::string shown; // on a terminal
};

const TextCase textCases[] = {
    {"plain text", "kelvo.dat", "kelvo.dat"},
    {"empty text", "", ""},
    {"a backslash stays", "C:\\kelvo\\x41", "C:\\kelvo\\x41"},
    {"window title", "game\x1b]0;pwned\x07 data", "game\\x1b]0;pwned\\x07 data"},
    {"clipboard", "\x1b]52;c;cHduZWQ=\x07", "\\x1b]52;c;cHduZWQ=\\x07"},
    {"forged line", "a.dat\n  b.dat (x): already up to date (9)",
     "a.dat\\n  b.dat (x): already up to date (9)"},
    {"named controls", "\r\t\n", "\\r\\t\\n"},
    {"other C0 controls and DEL", "\x01\x08\x1f\x7f~", "\\x01\\x08\\x1f\\x7f~"},
    {"C1 controls in UTF-8", "\xc2\x9b" "2J\xc2\x80\xc2\x9f", "\\xc2\\x9b2J\\xc2\\x80\\xc2\\x9f"},
    {"first character after C1", "\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},
    {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
     "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
    {"bounds of three bytes", "\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf",
     "\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf"},
    {"bounds of four bytes", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
    {"raw 8-bit CSI", "\x9b" "2J", "\\x9b2J"},
    {"stray continuations", "a\x80\xbf" "b", "a\\x80\\xbfb"},
    {"overlong two bytes", "\xc0\xaf\xc1\xbf", "\\xc0\\xaf\\xc1\\xbf"},
    {"overlong three bytes", "\xe0\x80\xaf\xe0\x9f\xbf", "\\xe0\\x80\\xaf\\xe0\\x9f\\xbf"},
    {"overlong four bytes", "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
    {"surrogates", "\xed\xa0\x80\xed\xbf\xbf", "\\xed\\xa0\\x80\\xed\\xbf\\xbf"},
    {"beyond U+10FFFF", "\xf4\x90\x80\x80\xf5\x80\x80\x80", "\\xf4\\x90\\x80\\x80\\xf5\\x80\\x80\\x80"},
    {"bytes that never start a character", "\xf8\xfe\xff", "\\xf8\\xfe\\xff"},
    {"truncated at the end", "ab\xe2\x82", "ab\\xe2\\x82"},
    {"lone lead at the end", "\xc3", "\\xc3"},
    {"truncated before text", "\xe2\x82" "A\xf0\x9f\x98\xc3\xa9", "\\xe2\\x82A\\xf0\\x9f\\x98\xc3\xa9"},
    {"lead before lead", "\xc3\xc3\xa9", "\\xc3\xc3\xa9"},
    {"bidirectional controls", "\xd8\x9c" "a\xe2\x80\x8e\xe2\x80\x8f" "b\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae" "c\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
     "\\xd8\\x9ca\\xe2\\x80\\x8e\\xe2\\x80\\x8fb\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad\\xe2\\x80\\xaec\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9"},
    {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c",
     "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9c"},
    {"format characters of two and three bytes", "\xc2\xad\xd8\x80\xd8\x85\xdb\x9d\xdc\x8f\xe0\xa2\x90\xe0\xa2\x91\xe0\xa3\xa2\xe1\xa0\x8e\xe2\x80\x8b\xe2\x80\x8d\xe2\x81\xa0\xe2\x81\xa4\xe2\x81\xaa\xe2\x81\xaf\xef\xbb\xbf\xef\xbf\xb9\xef\xbf\xbb",
     "\\xc2\\xad\\xd8\\x80\\xd8\\x85\\xdb\\x9d\\xdc\\x8f\\xe0\\xa2\\x90\\xe0\\xa2\\x91\\xe0\\xa3\\xa2\\xe1\\xa0\\x8e\\xe2\\x80\\x8b\\xe2\\x80\\x8d\\xe2\\x81\\xa0\\xe2\\x81\\xa4\\xe2\\x81\\xaa\\xe2\\x81\\xaf\\xef\\xbb\\xbf\\xef\\xbf\\xb9\\xef\\xbf\\xbb"},
    {"format characters of four bytes", "\xf0\x91\x82\xbd\xf0\x91\x83\x8d\xf0\x93\x90\xb0\xf0\x93\x90\xbf\xf0\x9b\xb2\xa0\xf0\x9b\xb2\xa3\xf0\x9d\x85\xb3\xf0\x9d\x85\xba\xf3\xa0\x80\x81\xf3\xa0\x80\xa0\xf3\xa0\x81\xbf",
     "\\xf0\\x91\\x82\\xbd\\xf0\\x91\\x83\\x8d\\xf0\\x93\\x90\\xb0\\xf0\\x93\\x90\\xbf\\xf0\\x9b\\xb2\\xa0\\xf0\\x9b\\xb2\\xa3\\xf0\\x9d\\x85\\xb3\\xf0\\x9d\\x85\\xba\\xf3\\xa0\\x80\\x81\\xf3\\xa0\\x80\\xa0\\xf3\\xa0\\x81\\xbf"},
    {"neighbours of format characters", "\xc2\xac\xc2\xae\xd8\x9b\xd8\x9d\xdb\x9c\xdb\x9e\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\x9f\xe2\x81\xa5\xe2\x81\xb0\xef\xbb\xbe\xef\xbc\x80\xef\xbf\xb8\xef\xbf\xbc\xf0\x91\x82\xbc\xf0\x91\x82\xbe\xf0\x93\x90\xaf\xf0\x93\x91\x80\xf0\x9d\x85\xb2\xf0\x9d\x85\xbb\xf3\xa0\x80\x80\xf3\xa0\x82\x80",
     "\xc2\xac\xc2\xae\xd8\x9b\xd8\x9d\xdb\x9c\xdb\x9e\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\x9f\xe2\x81\xa5\xe2\x81\xb0\xef\xbb\xbe\xef\xbc\x80\xef\xbf\xb8\xef\xbf\xbc\xf0\x91\x82\xbc\xf0\x91\x82\xbe\xf0\x93\x90\xaf\xf0\x93\x91\x80\xf0\x9d\x85\xb2\xf0\x9d\x85\xbb\xf3\xa0\x80\x80\xf3\xa0\x82\x80"},
    {"format character beyond the object", std::string(60, 'x') + "\xe2\x80\xae",
     std::string(60, 'x') + "\\xe2\\x80\\xae"},
    {"escaped just inside the object", std::string(59, 'x') + "\x1b", std::string(59, 'x') + "\\x1b"},
    {"escaped just beyond the object", std::string(60, 'x') + "\x1b", std::string(60, 'x') + "\\x1b"},
    {"long text", std::string(3000, '\x07') + "end", [] {
         std::string shown;
         for (int i = 0; i < 3000; ++i) shown += "\\x07";
         return shown + "end";
     }()},
};

TEST(ConsoleText, OnATerminalControlsFormatCharactersAndInvalidUtf8AreEscaped) {
    OnATerminal terminal;
    for (const TextCase& c : textCases) {
        ConsoleText text(c.text.c_str());
        EXPECT_EQ(std::string(text.get()), c.shown) << c.what;
        // Text with nothing to escape needs no copy either.
        if (c.shown == c.text) {
            EXPECT_EQ(text.get(), c.text.c_str()) << c.what;
        }
    }
}

TEST(ConsoleText, ElsewhereTheTextItselfIsShown) {
    setConsoleIsTerminal(false);
    for (const TextCase& c : textCases)
        EXPECT_EQ(ConsoleText(c.text.c_str()).get(), c.text.c_str()) << c.what;
}

TEST(ConsoleText, ShowsThroughSay) {
    CapturedStdout out;
    {
        OnATerminal terminal;
        say("  %s (%s): not installed\n", ConsoleText("a\nb").get(), ConsoleText("\x1b]0;t\x07").get());
    }
    say("  %s (%s): not installed\n", ConsoleText("a\nb").get(), ConsoleText("\x1b]0;t\x07").get());
    sayRunEnds();
    EXPECT_EQ(out.written(),
              "  a\\nb (\\x1b]0;t\\x07): not installed\n  a\nb (\x1b]0;t\x07): not installed\n");
}

} // namespace
