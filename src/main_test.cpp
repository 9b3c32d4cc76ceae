// The command line: which arguments are options, and where reading stops.
#include "main.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kelvo.h"

namespace {

// One row of the first table: the arguments after the program name, the result the parse must
// return, and the values runOptions and commandLineProblem must hold afterwards. quiet and debug
// are compared as ints, 0 or 1.
struct Case {
    std::vector<std::string> args;
    CommandLine expected;
    int quiet;
    int debug;
    const char* proxy;   // nullptr: absent
    const char* problem; // commandLineProblem afterwards; nullptr: none
};

// Runs parseCommandLine on args as the program's arguments; storage keeps
// the texts that runOptions may point into.
CommandLine parse(const std::vector<std::string>& args, std::vector<std::string>& storage) {
    // Starting from a default RunOptions means any field the parse leaves alone reads as its
    // default, which the tables rely on (proxyAddress nullptr, progress Dots, counts 0).
    runOptions = RunOptions{};
    // Assigning storage drops the previous call's texts, so any pointer runOptions took from an
    // earlier parse is only good until the next call. Element 0 stands as argv[0], the program
    // name, and the case's arguments follow it.
    storage = {"KelvoUpdater"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // std::string::data() gives a writable char*, the type argv needs; these pointers stay valid
    // as long as storage is not changed.
    for (std::string& s : storage) argv.push_back(s.data());
    // argv[argc] is null, as it is for a real main; argc below counts only the strings.
    argv.push_back(nullptr);
    return parseCommandLine(static_cast<int>(storage.size()), argv.data());
}

// The rows show the rules. Short flags can be bundled ("-qd") and a short option can take the rest
// of its word as its value ("-phost"). Long names can be shortened ("--pro", "--pr", and "--v"
// counting as --version). The last value given wins. --help and --version end the reading at once,
// so anything after them, even "-x" or a "-p" with no value, is never looked at. MissingArgument
// names what lacked its value in words, such as "password file", not as the option's spelling.
TEST(ParseCommandLine, FollowsTheMatchingRules) {
    const Case cases[] = {
        {{}, CommandLine::Run, 0, 0, nullptr, nullptr},
        {{"-q", "-d"}, CommandLine::Run, 1, 1, nullptr, nullptr},
        {{"--quiet", "--debug", "--quiet"}, CommandLine::Run, 1, 1, nullptr, nullptr},
        {{"-qd"}, CommandLine::Run, 1, 1, nullptr, nullptr},
        {{"-p", "host:3128"}, CommandLine::Run, 0, 0, "host:3128", nullptr},
        {{"--proxy=host:3128"}, CommandLine::Run, 0, 0, "host:3128", nullptr},
        {{"-phost"}, CommandLine::Run, 0, 0, "host", nullptr},
        {{"-qphost"}, CommandLine::Run, 1, 0, "host", nullptr},
        {{"--pro", "host"}, CommandLine::Run, 0, 0, "host", nullptr},
        {{"--proxy", "a", "-p", "b"}, CommandLine::Run, 0, 0, "b", nullptr},
        {{"-p", ""}, CommandLine::Run, 0, 0, "", nullptr},
        {{"--proxy="}, CommandLine::Run, 0, 0, "", nullptr},
        // The value is the next argument, whatever it looks like.
        {{"-p", "-q"}, CommandLine::Run, 0, 0, "-q", nullptr},
        {{"-p", "--help"}, CommandLine::Run, 0, 0, "--help", nullptr},
        {{"-p", "--"}, CommandLine::Run, 0, 0, "--", nullptr},
        {{"-q", "--help", "-p"}, CommandLine::Help, 1, 0, nullptr, nullptr},
        {{"-help"}, CommandLine::Help, 0, 0, nullptr, nullptr},
        {{"--version", "-x"}, CommandLine::Version, 0, 0, nullptr, nullptr},
        {{"-p"}, CommandLine::MissingArgument, 0, 0, nullptr, "proxy"},
        {{"-d", "--proxy"}, CommandLine::MissingArgument, 0, 1, nullptr, "proxy"},
        {{"-C"}, CommandLine::MissingArgument, 0, 0, nullptr, "directory"},
        {{"--directory"}, CommandLine::MissingArgument, 0, 0, nullptr, "directory"},
        {{"--password-file"}, CommandLine::MissingArgument, 0, 0, nullptr, "password file"},
        {{"--report"}, CommandLine::MissingArgument, 0, 0, nullptr, "report"},
        {{"--retry"}, CommandLine::MissingArgument, 0, 0, nullptr, "retry"},
        {{"--manifest-cache"}, CommandLine::MissingArgument, 0, 0, nullptr, "manifest cache"},
        {{"--pr"}, CommandLine::MissingArgument, 0, 0, nullptr, "proxy"},
        {{"-q", "--ver"}, CommandLine::Version, 1, 0, nullptr, nullptr},
        {{"--v"}, CommandLine::Version, 0, 0, nullptr, nullptr},
        // An unknown option ends the reading and is named.
        {{"-H"}, CommandLine::Usage, 0, 0, nullptr, "-H"},
        {{"--Help"}, CommandLine::Usage, 0, 0, nullptr, "--Help"},
        {{"-qx"}, CommandLine::Usage, 1, 0, nullptr, "-x"},
        {{"-xq"}, CommandLine::Usage, 0, 0, nullptr, "-x"},
        {{"--debug", "-xq"}, CommandLine::Usage, 0, 1, nullptr, "-x"},
        {{"--quiet=1"}, CommandLine::Usage, 0, 0, nullptr, "--quiet=1"},
        // A word that is no option asks for the usage without a name.
        {{"-"}, CommandLine::Usage, 0, 0, nullptr, nullptr},
        {{""}, CommandLine::Usage, 0, 0, nullptr, nullptr},
        {{"file.txt", "-p"}, CommandLine::Usage, 0, 0, nullptr, nullptr},
        {{"-q", "file.txt", "-d"}, CommandLine::Usage, 1, 0, nullptr, nullptr},
        {{"--"}, CommandLine::Usage, 0, 0, nullptr, nullptr},
        {{"-q", "--", "-d"}, CommandLine::Usage, 1, 0, nullptr, nullptr},
    };
    // One storage serves every row; parse refills it each time.
    std::vector<std::string> storage;
    for (const Case& c : cases) {
        std::string label;
        // Each argument is quoted in the label, so an empty argument shows as '' when an
        // expectation fails.
        for (const std::string& a : c.args) label += "'" + a + "' ";
        EXPECT_EQ(parse(c.args, storage), c.expected) << label;
        // The flags are set, not counted: "--quiet --debug --quiet" still gives 1.
        EXPECT_EQ(runOptions.quietMode, c.quiet) << label;
        EXPECT_EQ(runOptions.debugMode, c.debug) << label;
        // An absent proxy must be exactly nullptr. A given one is compared by text, because it
        // points into storage rather than at the literal in the table.
        if (c.proxy == nullptr)
            EXPECT_EQ(runOptions.proxyAddress, nullptr) << label;
        else
            EXPECT_STREQ(runOptions.proxyAddress, c.proxy) << label;
        // On a successful parse commandLineProblem must be null again, so it cannot carry over the
        // value from an earlier row.
        if (c.problem == nullptr)
            EXPECT_EQ(commandLineProblem, nullptr) << label;
        else
            EXPECT_STREQ(commandLineProblem, c.problem) << label;
    }
    // runOptions is a global that every test shares, so it is left at its defaults for whatever
    // runs next.
    runOptions = RunOptions{};
}

// Once an unknown option or a non-option word has fixed the result as Usage, the rest of the
// arguments are still scanned, but only for --fail. Every other option is set only when it comes
// before that point: "-q" counts in the row starting "-q", and "-q", "-v" and "-d" after "-x" do
// not. Arguments that are values are skipped: the word after -p or --report, and the text after
// '='. --fail written with a value does not count, and a "-p" with no value left does not turn the
// result into MissingArgument.
TEST(ParseCommandLine, FailAnywhereAfterAnArgumentThatAsksForTheUsageIsFoundAndNothingElseActedOn) {
    struct FailCase {
        std::vector<std::string> args;
        int fail;
        int quiet;
    } const cases[] = {
        {{"-x"}, 0, 0},
        {{"-x", "--fail"}, 1, 0},
        {{"--fail", "-x"}, 1, 0},
        {{"-x", "-q", "--fail", "-d"}, 1, 0},
        {{"-xq", "--fail"}, 1, 0},
        {{"-x", "-qv", "--fai"}, 1, 0},
        {{"-x", "--help", "--fail"}, 1, 0},
        {{"file.txt", "--fail"}, 1, 0},
        {{"--", "--fail"}, 1, 0},
        {{"-q", "--nothing", "a", "--", "b", "--fail"}, 1, 1},
        // A value is no option, and neither is --fail with one.
        {{"-x", "-p", "--fail"}, 0, 0},
        {{"-x", "--report", "--fail"}, 0, 0},
        {{"-x", "--proxy=--fail"}, 0, 0},
        {{"-x", "--fail=1"}, 0, 0},
        {{"-x", "-p"}, 0, 0},
    };
    std::vector<std::string> storage;
    for (const FailCase& c : cases) {
        std::string label;
        for (const std::string& a : c.args) label += "'" + a + "' ";
        // Every row here ends in Usage; only failMode and quietMode may differ from their
        // defaults.
        EXPECT_EQ(parse(c.args, storage), CommandLine::Usage) << label;
        EXPECT_EQ(runOptions.failMode, c.fail) << label;
        EXPECT_EQ(runOptions.quietMode, c.quiet) << label;
        EXPECT_EQ(runOptions.verbose, 0) << label;
        EXPECT_EQ(runOptions.debugMode, 0) << label;
        EXPECT_EQ(runOptions.proxyAddress, nullptr) << label;
        EXPECT_EQ(runOptions.reportFile, nullptr) << label;
    }
    runOptions = RunOptions{};
}

TEST(ParseCommandLine, VerboseHasBothForms) {
    std::vector<std::string> storage;
    // "--verb" is accepted as a shortening, and "-v -v" still leaves 1, so verbose is a flag
    // rather than a count.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-v"}, {"--verbose"}, {"--verb"}, {"-qv"}, {"-v", "-v"}}) {
        EXPECT_EQ(parse(args, storage), CommandLine::Run) << args[0];
        EXPECT_EQ(runOptions.verbose, 1) << args[0];
    }
    // Without -v the parse must leave verbose at 0, not keep the 1 from the loop above.
    EXPECT_EQ(parse({"-q"}, storage), CommandLine::Run);
    EXPECT_EQ(runOptions.verbose, 0);
    runOptions = RunOptions{};
}

TEST(ParseCommandLine, TakesTheValuesOfTheOtherOptions) {
    std::vector<std::string> storage;
    // Both ways of giving a value are mixed here: a separate word ("-C dir", "--password-file pw")
    // and the '=' form ("--report=r.json").
    ASSERT_EQ(parse({"-C", "dir", "--fail", "--check", "--report=r.json", "--password-file", "pw"}, storage),
              CommandLine::Run);
    EXPECT_STREQ(runOptions.directory, "dir");
    EXPECT_EQ(runOptions.failMode, 1);
    EXPECT_EQ(runOptions.checkMode, 1);
    EXPECT_STREQ(runOptions.reportFile, "r.json");
    EXPECT_STREQ(runOptions.passwordFile, "pw");
    ASSERT_EQ(parse({"--directory=d", "--password-file=p", "--report", "r"}, storage), CommandLine::Run);
    EXPECT_STREQ(runOptions.directory, "d");
    EXPECT_STREQ(runOptions.passwordFile, "p");
    EXPECT_STREQ(runOptions.reportFile, "r");
    // These flags were set by the first parse; finding them 0 shows that parse() starts every call
    // from default options.
    EXPECT_EQ(runOptions.failMode, 0);
    EXPECT_EQ(runOptions.checkMode, 0);
    runOptions = RunOptions{};
}

// --max-time takes only a plain positive decimal: zero, a sign, a fraction, a suffix, a leading
// space, an empty value or one too large is BadValue. --limit-rate allows one suffix: k or K
// multiplies by 2^10, M by 2^20, g or G by 2^30. 8589934591G is 2^63 - 2^30, which still fits in
// int64_t, while 8589934592G would be 2^63 and is rejected. --progress takes exactly "bar", "none"
// or "dots" in lower case.
TEST(ParseCommandLine, BoundsOfTheRunTakeTheirValuesOrNameWhatIsWrong) {
    struct ValueCase {
        std::vector<std::string> args;
        CommandLine expected;
        Progress progress;
        long maxTime;
        int64_t limitRate;
        const char* problem; // the option, or what lacked its value; nullptr: none
    };
    // On BadValue the field keeps its default, as the expected columns show, and reading stops
    // there, so a later --help is never reached.
    const ValueCase cases[] = {
        {{}, CommandLine::Run, Progress::Dots, 0, 0, nullptr},
        {{"--max-time", "600"}, CommandLine::Run, Progress::Dots, 600, 0, nullptr},
        {{"--max-time=1"}, CommandLine::Run, Progress::Dots, 1, 0, nullptr},
        {{"--max-time", "0"}, CommandLine::BadValue, Progress::Dots, 0, 0, "--max-time"},
        {{"--max-time", "-5"}, CommandLine::BadValue, Progress::Dots, 0, 0, "--max-time"},
        {{"--max-time", "1.5"}, CommandLine::BadValue, Progress::Dots, 0, 0, "--max-time"},
        {{"--max-time", "10s"}, CommandLine::BadValue, Progress::Dots, 0, 0, "--max-time"},
        {{"--max-time", " 10"}, CommandLine::BadValue, Progress::Dots, 0, 0, "--max-time"},
        {{"--max-time="}, CommandLine::BadValue, Progress::Dots, 0, 0, "--max-time"},
        {{"--max-time", "99999999999999999999"}, CommandLine::BadValue, Progress::Dots, 0, 0, "--max-time"},
        {{"--max-time"}, CommandLine::MissingArgument, Progress::Dots, 0, 0, "max time"},
        {{"--limit-rate", "1000"}, CommandLine::Run, Progress::Dots, 0, 1000, nullptr},
        {{"--limit-rate=200k"}, CommandLine::Run, Progress::Dots, 0, 200 << 10, nullptr},
        {{"--limit-rate", "3K"}, CommandLine::Run, Progress::Dots, 0, 3 << 10, nullptr},
        {{"--limit-rate", "2M"}, CommandLine::Run, Progress::Dots, 0, 2 << 20, nullptr},
        {{"--limit-rate", "1g"}, CommandLine::Run, Progress::Dots, 0, int64_t{1} << 30, nullptr},
        {{"--limit-rate", "8589934591G"}, CommandLine::Run, Progress::Dots, 0, int64_t{8589934591} << 30, nullptr},
        {{"--limit-rate", "8589934592G"}, CommandLine::BadValue, Progress::Dots, 0, 0, "--limit-rate"},
        {{"--limit-rate", "0"}, CommandLine::BadValue, Progress::Dots, 0, 0, "--limit-rate"},
        {{"--limit-rate", "0k"}, CommandLine::BadValue, Progress::Dots, 0, 0, "--limit-rate"},
        {{"--limit-rate", "k"}, CommandLine::BadValue, Progress::Dots, 0, 0, "--limit-rate"},
        {{"--limit-rate", "1.5M"}, CommandLine::BadValue, Progress::Dots, 0, 0, "--limit-rate"},
        {{"--limit-rate", "10kB"}, CommandLine::BadValue, Progress::Dots, 0, 0, "--limit-rate"},
        {{"--limit-rate", "5T"}, CommandLine::BadValue, Progress::Dots, 0, 0, "--limit-rate"},
        {{"--limit-rate", "-1"}, CommandLine::BadValue, Progress::Dots, 0, 0, "--limit-rate"},
        {{"--limit-rate"}, CommandLine::MissingArgument, Progress::Dots, 0, 0, "limit rate"},
        {{"--progress=bar"}, CommandLine::Run, Progress::Bar, 0, 0, nullptr},
        {{"--progress", "none"}, CommandLine::Run, Progress::None, 0, 0, nullptr},
        {{"--progress=none", "--progress=dots"}, CommandLine::Run, Progress::Dots, 0, 0, nullptr},
        {{"--progress=Bar"}, CommandLine::BadValue, Progress::Dots, 0, 0, "--progress"},
        {{"--progress="}, CommandLine::BadValue, Progress::Dots, 0, 0, "--progress"},
        {{"--progress", "--quiet"}, CommandLine::BadValue, Progress::Dots, 0, 0, "--progress"},
        {{"--progress"}, CommandLine::MissingArgument, Progress::Dots, 0, 0, "progress"},
        // The first bad value ends the reading, before the options after it.
        {{"--max-time", "x", "--help"}, CommandLine::BadValue, Progress::Dots, 0, 0, "--max-time"},
        {{"--max-time", "9", "--limit-rate", "1k", "--progress", "bar"}, CommandLine::Run, Progress::Bar, 9, 1024,
         nullptr},
    };
    std::vector<std::string> storage;
    for (const ValueCase& c : cases) {
        std::string label;
        for (const std::string& a : c.args) label += "'" + a + "' ";
        EXPECT_EQ(parse(c.args, storage), c.expected) << label;
        // The bound fields are checked for every row, whatever result it expects.
        EXPECT_EQ(runOptions.maxTime, c.maxTime) << label;
        EXPECT_EQ(runOptions.limitRate, c.limitRate) << label;
        EXPECT_EQ(runOptions.progress, c.progress) << label;
        if (c.problem == nullptr) {
            EXPECT_EQ(commandLineProblem, nullptr) << label;
            continue;
        }
        EXPECT_STREQ(commandLineProblem, c.problem) << label;
        // For BadValue, commandLineProblem holds the option as written on the command line, and
        // the value goes in commandLineValue.
        if (c.expected == CommandLine::BadValue) {
            // The value as it was given, and a form to name in the message.
            auto given = std::find(c.args.begin(), c.args.end(), std::string(c.problem));
            // If the option name stands as its own argument, the value is the argument after it.
            // Otherwise the row used "--name=value" and the value is what follows the first '='.
            // For example, "--max-time=" gives "" and "--progress --quiet" gives "--quiet".
            std::string value = given != c.args.end() ? *(given + 1) : c.args[0].substr(c.args[0].find('=') + 1);
            EXPECT_STREQ(commandLineValue, value.c_str()) << label;
            // Only that a form exists and is not empty is checked here; the exact wording is
            // tested only for --retry below.
            ASSERT_NE(commandLineForm, nullptr) << label;
            EXPECT_GT(strlen(commandLineForm), 0u) << label;
        }
    }
    runOptions = RunOptions{};
}

// --retry takes a plain decimal from 0 to 100. Leading zeros are fine ("007" gives 7), but a sign,
// a space, an empty value, trailing letters or a number too large are rejected, and on rejection
// retries keeps its default of 0.
TEST(ParseCommandLine, RetryTakesACountFrom0To100) {
    struct Case {
        const char* value;
        CommandLine expected;
        int retries;
    } const cases[] = {
        {"0", CommandLine::Run, 0},    {"3", CommandLine::Run, 3},        {"100", CommandLine::Run, 100},
        {"007", CommandLine::Run, 7},  {"101", CommandLine::BadValue, 0}, {"-1", CommandLine::BadValue, 0},
        {"+1", CommandLine::BadValue, 0}, {"", CommandLine::BadValue, 0},   {"2x", CommandLine::BadValue, 0},
        {" 2", CommandLine::BadValue, 0}, {"99999999999999999999", CommandLine::BadValue, 0},
    };
    std::vector<std::string> storage;
    for (const Case& c : cases) {
        // Each value starts from default options, so a rejected value must leave retries at 0
        // rather than at the previous row's count.
        runOptions = RunOptions{};
        EXPECT_EQ(parse({"--retry", c.value}, storage), c.expected) << "'" << c.value << "'";
        EXPECT_EQ(runOptions.retries, c.retries) << "'" << c.value << "'";
        if (c.expected == CommandLine::BadValue) {
            EXPECT_STREQ(commandLineProblem, "--retry");
            EXPECT_STREQ(commandLineValue, c.value);
            // The form text for --retry is checked word for word.
            EXPECT_STREQ(commandLineForm, "a count from 0 to 100");
        }
    }
    // Defaults are restored for any test that runs after this one.
    runOptions = RunOptions{};
}

} // namespace
