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
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "holders.h"
#include "inflate.h"
#include "install.h"
#include "interrupts.h"
#include "kelvo.h"
#include "folder_lock.h"
#include "state_folder.h"
#include "manifest.h"
#include "manifest_cache.h"
#include "password.h"
#include "report.h"
#include "signed_manifest.h"
#include "transfer.h"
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

constexpr char kOptionList[] =
    "Options:\n"
    "  -h, --help                show this text\n"
    "      --version             show the program's name and version\n"
    "  -q, --quiet               no closing \"Press ENTER to exit.\" prompt\n"
    "  -d, --debug               the HTTP library's trace on standard error\n"
    "  -p, --proxy ADDRESS       the HTTP proxy, [scheme://]host[:port]; \"\" for none\n"
    "  -C, --directory DIR       work in DIR instead of the current folder\n"
    "      --password-file FILE  answer the manifest's password with FILE's first line\n"
    "      --fail                status 1 when the manifest is not HTTP 200, 2 when a\n"
    "                            listed file could not be brought up to date\n"
    "      --check               compare only; status 2 when a listed file is old\n"
    "      --report FILE         write one JSON line per entry to FILE at the end\n"
    "      --deltas              where the manifest offers them, fetch a delta from\n"
    "                            the installed release or the release by its hash\n"
    "      --manifest-cache FILE keep the manifest in FILE and fetch it again only\n"
    "                            when the server says that it changed\n"
    "      --replace             install by renaming the verified release over the\n"
    "                            installed file instead of copying it in place\n"
    "      --max-time SECONDS    end the whole run after SECONDS; what is left undone\n"
    "                            fails\n"
    "      --limit-rate RATE     download at most RATE bytes per second; k, M or G\n"
    "                            count in KiB, MiB or GiB\n"
    "      --progress FORM       dots (the default), bar (a line redrawn on a\n"
    "                            terminal, nothing elsewhere) or none\n"
    "      --retry N             try again, up to N times more, a transfer that\n"
    "                            failed in a way that may pass (no connection, a\n"
    "                            broken one, a time-out, HTTP 5xx or 429), after\n"
    "                            1, 2, 4, ... seconds\n";

// Options that have only a long form.
enum LongOnly {
    VersionOption = 256,
    PasswordFileOption,
    FailOption,
    CheckOption,
    ReportOption,
    DeltasOption,
    ReplaceOption,
    MaxTimeOption,
    LimitRateOption,
    ProgressOption,
    RetryOption,
    ManifestCacheOption
};

// A count in decimal digits alone, at most most; false for anything else.
bool readCount(const char* text, size_t length, int64_t most, int64_t& count) {
    if (length == 0) return false;
    count = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        int digit = text[i] - '0';
        if (count > (most - digit) / 10) return false;
        count = count * 10 + digit;
    }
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

} // namespace

