// Filling a terminal's output path, for tests of a bus that is never drained.
#pragma once

// Writes to `fd` (a terminal whose far side nobody reads) until it takes
// nothing more for half a second: a terminal moves bytes on in steps, so a
// first refusal does not yet mean a full path. Returns true when `fd` then
// has no room for writing.
bool fillOutput(int fd);
// True when a write on `fd` would find room now.
bool hasRoom(int fd);
