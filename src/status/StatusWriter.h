// The thread that writes the status file, so that the polling loop never
// waits for the disk; a second one writes the metrics file the same way
// (Kind: how the log names the file, its log category and thread).
//
// Each text is written to a temporary file of its own beside the status file
// and renamed over it, so a reader sees the old document or the new one,
// never half of one. The temporary is created afresh (O_CREAT | O_EXCL |
// O_NOFOLLOW | O_NONBLOCK): whatever already lies at its name (a FIFO, a
// symbolic link, another daemon's temporary) is never opened; the next name
// is tried. Its name carries the process id, so two daemons on one
// configuration do not share it. The data reach the disk (fsync) before the
// rename (the status file's; not the metrics file's, see Kind::sync), and a
// failed write removes its temporary.
//
// A write that does not end (a disk that no longer answers an fsync) is
// bounded in what it holds up: once it has lasted the stall bound, the next
// publish() says so (an error, once until the write ends; an info when it
// ends), and the destructor waits for it no longer than STOP_WAIT_MS (nor
// the stall bound) before it leaves the thread behind. Such a write does not
// stop the service watchdog's reports: the batteries are still served and
// a restart would not mend the disk, while the file, no longer rewritten,
// turns stale for `zelmorctl status`.
//
// One daemon per status file: the writer holds an open-file-description lock
// on "<status file>.lock" (created beside the status file, holding the
// holder's pid) from its construction to its end. A writer that finds the
// lock held by another process writes nothing: it logs an error naming that
// process's pid, and enabled() is false, so that the file keeps saying what
// the daemon that holds it serves. A lock file that cannot be used (another
// file type at its name, a directory that cannot be written) is logged as a
// error and the status file is written without it.
#pragma once

#include <memory>
#include <string>
#include <thread>

class StatusWriter {
public:
    // Names a write may try for its temporary, one after the other.
    static const int TEMPORARY_NAMES = 8;
    // The temporary name number `attempt` (0 to TEMPORARY_NAMES - 1) of the
    // process `pid` for the status file `path`: ".NAME.PID.N.tmp" in its
    // directory.
    static std::string temporaryPath(const std::string& path, long pid, int attempt);

    // The file a writer writes, as its log lines and its thread name it.
    struct Kind {
        const char* title;     // "Status file", first in a line
        const char* name;      // "status file"
        const char* category;  // log category: "StatusFile"
        const char* thread;    // "status-writer"
        // Synced to the disk before the rename: a text made afresh at every
        // poll (the metrics) need not be, and spares the disk a forced write.
        bool sync;
    };
    static const Kind STATUS_FILE;
    static const Kind METRICS_FILE;  // "Metrics file", MetricsFile, metrics-writer

    // How long a write may last before it counts as stalled, by default.
    static constexpr int STALL_MS = 30000;
    // The longest the destructor waits for a write in progress.
    static constexpr int STOP_WAIT_MS = 5000;

    // An empty path turns the writer off: publish() then does nothing; so
    // does another process's lock on the file (see above). A write that
    // lasts `stallMs` is stalled.
    explicit StatusWriter(const std::string& path, int stallMs = STALL_MS, const Kind& kind = STATUS_FILE);
    // Writes what is still pending, then stops the thread; a write that does
    // not end within the bound (see above) is left to its thread.
    ~StatusWriter();
    StatusWriter(const StatusWriter&) = delete;
    StatusWriter& operator=(const StatusWriter&) = delete;

    // The lock file of the status file `path`: "PATH.lock".
    static std::string lockPath(const std::string& path);
    // The directory the file `path` is written in, with its temporaries and
    // its lock file ("." when the path names none).
    static std::string directoryOf(const std::string& path);

    bool enabled() const { return shared != nullptr; }
    const std::string& filePath() const { return path; }
    // Hands the latest text to the writer thread and returns at once; a text
    // not yet written is replaced by a newer one. Logs a stalled write.
    void publish(std::string text);
    // Waits until everything published has been written or failed (tests).
    void flush();

private:
    // What the thread uses; the thread holds it too, so that it may outlive
    // a writer that stopped without it.
    struct Shared;

    // Takes the status file's lock; false when another process holds it.
    bool takeLock();

    const Kind& kind;
    const std::string path;
    int lockFd = -1;  // the lock file, locked; -1 without one
    std::shared_ptr<Shared> shared;
    std::thread thread;
};
