// pelto.transport: the C API, and the threading model of the whole transport.
//
// Threads
//
//   The loops       An event-loop thread (Loop) owns every Cap'n Proto object
//                   of its connections: RPC systems, capabilities, promises.
//                   Capability clients are not thread-safe, so they are made,
//                   copied and dropped there only. The first loop serves the
//                   listeners and the client connections; a server shares its
//                   connections out among up to server_loops loops (by
//                   default one per three CPUs, at most four): it accepts on
//                   the first and hands each accepted descriptor to the next
//                   loop in turn, which secures, serves and ends that
//                   connection, without waiting for it. A proxy whose
//                   connection is on another loop crosses as an object of
//                   this process (a new StubServer), not as its capability,
//                   which that loop cannot touch. No loop ever waits for
//                   another. Each looks at its sockets, timers and the work
//                   handed to it at least every 64 events, however many more
//                   are ready. A loop calls the flat layer only where no user
//                   code can run: value, curve and string functions,
//                   __construct of its own objects, __add_ref,
//                   __try_add_ref, __data, __is_local, and __remove_ref on a
//                   reference it knows is not the last.
//   Callers         Any thread that calls an operation on a proxy
//                   (application threads, threads serving a call) hands the
//                   request to the loop and waits (Waiter). A call the peer
//                   makes back within it names it (nestedIn) and runs on that
//                   waiting thread (threads/routing.h), so nesting takes no other
//                   thread at any depth.
//   Workers         A pool of at most worker_threads (WorkerPool) runs every
//                   other operation that arrives, each connection's calls in
//                   lanes that keep them in order (Lanes), a server's
//                   connection on no more than its share of the pool at once,
//                   and every reference given back to an object of this
//                   process. What a task throws is reported there: no
//                   exception crosses the top of a thread.
//
//   No exception leaves a thread or a C function: a loop whose thread or
//   event port cannot be had fails its start, which fails the serve or the
//   connect; what a task throws is reported where it ran; what escapes a C
//   function's own handling is reported there, once (reportEscaped).
//
// The hand-offs
//
//   to the loop     LoopEntry::post, one ordered channel: a caller's request,
//                   and its cancel at the deadline after it, a served call's
//                   reply, a proxy's release, a connection accepted on another
//                   loop. None waits for the loop. The C API's own set-up and
//                   end (serve, connect, stop, settle) run on the loop while
//                   their thread waits (kj::Executor::executeSync, runOnLoop);
//                   the loop never starts one itself.
//   to a thread     An operation that arrives is admitted within its
//                   connection's bounds and decoded on the loop into flat
//                   arguments the task owns (strings, values, references),
//                   and the parameters are released at once, so the serving
//                   thread never touches the call context or the message. The
//                   loop keeps the context under a call number; the reply
//                   finds it by that number on the loop, or finds it gone
//                   (the peer left) and gives its results back itself.
//   nothing         A peer's settle() waits for the releases in progress on
//                   no thread: the last release to end posts the answer to
//                   the loop. No thread ever waits for work queued behind it.
//   room            What a connection holds is claimed on its loop (io/budget.h).
//                   A request without room in its connection's bound waits
//                   there, in turn, and its caller with it; a message whose
//                   bytes find no room in its server's budget waits there
//                   too, woken by a post from the loop that gives room back.
//
// Releases
//
//   A proxy's last reference runs its destroy callback on the
//   thread that dropped it, which hands the capability to the loop to be
//   dropped and returns at once (the peer then gives back its own reference).
//   A StubServer dies on the loop when the peer and every call in progress
//   have let go; its reference goes back on a worker, in one task with the
//   other releases of the moment, once the loop has handled the events at
//   hand (Loop::releaseLater). When a connection ends, the loop drops
//   its RPC system first, so nothing more is sent, then the capabilities of
//   its proxies (which stay, inert, with their owners); that ends
//   every export and every call it served. The RPC system may hold a call,
//   and the export it is made on, for a few turns more: what outlives the
//   connection reaches it only through its Link, which forgets it when it
//   ends.
//
// Snapshots
//
//   What pelto_transport_server_stats shows is counted where it happens
//   (rpc/counters.h): a call's latency and outcome by the thread that ran it, a
//   refusal where it is refused, in atomics of the server (or the client's
//   connection) and of the connection's Link; what a connection's loop keeps
//   for itself (its calls in progress, its calls on the peer, when it last
//   heard from it, its write queue, the parameters it holds) it publishes as
//   it changes, and its lanes tell their workers and waiting calls under
//   their own lock. A snapshot, from any thread, copies those while the
//   runtime's list of connections holds them (Runtime::forEachConnection),
//   asks the kernel what each socket holds unread, and never waits for a
//   loop.
//
// TLS
//
//   A tls: address puts KJ's TLS stream (OpenSSL) between the socket and the
//   connection's message stream (io/tls.h); everything above it is the same as on
//   tcp:. The contexts are made from the options when a server or a
//   connection starts. A server's handshakes run on the connection's loop
//   before their connections exist, counted against max_connections and
//   bounded by the handshake timeout, which goes on counting to the
//   bootstrap; a client's is
//   part of its connect. The peer's verified subject is kept in the Link, and
//   a thread serving a call reads it through its innermost ServingScope
//   (pelto_transport_peer_identity). A plain tcp: connection refuses a peer
//   whose first bytes are a TLS record, so each side of a mismatch says so.
//
// The end
//
//   A connection ends once, whichever way it dies (io/stream.h). A server stops
//   accepting, then its handshakes and connections end on each of its loops.
//   The transport ends with the last server or client: every connection ends,
//   each loop finishes what they left, the workers are joined while the loops
//   still run (their replies and releases hop to them) within the stop
//   timeout, and the loops end last. If that last one lets go on a transport thread, the end
//   runs on a thread of its own.
#include <arpa/inet.h>
#include <kj/io.h>
#include <pelto/common_lists.h>
#include <pelto/transport.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/diagnostics.h"
#include "base/options.h"
#include "calls/schema_check.h"
#include "io/socket_stream.h"
#include "io/tls.h"
#include "rpc/acceptor.h"
#include "rpc/connection.h"
#include "rpc/connector.h"
#include "rpc/runtime.h"
#include "rpc/stats.h"
#include "threads/workers.h"

