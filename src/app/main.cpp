// zelmord: the Zelmor Device Daemon.
#include "app/Application.h"
#include "app/CommandLine.h"
#include "app/StopSignals.h"
#include "BuildStamp.h"
#include "app/LogReopen.h"
#include "util/ThreadName.h"
#include "gateway/cConfig.h"
#include "gateway/cQlog.h"

#include <log4cpp/Category.hh>
#include <log4cpp/CategoryStream.hh>
#include <log4cpp/Priority.hh>

#include <atomic>
#include <malloc.h>
#include <csignal>
#include <cstdio>
#include <mutex>

namespace {

// Exit statuses: after a stop by SIGINT or SIGTERM; when the configuration
// file cannot be read; when the stop signals cannot be taken over (-9, seen
// by the shell as 247).
const int EXIT_STOPPED = 0;
const int EXIT_NO_CONFIGURATION = 1;
const int EXIT_NO_SIGNALS = -9;

std::atomic<Application*> theApplication{nullptr};
// Keeps the stop thread from calling exit() on an Application being destroyed.
std::mutex applicationLock;
// A stop that came while no Application was published (during its
// construction): handed to it as soon as it is.
bool stopPending = false;

// Runs on the stop thread, an ordinary context where logging is safe.
void signalHandler(int)
{
    cQlog::getLog("main").info("Stop listening");
    std::lock_guard<std::mutex> g(applicationLock);
    Application* app = theApplication.load();
    if (app)
        app->exit();
    else
        stopPending = true;
}

// SIGHUP, on the stop thread: the log files are opened again by name, so
// that a rotated file is left alone and logging goes on in a new one.
void hangupHandler(int)
{
    int failed = reopenLogFiles();
    log4cpp::Category& mainLog = cQlog::getLog("main");
    if (failed == 0)
        mainLog.info("SIGHUP: log files reopened");
    else
        mainLog.error("SIGHUP: a log file could not be reopened");
}

void logBanner(log4cpp::Category& mainLog)
{
    static const char kRule[] = "###################################################";
    mainLog.getStream(log4cpp::Priority::INFO) << kRule;
    mainLog.getStream(log4cpp::Priority::INFO) << "#      Started Zelmor Device Daemon               #";
    mainLog.getStream(log4cpp::Priority::INFO)
        << "#      Build: " << ZELMOR_BUILD_DATE << " - " << ZELMOR_BUILD_TIME << "              #";
    mainLog.getStream(log4cpp::Priority::INFO) << kRule;
    mainLog.getStream(log4cpp::Priority::INFO) << "";
}

}  // namespace

int main(int argc, char** argv)
{
    int answered = answerCommandLine(argc, argv, stdout, stderr);
    if (answered >= 0)
        return answered;
    // A handful of threads that allocate little: one heap for all of them,
    // not an arena (and its kept free pages) per thread.
    mallopt(M_ARENA_MAX, 1);
    // The process's name wherever it runs (under an emulator the name
    // would be the emulator's).
    setThreadName("zelmord");
    const char* path = argc > 1 ? argv[1] : "./zelmord.conf";
    if (!cConfig::load(path))
        return EXIT_NO_CONFIGURATION;
    cQlog::init(path);

    // A reader of standard error or of a log pipe that goes away must not
    // end the daemon: every write's error is handled where it happens.
    std::signal(SIGPIPE, SIG_IGN);

    StopSignals stopSignals;
    if (stopSignals.install(signalHandler, hangupHandler) != 0) {
        std::perror("sigaction");
        return EXIT_NO_SIGNALS;
    }

    log4cpp::Category& mainLog = cQlog::getLog("main");
    logBanner(mainLog);

    auto* app = new Application;
    {
        std::lock_guard<std::mutex> g(applicationLock);
        theApplication = app;
        if (stopPending)
            app->exit();
    }
    app->init();
    // What start-up freed (the device files' parse, the configuration's
    // texts) goes back to the system instead of staying in the heap.
    malloc_trim(0);
    app->run();
    {
        std::lock_guard<std::mutex> g(applicationLock);
        theApplication = nullptr;
    }
    delete app;

    stopSignals.stop();
    mainLog.info("DONE");
    return EXIT_STOPPED;
}
