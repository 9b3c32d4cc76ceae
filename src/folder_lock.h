// One run at a time per folder: two would overwrite the same files at once.
// The lock is a file in the folder's private state (state_folder.h), so that
// no other user of the install folder can take it and stop every run, nor
// make a run go on unlocked.
#pragma once

// The lock's name in the folder's state folder.
constexpr char kLockName[] = "lock";

enum class FolderLock { Held, Busy, Unavailable };

// Takes the lock of the working folder in its state folder, which
// openRunState must have opened. Held lasts as long as the process, since
// the lock's descriptor is never closed; Busy, another run holds it;
// Unavailable, no lock file could be had (errno set).
FolderLock lockFolder();
