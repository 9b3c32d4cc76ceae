// Putting a verified release in place of the installed file, so that a
// crash or a power cut at any moment leaves it either as it was or, once the
// next run has completed what the install's record names, as the release;
// and that completion at the start of a run.
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

#include "digest.h"
#include "target.h"

// A release whose signature has been found valid, in NAME.tmp.
struct VerifiedRelease {
    const Target& target;         // the installed file, as it was compared, and its folder
    const char* tempShown;        // NAME.tmp's name as the messages show it
    int content;                  // NAME.tmp, open for reading and writing
    const char* tempBase;         // NAME.tmp's name in the target's folder
    const unsigned char* digest;  // the release's SHA-1
    const unsigned char* signature;
    size_t signatureLength;
};

// What became of an install.
enum class InstallOutcome { Done, Failed, LeftForNextRun };

// Puts the release in place of the installed file, provided it is still the
// file that was compared: by default over it in place (the same file, owner
// and links), under a record that lets the next run complete a copy that
// did not end; with --replace by a rename of NAME.tmp, given the file's
// owner, mode and extended attributes, over it, the set-ID bits and the file
// capability only after the rename. Every step that a later one
// relies on reaches the disk first. Done: NAME.tmp is gone. Failed, after
// reporting: NAME is as it was. LeftForNextRun, after reporting: the copy
// failed part-way, and NAME.tmp and the record stay for the next run.
InstallOutcome installRelease(const VerifiedRelease& release, unsigned char* copyBuffer);

// What the look for an unfinished install at the start of a run found.
enum class Unfinished { None, Completed, Waiting, Removed, Failed };

// Completes the install that the record in the working folder's private
// state shows unfinished (install_record.h), after checking that NAME and
// NAME.tmp are the files it names, the updater's own, and NAME.tmp the
// signed release; under checkOnly it only says that one waits, and writes
// and removes nothing. A record that does not pass, or whose NAME.tmp is not
// there, is removed, and nothing is written. Reports on one line.
Unfinished completeUnfinishedInstall(bool checkOnly, unsigned char* copyBuffer);
