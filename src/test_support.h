// Helpers shared by the unit tests and the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

#include "console.h"
#include "inflate.h"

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
