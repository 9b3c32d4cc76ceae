// The receive sink: the manifest text in memory, and the body file with its
// progress dots and counters; the debug trace.
#include "transfer.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvo.h"
#include "test_support.h"

using namespace std::string_literals;

namespace {

class ReceiveDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        free(manifestText);
        manifestText = nullptr;
        manifestLength = 0;
        transferStats = TransferStats{};
        receiveMode = ToMemory;
        globalFH = nullptr;
    }
    void TearDown() override {
        receiveMode = ToMemory;
        globalFH = nullptr;
    }
    static size_t feed(std::string piece) { return receiveData(piece.data(), 1, piece.size(), nullptr); }
};

TEST_F(ReceiveDataTest, ManifestPiecesAreJoinedInOrderWithAClosingZero) {
    std::string body;
    for (size_t size : {1u, 16384u, 7u}) {
        std::string piece(size, '\0');
        for (size_t i = 0; i < size; ++i) piece[i] = static_cast<char>((body.size() + i) * 7 % 251);
        EXPECT_EQ(feed(piece), size);
        body += piece;
    }
    ASSERT_NE(manifestText, nullptr);
    EXPECT_EQ(manifestLength, 16392);
    EXPECT_EQ(std::string(manifestText, manifestLength), body); // zero bytes of the body included
    EXPECT_EQ(manifestText[manifestLength], '\0');
    EXPECT_EQ(transferStats.bytesReceived, 16392);
}

TEST_F(ReceiveDataTest, APieceOfSeveralItemsArrivesWholeInEitherSink) {
    // The library's pieces are nmemb items of size bytes; every byte of all
    // of them is kept, in order, whichever sink takes them.
    char data[13] = "abcdefghijkl";
    for (ReceiveMode mode : {ToMemory, ToFile}) {
        SetUp();
        FILE* body = tmpfile();
        ASSERT_NE(body, nullptr);
        receiveMode = mode;
        if (mode == ToFile) globalFH = body;
        CapturedStdout out;
        EXPECT_EQ(receiveData(data, 3, 4, nullptr), 12u) << "mode " << mode;
        EXPECT_EQ(transferStats.bytesReceived, 12) << "mode " << mode;
        std::string kept;
        if (mode == ToMemory) {
            ASSERT_NE(manifestText, nullptr);
            kept.assign(manifestText, static_cast<size_t>(manifestLength));
        } else {
            ASSERT_EQ(fflush(body), 0);
            rewind(body);
            char back[32];
            kept.assign(back, fread(back, 1, sizeof back, body));
        }
        EXPECT_EQ(kept, "abcdefghijkl") << "mode " << mode;
        globalFH = nullptr;
        fclose(body);
    }
}

TEST_F(ReceiveDataTest, ManifestModePrintsNoDots) {
    CapturedStdout out;
    feed(std::string(30000, 'x'));
    sayRunEnds();
    EXPECT_EQ(out.written(), "");
}

TEST_F(ReceiveDataTest, OneDotPerStartedBlockOf10240Bytes) {
    struct Case {
        std::vector<size_t> pieces;
        std::vector<size_t> dotsAfterEach;
    };
    const Case cases[] = {
        {{}, {}},
        {{1}, {1}},
        {{10240}, {1}},
        {{10241}, {2}},
        {{16384, 8616}, {2, 3}},
        {{1, 1, 10238, 1}, {1, 1, 1, 2}},
        {{20480, 1}, {2, 3}},
    };
    for (const Case& c : cases) {
        SetUp();
        FILE* body = tmpfile();
        ASSERT_NE(body, nullptr);
        globalFH = body;
        receiveMode = ToFile;
        CapturedStdout out;
        size_t total = 0;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_EQ(feed(std::string(c.pieces[i], 'b')), c.pieces[i]);
            total += c.pieces[i];
            // Each dot is flushed at once: it is on the console without a flush of ours.
            std::string shown = out.written();
            EXPECT_EQ(std::count(shown.begin(), shown.end(), '.'), static_cast<long>(c.dotsAfterEach[i]))
                << "after piece " << i;
            EXPECT_LE(transferStats.dotCredit, 0);
            EXPECT_GT(transferStats.dotCredit, -10240);
        }
        EXPECT_EQ(transferStats.bytesReceived, static_cast<int64_t>(total));
        EXPECT_EQ(ftell(body), static_cast<long>(total));
        EXPECT_EQ(manifestText, nullptr);
        fclose(body);
    }
}

TEST_F(ReceiveDataTest, FileModeWithoutAFileReportsEachPieceAndGoesOn) {
    receiveMode = ToFile;
    CapturedStdout out;
    EXPECT_EQ(feed("abc"), 3u);
    EXPECT_EQ(feed("def"), 3u);
    sayRunEnds();
    EXPECT_EQ(out.written(),
              "ERROR: In state 1 but no globalFH is defined!\n.ERROR: In state 1 but no globalFH is defined!\n");
    EXPECT_EQ(transferStats.bytesReceived, 6);
}

