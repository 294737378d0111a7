/*
 * Cuts the name to 15 characters plus a terminator, then gives it to the calling thread; a null
 * name is ignored.
 */
#include "util/ThreadName.h"

#include <pthread.h>

#include <cstring>

void setThreadName(const char* name)
{
    if (!name)
        return;
    char cut[16];
    std::strncpy(cut, name, sizeof cut - 1);
    cut[sizeof cut - 1] = '\0';
    pthread_setname_np(pthread_self(), cut);
}
