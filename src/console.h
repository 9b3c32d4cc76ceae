// The one way the program prints. Output collects in a buffer, and the
// console alone decides when it is written out: when a text must stay on
// screen while the program waits, when slow work on a file begins, at the end
// of a file's report that had such work, and when the run ends. So a long run
// costs few system calls, and no caller needs to know that there is a buffer.
// The interrupt handler waits for a print that is under way, so an interrupt
// never loses, reorders or corrupts output.
#pragma once

#include <csignal>
#include <cstddef>

// Prints formatted text; it is shown at the next of the moments above.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints text and a line feed, like say.
void sayLine(const char* text);
// Prints formatted text that must be on screen while the program waits next
// (on the network, the disk or the person at the console): it is shown at
// once, after everything printed before it.
void sayBeforeWaiting(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Called when slow work on a file begins (hashing, downloading, decompressing):
// what is buffered is shown first, and the file's report is shown when it ends.
void sayWorkStarts();
// Called after the empty line that ends one file's report.
void sayReportEnd();
// Called once, on the way out of the run, however it ends: everything
// printed is shown.
void sayRunEnds();
// Writes one trace line, prefix, text and a line feed, straight to standard
// error, after what is buffered for standard output, so the two streams keep
// their order on one terminal. On a terminal the text is escaped as
// ConsoleText escapes it; the prefix is the program's own.
void traceWriteLine(const char* prefix, const char* text, size_t length);

// Server-provided text as the console may show it: on a terminal every control
// character and every byte of invalid UTF-8 is escaped; elsewhere the bytes stay as they are.
class ConsoleText {
public:
    explicit ConsoleText(const char* text);
    ~ConsoleText();
    ConsoleText(const ConsoleText&) = delete;
    ConsoleText& operator=(const ConsoleText&) = delete;
    const char* get() const;   // valid while the object lives

private:
    const char* shown_;
    char* escaped_ = nullptr; // owned, when the escaped text is longer than short_
    char short_[64];
};

// Whether standard output and standard error are terminals is asked once, when
// it first matters; tests set the answer instead.
void setConsoleIsTerminal(bool terminal);
// Whether standard output is a terminal, as the console escapes for it.
bool consoleIsTerminal();
void setTraceIsTerminal(bool terminal);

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
// "\nAborted." after any buffered output and ends the process with status 1; while a print is under way it runs right after it.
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
