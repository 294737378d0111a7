/* I/O board simulator, preloaded into a program with LD_PRELOAD.
 *
 * For one device path (ZELMOR_BOARDSIM_DEV, "/dev/zolio0" when unset) it
 * stands in for the board's LED driver:
 *   - open/open64/openat of that path returns a real descriptor of /dev/null
 *     and remembers it as a board descriptor;
 *   - ioctl LED count (0x6701) and LED table (0x80046702) on a board
 *     descriptor answer from ZELMOR_BOARDSIM_LEDS (see BoardLog.h); other
 *     requests fail with ENOTTY;
 *   - every 8-byte write on a board descriptor is appended as one line to
 *     the file ZELMOR_BOARDSIM_LOG (when set), written with one write call;
 *   - close forgets the descriptor.
 * Everything else goes to the next definition of the call (the C library, or
 * a sanitizer's interceptor before it). Safe with threads: the descriptor
 * marks are atomic and log lines are written under a lock, in time order.
 *
 * The library defines the C library's symbols by their own names, whatever
 * the program was built with: open and open64 (a program built with 64-bit
 * file offsets on a 32-bit system calls open64), ioctl and, where the C
 * library has it, __ioctl_time64 (what a program built with 64-bit time on a
 * 32-bit system calls). So it is compiled with the plain declarations: with
 * _FILE_OFFSET_BITS=64 the headers would turn the definition of open into a
 * second open64.
 */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#define _GNU_SOURCE

#include "BoardLog.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))
#define MAX_FD 65536

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef int (*open2_fn)(const char*, int);
typedef int (*openat2_fn)(int, const char*, int);
typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef int (*close_fn)(int);
typedef int (*dup2_fn)(int, int);
typedef int (*dup3_fn)(int, int, int);

