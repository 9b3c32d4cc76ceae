// The command line: which arguments are options, and where reading stops.
#include "main.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo.h"

namespace {

struct Case {
    std::vector<std::string> args;
    CommandLine expected;
    int quiet;
    int debug;
    const char* proxy; // nullptr: absent
};

TEST(ParseCommandLine, FollowsTheMatchingRules) {
    const Case cases[] = {
        {{}, CommandLine::Run, 0, 0, nullptr},
        {{"-q", "-d"}, CommandLine::Run, 1, 1, nullptr},
        {{"--quiet", "--debug", "--quiet"}, CommandLine::Run, 1, 1, nullptr},
        {{"-p", "host:3128"}, CommandLine::Run, 0, 0, "host:3128"},
        {{"--proxy", "a", "-p", "b"}, CommandLine::Run, 0, 0, "b"},
        {{"-p", ""}, CommandLine::Run, 0, 0, ""},
        {{"-p", "-q"}, CommandLine::Run, 0, 0, "-q"},
        {{"-p", "--help"}, CommandLine::Run, 0, 0, "--help"},
        {{"-q", "--help", "-p"}, CommandLine::Usage, 1, 0, nullptr},
        {{"-p"}, CommandLine::MissingProxy, 0, 0, nullptr},
        {{"-d", "--proxy"}, CommandLine::MissingProxy, 0, 1, nullptr},
        {{"-H"}, CommandLine::Usage, 0, 0, nullptr},
        {{"-help"}, CommandLine::Usage, 0, 0, nullptr},
        {{"--Help"}, CommandLine::Usage, 0, 0, nullptr},
        {{"-qd"}, CommandLine::Usage, 0, 0, nullptr},
        {{"-"}, CommandLine::Usage, 0, 0, nullptr},
        {{""}, CommandLine::Usage, 0, 0, nullptr},
        {{"--proxy=x"}, CommandLine::Usage, 0, 0, nullptr},
        {{"-phost"}, CommandLine::Usage, 0, 0, nullptr},
        {{"file.txt", "-p"}, CommandLine::Usage, 0, 0, nullptr},
        {{"--"}, CommandLine::Usage, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        runOptions = RunOptions{};
        std::vector<std::string> storage{"KelvoUpdater"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& s : storage) argv.push_back(s.data());
        std::string label;
        for (const std::string& a : c.args) label += "'" + a + "' ";
        EXPECT_EQ(parseCommandLine(static_cast<int>(argv.size()), argv.data()), c.expected) << label;
        EXPECT_EQ(runOptions.quietMode, c.quiet) << label;
        EXPECT_EQ(runOptions.debugMode, c.debug) << label;
        if (c.proxy == nullptr)
            EXPECT_EQ(runOptions.proxyAddress, nullptr) << label;
        else
            EXPECT_STREQ(runOptions.proxyAddress, c.proxy) << label;
    }
    runOptions = RunOptions{};
}

} // namespace
