// Buffered console output and the interrupt handler that cooperates with it.
// Standard output is written only through write(2) from our own buffer, so
// the handler can empty that buffer with async-signal-safe calls alone.
#include "console.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr size_t kBufferSize = 1 << 16;
char pending[kBufferSize];
size_t pendingLength = 0;

// Depth of console calls and other deferring holders; the handler defers while it is not zero.
volatile sig_atomic_t consoleDepth = 0;
volatile sig_atomic_t interruptPending = 0;
volatile sig_atomic_t terminalSaved = 0;
struct termios savedTerminal;
bool reportDidWork = false;

constexpr char kAborted[] = "\nAborted.\n";

void writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                // A console inherited in non-blocking mode: wait until it takes more.
                struct pollfd ready = {fd, POLLOUT, 0};
                if (poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
            }
            return; // a closed or failing console: nothing better to do with the text
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
}

[[noreturn]] void abortRun() {
    // A second interrupt while this writes must not start the output over.
    consoleDepth = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (terminalSaved) (void)tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    writeAll(STDOUT_FILENO, pending, pendingLength);
    writeAll(STDOUT_FILENO, kAborted, sizeof kAborted - 1);
    _exit(1);
}

// Every console call holds interrupts back while it runs.
using ConsoleBusy = InterruptsDeferred;

void flushPending() {
    writeAll(STDOUT_FILENO, pending, pendingLength);
    pendingLength = 0;
}

void append(const char* text, size_t length) {
    if (length > kBufferSize - pendingLength) flushPending();
    if (length > kBufferSize) {
        writeAll(STDOUT_FILENO, text, length);
        return;
    }
    memcpy(pending + pendingLength, text, length);
    pendingLength += length;
}

} // namespace

InterruptsDeferred::InterruptsDeferred() {
    consoleDepth = consoleDepth + 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

InterruptsDeferred::~InterruptsDeferred() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    consoleDepth = consoleDepth - 1;
    if (consoleDepth == 0 && interruptPending) abortRun();
}

namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    return set;
}

} // namespace

StopsDeferred::StopsDeferred() {
    sigset_t stops = stopSignals();
    (void)pthread_sigmask(SIG_BLOCK, &stops, &saved_); // cannot fail with a valid set
}

StopsDeferred::~StopsDeferred() {
    // A signal that waits acts the moment it is unblocked, by its default
    // action, which ends the process without a word: what the run has
    // reported so far is shown first.
    sayFlush();
    (void)pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

void say(const char* format, ...) {
    ConsoleBusy busy;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    size_t room = kBufferSize - pendingLength;
    int needed = vsnprintf(pending + pendingLength, room, format, args);
    va_end(args);
    if (needed >= 0 && static_cast<size_t>(needed) < room) {
        pendingLength += static_cast<size_t>(needed);
    } else if (needed >= 0) {
        // Too long for what is left: format it on its own.
        char* text = static_cast<char*>(malloc(static_cast<size_t>(needed) + 1));
        if (text != nullptr) {
            vsnprintf(text, static_cast<size_t>(needed) + 1, format, again);
            append(text, static_cast<size_t>(needed));
            free(text);
        }
    }
    va_end(again);
}

void sayLine(const char* text) {
    ConsoleBusy busy;
    append(text, strlen(text));
    append("\n", 1);
}

void sayFlush() {
    ConsoleBusy busy;
    flushPending();
}

void sayWorkStarts() {
    ConsoleBusy busy;
    flushPending();
    reportDidWork = true;
}

void sayReportEnd() {
    ConsoleBusy busy;
    // A report without slow work (a file that is not installed) stays in the
    // buffer: a manifest of many such entries then costs no write per entry.
    if (reportDidWork || pendingLength > kBufferSize / 2) flushPending();
    reportDidWork = false;
}

void traceWrite(const char* data, size_t length) {
    ConsoleBusy busy;
    flushPending();
    writeAll(STDERR_FILENO, data, length);
}

size_t sayPendingLength() { return pendingLength; }

void onInterrupt(int) {
    int savedErrno = errno;
    if (consoleDepth > 0) {
        interruptPending = 1;
        errno = savedErrno;
        return;
    }
    abortRun();
}

void installInterruptHandler() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // A deferred interrupt returns into a write(2) of ours, which then goes on.
    action.sa_flags = SA_RESTART;
    (void)sigaction(SIGINT, &action, nullptr); // cannot fail for SIGINT with a valid handler
}

void rememberTerminal(const struct termios& settings) {
    savedTerminal = settings;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    terminalSaved = 1;
}

void forgetTerminal() {
    terminalSaved = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}
