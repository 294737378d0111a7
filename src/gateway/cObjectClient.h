// The south client's connection to the hub.
//
// start() returns at once; one background thread connects, reconnects with a
// capped back-off, writes queued lists in order and delivers every received
// list to every listener. send() may be called from any thread.
//
// Configuration keys, read at construction:
//   "opxd.reconnect.min.ms" (1000)  first delay before reconnecting
//   "opxd.reconnect.max.ms" (30000) cap of the doubling delay
//   "opxd.queue.max" (10000)        lists kept while the hub is unreachable
//   "opxd.flush.ms" (2000)          flush(): time given to write what is queued
// Log category "cObjectClient": one error when the hub is lost (or cannot be
// reached at first), one info when it is (re)connected; retries log at debug.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class cObjectList;
class cObjectListener;

class cObjectClient {
public:
    cObjectClient();
    // Stops the thread and closes the connection; lists not yet written are lost.
    ~cObjectClient();
    cObjectClient(const cObjectClient&) = delete;
    cObjectClient& operator=(const cObjectClient&) = delete;

    // Starts connecting to host:port in the background. Returns 1, or 0 when
    // already started or the thread could not be created. A stopped client
    // may be started again; lists still queued are then written.
    int start(const char* host, int port);
    // Stops the thread and closes the connection (the destructor does it too).
    // Must not be called from inside onObjectList.
    void stop();
    // Gives the thread up to `timeoutMs` (the settings' flushMs when negative) to
    // write every queued list (reconnecting at once if the hub is away),
    // then stops like stop(). Returns the number of lists that were still
    // unwritten and are discarded. Must not be called from inside onObjectList.
    size_t flush(int timeoutMs = -1);
    // The time flush() gives by default.
    int flushTimeoutMs() const;

    // What the client does when the hub is away, and at a flush. The
    // defaults are the client's own.
    struct Settings {
        int reconnectMinMs = 1000;  // first delay between attempts to reach the hub
        int reconnectMaxMs = 30000; // longest delay (the delay doubles up to it)
        size_t queueMax = 10000;    // lists kept while the hub cannot be reached
        int flushMs = 2000;         // the time flush() gives by default
    };
    // Replaces the settings; call it before start().
    void setSettings(const Settings& settings);

    // Reports of the client's thread for a service watchdog: the thread
    // calls `join` as it begins, `progress` at every wake of its waits and
    // `leave` as it ends, each on the thread itself. With `capMs` > 0 none
    // of those waits lasts longer (an idle connection, the back-off before
    // reconnecting, a connection under way), so an idle thread still reports
    // that often; a thread stuck elsewhere (a name lookup, a listener) stops
    // reporting. Taken by the next start(); empty functions do nothing.
    struct Liveness {
        std::function<void()> join;
        std::function<void()> progress;
        std::function<void()> leave;
        int capMs = 0;
    };
    void setLiveness(const Liveness& liveness);

    // Every list received afterwards is given to `listener`.
    void addListener(cObjectListener* listener);
    // After this returns, no list reaches `listener`: a delivery to it in
    // progress on the receiving thread is waited for. Must not be called from
    // inside onObjectList (if it is, the listener is removed without waiting),
    // nor while holding a lock that onObjectList takes. send() never waits
    // for a delivery, so a listener may still send while it is removed.
    void removeListener(cObjectListener* listener);

    // Encodes the list (type and objects as they are now, with the time of
    // the call) and queues it for the hub; the caller may change or free the
    // list and its objects right after. Never blocks on the network or on a
    // delivery. When the queue is full, replies to requests (MSG_REQ and
    // MSG_REPLY lists) give way first: the oldest queued reply is dropped, or
    // the new list when it is a reply itself and no reply is queued; only a
    // queue holding no reply drops its oldest list. So reports and samples
    // are never pushed out by a flood of requests. Returns 1 when queued
    // (also when a reply was dropped to make room), 0 when the list was not
    // queued: it could not be encoded (null, or larger than a frame may be),
    // or it is a reply that found no room.
    int send(cObjectList* list);

    bool isConnected() const { return connected.load(); }
    // Lists waiting to be written.
    size_t pending() const;
    // Lists dropped because the queue was full, replies included.
    uint64_t dropped() const { return droppedCount.load(); }
    // Of those, replies to requests.
    uint64_t droppedReplies() const { return droppedReplyCount.load(); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
    std::atomic<bool> connected{false};
    std::atomic<uint64_t> droppedCount{0};
    std::atomic<uint64_t> droppedReplyCount{0};
};
