#include "gateway/cObjectClient.h"

#include "gateway/cConfig.h"
#include "gateway/cObjectList.h"
#include "gateway/cQlog.h"
#include "gateway/hubWire.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const int kConnectTimeoutMs = 5000;
const size_t kReadChunk = 64 * 1024;

std::string errorText(int err)
{
    char buf[128];
    // GNU strerror_r: thread-safe, returns the text (not always in buf).
    return strerror_r(err, buf, sizeof buf);
}

using Clock = std::chrono::steady_clock;

}  // namespace

struct cObjectClient::Impl {
    Impl(std::atomic<bool>& connected, std::atomic<uint64_t>& droppedCount)
        : connected(connected), droppedCount(droppedCount)
    {
        minDelayMs = std::max(1, cConfig::getInt("opxd.reconnect.min.ms", 1000));
        maxDelayMs = std::max(minDelayMs, cConfig::getInt("opxd.reconnect.max.ms", 30000));
        queueMax = static_cast<size_t>(std::max(1, cConfig::getInt("opxd.queue.max", 10000)));
        wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd < 0)
            log.error("eventfd: %s", errorText(errno).c_str());
    }
    ~Impl()
    {
        if (wakeFd >= 0)
            close(wakeFd);
    }

    // The back-off after `delay`: doubled, capped (no overflow for any cap).
    int nextDelay(int delay) const { return delay > maxDelayMs / 2 ? maxDelayMs : delay * 2; }
    void wake();
    void drainWake();
    // Waits up to `ms`, or until stop is asked; false when stopping.
    bool pause(int ms);
    int connectOnce(std::string& why);
    // Waits for a connecting socket: 1 writable, 0 timed out, -1 stopping.
    int waitConnected(int fd);
    void run();
    // Serves one connection until it is lost (reason set) or stop is asked.
    void serve(int fd, std::string& reason);
    // Decodes and delivers the complete frames in rx; false when the stream
    // must be reset (reason set).
    bool processFrames(std::string& reason);
    void deliver(cObjectList* list);
    bool takeNext();
    void requeueUnfinished();
    void endDropEpisode();

    cQlog log{"cObjectClient"};
    std::atomic<bool>& connected;
    std::atomic<uint64_t>& droppedCount;
    int minDelayMs;
    int maxDelayMs;
    size_t queueMax;
    int wakeFd = -1;
    std::atomic<bool> stopping{false};

    // start/stop
    std::mutex startLock;
    std::thread thread;
    std::string host;  // written by start before the thread exists
    int port = 0;

    // Outgoing frames, oldest first.
    mutable std::mutex qLock;
    std::deque<std::vector<unsigned char>> queue;
    bool inFlight = false;        // the thread holds a frame taken from the queue
    bool dropEpisode = false;     // drops since the queue was last below its limit
    uint64_t episodeDrops = 0;

    // Listeners and the delivery guard.
    std::mutex lLock;
    std::condition_variable lIdle;
    std::vector<cObjectListener*> listeners;
    cObjectListener* delivering = nullptr;
    std::thread::id receiver;

    // Used by the thread only.
    std::vector<unsigned char> rx;
    size_t rxStart = 0;
    std::vector<unsigned char> tx;
    size_t txOffset = 0;
    bool haveTx = false;
};

void cObjectClient::Impl::wake()
{
    uint64_t one = 1;
    if (wakeFd >= 0) {
        ssize_t n = write(wakeFd, &one, sizeof one);
        (void)n;  // a full counter already wakes the thread
    }
}

void cObjectClient::Impl::drainWake()
{
    uint64_t value;
    ssize_t n = read(wakeFd, &value, sizeof value);
    (void)n;
}

bool cObjectClient::Impl::pause(int ms)
{
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
    while (!stopping.load()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            return true;
        pollfd p{wakeFd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) > 0)
            drainWake();  // a new list or stop: only stop ends the pause
    }
    return false;
}

int cObjectClient::Impl::waitConnected(int fd)
{
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    while (!stopping.load()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            return 0;
        pollfd p[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
        int r = poll(p, 2, static_cast<int>(left));
        if (r < 0 && errno != EINTR)
            return 0;
        if (r > 0 && (p[1].revents & POLLIN))
            drainWake();
        if (r > 0 && p[0].revents)
            return 1;
    }
    return -1;
}

int cObjectClient::Impl::connectOnce(std::string& why)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        why = gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    for (addrinfo* ai = found; ai && !stopping.load(); ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            why = errorText(errno);
            continue;
        }
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0)
            break;
        if (errno == EINPROGRESS) {
            int r = waitConnected(fd);
            if (r == 1) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err == 0)
                    break;
                why = errorText(err);
            } else {
                why = r == 0 ? "connection timed out" : "stopped";
            }
        } else {
            why = errorText(errno);
        }
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd >= 0) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    }
    return fd;
}

