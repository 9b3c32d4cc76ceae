// kelvo-publish's command line: each subcommand reads its own options with
// getopt_long, as --name VALUE or --name=VALUE, and the messages for an option
// that does not fit are the same for every subcommand.
#include <cstdio>
#include <cstring>
#include <getopt.h>

#include "publish.h"

namespace {

// True when arg spells the whole name of option: getopt_long also takes an
// unambiguous prefix, which scripts written against this tool never relied on.
bool spellsWholeName(const char* arg, const char* name) {
    size_t length = strlen(name);
    return strncmp(arg, "--", 2) == 0 && strncmp(arg + 2, name, length) == 0 &&
           (arg[2 + length] == '\0' || arg[2 + length] == '=');
}

} // namespace

void printUsage(FILE* stream, const char* usage) { fprintf(stream, "usage: %s", usage); }

bool readOptions(int argc, char** argv, const std::vector<SubcommandOption>& options, const char* usage,
                 int& status, int* operands) {
    std::vector<option> longOptions;
    for (size_t i = 0; i < options.size(); ++i)
        longOptions.push_back({options[i].name, options[i].value != nullptr ? required_argument : no_argument,
                               nullptr, static_cast<int>(i + 1)});
    const int helpOption = static_cast<int>(options.size() + 1);
    longOptions.push_back({"help", no_argument, nullptr, helpOption});
    longOptions.push_back({nullptr, 0, nullptr, 0});

    // '+' stops at the first operand, as every stray word was refused before
    // getopt_long read these options; ':' tells a missing value from an unknown option.
    opterr = 0;
    optind = 1;
    for (;;) {
        int at = optind;
        int found = getopt_long(argc, argv, "+:", longOptions.data(), nullptr);
        if (found == -1) break;
        const char* arg = argv[at];
        const SubcommandOption* known = found >= 1 && found <= static_cast<int>(options.size())
                                            ? &options[static_cast<size_t>(found - 1)]
                                            : nullptr;
        if (found == helpOption && spellsWholeName(arg, "help")) {
            printUsage(stdout, usage);
            status = fflush(stdout) == 0 ? 0 : 1;
            return false;
        }
        // After '?', getopt_long leaves in optopt the option that was given a value it does not take.
        const char* switchName = optopt == helpOption ? "help"
                                 : optopt >= 1 && optopt <= static_cast<int>(options.size())
                                     ? options[static_cast<size_t>(optopt - 1)].name
                                     : nullptr;
        if (found == ':') {
            complain("--%s needs a value", options[static_cast<size_t>(optopt - 1)].name);
        } else if (found == '?' && switchName != nullptr && spellsWholeName(arg, switchName)) {
            complain("--%s takes no value", switchName);
        } else if (known == nullptr || !spellsWholeName(arg, known->name)) {
            complain("unknown option '%s'", arg);
        } else if (known->value != nullptr && *known->value != nullptr) {
            complain("--%s given twice", known->name);
        } else {
            if (known->value != nullptr) *known->value = optarg;
            if (known->flag != nullptr) *known->flag = true;
            continue;
        }
        printUsage(stderr, usage);
        status = 2;
        return false;
    }
    if (operands != nullptr) {
        *operands = optind;
    } else if (optind < argc) {
        complain("unknown option '%s'", argv[optind]);
        printUsage(stderr, usage);
        status = 2;
        return false;
    }
    return true;
}
