// Reading of the small text files the daemon is configured by.
#pragma once

#include <cstddef>
#include <string>

// Reads the whole of `path` into `out` when it is a regular file of at most
// `maxBytes` bytes. The file is opened without blocking, so that a FIFO or a
// device at that path never holds the caller up. Returns 0, or -1 with the
// reason in `why` ("not a regular file", "larger than N bytes", or the
// system's error text).
int readSmallFile(const char* path, size_t maxBytes, std::string& out, std::string& why);