TEST_F(ReceiveDataTest, AFailedBodyWriteEndsTheTransferAndIsRemembered) {
    FILE* full = fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    setvbuf(full, nullptr, _IONBF, 0);
    globalFH = full;
    receiveMode = ToFile;
    CapturedStdout out;
    EXPECT_EQ(feed("abc"), 0u); // any count but the piece's ends the transfer
    EXPECT_EQ(transferStats.writeError, ENOSPC);
    sayRunEnds();
    EXPECT_EQ(out.written(), ""); // no dot for bytes that were not kept
    fclose(full);
}

TEST(FormatProgressBar, ShowsPercentSizesSpeedAndTimeLeftInFixedColumns) {
    struct Case {
        int64_t received;
        int64_t total; // below 0: not announced
        double seconds;
        const char* shown;
        int64_t kept = 0; // of received, there before the download began
    };
    const Case cases[] = {
        {0, 1000, 0, "      0%         0 B of 1000 B             0 B/s     --:-- left"},
        {512, 1024, 1, "     50%       512 B of 1.0 KiB          512 B/s      0:01 left"},
        {5 << 20, 10 << 20, 2, "     50%     5.0 MiB of 10.0 MiB       2.5 MiB/s      0:02 left"},
        {10 << 20, 10 << 20, 4, "    100%    10.0 MiB of 10.0 MiB       2.5 MiB/s      0:00 left"},
        {1 << 20, int64_t{3} << 30, 1, "      0%     1.0 MiB of 3.0 GiB        1.0 MiB/s     51:11 left"},
        {1 << 20, int64_t{16} << 30, 1, "      0%     1.0 MiB of 16.0 GiB       1.0 MiB/s   4:33:03 left"},
        // Beyond a hundred hours a guess of the end says nothing.
        {1024, int64_t{1} << 30, 1, "      0%     1.0 KiB of 1.0 GiB        1.0 KiB/s     --:-- left"},
        {1, int64_t{1} << 40, 1, "      0%         1 B of 1.0 TiB            1 B/s     --:-- left"},
        // More than was announced, or nothing announced: no share and no end to tell.
        {2048, 1024, 1, "       2.0 KiB     2.0 KiB/s"},
        {3 << 20, -1, 2, "       3.0 MiB     1.5 MiB/s"},
        // A resumed download's speed is that of what came in its time alone.
        {6 << 20, 10 << 20, 2, "     60%     6.0 MiB of 10.0 MiB       1.0 MiB/s      0:04 left", 4 << 20},
        {3 << 20, -1, 2, "       3.0 MiB     1.0 MiB/s", 1 << 20},
    };
    for (const Case& c : cases) {
        char out[128];
        size_t length = formatProgressBar(out, sizeof out, c.received, c.total, c.seconds, c.kept);
        EXPECT_STREQ(out, c.shown) << c.received << " of " << c.total;
        EXPECT_EQ(length, strlen(c.shown));
        EXPECT_LE(length, 79u); // on one line of a terminal of 80 columns
    }
    // Each draw of one download covers the one before it.
    char first[128], later[128];
    size_t before = formatProgressBar(first, sizeof first, 1, int64_t{700} << 20, 0.5);
    size_t after = formatProgressBar(later, sizeof later, int64_t{699} << 20, int64_t{700} << 20, 300);
    EXPECT_EQ(before, after) << first << "\n" << later;
}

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

struct TraceCase {
    const char* what;
    curl_infotype type;
    std::string data;                 // one piece as the library hands it over
    std::string traced;               // on standard error
    const char* onTerminal = nullptr; // when it differs there
};

