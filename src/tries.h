// The run's clock and deadline (--max-time), the time that each transfer
// may take, and the tries of a transfer on the update servers under --retry.
#pragma once

#include <curl/curl.h>

struct RefusedOption;

// A download that receives nothing for this long has stalled and ends.
constexpr long kStallSeconds = 120;

// Seconds on the monotonic clock, which no change of the time of day moves.
double monotonicSeconds();
// The run's deadline under --max-time, on the monotonic clock: started by
// main once the command line is read (0 seconds: no deadline), read by every
// wait of the run. A retry's pause must end by then too.
void startRunClock(long maxSeconds);
// Seconds left until the deadline: HUGE_VAL without one, 0 once it has passed.
double secondsLeftInRun();
// Limits the next transfer on handle to ownSeconds (0: no limit of its own)
// and to what is left of the run; false when the library refused the limit,
// which refused then names (transfer_state.h).
bool setTransferTimeLimit(CURL* handle, long ownSeconds, RefusedOption& refused);
// The seconds without a byte after which a download has stalled:
// kStallSeconds, or fewer where a test build is told so.
long stallSeconds();

// Whether a failed try may pass when tried again: no connection, a time-out,
// a connection that broke, or an answer of HTTP 5xx or 429.
bool mayPass(int result, long httpCode);

// The tries of one transfer: each of its servers in turn from first, and,
// under --retry N, N rounds more, each after a wait.
struct Tries {
    int first = 0;   // the server of the first try
    int servers = 1; // how many servers, from first on, the transfer may use
    int server = 0;  // the server of the try under way
    int round = 0;   // 0 on the first round over the servers
};
Tries startTries(int first, bool allServers);
// What follows a failed try that may pass.
enum class NextTry { None, NextServer, AfterWait };
// Moves tries on to the next try, if one follows; for AfterWait, wait is the
// seconds to wait first: 1, 2, 4, ... with up to half more at random, or
// what the server's Retry-After asked for when that is at most 60 seconds.
NextTry nextTry(Tries& tries, long retryAfter, double& wait);
// The seconds that the last response on handle asked for in Retry-After, 0
// without one; anything above 60 is given as 61.
long retryAfterOf(CURL* handle);
// Waits before the next try.
void waitBeforeTry(double seconds);
// After a failed try of the manifest or its signature (file): when another
// try follows, says so on the line that "Connecting..." began, waits, begins
// that line anew and returns true.
bool tryFileAgain(const char* file, int result, long httpCode, long retryAfter, Tries& tries);
// After a failed try of a download that ended its line, reason saying why:
// the same for a download, whose downloading line the caller begins anew.
bool tryDownloadAgain(const char* reason, int result, long httpCode, long retryAfter, Tries& tries);
