#include "gateway/cObjectClient.h"

#include "util/ErrorText.h"

#include "gateway/cObject.h"
#include "gateway/cObjectList.h"
#include "util/ThreadName.h"
#include "gateway/cQlog.h"
#include "gateway/HubWire.h"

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
#include <sys/uio.h>
#include <unistd.h>

namespace {

const int kConnectTimeoutMs = 5000;
// Room made for each read from the hub: a request is a few dozen bytes;
// longer frames take several reads.
const size_t kReadChunk = 16 * 1024;
// Frames taken from the queue and written with one call, at most.
const size_t kBatchMax = 256;

using Clock = std::chrono::steady_clock;

}  // namespace

namespace {
// The client whose thread this is (null on every other thread): a list sent
// from its own thread (a reply, from inside a delivery) needs no wake-up,
// since the thread looks at its queue before it waits again.
thread_local const void* ownThread = nullptr;
}  // namespace

// A queued frame; replies give way to everything else when the queue is full.
struct QueuedFrame {
    std::vector<unsigned char> bytes;
    bool reply = false;
};

struct cObjectClient::Impl {
    Impl(std::atomic<bool>& connected, std::atomic<uint64_t>& droppedCount,
         std::atomic<uint64_t>& droppedReplyCount)
        : connected(connected), droppedCount(droppedCount), droppedReplyCount(droppedReplyCount)
    {
        apply(Settings());
        wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd < 0)
            log.error("eventfd: %s", errorText(errno).c_str());
    }
    ~Impl()
    {
        if (wakeFd >= 0)
            close(wakeFd);
    }

    void apply(const Settings& s)
    {
        minDelayMs = std::max(1, s.reconnectMinMs);
        maxDelayMs = std::max(minDelayMs, s.reconnectMaxMs);
        queueMax = std::max<size_t>(1, s.queueMax);
        flushMs = std::max(0, s.flushMs);
    }
    // The back-off after `delay`: doubled, capped (no overflow for any cap).
    int nextDelay(int delay) const { return delay > maxDelayMs / 2 ? maxDelayMs : delay * 2; }
    void wake();
    void drainWake();
    // Waits up to `ms`, or until stop is asked; false when stopping.
    bool pause(int ms);
    // poll() on `p`, for at most `ms` (-1: no limit) and the liveness cap,
    // then a step of progress.
    int pollStep(pollfd* p, nfds_t n, int ms);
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
    // With qLock held: makes room for one more frame (`incomingReply` tells
    // what it is). Returns false when the incoming frame itself is to be
    // dropped. Counts every drop; true in `first` when an episode begins.
    bool makeRoom(bool incomingReply, bool& first);
    void noteDrop(bool reply, bool& first);
    // With qLock held: drops the oldest queued reply, else the oldest list.
    void dropOne(bool& first);
    // With qLock held: nothing queued and nothing being written.
    bool idle() const { return queue.empty() && inFlight == 0; }

    cQlog log{"cObjectClient"};
    std::atomic<bool>& connected;
    std::atomic<uint64_t>& droppedCount;
    std::atomic<uint64_t>& droppedReplyCount;
    int minDelayMs;
    int maxDelayMs;
    size_t queueMax;
    int flushMs;
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    // Set by flush(): a back-off pause ends at once, so that a hub that has
    // come back gets what is queued.
    std::atomic<bool> connectNow{false};

    // start/stop
    std::mutex startLock;
    std::thread thread;
    std::string host;  // written by start before the thread exists
    int port = 0;
    Liveness liveness;  // set by setLiveness, under startLock
    Liveness live;      // the thread's copy, written by start before it exists

    // Outgoing frames, oldest first.
    mutable std::mutex qLock;
    std::condition_variable qIdle;  // signalled when the queue has been written out
    std::deque<QueuedFrame> queue;
    size_t queuedReplies = 0;
    size_t inFlight = 0;          // frames taken from the queue and not yet written
    bool dropEpisode = false;     // drops since the queue was last below its limit
    uint64_t episodeDrops = 0;
    uint64_t episodeReplyDrops = 0;

    // Listeners and the delivery guard.
    std::mutex lLock;
    std::condition_variable lIdle;
    std::vector<cObjectListener*> listeners;
    cObjectListener* delivering = nullptr;
    std::thread::id receiver;

    // Used by the thread only. rx keeps its size from read to read (no
    // clearing and refilling per read); what was read and not yet decoded
    // is [rxStart, rxEnd).
    std::vector<unsigned char> rx;
    size_t rxStart = 0;
    size_t rxEnd = 0;
    std::vector<cObjectListener*> snapshot;  // deliver()'s copy of the listeners
    // Frames taken from the queue, oldest first; txFirst is the first not yet
    // written whole, txOffset the bytes of it already written.
    std::vector<QueuedFrame> tx;
    size_t txFirst = 0;
    size_t txOffset = 0;
    bool haveTx = false;
    // Writes as much of the batch as the socket takes in one call; false when
    // the connection is lost (reason set).
    bool writeBatch(int fd, std::string& reason);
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