void cObjectClient::Impl::run()
{
    {
        std::lock_guard<std::mutex> g(lLock);
        receiver = std::this_thread::get_id();
    }
    int delay = minDelayMs;
    bool downReported = false;
    while (!stopping.load()) {
        std::string why;
        int fd = connectOnce(why);
        if (stopping.load()) {
            if (fd >= 0)
                close(fd);
            break;
        }
        if (fd < 0) {
            if (!downReported) {
                log.error("Cannot connect to hub %s:%d: %s", host.c_str(), port, why.c_str());
                downReported = true;
            } else {
                log.debug("Hub %s:%d still unreachable (%s); next try in %d ms", host.c_str(), port,
                          why.c_str(), delay);
            }
            if (!pause(delay))
                break;
            delay = nextDelay(delay);
            continue;
        }

        connected.store(true);
        log.info("Connected to hub %s:%d", host.c_str(), port);
        downReported = false;
        delay = minDelayMs;

        std::string reason;
        serve(fd, reason);
        close(fd);
        connected.store(false);
        requeueUnfinished();
        rx.clear();
        rxStart = 0;
        if (stopping.load())
            break;
        log.debug("Hub connection closed: %s", reason.c_str());
        log.error("Connection to hub %s:%d lost", host.c_str(), port);
        downReported = true;
        if (!pause(delay))
            break;
        delay = nextDelay(delay);
    }
    std::lock_guard<std::mutex> g(lLock);
    receiver = std::thread::id();
}

bool cObjectClient::Impl::takeNext()
{
    bool ended;
    bool taken = false;
    {
        std::lock_guard<std::mutex> g(qLock);
        // A drop episode ends once the writer has caught up to half the
        // queue; the summary is then logged once.
        ended = dropEpisode && queue.size() <= queueMax / 2;
        if (!queue.empty()) {
            tx = std::move(queue.front());
            queue.pop_front();
            inFlight = true;
            taken = true;
        }
    }
    if (ended)
        endDropEpisode();
    if (taken) {
        txOffset = 0;
        haveTx = true;
    }
    return taken;
}

void cObjectClient::Impl::requeueUnfinished()
{
    if (!haveTx)
        return;
    // The hub saw at most a part of this frame: the next connection gets all of it.
    std::lock_guard<std::mutex> g(qLock);
    queue.push_front(std::move(tx));
    if (queue.size() > queueMax) {
        queue.pop_front();
        droppedCount.fetch_add(1);
        ++episodeDrops;
        dropEpisode = true;
    }
    inFlight = false;
    haveTx = false;
    tx.clear();
}

void cObjectClient::Impl::endDropEpisode()
{
    uint64_t drops;
    {
        std::lock_guard<std::mutex> g(qLock);
        if (!dropEpisode)
            return;
        drops = episodeDrops;
        episodeDrops = 0;
        dropEpisode = false;
    }
    log.error("Hub queue was full: %llu list(s) dropped, the oldest first",
              static_cast<unsigned long long>(drops));
}

void cObjectClient::Impl::serve(int fd, std::string& reason)
{
    for (;;) {
        if (!haveTx)
            takeNext();
        pollfd p[2] = {{fd, static_cast<short>(POLLIN | (haveTx ? POLLOUT : 0)), 0},
                       {wakeFd, POLLIN, 0}};
        int r = poll(p, 2, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            reason = "poll: " + errorText(errno);
            return;
        }
        if (p[1].revents & POLLIN)
            drainWake();
        if (stopping.load())
            return;

        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const size_t have = rx.size();
            rx.resize(have + kReadChunk);
            ssize_t n = recv(fd, rx.data() + have, kReadChunk, 0);
            rx.resize(have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
            if (n == 0) {
                reason = "closed by the hub";
                return;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                reason = "read: " + errorText(errno);
                return;
            }
            if (n > 0 && !processFrames(reason))
                return;
            if (stopping.load())
                return;
        }
        if (haveTx && (p[0].revents & POLLOUT)) {
            ssize_t n = ::send(fd, tx.data() + txOffset, tx.size() - txOffset, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    reason = "write: " + errorText(errno);
                    return;
                }
            } else {
                txOffset += static_cast<size_t>(n);
                if (txOffset == tx.size()) {
                    haveTx = false;
                    tx.clear();
                    std::lock_guard<std::mutex> g(qLock);
                    inFlight = false;
                }
            }
        }
    }
}

