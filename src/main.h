// Run control: the command line, the run sequence and the exit status.
#pragma once

// What the command line asks for.
enum class CommandLine { Run, Usage, MissingProxy };

// Reads the arguments into runOptions, left to right, stopping at the first
// argument that ends the run.
CommandLine parseCommandLine(int argc, char** argv);

// The whole run; returns the exit status.
int kelvoMain(int argc, char** argv);
