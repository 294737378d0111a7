#include "util/SmallFile.h"

#include "util/ErrorText.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int readSmallFile(const char* path, size_t maxBytes, std::string& out, std::string& why)
{
    out.clear();
    int fd = ::open(path ? path : "", O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        why = errorText(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        why = errorText(errno);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        why = S_ISDIR(st.st_mode) ? "a directory, not a regular file" : "not a regular file";
        ::close(fd);
        return -1;
    }
    const std::string tooLarge = "larger than " + std::to_string(maxBytes) + " bytes";
    if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
        why = tooLarge;
        ::close(fd);
        return -1;
    }
    // Room for the size the file has now and one byte more, which tells that
    // it grew meanwhile; then more, up to one byte past the limit. (Not the
    // whole limit at once: a buffer of that size, zero-filled and freed,
    // would stay in the heap for the life of the process.)
    out.resize(std::min(static_cast<size_t>(st.st_size), maxBytes) + 1);
    size_t have = 0;
    for (;;) {
        if (have == out.size()) {
            if (out.size() > maxBytes)
                break;
            out.resize(std::min(out.size() * 2, maxBytes + 1));
        }
        ssize_t n = ::read(fd, &out[have], out.size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = errorText(errno);
            ::close(fd);
            out.clear();
            return -1;
        }
        if (n == 0)
            break;
        have += static_cast<size_t>(n);
    }
    ::close(fd);
    if (have > maxBytes) {
        why = tooLarge;
        out.clear();
        return -1;
    }
    out.resize(have);
    return 0;
}
