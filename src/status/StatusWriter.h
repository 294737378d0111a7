// The thread that writes the status file, so that the polling loop never
// waits for the disk.
//
// Each text is written to a temporary file of its own beside the status file
// and renamed over it, so a reader sees the old document or the new one,
// never half of one. The temporary is created afresh (O_CREAT | O_EXCL |
// O_NOFOLLOW | O_NONBLOCK): whatever already lies at its name (a FIFO, a
// symbolic link, another daemon's temporary) is never opened; the next name
// is tried. Its name carries the process id, so two daemons on one
// configuration do not share it. The data reach the disk (fsync) before the
// rename, and a failed write removes its temporary.
#pragma once

#include "gateway/cQlog.h"

#include <condition_variable>
#include <mutex>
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

    // An empty path turns the writer off: publish() then does nothing.
    explicit StatusWriter(const std::string& path);
    // Writes what is still pending, then stops the thread.
    ~StatusWriter();
    StatusWriter(const StatusWriter&) = delete;
    StatusWriter& operator=(const StatusWriter&) = delete;

    bool enabled() const { return !path.empty(); }
    const std::string& filePath() const { return path; }
    // Hands the latest text to the writer thread and returns at once; a text
    // not yet written is replaced by a newer one.
    void publish(const std::string& text);
    // Waits until everything published has been written or failed (tests).
    void flush();

private:
    void loop();
    bool write(const std::string& text);
    // Creates a temporary for the next write; its descriptor, or -1 with errno set.
    int createTemporary(std::string* name) const;

    cQlog log;
    std::string path;
    std::mutex lock;
    std::condition_variable changed;
    std::string pending;
    bool hasPending = false;
    bool busy = false;
    bool stopping = false;
    bool failing = false;  // the last write failed (logged once)
    std::thread thread;
};