/* The next definitions, looked up at first use. */
#define NEXT(type, symbol)                                                  \
    static type next_##symbol(void)                                         \
    {                                                                       \
        static type fn;                                                     \
        type f = __atomic_load_n(&fn, __ATOMIC_ACQUIRE);                    \
        if (!f) {                                                           \
            f = (type)dlsym(RTLD_NEXT, #symbol);                            \
            __atomic_store_n(&fn, f, __ATOMIC_RELEASE);                     \
        }                                                                   \
        return f;                                                           \
    }

NEXT(open_fn, open)
NEXT(open_fn, open64)
NEXT(openat_fn, openat)
NEXT(openat_fn, openat64)
NEXT(open2_fn, __open_2)
NEXT(open2_fn, __open64_2)
NEXT(openat2_fn, __openat_2)
NEXT(openat2_fn, __openat64_2)
NEXT(ioctl_fn, ioctl)
#if __TIMESIZE == 32
NEXT(ioctl_fn, __ioctl_time64)
#endif
NEXT(write_fn, write)
NEXT(close_fn, close)
NEXT(dup2_fn, dup2)
NEXT(dup3_fn, dup3)

static pthread_once_t setup_once = PTHREAD_ONCE_INIT;
static char board_path[4096];
static int board_enabled;
static struct boardsim_led leds[BOARDSIM_MAX_LEDS];
static int led_count;
static int log_fd = -1;
static pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
static unsigned char board_fds[MAX_FD];

static void setup(void)
{
    const char* path = getenv("ZELMOR_BOARDSIM_DEV");
    if (!path || !*path)
        path = "/dev/zolio0";
    if (strlen(path) < sizeof board_path) {
        strcpy(board_path, path);
        board_enabled = 1;
    }

    const char* table = getenv("ZELMOR_BOARDSIM_LEDS");
    if (!table || !*table)
        table = BOARDSIM_DEFAULT_LEDS;
    led_count = boardsim_parse_leds(table, strlen(table), leds, BOARDSIM_MAX_LEDS);
    if (led_count < 0) {
        static const char msg[] = "zelmor-boardsim: ZELMOR_BOARDSIM_LEDS not understood; board has no LEDs\n";
        next_write()(2, msg, sizeof msg - 1);
        led_count = 0;
    }

    const char* log = getenv("ZELMOR_BOARDSIM_LOG");
    if (log && *log)
        log_fd = next_open()(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

__attribute__((constructor)) static void boardsim_start(void)
{
    pthread_once(&setup_once, setup);
}

static int is_board_path(const char* path)
{
    pthread_once(&setup_once, setup);
    return path && board_enabled && strcmp(path, board_path) == 0;
}

static int is_board_fd(int fd)
{
    return fd >= 0 && fd < MAX_FD && __atomic_load_n(&board_fds[fd], __ATOMIC_ACQUIRE);
}

static void forget_fd(int fd)
{
    if (fd >= 0 && fd < MAX_FD)
        __atomic_store_n(&board_fds[fd], 0, __ATOMIC_RELEASE);
}

static int open_board(int flags)
{
    int fd = next_open()("/dev/null", O_RDWR | (flags & (O_NONBLOCK | O_CLOEXEC)));
    if (fd < 0)
        return fd;
    if (fd >= MAX_FD) {
        next_close()(fd);
        errno = EMFILE;
        return -1;
    }
    __atomic_store_n(&board_fds[fd], 1, __ATOMIC_RELEASE);
    return fd;
}

static mode_t mode_arg(int flags, va_list args)
{
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
        return va_arg(args, mode_t);
    return 0;
}

static int64_t now_ns(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void record_write(const void* data)
{
    if (log_fd < 0)
        return;
    uint16_t values[4];
    memcpy(values, data, sizeof values);
    struct boardsim_event event;
    event.red = values[0];
    event.red_on = values[1];
    event.green = values[2];
    event.green_on = values[3];

    int saved = errno;
    pthread_mutex_lock(&log_lock);
    event.monotonic_ns = now_ns(CLOCK_MONOTONIC);
    event.realtime_ns = now_ns(CLOCK_REALTIME);
    char line[128];
    int n = boardsim_format_line(&event, line, sizeof line);
    for (int at = 0; n > 0 && at < n;) {
        ssize_t w = next_write()(log_fd, line + at, (size_t)(n - at));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        at += (int)w;
    }
    pthread_mutex_unlock(&log_lock);
    errno = saved;
}

EXPORT int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_arg(flags, args);
    va_end(args);
    if (is_board_path(path))
        return open_board(flags);
    return next_open()(path, flags, mode);
}

EXPORT int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_arg(flags, args);
    va_end(args);
    if (is_board_path(path))
        return open_board(flags);
    open_fn f = next_open64();
    return (f ? f : next_open())(path, flags, mode);
}

static int at_board(int dirfd, const char* path)
{
    return path && (dirfd == AT_FDCWD || path[0] == '/') && is_board_path(path);
}

EXPORT int openat(int dirfd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_arg(flags, args);
    va_end(args);
    if (at_board(dirfd, path))
        return open_board(flags);
    return next_openat()(dirfd, path, flags, mode);
}

EXPORT int openat64(int dirfd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_arg(flags, args);
    va_end(args);
    if (at_board(dirfd, path))
        return open_board(flags);
    openat_fn f = next_openat64();
    return (f ? f : next_openat())(dirfd, path, flags, mode);
}

EXPORT int __open_2(const char* path, int flags)
{
    if (is_board_path(path))
        return open_board(flags);
    open2_fn f = next___open_2();
    return f ? f(path, flags) : next_open()(path, flags);
}

EXPORT int __open64_2(const char* path, int flags)
{
    if (is_board_path(path))
        return open_board(flags);
    open2_fn f = next___open64_2();
    return f ? f(path, flags) : next_open()(path, flags);
}

EXPORT int __openat_2(int dirfd, const char* path, int flags)
{
    if (at_board(dirfd, path))
        return open_board(flags);
    openat2_fn f = next___openat_2();
    return f ? f(dirfd, path, flags) : next_openat()(dirfd, path, flags);
}

EXPORT int __openat64_2(int dirfd, const char* path, int flags)
{
    if (at_board(dirfd, path))
        return open_board(flags);
    openat2_fn f = next___openat64_2();
    return f ? f(dirfd, path, flags) : next_openat()(dirfd, path, flags);
}

/* The board's two requests; -2 for a descriptor that is not the board's. */
static int board_ioctl(int fd, unsigned long request, void* arg)
{
    if (!is_board_fd(fd))
        return -2;
    if (request == BOARDSIM_REQ_COUNT)
        return led_count;
    if (request == BOARDSIM_REQ_TABLE) {
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        unsigned char* out = arg;
        for (int i = 0; i < led_count; ++i) {
            unsigned char* entry = out + (size_t)i * BOARDSIM_ENTRY_SIZE;
            memset(entry, 0, BOARDSIM_ENTRY_SIZE);
            memcpy(entry, &leds[i].number, sizeof leds[i].number);
            memcpy(entry + 4, leds[i].name, BOARDSIM_NAME_SIZE);
        }
        return led_count;
    }
    errno = ENOTTY;
    return -1;
}

EXPORT int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    int r = board_ioctl(fd, request, arg);
    return r != -2 ? r : next_ioctl()(fd, request, arg);
}

#if __TIMESIZE == 32
/* A 32-bit program built with _TIME_BITS=64 calls this instead of ioctl. */
EXPORT int __ioctl_time64(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    int r = board_ioctl(fd, request, arg);
    if (r != -2)
        return r;
    ioctl_fn f = next___ioctl_time64();
    return (f ? f : next_ioctl())(fd, request, arg);
}
#endif

EXPORT ssize_t write(int fd, const void* data, size_t size)
{
    if (size == BOARDSIM_RECORD_SIZE && data && is_board_fd(fd))
        record_write(data);
    return next_write()(fd, data, size);
}

EXPORT int close(int fd)
{
    forget_fd(fd);
    return next_close()(fd);
}

EXPORT int dup2(int oldfd, int newfd)
{
    if (oldfd != newfd)
        forget_fd(newfd);
    return next_dup2()(oldfd, newfd);
}

EXPORT int dup3(int oldfd, int newfd, int flags)
{
    if (oldfd != newfd)
        forget_fd(newfd);
    return next_dup3()(oldfd, newfd, flags);
}
