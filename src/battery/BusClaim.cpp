#include "battery/BusClaim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

namespace {

// A device's identity: the file system and inode of the file opened.
using Device = std::pair<dev_t, ino_t>;

struct Holder {
    int fd = -1;    // the holder's own descriptor (never used for I/O)
    int users = 0;  // descriptors counted by claimBus and not yet closed
};

std::mutex registryLock;
std::map<Device, Holder> holders;  // guarded by registryLock
std::map<int, Device> users;       // each counted descriptor's device; guarded by registryLock

bool locked(int error)
{
    return error == EACCES || error == EAGAIN || error == EWOULDBLOCK;
}

// The record lock over the whole device: taken (F_SETLK) or asked after
// (F_GETLK).
int recordLock(int fd, int command, struct flock* lock)
{
    *lock = {};
    lock->l_type = F_WRLCK;
    lock->l_whence = SEEK_SET;
    return fcntl(fd, command, lock);
}

// The pid of the process whose record lock on the device conflicts with
// ours, or -1.
long recordHolder(int fd)
{
    struct flock lock;
    if (recordLock(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK && lock.l_pid > 0)
        return static_cast<long>(lock.l_pid);
    return -1;
}

// Takes the device on the new holder's descriptor: 0, or the other holder's
// pid (-1 when it cannot be told) with nothing taken.
long take(int fd)
{
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && locked(errno))
        return recordHolder(fd);
    // The record lock also keeps out a program that takes only that one.
    struct flock lock;
    if (recordLock(fd, F_SETLK, &lock) != 0 && locked(errno)) {
        const long pid = recordHolder(fd);
        flock(fd, LOCK_UN);
        return pid;
    }
    return 0;
}

// Counts one user less for `fd` (registryLock held): false when `fd` was
// not counted. `*device` receives its device; `*last` the holder's
// descriptor to close when that was the device's last user, else -1.
bool dropUse(int fd, Device* device, int* last)
{
    *last = -1;
    auto u = users.find(fd);
    if (u == users.end())
        return false;
    *device = u->second;
    users.erase(u);
    auto h = holders.find(*device);
    if (h != holders.end() && --h->second.users == 0) {
        // Given up at once, so that a new claim in the process finds the
        // device free; the descriptor is closed outside the lock (a
        // terminal's last close may wait for its output to drain).
        *last = h->second.fd;
        flock(*last, LOCK_UN);
        holders.erase(h);
    }
    return true;
}

}  // namespace

long claimBus(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;  // nothing to take it by
    const Device device(st.st_dev, st.st_ino);
    int stale = -1;
    long result = 0;
    {
        std::lock_guard<std::mutex> guard(registryLock);
        // A descriptor closed without closeBus whose number came back.
        Device staleDevice;
        dropUse(fd, &staleDevice, &stale);
        auto h = holders.find(device);
        if (h == holders.end()) {
            Holder holder;
            holder.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
            result = holder.fd >= 0 ? take(holder.fd) : 0;
            if (result != 0) {
                ::close(holder.fd);
            } else if (holder.fd >= 0) {
                h = holders.emplace(device, holder).first;
            }
        }
        if (result == 0 && h != holders.end()) {
            ++h->second.users;
            users[fd] = device;
        }
    }
    if (stale >= 0)
        ::close(stale);
    return result;
}

void closeBus(int fd)
{
    if (fd < 0)
        return;
    Device device;
    int last = -1;
    bool counted = false;
    {
        std::lock_guard<std::mutex> guard(registryLock);
        counted = dropUse(fd, &device, &last);
    }
    ::close(fd);
    if (last >= 0)
        ::close(last);
    if (!counted || last >= 0)
        return;
    // The close took the process's record lock on the device with it (the
    // flock lock stays): the holder takes it again while the device is held.
    std::lock_guard<std::mutex> guard(registryLock);
    auto h = holders.find(device);
    struct flock lock;
    if (h != holders.end())
        recordLock(h->second.fd, F_SETLK, &lock);
}
