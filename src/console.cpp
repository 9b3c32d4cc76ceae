// Buffered console output: the buffer, the moments it is written, the short
// way for plain formats, and server text escaped on a terminal. Standard
// output is written only through write(2) from our own buffer, so the
// interrupt handler can empty that buffer with async-signal-safe calls alone.
#include "console.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "escape.h"
#include "interrupts.h"
#include "io.h"

namespace {

constexpr size_t kBufferSize = 1 << 16;
char pending[kBufferSize];
size_t pendingLength = 0;

bool reportDidWork = false;

// Set by --verbose; read by sayReason.
bool reasonsShown = false;

// Set once a write to standard output has failed; read by consoleOutputLost.
volatile sig_atomic_t outputLost = 0;

void writeOut(int fd, const char* data, size_t length) {
    // A closed or failing console: nothing better to do with the text than
    // to remember that it was lost.
    if (!writeAll(fd, data, length) && fd == STDOUT_FILENO) outputLost = 1;
}

// Every console call holds interrupts back while it runs.
using ConsoleBusy = InterruptsDeferred;

void flushPending() {
    writeOut(STDOUT_FILENO, pending, pendingLength);
    pendingLength = 0;
}

void append(const char* text, size_t length) {
    if (length > kBufferSize - pendingLength) flushPending();
    if (length > kBufferSize) {
        writeOut(STDOUT_FILENO, text, length);
        return;
    }
    memcpy(pending + pendingLength, text, length);
    pendingLength += length;
}

// A format of plain text and "%s" alone, the kind of every line of a file's
// report, is copied into the buffer piece by piece: vsnprintf's machinery
// costs several hundred instructions a call, most of the run's own work when
// a manifest lists many files that are not installed. False, having written
// nothing, for any other format or when the text would not fit where vsnprintf's
// would; the caller then formats it as before.
bool appendPlainStrings(const char* format, va_list args) {
    static const size_t kMostStrings = 8;
    const char* strings[kMostStrings];
    size_t lengths[kMostStrings];
    size_t count = 0;
    size_t total = 0;
    for (const char* c = format; *c != '\0'; ++c) {
        if (*c != '%') {
            ++total;
            continue;
        }
        if (c[1] != 's' || count == kMostStrings) return false;
        strings[count] = va_arg(args, const char*);
        if (strings[count] == nullptr) return false; // printf has its own word for that
        lengths[count] = strlen(strings[count]);
        total += lengths[count];
        ++count;
        ++c;
    }
    if (total >= kBufferSize - pendingLength) return false;
    char* out = pending + pendingLength;
    size_t next = 0;
    for (const char* c = format; *c != '\0'; ++c) {
        const char* run = c;
        while (*c != '\0' && *c != '%') ++c;
        memcpy(out, run, static_cast<size_t>(c - run));
        out += c - run;
        if (*c == '\0') break;
        memcpy(out, strings[next], lengths[next]);
        out += lengths[next];
        ++next;
        ++c; // the 's'
    }
    pendingLength += total;
    return true;
}

void appendFormatted(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
void appendFormatted(const char* format, va_list args) {
    va_list plain;
    va_copy(plain, args);
    bool copied = appendPlainStrings(format, plain);
    va_end(plain);
    if (copied) return;
    va_list again;
    va_copy(again, args);
    size_t room = kBufferSize - pendingLength;
    int needed = vsnprintf(pending + pendingLength, room, format, args);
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

// Whether standard output and standard error are terminals: -1 until asked.
int stdoutIsTerminal = -1;
int stderrIsTerminal = -1;

bool isTerminal(int fd, int& known) {
    if (known < 0) known = isatty(fd) == 1 ? 1 : 0;
    return known == 1;
}

// One trace line is gathered here, so that it costs one write however it was put together.
char traceBlock[4096];
size_t traceBlockLength = 0;

void traceAppend(const char* data, size_t length) {
    while (length > 0) {
        if (traceBlockLength == sizeof traceBlock) {
            writeOut(STDERR_FILENO, traceBlock, traceBlockLength);
            traceBlockLength = 0;
        }
        size_t piece = sizeof traceBlock - traceBlockLength;
        if (piece > length) piece = length;
        memcpy(traceBlock + traceBlockLength, data, piece);
        traceBlockLength += piece;
        data += piece;
        length -= piece;
    }
}

} // namespace

void writeConsoleBuffer() { flushPending(); }

void say(const char* format, ...) {
    ConsoleBusy busy;
    va_list args;
    va_start(args, format);
    appendFormatted(format, args);
    va_end(args);
}

void sayLine(const char* text) {
    ConsoleBusy busy;
    append(text, strlen(text));
    append("\n", 1);
}

void sayReason(const char* reason) {
    if (!reasonsShown || reason == nullptr || *reason == '\0') return;
    ConsoleText shown(reason);
    say("      Reason: %s\n", shown.get());
}

void showReasons(bool shown) { reasonsShown = shown; }

void sayBeforeWaiting(const char* format, ...) {
    ConsoleBusy busy;
    va_list args;
    va_start(args, format);
    appendFormatted(format, args);
    va_end(args);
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

void sayRunEnds() {
    ConsoleBusy busy;
    flushPending();
}

void traceWriteLine(const char* prefix, const char* text, size_t length) {
    ConsoleBusy busy;
    flushPending();
    traceAppend(prefix, strlen(prefix));
    if (isTerminal(STDERR_FILENO, stderrIsTerminal)) {
        const unsigned char* at = reinterpret_cast<const unsigned char*>(text);
        while (length > 0) {
            char shown[kMostShown];
            size_t shownLength;
            size_t taken = showCharacter(at, length, shown, shownLength);
            traceAppend(shown, shownLength);
            at += taken;
            length -= taken;
        }
    } else {
        traceAppend(text, length);
    }
    traceAppend("\n", 1);
    writeOut(STDERR_FILENO, traceBlock, traceBlockLength);
    traceBlockLength = 0;
}

ConsoleText::ConsoleText(const char* text) : shown_(text) {
    if (!isTerminal(STDOUT_FILENO, stdoutIsTerminal)) return;
    size_t length = strlen(text);
    size_t needed = escapeText(text, length, nullptr, 0);
    if (needed == length) return; // escaping only ever lengthens: nothing to escape
    if (needed >= sizeof short_) escaped_ = static_cast<char*>(malloc(needed + 1));
    if (escaped_ != nullptr) {
        escapeText(text, length, escaped_, needed + 1);
        shown_ = escaped_;
    } else {
        // Short text, or no memory for long text: what fits, but never a raw byte.
        escapeText(text, length, short_, sizeof short_);
        shown_ = short_;
    }
}

ConsoleText::~ConsoleText() { free(escaped_); }

const char* ConsoleText::get() const { return shown_; }

void setConsoleIsTerminal(bool terminal) { stdoutIsTerminal = terminal ? 1 : 0; }

bool consoleIsTerminal() { return isTerminal(STDOUT_FILENO, stdoutIsTerminal); }

bool consoleOutputLost() { return outputLost != 0; }

void setTraceIsTerminal(bool terminal) { stderrIsTerminal = terminal ? 1 : 0; }
