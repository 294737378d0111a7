#include "status/StatusWriter.h"

#include "util/ErrorText.h"
#include "util/ThreadName.h"
#include "util/WholeNumber.h"
#include "gateway/cQlog.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <malloc.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The directory of `path` ("." when it names none) and the file's own name.
void splitPath(const std::string& path, std::string* dir, std::string* base)
{
    *dir = StatusWriter::directoryOf(path);
    const std::string::size_type slash = path.rfind('/');
    *base = slash == std::string::npos ? path : path.substr(slash + 1);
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

using Clock = std::chrono::steady_clock;

}  // namespace

std::string StatusWriter::temporaryPath(const std::string& path, long pid, int attempt)
{
    std::string dir, base;
    splitPath(path, &dir, &base);
    return (dir == "/" ? "" : dir) + "/." + base + "." + std::to_string(pid) + "." +
           std::to_string(attempt) + ".tmp";
}

struct StatusWriter::Shared {
    Shared(const std::string& file, int stall, const Kind& k) : log(k.category), kind(k), path(file), stallMs(stall) {}

    void loop();
    // Writes `text` in place of the file: 0, or the errno of the failure.
    int write(const std::string& text) const;
    // Creates a temporary for the next write; its descriptor, or -1 with errno set.
    int createTemporary(std::string* name) const;
    // With `lock` held: whole seconds since the write in progress began.
    long long writeSeconds() const
    {
        return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - writeBegan).count();
    }

    cQlog log;
    const Kind& kind;
    const std::string path;
    const int stallMs;
    std::mutex lock;
    std::condition_variable changed;
    std::string pending;
    bool hasPending = false;
    bool busy = false;                // a write is in progress, since writeBegan
    Clock::time_point writeBegan;
    bool stallReported = false;       // the write in progress was said to be stalled
    bool stopping = false;
    bool ended = false;               // loop() has returned
    bool abandoned = false;           // the writer stopped without waiting for the thread
    bool failing = false;             // the last write failed (logged once)
};

std::string StatusWriter::directoryOf(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string StatusWriter::lockPath(const std::string& path)
{
    return path + ".lock";
}

bool StatusWriter::takeLock()
{
    cQlog log(kind.category);
    const std::string name = lockPath(path);
    // Never a link, never a FIFO's wait: only a regular file is a lock file.
    const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(name.c_str(), flags, 0644);
    if (fd < 0 && errno == ENOENT) {
        // The directory (under /run, emptied at boot) may not exist yet.
        std::string dir, base;
        splitPath(path, &dir, &base);
        ::mkdir(dir.c_str(), 0755);
        fd = ::open(name.c_str(), flags, 0644);
    }
    int e = fd < 0 ? errno : 0;
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)))
        e = EINVAL;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (e == 0 && ::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        e = errno;
        if (e == EACCES || e == EAGAIN) {
            // Held: the holder wrote its pid into the file.
            char text[32] = "";
            const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
            std::string pid(text, n > 0 ? static_cast<size_t>(n) : 0);
            while (!pid.empty() && pid.back() == '\n')
                pid.pop_back();
            long long holder = 0;
            ::close(fd);
            const std::string named = parseWholeNumber(pid, 1, INT32_MAX, &holder) ? pid : "unknown";
            log.error("%s %s is kept by another zelmord (pid %s); this one writes none", kind.title, path.c_str(),
                      named.c_str());
            return false;
        }
    }
    if (e != 0) {
        if (fd >= 0)
            ::close(fd);
        log.error("%s %s: lock file %s cannot be used: %s; a second daemon on this file is not noticed",
                  kind.title, path.c_str(), name.c_str(), errorText(e).c_str());
        return true;
    }
    const std::string pid = std::to_string(static_cast<long>(::getpid())) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        log.debug("Lock file %s: the pid cannot be written: %s", name.c_str(), errorText(errno).c_str());
    lockFd = fd;
    return true;
}

const StatusWriter::Kind StatusWriter::STATUS_FILE = {"Status file", "status file", "StatusFile", "status-writer", true};
const StatusWriter::Kind StatusWriter::METRICS_FILE = {"Metrics file", "metrics file", "MetricsFile",
                                                       "metrics-writer", false};

