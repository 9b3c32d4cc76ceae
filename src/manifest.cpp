// The manifest reader.
//
// The manifest is an INI-like text of sections. A file section reads
//
//   [name]
//   hash=<40 hex digits: SHA-1 of the decompressed release>
//   version=<text>
//   description=<text>
//   signature=<hex digits: RSA/SHA-1 signature of the decompressed release>
//
// and the header [password] alone asks for the password that later downloads
// send. The reader is a cursor that only moves forward: it looks for "[",
// then "]", then each key in the fixed order hash, version, description,
// signature, each search starting where the last one ended. So a key may
// stand anywhere after the header (even beyond later headers, which are then
// passed over and lost), text between sections is skipped, and the first
// search that finds nothing ends the reading without a word. Values run to
// the next line feed and keep a carriage return before it. The reader writes
// a zero over each header's "]" and each value's line feed and copies
// nothing: the items it yields are slices of the text.
//
// Five kinds of line stand where that reading passes over free text, so an
// updater that does not know them reads such a manifest as it reads any other:
//
//   objects=by-hash                        before the first header
//   serial=<N>                             before the first header
//   delta=zstd <OLD> <DELTA_BYTES> <NEW_BYTES>
//   sha256=<SHA-256 of the content>
//   size=<RELEASE_BYTES> <CONTENT_BYTES>
//                                          after a section's signature line,
//                                          before the next header
//
// OLD is the lower-case hex SHA-1 of an earlier release, the SHA-256 lower-
// case hex too, N and the sizes decimal (up to 19 digits). A line that begins
// "serial=" and is not one such number, or a second serial line, makes the
// serial malformed: a manifest must not leave its reader to choose which of
// two numbers it meant. None holds "[" or a key. They are read in place, without writing into
// the text, and may end in CR LF like every line.
#include "manifest.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "console.h"
#include "digest.h"
#include "holders.h"
#include "interrupts.h"

char password[kPasswordSize] = "";
int passwordGiven = 0;

namespace {

// Cuts the value that starts at value at its line feed; returns the position
// after the line feed, or null when the text ends first.
char* cutValue(char* value) {
    char* lineFeed = strchr(value, '\n');
    if (lineFeed == nullptr) return nullptr;
    *lineFeed = '\0';
    return lineFeed + 1;
}

// Finds key from cursor; returns where its value begins, or null.
char* findValue(char* cursor, const char* key) {
    char* found = strstr(cursor, key);
    return found ? found + strlen(key) : nullptr;
}

// The password that --password-file gave, for every password section.
char filePassword[kPasswordSize];
bool filePasswordLoaded = false;

// From the moment the process holds a password it dumps no core, where the
// password's copies would lie in the clear, and no other process of the
// user may trace it or read its memory. It stays so to the end of the run:
// the library's copies outlive ours.
void keepPasswordPrivate() {
    (void)prctl(PR_SET_DUMPABLE, 0L, 0L, 0L, 0L); // cannot fail with 0
}

// Shows "Password: " and reads one line of at most 254 characters from
// standard input into line, without its line feed, with the echo off on a
// terminal. False when nothing could be read.
bool promptForPassword(char line[kPasswordSize]) {
    sayBeforeWaiting("Password: ");

    struct termios original;
    bool echoOff = false;
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &original) == 0) {
        struct termios quiet = original;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL; // the line break still moves to a new line
        rememberTerminal(original);
        echoOff = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
        if (!echoOff) forgetTerminal();
    }

    keepPasswordPrivate();
    // At most 254 characters, or up to and with the line feed.
    bool gotLine = fgets(line, kPasswordMaxLength + 1, stdin) != nullptr;

    if (echoOff) {
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &original); // nothing better to do if the terminal is gone
        forgetTerminal();
    }
    if (!gotLine) return false;
    size_t length = strlen(line);
    if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';
    return true;
}

// Whether path lies in the folder where systemd puts a unit's credentials,
// which only the unit may read whatever the file's mode says.
bool underCredentialsDirectory(const char* path) {
    const char* directory = getenv("CREDENTIALS_DIRECTORY");
    if (directory == nullptr || *directory == '\0') return false;
    char* folder = realpath(directory, nullptr);
    char* file = realpath(path, nullptr);
    size_t length = folder ? strlen(folder) : 0;
    bool inside = folder && file && strncmp(file, folder, length) == 0 && file[length] == '/';
    free(folder);
    free(file);
    return inside;
}

} // namespace

