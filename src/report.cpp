// What became of the run's entries. The tally gives --fail its summary and
// status; the report is written into a pending file in its folder and
// renamed over its name only once the run is complete, so that a monitor reads
// either the last whole report or this one, never part of one.
#include "report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "interrupts.h"
#include "pending.h"

namespace {

int counts[static_cast<int>(FileState::NotInstalled) + 1];
// The reason of the entry being worked on, as its report line gives it.
std::string reason;
// What caused it, where its reason does not say (sayFailureBecause).
std::string cause;
// What its last download fetched; empty when it downloaded nothing.
const char* fetched = "";

// The report on its way to its name.
std::unique_ptr<PendingFile> pendingReport;
FILE* reportFile = nullptr;

// Closes the report's stream and drops its pending file, removing it.
void discardReport() {
    if (reportFile != nullptr) (void)fclose(reportFile); // discarded anyway
    reportFile = nullptr;
    pendingReport.reset();
}

const char* stateName(FileState state) {
    switch (state) {
    case FileState::UpToDate:
        return "up-to-date";
    case FileState::Updated:
        return "updated";
    case FileState::Old:
        return "old";
    case FileState::Failed:
        return "failed";
    case FileState::Refused:
        return "refused";
    case FileState::NotInstalled:
        break;
    }
    return "not-installed";
}

} // namespace

void noteReason(const char* text) {
    cause.clear(); // a cause goes only with the reason it was given with
    while (*text == ' ') ++text;
    reason.assign(text);
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
}

void noteFetched(const char* what) {
    fetched = what;
}

namespace {

// Prints a failure's line and keeps it as the entry's reason.
void sayFailureLine(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) vsnprintf(&text[0], text.size() + 1, format, again);
    va_end(again);
    say("%s", text.c_str());
    noteReason(text.c_str());
}

} // namespace

void sayFailure(const char* format, ...) {
    va_list args;
    va_start(args, format);
    sayFailureLine(format, args);
    va_end(args);
}

void sayFailureBecause(const char* why, const char* format, ...) {
    va_list args;
    va_start(args, format);
    sayFailureLine(format, args);
    va_end(args);
    sayReason(why);
    cause.assign(why);
}

void recordEntry(const ManifestEntry& entry, FileState state) {
    ++counts[static_cast<int>(state)];
    if (reportFile != nullptr) {
        nlohmann::ordered_json line = {{"name", entry.name}, {"version", entry.version}, {"state", stateName(state)}};
        if (state == FileState::Failed || state == FileState::Refused) {
            line["reason"] = reason;
            if (runOptions.verbose && !cause.empty()) line["cause"] = cause;
        }
        if (runOptions.deltas && *fetched != '\0') line["fetched"] = fetched;
        // The manifest's text need not be UTF-8; JSON must be.
        std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        text += '\n';
        // A failed write shows in the flush or the close at the end.
        (void)fwrite(text.data(), 1, text.size(), reportFile);
    }
    reason.clear();
    cause.clear();
    fetched = "";
}

int entriesIn(FileState state) { return counts[static_cast<int>(state)]; }

bool startReport(const char* path) {
    // Its folder is opened now: -C changes the folder later, and the name
    // means the one we started in.
    pendingReport = std::make_unique<PendingFile>();
    if (!pendingReport->createAt(path)) {
        int error = errno;
        discardReport();
        errno = error;
        return false;
    }
    // A stream of its own, so that the pending file keeps its descriptor for the commit.
    int fd = fcntl(pendingReport->fd(), F_DUPFD_CLOEXEC, 0);
    reportFile = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (reportFile == nullptr) {
        int error = errno;
        if (fd >= 0) (void)close(fd); // nothing written yet
        discardReport();
        errno = error;
        return false;
    }
    return true;
}

bool finishReport() {
    if (reportFile == nullptr) return true;
    FILE* file = reportFile;
    reportFile = nullptr;
    // The report holds names and versions, nothing secret: readable as any
    // new file would be, where the pending file was made private.
    mode_t mask = umask(0);
    umask(mask);
    bool written = fflush(file) == 0 && fchmod(fileno(file), 0666 & ~mask) == 0;
    int error = errno;
    if (fclose(file) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && pendingReport->commit()) {
        discardReport();
        return true;
    }
    if (written) error = errno;
    discardReport(); // the old report, if any, stays
    errno = error;
    return false;
}

void dropReport() { discardReport(); }
