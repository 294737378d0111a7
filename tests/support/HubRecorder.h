// An in-process hub for tests: a real HubServer on 127.0.0.1 (any free port)
// that records every list it receives, in JSON form, and can send lists
// written as JSON to every connected client.
#pragma once

#include "HubServer.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <jansson.h>

// One received list: its message type and objects as JSON (owned).
struct ReceivedList {
    int msg = -1;
    json_t* objects = nullptr;  // a JSON array
    uint64_t receivedAt = 0;
    uint64_t sentAt = 0;

    ReceivedList() = default;
    // Copies are deep: jansson's reference counts are not shared across threads.
    ReceivedList(const ReceivedList& o);
    ReceivedList& operator=(const ReceivedList& o);
    ReceivedList(ReceivedList&& o) noexcept;
    ~ReceivedList();

    size_t size() const { return json_array_size(objects); }
    json_t* object(size_t i) const { return json_array_get(objects, i); }
    // Integer field of object i (-1 when absent).
    long long field(size_t i, const char* key) const;
    // Number field as double (NaN for null or absent).
    double number(size_t i, const char* key) const;
    std::string text(size_t i, const char* key) const;
    int type(size_t i) const { return static_cast<int>(field(i, "type")); }
};

class HubRecorder {
public:
    HubRecorder();  // listens at once
    ~HubRecorder();

    int port() const { return server.port(); }
    // Stops listening (every client is disconnected) and starts again on the same port.
    void stop() { server.stop(); }
    bool restart();

    std::vector<ReceivedList> lists() const;
    size_t count() const;
    void clear();
    // Waits until at least `n` lists have arrived.
    bool waitCount(size_t n, std::chrono::milliseconds timeout) const;
    // Waits until a list satisfies `pred`; returns its index or -1. `pred` runs
    // with the recorder locked: it must not call the recorder.
    int waitFor(const std::function<bool(const ReceivedList&)>& pred,
                std::chrono::milliseconds timeout, size_t from = 0) const;
    // Waits until `n` clients are connected.
    bool waitClients(size_t n, std::chrono::milliseconds timeout) const;

    // Sends the list written as JSON ({"msg":..,"objects":[..]}) to every
    // client; returns the number of clients, or -1 when the text is wrong.
    int send(const std::string& jsonList);

private:
    HubServer server;
    int boundPort = 0;
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::vector<ReceivedList> received;
};
