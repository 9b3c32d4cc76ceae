// Files of the install folder, opened beneath it: a name from the manifest
// never reaches through a symbolic link, or "..", to anything outside the
// folder, however the folder's other users have arranged its entries.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Opens path, relative to the directory folder (or AT_FDCWD), with flags
// (O_CLOEXEC is always added). Links that stay beneath folder are followed;
// one that leads out, an absolute link or ".." above folder fails with EXDEV.
// Returns the descriptor, or -1 with errno set.
int openBeneath(int folder, const char* path, int flags);

// The same by a walk of one component at a time, for kernels without
// openat2; openBeneath falls back to it by itself. Declared for the tests.
int openBeneathByWalk(int folder, const char* path, int flags);

// Opens the directory that holds the last component of path, as a path-only
// descriptor, beneath folder. Returns -1 with errno set on failure.
int openParentBeneath(int folder, const char* path);

// The last component of path: what stands in the directory of openParentBeneath.
const char* lastComponent(const char* path);

// Creates name in directory dir for reading and writing, mode 0600, after
// removing whatever stood there (a link is removed, never followed). The new
// file is ours alone: no earlier opener of the name can see its bytes.
// Returns the descriptor, or -1 with errno set.
int createPrivateFile(int dir, const char* name);

// What openOwnFile found of a file that a run is given by name and trusts
// (the password file, the kept manifest).
enum class OwnFile {
    Trusted,      // a regular file of this user or root, with none of the forbidden mode bits
    Missing,      // nothing there (errno is ENOENT)
    Unreadable,   // it cannot be opened or examined; errno says why
    Link,         // a symbolic link, never followed: its folder's users would choose the file
    NotRegular,   // a folder, device or pipe
    AnotherUsers, // it belongs to neither this user nor root
    OpenToOthers, // its mode has some of the forbidden bits
};

// Opens name in dir (or AT_FDCWD) for reading, never through a symbolic
// link, and holds it to those rules; forbidden is the mode bits that group
// and others must not have (S_IWGRP | S_IWOTH for what must not be changed
// behind the run's back, with the read bits too for a secret). fd is the
// open file whenever the open succeeded, also when it is not trusted, and -1
// otherwise; the caller closes it.
OwnFile openOwnFile(int dir, const char* name, mode_t forbidden, int& fd);

// Flushes the entries of the folder (a descriptor of it, path-only will do,
// or AT_FDCWD) to disk: a create, rename or removal in it is durable only
// then. 0 or the errno of the failure.
int syncFolder(int folder);