bool cObjectClient::Impl::processFrames(std::string& reason)
{
    while (!stopping.load()) {
        hubwire::Decoded d = hubwire::decodeFrame(rx.data() + rxStart, rx.size() - rxStart);
        if (d.status == hubwire::NEED_MORE)
            break;
        if (d.status == hubwire::RESET) {
            log.error("Bad frame from hub %s:%d (%s); resetting the connection", host.c_str(), port,
                      d.error.c_str());
            reason = "bad frame: " + d.error;
            return false;
        }
        rxStart += d.frameSize;
        if (d.status == hubwire::SKIP) {
            log.error("Skipped a bad frame from hub %s:%d: %s", host.c_str(), port, d.error.c_str());
            continue;
        }
        if (d.unknownObjects > 0)
            log.error("Skipped %u object(s) of unknown type (first: %u) from hub %s:%d",
                      d.unknownObjects, d.firstUnknownType, host.c_str(), port);
        deliver(d.list.get());
    }
    if (rxStart == rx.size()) {
        rx.clear();
        rxStart = 0;
    } else if (rxStart >= kReadChunk) {
        rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(rxStart));
        rxStart = 0;
    }
    return true;
}

void cObjectClient::Impl::deliver(cObjectList* list)
{
    std::vector<cObjectListener*> snapshot;
    {
        std::lock_guard<std::mutex> g(lLock);
        snapshot = listeners;
    }
    for (cObjectListener* listener : snapshot) {
        {
            // A listener removed since the snapshot gets nothing more.
            std::lock_guard<std::mutex> g(lLock);
            if (std::find(listeners.begin(), listeners.end(), listener) == listeners.end())
                continue;
            delivering = listener;
        }
        try {
            listener->onObjectList(list);
        } catch (const std::exception& e) {
            log.error("Listener failed on a hub list: %s", e.what());
        } catch (...) {
            log.error("Listener failed on a hub list");
        }
        {
            std::lock_guard<std::mutex> g(lLock);
            delivering = nullptr;
        }
        lIdle.notify_all();
    }
}

// ----------------------------------------------------------- cObjectClient

cObjectClient::cObjectClient() : impl(new Impl(connected, droppedCount)) {}

cObjectClient::~cObjectClient()
{
    stop();
}

int cObjectClient::start(const char* host, int port)
{
    std::lock_guard<std::mutex> g(impl->startLock);
    if (impl->thread.joinable() || impl->wakeFd < 0)
        return 0;
    impl->host = host ? host : "";
    impl->port = port;
    impl->stopping.store(false);
    try {
        impl->thread = std::thread(&Impl::run, impl.get());
    } catch (const std::system_error& e) {
        impl->log.error("Cannot start the hub client thread: %s", e.what());
        return 0;
    }
    return 1;
}

void cObjectClient::stop()
{
    std::lock_guard<std::mutex> g(impl->startLock);
    if (!impl->thread.joinable())
        return;
    impl->stopping.store(true);
    impl->wake();
    if (impl->thread.get_id() == std::this_thread::get_id())
        impl->thread.detach();  // called from a listener: the thread ends after it
    else
        impl->thread.join();
    connected.store(false);
    impl->endDropEpisode();
}

void cObjectClient::addListener(cObjectListener* listener)
{
    if (!listener)
        return;
    std::lock_guard<std::mutex> g(impl->lLock);
    if (std::find(impl->listeners.begin(), impl->listeners.end(), listener) == impl->listeners.end())
        impl->listeners.push_back(listener);
}

void cObjectClient::removeListener(cObjectListener* listener)
{
    std::unique_lock<std::mutex> lk(impl->lLock);
    auto& l = impl->listeners;
    l.erase(std::remove(l.begin(), l.end(), listener), l.end());
    if (std::this_thread::get_id() == impl->receiver)
        return;  // inside a delivery: waiting would never end
    impl->lIdle.wait(lk, [&] { return impl->delivering != listener; });
}

int cObjectClient::send(cObjectList* list)
{
    if (!list)
        return 0;
    std::vector<unsigned char> frame;
    if (hubwire::encodeFrame(*list, hubwire::nowMs(), frame) != 0) {
        impl->log.error("Hub list of %d object(s) cannot be encoded (larger than %u bytes?); not sent",
                        list->numObjects(), hubwire::kMaxBody);
        return 0;
    }
    bool firstDrop = false;
    {
        std::lock_guard<std::mutex> g(impl->qLock);
        if (impl->queue.size() >= impl->queueMax) {
            impl->queue.pop_front();
            droppedCount.fetch_add(1);
            ++impl->episodeDrops;
            if (!impl->dropEpisode) {
                impl->dropEpisode = true;
                firstDrop = true;
            }
        }
        impl->queue.push_back(std::move(frame));
    }
    if (firstDrop)
        impl->log.error("Hub queue full (%zu lists): dropping the oldest lists", impl->queueMax);
    impl->wake();
    return 1;
}

size_t cObjectClient::pending() const
{
    std::lock_guard<std::mutex> g(impl->qLock);
    return impl->queue.size() + (impl->inFlight ? 1 : 0);
}