using namespace pelto::transport;

namespace {

using Clock = std::chrono::steady_clock;

constexpr pelto__int_t kDefaultTimeoutMs = 10000;
constexpr std::chrono::seconds kReleaseWait{10};
constexpr auto kGoodbyeWait = 1000 * kj::MILLISECONDS;

struct Address {
    bool isUnix = false;
    bool isTls = false;
    std::string path;      // Unix
    std::string hostPort;  // tcp and tls, as kj's network reads it
    std::string host;      // tcp and tls: the host alone; empty for the loopback of "<scheme>:<port>"
};

// "unix:<path>", "tcp:<port>", "tcp:<host>:<port>", and the same with "tls:";
// false for anything else.
bool parseAddress(const char* text, Address& address) {
    if (text == nullptr) return false;
    const std::string value(text);
    if (value.rfind("unix:", 0) == 0) {
        address.isUnix = true;
        address.path = value.substr(5);
        return !address.path.empty();
    }
    address.isTls = value.rfind("tls:", 0) == 0;
    if (address.isTls || value.rfind("tcp:", 0) == 0) {
        const std::string rest = value.substr(4);
        if (rest.empty()) return false;
        const bool portOnly = rest.find_first_not_of("0123456789") == std::string::npos;
        address.hostPort = portOnly ? "127.0.0.1:" + rest : rest;
        if (!portOnly) {
            const std::size_t close = rest.find(']');
            address.host = rest.front() == '[' && close != std::string::npos ? rest.substr(1, close - 1)
                                                                             : rest.substr(0, rest.rfind(':'));
        }
        return true;
    }
    return false;
}

bool isIpAddress(const std::string& host) {
    in6_addr ignored{};
    return ::inet_pton(AF_INET, host.c_str(), &ignored) == 1 || ::inet_pton(AF_INET6, host.c_str(), &ignored) == 1;
}

bool isLoopback(const std::string& host) {
    return host.empty() || host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1" || host == "[::1]";
}

// The TLS context the address needs, made from the options; null for an
// address without TLS. False, with the reason, when the options do not fit
// the address: TLS fields for an address without TLS would leave the
// connection unprotected unnoticed.
bool tlsFor(const Address& address, const Options& options, bool server, std::shared_ptr<kj::TlsContext>& tls,
            std::string& error) {
    if (!address.isTls) {
        if (options.tls == nullptr) return true;
        error = "the options give TLS fields, but the address is not a tls: address";
        return false;
    }
    try {
        tls = makeTlsContext(options.tls != nullptr ? *options.tls : TlsMaterial{}, server);
        return true;
    } catch (const kj::Exception& exception) {
        error = exception.getDescription().cStr();
        return false;
    }
}

// The name a client checks the server's certificate for: the options', else
// the address's host, "localhost" for the loopback. KJ's TLS checks names
// only, not addresses, so a server given by any other address needs a name.
bool serverNameFor(const Address& address, const Options& options, std::string& name, std::string& error) {
    name = options.tls != nullptr ? options.tls->serverName : std::string();
    if (!name.empty()) return true;
    if (address.host.empty() || (isIpAddress(address.host) && isLoopback(address.host))) {
        name = "localhost";
        return true;
    }
    if (isIpAddress(address.host)) {
        error = "the server is given by its address " + address.host +
                ", and TLS checks the name its certificate carries: give that name in tls_server_name";
        return false;
    }
    name = address.host;
    return true;
}

// Beyond the loopback, a server that does not authenticate its clients says
// so once as it starts.
void warnIfUnauthenticated(const Address& address, const std::string& bound, bool verifiesClients) {
    if (address.isUnix || verifiesClients) return;
    const std::string host = bound.substr(4, bound.rfind(':') - 4);
    if (isLoopback(host)) return;
    if (address.isTls) {
        PELTO_TRANSPORT_REPORT(kUnauthenticated,
                               "serving %s without client certificates: any host that can reach the port may call "
                               "the service (tls_trusted_ca makes clients present one)",
                               bound.c_str());
    } else {
        PELTO_TRANSPORT_REPORT(kUnauthenticated,
                               "serving %s unauthenticated and unencrypted: any host that can reach the port may "
                               "call the service (tls: with tls_trusted_ca authenticates clients)",
                               bound.c_str());
    }
}

// The runtime, once the wire schema has been found to match the flat lists;
// null, reported, when it does not or cannot start.
std::shared_ptr<Runtime> startRuntime(const Options& options) {
    static const std::string mismatch = checkWireSchema();
    if (!mismatch.empty()) {
        PELTO_TRANSPORT_REPORT(kMisuse, "the wire schema does not match the flat lists: %s", mismatch.c_str());
        return nullptr;
    }
    return Runtime::acquire(options);
}

kj::Duration timeoutOf(pelto__int_t timeoutMs) {
    return (timeoutMs > 0 ? timeoutMs : kDefaultTimeoutMs) * kj::MILLISECONDS;
}

// ---- why a serve or a connect failed, as a sentence -------------------------------
//
// KJ keeps a system call's failure as text alone ("connect(): Connection
// refused", "::bind(sockfd, ...): Address already in use; toString() = ...")
// and a failed name lookup as "DNS lookup failed.; params.host = ...": the
// reports say instead what failed where, and what to do.

std::string errorText(int error) { return std::error_code(error, std::generic_category()).message(); }

// The errno whose text `description` holds, or 0.
int errnoIn(const std::string& description) {
    for (const int code : {EADDRINUSE, EADDRNOTAVAIL, EACCES, EPERM, ECONNREFUSED, ECONNRESET, ENOENT, ENOTDIR,
                           ENETUNREACH, EHOSTUNREACH, ETIMEDOUT, EROFS, EMFILE, ENFILE}) {
        if (description.find(errorText(code)) != std::string::npos) return code;
    }
    return 0;
}

// A failed name lookup's own words ("Name or service not known"); empty for
// any other failure.
std::string lookupFailure(const std::string& description) {
    if (description.find("DNS lookup failed") == std::string::npos) return {};
    static const std::string because = "gai_strerror(status) = ";
    const std::size_t at = description.find(because);
    if (at == std::string::npos) return "the lookup failed";
    const std::size_t end = description.find(';', at);
    return description.substr(at + because.size(),
                              end == std::string::npos ? std::string::npos : end - at - because.size());
}

// "the host name board.example is not known (Name or service not known)"
std::string lookupSentence(const std::string& host, const std::string& failure) {
    const bool unknown = failure.find("not known") != std::string::npos;
    return "the host name " + host + (unknown ? " is not known (" : " could not be looked up (") + failure + ")";
}

std::string folderOf(const std::string& path) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
}