bool nextManifestItem(ManifestCursor& cursor, ManifestItem& item) {
    char* at = cursor.next;
    cursor.next = nullptr; // until an item is complete, whatever stops the search ends the reading
    if (at == nullptr || *at == '\0') return false;
    char* open = strchr(at, '[');
    if (open == nullptr) return false;
    char* name = open + 1;
    char* close = strchr(name, ']');
    if (close == nullptr) return false;
    *close = '\0';
    at = close + 1;

    ManifestEntry entry{name, nullptr, nullptr, nullptr, nullptr};
    if (strcmp(name, "password") == 0) {
        item = ManifestItem{ManifestItemKind::PasswordSection, entry};
        cursor.next = at; // the rest of the section is not looked at
        return true;
    }
    const char* keys[] = {"hash=", "version=", "description="};
    const char** values[] = {&entry.hash, &entry.version, &entry.description};
    for (int i = 0; i < 3; ++i) {
        char* value = findValue(at, keys[i]);
        if (value == nullptr) return false;
        at = cutValue(value);
        if (at == nullptr) return false; // a value without its line feed: not handed on
        *values[i] = value;
    }
    char* signature = findValue(at, "signature=");
    if (signature == nullptr) return false;
    entry.signature = signature;
    item = ManifestItem{ManifestItemKind::FileEntry, entry};
    // Null when the signature runs to the end of the text: this entry is the last.
    cursor.next = cutValue(signature);
    if (cursor.next != nullptr) {
        // Up to the header that the next search finds.
        const char* header = strchr(cursor.next, '[');
        item.moreLines = cursor.next;
        item.moreEnd = header != nullptr ? header : cursor.next + strlen(cursor.next);
    }
    return true;
}

namespace {

// The line that starts at at, before end: its length without the line
// feed and a carriage return before it, and where the next line starts.
size_t lineAt(const char* at, const char* end, const char*& next) {
    const char* lineFeed = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(end - at)));
    const char* lineEnd = lineFeed != nullptr ? lineFeed : end;
    next = lineFeed != nullptr ? lineFeed + 1 : end;
    if (lineEnd > at && lineEnd[-1] == '\r') --lineEnd;
    return static_cast<size_t>(lineEnd - at);
}

// The next line from at before end, without its line end, as line..lineEnd;
// at moves past it. False at end.
bool nextLine(const char*& at, const char* end, const char*& line, const char*& lineEnd) {
    if (at == nullptr || at >= end) return false;
    const char* next;
    size_t length = lineAt(at, end, next);
    line = at;
    lineEnd = at + length;
    at = next;
    return true;
}

} // namespace

bool readDecimal(const char*& at, const char* end, uint64_t& value) {
    const char* start = at;
    value = 0;
    while (at < end && *at >= '0' && *at <= '9' && at - start < 19) value = value * 10 + static_cast<uint64_t>(*at++ - '0');
    return at > start && (at == end || *at < '0' || *at > '9');
}

ManifestHead readManifestHead(const char* text) {
    ManifestHead head;
    if (text == nullptr) return head;
    const char* end = text + strcspn(text, "[");
    static const char kObjects[] = "objects=by-hash";
    static const char kSerial[] = "serial=";
    const size_t serialPrefix = strlen(kSerial);
    for (const char* at = text; at < end;) {
        const char* next;
        size_t length = lineAt(at, end, next);
        // A line cut by the header is not a line before it.
        bool whole = next < end || (next == end && end > text && end[-1] == '\n');
        if (whole && length == strlen(kObjects) && memcmp(at, kObjects, length) == 0) head.objectsByHash = true;
        if (whole && length >= serialPrefix && memcmp(at, kSerial, serialPrefix) == 0) {
            const char* digits = at + serialPrefix;
            const char* lineEnd = at + length;
            uint64_t value = 0;
            bool number = readDecimal(digits, lineEnd, value) && digits == lineEnd;
            head.serialLine = number && head.serialLine == SerialLine::Absent ? SerialLine::Read : SerialLine::Malformed;
            head.serial = head.serialLine == SerialLine::Read ? value : 0;
        }
        at = next;
    }
    return head;
}

bool nextDeltaLine(const char*& at, const char* end, DeltaLine& line) {
    static const char kDelta[] = "delta=zstd ";
    const size_t prefix = strlen(kDelta);
    const char* field;
    const char* fieldEnd;
    while (nextLine(at, end, field, fieldEnd)) {
        size_t length = static_cast<size_t>(fieldEnd - field);
        if (length < prefix + kHexDigestLength || memcmp(field, kDelta, prefix) != 0) continue;
        field += prefix;
        if (!isLowerHexRun(field, kHexDigestLength) || field + kHexDigestLength == fieldEnd ||
            field[kHexDigestLength] != ' ')
            continue;
        DeltaLine found{};
        memcpy(found.oldHash, field, kHexDigestLength);
        found.oldHash[kHexDigestLength] = '\0';
        field += kHexDigestLength + 1;
        if (!readDecimal(field, fieldEnd, found.deltaBytes) || field == fieldEnd || *field++ != ' ') continue;
        if (!readDecimal(field, fieldEnd, found.newBytes) || field != fieldEnd) continue;
        line = found;
        return true;
    }
    return false;
}

