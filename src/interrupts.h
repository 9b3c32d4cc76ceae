// Signals that would stop a run half-way: SIGINT held back while a print or
// other unbreakable work runs, the other stopping signals blocked over an
// overwrite, and the terminal's settings put back however the run ends.
#pragma once

#include <csignal>

// Holds SIGINT back while it lives, for work that must not stop half-way (the
// console's own prints use it too); an interrupt that arrives meanwhile acts
// when the outermost holder ends.
class InterruptsDeferred {
public:
    InterruptsDeferred();
    ~InterruptsDeferred();
    InterruptsDeferred(const InterruptsDeferred&) = delete;
    InterruptsDeferred& operator=(const InterruptsDeferred&) = delete;
};

// Holds back, while it lives, every signal that stops a run: SIGINT as
// InterruptsDeferred does, and every other one that ends the process by
// default and can be blocked (SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGPIPE,
// SIGALRM, the real-time signals and the rest, which keep their default
// action) by blocking them. For the overwrite of an installed file, which
// must end whole. A signal that arrived meanwhile acts when the holder ends,
// once what is buffered for standard output has been written.
class StopsDeferred {
public:
    StopsDeferred();
    ~StopsDeferred();
    StopsDeferred(const StopsDeferred&) = delete;
    StopsDeferred& operator=(const StopsDeferred&) = delete;

private:
    InterruptsDeferred interrupts_;
    sigset_t saved_;
};

// Installs onInterrupt for SIGINT.
void installInterruptHandler();
// The SIGINT handler: removes the pending files (src/pending.h), prints
// "\nAborted." after any buffered output and ends the process with status 1;
// while a print is under way it runs right after it.
void onInterrupt(int signalNumber);

// The terminal settings that the interrupt handler puts back, while a
// password read has the echo switched off; meanwhile every other signal that
// would end the run by its default action puts them back first too.
struct termios;
void rememberTerminal(const struct termios& settings);
void forgetTerminal();

// While one or more holders want it (a remembered terminal, a pending file),
// every signal that would end the run by its default action puts the
// terminal back and removes the pending files first; a signal that the run
// was started with ignored or handled is left alone. Each take-over is given
// back once.
void takeOverStops();
void giveBackStops();
