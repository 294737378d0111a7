// The service manager's notifications: the socket NOTIFY_SOCKET names (a
// path, or an abstract name after '@') and the watchdog interval the
// environment gives this process.

#include "app/ServiceNotify.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// A datagram socket bound to `name` (a leading '@': abstract); -1 on failure.
int bound(const std::string& name)
{
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@')
        addr.sun_path[0] = '\0';
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), size) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

std::string received(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0)
        return "";
    char buf[512];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Sets or clears environment variables for one test and puts them back.
class Environment {
public:
    ~Environment()
    {
        for (const auto& name : names)
            unsetenv(name.c_str());
    }
    void set(const char* name, const char* value)
    {
        names.push_back(name);
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }

private:
    std::vector<std::string> names;
};

}  // namespace

TEST(ServiceNotify, ReportsReachAPathOrAnAbstractSocket)
{
    TempDir dir;
    const std::string pid = std::to_string(getpid());
    const std::string names[] = {dir.path() + "/notify", "@zelmord-test-" + pid};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const int fd = bound(name);
        ASSERT_GE(fd, 0);
        Environment env;
        env.set("NOTIFY_SOCKET", name.c_str());
        env.set("WATCHDOG_USEC", nullptr);
        ServiceNotify notify;
        EXPECT_TRUE(notify.enabled());
        notify.ready(1, 2);
        EXPECT_EQ(received(fd), "READY=1\nSTATUS=Batteries online: 1, offline: 2");
        notify.watchdog();
        EXPECT_EQ(received(fd), "WATCHDOG=1");
        close(fd);
        // The manager gone: a report is lost, and nothing else happens.
        notify.stopping();
    }
}

// WATCHDOG_USEC counts only for the process WATCHDOG_PID names, when it is
// set; a value that is no positive number is no watchdog.
TEST(ServiceNotify, TheWatchdogIntervalIsTakenForThisProcessOnly)
{
    const std::string self = std::to_string(getpid());
    const std::string other = std::to_string(getpid() + 1);
    struct Case {
        const char* usec;
        const char* pid;
        uint64_t expected;
    } cases[] = {
        {"5000000", nullptr, 5000000},   {"5000000", self.c_str(), 5000000}, {"5000000", other.c_str(), 0},
        {"5000000", "x", 0},             {"0", nullptr, 0},                  {"-1", nullptr, 0},
        {"5s", nullptr, 0},              {nullptr, self.c_str(), 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.usec ? k.usec : "(none)") + " for " + (k.pid ? k.pid : "(any)"));
        Environment env;
        env.set("NOTIFY_SOCKET", "/nonexistent/notify");
        env.set("WATCHDOG_USEC", k.usec);
        env.set("WATCHDOG_PID", k.pid);
        EXPECT_EQ(ServiceNotify().watchdogUsec(), k.expected);
    }
    Environment env;
    env.set("NOTIFY_SOCKET", nullptr);
    env.set("WATCHDOG_USEC", "5000000");
    EXPECT_EQ(ServiceNotify().watchdogUsec(), 0u);  // not started by a service manager
}
