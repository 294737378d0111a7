// A property a target checks: when it does not hold, says which one on
// standard error and stops with a trap, which libFuzzer records as a crash
// (the input is saved as crash-<hash>).
#pragma once

#include <cstdio>

namespace zelmorfuzz {

[[noreturn]] __attribute__((noinline)) inline void checkFailed(const char* file, int line, const char* what)
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::fflush(stderr);
    __builtin_trap();
}

}  // namespace zelmorfuzz

#define FUZZ_CHECK(condition)                                                   \
    do {                                                                        \
        if (!(condition))                                                       \
            ::zelmorfuzz::checkFailed(__FILE__, __LINE__, #condition);          \
    } while (0)
