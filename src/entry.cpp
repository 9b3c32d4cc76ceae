// The program's entry point; the run itself lives in the library, where the
// tests can reach it.
#include "main.h"

int main(int argc, char** argv) { return kelvoMain(argc, argv); }
