// The interrupt handler and the holders that defer it and the other stopping
// signals. The handler uses async-signal-safe calls alone: the console's
// buffer is written with write(2), the terminal put back with tcsetattr.
#include "interrupts.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include "console.h"
#include "io.h"
#include "pending.h"

namespace {

// Depth of console calls and other deferring holders; the handler defers while it is not zero.
volatile sig_atomic_t deferDepth = 0;
volatile sig_atomic_t interruptPending = 0;
volatile sig_atomic_t terminalSaved = 0;
struct termios savedTerminal;

constexpr char kAborted[] = "\nAborted.\n";

[[noreturn]] void abortRun() {
    // A second interrupt while this writes must not start the output over.
    deferDepth = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (terminalSaved) (void)tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    removePendingFiles();
    writeConsoleBuffer();
    (void)writeAll(STDOUT_FILENO, kAborted, sizeof kAborted - 1); // the process ends: nothing better to do
    _exit(1);
}

// Every signal whose default action ends the process and that can be held
// back. The faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS and
// SIGABRT) cannot wait: a fault that is blocked when it is raised ends the
// process all the same. SIGKILL and SIGSTOP cannot be held at all.
sigset_t stopSignals() {
    static const int kStops[] = {SIGHUP,  SIGQUIT,   SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,
                                 SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGPWR,  SIGSTKFLT};
    sigset_t set;
    sigemptyset(&set);
    for (int signalNumber : kStops) sigaddset(&set, signalNumber);
    for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) sigaddset(&set, signalNumber);
    return set;
}

// The signals that restoreTerminalAndStop took over from their default
// action, and how many holders want them taken over: a remembered terminal
// and each pending file.
sigset_t stopsTakenOver;
int stopsWanted = 0;

// Any other signal that ends the run at the prompt or while a file is
// pending: the terminal gets its echo back and the pending files go, then the
// signal ends the process as its default action would have, with the same
// status (and no core, the process holding a password).
void restoreTerminalAndStop(int signalNumber) {
    if (terminalSaved) (void)tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    removePendingFiles();
    (void)signal(signalNumber, SIG_DFL);
    // Held back while this handler runs; it acts the moment the handler returns.
    (void)raise(signalNumber);
}

} // namespace

InterruptsDeferred::InterruptsDeferred() {
    deferDepth = deferDepth + 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

InterruptsDeferred::~InterruptsDeferred() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    deferDepth = deferDepth - 1;
    if (deferDepth == 0 && interruptPending) abortRun();
}

StopsDeferred::StopsDeferred() {
    sigset_t stops = stopSignals();
    (void)pthread_sigmask(SIG_BLOCK, &stops, &saved_); // cannot fail with a valid set
}

StopsDeferred::~StopsDeferred() {
    // A signal that waits acts the moment it is unblocked, by its default
    // action, which ends the process without a word: what the run has
    // reported so far is shown first (interrupts_ still holds SIGINT back).
    writeConsoleBuffer();
    (void)pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

void onInterrupt(int) {
    int savedErrno = errno;
    if (deferDepth > 0) {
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
    bool wasSaved = terminalSaved != 0;
    savedTerminal = settings;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    terminalSaved = 1;
    if (!wasSaved) takeOverStops();
}

void forgetTerminal() {
    if (terminalSaved == 0) return;
    terminalSaved = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    giveBackStops();
}

void takeOverStops() {
    if (stopsWanted++ > 0) return;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = restoreTerminalAndStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigset_t stops = stopSignals();
    sigemptyset(&stopsTakenOver);
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
        struct sigaction current;
        // A signal that the run was started with ignored (nohup) stays ignored.
        if (sigismember(&stops, signalNumber) != 1 || sigaction(signalNumber, nullptr, &current) != 0 ||
            current.sa_handler != SIG_DFL)
            continue;
        if (sigaction(signalNumber, &action, nullptr) == 0) sigaddset(&stopsTakenOver, signalNumber);
    }
}

void giveBackStops() {
    if (--stopsWanted > 0) return;
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber)
        if (sigismember(&stopsTakenOver, signalNumber) == 1) (void)signal(signalNumber, SIG_DFL); // as it was
    sigemptyset(&stopsTakenOver);
}
