// The bounds and timeouts of a server or a connection, read from the C API's
// options struct.
#ifndef PELTO_TRANSPORT_OPTIONS_H
#define PELTO_TRANSPORT_OPTIONS_H

#include <pelto/transport.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace pelto::transport {

struct Options {
    std::size_t workerThreads = 16;
    std::size_t maxCallsPerConnection = 64;
    std::uint64_t maxBytesPerConnection = std::uint64_t{64} << 20;
    std::size_t maxConnections = 1024;
    std::chrono::milliseconds handshakeTimeout{5000};  // zero: none
    std::chrono::milliseconds stopTimeout{5000};
    bool unixAllowOtherUsers = false;
    std::int64_t unixAllowedGroup = -1;                 // none
    std::chrono::milliseconds heartbeatInterval{1000};  // zero, or a zero timeout: no heartbeats
    std::chrono::milliseconds livenessTimeout{5000};
    std::chrono::milliseconds callTimeout{0};  // zero: none

    bool heartbeats() const { return heartbeatInterval.count() > 0 && livenessTimeout.count() > 0; }

    // The options of `given`, the defaults for what it leaves out (null, or
    // fields beyond its size). False, with the reason, for a value out of range.
    static bool read(const pelto_transport_options_t* given, Options& options, std::string& error);
};

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_OPTIONS_H
