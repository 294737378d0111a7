/*
 * Records every log event of every category while a LogCapture lives. It does this by adding a
 * recording appender to log4cpp's root category and lowering the root priority to DEBUG; the
 * destructor removes the appender and restores the saved priority. The appender stores category,
 * priority name and message under its own mutex. lines, messages and count all work on a copy of
 * that record.
 */
#include "LogCapture.h"

#include "gateway/cQlog.h"

#include <log4cpp/AppenderSkeleton.hh>
#include <log4cpp/Category.hh>
#include <log4cpp/Priority.hh>

#include <mutex>

namespace {

class RecordingAppender : public log4cpp::AppenderSkeleton {
public:
    RecordingAppender() : log4cpp::AppenderSkeleton("test-capture") {}
    void close() override {}
    bool requiresLayout() const override { return false; }
    void setLayout(log4cpp::Layout*) override {}

    std::vector<LogLine> snapshot()
    {
        std::lock_guard<std::mutex> g(lock);
        return recorded;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(lock);
        recorded.clear();
    }

protected:
    void _append(const log4cpp::LoggingEvent& event) override
    {
        std::lock_guard<std::mutex> g(lock);
        recorded.push_back({event.categoryName, log4cpp::Priority::getPriorityName(event.priority),
                            event.message});
    }

private:
    std::mutex lock;
    std::vector<LogLine> recorded;
};

}  // namespace

LogCapture::LogCapture()
{
    log4cpp::Category& root = log4cpp::Category::getRoot();
    savedPriority = root.getPriority();
    appender = new RecordingAppender;
    root.addAppender(appender);  // root takes ownership
    root.setPriority(log4cpp::Priority::DEBUG);
    // Called after each change of the root priority, here and in the destructor.
    cQlog::refresh();
}

LogCapture::~LogCapture()
{
    log4cpp::Category& root = log4cpp::Category::getRoot();
    root.removeAppender(appender);  // deletes it
    root.setPriority(savedPriority);
    cQlog::refresh();
}

std::vector<LogLine> LogCapture::lines() const
{
    // The cast holds because the constructor only ever stores a RecordingAppender.
    return static_cast<RecordingAppender*>(appender)->snapshot();
}

std::vector<std::string> LogCapture::messages(const std::string& category) const
{
    std::vector<std::string> out;
    // An empty category matches every category.
    for (const LogLine& l : lines())
        if (category.empty() || l.category == category)
            out.push_back(l.message);
    return out;
}

int LogCapture::count(const std::string& message, const std::string& category) const
{
    int n = 0;
    for (const LogLine& l : lines())
        if (l.message == message && (category.empty() || l.category == category))
            ++n;
    return n;
}

void LogCapture::clear()
{
    static_cast<RecordingAppender*>(appender)->clear();
}
