/*
 * Starts a child process with pipes for its three standard streams and collects its output as
 * lines. start forks and execs, then two reader threads split each pipe into lines in out and err
 * under one mutex and notify one condition variable, which the wait methods sleep on. running
 * reaps the child without blocking and records its status and peak memory; wait polls running,
 * then waits until both readers have reached the end of their pipes. The destructor kills a child
 * not yet reaped and joins the readers. Free functions inspect a process's threads through /proc.
 */
#include "Process.h"
#include "Wait.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

Process::~Process()
{
    // child is positive only after a successful fork; a reaped child is not killed, as its pid may
    // belong to another process by then.
    if (child > 0 && !reaped) {
        kill(child, SIGKILL);
        wait(std::chrono::milliseconds(5000));
    }
    closeStdin();
    // The readers end when their pipes reach end of file, so they are joined only after the child
    // is gone.
    if (outReader.joinable())
        outReader.join();
    if (errReader.joinable())
        errReader.join();
}

namespace {

// The command line that runs `argv`: a program built here goes through the
// emulator in a cross build (there is no binfmt_misc to start it otherwise).
std::vector<std::string> commandLine(const std::vector<std::string>& argv)
{
#ifdef ZELMOR_TEST_EMULATOR
    const std::string built = std::string(ZELMOR_BINARY_DIR_SUPPORT) + "/bin/";
    // Only programs under <build>/bin/ get the prefix: the first argument is compared with that
    // directory as a prefix.
    if (!argv.empty() && argv[0].compare(0, built.size(), built) == 0) {
        std::vector<std::string> cmd;
        std::string words = ZELMOR_TEST_EMULATOR;
        // The emulator setting holds its words separated by '|': "A|B" gives the words "A" and "B"
        // ahead of argv, and text with no '|' gives one word.
        for (std::string::size_type at = 0;;) {
            std::string::size_type bar = words.find('|', at);
            cmd.push_back(words.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
            if (bar == std::string::npos)
                break;
            at = bar + 1;
        }
        cmd.insert(cmd.end(), argv.begin(), argv.end());
        return cmd;
    }
#endif
    return argv;
}

}  // namespace

std::string shellCommand(const std::string& program)
{
    std::string command;
    for (const std::string& word : commandLine({program}))
        command += (command.empty() ? "'" : " '") + word + "'";
    return command;
}

bool Process::start(const std::vector<std::string>& programArgv,
                    const std::map<std::string, std::string>& env, const std::string& cwd)
{
    // execve below does no PATH search, so the first word must be a path to the program.
    const std::vector<std::string> argv = commandLine(programArgv);
    int inPipe[2], outPipe[2], errPipe[2];
    // O_CLOEXEC keeps every pipe end out of the program after exec; dup2 onto 0, 1 and 2 makes
    // copies without that flag, so only those survive.
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
        pipe2(errPipe, O_CLOEXEC) != 0)
        return false;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The whole environment is built here: after fork only exec-safe calls are made.
    std::map<std::string, std::string> merged;
    // Inherited entries come first, then `env` overrides any with the same name; entries with no
    // '=' are dropped.
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq)
            merged[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& kv : env)
        merged[kv.first] = kv.second;
    std::vector<std::string> envStrings;
    for (const auto& kv : merged)
        envStrings.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    for (std::string& e : envStrings)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);

    child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        // The test runner may block signals in its threads; the child starts clean.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        setpgid(0, 0);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(inPipe[0]);
    // The parent must close the child's write ends, or the readers would never see end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    inFd = inPipe[1];
    int o = outPipe[0], e = errPipe[0];
    // The threads capture this, so the object must outlive them; the destructor joins them.
    outReader = std::thread([this, o] { readLoop(o, true); });
    errReader = std::thread([this, e] { readLoop(e, false); });
    return true;
}

// Text after the last newline waits in partial for the next read, so chunks "ab\ncd" and "e\n"
// give "ab" and then "cde". At end of file or an error, leftover text becomes a last line,
// readersDone is raised for wait, and the read end is closed.
void Process::readLoop(int fd, bool isStdout)
{
    std::string partial;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        partial.append(buf, static_cast<size_t>(n));
        std::string::size_type nl;
        // The lock is taken only after read returns, so a blocked read never holds up the waiting
        // methods.
        std::lock_guard<std::mutex> g(lock);
        while ((nl = partial.find('\n')) != std::string::npos) {
            (isStdout ? out : err).push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
        }
        changed.notify_all();
    }
    std::lock_guard<std::mutex> g(lock);
    if (!partial.empty())
        (isStdout ? out : err).push_back(partial);
    ++readersDone;
    changed.notify_all();
    close(fd);
}

