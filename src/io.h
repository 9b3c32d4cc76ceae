// Reads and writes that finish: every loop in the program and its tools that
// puts bytes into a descriptor goes through writeAll, and every one that reads
// a descriptor through readFull or preadFull, so a signal or a short transfer
// never loses part of what was to be moved; the room that writes may take, and
// the copy of one file's contents over another's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// File data moves in blocks of this size.
constexpr size_t kBlockSize = 16384;

// Writes all length bytes of data to fd: a write cut short by a signal or by
// a full pipe goes on with the rest, and a descriptor in non-blocking mode is
// waited on until it takes more. False with errno set when a write fails.
// A write that takes nothing of a non-empty block would be tried for ever: it
// fails with EIO. Uses only async-signal-safe calls, so the interrupt handler
// may call it.
bool writeAll(int fd, const void* data, size_t length);

// The same loop over any call shaped as write(2): the one that writeAll uses,
// and one in the tests that makes the replies a descriptor seldom gives.
using WriteCall = ssize_t (*)(int fd, const void* data, size_t length);
bool writeAllBy(WriteCall call, int fd, const void* data, size_t length);

// Reads from fd until length bytes or its end, a read cut short by a signal
// going on; returns the count, or -1 with errno set. Fewer than length bytes
// means the end was reached.
ssize_t readFull(int fd, void* data, size_t length);
// The same from offset on, by pread(2), leaving the file's position alone.
ssize_t preadFull(int fd, void* data, size_t length, off_t offset);

// Copies the first size bytes of from into to, through a block of its own,
// while to's file system keeps its reserve (ReserveKeeper, below); false when
// a read, a write or the reserve stops it.
bool copyKeepingReserve(int from, int to, off_t size);

// Makes sure that the file system holds room for newSize bytes of fd, now
// oldSize bytes long, before anything of it is overwritten. Blocks that the
// file already has are overwritten in place; only what lies beyond them needs
// new room. Where the file system cannot reserve room without growing the
// file, the file grows instead, and is cut back to oldSize when that fails.
// Returns 0 or the errno value of the failure.
int reserveSpace(int fd, off_t oldSize, off_t newSize);

// Copies from's contents, from its start, over the start of to, whatever the
// descriptors' positions: copy_file_range while the file systems take it,
// reads and writes from where it stopped when they refuse it or it ends
// early, and on to from's end. Counts the bytes in copied; returns 0 or the
// errno of the failed step.
int copyFileContents(int from, int to, off_t size, unsigned char* buffer, off_t* copied);

// What a file system keeps free of anything that a server sends: the larger
// of 1% of its size and this.
constexpr int64_t kReserveFloor = int64_t{16} << 20;

// Whether ReserveKeeper keeps the reserve: always, but in a test build whose
// environment asks otherwise, for the tests of a disk that fills to its end.
// Set by main before the run, read by ReserveKeeper.
extern bool reserveKept;

// Keeps the reserve of a file system free while a file that a server's
// bytes make grows on it. What is free is looked at again at least every few
// MiB, since others write to the same file system meanwhile.
class ReserveKeeper {
public:
    // Whether n more bytes may go to fd, which need not be a regular file.
    bool allows(int fd, size_t n);
    // The reserve that the last refusal kept, in bytes.
    int64_t reserve() const { return reserve_; }

private:
    int64_t room_ = 0; // what may be written before the next look
    int64_t reserve_ = 0;
};
