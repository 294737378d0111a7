/*
 * Sets up log4cpp and provides cQlog handles that cache their category's effective level. init()
 * applies a properties file only when it holds log4cpp. keys, checks that the result writes
 * somewhere, and otherwise falls back to standard error while keeping the configured levels. Every
 * cQlog sits in a global doubly linked registry, so refresh() after configuring updates every
 * cached threshold. The level methods test that threshold before formatting anything.
 */
#include "gateway/cQlog.h"

#include <log4cpp/Category.hh>
#include <log4cpp/FileAppender.hh>
#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/Priority.hh>
#include <log4cpp/PropertyConfigurator.hh>

#include "gateway/cConfig.h"
#include "util/ErrorText.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

namespace {

const char* kDefaultPattern = "%d{%Y-%m-%d %H:%M:%S,%l} %p %c: %m%n";

bool hasLog4cppKeys(const char* path)
{
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        // Only lines whose first non-blank text starts with "log4cpp." count. A file that cannot
        // be opened yields no lines and so gives false.
        std::string::size_type b = line.find_first_not_of(" \t");
        if (b != std::string::npos && line.compare(b, 8, "log4cpp.") == 0)
            return true;
    }
    return false;
}

void defaultSetup()
{
    log4cpp::Category& root = log4cpp::Category::getRoot();
    // Clearing first matters because fallbackToStderr() also calls this, and it leaves the root
    // with a single stderr appender.
    root.removeAllAppenders();
    auto* appender = new log4cpp::OstreamAppender("stderr", &std::cerr);
    auto* layout = new log4cpp::PatternLayout();
    layout->setConversionPattern(kDefaultPattern);
    appender->setLayout(layout);
    root.addAppender(appender);
    root.setPriority(log4cpp::Priority::INFO);
}

// Every category's appenders, each once.
std::vector<log4cpp::Appender*> allAppenders(std::vector<log4cpp::Category*>& categories)
{
    std::vector<log4cpp::Appender*> out;
    for (log4cpp::Category* c : categories) {
        // Categories may share an appender; the find keeps each one once, so every file appender
        // is reopened only once.
        log4cpp::AppenderSet set = c->getAllAppenders();
        for (log4cpp::Appender* a : set)
            if (std::find(out.begin(), out.end(), a) == out.end())
                out.push_back(a);
    }
    return out;
}

// Why the configured logging would write nowhere, or an empty text when it
// writes somewhere: the root category has no appender, or a file appender
// could not open its file (a missing directory, no right to write).
std::string unusableLogging()
{
    // The vector returned by getCurrentCategories() is freed by the unique_ptr.
    std::unique_ptr<std::vector<log4cpp::Category*>> categories(log4cpp::Category::getCurrentCategories());
    if (log4cpp::Category::getRoot().getAllAppenders().empty())
        return "the root category has no appender";
    for (log4cpp::Appender* a : allAppenders(*categories)) {
        auto* file = dynamic_cast<log4cpp::FileAppender*>(a);
        // errno is cleared so that a failure which sets no errno leaves err at 0, and the message
        // then gets no reason suffix.
        errno = 0;
        if (file && !file->reopen()) {
            // reopen() fails on its open(2): errno tells why.
            const int err = errno;
            const std::string key = "log4cpp.appender." + a->getName() + ".fileName";
            // The configured file name is preferred; when the key is absent or empty, the
            // appender's name stands in.
            const char* name = cConfig::getString(key.c_str(), "");
            return "log file " + std::string(*name ? name : a->getName()) + " of appender " + a->getName() +
                   " cannot be opened" + (err ? ": " + errorText(err) : std::string());
        }
    }
    return std::string();
}

// Drops every configured appender and writes to standard error, keeping the
// configured levels.
void fallbackToStderr()
{
    std::unique_ptr<std::vector<log4cpp::Category*>> categories(log4cpp::Category::getCurrentCategories());
    for (log4cpp::Category* c : *categories) {
        // Non-root categories lose their appenders and become additive, so their messages climb to
        // the root's new stderr appender.
        if (c != &log4cpp::Category::getRoot()) {
            c->removeAllAppenders();
            c->setAdditivity(true);
        }
    }
    // defaultSetup() forces the root to INFO, so the configured root level is saved and restored
    // around it.
    log4cpp::Priority::Value level = log4cpp::Category::getRoot().getPriority();
    defaultSetup();
    log4cpp::Category::getRoot().setPriority(level);
}

