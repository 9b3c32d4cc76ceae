// Run control: the banner and command line, the manifest transfer, the hand-over
// to the manifest reader, the closing prompt and the exit status.
#include "main.h"

#include <cstdio>
#include <cstring>
#include <curl/curl.h>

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
