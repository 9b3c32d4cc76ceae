// The run's clock and deadline (--max-time), and the tries of a transfer:
// each server in turn, and under --retry further rounds after a wait that
// doubles, with jitter or as long as the server's Retry-After asks.
#include "tries.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

#include "console.h"
#include "kelvo.h"
#include "servers.h"
#include "transfer_state.h"

namespace {

// The run's deadline on the monotonic clock, in seconds; 0 without one.
double runDeadline = 0;

// The longest CURLOPT_TIMEOUT that the library takes.
constexpr long kLongestTimeoutSeconds = INT_MAX / 1000;

} // namespace

double monotonicSeconds() {
    struct timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now); // cannot fail for this clock
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void startRunClock(long maxSeconds) {
    runDeadline = maxSeconds > 0 ? monotonicSeconds() + static_cast<double>(maxSeconds) : 0;
}

double secondsLeftInRun() {
    if (runDeadline == 0) return HUGE_VAL;
    double left = runDeadline - monotonicSeconds();
    return left > 0 ? left : 0;
}

bool setTransferTimeLimit(CURL* handle, long ownSeconds, RefusedOption& refused) {
    double left = secondsLeftInRun();
    if (left == HUGE_VAL) {
        // The library counts this limit in milliseconds of an int and refuses
        // more seconds than that holds (about 24 days), which the time that
        // a large release's size allows can come to: such a limit is given
        // as the longest that the library takes.
        long seconds = ownSeconds < kLongestTimeoutSeconds ? ownSeconds : kLongestTimeoutSeconds;
        return KELVO_SET_OPTION(handle, CURLOPT_TIMEOUT, seconds, refused);
    }
    double limit = ownSeconds > 0 && static_cast<double>(ownSeconds) < left ? static_cast<double>(ownSeconds) : left;
    // A limit of 0 would be none at all: a run whose time is up gets a millisecond.
    long milliseconds = static_cast<long>(std::ceil(limit * 1000));
    return KELVO_SET_OPTION(handle, CURLOPT_TIMEOUT_MS, milliseconds > 0 ? milliseconds : 1L, refused);
}

long stallSeconds() {
#ifdef KELVO_TEST_HOOKS
    // Test builds only: the tests cannot wait two minutes for each stall.
    if (const char* seconds = getenv("KELVO_TEST_STALL_SECONDS")) {
        long value = strtol(seconds, nullptr, 10);
        if (value > 0) return value;
    }
#endif
    return kStallSeconds;
}

namespace {

// The longest Retry-After that a run waits for; a server asking for more is
// given the run's own wait instead.
constexpr long kLongestRetryAfter = 60;
// The wait doubles up to 64 seconds, and stays there for further rounds.
constexpr int kLongestDoubling = 6;

// A number from 0 to 1 for the jitter of the waits, so that the machines of
// a fleet that failed together do not all come back at the same moment.
double jitter() {
    static unsigned int seed = static_cast<unsigned int>(time(nullptr)) ^ static_cast<unsigned int>(getpid() << 16);
    return static_cast<double>(rand_r(&seed)) / RAND_MAX;
}

// The last try's failure in words: its status, or the library's message.
std::string failureText(int result, long httpCode) {
    if (result == CURLE_OK) return "HTTP " + std::to_string(httpCode);
    return curl_easy_strerror(static_cast<CURLcode>(result));
}

} // namespace

bool mayPass(int result, long httpCode) {
    switch (result) {
    case CURLE_OK:
        return (httpCode >= 500 && httpCode <= 599) || httpCode == 429;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

Tries startTries(int first, bool allServers) {
    Tries tries;
    tries.first = first;
    tries.server = first;
    tries.servers = allServers ? serverCount() : 1;
    return tries;
}

NextTry nextTry(Tries& tries, long retryAfter, double& wait) {
    // Past the run's deadline nothing more is tried.
    if (secondsLeftInRun() <= 0) return NextTry::None;
    int done = (tries.server - tries.first + serverCount()) % serverCount() + 1;
    if (done < tries.servers) {
        tries.server = (tries.server + 1) % serverCount();
        return NextTry::NextServer;
    }
    if (tries.round >= runOptions.retries) return NextTry::None;
    ++tries.round;
    tries.server = tries.first;
    if (retryAfter > 0 && retryAfter <= kLongestRetryAfter) {
        wait = static_cast<double>(retryAfter);
    } else {
        double base = static_cast<double>(1L << (tries.round - 1 < kLongestDoubling ? tries.round - 1 : kLongestDoubling));
        wait = base + base / 2 * jitter();
    }
    // A wait that would outlast the run leaves the last failure standing.
    if (wait >= secondsLeftInRun()) return NextTry::None;
    return NextTry::AfterWait;
}

void waitBeforeTry(double seconds) {
#ifdef KELVO_TEST_HOOKS
    // Test builds only: the tests check what is said of a wait, not its length.
    if (const char* percent = getenv("KELVO_TEST_WAIT_PERCENT"))
        seconds = seconds * static_cast<double>(strtol(percent, nullptr, 10)) / 100;
#endif
    struct timespec left;
    left.tv_sec = static_cast<time_t>(seconds);
    left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bool tryFileAgain(const char* file, int result, long httpCode, long retryAfter, Tries& tries) {
    if (!mayPass(result, httpCode)) return false;
    double wait = 0;
    std::string failure = failureText(result, httpCode);
    switch (nextTry(tries, retryAfter, wait)) {
    case NextTry::None:
        return false;
    case NextTry::NextServer:
        say("\rCould not fetch %s (%s); trying %s.\n", file, failure.c_str(), serverHost(tries.server));
        break;
    case NextTry::AfterWait:
        sayBeforeWaiting("\rCould not fetch %s (%s); trying again in %.1f s.\n", file, failure.c_str(), wait);
        waitBeforeTry(wait);
        break;
    }
    sayBeforeWaiting("Connecting...");
    return true;
}

bool tryDownloadAgain(const char* reason, int result, long httpCode, long retryAfter, Tries& tries) {
    if (!mayPass(result, httpCode)) return false;
    double wait = 0;
    switch (nextTry(tries, retryAfter, wait)) {
    case NextTry::None:
        return false;
    case NextTry::NextServer:
        say("    Download failed, %s; trying %s.\n", reason, serverHost(tries.server));
        break;
    case NextTry::AfterWait:
        sayBeforeWaiting("    Download failed, %s; trying again in %.1f s.\n", reason, wait);
        waitBeforeTry(wait);
        break;
    }
    return true;
}

long retryAfterOf(CURL* handle) {
    curl_off_t seconds = 0;
    if (curl_easy_getinfo(handle, CURLINFO_RETRY_AFTER, &seconds) != CURLE_OK || seconds < 0) return 0;
    return seconds > kLongestRetryAfter ? kLongestRetryAfter + 1 : static_cast<long>(seconds);
}
