// The run's clock and the time limit that it gives a transfer, and the tries
// of a transfer: which failures may pass, the waits between rounds, Retry-After.
#include "tries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "holders_curl.h"
#include "kelvo.h"
#include "servers.h"
#include "transfer_state.h"

namespace {

TEST(RunClock, HasNoDeadlineWithoutMaxTimeAndCountsDownWithIt) {
    startRunClock(0);
    EXPECT_EQ(secondsLeftInRun(), HUGE_VAL);
    startRunClock(100);
    double left = secondsLeftInRun();
    EXPECT_LE(left, 100);
    EXPECT_GT(left, 90);
    startRunClock(0);
    EXPECT_EQ(secondsLeftInRun(), HUGE_VAL);
}

TEST(TransferTimeLimit, EveryLimitIsOneTheLibraryTakes) {
    // The time that a release's size allows grows with the size, past the
    // longest CURLOPT_TIMEOUT that the library takes (INT_MAX / 1000 seconds)
    // for a release of some 34 MB; a refused limit would leave the one before.
    struct Case {
        long maxTime; // the run's --max-time, 0 for none; 1 << 40 is the longest
        long ownSeconds;
    } const cases[] = {
        {0, 0},   {0, 30},   {0, INT_MAX / 1000}, {0, INT_MAX / 1000 + 1}, {0, LONG_MAX},
        {100, 0}, {100, 30}, {100, LONG_MAX},     {1L << 40, LONG_MAX},
    };
    CurlPtr handle(curl_easy_init());
    ASSERT_TRUE(handle);
    for (const Case& c : cases) {
        startRunClock(c.maxTime);
        RefusedOption refused;
        EXPECT_TRUE(setTransferTimeLimit(handle.get(), c.ownSeconds, refused))
            << "--max-time " << c.maxTime << ", " << c.ownSeconds << " s of its own: refused "
            << refused.name;
    }
    startRunClock(0);
}

TEST(MayPass, OnlyWhatTheNextTryCouldChange) {
    struct Case {
        long httpCode;
        int result;
        bool expected;
    } const cases[] = {
        {200, CURLE_OK, false},
        {206, CURLE_OK, false},
        {301, CURLE_OK, false},
        {401, CURLE_OK, false},
        {404, CURLE_OK, false},
        {428, CURLE_OK, false},
        {429, CURLE_OK, true},
        {500, CURLE_OK, true},
        {503, CURLE_OK, true},
        {599, CURLE_OK, true},
        {600, CURLE_OK, false},
        {0, CURLE_COULDNT_CONNECT, true},
        {0, CURLE_COULDNT_RESOLVE_HOST, true},
        {0, CURLE_OPERATION_TIMEDOUT, true},
        {200, CURLE_PARTIAL_FILE, true},
        {0, CURLE_GOT_NOTHING, true},
        {0, CURLE_RECV_ERROR, true},
        {0, CURLE_SEND_ERROR, true},
        {200, CURLE_WRITE_ERROR, false},
        {200, CURLE_FILESIZE_EXCEEDED, false},
        {0, CURLE_PEER_FAILED_VERIFICATION, false},
        {0, CURLE_UNSUPPORTED_PROTOCOL, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mayPass(c.result, c.httpCode), c.expected) << "result " << c.result << ", HTTP " << c.httpCode;
}

class NextTryTest : public ::testing::Test {
protected:
    void TearDown() override { runOptions = RunOptions{}; }
};

TEST_F(NextTryTest, EachRoundWaitsTwiceAsLongWithJitterUpToTheRetryCount) {
    runOptions.retries = 8;
    Tries tries = startTries(0, true);
    ASSERT_EQ(serverCount(), 1); // the unit tests are linked without mirrors
    double base = 1;
    for (int round = 1; round <= 8; ++round, base = std::min(base * 2, 64.0)) {
        double wait = -1;
        ASSERT_EQ(nextTry(tries, 0, wait), NextTry::AfterWait) << "round " << round;
        EXPECT_GE(wait, base) << "round " << round;
        EXPECT_LE(wait, base * 1.5) << "round " << round;
        EXPECT_EQ(tries.server, 0);
        EXPECT_EQ(tries.round, round);
    }
    double wait = -1;
    EXPECT_EQ(nextTry(tries, 0, wait), NextTry::None);
}

TEST_F(NextTryTest, RetryAfterStandsForTheWaitUpToAMinute) {
    struct Case {
        long retryAfter;
        double low, high;
    } const cases[] = {{1, 1, 1}, {30, 30, 30}, {60, 60, 60}, {61, 1, 1.5}, {0, 1, 1.5}};
    runOptions.retries = 1;
    for (const Case& c : cases) {
        Tries tries = startTries(0, true);
        double wait = -1;
        ASSERT_EQ(nextTry(tries, c.retryAfter, wait), NextTry::AfterWait) << c.retryAfter;
        EXPECT_GE(wait, c.low) << c.retryAfter;
        EXPECT_LE(wait, c.high) << c.retryAfter;
    }
}

TEST_F(NextTryTest, WithoutRetryTheFirstTryIsTheLast) {
    Tries tries = startTries(0, false);
    double wait = -1;
    EXPECT_EQ(nextTry(tries, 5, wait), NextTry::None);
    EXPECT_EQ(wait, -1);
}

} // namespace