CommandLine parseCommandLine(int argc, char** argv) {
    static const struct option kOptions[] = {
        {"help", no_argument, nullptr, 'h'},
        {"quiet", no_argument, nullptr, 'q'},
        {"debug", no_argument, nullptr, 'd'},
        {"proxy", required_argument, nullptr, 'p'},
        {"directory", required_argument, nullptr, 'C'},
        {"version", no_argument, nullptr, VersionOption},
        {"password-file", required_argument, nullptr, PasswordFileOption},
        {"fail", no_argument, nullptr, FailOption},
        {"check", no_argument, nullptr, CheckOption},
        {"report", required_argument, nullptr, ReportOption},
        {"deltas", no_argument, nullptr, DeltasOption},
        {"replace", no_argument, nullptr, ReplaceOption},
        {"max-time", required_argument, nullptr, MaxTimeOption},
        {"limit-rate", required_argument, nullptr, LimitRateOption},
        {"progress", required_argument, nullptr, ProgressOption},
        // "--pr" and "--pro" have always been --proxy cut short, as getopt
        // allows; --progress would make them ambiguous.
        {"pr", required_argument, nullptr, 'p'},
        {"pro", required_argument, nullptr, 'p'},
        {"retry", required_argument, nullptr, RetryOption},
        {"manifest-cache", required_argument, nullptr, ManifestCacheOption},
        {nullptr, 0, nullptr, 0},
    };
    static char unknownShort[3] = "-?";
    commandLineProblem = nullptr;
    commandLineValue = nullptr;
    commandLineForm = nullptr;
    optind = 0; // starts getopt afresh, also for a second call
    opterr = 0; // its messages are ours to word
    int before = 1;
    for (;;) {
        // "+": the first argument that is no option ends the options, as it
        // always has; ":": a missing value is told apart from an unknown option.
        int option = getopt_long(argc, argv, "+:hqdp:C:", kOptions, nullptr);
        if (option == -1) {
            // The program takes no other arguments: "--", which getopt takes
            // as the end of the options, or any other word asks for the usage.
            bool endOfOptions = optind > before && strcmp(argv[optind - 1], "--") == 0;
            return endOfOptions || optind < argc ? CommandLine::Usage : CommandLine::Run;
        }
        switch (option) {
        case 'h':
            return CommandLine::Help;
        case 'q':
            runOptions.quietMode = 1;
            break;
        case 'd':
            runOptions.debugMode = 1;
            break;
        case 'p':
            runOptions.proxyAddress = optarg; // taken whole, whatever it looks like
            break;
        case 'C':
            runOptions.directory = optarg;
            break;
        case VersionOption:
            return CommandLine::Version;
        case PasswordFileOption:
            runOptions.passwordFile = optarg;
            break;
        case FailOption:
            runOptions.failMode = 1;
            break;
        case CheckOption:
            runOptions.checkMode = 1;
            break;
        case ReportOption:
            runOptions.reportFile = optarg;
            break;
        case DeltasOption:
            runOptions.deltas = 1;
            break;
        case ReplaceOption:
            runOptions.replace = 1;
            break;
        case MaxTimeOption:
            if (!readSeconds(optarg, runOptions.maxTime))
                return badValue("--max-time", "a whole number of seconds above 0");
            break;
        case LimitRateOption:
            if (!readRate(optarg, runOptions.limitRate))
                return badValue("--limit-rate", "a whole number of bytes per second above 0, with k, M or G for KiB, "
                                                "MiB or GiB");
            break;
        case ProgressOption:
            if (!readProgress(optarg, runOptions.progress)) return badValue("--progress", "dots, bar or none");
            break;
        case RetryOption: {
            int64_t count = 0;
            if (!readCount(optarg, strlen(optarg), kMostRetries, count)) return badValue("--retry", "a count from 0 to 100");
            runOptions.retries = static_cast<int>(count);
            break;
        }
        case ManifestCacheOption:
            runOptions.manifestCache = optarg;
            break;
        case ':':
            switch (optopt) {
            case 'p': commandLineProblem = "proxy"; break;
            case 'C': commandLineProblem = "directory"; break;
            case PasswordFileOption: commandLineProblem = "password file"; break;
            case MaxTimeOption: commandLineProblem = "max time"; break;
            case LimitRateOption: commandLineProblem = "limit rate"; break;
            case ProgressOption: commandLineProblem = "progress"; break;
            case RetryOption: commandLineProblem = "retry"; break;
            case ManifestCacheOption: commandLineProblem = "manifest cache"; break;
            default: commandLineProblem = "report"; break;
            }
            return CommandLine::MissingArgument;
        default:
            // A long option that is unknown, or given a value it does not
            // take, is named by its whole argument, which getopt has passed;
            // an unknown short one by its letter.
            if (optind > before && strncmp(argv[optind - 1], "--", 2) == 0) {
                commandLineProblem = argv[optind - 1];
            } else {
                unknownShort[1] = static_cast<char>(optopt);
                commandLineProblem = unknownShort;
            }
            return CommandLine::Usage;
        }
        before = optind;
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
            say("%s", kOptionList);
            // What a build with non-default settings trusts; a default build says nothing more.
            if (updateOverTls)
                sayLine("This build reaches the update server over https only, its certificate verified.");
            if (manifestSigned)
                sayLine("This build reads a manifest only with a current update.ini.sig from the release key,\n"
                        "and never one older than the last accepted here (kept in this folder's private state).");
        }
        return 0;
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
    (void)curl_global_init(updateOverTls ? CURL_GLOBAL_SSL : CURL_GLOBAL_WIN32);
    // The handles of the run end before it does, on every way out.
    CurlSharePtr share(startConnectionShare());
    connectionShare = share.get();
    CURL* manifestHandle = curl_easy_init();
    manifestText = nullptr;
    manifestLength = 0;
    installInterruptHandler();

    sayBeforeWaiting("Connecting...");
    int result = fetchManifest(manifestHandle);
    if (result != 0) {
        if (result != kOptionRefused) say("\rError connecting to update server (%d).\n", result);
        return endEarly(1);
    }
    // An error page read as a manifest lists nothing, and the run would look
    // like one with nothing to do.
    if (runOptions.failMode && manifestHttpCode != 200 && !manifestKept) {
        say("\rError: the update server answered HTTP %ld for the manifest.\n", manifestHttpCode);
        return endEarly(1);
    }
    // Nothing of an unverified manifest is read, not even its password section.
    if (manifestSigned && !acceptSignedManifest(time(nullptr))) return endEarly(1);
    // Only a manifest itself is kept, never an error page read as one.
    if (manifestHttpCode == 200 || manifestKept) keepManifestCopy(manifestText, static_cast<size_t>(manifestLength));
    sayBeforeWaiting("\rChecking versions:\n");

    receiveMode = ToFile;
    readManifest(manifestText);
    wipePasswords(); // no download follows
    endDownloads();
    share.reset();
    connectionShare = nullptr;
    curl_global_cleanup();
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