// The port of "<host>:<port>".
long portOf(const std::string& hostPort) {
    const std::string port = hostPort.substr(hostPort.rfind(':') + 1);
    return port.find_first_not_of("0123456789") == std::string::npos && !port.empty() && port.size() < 6
               ? std::stol(port)
               : -1;
}

// "host.example", "127.0.0.1" for the loopback of "<scheme>:<port>", or
// "this machine" for "*", its every address.
std::string hostOf(const Address& address) {
    if (address.host == "*") return "this machine";
    return address.host.empty() ? address.hostPort.substr(0, address.hostPort.rfind(':')) : address.host;
}

// Why a Unix socket cannot be made at `path`: `error` of the call `step`.
[[noreturn]] void failAtSocketPath(const std::string& path, const char* step, int error) {
    std::string why;
    switch (error) {
        case ENOENT: why = "the folder " + folderOf(path) + " does not exist: make it, or serve at another path"; break;
        case ENOTDIR: why = "a part of " + folderOf(path) + " is not a folder"; break;
        case EACCES:
        case EPERM:
            why = "this user may not make a socket in " + folderOf(path) +
                  " (permission denied): serve at a path in a folder of its own";
            break;
        case EROFS: why = folderOf(path) + " is on a read-only file system: serve at another path"; break;
        case EADDRINUSE: why = path + " exists and is not a socket: remove it, or serve at another path"; break;
        default: why = std::string(step) + " " + path + " failed: " + errorText(error); break;
    }
    kj::throwFatalException(PELTO_TRANSPORT_EXCEPTION(FAILED, why));
}