// The list of live cQlog objects, guarded by registryLock. Never destroyed,
// so that cQlog objects of static storage may go in any order at exit.
std::mutex& registryLock = *new std::mutex;
// New entries are pushed at the front, and the destructor unlinks from any position.
cQlog* registryHead = nullptr;

}  // namespace

cQlog::cQlog(const char* category)
    : cat(&log4cpp::Category::getInstance(category ? category : "")), threshold(0)
{
    enlist();
}

// The copy shares the category but joins the registry as its own entry, with its own links.
cQlog::cQlog(const cQlog& other) : cat(other.cat), threshold(0)
{
    enlist();
}

cQlog& cQlog::operator=(const cQlog& other)
{
    // The lock keeps refresh() from updating this object while its category changes.
    std::lock_guard<std::mutex> g(registryLock);
    cat = other.cat;
    update();
    return *this;
}

void cQlog::enlist()
{
    std::lock_guard<std::mutex> g(registryLock);
    update();
    next = registryHead;
    if (next)
        next->prev = this;
    registryHead = this;
}

cQlog::~cQlog()
{
    std::lock_guard<std::mutex> g(registryLock);
    if (prev)
        prev->next = next;
    else
        registryHead = next;
    if (next)
        next->prev = prev;
}

void cQlog::update()
{
    // The chained priority is the category's own level or the nearest ancestor's that is set. A
    // relaxed store suffices because readers only need the value.
    threshold.store(cat->getChainedPriority(), std::memory_order_relaxed);
}

void cQlog::refresh()
{
    std::lock_guard<std::mutex> g(registryLock);
    for (cQlog* q = registryHead; q; q = q->next)
        q->update();
}

const char* cQlog::name() const
{
    return cat->getName().c_str();
}

bool cQlog::isDebugEnabled() const
{
    return enabled(log4cpp::Priority::DEBUG);
}

void cQlog::write(int priority, const char* format, va_list args) const
{
    char small[512];
    va_list copy;
    va_copy(copy, args);
    // A first pass into 512 bytes covers most messages, and vsnprintf returns the full length. For
    // example, a 700-character message gives n = 700, and a second pass fills a 701-byte vector.
    // args is copied because the first pass consumes it. A negative n (a formatting error) drops
    // the message.
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof small) {
        cat->log(priority, std::string(small, static_cast<size_t>(n)));
        return;
    }
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, args);
    cat->log(priority, std::string(big.data(), static_cast<size_t>(n)));
}

#define CQLOG_LEVEL(fn, prio)                        \
    void cQlog::fn(const char* format, ...) const    \
    {                                                \
        if (!enabled(log4cpp::Priority::prio))       \
            return;                                  \
        va_list args;                                \
        va_start(args, format);                      \
        write(log4cpp::Priority::prio, format, args); \
        va_end(args);                                \
    }

CQLOG_LEVEL(debug, DEBUG)
CQLOG_LEVEL(info, INFO)
CQLOG_LEVEL(error, ERROR)

int cQlog::init(const char* path)
{
    // Returns 1 only when the file configured usable logging. Every path refreshes the registry,
    // because configuring changes levels that cQlog objects cache.
    if (path && hasLog4cppKeys(path)) {
        try {
            log4cpp::PropertyConfigurator::configure(path);
            const std::string why = unusableLogging();
            if (why.empty()) {
                refresh();
                return 1;
            }
            std::fprintf(stderr, "%s: %s; logging to standard error\n", path, why.c_str());
            fallbackToStderr();
            refresh();
            return 0;
        } catch (const log4cpp::ConfigureFailure& e) {
            std::fprintf(stderr, "%s: logging settings refused (%s); logging to standard error\n",
                         path, e.what());
        }
    }
    defaultSetup();
    refresh();
    return 0;
}

log4cpp::Category& cQlog::getLog(const char* name)
{
    return log4cpp::Category::getInstance(name ? name : "");
}
