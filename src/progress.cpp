// The progress forms of a download under way (--progress): a dot for each
// block of the body that arrived, or a bar with the share, the sizes, the
// speed and the time left, redrawn at most ten times a second.
#include "progress.h"

#include <cmath>
#include <cstdio>

#include "console.h"
#include "kelvo.h"
#include "transfer_state.h"
#include "tries.h"

namespace {

// A size as a person reads it, in 1024s.
void formatSize(char* out, size_t size, double bytes) {
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) {
        snprintf(out, size, "%.0f B", bytes);
        return;
    }
    size_t unit = 0;
    for (bytes /= 1024; bytes >= 1024 && unit + 1 < sizeof kUnits / sizeof kUnits[0]; bytes /= 1024) ++unit;
    snprintf(out, size, "%.1f %s", bytes, kUnits[unit]);
}

// What --progress shows of the download under way.
struct ProgressState {
    Progress shown = Progress::Dots;
    double started = 0; // when the download began
    double drawn = 0;   // when the bar was last drawn; 0 before the first time
    bool pending = false; // bytes came that the bar does not show yet
};
ProgressState progress;

void drawProgressBar(double now) {
    curl_off_t total = -1;
    if (downloadHandle != nullptr) (void)curl_easy_getinfo(downloadHandle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    char bar[128];
    // A resumed object's response holds the rest alone, which came in this
    // transfer's time; the kept part counts towards the whole.
    int64_t kept = transferStats.resumed ? transferStats.resumeFrom : 0;
    if (total >= 0) total += kept;
    (void)formatProgressBar(bar, sizeof bar, transferStats.bytesReceived, total, now - progress.started, kept);
    // The bar has a line of its own under the downloading line, which keeps
    // what it says; every later draw overwrites the bar alone.
    sayBeforeWaiting("%s%s", progress.drawn == 0 ? "\n" : "\r", bar);
    progress.drawn = now;
    progress.pending = false;
}

} // namespace

void startProgress() {
    // A bar belongs to a terminal; in a log it would be a line of redraws.
    progress = ProgressState{};
    progress.shown = runOptions.progress == Progress::Bar && !consoleIsTerminal() ? Progress::None : runOptions.progress;
    progress.started = monotonicSeconds();
}

void showProgress(size_t n) {
    switch (progress.shown) {
    case Progress::Dots:
        transferStats.dotCredit += static_cast<int64_t>(n);
        while (transferStats.dotCredit > 0) {
            sayBeforeWaiting(".");
            transferStats.dotCredit -= kBytesPerDot;
        }
        break;
    case Progress::Bar: {
        progress.pending = true;
        // Drawn at most ten times a second: more only costs the terminal.
        double now = monotonicSeconds();
        if (progress.drawn == 0 || now - progress.drawn >= 0.1) drawProgressBar(now);
        break;
    }
    case Progress::None:
        break;
    }
}

void finishProgress() {
    if (progress.pending) drawProgressBar(monotonicSeconds()); // the bar ends with what arrived last
}

size_t formatProgressBar(char* out, size_t size, int64_t received, int64_t total, double seconds, int64_t kept) {
    double speed = seconds > 0 ? static_cast<double>(received - kept) / seconds : 0;
    char have[16], whole[16], rate[16];
    formatSize(have, sizeof have, static_cast<double>(received));
    formatSize(rate, sizeof rate, speed);
    int length;
    // Fields of fixed widths, so that each draw covers the one before it.
    if (total > 0 && received <= total) {
        formatSize(whole, sizeof whole, static_cast<double>(total));
        char left[32] = "--:--";
        double remaining = speed > 0 ? static_cast<double>(total - received) / speed : -1;
        if (remaining >= 0 && remaining < 100 * 3600) {
            long s = std::lround(remaining);
            if (s >= 3600)
                snprintf(left, sizeof left, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
            else
                snprintf(left, sizeof left, "%ld:%02ld", s / 60, s % 60);
        }
        length = snprintf(out, size, "    %3d%%  %10s of %-10s  %10s/s  %8s left",
                          static_cast<int>(received * 100 / total), have, whole, rate, left);
    } else {
        length = snprintf(out, size, "    %10s  %10s/s", have, rate);
    }
    return length > 0 ? static_cast<size_t>(length) : 0;
}