// Whether a Unix socket at `path` has a server listening on it.
bool socketIsLive(const sockaddr_un& address) {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return true;  // cannot tell: leave it
    const bool live = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ||
                      (errno != ECONNREFUSED && errno != ENOENT);
    ::close(probe);
    return live;
}

// A listening Unix socket that only those the options allow may connect to:
// bound, given its mode (and group), and only then listening, so that nobody
// else can connect in between. A socket at the path that nobody listens on is
// one a server left behind when it died: it is replaced.
kj::Own<kj::ConnectionReceiver> listenOnUnixSocket(const Loop& loop, const std::string& path, const Options& options) {
    sockaddr_un socketAddress{};
    socketAddress.sun_family = AF_UNIX;
    if (path.size() >= sizeof(socketAddress.sun_path)) {
        kj::throwFatalException(PELTO_TRANSPORT_EXCEPTION(
            FAILED, "the socket path is ", path.size(), " bytes long, and a Unix socket's may have at most ",
            sizeof(socketAddress.sun_path) - 1, ": serve at a shorter path"));
    }
    std::memcpy(socketAddress.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) failAtSocketPath(path, "making a socket for", errno);
    kj::AutoCloseFd owned(fd);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&socketAddress), sizeof(socketAddress)) != 0) {
        const int error = errno;
        struct stat file {};
        if (error != EADDRINUSE || ::lstat(path.c_str(), &file) != 0 || !S_ISSOCK(file.st_mode)) {
            failAtSocketPath(path, "binding", error);
        }
        if (socketIsLive(socketAddress)) {
            kj::throwFatalException(PELTO_TRANSPORT_EXCEPTION(FAILED, "another server is listening on the socket ",
                                                              path, ": stop it, or serve at another path"));
        }
        // Left behind by a server that died: replaced.
        if (::unlink(path.c_str()) != 0) failAtSocketPath(path, "removing the dead socket", errno);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&socketAddress), sizeof(socketAddress)) != 0) {
            failAtSocketPath(path, "binding", errno);
        }
    }
    mode_t mode = S_IRUSR | S_IWUSR;
    if (options.unixAllowedGroup >= 0) mode |= S_IRGRP | S_IWGRP;
    if (options.unixAllowOtherUsers) mode |= S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
    const bool grouped = options.unixAllowedGroup < 0 || ::chown(path.c_str(), static_cast<uid_t>(-1),
                                                                 static_cast<gid_t>(options.unixAllowedGroup)) == 0;
    if (!grouped) {
        const int error = errno;
        ::unlink(path.c_str());
        kj::throwFatalException(PELTO_TRANSPORT_EXCEPTION(FAILED, "the socket ", path, " cannot be given to group ",
                                                          options.unixAllowedGroup,
                                                          " (unix_allowed_group): ", errorText(error)));
    }
    if (::chmod(path.c_str(), mode) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        failAtSocketPath(path, "listening on", error);
    }
    return loop.lowLevel().wrapListenSocketFd(
        kj::mv(owned), kj::LowLevelAsyncIoProvider::ALREADY_CLOEXEC | kj::LowLevelAsyncIoProvider::ALREADY_NONBLOCK);
}

// Why serving at a tcp: or tls: address failed, from what KJ threw.
std::string serveFailure(const kj::Exception& exception, const Address& address) {
    std::string description = exception.getDescription().cStr();
    const std::string lookup = lookupFailure(description);
    if (!lookup.empty()) return lookupSentence(address.host, lookup);
    const long port = portOf(address.hostPort);
    switch (errnoIn(description)) {
        case EADDRINUSE:
            return "another program listens on port " + std::to_string(port) + " of " + hostOf(address) +
                   ": stop it, or serve at another port";
        case EACCES:
        case EPERM:
            if (port > 0 && port < 1024) {
                return "port " + std::to_string(port) +
                       " is below 1024, where only root or a program with CAP_NET_BIND_SERVICE may serve: serve at "
                       "a port from 1024 on";
            }
            return "this user may not serve at " + address.hostPort + " (permission denied)";
        case EADDRNOTAVAIL: return hostOf(address) + " is not an address of this machine: serve at one of its own";
        case 0: return description;
        default: return errorText(errnoIn(description));
    }
}

