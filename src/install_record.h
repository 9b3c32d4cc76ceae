// The record of an in-place install in progress: what the next run needs to
// complete a copy that a crash cut off, and to tell that the files it finds
// are still the ones this install staged. It lives in the folder's private
// state (state_folder.h), where no other user of the install folder can
// take it away and put it back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "digest.h"

// The record's name in the state folder, and the name it is written under.
constexpr char kInstallRecordName[] = "install";
constexpr char kInstallRecordTempName[] = "install.tmp";

// What a record says, in its text form:
//
//   kelvo-install-v2
//   name=NAME               the installed file, from the install folder
//   device=N                NAME's device and inode, in decimal
//   inode=N
//   staged-device=N         NAME.tmp's, the release it copies from
//   staged-inode=N
//   size=N                  the release's bytes
//   mode=OCTAL              NAME's mode, put back after the copy
//   hash=40 hex digits      the release's SHA-1
//   signature=hex digits    its signature under the release key
//
// each line ended by a line feed, in this order and nothing else.
struct InstallRecord {
    std::string name;
    uintmax_t device = 0;
    uintmax_t inode = 0;
    uintmax_t stagedDevice = 0;
    uintmax_t stagedInode = 0;
    intmax_t size = -1;
    unsigned mode = 0;
    unsigned char digest[kDigestSize] = {};
    std::vector<unsigned char> signature;
};

// The text of record in the form above.
std::string formatInstallRecord(const InstallRecord& record);
// Reads a record's text; false when it is not one that formatInstallRecord wrote.
bool parseInstallRecord(const std::string& text, InstallRecord& record);

// Puts record in the state folder whole: flushed, renamed over the last one
// and the folder flushed. 0 or the errno of the failure.
int writeInstallRecord(const InstallRecord& record);

// What the state folder holds at the record's name.
enum class RecordFound { None, Read, Refused, Malformed, Unreadable };
// Reads the record; for Refused (a file that is not this user's own, may be
// written by others or is not a regular file) reason says why. Unreadable: a
// record of ours stands there but cannot be read now (no descriptor left,
// say), and stays for a later run; reason is the errno's text.
RecordFound readInstallRecord(InstallRecord& record, const char*& reason);

// Removes the record, the state folder flushed after it.
void dropInstallRecord();
