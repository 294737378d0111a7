#include "gateway/cQlog.h"

#include <log4cpp/Category.hh>
#include <log4cpp/OstreamAppender.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/Priority.hh>
#include <log4cpp/PropertyConfigurator.hh>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

const char* kDefaultPattern = "%d{%Y-%m-%d %H:%M:%S,%l} %p %c: %m%n";

bool hasLog4cppKeys(const char* path)
{
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        std::string::size_type b = line.find_first_not_of(" \t");
        if (b != std::string::npos && line.compare(b, 8, "log4cpp.") == 0)
            return true;
    }
    return false;
}

void defaultSetup()
{
    log4cpp::Category& root = log4cpp::Category::getRoot();
    root.removeAllAppenders();
    auto* appender = new log4cpp::OstreamAppender("stderr", &std::cerr);
    auto* layout = new log4cpp::PatternLayout();
    layout->setConversionPattern(kDefaultPattern);
    appender->setLayout(layout);
    root.addAppender(appender);
    root.setPriority(log4cpp::Priority::INFO);
}

}  // namespace

cQlog::cQlog(const char* category) : cat(&log4cpp::Category::getInstance(category ? category : ""))
{
}

const char* cQlog::name() const
{
    return cat->getName().c_str();
}

bool cQlog::isDebugEnabled() const
{
    return cat->isPriorityEnabled(log4cpp::Priority::DEBUG);
}

void cQlog::write(int priority, const char* format, va_list args) const
{
    // The priority test comes first: a disabled level costs no formatting.
    if (!cat->isPriorityEnabled(priority))
        return;
    char small[512];
    va_list copy;
    va_copy(copy, args);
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
    if (path && hasLog4cppKeys(path)) {
        try {
            log4cpp::PropertyConfigurator::configure(path);
            return 1;
        } catch (const log4cpp::ConfigureFailure& e) {
            std::fprintf(stderr, "%s: logging settings refused (%s); logging to standard error\n",
                         path, e.what());
        }
    }
    defaultSetup();
    return 0;
}

log4cpp::Category& cQlog::getLog(const char* name)
{
    return log4cpp::Category::getInstance(name ? name : "");
}
