// Sanitizer builds and cross builds run under an emulator are several times
// slower: time limits in tests stretch by this factor there.
#pragma once

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || defined(ZELMOR_TEST_EMULATED)
constexpr int kSlowdown = 4;
#else
constexpr int kSlowdown = 1;
#endif
