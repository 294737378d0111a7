#include "battery/BusOpen.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Takes the bus for this process with an advisory write lock over the whole
// device (fcntl F_SETLK: held per process, so that the process's batteries
// on one bus share it; gone with the process). Returns 0 when taken (or
// when the device takes no locks), else the pid of the process that holds
// it (-1 when it cannot be told).
long takeBus(int fd)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) == 0)
        return 0;
    if (errno != EACCES && errno != EAGAIN)
        return 0;  // no locks on this device: nothing to honour
    struct flock holder {};
    holder.l_type = F_WRLCK;
    holder.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK && holder.l_pid > 0)
        return static_cast<long>(holder.l_pid);
    return -1;
}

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

    // One program on a bus: two talkers read each other's answers.
    const long holder = takeBus(fd);
    if (holder != 0) {
        ::close(fd);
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
