// Writes that finish: every loop in the program and its tools that puts bytes
// into a descriptor goes through writeAll, so a signal or a short write never
// loses part of what was to be written.
#pragma once

#include <cstddef>
#include <sys/types.h>

// File data moves in blocks of this size.
constexpr size_t kBlockSize = 16384;

// Writes all length bytes of data to fd: a write cut short by a signal or by
// a full pipe goes on with the rest, and a descriptor in non-blocking mode is
// waited on until it takes more. False with errno set when a write fails.
// Uses only async-signal-safe calls, so the interrupt handler may call it.
bool writeAll(int fd, const void* data, size_t length);

// Reads from fd until length bytes or its end, a read cut short by a signal
// going on; returns the count, or -1 with errno set.
ssize_t readFull(int fd, void* data, size_t length);
