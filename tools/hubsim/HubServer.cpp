/*
 * Runs the hub end of the hub protocol on one background thread, which polls a wake-up eventfd,
 * the listening socket and every client socket. Other threads only append encoded frames to client
 * outboxes under `lock` and then signal the eventfd. The poll thread alone adds and removes
 * clients, decodes incoming frames and flushes outboxes. A client whose outbox would pass
 * kMaxOutbox is flagged and closed on the next pass. stop() joins the thread before it closes the
 * sockets and reports each client as gone.
 */
#include "HubServer.h"

#include "util/ErrorText.h"

#include "gateway/cObjectList.h"
#include "gateway/HubWire.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A client that reads nothing is dropped once this much waits for it.
const size_t kMaxOutbox = 64 * 1024 * 1024;
// Bytes asked of each recv; also the size of consumed prefix in rx that triggers compaction.
const size_t kReadChunk = 64 * 1024;

// Numeric "host:port" of a peer, or "?" when getnameinfo fails; an IPv6 host is not bracketed.
std::string peerName(const sockaddr_storage& addr)
{
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, host, sizeof host, serv,
                    sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    return std::string(host) + ":" + serv;
}

}  // namespace

struct HubServer::Client {
    int id = 0;
    int fd = -1;
    std::string peer;
    // Thread only.
    std::vector<unsigned char> rx;
    size_t rxStart = 0;
    // Guarded by HubServer::lock.
    std::vector<unsigned char> out;
    size_t outOffset = 0;
    bool overflow = false;
};

HubServer::HubServer()
{
    // On failure wakeFd stays -1, and start() then refuses with "eventfd failed".
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

HubServer::~HubServer()
{
    stop();
    if (wakeFd >= 0)
        close(wakeFd);
}

int HubServer::start(const std::string& host, int port, std::string* error)
{
    // Every failure goes through here, so listenFd is -1 after any failed start().
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        if (listenFd >= 0)
            close(listenFd);
        listenFd = -1;
        return 0;
    };
    if (thread.joinable())
        return fail("already started");
    if (wakeFd < 0)
        return fail("eventfd failed");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // An empty host passes null, which with AI_PASSIVE means the wildcard address; each result is
    // tried until one binds and listens, otherwise the last error is reported.
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0)
        return fail(gai_strerror(rc));
    std::string why = "no address";
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        listenFd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (listenFd < 0) {
            why = errorText(errno);
            continue;
        }
        int one = 1;
        setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(listenFd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(listenFd, 16) == 0)
            break;
        why = errorText(errno);
        close(listenFd);
        listenFd = -1;
    }
    freeaddrinfo(found);
    if (listenFd < 0)
        return fail(why);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    // With port 0 the kernel picks the port; reading it back lets port() report it.
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&bound), &len);
    boundPort = bound.ss_family == AF_INET6
                    ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                    : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    // Cleared so that a server that was stopped can be started again.
    stopping.store(false);
    try {
        thread = std::thread(&HubServer::run, this);
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
    return 1;
}

void HubServer::stop()
{
    if (!thread.joinable())
        return;
    // The wake makes a poll blocked with no timeout return so the thread sees the flag; sockets
    // are closed only after join, so the thread never uses a closed descriptor.
    stopping.store(true);
    wake();
    thread.join();
    std::vector<std::unique_ptr<Client>> gone;
    {
        std::lock_guard<std::mutex> g(lock);
        // Swapped out under the lock so the handlers below run without holding it.
        gone.swap(clients);
    }
    for (auto& c : gone) {
        close(c->fd);
        if (onConnection)
            onConnection(c->id, false, c->peer);
    }
    close(listenFd);
    listenFd = -1;
}

void HubServer::wake()
{
    uint64_t one = 1;
    // Any nonzero counter makes the eventfd readable, so a failed write still leaves poll woken.
    ssize_t n = write(wakeFd, &one, sizeof one);
    (void)n;
}

size_t HubServer::clientCount() const
{
    std::lock_guard<std::mutex> g(lock);
    return clients.size();
}

int HubServer::queueBytes(int client, const std::vector<unsigned char>& bytes)
{
    int n = 0;
    {
        std::lock_guard<std::mutex> g(lock);
        for (auto& c : clients) {
            if (client != 0 && c->id != client)
                continue;
            // Unsent bytes count toward the cap: with 60 MiB pending and an 8 MiB frame, 68 MiB >
            // 64 MiB, so the client is flagged, gets nothing and is not counted.
            if (c->out.size() - c->outOffset + bytes.size() > kMaxOutbox) {
                c->overflow = true;
                continue;
            }
            c->out.insert(c->out.end(), bytes.begin(), bytes.end());
            ++n;
        }
    }
    // Wakes the thread so the next poll includes POLLOUT for the new bytes.
    wake();
    return n;
}

int HubServer::broadcast(const cObjectList& list)
{
    std::vector<unsigned char> frame;
    if (hubwire::encodeFrame(list, hubwire::nowMs(), frame) != 0)
        return -1;
    return queueBytes(0, frame);
}

int HubServer::sendTo(int client, const cObjectList& list)
{
    std::vector<unsigned char> frame;
    if (hubwire::encodeFrame(list, hubwire::nowMs(), frame) != 0)
        return -1;
    // A non-positive id returns 0, so 0 never turns a single send into a broadcast.
    return client > 0 ? queueBytes(client, frame) : 0;
}

int HubServer::broadcastRaw(const std::vector<unsigned char>& bytes)
{
    return queueBytes(0, bytes);
}

