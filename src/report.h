// What became of the run's entries: the tally behind --fail's summary and
// status, and the JSON report that --report writes for monitors.
#pragma once

#include "kelvo.h"

// Prints a failure of the current entry's update, formatted as say() does,
// and keeps its text as the reason that the report gives.
void sayFailure(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same, for a failure whose line does not name why it happened: under
// --verbose why follows on a line of its own (sayReason, console.h), and the
// report gives it as the entry's cause as well.
void sayFailureBecause(const char* why, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Keeps text as the reason of the current entry without printing it.
void noteReason(const char* text);
// Keeps what the current entry's last download fetched ("delta", "by-hash"
// or "full"), which the report gives under --deltas.
void noteFetched(const char* what);

// Counts the entry's state and, when a report is being written, adds its
// line; the reason kept since the last entry goes with it and is dropped.
void recordEntry(const ManifestEntry& entry, FileState state);

// How many entries ended in each state so far.
int entriesIn(FileState state);

// Creates the report's temporary file beside path; false with errno set.
// path is taken relative to the folder the program was started in.
bool startReport(const char* path);
// Completes the report and puts it in place under its name; false with errno set.
bool finishReport();
// Removes the temporary report of a run that ended early.
void dropReport();