ReleaseBinding readReleaseBinding(const char* at, const char* end) {
    static const char kSha256[] = "sha256=";
    static const char kSize[] = "size=";
    ReleaseBinding binding;
    const char* field;
    const char* fieldEnd;
    while (nextLine(at, end, field, fieldEnd)) {
        size_t length = static_cast<size_t>(fieldEnd - field);
        if (length >= strlen(kSha256) && memcmp(field, kSha256, strlen(kSha256)) == 0) {
            field += strlen(kSha256);
            bool hex = static_cast<size_t>(fieldEnd - field) == kHexSha256Length &&
                       isLowerHexRun(field, kHexSha256Length);
            bool first = binding.sha256 == LineFound::Missing;
            binding.sha256 = first && hex ? LineFound::Read : LineFound::Malformed;
            if (binding.sha256 == LineFound::Read) {
                memcpy(binding.sha256Hex, field, kHexSha256Length);
                binding.sha256Hex[kHexSha256Length] = '\0';
            }
        } else if (length >= strlen(kSize) && memcmp(field, kSize, strlen(kSize)) == 0) {
            field += strlen(kSize);
            uint64_t release = 0;
            uint64_t content = 0;
            bool read = readDecimal(field, fieldEnd, release) && field != fieldEnd && *field++ == ' ' &&
                        readDecimal(field, fieldEnd, content) && field == fieldEnd && release > 0 &&
                        release <= static_cast<uint64_t>(INT64_MAX) &&
                        content <= static_cast<uint64_t>(INT64_MAX);
            bool first = binding.size == LineFound::Missing;
            binding.size = first && read ? LineFound::Read : LineFound::Malformed;
            binding.releaseBytes = binding.size == LineFound::Read ? release : 0;
            binding.contentBytes = binding.size == LineFound::Read ? content : 0;
        }
    }
    return binding;
}

void answerPasswordSection(bool ask) {
    passwordGiven = 1;
    if (!ask) return;
    char line[kPasswordSize];
    const char* answer = filePasswordLoaded ? filePassword : promptForPassword(line) ? line : nullptr;
    if (answer != nullptr) memcpy(password, answer, strlen(answer) + 1);
    explicit_bzero(line, sizeof line);
}

bool loadPasswordFile(const char* path, char* reason, size_t reasonSize) {
    // A link would let whoever may write its folder choose which file is
    // sent as the password.
    FileDescriptor file(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
    struct stat status;
    if (!file.valid() && errno == ELOOP) {
        snprintf(reason, reasonSize, "Cannot read the password file %s (a symbolic link).", path);
        return false;
    }
    if (!file.valid() || fstat(file.get(), &status) != 0) {
        snprintf(reason, reasonSize, "Cannot read the password file %s (%s).", path, strerror(errno));
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        snprintf(reason, reasonSize, "Cannot read the password file %s (not a regular file).", path);
        return false;
    }
    // Another user's file holds that user's word, not this one's: a run as
    // root must not send what someone else left for it.
    if (status.st_uid != geteuid() && status.st_uid != 0) {
        snprintf(reason, reasonSize, "The password file %s belongs to neither this user nor root.", path);
        return false;
    }
    // As ssh does with its keys: a secret that others may read is no longer one.
    if ((status.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0 && !underCredentialsDirectory(path)) {
        snprintf(reason, reasonSize, "The password file %s may be read or written by others than its owner.",
                 path);
        return false;
    }
    keepPasswordPrivate();
    // The first line, its line feed dropped; one character more than a
    // password may have tells a line that is too long.
    char text[kPasswordMaxLength + 2];
    size_t length = 0;
    bool ended = false;
    while (length < sizeof text && !ended) {
        ssize_t got = read(file.get(), text + length, sizeof text - length);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            snprintf(reason, reasonSize, "Cannot read the password file %s (%s).", path, strerror(errno));
            explicit_bzero(text, sizeof text);
            return false;
        }
        if (got == 0) ended = true;
        length += static_cast<size_t>(got);
        if (memchr(text, '\n', length) != nullptr) ended = true;
    }
    const char* lineFeed = static_cast<const char*>(memchr(text, '\n', length));
    size_t lineLength = lineFeed ? static_cast<size_t>(lineFeed - text) : length;
    bool fits = lineLength <= static_cast<size_t>(kPasswordMaxLength);
    if (fits) {
        memcpy(filePassword, text, lineLength);
        filePassword[lineLength] = '\0';
        filePasswordLoaded = true;
    } else {
        snprintf(reason, reasonSize, "The password in %s is longer than %d characters.", path, kPasswordMaxLength);
    }
    explicit_bzero(text, sizeof text);
    return fits;
}

void wipePasswords() {
    explicit_bzero(password, sizeof password);
    explicit_bzero(filePassword, sizeof filePassword);
    filePasswordLoaded = false;
}
