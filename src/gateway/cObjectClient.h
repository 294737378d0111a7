// The south client's connection to the hub.
//
// start() returns at once; one background thread connects, reconnects with a
// capped back-off, writes queued lists in order and delivers every received
// list to every listener. send() may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
    // already started or the thread could not be created.
    int start(const char* host, int port);
    // Stops the thread and closes the connection (the destructor does it too).
    void stop();

    // Every list received afterwards is given to `listener`.
    void addListener(cObjectListener* listener);
    // After this returns, no list reaches `listener`: a delivery to it in
    // progress on the receiving thread is waited for. Must not be called from
    // inside onObjectList.
    void removeListener(cObjectListener* listener);

    // Encodes the list (type and objects as they are now) and queues it for
    // the hub; the caller may change or free the list and its objects right
    // after. Returns 1 when queued, 0 when the list could not be encoded.
    int send(cObjectList* list);

    bool isConnected() const { return connected.load(); }
    // Lists waiting to be written.
    size_t pending() const;
    // Lists dropped because the queue was full.
    uint64_t dropped() const { return droppedCount.load(); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
    std::atomic<bool> connected{false};
    std::atomic<uint64_t> droppedCount{0};
};
