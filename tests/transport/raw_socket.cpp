/*
 * Opens blocking stream sockets for tests and watches for the peer hanging up; both connect
 * functions share one helper, and the caller must close the descriptor it gets.
 */
#include "raw_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace transport_test {
namespace {

int connectTo(int family, const sockaddr* address, socklen_t size) {
    const int raw = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (raw < 0) return -1;
    if (::connect(raw, address, size) != 0) {
        ::close(raw);
        return -1;
    }
    return raw;
}

}  // namespace

int connectUnix(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed struct and the byte held back keep the path terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return connectTo(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
}

int connectLoopback(const std::string& port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connectTo(AF_INET, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
}

bool closedWithin(int raw, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Taken from the fixed deadline on each pass, so a peer that keeps sending cannot prolong
        // the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd ready{raw, POLLIN, 0};
        // The test on left comes first because a negative timeout would make poll wait forever.
        if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) return false;
        char bytes[4096];
        // 0 is end of stream; a read error, such as a reset, also counts as closed.
        if (::read(raw, bytes, sizeof(bytes)) <= 0) return true;
    }
}

}  // namespace transport_test
