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
// and the header [password] alone makes the reader prompt for the password
// that later downloads send. The reader is a cursor that only moves forward:
// it looks for "[", then "]", then each key in the fixed order hash, version,
// description, signature, each search starting where the last one ended. So a
// key may stand anywhere after the header (even beyond later headers, which
// are then passed over and lost), text between sections is skipped, and the
// first search that finds nothing ends the reading without a word. Values run
// to the next line feed and keep a carriage return before it. The reader
// writes a zero over each header's "]" and each value's line feed and copies
// nothing: the entries it hands on are slices of the text.
#include "manifest.h"

#include <cstdio>
#include <cstring>
#include <termios.h>
#include <unistd.h>

#include "console.h"
#include "update.h"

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

void updateEntry(const ManifestEntry& entry, void*) {
    updateFile(entry.name, entry.hash, entry.signature, entry.version, entry.description);
}
void consolePassword(void*) { promptForPassword(); }
void endOfReport(void*) {
    say("\n");
    sayReportEnd();
}

} // namespace

void readManifestWith(char* text, const ManifestHooks& hooks) {
    if (text == nullptr) return;
    char* cursor = text;
    while (*cursor != '\0') {
        char* open = strchr(cursor, '[');
        if (open == nullptr) return;
        char* name = open + 1;
        char* close = strchr(name, ']');
        if (close == nullptr) return;
        *close = '\0';
        cursor = close + 1;

        if (strcmp(name, "password") == 0) {
            passwordGiven = 1;
            hooks.readPassword(hooks.context);
            continue; // the rest of the section is not looked at
        }

        ManifestEntry entry;
        entry.name = name;
        const char* keys[] = {"hash=", "version=", "description="};
        const char** values[] = {&entry.hash, &entry.version, &entry.description};
        for (int i = 0; i < 3; ++i) {
            char* value = findValue(cursor, keys[i]);
            if (value == nullptr) return;
            cursor = cutValue(value);
            if (cursor == nullptr) return; // a value without its line feed: not handed on
            *values[i] = value;
        }
        char* signature = findValue(cursor, "signature=");
        if (signature == nullptr) return;
        entry.signature = signature;
        char* next = cutValue(signature);

        hooks.onEntry(entry, hooks.context);
        hooks.afterEntry(hooks.context);
        if (next == nullptr) return; // the signature ran to the end of the text
        cursor = next;
    }
}

void readManifest(char* text) {
    ManifestHooks hooks{updateEntry, consolePassword, endOfReport, nullptr};
    readManifestWith(text, hooks);
}

void promptForPassword() {
    say("Password: ");
    sayFlush();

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

    // At most 254 characters, or up to and with the line feed.
    char line[kPasswordMaxLength + 1];
    bool gotLine = fgets(line, sizeof line, stdin) != nullptr;

    if (echoOff) {
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &original); // nothing better to do if the terminal is gone
        forgetTerminal();
    }
    if (!gotLine) return; // keep the password that was there
    size_t length = strlen(line);
    if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
    memcpy(password, line, length + 1);
}
