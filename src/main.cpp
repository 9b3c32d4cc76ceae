// Run control: the banner and command line, the manifest transfer, the walk
// over the manifest's items, the closing prompt and the exit status.
#include "main.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <fcntl.h>
#include <getopt.h>
#include <algorithm>
#include <vector>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "holders_curl.h"
#include "inflate.h"
#include "install.h"
#include "interrupts.h"
#include "kelvo.h"
#include "folder_lock.h"
#include "state_folder.h"
#include "manifest.h"
#include "manifest_cache.h"
#include "numbers.h"
#include "parts.h"
#include "password.h"
#include "report.h"
#include "signed_manifest.h"
#include "transfer.h"
#include "tries.h"
#include "io.h"
#include "update.h"
#include "update_key.h"

RunOptions runOptions;
const char kVersion[] = KELVO_VERSION;
const char* commandLineProblem = nullptr;
const char* commandLineValue = nullptr;
const char* commandLineForm = nullptr;

namespace {

constexpr char kBanner[] =
    "KelvoUpdater v" KELVO_VERSION "\n"
    "Copyright (C) 2026 The Kelvo developers. Updates arrive signed and are checked before use.\n";

// A count in decimal digits alone, at most most; false for anything else.
bool readCount(const char* text, size_t length, int64_t most, int64_t& count) {
    uint64_t value = 0;
    if (!readDecimal(std::string_view(text, length), static_cast<uint64_t>(most), value)) return false;
    count = static_cast<int64_t>(value);
    return true;
}

// --max-time: whole seconds above 0, as far as a long and the clock reach.
bool readSeconds(const char* text, long& seconds) {
    int64_t count = 0;
    if (!readCount(text, strlen(text), int64_t{1} << 40, count) || count == 0) return false;
    seconds = static_cast<long>(count);
    return true;
}

// --limit-rate: bytes per second above 0, with curl's suffixes for 1024,
// 1024 squared and 1024 cubed, of either case.
bool readRate(const char* text, int64_t& rate) {
    size_t length = strlen(text);
    int shift = 0;
    if (length > 0) {
        switch (text[length - 1]) {
        case 'k': case 'K': shift = 10; break;
        case 'm': case 'M': shift = 20; break;
        case 'g': case 'G': shift = 30; break;
        default: break;
        }
    }
    if (shift > 0) --length;
    int64_t count = 0;
    if (!readCount(text, length, INT64_MAX >> shift, count) || count == 0) return false;
    rate = count << shift;
    return true;
}

bool readProgress(const char* text, Progress& progress) {
    static const struct { const char* name; Progress form; } kForms[] = {
        {"dots", Progress::Dots}, {"bar", Progress::Bar}, {"none", Progress::None}};
    for (const auto& form : kForms) {
        if (strcmp(text, form.name) == 0) {
            progress = form.form;
            return true;
        }
    }
    return false;
}

// The most tries more that --retry takes: with the waits doubling up to a
// minute, a hundred already keep a run going for more than an hour and a half.
constexpr int64_t kMostRetries = 100;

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

// What the look for an install that a crash left unfinished found.
Unfinished unfinishedInstall = Unfinished::None;

// A build with mirrors names the manifest's address on each.
void sayMirrors() {
    if (serverCount() == 1) return;
    std::string list;
    for (int server = 1; server < serverCount(); ++server)
        list += (server > 1 ? ", " : "") + serverAddress(server, kManifestName);
    say("Mirrors: %s\n", list.c_str());
}

// The status of a run that read the whole manifest.
int finalStatus() {
    // Under --check a file that waits for its install to be completed is not current.
    if (runOptions.checkMode && (entriesIn(FileState::Old) > 0 || unfinishedInstall == Unfinished::Waiting)) return 2;
    if (runOptions.failMode &&
        (entriesIn(FileState::Failed) + entriesIn(FileState::Refused) > 0 || unfinishedInstall == Unfinished::Failed))
        return 2;
    return 0;
}

void saySummary() {
    if (runOptions.checkMode)
        say("Summary: %d up to date, %d old, %d refused, %d not installed.\n", entriesIn(FileState::UpToDate),
            entriesIn(FileState::Old), entriesIn(FileState::Refused), entriesIn(FileState::NotInstalled));
    else
        say("Summary: %d up to date, %d updated, %d failed, %d refused, %d not installed.\n",
            entriesIn(FileState::UpToDate), entriesIn(FileState::Updated), entriesIn(FileState::Failed),
            entriesIn(FileState::Refused), entriesIn(FileState::NotInstalled));
}

// Everything before the manifest is fetched that the options ask for: the
// password file, the report and the folder. False after reporting why not.
bool prepareRun() {
    if (runOptions.passwordFile != nullptr) {
        char reason[256];
        if (!loadPasswordFile(runOptions.passwordFile, reason, sizeof reason)) {
            say("Error: %s\n", reason);
            return false;
        }
    }
    if (runOptions.reportFile != nullptr && !startReport(runOptions.reportFile)) {
        say("Error: Cannot write the report %s (%s).\n", runOptions.reportFile, strerror(errno));
        return false;
    }
    // Named from the folder the run starts in, as the report is.
    if (runOptions.manifestCache != nullptr && !openManifestCache(runOptions.manifestCache)) {
        say("Error: Cannot use the manifest cache %s (%s).\n", runOptions.manifestCache, strerror(errno));
        return false;
    }
    if (runOptions.directory != nullptr && chdir(runOptions.directory) != 0) {
        say("Error: Cannot change to the folder %s (%s).\n", runOptions.directory, strerror(errno));
        return false;
    }
    // What earlier runs left for this one, and the lock, are found only in
    // the folder's private state: a run without one would go on unlocked and
    // trust what the folder's other users may have put there.
    char why[512];
    if (!openRunState(why, sizeof why)) {
        say("Error: No private state folder for this run (%s).\n", why);
        return false;
    }
    FolderLock lock = lockFolder();
    if (lock == FolderLock::Busy) {
        sayLine("Another update is running in this folder.");
        return false;
    }
    if (lock == FolderLock::Unavailable) {
        say("Error: Cannot lock this folder for the run (%s).\n", strerror(errno));
        return false;
    }
    // Before anything is fetched, and whether or not the server answers: a
    // file that a crash left half-written must not wait for the network.
    unsigned char copyBuffer[kBlockSize];
    unfinishedInstall = completeUnfinishedInstall(runOptions.checkMode != 0, copyBuffer);
    return true;
}

// The end of a run that could not go on: nothing of a report stays.
int endEarly(int status) {
    dropReport();
    wipePasswords();
    return status;
}

// The manifest's items in the order they stand: a password section is
// answered before the downloads after it, and each file entry is brought up
// to date and its report ended before the next item is read.
void readManifest(char* text) {
    // Read before the reading below writes into the text; only --deltas looks at it.
    bool objects = runOptions.deltas && readManifestHead(text).objectsByHash;
    ManifestCursor cursor(text);
    ManifestItem item{};
    while (nextManifestItem(cursor, item)) {
        if (item.kind == ManifestItemKind::PasswordSection) {
            // --check downloads nothing, and neither does a run whose time is up.
            answerPasswordSection(!runOptions.checkMode && secondsLeftInRun() > 0);
            continue;
        }
        const ManifestEntry& entry = item.entry;
        ObjectOffer offer{objects, item.moreLines, item.moreEnd};
        recordEntry(entry,
                    updateFile(entry.name, entry.hash, entry.signature, entry.version, entry.description, offer));
        say("\n");
        sayReportEnd();
    }
}

} // namespace

