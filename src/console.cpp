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
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include "io.h"
#include "pending.h"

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

void writeOut(int fd, const char* data, size_t length) {
    (void)writeAll(fd, data, length); // a closed or failing console: nothing better to do with the text
}

[[noreturn]] void abortRun() {
    // A second interrupt while this writes must not start the output over.
    consoleDepth = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (terminalSaved) (void)tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    removePendingFiles();
    writeOut(STDOUT_FILENO, pending, pendingLength);
    writeOut(STDOUT_FILENO, kAborted, sizeof kAborted - 1);
    _exit(1);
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

// The longest console form of one byte: "\xNN".
constexpr size_t kMostShown = 4;

// The length of the valid UTF-8 sequence of two to four bytes at text (of
// left bytes), or 0 for an invalid one: overlong forms, surrogates and code
// points beyond U+10FFFF are invalid too.
size_t utf8SequenceLength(const unsigned char* text, size_t left) {
    unsigned char lead = text[0];
    unsigned char low = 0x80, high = 0xBF; // the bounds of the second byte
    size_t length;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (left < length || text[1] < low || text[1] > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (text[i] < 0x80 || text[i] > 0xBF) return 0;
    return length;
}

// Puts the console form of the character at text (of left bytes) into shown,
// its length into shownLength, and returns how many bytes of text it takes.
// A terminal acts on control characters, C1 ones in UTF-8 included, and may
// take a broken sequence as the start of one: those bytes are escaped one by
// one, so the second byte of a C1 control is escaped as a stray continuation.
size_t showCharacter(const unsigned char* text, size_t left, char shown[kMostShown], size_t& shownLength) {
    static const char kHexDigits[] = "0123456789abcdef";
    unsigned char byte = text[0];
    if (byte >= 0x20 && byte < 0x7F) {
        shown[0] = static_cast<char>(byte);
        shownLength = 1;
        return 1;
    }
    size_t sequence = byte >= 0x80 ? utf8SequenceLength(text, left) : 0;
    bool c1Control = sequence == 2 && byte == 0xC2 && text[1] <= 0x9F;
    if (sequence > 0 && !c1Control) {
        memcpy(shown, text, sequence);
        shownLength = sequence;
        return sequence;
    }
    shown[0] = '\\';
    shownLength = 2;
    if (byte == '\r') {
        shown[1] = 'r';
    } else if (byte == '\n') {
        shown[1] = 'n';
    } else if (byte == '\t') {
        shown[1] = 't';
    } else {
        shown[1] = 'x';
        shown[2] = kHexDigits[byte >> 4];
        shown[3] = kHexDigits[byte & 0xF];
        shownLength = 4;
    }
    return 1;
}

// Escapes length bytes of text into out, which has room bytes, as far as
// whole characters fit, and ends it with a zero when there is room; returns
// the length of the whole escaped text, as snprintf does.
size_t escapeText(const char* text, size_t length, char* out, size_t room) {
    const unsigned char* at = reinterpret_cast<const unsigned char*>(text);
    size_t total = 0;
    size_t written = 0;
    bool full = room == 0;
    while (length > 0) {
        char shown[kMostShown];
        size_t shownLength;
        size_t taken = showCharacter(at, length, shown, shownLength);
        if (!full && written + shownLength < room) {
            memcpy(out + written, shown, shownLength);
            written += shownLength;
        } else {
            full = true; // a later, shorter character must not follow a missing one
        }
        total += shownLength;
        at += taken;
        length -= taken;
    }
    if (room > 0) out[written] = '\0';
    return total;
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

} // namespace

StopsDeferred::StopsDeferred() {
    sigset_t stops = stopSignals();
    (void)pthread_sigmask(SIG_BLOCK, &stops, &saved_); // cannot fail with a valid set
}

StopsDeferred::~StopsDeferred() {
    // A signal that waits acts the moment it is unblocked, by its default
    // action, which ends the process without a word: what the run has
    // reported so far is shown first (interrupts_ still holds SIGINT back).
    flushPending();
    (void)pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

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

void setTraceIsTerminal(bool terminal) { stderrIsTerminal = terminal ? 1 : 0; }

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

namespace {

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