int cObjectClient::Impl::pollStep(pollfd* p, nfds_t n, int ms)
{
    if (live.capMs > 0 && (ms < 0 || ms > live.capMs))
        ms = live.capMs;
    const int r = poll(p, n, ms);
    const int e = errno;
    if (live.progress)
        live.progress();
    errno = e;
    return r;
}

bool cObjectClient::Impl::pause(int ms)
{
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
    while (!stopping.load()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0 || connectNow.exchange(false))
            return true;
        pollfd p{wakeFd, POLLIN, 0};
        if (pollStep(&p, 1, static_cast<int>(left)) > 0)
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
        int r = pollStep(p, 2, static_cast<int>(left));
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
    setThreadName("hub-client");
    ownThread = this;
    if (live.join)
        live.join();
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
        rxStart = rxEnd = 0;
        if (stopping.load())
            break;
        log.debug("Hub connection closed: %s", reason.c_str());
        log.error("Connection to hub %s:%d lost", host.c_str(), port);
        downReported = true;
        if (!pause(delay))
            break;
        delay = nextDelay(delay);
    }
    {
        std::lock_guard<std::mutex> g(lLock);
        receiver = std::thread::id();
    }
    if (live.leave)
        live.leave();
}

bool cObjectClient::Impl::takeNext()
{
    bool ended;
    bool taken = false;
    tx.clear();
    {
        std::lock_guard<std::mutex> g(qLock);
        // A drop episode ends once the writer has caught up to half the
        // queue; the summary is then logged once.
        ended = dropEpisode && queue.size() <= queueMax / 2;
        // Everything queued (up to kBatchMax frames) goes out in one write.
        while (!queue.empty() && tx.size() < kBatchMax) {
            tx.push_back(std::move(queue.front()));
            queue.pop_front();
            if (tx.back().reply)
                --queuedReplies;
        }
        inFlight = tx.size();
        taken = !tx.empty();
    }
    if (ended)
        endDropEpisode();
    txFirst = 0;
    txOffset = 0;
    haveTx = taken;
    return taken;
}

void cObjectClient::Impl::requeueUnfinished()
{
    if (!haveTx)
        return;
    // The hub saw at most a part of the first unfinished frame: the next
    // connection gets it whole, and the frames after it, in order.
    std::lock_guard<std::mutex> g(qLock);
    for (size_t i = tx.size(); i-- > txFirst;) {
        if (tx[i].reply)
            ++queuedReplies;
        queue.push_front(std::move(tx[i]));
    }
    bool first = false;
    while (queue.size() > queueMax)
        dropOne(first);
    inFlight = 0;
    haveTx = false;
    tx.clear();
    if (queue.empty())
        qIdle.notify_all();
}

