// The parts of downloads that broke off, kept for the next download of the
// same object in the folder's private state (state_folder.h), one file for
// each object, named by it: no other user of the install folder can take one
// away, change it or put one back. A part stays only while the manifest
// lists its object and its file system keeps its reserve free.
#pragma once

#include <cstdint>
#include <set>
#include <string>

// The name of a by-hash/ object: the release whose SHA-1 is newHex, NEW.gz,
// or, with oldHex, the delta from the content whose SHA-1 that is, OLD-NEW.zst.
std::string objectName(const char* newHex, const char* oldHex = nullptr);

// Whether object is a name of that form, in lower-case hex.
bool isPartObject(const char* object);

// The objects that the manifest text lists: none without "objects=by-hash",
// else the release of each entry and each delta of its section. The text is
// only read.
std::set<std::string> listedObjects(const char* text);

// Opens the part kept of object for reading and writing, at its end, with the
// bytes it holds in size. Only a regular file of ours, private, with no other
// link, not empty and (when limit is above 0) no longer than limit is
// taken; anything else at its name is removed. -1 when there is none to take.
int openPart(const char* object, int64_t limit, int64_t& size);

// Moves the part of object that openPart opened to name in folder; false
// (and it stays) when the two do not share a file system, or the move fails.
bool movePart(const char* object, int folder, const char* name);

// Keeps what fd holds, a download of object that broke off, as its part, in
// place of any earlier one: a second link of fd's file where the state
// shares its file system, else a copy that keeps the reserve there. False
// when it cannot be kept; then none is.
bool keepPart(const char* object, int fd);

// Removes the part of object, where one is kept.
void dropPart(const char* object);

// Removes the parts whose objects the manifest text (only read) does not
// list (listedObjects), and those on a file system that has less than its
// reserve free: a part is kept room that a later download may take again.
void sweepParts(const char* text);
