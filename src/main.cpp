// Run control: the banner and command line, the manifest transfer, the hand-over
// to the manifest reader, the closing prompt and the exit status.
#include "main.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "console.h"
#include "kelvo.h"
#include "manifest.h"
#include "transfer.h"

RunOptions runOptions;

namespace {

constexpr char kBanner[] =
    "KelvoUpdater v0.0.6\n"
    "Copyright (C) 2026 The Kelvo developers. Updates arrive signed and are checked before use.\n";

bool isOption(const char* argument, const char* shortForm, const char* longForm) {
    return strcmp(argument, shortForm) == 0 || strcmp(argument, longForm) == 0;
}

// A standard descriptor that whoever started us left closed would go to the
// first file opened, and a progress dot into a download. False when one of
// them cannot be given to /dev/null.
bool openMissingStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor is fd itself, since those below it are open.
        if (open("/dev/null", O_RDWR) != fd) return false;
    }
    return true;
}

enum class FolderLock { Held, Busy, Unavailable };

// One run at a time per folder: two would overwrite the same files at once.
// The lock is on the folder itself, so no lock file is left anywhere, and it
// lasts as long as the process, since the descriptor is never closed.
FolderLock lockFolder() {
    int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return FolderLock::Unavailable;
    int result;
    while ((result = flock(folder, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (result == 0) return FolderLock::Held;
    FolderLock outcome = errno == EWOULDBLOCK ? FolderLock::Busy : FolderLock::Unavailable;
    (void)close(folder); // only read, never written
    return outcome;
}

} // namespace

CommandLine parseCommandLine(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (isOption(argument, "-h", "--help")) return CommandLine::Usage;
        if (isOption(argument, "-q", "--quiet")) {
            runOptions.quietMode = 1;
        } else if (isOption(argument, "-d", "--debug")) {
            runOptions.debugMode = 1;
        } else if (isOption(argument, "-p", "--proxy")) {
            if (++i >= argc) return CommandLine::MissingProxy;
            runOptions.proxyAddress = argv[i]; // taken whole, whatever it looks like
        } else {
            return CommandLine::Usage;
        }
    }
    return CommandLine::Run;
}

int kelvoMain(int argc, char** argv) {
    if (!openMissingStandardDescriptors()) return 1; // with no console, not even that can be said
    // A write beyond a file-size limit fails and is reported like any other
    // failed write, instead of ending the run without a word.
    (void)signal(SIGXFSZ, SIG_IGN); // cannot fail for a valid signal
    runOptions.quietMode = 0;
    runOptions.debugMode = 0;
    say("%s\n", kBanner);

    switch (parseCommandLine(argc, argv)) {
    case CommandLine::Usage:
        say("Usage: %s [--help] [--quiet] [--debug]\n", argv[0]);
        sayFlush();
        return 0;
    case CommandLine::MissingProxy:
        sayLine("Error: Missing argument for proxy.");
        sayFlush();
        return 1;
    case CommandLine::Run:
        break;
    }
    // A folder that cannot be opened to lock it is updated as before: only
    // another run of ours in it could take the lock.
    if (lockFolder() == FolderLock::Busy) {
        sayLine("Another update is running in this folder.");
        sayFlush();
        return 1;
    }

    // Only plain HTTP is spoken, so the library's TLS layer is never started.
    (void)curl_global_init(CURL_GLOBAL_WIN32); // a failure shows in the transfer that follows
    CURL* manifestHandle = curl_easy_init();
    manifestText = nullptr;
    manifestLength = 0;
    installInterruptHandler();

    say("Connecting...");
    sayFlush();
    int result = fetchManifest(manifestHandle);
    if (result != 0) {
        say("\rError connecting to update server (%d).\n", result);
        sayFlush();
        return 1;
    }
    sayLine("\rChecking versions:");
    sayFlush();

    receiveMode = ToFile;
    readManifest(manifestText);
    curl_global_cleanup();

    if (!runOptions.quietMode) {
        sayLine("\nPress ENTER to exit.");
        sayFlush();
        (void)getchar(); // any character or the end of input ends the wait
    }
    sayFlush();
    return 0;
}
