// Raw sockets for tests that speak to a server below the transport: silent
// connections, bytes that are no message, connections past a bound.
#ifndef TRANSPORT_TEST_RAW_SOCKET_H
#define TRANSPORT_TEST_RAW_SOCKET_H

#include <chrono>
#include <string>

namespace transport_test {

// A socket connected to a Unix socket, or to a port on the loopback; -1 when
// it cannot connect.
int connectUnix(const std::string& path);
int connectLoopback(const std::string& port);

// Whether the other end closes the socket within the timeout; what it sends
// before (its pings) is read and dropped.
bool closedWithin(int raw, std::chrono::milliseconds timeout);

}  // namespace transport_test

#endif  // TRANSPORT_TEST_RAW_SOCKET_H