// Why a connect failed before the connection was made, from what KJ threw.
std::string connectFailure(const kj::Exception& exception, const Address& address) {
    std::string description = exception.getDescription().cStr();
    if (address.isUnix) {
        switch (errnoIn(description)) {
            case ENOENT: return "no socket at " + address.path + ": is the server running, and serving there?";
            case ECONNREFUSED:
                return "nobody serves at the socket " + address.path +
                       " (a server that ended without removing it left it there): start the server";
            case EACCES:
            case EPERM:
                return "this user may not connect to the socket " + address.path +
                       " (permission denied): a server's socket admits its own user only, unless the server's "
                       "unix_allowed_group or unix_allow_other_users admits more";
            case 0: return description;
            default: return errorText(errnoIn(description));
        }
    }
    const std::string lookup = lookupFailure(description);
    if (!lookup.empty()) return lookupSentence(address.host, lookup);
    switch (errnoIn(description)) {
        case ECONNREFUSED:
            return "nothing listens at " + address.hostPort + ": is the server running, and serving at port " +
                   std::to_string(portOf(address.hostPort)) + "?";
        case ENETUNREACH:
        case EHOSTUNREACH:
            return hostOf(address) + " cannot be reached from this machine (" + errorText(errnoIn(description)) + ")";
        case 0: return description;
        default: return errorText(errnoIn(description));
    }
}

std::string connectTimeout(ConnectStage stage, const Address& address, std::int64_t waitedMs) {
    const std::string within = " within " + std::to_string(waitedMs) + " ms";
    switch (stage) {
        case ConnectStage::lookingUp: return "the host name " + address.host + " could not be looked up" + within;
        case ConnectStage::connecting:
            if (address.isUnix) return "the server at " + address.path + " accepted no connection" + within;
            return "no connection to " + address.hostPort + within +
                   ": its host does not answer (it is down, or a firewall drops the connection)";
        case ConnectStage::securing: return "the TLS handshake with " + address.hostPort + " did not end" + within;
        case ConnectStage::bootstrapping: break;
    }
    return "the server did not answer" + within + " (connected, but it sent no transfer object)";
}

bool waitForReleases(Clock::time_point deadline) { return Releases::waitUntilIdle(deadline); }

// What escapes a C function's own handling (memory, a thread or a descriptor
// that cannot be had) is reported here, once, and the function returns its
// documented failure: no exception leaves a C function. In a handler only.
void reportEscaped(ReportCode code, const char* function) {
    PELTO_TRANSPORT_REPORT(code, "%s failed: %s", function, describe(std::current_exception()).c_str());
}

}  // namespace

struct pelto_transport_server {
    std::shared_ptr<Runtime> runtime;
    Acceptor* acceptor;  // the loop's, until stopped
    std::shared_ptr<ServerStats> stats;
    std::shared_ptr<Activity> activity;
    std::string address;
    std::chrono::milliseconds stopTimeout;
    pelto_transfer_t* transfer;  // one reference
    std::shared_ptr<ServiceCounters> counters;
    std::uint64_t maxConnections;
    std::shared_ptr<const Budget> budget;
};

struct pelto_transport_client {
    std::shared_ptr<Runtime> runtime;
    std::shared_ptr<Link> link;
    pelto_transfer_t* transfer;  // one reference
};

// ---- server ----------------------------------------------------------------------

pelto_transport_server_t* pelto_transport_serve(const char* address, pelto_transfer_t* transfer) {
    return pelto_transport_serve_with_options(address, transfer, nullptr);
}

