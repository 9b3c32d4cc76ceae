// The progress forms of a download under way (--progress): the dots, the
// bar, or nothing, as receiveData reports the body's bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// The body bytes that each dot stands for.
constexpr int64_t kBytesPerDot = 10240;

// Before a download: the form that --progress asks for (a bar only on a
// terminal), the download's clock started.
void startProgress();
// Shows that n more bytes of a release arrived.
void showProgress(size_t n);
// After a download: a bar shows what arrived last.
void finishProgress();

// What --progress=bar shows of a download: percent, bytes received of the
// whole, speed and time left, or without a known whole (total below 0) the
// bytes and speed. Of received, kept bytes were there before the download
// began and take no part in its speed. Fits in a line of 80 columns; returns
// the text's length.
size_t formatProgressBar(char* out, size_t size, int64_t received, int64_t total, double seconds,
                         int64_t kept = 0);