namespace {

// An option's value that is not of its form: the option, the value and the form.
CommandLine badValue(const char* option, const char* form) {
    commandLineProblem = option;
    commandLineValue = optarg;
    commandLineForm = form;
    return CommandLine::BadValue;
}

// Reads an option's value (null for an option that takes none) into
// runOptions: Run to go on reading, anything else ends the reading so.
using OptionReader = CommandLine (*)(const char* value);

struct UpdaterOption {
    const char* name;    // the long form, without its "--"
    char letter;         // the short form, 0 for none
    const char* value;   // the value's name in --help; null for an option that takes none
    const char* missing; // what "Error: Missing argument for %s." names
    const char* help;    // its lines in --help, each after the first at the first one's column
    OptionReader read;
};

// Every option, in the order that --help lists them.
const UpdaterOption kOptions[] = {
    {"help", 'h', nullptr, nullptr, "show this text", [](const char*) { return CommandLine::Help; }},
    {"version", 0, nullptr, nullptr, "show the program's name and version",
     [](const char*) { return CommandLine::Version; }},
    {"quiet", 'q', nullptr, nullptr, "no closing \"Press ENTER to exit.\" prompt",
     [](const char*) {
         runOptions.quietMode = 1;
         return CommandLine::Run;
     }},
    {"debug", 'd', nullptr, nullptr, "the HTTP library's trace on standard error",
     [](const char*) {
         runOptions.debugMode = 1;
         return CommandLine::Run;
     }},
    {"verbose", 'v', nullptr, nullptr, "under a failure's line, a line with its cause",
     [](const char*) {
         runOptions.verbose = 1;
         return CommandLine::Run;
     }},
    {"proxy", 'p', "ADDRESS", "proxy", "the HTTP proxy, [scheme://]host[:port]; \"\" for none",
     [](const char* value) {
         runOptions.proxyAddress = value; // taken whole, whatever it looks like
         return CommandLine::Run;
     }},
    {"directory", 'C', "DIR", "directory", "work in DIR instead of the current folder",
     [](const char* value) {
         runOptions.directory = value;
         return CommandLine::Run;
     }},
    {"password-file", 0, "FILE", "password file", "answer the manifest's password with FILE's first line",
     [](const char* value) {
         runOptions.passwordFile = value;
         return CommandLine::Run;
     }},
    {"fail", 0, nullptr, nullptr,
     "status 1 when the manifest is not HTTP 200, 2 when a\n"
     "listed file could not be brought up to date",
     [](const char*) {
         runOptions.failMode = 1;
         return CommandLine::Run;
     }},
    {"check", 0, nullptr, nullptr, "compare only; status 2 when a listed file is old",
     [](const char*) {
         runOptions.checkMode = 1;
         return CommandLine::Run;
     }},
    {"report", 0, "FILE", "report", "write one JSON line per entry to FILE at the end",
     [](const char* value) {
         runOptions.reportFile = value;
         return CommandLine::Run;
     }},
    {"deltas", 0, nullptr, nullptr,
     "where the manifest offers them, fetch a delta from\n"
     "the installed release or the release by its hash",
     [](const char*) {
         runOptions.deltas = 1;
         return CommandLine::Run;
     }},
    {"manifest-cache", 0, "FILE", "manifest cache",
     "keep the manifest in FILE and fetch it again only\n"
     "when the server says that it changed",
     [](const char* value) {
         runOptions.manifestCache = value;
         return CommandLine::Run;
     }},
    {"replace", 0, nullptr, nullptr,
     "install by renaming the verified release over the\n"
     "installed file instead of copying it in place",
     [](const char*) {
         runOptions.replace = 1;
         return CommandLine::Run;
     }},
    {"max-time", 0, "SECONDS", "max time",
     "end the whole run after SECONDS; what is left undone\n"
     "fails",
     [](const char* value) {
         return readSeconds(value, runOptions.maxTime) ? CommandLine::Run
                                                       : badValue("--max-time", "a whole number of seconds above 0");
     }},
    {"limit-rate", 0, "RATE", "limit rate",
     "download at most RATE bytes per second; k, M or G\n"
     "count in KiB, MiB or GiB",
     [](const char* value) {
         return readRate(value, runOptions.limitRate)
                    ? CommandLine::Run
                    : badValue("--limit-rate",
                               "a whole number of bytes per second above 0, with k, M or G for KiB, MiB or GiB");
     }},
    {"progress", 0, "FORM", "progress",
     "dots (the default), bar (a line redrawn on a\n"
     "terminal, nothing elsewhere) or none",
     [](const char* value) {
         return readProgress(value, runOptions.progress) ? CommandLine::Run
                                                         : badValue("--progress", "dots, bar or none");
     }},
    {"retry", 0, "N", "retry",
     "try again, up to N times more, a transfer that\n"
     "failed in a way that may pass (no connection, a\n"
     "broken one, a time-out, HTTP 5xx or 429), after\n"
     "1, 2, 4, ... seconds",
     [](const char* value) {
         int64_t count = 0;
         if (!readCount(value, strlen(value), kMostRetries, count)) return badValue("--retry", "a count from 0 to 100");
         runOptions.retries = static_cast<int>(count);
         return CommandLine::Run;
     }},
};

// Long forms that getopt would take for another option cut short, as it
// always took them, but that a later option made ambiguous: --pr and --pro
// (--progress) for --proxy, --v, --ve and --ver (--verbose) for --version.
const struct {
    const char* name;
    const char* of;
} kShortenings[] = {{"pr", "proxy"}, {"pro", "proxy"}, {"v", "version"}, {"ve", "version"}, {"ver", "version"}};

// The column at which --help's texts begin.
constexpr size_t kHelpColumn = 28;
// What getopt gives for an option without a letter: kLongOnly plus its index.
constexpr int kLongOnly = 256;

// Whether the argument that getopt just passed, starting at before, is "--",
// which it takes as the end of the options.
bool passedEndOfOptions(char** argv, int before) {
    return optind > before && strcmp(argv[optind - 1], "--") == 0;
}

int optionCode(size_t index) {
    return kOptions[index].letter != 0 ? kOptions[index].letter : kLongOnly + static_cast<int>(index);
}

// The option that getopt gave code for; null for none.
const UpdaterOption* optionOf(int code) {
    for (size_t i = 0; i < sizeof kOptions / sizeof kOptions[0]; ++i)
        if (optionCode(i) == code) return &kOptions[i];
    return nullptr;
}

int codeOf(const char* name) {
    for (size_t i = 0; i < sizeof kOptions / sizeof kOptions[0]; ++i)
        if (strcmp(kOptions[i].name, name) == 0) return optionCode(i);
    return 0;
}

// The table as getopt_long takes it, and the letters as its short options:
// "+", so that the first argument that is no option ends the options, as it
// always has; ":", so that a missing value is told apart from an unknown option.
struct GetoptTable {
    std::vector<option> longOptions;
    std::string letters = "+:";
    GetoptTable() {
        for (size_t i = 0; i < sizeof kOptions / sizeof kOptions[0]; ++i) {
            const UpdaterOption& o = kOptions[i];
            int argument = o.value != nullptr ? required_argument : no_argument;
            longOptions.push_back({o.name, argument, nullptr, optionCode(i)});
            if (o.letter == 0) continue;
            letters += o.letter;
            if (o.value != nullptr) letters += ':';
        }
        for (const auto& shortened : kShortenings) {
            const UpdaterOption* o = optionOf(codeOf(shortened.of));
            longOptions.push_back({shortened.name, o->value != nullptr ? required_argument : no_argument, nullptr,
                                   codeOf(shortened.of)});
        }
        longOptions.push_back({nullptr, 0, nullptr, 0});
    }
};

const GetoptTable& getoptTable() {
    static const GetoptTable table;
    return table;
}

// --help's list of the options.
std::string optionList() {
    std::string list = "Options:\n";
    for (const UpdaterOption& o : kOptions) {
        std::string line = o.letter != 0 ? std::string("  -") + o.letter + ", " : std::string(6, ' ');
        line += std::string("--") + o.name + (o.value != nullptr ? std::string(" ") + o.value : "");
        line.resize(std::max(line.size() + 1, kHelpColumn), ' ');
        for (const char* at = o.help;;) {
            const char* end = strchr(at, '\n');
            line.append(at, end != nullptr ? static_cast<size_t>(end - at) : strlen(at));
            line += '\n';
            if (end == nullptr) break;
            line.append(kHelpColumn, ' ');
            at = end + 1;
        }
        list += line;
    }
    return list;
}

// After the argument that ends the reading with the usage: under --fail,
// which may stand anywhere after it too, the status must say that the run
// did nothing. The rest is read as options are, so that a value (-p --fail)
// is none, and nothing else is acted on.
void lookForFail(int argc, char** argv) {
    const GetoptTable& table = getoptTable();
    const int fail = codeOf("fail");
    for (;;) {
        int before = optind;
        int found = getopt_long(argc, argv, table.letters.c_str(), table.longOptions.data(), nullptr);
        if (found == fail) runOptions.failMode = 1;
        if (found != -1) continue;
        if (optind >= argc) return;
        // A word, or the options after "--": the line goes on.
        if (!passedEndOfOptions(argv, before)) ++optind;
    }
}

// An argument that asks for the usage: the rest of the line is looked at for --fail alone.
CommandLine usageFor(int argc, char** argv) {
    lookForFail(argc, argv);
    return CommandLine::Usage;
}

} // namespace