pelto_transport_server_t* pelto_transport_serve_with_options(const char* address, pelto_transfer_t* transfer,
                                                             const pelto_transport_options_t* given) try {
    Address parsed;
    if (!parseAddress(address, parsed) || transfer == nullptr) {
        PELTO_TRANSPORT_REPORT(kServeFailed, "cannot serve %s at '%s'", transfer == nullptr ? "no transfer object" : "",
                               address != nullptr ? address : "(null)");
        return nullptr;
    }
    Options options;
    std::string invalid;
    std::shared_ptr<kj::TlsContext> tls;
    if (!Options::read(given, options, invalid) || !tlsFor(parsed, options, true, tls, invalid)) {
        PELTO_TRANSPORT_REPORT(kServeFailed, "cannot serve at %s: %s", address, invalid.c_str());
        return nullptr;
    }
    const bool verifiesClients = tls != nullptr && options.tls != nullptr && !options.tls->trustedCa.empty();
    std::shared_ptr<Runtime> runtime = startRuntime(options);
    if (runtime == nullptr) return nullptr;
    pelto_transfer__add_ref(transfer);
    try {
        std::vector<Loop*> loops = runtime->servingLoops(options.serverLoops);
        Acceptor* const acceptor = runtime->loop.run([&]() -> kj::Promise<Acceptor*> {
            Runtime& loopRuntime = *runtime;
            if (parsed.isUnix) {
                auto receiver = listenOnUnixSocket(loopRuntime.loop, parsed.path, options);
                return &loopRuntime.adopt(std::make_unique<Acceptor>(loopRuntime, std::move(loops), transfer,
                                                                     kj::mv(receiver), "unix:" + parsed.path,
                                                                     parsed.path, options));
            }
            return loopRuntime.loop.io()
                .getNetwork()
                .parseAddress(parsed.hostPort)
                .then([&loopRuntime, &loops, transfer, &options, &tls](kj::Own<kj::NetworkAddress> network) {
                    auto receiver = network->listen();
                    std::string host = network->toString().cStr();
                    host = host.substr(0, host.rfind(':'));
                    const std::string bound =
                        (tls != nullptr ? "tls:" : "tcp:") + host + ":" + std::to_string(receiver->getPort());
                    return &loopRuntime.adopt(std::make_unique<Acceptor>(
                        loopRuntime, std::move(loops), transfer, kj::mv(receiver), bound, std::string(), options, tls));
                });
        });
        warnIfUnauthenticated(parsed, acceptor->address(), verifiesClients);
        if (tls != nullptr) {
            const std::string ending = certificateExpiryWarning(*options.tls);
            if (!ending.empty()) {
                PELTO_TRANSPORT_REPORT(kCertificateEnds, "serving %s, but %s", acceptor->address().c_str(),
                                       ending.c_str());
            }
        }
        return new pelto_transport_server{
            std::move(runtime),  acceptor, acceptor->stats(),    acceptor->activity(),   acceptor->address(),
            options.stopTimeout, transfer, acceptor->counters(), options.maxConnections, acceptor->budget()};
    } catch (const kj::Exception& exception) {
        const std::string why = parsed.isUnix ? exception.getDescription().cStr() : serveFailure(exception, parsed);
        PELTO_TRANSPORT_REPORT(kServeFailed, "cannot serve at %s: %s", address, why.c_str());
        pelto_transfer__remove_ref(transfer);
        return nullptr;
    } catch (...) {
        PELTO_TRANSPORT_REPORT(kServeFailed, "cannot serve at %s: %s", address,
                               describe(std::current_exception()).c_str());
        pelto_transfer__remove_ref(transfer);
        return nullptr;
    }
} catch (...) {
    reportEscaped(kServeFailed, __func__);
    return nullptr;
}

const char* pelto_transport_server_address(pelto_transport_server_t* server) {
    return server != nullptr ? server->address.c_str() : "";
}

pelto__int_t pelto_transport_server_clients(pelto_transport_server_t* server) try {
    if (server == nullptr) return 0;
    const std::lock_guard<std::mutex> lock(server->stats->mutex);
    return static_cast<pelto__int_t>(server->stats->open);
} catch (...) {
    reportEscaped(kMisuse, __func__);
    return 0;
}

int pelto_transport_server_wait(pelto_transport_server_t* server, pelto__int_t served, pelto__int_t timeoutMs) try {
    if (server == nullptr) return 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    ServerStats& stats = *server->stats;
    {
        std::unique_lock<std::mutex> lock(stats.mutex);
        if (!stats.changed.wait_until(lock, deadline, [&] { return stats.accepted >= served && stats.open == 0; })) {
            return 0;
        }
    }
    return waitForReleases(deadline) ? 1 : 0;
} catch (...) {
    reportEscaped(kMisuse, __func__);
    return 0;
}

// Operations of its clients still running are waited for within the stop
// timeout; on a transport thread, not at all (one of them may be this one).
void pelto_transport_server_stop(pelto_transport_server_t* server) try {
    if (server == nullptr) return;
    const bool onTransport = onTransportThread();
    if (onTransport) {
        PELTO_TRANSPORT_REPORT(kMisuse,
                               "pelto_transport_server_stop of %s called from a transport thread; it does not "
                               "wait for operations still running",
                               server->address.c_str());
    }
    try {
        server->runtime->stop(server->acceptor);
    } catch (const kj::Exception& exception) {
        PELTO_TRANSPORT_REPORT(kMisuse, "stopping the server at %s failed: %s", server->address.c_str(),
                               exception.getDescription().cStr());
    }
    pelto_transfer__remove_ref(server->transfer);
    if (!onTransport) {
        const auto deadline = Clock::now() + server->stopTimeout;
        if (!server->activity->waitUntilIdle(deadline)) {
            PELTO_TRANSPORT_REPORT(kMisuse,
                                   "stopped %s with %ld operations still running after %lld ms; their results go "
                                   "nowhere, and what they hold is given back when they end",
                                   server->address.c_str(), server->activity->running(),
                                   static_cast<long long>(server->stopTimeout.count()));
            server->runtime->stillRunningReported();
        } else {
            waitForReleases(deadline);
        }
    }
    delete server;
} catch (...) {
    reportEscaped(kMisuse, __func__);
}

