// The password of a password section: the password file read once and
// checked as a secret must be, the prompt with the echo off, and the copies
// wiped. From the first password on, the process is kept from other
// processes of the user and from core dumps.
#include "password.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "console.h"
#include "folder.h"
#include "holders.h"
#include "interrupts.h"
#include "io.h"
#include "kelvo.h"

char password[kPasswordSize] = "";
int passwordGiven = 0;

namespace {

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

void answerPasswordSection(bool ask) {
    passwordGiven = 1;
    if (!ask) return;
    char line[kPasswordSize];
    const char* answer = filePasswordLoaded ? filePassword : promptForPassword(line) ? line : nullptr;
    if (answer != nullptr) memcpy(password, answer, strlen(answer) + 1);
    explicit_bzero(line, sizeof line);
}

bool loadPasswordFile(const char* path, char* reason, size_t reasonSize) {
    int opened = -1;
    // As ssh does with its keys: a secret that others may read is no longer one.
    OwnFile found = openOwnFile(AT_FDCWD, path, S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH, opened);
    int error = errno;
    FileDescriptor file(opened);
    if (found == OwnFile::OpenToOthers && underCredentialsDirectory(path)) found = OwnFile::Trusted;
    switch (found) {
    case OwnFile::Trusted:
        break;
    case OwnFile::Link:
        snprintf(reason, reasonSize, "Cannot read the password file %s (a symbolic link).", path);
        return false;
    case OwnFile::Missing:
    case OwnFile::Unreadable:
        snprintf(reason, reasonSize, "Cannot read the password file %s (%s).", path, strerror(error));
        return false;
    case OwnFile::NotRegular:
        snprintf(reason, reasonSize, "Cannot read the password file %s (not a regular file).", path);
        return false;
    case OwnFile::AnotherUsers:
        snprintf(reason, reasonSize, "The password file %s belongs to neither this user nor root.", path);
        return false;
    case OwnFile::OpenToOthers:
        snprintf(reason, reasonSize, "The password file %s may be read or written by others than its owner.",
                 path);
        return false;
    }
    keepPasswordPrivate();
    // The first line, its line feed dropped; one character more than a
    // password may have tells a line that is too long.
    char text[kPasswordMaxLength + 2];
    ssize_t got = readFull(file.get(), text, sizeof text);
    if (got < 0) {
        snprintf(reason, reasonSize, "Cannot read the password file %s (%s).", path, strerror(errno));
        explicit_bzero(text, sizeof text);
        return false;
    }
    size_t length = static_cast<size_t>(got);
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
