// The I/O board's LED device as the daemon reaches it: open, the two ioctl
// requests, the 8-byte LED records and close.
//
// Every call that the LED code makes on the board goes through the LEDboard in
// use, which is the plain system calls unless another one was installed. The
// board's driver does not exist off the gateway, so unit tests install a board
// of their own here; on a development machine the preloadable board
// simulator (tools/boardsim) answers the system calls instead.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct LEDboard {
    int (*open)(const char* path, int flags);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    ssize_t (*write)(int fd, const void* data, size_t size);
    int (*close)(int fd);
};

// The board in use (the system calls by default). Safe from any thread.
const LEDboard& ledBoard();

// Installs `board` (null: the system calls again). The board must outlive
// its use; install it while no flasher thread runs.
void useLEDboard(const LEDboard* board);

// The plain system calls.
const LEDboard& systemLEDboard();