// ---- client ----------------------------------------------------------------------

pelto_transport_client_t* pelto_transport_connect(const char* address, pelto__int_t timeoutMs) {
    return pelto_transport_connect_with_options(address, timeoutMs, nullptr);
}

pelto_transport_client_t* pelto_transport_connect_with_options(const char* address, pelto__int_t timeoutMs,
                                                               const pelto_transport_options_t* given) try {
    Address parsed;
    if (!parseAddress(address, parsed)) {
        PELTO_TRANSPORT_REPORT(kConnectFailed, "cannot connect to '%s': not an address",
                               address != nullptr ? address : "(null)");
        return nullptr;
    }
    Options options;
    std::string invalid;
    std::shared_ptr<kj::TlsContext> tls;
    std::string serverName;
    if (!Options::read(given, options, invalid) || !tlsFor(parsed, options, false, tls, invalid) ||
        (tls != nullptr && !serverNameFor(parsed, options, serverName, invalid))) {
        PELTO_TRANSPORT_REPORT(kConnectFailed, "cannot connect to %s: %s", address, invalid.c_str());
        return nullptr;
    }
    std::shared_ptr<Runtime> runtime = startRuntime(options);
    if (runtime == nullptr) return nullptr;
    ConnectTarget target;
    target.networkAddress = parsed.isUnix ? "unix:" + parsed.path : parsed.hostPort;
    target.lookUp = !parsed.isUnix && !isIpAddress(parsed.host) && !parsed.host.empty();
    target.plainTcp = !parsed.isUnix && tls == nullptr;
    target.tls = tls;
    target.serverName = serverName;
    target.connectFailure = [&parsed](const kj::Exception& failure) { return connectFailure(failure, parsed); };
    target.timedOut = [&parsed](ConnectStage stage, std::int64_t waitedMs) {
        return connectTimeout(stage, parsed, waitedMs);
    };
    try {
        Connector connector(*runtime, std::move(target), address, options);
        Connector::Connected connected =
            runtime->loop.run([&connector, timeoutMs] { return connector.connect(timeoutOf(timeoutMs)); });
        return new pelto_transport_client{std::move(runtime), std::move(connected.link), connected.transfer};
    } catch (...) {
        PELTO_TRANSPORT_REPORT(kConnectFailed, "cannot connect to %s: %s", address,
                               describe(std::current_exception()).c_str());
        return nullptr;
    }
} catch (...) {
    reportEscaped(kConnectFailed, __func__);
    return nullptr;
}

pelto_transfer_t* pelto_transport_client_transfer(pelto_transport_client_t* client) {
    if (client == nullptr) return nullptr;
    pelto_transfer__add_ref(client->transfer);
    return client->transfer;
}

int pelto_transport_client_is_connected(pelto_transport_client_t* client) {
    return client != nullptr && client->link->isOpen() ? 1 : 0;
}

// On a transport thread it neither waits for the goodbye nor for releases:
// what it would wait for may need this very thread.
void pelto_transport_disconnect(pelto_transport_client_t* client) try {
    if (client == nullptr) return;
    const bool onTransport = onTransportThread();
    if (onTransport) {
        PELTO_TRANSPORT_REPORT(kMisuse,
                               "pelto_transport_disconnect called from a transport thread; it closes the "
                               "connection without waiting");
    }
    pelto_transfer__remove_ref(client->transfer);
    try {
        Runtime& runtime = *client->runtime;
        const std::shared_ptr<Link> link = client->link;
        runtime.loop.run([&]() -> kj::Promise<void> {
            Connection* const connection = link->connection;
            if (connection == nullptr) return kj::READY_NOW;
            connection->close();
            auto goodbye = connection->peer().byeRequest().send().ignoreResult();
            return runtime.loop.timer()
                .timeoutAfter(onTransport ? 0 * kj::MILLISECONDS : kGoodbyeWait, kj::mv(goodbye))
                .catch_([](kj::Exception&&) {})
                .then([&runtime, link] {
                    if (link->connection != nullptr) runtime.discard(link->connection);
                });
        });
    } catch (const kj::Exception& exception) {
        PELTO_TRANSPORT_REPORT(kMisuse, "disconnecting failed: %s", exception.getDescription().cStr());
    }
    if (!onTransport) waitForReleases(Clock::now() + kReleaseWait);
    delete client;
} catch (...) {
    reportEscaped(kMisuse, __func__);
}

