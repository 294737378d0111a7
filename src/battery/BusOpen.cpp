#include "battery/BusOpen.h"

#include <fcntl.h>
#include <termios.h>

#include <cerrno>
#include <cstring>
#include <string>

int openBus(qserial::SerialConfig* serialConfig, const cQlog& log, const char* port, bool quiet,
            std::string* reason)
{
    auto error = [&](const char* format, const char* arg) {
        if (quiet)
            log.debug(format, arg);
        else
            log.error(format, arg);
    };
    const char* name = port ? port : "";
    int fd = -1;
    std::string why;
    if (!serialConfig) {
        error("Device %s not found in serial config.", name);
        if (reason)
            *reason = "no serial configuration";
        return -1;
    }
    try {
        fd = serialConfig->connect(std::string(name));
        if (fd >= 0)
            log.debug("Bus created on serial device %s (fd=%d)", name, fd);
        else {
            why = "cannot open " + serialConfig->devicePath(name) + ": " + std::strerror(errno);
            error("Could not open serial device %s", name);
        }
    } catch (const qserial::DeviceOwnershipException& e) {
        error("Device %s not owned by us.", name);
        why = e.what();
        fd = -1;
    } catch (const qserial::DeviceNotFoundException& e) {
        error("Device %s not found in serial config.", name);
        why = e.what();
        fd = -1;
    } catch (const qserial::PortSetupException& e) {
        error("%s", "PortSetupException");
        why = e.what();
        fd = -1;
    }
    if (fd < 0) {
        if (reason)
            *reason = why;
        return fd;
    }

    // Timed, blocking reads: at most one second for the first byte, then
    // whatever has arrived.
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0)
        return fd;
    tio.c_cc[VTIME] = 10;
    tio.c_cc[VMIN] = 0;
    tcsetattr(fd, TCSANOW, &tio);
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}
