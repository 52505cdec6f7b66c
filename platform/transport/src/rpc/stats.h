// The snapshots of pelto_transport_server_stats and _client_stats, taken
// from the counters (rpc/counters.h) and what each connection publishes
// (Connection::sample), and their text form.
#ifndef PELTO_TRANSPORT_STATS_H
#define PELTO_TRANSPORT_STATS_H

#include <pelto/transport.h>

#include <cstdint>
#include <memory>
#include <string>

#include "rpc/counters.h"

namespace pelto::transport {

class Budget;
struct Link;
class Runtime;
class Acceptor;

// What a snapshot is taken of: a server, or a client's connection.
struct StatsSource {
    Runtime& runtime;
    const Acceptor* acceptor;  // null for a client's connection
    const Link* link;          // a client's connection
    std::shared_ptr<ServiceCounters> counters;
    std::string address;
    std::uint64_t clientsSinceStart = 0;
    std::uint64_t handshakes = 0;
    std::uint64_t maxConnections = 1;
    std::shared_ptr<const Budget> budget{};  // the server's, or the client's connection's
};

// Fills `stats`, letting go of what it held; false, with why, when it is
// null or smaller than this version's structs (then it stays as it was).
bool takeStats(const StatsSource& source, pelto_transport_stats_t* stats, std::string& error);
// Lets go of what `stats` holds (pelto_transport_stats_free).
void releaseStats(pelto_transport_stats_t& stats);
// The snapshot in the exposition format; empty for one never taken
// (pelto_transport_stats_text).
std::string statsText(const pelto_transport_stats_t& stats);

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_STATS_H