void HubServer::acceptClients()
{
    for (;;) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        // Accepts until the non-blocking socket runs dry; EAGAIN ends the loop quietly, other
        // errors are logged.
        int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                log.error("accept: %s", errorText(errno).c_str());
            return;
        }
        int one = 1;
        // Frames go out without waiting to be coalesced.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Client>();
        c->id = nextId++;
        c->fd = fd;
        c->peer = peerName(addr);
        // Copied first because the move below gives `c` away.
        const int id = c->id;
        const std::string peer = c->peer;
        {
            std::lock_guard<std::mutex> g(lock);
            clients.push_back(std::move(c));
        }
        log.info("South client %d connected from %s", id, peer.c_str());
        if (onConnection)
            onConnection(id, true, peer);
    }
}

bool HubServer::readClient(Client& c)
{
    const size_t have = c.rx.size();
    c.rx.resize(have + kReadChunk);
    ssize_t n = recv(c.fd, c.rx.data() + have, kReadChunk, 0);
    // Shrinks rx back to the bytes really received; on an error it returns to its old size.
    c.rx.resize(have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n == 0)
        return false;
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    // All frames decoded from this read share one receive time.
    const uint64_t receivedAt = hubwire::nowMs();
    for (;;) {
        // NEED_MORE waits for more bytes, RESET closes the client, SKIP drops one frame and
        // decoding goes on.
        hubwire::Decoded d = hubwire::decodeFrame(c.rx.data() + c.rxStart, c.rx.size() - c.rxStart);
        if (d.status == hubwire::NEED_MORE)
            break;
        if (d.status == hubwire::RESET) {
            log.error("Bad frame from south client %d (%s); closing it", c.id, d.error.c_str());
            return false;
        }
        c.rxStart += d.frameSize;
        if (d.status == hubwire::SKIP) {
            log.error("Skipped a bad frame from south client %d: %s", c.id, d.error.c_str());
            continue;
        }
        if (onList)
            onList(c.id, *d.list, receivedAt);
    }
    // Consumed bytes are erased only once they reach kReadChunk, bounding dead space without
    // moving data on every read.
    if (c.rxStart == c.rx.size()) {
        c.rx.clear();
        c.rxStart = 0;
    } else if (c.rxStart >= kReadChunk) {
        c.rx.erase(c.rx.begin(), c.rx.begin() + static_cast<std::ptrdiff_t>(c.rxStart));
        c.rxStart = 0;
    }
    return true;
}

bool HubServer::writeClient(Client& c)
{
    // Held for the whole flush because queueBytes appends to the same vector.
    std::lock_guard<std::mutex> g(lock);
    if (c.overflow) {
        log.error("South client %d reads too slowly; closing it", c.id);
        return false;
    }
    while (c.outOffset < c.out.size()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE; EAGAIN keeps
        // the client and leaves the rest for the next POLLOUT.
        ssize_t n = ::send(c.fd, c.out.data() + c.outOffset, c.out.size() - c.outOffset, MSG_NOSIGNAL);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        c.outOffset += static_cast<size_t>(n);
    }
    c.out.clear();
    c.outOffset = 0;
    return true;
}

void HubServer::run()
{
    std::vector<pollfd> fds;
    std::vector<bool> overflowed;
    while (!stopping.load()) {
        fds.clear();
        overflowed.clear();
        // Slot 0 is the eventfd and slot 1 the listening socket, followed by one slot per client
        // in list order.
        fds.push_back({wakeFd, POLLIN, 0});
        fds.push_back({listenFd, POLLIN, 0});
        {
            std::lock_guard<std::mutex> g(lock);
            for (auto& c : clients) {
                short events = POLLIN;
                if (c->outOffset < c->out.size())
                    events |= POLLOUT;
                fds.push_back({c->fd, events, 0});
                overflowed.push_back(c->overflow);
            }
        }
        const bool anyOverflow = std::find(overflowed.begin(), overflowed.end(), true) != overflowed.end();
        // A flagged client makes the poll return at once so it is closed even when its socket is
        // not writable.
        if (poll(fds.data(), fds.size(), anyOverflow ? 0 : -1) < 0) {
            if (errno == EINTR)
                continue;
            log.error("poll: %s", errorText(errno).c_str());
            return;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            ssize_t n = read(wakeFd, &v, sizeof v);
            (void)n;
        }
        // Checked after draining the eventfd so a stop() wake ends the loop instead of serving
        // clients.
        if (stopping.load())
            return;

        // Only this thread changes `clients`, so it may walk them unlocked;
        // fds[i + 2] belongs to clients[i] (new clients come after).
        std::vector<int> closing;
        // Only the clients polled in this pass are walked; removals are deferred to the loop below
        // so indices stay aligned.
        const size_t polled = fds.size() - 2;
        for (size_t i = 0; i < polled; ++i) {
            Client& c = *clients[i];
            const short ev = fds[i + 2].revents;
            bool keep = true;
            if (ev & (POLLIN | POLLHUP | POLLERR))
                keep = readClient(c);
            // A flagged client always reaches writeClient, which closes it.
            if (keep && ((ev & POLLOUT) || overflowed[i]))
                keep = writeClient(c);
            if (!keep)
                closing.push_back(c.id);
        }
        for (int id : closing) {
            std::unique_ptr<Client> gone;
            {
                std::lock_guard<std::mutex> g(lock);
                auto it = std::find_if(clients.begin(), clients.end(),
                                       [id](const std::unique_ptr<Client>& c) { return c->id == id; });
                gone = std::move(*it);
                clients.erase(it);
            }
            close(gone->fd);
            log.info("South client %d (%s) went away", gone->id, gone->peer.c_str());
            if (onConnection)
                onConnection(gone->id, false, gone->peer);
        }
        // Accepting last keeps newly added clients out of this pass's index mapping.
        if (fds[1].revents & POLLIN)
            acceptClients();
    }
}
