// Writes that finish: every loop in the program and its tools that puts bytes
// into a descriptor goes through writeAll, so a signal or a short write never
// loses part of what was to be written.
#pragma once

#include <cstddef>
#include <cstdint>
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

// What a file system keeps free of anything that a server sends: the larger
// of 1% of its size and this.
constexpr int64_t kReserveFloor = int64_t{16} << 20;

// The bytes that may still be written to fd's file system while it keeps
// its reserve free, below 0 when it has less; reserve is set to the reserve.
// INT64_MAX when the file system cannot tell its size.
int64_t roomAboveReserve(int fd, int64_t& reserve);
