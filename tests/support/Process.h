// A child process for end-to-end tests: started with its own standard input,
// output and error pipes; output is collected by a reader thread so a test can
// wait for a line without blocking the child.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

// `program` as a shell command word: with the emulator in front in a cross
// build when it is one of <build>/bin (as Process::start does).
std::string shellCommand(const std::string& program);

// The threads of process `pid` by thread id, each with its name
// (/proc/<pid>/task/<tid>/comm); empty when the process is gone.
std::map<pid_t, std::string> threadsOf(pid_t pid);

// Whether thread `tid` of process `pid` sleeps in a futex wait (a condition
// variable's, timed or not, or a lock's), as /proc shows it: state S with a
// wait channel in the kernel's futex code. Where the kernel does not show
// wait channels, the state alone counts.
bool waitsOnFutex(pid_t pid, pid_t tid);
// Waits until thread `tid` of `pid` is seen waiting on a futex on `looks`
// looks in a row, `every` apart, so that a thread held up for a moment on a
// lock is not taken for one asleep; whether it was within `timeout`. For a
// stop that must land while a loop sleeps: a test can see no more than this
// from outside the loop.
bool waitAsleep(pid_t pid, pid_t tid, std::chrono::milliseconds timeout, int looks = 3,
                std::chrono::milliseconds every = std::chrono::milliseconds(10));
// The calling thread's id, as /proc/<pid>/task lists it.
pid_t currentThreadId();

class Process {
public:
    Process() = default;
    ~Process();  // kills (SIGKILL) and reaps the child if still running
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts argv[0] with argv, the extra environment `env` and working
    // directory `cwd` (empty: inherited). Returns false when it cannot start.
    // In a cross build a program of <build>/bin is started through the
    // emulator (cmake/armhf.cmake).
    bool start(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env = {}, const std::string& cwd = "");

    // Writes to the child's standard input.
    bool writeStdin(const std::string& text);
    void closeStdin();

    // Lines seen so far (without the newline).
    std::vector<std::string> stdoutLines() const;
    std::vector<std::string> stderrLines() const;
    std::string stderrText() const;

    // Waits until a line of standard output (or error) satisfies `pred`;
    // returns the index of the first such line, or -1 on time-out.
    int waitStdout(const std::function<bool(const std::string&)>& pred,
                   std::chrono::milliseconds timeout, size_t from = 0);
    int waitStderr(const std::function<bool(const std::string&)>& pred,
                   std::chrono::milliseconds timeout, size_t from = 0);
    // Waits until stdout holds at least `n` lines.
    bool waitStdoutCount(size_t n, std::chrono::milliseconds timeout);

    bool signal(int sig);
    // Waits for the child to end; returns its exit status (0-255), 128+signal
    // when killed by a signal, or -1 on time-out. What the child wrote before
    // it ended has been read by then.
    int wait(std::chrono::milliseconds timeout);
    bool running();
    pid_t pid() const { return child; }
    // The child's peak resident memory in KiB, once it has ended (0 before).
    long peakResidentKiB() const { return peakRssKiB; }

private:
    void readLoop(int fd, bool isStdout);
    int waitLines(bool isStdout, const std::function<bool(const std::string&)>& pred,
                  std::chrono::milliseconds timeout, size_t from);

    pid_t child = -1;
    int inFd = -1;
    int status = -1;
    bool reaped = false;
    long peakRssKiB = 0;
    std::thread outReader;
    std::thread errReader;
    mutable std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> out;
    std::vector<std::string> err;
    int readersDone = 0;  // output pipes read to their end
};