bool Process::writeStdin(const std::string& text)
{
    // Before start or after closeStdin there is no pipe to write to.
    if (inFd < 0)
        return false;
    size_t done = 0;
    // A pipe may take only part of the text per call; the loop writes the rest and fails on an
    // error or a zero count.
    while (done < text.size()) {
        ssize_t n = ::write(inFd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void Process::closeStdin()
{
    if (inFd >= 0) {
        // Closing the write end gives the child end of file on its standard input.
        close(inFd);
        inFd = -1;
    }
}

std::vector<std::string> Process::stdoutLines() const
{
    // A copy is returned under the lock, as the reader thread may be appending.
    std::lock_guard<std::mutex> g(lock);
    return out;
}

std::vector<std::string> Process::stderrLines() const
{
    std::lock_guard<std::mutex> g(lock);
    return err;
}

std::string Process::stderrText() const
{
    std::string all;
    for (const std::string& l : stderrLines())
        all += l + "\n";
    return all;
}

// `next` keeps its place across wake-ups, so each line is tested once; a wake-up with nothing new
// just scans again. Passing a previous result plus one as `from` finds the next match.
int Process::waitLines(bool isStdout, const std::function<bool(const std::string&)>& pred,
                       std::chrono::milliseconds timeout, size_t from)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> g(lock);
    size_t next = from;
    for (;;) {
        const std::vector<std::string>& lines = isStdout ? out : err;
        for (; next < lines.size(); ++next)
            if (pred(lines[next]))
                return static_cast<int>(next);
        if (changed.wait_until(g, deadline) == std::cv_status::timeout) {
            // Lines that arrived with the time-out get one last scan.
            const std::vector<std::string>& again = isStdout ? out : err;
            for (; next < again.size(); ++next)
                if (pred(again[next]))
                    return static_cast<int>(next);
            return -1;
        }
    }
}

int Process::waitStdout(const std::function<bool(const std::string&)>& pred,
                        std::chrono::milliseconds timeout, size_t from)
{
    return waitLines(true, pred, timeout, from);
}

int Process::waitStderr(const std::function<bool(const std::string&)>& pred,
                        std::chrono::milliseconds timeout, size_t from)
{
    return waitLines(false, pred, timeout, from);
}

bool Process::waitStdoutCount(size_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> g(lock);
    // The predicate form rechecks the count after every wake-up, spurious ones included.
    return changed.wait_for(g, timeout, [&] { return out.size() >= n; });
}

bool Process::signal(int sig)
{
    // Once reaped, the pid is no longer this child's, so no signal is sent.
    return child > 0 && !reaped && kill(child, sig) == 0;
}

bool Process::running()
{
    if (child <= 0 || reaped)
        return false;
    int st = 0;
    struct rusage usage {};
    // WNOHANG returns at once while the child runs; once it has ended, this call reaps it and
    // fills usage, whose ru_maxrss Linux gives in KiB.
    pid_t r = wait4(child, &st, WNOHANG, &usage);
    if (r == child) {
        reaped = true;
        peakRssKiB = usage.ru_maxrss;
        // A child killed by SIGKILL (9) reports 137.
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

int Process::wait(std::chrono::milliseconds timeout)
{
    if (child <= 0)
        return -1;
    Deadline deadline(timeout);
    // running is polled every 10 ms until it reaps the child.
    if (!eventually([&] { return !running(); }, timeout, std::chrono::milliseconds(10)))
        return -1;
    // The pipes end with the child (unless a child of its own holds them):
    // its last lines are read before the status is returned.
    std::unique_lock<std::mutex> g(lock);
    // The readers get until the deadline or, if later, two seconds from now, so a wait that used
    // up its time-out still leaves time; the status is returned even if they have not finished by
    // then.
    changed.wait_until(g, std::max(deadline.at(), std::chrono::steady_clock::now() + std::chrono::seconds(2)),
                       [&] { return readersDone == 2; });
    return status;
}

std::map<pid_t, std::string> threadsOf(pid_t pid)
{
    std::map<pid_t, std::string> threads;
    // Each thread has a directory under /proc/<pid>/task named by its id.
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return threads;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(dir + "/" + e->d_name + "/comm");
        std::string name;
        if (std::getline(f, name))
            threads[static_cast<pid_t>(std::atoi(e->d_name))] = name;
    }
    closedir(d);
    return threads;
}

bool waitsOnFutex(pid_t pid, pid_t tid)
{
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    std::ifstream statFile(task + "/stat");
    std::string stat;
    std::getline(statFile, stat);
    // "tid (name) S ...": the name may hold blanks and parentheses.
    const std::string::size_type close = stat.rfind(')');
    // The state letter sits two characters after the last ')': in "12 (a) b) S 1", rfind finds the
    // ')' before " S". A stat file that cannot be read gives an empty line and so false.
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S')
        return false;
    std::ifstream wchanFile(task + "/wchan");
    std::string wchan;
    std::getline(wchanFile, wchan);
    // An empty wait channel or "0" means the kernel hides it, and then state S alone counts.
    return wchan.empty() || wchan == "0" || wchan.find("futex") != std::string::npos;
}

bool waitAsleep(pid_t pid, pid_t tid, std::chrono::milliseconds timeout, int looks,
                std::chrono::milliseconds every)
{
    int inRow = 0;
    // inRow goes back to 0 on any look that does not find the thread asleep: with looks 3, asleep,
    // asleep, awake, asleep counts only 1.
    return eventually([&] { return (inRow = waitsOnFutex(pid, tid) ? inRow + 1 : 0) >= looks; }, timeout, every);
}

pid_t currentThreadId()
{
    // The kernel's thread id, which std::this_thread::get_id does not give.
    return static_cast<pid_t>(::syscall(SYS_gettid));
}
