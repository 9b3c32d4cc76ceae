// One run at a time per folder: two would overwrite the same files at once.
// The lock is a file named by the folder's device and inode in a folder that
// only this user may open, so that no other user of the install folder can
// take it and stop every run.
#pragma once

enum class FolderLock { Held, Busy, Unavailable };

// Takes the lock of the working folder. Held lasts as long as the process,
// since the lock's descriptor is never closed; Busy, another run holds it;
// Unavailable, no private folder of locks or no lock file could be had.
FolderLock lockFolder();
