/*
 * Keeps the board calls in use behind one atomic pointer, which starts at thin wrappers around the
 * system calls; useLEDboard() swaps it and ledBoard() reads it.
 */
#include "led/LEDboard.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

namespace {

int systemOpen(const char* path, int flags)
{
    return ::open(path, flags);
}

int systemIoctl(int fd, unsigned long request, void* arg)
{
    return ::ioctl(fd, request, arg);
}

ssize_t systemWrite(int fd, const void* data, size_t size)
{
    return ::write(fd, data, size);
}

int systemClose(int fd)
{
    return ::close(fd);
}

const LEDboard kSystemBoard = {systemOpen, systemIoctl, systemWrite, systemClose};

// Release on store and acquire on load let a thread that loads the pointer see the fields of a
// board installed on another thread.
std::atomic<const LEDboard*> currentBoard{&kSystemBoard};

}  // namespace

const LEDboard& ledBoard()
{
    return *currentBoard.load(std::memory_order_acquire);
}

void useLEDboard(const LEDboard* board)
{
    // Null restores the system board, so the pointer is never null.
    currentBoard.store(board ? board : &kSystemBoard, std::memory_order_release);
}

const LEDboard& systemLEDboard()
{
    return kSystemBoard;
}
