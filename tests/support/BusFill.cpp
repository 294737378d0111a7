/*
 * Fills a terminal's output with non-blocking writes until a half-second poll finds no room, then
 * restores the descriptor's flags and checks for room once more.
 */
#include "BusFill.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

bool fillOutput(int fd)
{
    char junk[4096];
    std::memset(junk, 0x55, sizeof junk);
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    for (;;) {
        while (::write(fd, junk, sizeof junk) > 0) {
        }
        struct pollfd room = {fd, POLLOUT, 0};
        // Only a timeout ends the loop; any readiness resumes writing.
        if (poll(&room, 1, 500) == 0)
            break;
    }
    fcntl(fd, F_SETFL, flags);
    return !hasRoom(fd);
}

bool hasRoom(int fd)
{
    struct pollfd room = {fd, POLLOUT, 0};
    return poll(&room, 1, 0) == 1;
}
