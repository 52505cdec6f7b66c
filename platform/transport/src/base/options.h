// The bounds and timeouts of a server or a connection, read from the C API's
// options struct.
#ifndef PELTO_TRANSPORT_OPTIONS_H
#define PELTO_TRANSPORT_OPTIONS_H

#include <pelto/transport.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace pelto::transport {

// What the options give for TLS, the PEM read from the files they name.
struct TlsMaterial {
    std::string certificate;  // this side's chain, leaf first; empty: none
    std::string privateKey;   // its key; empty: none
    std::string trustedCa;    // the authorities this side trusts for its peer; empty: none given
    std::string serverName;   // a client's: the name the server's certificate must carry; empty: the host's
};

// The ranges the options are checked against.
inline constexpr std::size_t kMostServerLoops = 64;
inline constexpr std::uint64_t kLeastMessageBytes = std::uint64_t{64} << 10;
inline constexpr std::uint64_t kMostMessageBytes = std::uint64_t{64} << 20;
inline constexpr std::size_t kMostNestingDepth = 256;
// More CPUs than a machine has (CPU_SETSIZE).
inline constexpr std::size_t kMostOneCpuBelow = 1024;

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
    std::size_t serverLoops = 0;               // zero: by the CPUs
    std::size_t maxWorkersPerConnection = 0;   // zero: a quarter of the workers
    std::size_t oneCpuBelow = 4;               // zero: never (placement.h)
    std::size_t maxNestingDepth = 64;          // calls one thread serves nested in each other
    std::uint64_t maxMessageBytes = std::uint64_t{1} << 20;
    std::uint64_t maxBytesTotal = std::uint64_t{256} << 20;  // a server's, for all its connections
    std::shared_ptr<const TlsMaterial> tls;                  // null: no TLS field given

    // A server's connection may hold this many of `workers` at once.
    std::size_t workerShare(std::size_t workers) const {
        const std::size_t share = maxWorkersPerConnection > 0 ? maxWorkersPerConnection : workers / 4;
        return std::clamp<std::size_t>(share, 1, workers > 0 ? workers : 1);
    }

    bool heartbeats() const { return heartbeatInterval.count() > 0 && livenessTimeout.count() > 0; }

    // The options of `given`, the defaults for what it leaves out (null, or
    // fields beyond its size), with the files its TLS fields name read. False,
    // with the reason, for a value out of range or a file that cannot be read.
    static bool read(const pelto_transport_options_t* given, Options& options, std::string& error);
    // The C struct as the defaults fill it (pelto_transport_options_init).
    static pelto_transport_options_t cDefaults();
};

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_OPTIONS_H
