// Small network helpers for tests.
#pragma once

#include <chrono>
#include <string>

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeTcpPort();

// A plain HTTP/1.0 GET of `path` from 127.0.0.1:`port`, over a socket: the
// response's status code and body (-1 and nothing when no whole response
// came within `timeout`).
int httpGet(int port, const std::string& path, std::string* body, std::chrono::milliseconds timeout);
