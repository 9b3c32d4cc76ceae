// Helpers shared by the unit tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "console.h"

// Sends standard output to a temporary file for the fixture's lifetime.
class CapturedStdout {
public:
    CapturedStdout() {
        sayFlush();
        file_ = tmpfile();
        saved_ = dup(STDOUT_FILENO);
        // Without the capture no test that uses it means anything.
        if (file_ == nullptr || saved_ < 0 || dup2(fileno(file_), STDOUT_FILENO) < 0) abort();
    }
    ~CapturedStdout() {
        sayFlush();
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        fclose(file_);
    }
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;

    // Everything written to standard output so far, without flushing first.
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

private:
    FILE* file_;
    int saved_;
};
