// The one way the program prints. Output collects in a buffer, and the
// console alone decides when it is written out: when a text must stay on
// screen while the program waits, when slow work on a file begins, at the end
// of a file's report that had such work, and when the run ends. So a long run
// costs few system calls, and no caller needs to know that there is a buffer.
// The interrupt handler (interrupts.h) waits for a print that is under way,
// so an interrupt never loses, reorders or corrupts output.
#pragma once

#include <cstddef>

// Prints formatted text; it is shown at the next of the moments above.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints text and a line feed, like say.
void sayLine(const char* text);
// Under --verbose (showReasons), the cause of the failure printed just
// before it, in the words of what failed (the system's errno text, the HTTP
// library's error buffer, the server's status line), on one line indented
// under it; escaped as ConsoleText escapes. Otherwise, and for an empty
// reason, nothing.
void sayReason(const char* reason);
void showReasons(bool shown);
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
// Writes out what is buffered, with async-signal-safe calls alone: for the
// interrupt handler, which calls it only while no print is under way, and
// before a held-back signal is let through.
void writeConsoleBuffer();
// Writes one trace line, prefix, text and a line feed, straight to standard
// error, after what is buffered for standard output, so the two streams keep
// their order on one terminal. On a terminal the text is escaped as
// ConsoleText escapes it (escape.h); the prefix is the program's own.
void traceWriteLine(const char* prefix, const char* text, size_t length);

// Server-provided text as the console may show it: on a terminal every control
// character, every format character (bidirectional controls, the line and
// paragraph separators) and every byte of invalid UTF-8 is escaped as
// escapeText does; elsewhere the bytes stay as they are.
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
// Whether any text written to standard output so far was lost to a failed write.
bool consoleOutputLost();
void setTraceIsTerminal(bool terminal);