StatusWriter::StatusWriter(const std::string& file, int stallMs, const Kind& k) : kind(k), path(file)
{
    if (path.empty() || !takeLock())
        return;
    shared = std::make_shared<Shared>(path, stallMs, kind);
    thread = std::thread([s = shared] { s->loop(); });
}

StatusWriter::~StatusWriter()
{
    // Released with the process's last use of the file: after the last write.
    struct LockRelease {
        int fd;
        ~LockRelease()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } release{lockFd};
    if (!thread.joinable())
        return;
    Shared& s = *shared;
    std::unique_lock<std::mutex> g(s.lock);
    s.stopping = true;
    s.changed.notify_all();
    const auto bound = std::chrono::milliseconds(std::min(s.stallMs, STOP_WAIT_MS));
    if (s.changed.wait_for(g, bound, [&s] { return s.ended; })) {
        g.unlock();
        thread.join();
        return;
    }
    // Stuck in a system call: the thread keeps what it uses (`shared`), and
    // once its write ends it returns without a word, as the process may be
    // ending by then.
    s.abandoned = true;
    s.log.error("%s %s: a write has not ended for %lld s; stopping without it", kind.title, path.c_str(),
                s.writeSeconds());
    g.unlock();
    thread.detach();
}

void StatusWriter::publish(std::string text)
{
    if (!enabled())
        return;
    long long stalledFor = -1;
    {
        std::lock_guard<std::mutex> g(shared->lock);
        shared->pending.swap(text);  // a text not yet written is freed outside the lock
        shared->hasPending = true;
        if (shared->busy && !shared->stallReported &&
            Clock::now() - shared->writeBegan >= std::chrono::milliseconds(shared->stallMs)) {
            shared->stallReported = true;
            stalledFor = shared->writeSeconds();
        }
    }
    shared->changed.notify_all();
    if (stalledFor >= 0)
        shared->log.error("%s %s not updated: a write has not ended for %lld s (said once until it ends)",
                          kind.title, path.c_str(), stalledFor);
}

void StatusWriter::flush()
{
    if (!enabled())
        return;
    Shared& s = *shared;
    std::unique_lock<std::mutex> g(s.lock);
    s.changed.wait(g, [&s] { return !s.hasPending && !s.busy; });
}

void StatusWriter::Shared::loop()
{
    setThreadName(kind.thread);
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
        changed.wait(g, [this] { return hasPending || stopping; });
        if (!hasPending)
            break;  // stopping, nothing left to write
        std::string text;
        text.swap(pending);
        hasPending = false;
        busy = true;
        writeBegan = Clock::now();
        g.unlock();
        const int e = write(text);
        // The document's memory (its text here, its making in the polling
        // thread) goes back to the system between writes, not kept as the
        // heap's free pages until the next one.
        std::string().swap(text);
        malloc_trim(0);
        g.lock();
        busy = false;
        if (abandoned)
            return;
        // Logged under the lock: the destructor cannot give up on the thread
        // (and the process end) while a line is written.
        if (stallReported) {
            stallReported = false;
            log.info("%s %s: the write ended after %lld s", kind.title, path.c_str(), writeSeconds());
        }
        if (e != 0 && !failing) {
            failing = true;
            log.error("Cannot write %s %s: %s (said once until it works again)", kind.name, path.c_str(),
                      std::strerror(e));
        } else if (e == 0 && failing) {
            failing = false;
            log.info("%s %s written again", kind.title, path.c_str());
        }
        changed.notify_all();
    }
    ended = true;
    changed.notify_all();
}

int StatusWriter::Shared::createTemporary(std::string* name) const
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
int StatusWriter::Shared::write(const std::string& text) const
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
    if (fd < 0)
        return errno;
    int e = 0;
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
    if (e == 0 && kind.sync && ::fsync(fd) != 0)
        e = errno;
    if (::close(fd) != 0 && e == 0)
        e = errno;
    if (e == 0 && ::rename(temporary.c_str(), path.c_str()) != 0)
        e = errno;
    if (e != 0)
        ::unlink(temporary.c_str());  // ours: created by this write
    else if (kind.sync)
        syncDirectory(dir);
    return e;
}
