/*
 * Walks every current log4cpp category and reopens each distinct file appender's file by name,
 * putting the new descriptor in place of the old with dup2 and counting the files that fail.
 */
#include "app/LogReopen.h"

#include <log4cpp/Category.hh>
#include <log4cpp/FileAppender.hh>

#include <fcntl.h>
#include <memory>
#include <set>
#include <unistd.h>
#include <vector>

namespace {

// Reads the file appender's own settings (kept as protected members).
struct FileAppenderSettings : log4cpp::FileAppender {
    // A protected member's address may be taken through a derived class, and the member pointer
    // then applies to any FileAppender, so these read its settings without a subclass object.
    static int fd(const log4cpp::FileAppender& a) { return a.*(&FileAppenderSettings::_fd); }
    static int flags(const log4cpp::FileAppender& a) { return a.*(&FileAppenderSettings::_flags); }
    static mode_t mode(const log4cpp::FileAppender& a) { return a.*(&FileAppenderSettings::_mode); }
    static const std::string& fileName(const log4cpp::FileAppender& a)
    {
        return a.*(&FileAppenderSettings::_fileName);
    }
};

bool reopenInPlace(const log4cpp::FileAppender& appender)
{
    const std::string& name = FileAppenderSettings::fileName(appender);
    int oldFd = FileAppenderSettings::fd(appender);
    if (name.empty() || oldFd < 0)
        return true;  // built on a descriptor: nothing to reopen
    // Never truncate: the file may not have been rotated at all.
    int flags = (FileAppenderSettings::flags(appender) & ~O_TRUNC) | O_CLOEXEC;
    int fd = ::open(name.c_str(), flags, FileAppenderSettings::mode(appender));
    if (fd < 0)
        return false;
    // After dup2 the old descriptor number refers to the new file, so the temporary descriptor is
    // closed either way.
    bool ok = ::dup2(fd, oldFd) == oldFd;
    ::close(fd);
    return ok;
}

}  // namespace

int reopenLogFiles()
{
    std::unique_ptr<std::vector<log4cpp::Category*>> categories(log4cpp::Category::getCurrentCategories());
    std::set<log4cpp::Appender*> seen;
    int failed = 0;
    for (log4cpp::Category* category : *categories) {
        for (log4cpp::Appender* appender : category->getAllAppenders()) {
            // An appender attached to several categories is reopened only once.
            if (!seen.insert(appender).second)
                continue;
            auto* file = dynamic_cast<log4cpp::FileAppender*>(appender);
            if (file && !reopenInPlace(*file))
                ++failed;
        }
    }
    return failed;
}