bool cObjectClient::Impl::writeBatch(int fd, std::string& reason)
{
    iovec iov[kBatchMax];
    size_t n = 0;
    for (size_t i = txFirst; i < tx.size(); ++i, ++n) {
        const size_t skip = i == txFirst ? txOffset : 0;
        iov[n].iov_base = tx[i].bytes.data() + skip;
        iov[n].iov_len = tx[i].bytes.size() - skip;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    ssize_t written = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (written < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return true;
        reason = "write: " + errorText(errno);
        return false;
    }
    // Step over the frames written whole; a frame written in part stays first.
    size_t left = static_cast<size_t>(written);
    size_t done = 0;
    while (txFirst < tx.size() && left >= tx[txFirst].bytes.size() - txOffset) {
        left -= tx[txFirst].bytes.size() - txOffset;
        tx[txFirst].bytes = std::vector<unsigned char>();
        ++txFirst;
        txOffset = 0;
        ++done;
    }
    txOffset += left;
    if (done > 0) {
        std::lock_guard<std::mutex> g(qLock);
        inFlight -= done;
        if (txFirst == tx.size()) {
            haveTx = false;
            tx.clear();
            if (queue.empty())
                qIdle.notify_all();
        }
    }
    return true;
}

void cObjectClient::Impl::noteDrop(bool reply, bool& first)
{
    droppedCount.fetch_add(1);
    ++episodeDrops;
    if (reply) {
        droppedReplyCount.fetch_add(1);
        ++episodeReplyDrops;
    }
    if (!dropEpisode) {
        dropEpisode = true;
        first = true;
    }
}

void cObjectClient::Impl::dropOne(bool& first)
{
    auto reply = queuedReplies > 0
                     ? std::find_if(queue.begin(), queue.end(), [](const QueuedFrame& f) { return f.reply; })
                     : queue.end();
    if (reply != queue.end()) {
        queue.erase(reply);
        --queuedReplies;
        noteDrop(true, first);
    } else {
        queue.pop_front();
        noteDrop(false, first);
    }
}

bool cObjectClient::Impl::makeRoom(bool incomingReply, bool& first)
{
    if (queue.size() < queueMax)
        return true;
    if (queuedReplies == 0 && incomingReply) {
        noteDrop(true, first);  // nothing gives way to a reply
        return false;
    }
    dropOne(first);
    return true;
}

void cObjectClient::Impl::endDropEpisode()
{
    uint64_t drops;
    uint64_t replies;
    {
        std::lock_guard<std::mutex> g(qLock);
        if (!dropEpisode)
            return;
        drops = episodeDrops;
        replies = episodeReplyDrops;
        episodeDrops = 0;
        episodeReplyDrops = 0;
        dropEpisode = false;
    }
    if (replies == 0)
        log.error("Hub queue was full: %llu list(s) dropped, the oldest first",
                  static_cast<unsigned long long>(drops));
    else
        log.error("Hub queue was full: %llu list(s) dropped, %llu of them replies to requests "
                  "(replies go first, then the oldest lists)",
                  static_cast<unsigned long long>(drops), static_cast<unsigned long long>(replies));
}

void cObjectClient::Impl::serve(int fd, std::string& reason)
{
    for (;;) {
        // The socket mostly has room: what is taken is written at once, and
        // the thread waits for room only when some of it is left over. The
        // queue is looked at again after each write: a list queued while a
        // batch was out woke nobody (the thread was not idle).
        while (!haveTx && takeNext()) {
            if (!writeBatch(fd, reason))
                return;
        }
        pollfd p[2] = {{fd, static_cast<short>(POLLIN | (haveTx ? POLLOUT : 0)), 0},
                       {wakeFd, POLLIN, 0}};
        int r = pollStep(p, 2, -1);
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
            if (rx.size() < rxEnd + kReadChunk)
                rx.resize(rxEnd + kReadChunk);
            ssize_t n = recv(fd, rx.data() + rxEnd, kReadChunk, 0);
            rxEnd += static_cast<size_t>(std::max<ssize_t>(n, 0));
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
        if (haveTx && (p[0].revents & POLLOUT) && !writeBatch(fd, reason))
            return;
    }
}

bool cObjectClient::Impl::processFrames(std::string& reason)
{
    while (!stopping.load()) {
        hubwire::Decoded d = hubwire::decodeFrame(rx.data() + rxStart, rxEnd - rxStart);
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
        deliver(d.list.get());
    }
    if (rxStart == rxEnd) {
        rxStart = rxEnd = 0;
    } else if (rxStart >= kReadChunk) {
        std::memmove(rx.data(), rx.data() + rxStart, rxEnd - rxStart);
        rxEnd -= rxStart;
        rxStart = 0;
    }
    return true;
}

void cObjectClient::Impl::deliver(cObjectList* list)
{
    {
        std::lock_guard<std::mutex> g(lLock);
        snapshot.assign(listeners.begin(), listeners.end());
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

cObjectClient::cObjectClient() : impl(new Impl(connected, droppedCount, droppedReplyCount)) {}

void cObjectClient::setSettings(const Settings& settings)
{
    impl->apply(settings);
}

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
    impl->live = impl->liveness;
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

void cObjectClient::setLiveness(const Liveness& liveness)
{
    std::lock_guard<std::mutex> g(impl->startLock);
    impl->liveness = liveness;
}

int cObjectClient::flushTimeoutMs() const
{
    return impl->flushMs;
}

size_t cObjectClient::flush(int timeoutMs)
{
    if (timeoutMs < 0)
        timeoutMs = impl->flushMs;
    bool running;
    {
        std::lock_guard<std::mutex> g(impl->startLock);
        running = impl->thread.joinable();
    }
    if (running) {
        impl->connectNow.store(true);
        impl->wake();
        std::unique_lock<std::mutex> lk(impl->qLock);
        impl->qIdle.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return impl->idle(); });
    }
    stop();
    // The thread has ended: a frame it was writing is back in the queue.
    std::lock_guard<std::mutex> g(impl->qLock);
    const size_t left = impl->queue.size();
    impl->queue.clear();
    impl->queuedReplies = 0;
    return left;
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
    // Encoded into a buffer of this thread that keeps its size from list to
    // list, then copied once into a frame of exactly its size.
    thread_local std::vector<unsigned char> scratch;
    scratch.clear();
    QueuedFrame frame;
    if (hubwire::encodeFrame(*list, hubwire::nowMs(), scratch) != 0) {
        impl->log.error("Hub list of %d object(s) cannot be encoded (larger than %u bytes?); not sent",
                        list->numObjects(), hubwire::kMaxBody);
        return 0;
    }
    frame.bytes.assign(scratch.begin(), scratch.end());
    frame.reply = list->getMsgType() == cObject::MSG_REQ || list->getMsgType() == cObject::MSG_REPLY;
    bool firstDrop = false;
    bool queued;
    bool wasIdle;
    {
        std::lock_guard<std::mutex> g(impl->qLock);
        // The thread looks at the queue again before it sleeps: it needs a
        // wake-up only when the queue was empty and it held no frame.
        wasIdle = impl->idle();
        queued = impl->makeRoom(frame.reply, firstDrop);
        if (queued) {
            if (frame.reply)
                ++impl->queuedReplies;
            impl->queue.push_back(std::move(frame));
        }
    }
    if (firstDrop)
        impl->log.error("Hub queue full (%zu lists): dropping the oldest lists", impl->queueMax);
    if (queued && wasIdle && ownThread != impl.get())
        impl->wake();
    return queued ? 1 : 0;
}

size_t cObjectClient::pending() const
{
    std::lock_guard<std::mutex> g(impl->qLock);
    return impl->queue.size() + impl->inFlight;
}
