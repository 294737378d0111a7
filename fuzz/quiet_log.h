// Logging set-up for the targets: no appender anywhere, so nothing is printed.
// With `debug`, debug lines are still formatted before they go nowhere, so
// their arguments (texts cut from the input, for instance) are exercised too.
#pragma once

#include "gateway/cQlog.h"

#include <log4cpp/Category.hh>
#include <log4cpp/Priority.hh>

namespace zelmorfuzz {

inline void quietLogging(bool debug)
{
    log4cpp::Category& root = log4cpp::Category::getRoot();
    root.removeAllAppenders();
    root.setPriority(debug ? log4cpp::Priority::DEBUG : log4cpp::Priority::ERROR);
    cQlog::refresh();
}

}  // namespace zelmorfuzz
