// The hub side of the hub protocol: accepts any number of south clients,
// decodes the frames they send and broadcasts lists to them.
//
// One thread polls the listening socket, the clients and a wake-up eventfd.
// The handlers run on that thread, with no lock held, so they may call
// broadcast() or sendTo(). Used by zelmor-hubsim and, in-process, by tests.
#pragma once

#include "gateway/cQlog.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class cObjectList;

class HubServer {
public:
    // A list received from client `client` at `receivedAt` (ms since the
    // epoch). The list and its objects are freed after the call.
    using ListHandler = std::function<void(int client, cObjectList& list, uint64_t receivedAt)>;
    // Client `client` (from `peer`, "address:port") connected or went away.
    using ConnectionHandler = std::function<void(int client, bool connected, const std::string& peer)>;

    HubServer();
    ~HubServer();
    HubServer(const HubServer&) = delete;
    HubServer& operator=(const HubServer&) = delete;

    // Set before start().
    void setListHandler(ListHandler handler) { onList = std::move(handler); }
    void setConnectionHandler(ConnectionHandler handler) { onConnection = std::move(handler); }

    // Listens on host:port (port 0: any free port) and starts the thread.
    // Returns 1, or 0 with the reason in `error`.
    int start(const std::string& host, int port, std::string* error = nullptr);
    // The port listened on (useful after start with port 0).
    int port() const { return boundPort; }
    // Closes every connection and the listening socket; start() may follow.
    void stop();

    // Encodes the list once (send time: now) and queues it for every client
    // connected at this moment. Returns the number of clients, or -1 when the
    // list cannot be encoded.
    int broadcast(const cObjectList& list);
    // The same for one client; returns 1, 0 when it is not connected, -1
    // when the list cannot be encoded.
    int sendTo(int client, const cObjectList& list);
    // Queues raw bytes for every client (tests: malformed frames).
    int broadcastRaw(const std::vector<unsigned char>& bytes);

    size_t clientCount() const;

private:
    struct Client;
    void run();
    void acceptClients();
    // Reads from a client; false when the client is to be closed.
    bool readClient(Client& c);
    bool writeClient(Client& c);
    int queueBytes(int client, const std::vector<unsigned char>& bytes);
    void wake();

    cQlog log{"HubServer"};
    ListHandler onList;
    ConnectionHandler onConnection;
    int listenFd = -1;
    int wakeFd = -1;
    int boundPort = 0;
    int nextId = 1;
    std::atomic<bool> stopping{false};
    std::thread thread;
    mutable std::mutex lock;  // guards `clients` changes and every outbox
    std::vector<std::unique_ptr<Client>> clients;
};
