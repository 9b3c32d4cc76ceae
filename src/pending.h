// Files that appear whole or not at all: written under a temporary name in
// the folder of their final name, flushed and renamed over it. What is left
// unfinished is removed, by the holder's end or by a signal that ends the run.
#pragma once

#include <cstddef>
#include <cstdio> // RENAME_NOREPLACE
#include <initializer_list>
#include <string>

// A file on its way to its final name in one folder. create() makes the
// temporary file, private to the owner (0600); commit() flushes it to disk,
// renames it over the final name and flushes the folder. Until commit()
// succeeds the temporary file is removed when the holder ends, and when the
// run ends by SIGINT or by any signal that would end it by its default
// action. Not movable: a signal handler finds it where it was created.
class PendingFile {
public:
    PendingFile() = default;
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Creates the temporary file in folder (a descriptor of it, path-only
    // will do, or AT_FDCWD), which must outlive the holder. tempName, a name
    // that a crashed run may have left behind, is removed first and taken;
    // without it a fresh name of the form ".kelvo-XXXXXX" is made, so short
    // that any final name the file system takes still fits beside it.
    // False with errno set.
    bool create(int folder, const char* finalName, const char* tempName = nullptr);
    // The same in the folder of path, opened here and held by the holder,
    // with the last component of path as the final name.
    bool createAt(const char* path);
    // The descriptor of the temporary file, open for reading and writing.
    int fd() const { return fd_; }
    // The temporary file's name in its folder.
    const char* tempName() const { return tempName_; }
    // Writes all length bytes; false with errno set.
    bool write(const void* data, size_t length);
    // Flushes the temporary file to disk and closes it, for a file that is
    // read back or put in place later together with others; false with errno
    // set. commit() does it when it was not done.
    bool finish();
    // Puts the whole file in place; false with errno set, and then the
    // temporary file is gone and the final name holds what it held.
    bool commit() { return place(0); }
    // The same for a file that must not replace another: fails with EEXIST,
    // leaving it alone, when something stands at the final name.
    bool commitNew() { return place(RENAME_NOREPLACE); }

private:
    friend void removePendingFiles();
    void forget();
    bool place(unsigned renameFlags);

    int folder_ = -1;
    int ownFolder_ = -1; // the folder that createAt opened, closed at the end
    std::string finalName_;
    int fd_ = -1;
    char tempName_[64] = {};
    bool registered_ = false;
    PendingFile* next_ = nullptr; // in the list that removePendingFiles walks
};

// Removes every temporary file of a PendingFile not yet committed. Only
// async-signal-safe calls: the handlers of the signals that end a run call it.
void removePendingFiles();

// One run of bytes of a file that replaceFileWhole writes.
struct FilePiece {
    const void* data;
    size_t length;
};
// Replaces name in dir with the pieces one after the other, whole, or leaves
// it as it was: a pending file beside it under tempName, or under a fresh
// name when tempName is null. An interrupt waits until it is done. False
// with errno set.
bool replaceFileWhole(int dir, const char* name, const char* tempName, std::initializer_list<FilePiece> pieces);
