// What a run keeps for a later run (the install record, the signed
// manifest's state, the lock, the parts of broken downloads) lives in a
// folder that only the run's user can reach, never in the install folder,
// whose other users could take it away and put it back.
#pragma once

#include <cstddef>
#include <string>

// The folder of this user's state: systemd's StateDirectory= for a unit
// ($STATE_DIRECTORY, the first of its folders), /var/lib/kelvoupdater for
// root, $XDG_STATE_HOME/kelvoupdater, or ~/.local/state/kelvoupdater. Made
// mode 0700 where it is missing (with the folders above it, for the last
// two), and used only when it is the user's own, not a link and closed to
// everybody else. In it, one folder for each install folder, named by the
// install folder's device and inode and held to the same rules.
//
// Opens the folder of the working folder's state into runState (path-only,
// kept open for the run). False, with a one-line reason in why (the place
// and the errno's text), when no such folder can be had.
bool openRunState(char* why, size_t size);

// The working folder's state folder that openRunState opened, or -1 before
// it; read by the lock, the install and its record, the signed manifest's
// state and the parts of broken downloads.
extern int runState;

// Opens name in the state folder (or in folder, for state that an older
// updater kept elsewhere) for reading (no link, not blocking) and checks it
// as a file of state must be: a regular file of this user's own that nobody
// else may write. -1 with errno set: ENOENT when it is not there, EPERM when
// it is there but not so.
int openStateFile(const char* name, int folder = runState);

// The place of name in the state folder that openRunState opened, as
// messages show it.
std::string runStatePath(const char* name);