CommandLine parseCommandLine(int argc, char** argv) {
    const GetoptTable& table = getoptTable();
    static char unknownShort[3] = "-?";
    commandLineProblem = nullptr;
    commandLineValue = nullptr;
    commandLineForm = nullptr;
    optind = 0; // starts getopt afresh, also for a second call
    opterr = 0; // its messages are ours to word
    for (;;) {
        int before = optind == 0 ? 1 : optind;
        int found = getopt_long(argc, argv, table.letters.c_str(), table.longOptions.data(), nullptr);
        if (found == -1) {
            bool endOfOptions = passedEndOfOptions(argv, before);
            if (optind >= argc && !endOfOptions) return CommandLine::Run;
            // The program takes no other arguments: "--" or any other word
            // asks for the usage; the word is passed for lookForFail.
            if (!endOfOptions) ++optind;
            return usageFor(argc, argv);
        }
        if (found == ':') {
            commandLineProblem = optionOf(optopt)->missing;
            return CommandLine::MissingArgument;
        }
        const UpdaterOption* known = optionOf(found);
        if (known == nullptr) {
            // A long option that is unknown, or given a value it does not
            // take, is named by its whole argument, which getopt has passed;
            // an unknown short one by its letter.
            if (optind > before && strncmp(argv[optind - 1], "--", 2) == 0) {
                commandLineProblem = argv[optind - 1];
            } else {
                unknownShort[1] = static_cast<char>(optopt);
                commandLineProblem = unknownShort;
            }
            return usageFor(argc, argv);
        }
        CommandLine read = known->read(optarg);
        if (read != CommandLine::Run) return read;
    }
}

