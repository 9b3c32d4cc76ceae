// The receive sink: the manifest text in memory, and the body file with its
// progress dots and counters.
#include "transfer.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "kelvo.h"
#include "signed_manifest.h"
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

// The library refuses a string longer than it takes (CURL_MAX_INPUT_LENGTH,
// 8000000 bytes) and a negative rate. Neither comes from the command line (an
// argument holds 128 KiB at most, and --limit-rate takes rates above 0), so
// they stand here for a library that refuses an option of a transfer.
class RefusedOptionTest : public ::testing::Test {
protected:
    void TearDown() override {
        runOptions = RunOptions{};
        endDownloads();
        transferStats = TransferStats{};
        receiveMode = ToMemory;
        globalFH = nullptr;
    }
    static std::string refusal(const char* option) {
        return "the HTTP library refused "s + option + " (" +
               curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT) + ")";
    }
    const std::string longProxy = std::string(8000001, 'p');
};

TEST_F(RefusedOptionTest, AManifestOrSignatureTransferEndsWithTheOptionsName) {
    struct Case {
        const char* what;
        bool (*refused)(); // runs the transfer; whether it ended as refused
    } const cases[] = {
        {"manifest",
         [] {
             return fetchManifest(curl_easy_init()).result == kOptionRefused;
         }},
        {"signature", [] { return !acceptSignedManifest(time(nullptr)); }},
    };
    runOptions.proxyAddress = longProxy.c_str();
    for (const Case& c : cases) {
        CapturedStdout out;
        EXPECT_TRUE(c.refused()) << c.what;
        sayRunEnds();
        EXPECT_EQ(out.written(), "\rError: " + refusal("CURLOPT_PROXY") + ".\n") << c.what;
    }
}

TEST_F(RefusedOptionTest, ADownloadEndsBeforeItAsksWithTheOptionsNameAsItsFailure) {
    struct Case {
        const char* what;
        bool longProxy;
        int64_t limitRate;
        const char* option;
    } const cases[] = {
        {"a proxy too long", true, 0, "CURLOPT_PROXY"},
        {"a negative rate", false, -1, "CURLOPT_MAX_RECV_SPEED_LARGE"},
    };
    for (const Case& c : cases) {
        runOptions = RunOptions{};
        if (c.longProxy) runOptions.proxyAddress = longProxy.c_str();
        runOptions.limitRate = c.limitRate;
        FILE* body = tmpfile();
        ASSERT_NE(body, nullptr);
        globalFH = body;
        receiveMode = ToFile;
        CapturedStdout out;
        DownloadRequest request;
        request.name = "x";
        DownloadOutcome got = fetchUrl(request);
        EXPECT_EQ(got.result, CURLE_BAD_FUNCTION_ARGUMENT) << c.what;
        // The library's own message of a transfer that was made would stand here instead.
        EXPECT_EQ(got.errorText, refusal(c.option)) << c.what;
        sayRunEnds();
        EXPECT_EQ(out.written(), "") << c.what; // the caller says the failure; no progress was shown
        globalFH = nullptr;
        fclose(body);
    }
}

// The address that the updater asks for is the one whose length the name
// rule judged and that kelvo-publish shows: for every byte, the library's
// encoding equals names.cpp's byte for byte, and some names pin the bytes on
// the wire.
TEST(ReleaseAddressName, EveryByteIsEncodedAsTheNameRuleCountsItAndThePublisherShowsIt) {
    for (int byte = 0x01; byte <= 0xFF; ++byte) {
        std::string name = "a"s + static_cast<char>(byte) + "b";
        std::string encoded;
        ASSERT_TRUE(releaseAddressName(name.c_str(), encoded)) << "byte " << byte;
        char published[16];
        ASSERT_TRUE(encodeReleaseName(name.c_str(), published, sizeof published)) << "byte " << byte;
        EXPECT_EQ(encoded, published) << "byte " << byte;
        EXPECT_EQ(encoded.size(), encodedNameLength(name.c_str())) << "byte " << byte;
    }
    struct Case {
        std::string name;
        std::string encoded;
    };
    const Case cases[] = {
        {"kelvo.bin", "kelvo.bin"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"lib/a b.so", "lib/a%20b.so"},
        {"100%#?.dat", "100%25%23%3F.dat"},
        {"a+b=c&d;e:f@g,h", "a%2Bb%3Dc%26d%3Be%3Af%40g%2Ch"},
        {"caf\xc3\xa9/\x7f\xff", "caf%C3%A9/%7F%FF"},
        {"a//b/", "a//b/"}, // an empty part is no reason to take the rest of the name
        {"/", "/"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string encoded = "left over";
        ASSERT_TRUE(releaseAddressName(c.name.c_str(), encoded)) << c.name;
        EXPECT_EQ(encoded, c.encoded) << c.name;
    }
}

} // namespace
