#include "battery/BusOpen.h"

#include "battery/BusClaim.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The program name of process `pid` ("a program" when it cannot be read).
std::string programOf(long pid)
{
    std::string name;
    if (pid > 0) {
        FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re");
        if (f) {
            char line[64] = "";
            if (std::fgets(line, sizeof line, f))
                name = line;
            std::fclose(f);
        }
    }
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
        name.pop_back();
    return name.empty() ? "a program" : name;
}

}  // namespace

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
    // The device is opened, then taken, and only then is its line set up: a
    // program refused the bus changes nothing on it.
    long holder = 0;
    bool failed = true;
    try {
        fd = serialConfig->openDevice(std::string(name));
        if (fd < 0) {
            why = "cannot open " + serialConfig->devicePath(name) + ": " + std::strerror(errno);
            error("Could not open serial device %s", name);
            if (reason)
                *reason = why;
            return fd;
        }
        // One program on a bus: two talkers read each other's answers.
        holder = claimBus(fd);
        if (holder == 0) {
            serialConfig->setUp(std::string(name), fd);
            log.debug("Bus created on serial device %s (fd=%d)", name, fd);
        }
        failed = false;
    } catch (const qserial::DeviceOwnershipException& e) {
        error("Device %s not owned by us.", name);
        why = e.what();
    } catch (const qserial::DeviceNotFoundException& e) {
        error("Device %s not found in serial config.", name);
        why = e.what();
    } catch (const qserial::PortSetupException& e) {
        error("%s", "PortSetupException");
        why = e.what();
    }
    if (failed) {
        closeBus(fd);
        if (reason)
            *reason = why;
        return -1;
    }
    if (holder != 0) {
        ::close(fd);  // never counted
        why = "in use by " + programOf(holder) + (holder > 0 ? " (pid " + std::to_string(holder) + ")" : "");
        const std::string message = std::string("Bus ") + name + " is " + why;
        error("%s", message.c_str());
        if (reason)
            *reason = why;
        return BUS_IN_USE;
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
