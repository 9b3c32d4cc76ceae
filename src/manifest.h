// The update manifest reader: one forward pass over the manifest text that
// prompts for the password where the manifest asks for one and hands every
// complete file section on to the per-file update.
#pragma once

#include "kelvo.h"

// What the reader calls out to. The program hands entries to updateFile and
// answers with answerPassword; tests and tools supply their own.
struct ManifestHooks {
    void (*onEntry)(const ManifestEntry& entry, void* context);
    // Shows the prompt and fills password; leaves it as it was when nothing is read.
    void (*readPassword)(void* context);
    // Called after each entry, so that an empty line follows each file's report.
    void (*afterEntry)(void* context);
    void* context;
};

// Walks text (mutable, zero-terminated, or null) front to back and calls the
// hooks; writes a zero over each header's "]" and each value's line feed.
void readManifestWith(char* text, const ManifestHooks& hooks);

// Fills password for a password section: with the line of the password file
// when one was loaded, else from the prompt.
void answerPassword();

// Prints "Password: " and reads one line of at most 254 characters from
// standard input into password, with the echo off on a terminal.
void promptForPassword();

// Reads the first line of path as the answer to every password section, in
// place of the prompt. The file must be private to its owner, unless it lies
// in systemd's credentials folder. False with the one-line reason set.
bool loadPasswordFile(const char* path, char* reason, size_t reasonSize);

// Overwrites every copy of the password that the program holds.
void wipePasswords();