namespace {

// The name and version, and what this build trusts and how it reads, which an
// administrator with several builds in a fleet tells them apart by.
void sayVersion() {
    say("KelvoUpdater v%s\n", kVersion);
    say("Server: %s\n", serverAddress(0, kManifestName).c_str());
    sayMirrors();
    if (!updateOverTls) {
        sayLine("Transport: http");
    } else {
        std::string authorities = updateCaFingerprints();
        if (authorities.empty()) {
            sayLine("Transport: https, the system's CA store");
        } else {
            say("Transport: https, CA %s\n", authorities.c_str());
        }
    }
    std::string key = updateKeyFingerprint();
    say("Release key: %s\n", key.empty() ? "unreadable" : key.c_str());
    say("Build: signed manifest %s, inflate %s\n", manifestSigned ? "on" : "off",
        kDefaultInflateBackend == InflateBackend::Isal ? "isal" : "zlib");
}

// The whole run but its way out; returns the exit status.
int run(int argc, char** argv) {
    if (!openMissingStandardDescriptors()) return 1; // with no console, not even that can be said
    // A write beyond a file-size limit fails and is reported like any other
    // failed write, instead of ending the run without a word.
    (void)signal(SIGXFSZ, SIG_IGN); // cannot fail for a valid signal
    runOptions = RunOptions{};
    CommandLine commandLine = parseCommandLine(argc, argv);
    showReasons(runOptions.verbose != 0);
    if (commandLine == CommandLine::Version) {
        sayVersion();
        return 0;
    }
    say("%s\n", kBanner);

    switch (commandLine) {
    case CommandLine::Usage:
    case CommandLine::Help:
        if (commandLine == CommandLine::Usage && commandLineProblem != nullptr)
            say("Unknown option: %s\n", commandLineProblem);
        say("Usage: %s [--help] [--quiet] [--debug]\n", argv[0]);
        if (commandLine == CommandLine::Help) {
            say("%s", optionList().c_str());
            // What a build with non-default settings trusts; a default build says nothing more.
            if (updateOverTls)
                sayLine("This build reaches the update server over https only, its certificate verified.");
            if (manifestSigned)
                sayLine("This build reads a manifest only with a current update.ini.sig from the release key,\n"
                        "and never one older than the last accepted here (kept in this folder's private state).");
        }
        // A typo in a timer's options must not pass for a run that went well.
        return commandLine == CommandLine::Usage && runOptions.failMode ? 1 : 0;
    case CommandLine::MissingArgument:
        say("Error: Missing argument for %s.\n", commandLineProblem);
        return 1;
    case CommandLine::BadValue:
        say("Error: %s takes %s, not '%s'.\n", commandLineProblem, commandLineForm,
            ConsoleText(commandLineValue).get());
        return 1;
    case CommandLine::Version:
    case CommandLine::Run:
        break;
    }
#ifdef KELVO_TEST_HOOKS
    // Test builds only: the tests of a disk that fills up at each step need all of it.
    reserveKept = getenv("KELVO_TEST_NO_RESERVE") == nullptr;
#endif
    // The whole run counts, the wait for the folder's lock and a crash's install included.
    startRunClock(runOptions.maxTime);
    if (!prepareRun()) return endEarly(1);

    // A plain build speaks only HTTP, so the library's TLS layer is started
    // only in an https build. A failure shows in the transfer that follows.
    CurlGlobal library(updateOverTls ? CURL_GLOBAL_SSL : CURL_GLOBAL_WIN32);
    // The handles of the run end before it does, on every way out.
    CurlSharePtr share(startConnectionShare());
    connectionShare = share.get();
    CURL* manifestHandle = curl_easy_init();
    manifestText = nullptr;
    manifestLength = 0;
    installInterruptHandler();

    sayBeforeWaiting("Connecting...");
    ManifestFetch manifest = fetchManifest(manifestHandle);
    manifestServer = manifest.server;
    if (manifest.result != 0) {
        sayConnectionError(manifest.result, manifest.cause);
        return endEarly(1);
    }
    // An error page read as a manifest lists nothing, and the run would look
    // like one with nothing to do.
    if (runOptions.failMode && manifest.httpCode != 200 && !manifest.kept) {
        say("\rError: the update server answered HTTP %ld for the manifest.\n", manifest.httpCode);
        return endEarly(1);
    }
    // Nothing of an unverified manifest is read, not even its password section.
    if (manifestSigned && !acceptSignedManifest(time(nullptr))) return endEarly(1);
    // Only a manifest itself is kept, never an error page read as one; and
    // only a manifest tells which parts of broken downloads are of no use to
    // any download any more, before this run's downloads need their room.
    // --check removes nothing.
    if (manifest.httpCode == 200 || manifest.kept) {
        keepManifestCopy(manifestText, static_cast<size_t>(manifestLength));
        if (!runOptions.checkMode) sweepParts(manifestText);
    }
    sayBeforeWaiting("\rChecking versions:\n");

    receiveMode = ToFile;
    readManifest(manifestText);
    wipePasswords(); // no download follows
    endDownloads();
    share.reset();
    connectionShare = nullptr;
    library.end();
    int status = finalStatus();
    if (runOptions.failMode) saySummary();
    if (runOptions.reportFile != nullptr && !finishReport()) {
        say("Error: Writing the report %s failed (%s).\n", runOptions.reportFile, strerror(errno));
        status = 1;
    }

    if (!runOptions.quietMode) {
        sayBeforeWaiting("\nPress ENTER to exit.\n");
        (void)getchar(); // any character or the end of input ends the wait
    }
    return status;
}

} // namespace

int kelvoMain(int argc, char** argv) {
    int status = run(argc, argv);
    // The one way out, so that no return of the run leaves output unshown.
    sayRunEnds();
    // Under --fail a run whose report could not be shown did not succeed
    // either; a status that already says more is kept.
    if (runOptions.failMode && status == 0 && consoleOutputLost()) status = 1;
    return status;
}