const TraceCase traceCases[] = {
    {"request head", CURLINFO_HEADER_OUT, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n",
     "> GET /a HTTP/1.1\n> Host: h\n"},
    {"response head", CURLINFO_HEADER_IN, "HTTP/1.1 200 OK\r\n", "< HTTP/1.1 200 OK\n"},
    {"end of a head", CURLINFO_HEADER_IN, "\r\n", ""},
    {"body", CURLINFO_DATA_IN, "\x1b]0;t\x07\n", ""},
    {"authorization", CURLINFO_HEADER_OUT, "Authorization: Basic VXBkYXRlOnNlY3JldA==\r\n",
     "> Authorization: Basic [hidden]\n"},
    {"proxy authorization", CURLINFO_HEADER_OUT, "proxy-authorization:  Basic dXNlcjpzZWNyZXQ=\r\n",
     "> proxy-authorization:  Basic [hidden]\n"},
    {"proxy from the environment", CURLINFO_TEXT,
     "Uses proxy env variable http_proxy == 'http://user:secret@127.0.0.1:3128'\n",
     "* Uses proxy env variable http_proxy == 'http://[hidden]@127.0.0.1:3128'\n"},
    {"proxy from the environment without a scheme", CURLINFO_TEXT,
     "Uses proxy env variable HTTP_PROXY == 'user:p@ss@127.0.0.1:3128'\n",
     "* Uses proxy env variable HTTP_PROXY == '[hidden]@127.0.0.1:3128'\n"},
    {"proxy from the environment without a password", CURLINFO_TEXT,
     "Uses proxy env variable all_proxy == '127.0.0.1:3128'\n",
     "* Uses proxy env variable all_proxy == '127.0.0.1:3128'\n"},
    {"user name alone", CURLINFO_TEXT, "via socks5h://kelvo@proxy/ now\n",
     "* via socks5h://[hidden]@proxy/ now\n"},
    {"at sign in the password", CURLINFO_TEXT, "http://u:p@ss@host:1/x\n", "* http://[hidden]@host:1/x\n"},
    {"two addresses", CURLINFO_TEXT, "from http://a:b@h1/ to ftp://c@h2\n",
     "* from http://[hidden]@h1/ to ftp://[hidden]@h2\n"},
    {"address in a response header", CURLINFO_HEADER_IN, "Location: http://me:pw@host/next\r\n",
     "< Location: http://[hidden]@host/next\n"},
    {"address in the request line", CURLINFO_HEADER_OUT, "GET http://me:pw@host/a HTTP/1.1\r\n",
     "> GET http://[hidden]@host/a HTTP/1.1\n"},
    {"nothing after the user information", CURLINFO_TEXT, "proxy http://user:secret@\n",
     "* proxy http://[hidden]@\n"},
    {"no user information", CURLINFO_TEXT, "Connected to http://127.0.0.1:47631/stuff\n",
     "* Connected to http://127.0.0.1:47631/stuff\n"},
    {"empty user information", CURLINFO_TEXT, "http://@host/\n", "* http://@host/\n"},
    {"at sign after the authority", CURLINFO_HEADER_IN,
     "Link: <http://h1/@scope>, <http://h2?a=b@c>, <http://h3#d@e>\r\n",
     "< Link: <http://h1/@scope>, <http://h2?a=b@c>, <http://h3#d@e>\n"},
    {"at sign without an address", CURLINFO_TEXT, "mail user:pw@host\n", "* mail user:pw@host\n"},
    {"server controls", CURLINFO_HEADER_IN, "X-Note: \x1b]0;pwned\x07\x1b]52;c;aGk=\x07\r\n",
     "< X-Note: \x1b]0;pwned\x07\x1b]52;c;aGk=\x07\n", "< X-Note: \\x1b]0;pwned\\x07\\x1b]52;c;aGk=\\x07\n"},
    {"zero byte and invalid UTF-8", CURLINFO_HEADER_IN, "X: a\0b\xff\xc2\x9b\xc3\xa9\r\n"s,
     "< X: a\0b\xff\xc2\x9b\xc3\xa9\n"s, "< X: a\\x00b\\xff\\xc2\\x9b\xc3\xa9\n"},
    {"carriage return inside a line", CURLINFO_TEXT, "a\rb\r\n", "* a\rb\n", "* a\\rb\n"},
    {"hidden and escaped", CURLINFO_TEXT, "http://u\x1b:p\x07@h\x1b[2J\n", "* http://[hidden]@h\x1b[2J\n",
     "* http://[hidden]@h\\x1b[2J\n"},
};

TEST(TraceTransfer, LinesShowWithTheirCredentialsHidden) {
    for (bool terminal : {false, true}) {
        setTraceIsTerminal(terminal);
        for (const TraceCase& c : traceCases) {
            CapturedStderr err;
            std::string data = c.data;
            EXPECT_EQ(traceTransfer(nullptr, c.type, data.data(), data.size(), nullptr), 0) << c.what;
            std::string expected = terminal && c.onTerminal != nullptr ? c.onTerminal : c.traced;
            EXPECT_EQ(err.written(), expected) << c.what << (terminal ? " on a terminal" : "");
        }
    }
    setTraceIsTerminal(false);
}

TEST(TraceTransfer, TraceFollowsWhatWaitsForStandardOutput) {
    CapturedStdout out;
    CapturedStderr err;
    say("Connecting...");
    std::string line = "Trying 127.0.0.1...\n";
    traceTransfer(nullptr, CURLINFO_TEXT, line.data(), line.size(), nullptr);
    EXPECT_EQ(out.written(), "Connecting...");
    EXPECT_EQ(err.written(), "* Trying 127.0.0.1...\n");
}

TEST(TraceTransfer, LongLinesArriveWhole) {
    for (bool terminal : {false, true}) {
        setTraceIsTerminal(terminal);
        CapturedStderr err;
        std::string line = "X-Long: " + std::string(10000, 'v') + "\x01" + std::string(5000, 'w') + "\r\n";
        traceTransfer(nullptr, CURLINFO_HEADER_IN, line.data(), line.size(), nullptr);
        std::string shown = terminal ? "\\x01" : "\x01";
        EXPECT_EQ(err.written(),
                  "< X-Long: " + std::string(10000, 'v') + shown + std::string(5000, 'w') + "\n")
            << (terminal ? "on a terminal" : "elsewhere");
    }
    setTraceIsTerminal(false);
}

} // namespace

namespace {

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
