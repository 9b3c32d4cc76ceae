// The debug trace: each line with its credentials hidden, escaped on a
// terminal, after what waits for standard output.
#include "trace.h"

#include <gtest/gtest.h>

#include <string>

#include "console.h"
#include "test_support.h"

using namespace std::string_literals;

namespace {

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
