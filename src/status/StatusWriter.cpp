#include "status/StatusWriter.h"

#include "gateway/ThreadName.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The directory of `path` ("." when it names none) and the file's own name.
void splitPath(const std::string& path, std::string* dir, std::string* base)
{
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        *dir = ".";
        *base = path;
    } else {
        *dir = slash == 0 ? "/" : path.substr(0, slash);
        *base = path.substr(slash + 1);
    }
}

// Makes the data and the directory entry of a rename durable on a disk (on
// /run both are at once). Failures are of no consequence to the document.
void syncDirectory(const std::string& dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string StatusWriter::temporaryPath(const std::string& path, long pid, int attempt)
{
    std::string dir, base;
    splitPath(path, &dir, &base);
    return (dir == "/" ? "" : dir) + "/." + base + "." + std::to_string(pid) + "." +
           std::to_string(attempt) + ".tmp";
}

StatusWriter::StatusWriter(const std::string& file) : log("StatusFile"), path(file)
{
    if (enabled())
        thread = std::thread(&StatusWriter::loop, this);
}

StatusWriter::~StatusWriter()
{
    if (!thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> g(lock);
        stopping = true;
    }
    changed.notify_all();
    thread.join();
}

void StatusWriter::publish(const std::string& text)
{
    if (!enabled())
        return;
    {
        std::lock_guard<std::mutex> g(lock);
        pending = text;
        hasPending = true;
    }
    changed.notify_all();
}

void StatusWriter::flush()
{
    std::unique_lock<std::mutex> g(lock);
    changed.wait(g, [this] { return !hasPending && !busy; });
}

void StatusWriter::loop()
{
    setThreadName("status-writer");
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
        changed.wait(g, [this] { return hasPending || stopping; });
        if (!hasPending)
            return;  // stopping, nothing left to write
        std::string text;
        text.swap(pending);
        hasPending = false;
        busy = true;
        g.unlock();
        bool ok = write(text);
        g.lock();
        busy = false;
        if (!ok && !failing)
            failing = true;
        else if (ok && failing) {
            failing = false;
            log.info("Status file %s written again", path.c_str());
        }
        changed.notify_all();
    }
}

int StatusWriter::createTemporary(std::string* name) const
{
    // O_EXCL never opens what exists, and with O_CREAT follows no link;
    // O_NOFOLLOW and O_NONBLOCK say so again should the flags ever change.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    for (int attempt = 0; attempt < TEMPORARY_NAMES; ++attempt) {
        *name = temporaryPath(path, static_cast<long>(::getpid()), attempt);
        int fd = ::open(name->c_str(), flags, 0644);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// Runs on the writer thread only.
bool StatusWriter::write(const std::string& text)
{
    std::string dir, base;
    splitPath(path, &dir, &base);
    std::string temporary;
    int fd = createTemporary(&temporary);
    if (fd < 0 && errno == ENOENT) {
        // The directory (under /run, emptied at boot) may not exist yet.
        ::mkdir(dir.c_str(), 0755);
        fd = createTemporary(&temporary);
    }
    int e = 0;
    if (fd < 0) {
        e = errno;
    } else {
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                e = errno;
                break;
            }
            done += static_cast<size_t>(n);
        }
        if (e == 0 && ::fsync(fd) != 0)
            e = errno;
        if (::close(fd) != 0 && e == 0)
            e = errno;
        if (e == 0 && ::rename(temporary.c_str(), path.c_str()) != 0)
            e = errno;
        if (e != 0)
            ::unlink(temporary.c_str());  // ours: created by this write
        else
            syncDirectory(dir);
    }
    if (e == 0)
        return true;
    bool first;
    {
        std::lock_guard<std::mutex> g(lock);
        first = !failing;
    }
    if (first)
        log.error("Cannot write status file %s: %s (said once until it works again)", path.c_str(),
                  std::strerror(e));
    return false;
}
