// What every part of a run shares: the options from the command line, the
// password that a manifest may ask for, and the five strings of one manifest
// entry as the per-file update takes them.
#pragma once

#include <cstddef>
#include <cstdint>

// How a download shows that it goes on (--progress).
enum class Progress { Dots, Bar, None };

struct RunOptions {
    int quietMode = 0;                  // 1 drops the closing prompt
    int debugMode = 0;                  // 1 turns on the transfer trace
    int verbose = 0;                    // 1: a failure's line is followed by its cause
    const char* proxyAddress = nullptr; // absent when null; "" means a direct connection
    int failMode = 0;                   // 1: the status tells whether every file was brought up to date
    int checkMode = 0;                  // 1: compare only; nothing is downloaded or written
    const char* passwordFile = nullptr; // answers every password section instead of the console
    const char* reportFile = nullptr;   // where the JSON report of the entries goes
    const char* directory = nullptr;    // the folder to work in instead of the current one
    int deltas = 0;                     // 1: fetch deltas and by-hash/ releases where the manifest offers them
    int replace = 0;                    // 1: install by a rename over the installed file, not in place
    long maxTime = 0;                   // above 0: the seconds that the whole run may take
    int64_t limitRate = 0;              // above 0: the bytes per second that a download may take
    Progress progress = Progress::Dots; // the dots, a bar on a terminal, or nothing
    int retries = 0;                    // a transfer that may pass is tried this many times more
    const char* manifestCache = nullptr; // the kept manifest and its validators, or null
};

// The program's version, as the build's project declares it.
extern const char kVersion[];

// What became of one manifest entry.
enum class FileState { UpToDate, Updated, Old, Failed, Refused, NotInstalled };

// Written by the command line (main); read by main and the transfers.
extern RunOptions runOptions;

// The password buffer holds at most kPasswordMaxLength characters and a zero.
constexpr size_t kPasswordSize = 256;
constexpr int kPasswordMaxLength = 254;

// Written only by answerPasswordSection (manifest) at a password section; read before every download.
extern char password[kPasswordSize];
// Set there too, by the first password section, and never cleared; read before every download.
extern int passwordGiven;

// Slices of the manifest text, valid until the run ends. Values may end in a
// carriage return when the manifest has CRLF line ends.
struct ManifestEntry {
    const char* name;
    const char* hash;
    const char* signature;
    const char* version;
    const char* description;
};
