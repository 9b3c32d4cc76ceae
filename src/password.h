// The password that a manifest's password section asks for: answered from
// the password file or at the console's prompt, kept from other processes
// while the run holds it, and wiped at the end.
#pragma once

#include <cstddef>

// What a password section asks for: from here on every download sends the
// password, which the password file gives, or else a line read at the
// console's "Password: " prompt (with the echo off on a terminal; at the end
// of the input the password stays as it was). With ask false (--check, where
// nothing is downloaded) nothing is asked.
void answerPasswordSection(bool ask);

// Reads the first line of path as the answer to every password section, in
// place of the prompt. The file must be private to its owner, unless it lies
// in systemd's credentials folder. False with the one-line reason set.
bool loadPasswordFile(const char* path, char* reason, size_t reasonSize);

// Overwrites every copy of the password that the program holds; the
// password file's answer is gone with it.
void wipePasswords();
