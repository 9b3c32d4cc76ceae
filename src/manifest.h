// The update manifest reader: one forward pass over the manifest text that
// prompts for the password where the manifest asks for one and hands every
// complete file section on to the per-file update.
#pragma once

#include "kelvo.h"

// What the reader calls out to. The program uses updateFile and the console
// password read; tests and tools supply their own.
struct ManifestHooks {
    void (*onEntry)(const ManifestEntry& entry, void* context);
    // Shows the prompt and fills password; leaves it as it was when nothing is read.
    void (*readPassword)(void* context);
    // Called after each entry, so that an empty line follows each file's report.
    void (*afterEntry)(void* context);
    void* context;
};

// Reads text (mutable, zero-terminated, or null) with the program's own hooks.
void readManifest(char* text);
// The same walk with other hooks; text is changed in place exactly as readManifest changes it.
void readManifestWith(char* text, const ManifestHooks& hooks);

// Prints "Password: " and reads one line of at most 254 characters from
// standard input into password, with the echo off on a terminal.
void promptForPassword();

// Reads the first line of path as the answer to every password section, in
// place of the prompt. The file must be private to its owner, unless it lies
// in systemd's credentials folder. False with the one-line reason set.
bool loadPasswordFile(const char* path, char* reason, size_t reasonSize);

// Overwrites every copy of the password that the program holds.
void wipePasswords();
