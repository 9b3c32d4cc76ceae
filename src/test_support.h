// Helpers shared by the unit tests and the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "console.h"
#include "inflate.h"
#include "state_folder.h"

// Sends a standard stream to a temporary file for the fixture's lifetime.
class CapturedOutput {
public:
    // What earlier tests left in the console's buffer is shown before the
    // capture starts, and what this one leaves goes into it, as at the end of a run.
    explicit CapturedOutput(int fd) : fd_(fd) {
        sayRunEnds();
        file_ = tmpfile();
        saved_ = dup(fd_);
        // Without the capture no test that uses it means anything.
        if (file_ == nullptr || saved_ < 0 || dup2(fileno(file_), fd_) < 0) abort();
    }
    ~CapturedOutput() {
        sayRunEnds();
        dup2(saved_, fd_);
        close(saved_);
        fclose(file_);
    }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    // Everything written to the stream so far; what waits in the console's buffer is not.
    std::string written() const {
        std::string text;
        char block[4096];
        off_t size = lseek(fileno(file_), 0, SEEK_END);
        for (off_t at = 0; at < size;) {
            ssize_t got = pread(fileno(file_), block, sizeof block, at);
            if (got <= 0) break;
            text.append(block, static_cast<size_t>(got));
            at += got;
        }
        return text;
    }

    // How many bytes the stream has received so far.
    size_t writtenLength() const {
        off_t size = lseek(fileno(file_), 0, SEEK_END);
        return size > 0 ? static_cast<size_t>(size) : 0;
    }

private:
    int fd_;
    FILE* file_;
    int saved_;
};

class CapturedStdout : public CapturedOutput {
public:
    CapturedStdout() : CapturedOutput(STDOUT_FILENO) {}
};

class CapturedStderr : public CapturedOutput {
public:
    CapturedStderr() : CapturedOutput(STDERR_FILENO) {}
};

// A private folder under $TMPDIR (or /tmp) for the holder's lifetime. The
// whole tree in it goes with the holder, whatever the test left there and
// however it ended, a failed assertion included. A child forked while it
// lives ends with _exit, or its copy of the holder takes the folder from
// under the parent.
class TempFolder {
public:
    TempFolder() {
        const char* base = getenv("TMPDIR");
        path_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kelvo-unit-XXXXXX";
        // Without the folder no test that uses it means anything.
        if (mkdtemp(&path_[0]) == nullptr) abort();
        fd_ = open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) abort();
    }
    ~TempFolder() {
        close(fd_);
        // Deepest first, links removed and never followed; FTW_MOUNT keeps the
        // walk out of any file system a test left mounted inside.
        (void)nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
        struct stat left;
        if (lstat(path_.c_str(), &left) == 0)
            fprintf(stderr, "could not remove the test folder %s\n", path_.c_str());
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    // The folder as the updater holds its own: for the *at calls, not for reading.
    int fd() const { return fd_; }
    // The names in the folder itself, or in its folder sub, "." and ".." left out.
    std::set<std::string> entries(const std::string& sub = "") const {
        std::set<std::string> names;
        DIR* dir = opendir((sub.empty() ? path_ : path_ + "/" + sub).c_str());
        if (dir == nullptr) return names;
        while (struct dirent* entry = readdir(dir))
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                names.insert(entry->d_name);
        closedir(dir);
        return names;
    }

private:
    static int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
        (void)remove(path); // what stays is named once the walk ends
        return 0;           // and the rest still goes
    }
    std::string path_;
    int fd_;
};

// A fresh TempFolder that is the working folder for the fixture's lifetime,
// as a run works in its install folder; the folder before is put back.
class InTempFolder {
public:
    InTempFolder() : saved_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (saved_ < 0 || chdir(folder_.path().c_str()) != 0) abort();
    }
    ~InTempFolder() {
        if (fchdir(saved_) != 0) abort();
        close(saved_);
    }
    InTempFolder(const InTempFolder&) = delete;
    InTempFolder& operator=(const InTempFolder&) = delete;

    const TempFolder& folder() const { return folder_; }
    // Moves into sub, a folder beneath this one.
    void enter(const char* sub) const {
        if (chdir((folder_.path() + "/" + sub).c_str()) != 0) abort();
    }

private:
    TempFolder folder_;
    int saved_;
};

// A state folder of its own (state_folder.h's runState) for the holder's
// lifetime, apart from the working folder; the state before is put back.
class InStateFolder {
public:
    InStateFolder() : saved_(runState) {
        runState = open(folder_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (runState < 0) abort();
    }
    ~InStateFolder() {
        close(runState);
        runState = saved_;
    }
    InStateFolder(const InStateFolder&) = delete;
    InStateFolder& operator=(const InStateFolder&) = delete;

    const TempFolder& folder() const { return folder_; }
    std::string path(const std::string& name) const { return folder_.path() + "/" + name; }

private:
    TempFolder folder_;
    int saved_;
};

using Bytes = std::string;

// What the updater makes of a release file: everything read in its blocks,
// and whether no read failed and the close found the file whole.
struct Reading {
    bool sound;
    Bytes output;
};

// A reader of file, which is held in memory behind a descriptor.
inline InflaterPtr openRelease(const Bytes& file, InflateBackend backend) {
    int fd = memfd_create("release", MFD_CLOEXEC);
    // Without the file no reading means anything.
    if (fd < 0 || write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size()) ||
        lseek(fd, 0, SEEK_SET) != 0)
        abort();
    InflaterPtr reader = openInflater(fd, backend);
    if (!reader) abort();
    return reader;
}

inline Reading readRelease(const Bytes& file, InflateBackend backend) {
    InflaterPtr reader = openRelease(file, backend);
    Reading reading{true, {}};
    unsigned char block[16384];
    for (;;) {
        int got = readInflated(reader.get(), block, sizeof block);
        if (got < 0) reading.sound = false;
        if (got <= 0) break;
        reading.output.append(reinterpret_cast<char*>(block), static_cast<size_t>(got));
    }
    if (!closeInflater(std::move(reader))) reading.sound = false;
    return reading;
}