// ---- stats -----------------------------------------------------------------------

void pelto_transport_stats_free(pelto_transport_stats_t* stats) {
    if (stats != nullptr) releaseStats(*stats);
}

size_t pelto_transport_stats_text(const pelto_transport_stats_t* stats, char* buffer, size_t capacity) try {
    const std::string whole = stats != nullptr ? statsText(*stats) : std::string();
    if (buffer != nullptr && capacity > 0) {
        const std::size_t written = std::min(whole.size(), capacity - 1);
        std::memcpy(buffer, whole.data(), written);
        buffer[written] = '\0';
    }
    return whole.size();
} catch (...) {
    PELTO_TRANSPORT_REPORT(kMisuse, "pelto_transport_stats_text failed: %s",
                           describe(std::current_exception()).c_str());
    if (buffer != nullptr && capacity > 0) buffer[0] = '\0';
    return 0;
}

// Reads what the server's loops publish, and the server's own atomics, which
// live until it is stopped.
int pelto_transport_server_stats(pelto_transport_server_t* server, pelto_transport_stats_t* stats) try {
    if (server == nullptr) {
        PELTO_TRANSPORT_REPORT(kMisuse, "pelto_transport_server_stats: no server");
        return 0;
    }
    StatsSource source{*server->runtime, server->acceptor, nullptr, server->counters, server->address};
    {
        const std::lock_guard<std::mutex> lock(server->stats->mutex);
        source.clientsSinceStart = static_cast<std::uint64_t>(server->stats->accepted);
    }
    source.handshakes = server->acceptor->handshakes();
    source.maxConnections = server->maxConnections;
    source.budget = server->budget;
    std::string error;
    if (!takeStats(source, stats, error)) {
        PELTO_TRANSPORT_REPORT(kMisuse, "pelto_transport_server_stats of %s: %s", server->address.c_str(),
                               error.c_str());
        return 0;
    }
    return 1;
} catch (...) {
    reportEscaped(kMisuse, __func__);
    return 0;
}

int pelto_transport_client_stats(pelto_transport_client_t* client, pelto_transport_stats_t* stats) try {
    if (client == nullptr) {
        PELTO_TRANSPORT_REPORT(kMisuse, "pelto_transport_client_stats: no client");
        return 0;
    }
    const Link& link = *client->link;
    StatsSource source{*client->runtime, nullptr, &link, link.counters.service, link.peerName};
    source.budget = link.budget;
    std::string error;
    if (!takeStats(source, stats, error)) {
        PELTO_TRANSPORT_REPORT(kMisuse, "pelto_transport_client_stats of %s: %s", link.peerName.c_str(), error.c_str());
        return 0;
    }
    return 1;
} catch (...) {
    reportEscaped(kMisuse, __func__);
    return 0;
}

// ---- both ------------------------------------------------------------------------

void pelto_transport_options_init(pelto_transport_options_t* options) {
    if (options != nullptr) *options = Options::cDefaults();
}

const char* pelto_transport_peer_identity(void) {
    const Link* const link = ServingScope::innermost();
    return link != nullptr && !link->peerIdentity.empty() ? link->peerIdentity.c_str() : nullptr;
}

// Rounds of: wait for the releases here, ask every peer to do the same (the
// releases sent before reach it first, and those it sends back arrive before
// its answer), wait for the releases here again; until a round has begun no
// release anywhere.
int pelto_transport_settle(pelto__int_t timeoutMs) try {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    const std::shared_ptr<Runtime> runtime = Runtime::running();
    for (;;) {
        const std::uint64_t before = Releases::generation();
        if (!waitForReleases(deadline)) return 0;
        if (runtime != nullptr) {
            try {
                runtime->onEachLoop([&](Loop& on) -> kj::Promise<void> {
                    const auto left = std::max<std::int64_t>(
                        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
                    kj::Vector<kj::Promise<void>> answers;
                    for (Connection* connection : runtime->connections(on)) {
                        if (!connection->link()->isOpen()) continue;
                        answers.add(
                            connection->peer().settleRequest().send().ignoreResult().catch_([](kj::Exception&&) {}));
                    }
                    return on.timer().timeoutAfter(left * kj::MILLISECONDS, kj::joinPromises(answers.releaseAsArray()));
                });
            } catch (const kj::Exception&) {
                return 0;
            }
        }
        if (!waitForReleases(deadline)) return 0;
        if (Releases::generation() == before) return 1;
        if (Clock::now() >= deadline) return 0;
    }
} catch (...) {
    reportEscaped(kMisuse, __func__);
    return 0;
}
