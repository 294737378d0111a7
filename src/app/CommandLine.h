// The daemon's command line: `zelmord [configuration file]`, and the two
// questions an operator asks before anything is started, --help (-h) and
// --version (-V). Any other first argument is the configuration path.
#pragma once

#include <cstdio>

// When the first argument is -h/--help or -V/--version, prints the usage or
// the version on `out` and returns the exit status (0); otherwise prints
// nothing and returns -1, and the daemon starts.
int answerCommandLine(int argc, char** argv, std::FILE* out);
