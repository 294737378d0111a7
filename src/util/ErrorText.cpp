#include "util/ErrorText.h"

#include <cstring>

std::string errorText(int err)
{
    char buf[128];
    // GNU strerror_r: thread-safe, returns the text (not always in buf).
    return strerror_r(err, buf, sizeof buf);
}
