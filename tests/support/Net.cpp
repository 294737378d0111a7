/*
 * Two loopback helpers for tests: one asks the system for a free TCP port, the other performs a
 * minimal HTTP/1.0 GET and splits the answer into status and body.
 */
#include "Net.h"

#include "Wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

int freeTcpPort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes bind pick a free port, read back with getsockname. The socket is then closed,
    // so another process may take the port afterwards.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

int httpGet(int port, const std::string& path, std::string* body, std::chrono::milliseconds timeout)
{
    body->clear();
    const Deadline deadline(timeout);
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    std::string response;
    bool whole = false;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        // HTTP/1.0: the server closes the connection after the response.
        for (;;) {
            pollfd p{s, POLLIN, 0};
            // Each wait gets only the time left until the deadline; a time-out or poll error ends
            // reading with whole still false.
            if (poll(&p, 1, static_cast<int>(deadline.left().count())) <= 0)
                break;
            char buf[4096];
            const ssize_t n = recv(s, buf, sizeof buf, 0);
            if (n <= 0) {
                // Only an orderly close (recv returning 0) marks the response whole; an error does
                // not.
                whole = n == 0;
                break;
            }
            response.append(buf, static_cast<size_t>(n));
        }
    }
    close(s);
    const size_t head = response.find("\r\n\r\n");
    if (!whole || response.compare(0, 5, "HTTP/") != 0 || head == std::string::npos)
        return -1;
    *body = response.substr(head + 4);
    // The status is the number after the first space, e.g. "HTTP/1.0 404 Not Found" gives 404.
    return std::atoi(response.c_str() + response.find(' ') + 1);
}
