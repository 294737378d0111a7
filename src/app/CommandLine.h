// The daemon's command line: `zelmord [configuration file]`, and the two
// questions an operator asks before anything is started, --help (-h) and
// --version (-V). Any other first argument that starts with "-" is refused;
// the rest are the configuration path.
#pragma once

#include <cstdio>

// When the first argument is -h/--help or -V/--version, prints the usage or
// the version on `out` and returns the exit status (0); when it is another
// option ("-x", "--xyz"), says so on `err` and returns 1 (the status of a
// configuration file that cannot be read); otherwise prints nothing and
// returns -1, and the daemon starts.
int answerCommandLine(int argc, char** argv, std::FILE* out, std::FILE* err);
