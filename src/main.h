// Run control: the command line, the run sequence and the exit status.
#pragma once

// What the command line asks for.
enum class CommandLine { Run, Usage, Help, Version, MissingArgument, BadValue };

// Reads the arguments into runOptions, left to right as getopt_long does,
// stopping at the first argument that ends the run.
CommandLine parseCommandLine(int argc, char** argv);

// After parseCommandLine: the option that it did not know (Usage from an
// unknown option; null when a word that is no option asked for the usage),
// or what lacked its value (MissingArgument).
extern const char* commandLineProblem;
// After BadValue: what the option named takes, as "--OPTION takes ..."; the
// value given is in commandLineProblem.
extern const char* commandLineWants;

// The whole run; returns the exit status.
int kelvoMain(int argc, char** argv);
