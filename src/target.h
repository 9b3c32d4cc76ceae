// The installed file that one manifest entry names, resolved once: the file
// opened beneath the working folder at the first look, the folder that holds
// it and its last component, and the entry's texts as the console shows
// them. Every stage of the entry's update works through this one object.
// Where the rules for a folder that others share need to know that the name
// still leads to the file that was compared, identities (device and inode)
// are compared: the folder that the name's path reaches now with the held
// one, and the file at the last component with the compared one.
#pragma once

#include <sys/stat.h>

#include "console.h"
#include "holders.h"

struct Target {
    Target(const char* entryName, const char* description, const char* version);
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    const char* name;             // as the manifest gives it
    const char* base;             // its last component, which stands in folder
    ConsoleText shownName;        // name, description and version as the console shows them
    ConsoleText shownDescription;
    ConsoleText shownVersion;
    FileDescriptor installed{-1}; // the installed file, open for reading, once it is hashed
    struct stat compared {};      // its status when it was hashed
    FileDescriptor folder{-1};    // the folder that holds it, path-only, once openFolder ran
    int folderError = 0;          // why the folder could not be opened
};

// Opens the installed file for reading, beneath the working folder, into
// target.installed with its status in target.compared. Non-blocking, so that
// a FIFO or a device standing in its place cannot hold the run in open.
// Returns false with errno set.
bool openInstalled(Target& target);

// Opens the folder that holds the installed file, once, after it was opened;
// on failure target.folderError says why, for the first file to be created there.
void openFolder(Target& target);

// Whether the name's folder, reached beneath the working folder now, is the
// held one: 0, or why not as an errno (ENOENT where another folder, or one
// that leads out, stands at its path now). Checked before anything is
// created in the held folder.
int heldFolderError(const Target& target);

// Whether the name still leads to the file that was compared: its folder is
// the held one (heldFolderError), and the last component there (a link at
// it followed) is the compared file.
bool stillCompared(const Target& target);
