/* A counting allocator for the bench's cost runs (bench/profile.py --tool
 * cost), preloaded into zelmord: it counts the calls of malloc, calloc,
 * realloc and the aligned allocations per thread, and once a second writes
 * every thread's counts to the file named by ZELMOR_ALLOCCOUNT_FILE as one
 * line per thread:
 *
 *     <seconds since the epoch, with fraction> <tid> <thread name> <allocations> <frees>
 *
 * (the thread name last read from /proc; a line per thread per second, so
 * that a window's allocations are the difference of two snapshots). The
 * allocations themselves go to glibc's own functions; only the counting is
 * added. Its own thread blocks every signal, so the daemon's signal
 * handling is not changed. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
extern void __libc_free(void*);

#define SLOTS 64

struct slot {
    atomic_long tid; /* 0: free */
    atomic_ulong allocs;
    atomic_ulong frees;
};

static struct slot slots[SLOTS];
static __thread int mine = -1;
static __thread int claiming;

static struct slot* own(void)
{
    if (mine >= 0)
        return &slots[mine];
    if (claiming)
        return NULL;
    claiming = 1;
    long tid = syscall(SYS_gettid);
    for (int i = 0; i < SLOTS; ++i) {
        long expected = 0;
        if (atomic_compare_exchange_strong(&slots[i].tid, &expected, tid)) {
            mine = i;
            break;
        }
    }
    claiming = 0;
    return mine >= 0 ? &slots[mine] : NULL;
}

static void counted(int alloc)
{
    struct slot* s = own();
    if (s)
        atomic_fetch_add_explicit(alloc ? &s->allocs : &s->frees, 1, memory_order_relaxed);
}

void* malloc(size_t n)
{
    counted(1);
    return __libc_malloc(n);
}

void* calloc(size_t a, size_t b)
{
    counted(1);
    return __libc_calloc(a, b);
}

void* realloc(void* p, size_t n)
{
    counted(1);
    return __libc_realloc(p, n);
}

void free(void* p)
{
    if (p)
        counted(0);
    __libc_free(p);
}

void* memalign(size_t a, size_t n)
{
    counted(1);
    return __libc_memalign(a, n);
}

void* aligned_alloc(size_t a, size_t n)
{
    counted(1);
    return __libc_memalign(a, n);
}

int posix_memalign(void** out, size_t a, size_t n)
{
    counted(1);
    void* p = __libc_memalign(a, n);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}

static void* writer(void* arg)
{
    const char* path = arg;
    char name[64], file[64];
    pthread_setname_np(pthread_self(), "alloccount");
    for (;;) {
        sleep(1);
        FILE* out = fopen(path, "a");
        if (!out)
            continue;
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        for (int i = 0; i < SLOTS; ++i) {
            long tid = atomic_load(&slots[i].tid);
            if (tid == 0)
                continue;
            snprintf(file, sizeof file, "/proc/self/task/%ld/comm", tid);
            strcpy(name, "-");
            FILE* comm = fopen(file, "r");
            if (comm) {
                if (fgets(name, sizeof name, comm))
                    name[strcspn(name, "\n")] = '\0';
                fclose(comm);
            }
            fprintf(out, "%ld.%03ld %ld %s %lu %lu\n", (long)now.tv_sec, now.tv_nsec / 1000000, tid, name,
                    atomic_load(&slots[i].allocs), atomic_load(&slots[i].frees));
        }
        fclose(out);
    }
    return NULL;
}

__attribute__((constructor)) static void start(void)
{
    const char* path = getenv("ZELMOR_ALLOCCOUNT_FILE");
    if (!path || !*path)
        return;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);  /* the new thread inherits it */
    pthread_t t;
    if (pthread_create(&t, NULL, writer, strdup(path)) == 0)
        pthread_detach(t);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
}
