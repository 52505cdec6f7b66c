// A snapshot: the counters and what each connection publishes, copied into
// the caller's structs within their sizes; and its text form.
#include "stats.h"

#include <kj/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "connection.h"
#include "diagnostics.h"
#include "runtime.h"

using namespace pelto::transport;

// What a snapshot's pointers point into.
struct pelto_transport_stats_storage {
    // The C strings in the snapshot point into this string and into those of the samples, so
    // neither may change once the pointers have been taken.
    std::string address;
    std::vector<ConnectionSample> samples;
    // Raw bytes rather than a vector of structs, because the distance between elements is the size
    // the caller gave, which may be larger than the struct is here.
    std::vector<unsigned char> connections;  // connection_size bytes each
    std::vector<unsigned char> operations;   // operation_size bytes each
    std::vector<std::uint64_t> latency;      // kLatencyBuckets for each operation
};

namespace pelto::transport {

namespace {

using Stats = pelto_transport_stats_t;
using ConnectionStats = pelto_transport_connection_stats_t;
using OperationStats = pelto_transport_operation_stats_t;

// The bounds of the buckets as the snapshot gives them: the last has none.
constexpr auto kBounds = [] {
    // Computed at compile time. The finite bounds are copied as they are, and the last element
    // gets the largest 64-bit value in place of a bound.
    std::array<std::uint64_t, kLatencyBuckets> bounds{};
    for (std::size_t i = 0; i + 1 < kLatencyBuckets; ++i) bounds[i] = kLatencyBoundsNs[i];
    bounds[kLatencyBuckets - 1] = std::numeric_limits<std::uint64_t>::max();
    return bounds;
}();

// Wall clock time, to be shown as a date; how long a peer has been silent is measured on the
// monotonic clock instead, which setting the date does not move.
std::int64_t millisecondsSinceEpoch() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An element of `size` bytes in the caller's layout: this version's fields,
// then zeros for those it does not know of.
template <class T>
void place(unsigned char* at, std::size_t size, const T& element) {
    // Needs size to be at least sizeof(T), or the subtraction below wraps round; takeStats checks
    // this for all three structs before it places any. With a struct of 40 bytes here and a size
    // of 48, 40 bytes are copied and 8 are zeroed.
    std::memcpy(at, &element, sizeof(T));
    std::memset(at + sizeof(T), 0, size - sizeof(T));
}

// The caller's element as this version knows it: what lies within its size,
// zeros for fields past it.
template <class T>
T read(const void* at, std::size_t size) {
    // The counterpart of place(), but either side may be the larger: of a 48-byte element a
    // 40-byte struct takes the first 40 bytes, and from a 32-byte one it takes 32 and leaves its
    // last 8 at zero.
    T element{};
    std::memcpy(&element, at, std::min(size, sizeof(T)));
    return element;
}

// Copies the numbers but borrows the strings: the result is good only while the sample stays where
// it is, unchanged.
ConnectionStats connectionStats(const ConnectionSample& sample) {
    ConnectionStats c{};
    c.name = sample.name.c_str();
    c.peer_address = sample.peerAddress.c_str();
    c.peer_identity = sample.peerIdentity.c_str();
    c.peer_uid = sample.peerUid;
    c.peer_pid = sample.peerPid;
    c.connected_at_ms = sample.connectedAtMs;
    c.client = sample.client ? 1 : 0;
    c.calls = sample.calls;
    c.calls_in_progress = sample.inProgress;
    c.calls_waiting = sample.waiting;
    c.calls_to_peer = sample.callsToPeer;
    c.workers_held = sample.workersHeld;
    c.worker_share = sample.workerShare;
    c.bytes_unread_by_peer = sample.unreadByPeer;
    c.bytes_received_unread = sample.receivedUnread;
    c.bytes_held = sample.held;
    c.calls_refused = sample.refusedByBound;
    c.calls_refused_for_arguments = sample.refusedForArguments;
    c.heartbeats_missed = sample.heartbeatsMissed;
    c.silent_ms = sample.silenceNs / 1000000;
    return c;
}

}  // namespace

// Builds the new snapshot beside the old one and touches the caller's struct only at the very end.
// When it returns false, the struct and its earlier snapshot are as they were and error says why.
bool takeStats(const StatsSource& source, Stats* stats, std::string& error) {
    if (stats == nullptr) {
        error = "no stats struct was given";
        return false;
    }
    // The sizes are input and must be set before the call. Larger ones are accepted, and the bytes
    // past the fields known here come out as zeros.
    if (stats->size < sizeof(Stats) || stats->connection_size < sizeof(ConnectionStats) ||
        stats->operation_size < sizeof(OperationStats)) {
        error = "the stats structs' sizes (" + std::to_string(stats->size) + ", " +
                std::to_string(stats->connection_size) + ", " + std::to_string(stats->operation_size) +
                ") are smaller than this version's (pelto_transport_stats_init sets them)";
        return false;
    }
    // Owned here until the release below, so an exception on the way frees it and leaves the
    // caller's previous snapshot whole.
    auto storage = std::make_unique<pelto_transport_stats_storage>();
    storage->address = source.address;
    const ServiceCounters& counters = *source.counters;
    // The heartbeats of ended silences before the connections' silences
    // (ConnectionCounters::silenceEnded).
    const std::uint64_t missedInEnded = counters.heartbeatsMissed.load(std::memory_order_acquire);
    // One reading for all samples, so that their silences are measured to the same moment.
    const kj::TimePoint now = kj::systemPreciseMonotonicClock().now();
    // A source with a server takes the connections that came through it; one without takes the
    // connection whose link it holds.
    source.runtime.forEachConnection([&](const Connection& connection) {
        const bool ours =
            source.server != nullptr ? connection.server() == source.server : connection.link().get() == source.link;
        // All samples are gathered before the first pointer into them is taken: a growing vector
        // moves its elements, and the strings in them with it.
        if (ours) storage->samples.push_back(connection.sample(now));
    });

    // The three sizes are carried over from the caller, because readers of the snapshot step
    // through its arrays by them and the whole struct is overwritten at the end.
    Stats full{};
    full.size = stats->size;
    full.connection_size = stats->connection_size;
    full.operation_size = stats->operation_size;
    full.server = source.server != nullptr ? 1 : 0;
    full.address = storage->address.c_str();
    full.taken_at_ms = millisecondsSinceEpoch();
    full.clients_since_start = source.clientsSinceStart;
    full.handshakes = source.handshakes;
    // Relaxed loads: each counter is right by itself, but calls that end while the snapshot is
    // taken may show in one counter and not yet in another.
    full.connections_refused = counters.connectionsRefused.load(std::memory_order_relaxed);
    full.max_connections = source.maxConnections;
    full.worker_threads = source.runtime.workers.limit();
    full.workers = source.runtime.workers.threads();
    full.budget_limit_bytes = source.budget->limit();
    full.budget_used_bytes = source.budget->used();
    std::uint64_t missedNow = 0;
    // Sized once, before the loop, so the address handed out below stays good. With 3 samples and
    // a connection_size of 200 this is 600 bytes, and the third element starts at byte 400.
    storage->connections.resize(storage->samples.size() * stats->connection_size);
    for (std::size_t i = 0; i < storage->samples.size(); ++i) {
        const ConnectionSample& sample = storage->samples[i];
        full.clients += sample.client ? 1 : 0;
        full.calls_in_progress += sample.inProgress;
        full.calls_waiting += sample.waiting;
        full.calls_to_peers += sample.callsToPeer;
        full.workers_held += sample.workersHeld;
        full.bytes_unread_by_peers += sample.unreadByPeer;
        full.bytes_received_unread += sample.receivedUnread;
        // Only the silence still going on is added here; those that have ended are in
        // missedInEnded already, and the sum of the two is what the snapshot is given.
        missedNow += sample.heartbeatsMissedNow;
        place(&storage->connections[i * stats->connection_size], stats->connection_size, connectionStats(sample));
    }
    full.calls_refused = counters.refusedByBound.load(std::memory_order_relaxed);
    full.calls_refused_for_arguments = counters.refusedForArguments.load(std::memory_order_relaxed);
    full.heartbeats_missed = shownAtLeast(source.counters->heartbeatsMissedShown, missedInEnded + missedNow);
    full.connection_count = storage->samples.size();
    full.connections = reinterpret_cast<const ConnectionStats*>(storage->connections.data());

    // One row of buckets for each operation, in a single block sized up front because each
    // operation keeps a pointer into it. With 20 buckets, the row of operation 2 would start at
    // element 40.
    storage->latency.resize(kOperations * kLatencyBuckets);
    storage->operations.resize(kOperations * stats->operation_size);
    for (std::size_t number = 0; number < kOperations; ++number) {
        const OperationCounters& operation = counters.operations[number];
        OperationStats o{};
        o.object_type = operationName(number).objectType;
        o.operation = operationName(number).operation;
        std::uint64_t* const latency = &storage->latency[number * kLatencyBuckets];
        for (std::size_t bucket = 0; bucket < kLatencyBuckets; ++bucket) {
            latency[bucket] = operation.latency[bucket].load(std::memory_order_relaxed);
            // The number of calls is the sum of the bucket values just copied, not a counter of
            // its own, so it agrees with the histogram even while calls go on: buckets of 3, 5 and
            // 2 give 10 calls.
            o.calls += latency[bucket];
        }
        o.latency = latency;
        o.latency_sum_ns = operation.latencySumNs.load(std::memory_order_relaxed);
        o.refused = operation.refused.load(std::memory_order_relaxed);
        o.failed = operation.failed.load(std::memory_order_relaxed);
        full.calls += o.calls;
        place(&storage->operations[number * stats->operation_size], stats->operation_size, o);
    }
    // Operations never called are listed too, so an element's index is the operation's number; the
    // text form leaves the idle ones out.
    full.operation_count = kOperations;
    full.operations = reinterpret_cast<const OperationStats*>(storage->operations.data());
    full.latency_bucket_count = kLatencyBuckets;
    // Points to a constant of the program, not into the storage, so freeing a snapshot does not
    // touch it.
    full.latency_bounds_ns = kBounds.data();

    // The field must be null or come from an earlier takeStats, so a struct has to be initialised
    // before its first use. Pointers read from the previous snapshot end here.
    delete stats->storage;             // the snapshot before
    full.storage = storage.release();  // the caller's from here
    // Replaces the struct in one go, the caller's fields past this version's included, which
    // become zero.
    place(reinterpret_cast<unsigned char*>(stats), stats->size, full);
    return true;
}

}  // namespace pelto::transport

void pelto_transport_stats_free(pelto_transport_stats_t* stats) {
    if (stats == nullptr) return;
    // Ends the strings and arrays the snapshot pointed to. The pointer is cleared below, so
    // freeing the same struct twice does no harm: the second delete gets null.
    delete stats->storage;
    // What is declared before storage keeps its value; storage and everything after it is zeroed.
    const std::size_t from = offsetof(pelto_transport_stats_t, storage);
    // The max makes sure the pointer itself is cleared even if size is zero or too small. With
    // storage at offset 24, 8-byte pointers and a size of 0, it gives 32, so 8 bytes are cleared.
    std::memset(reinterpret_cast<unsigned char*>(stats) + from, 0, std::max(stats->size, sizeof(void*) + from) - from);
}

// ---- the text form ----------------------------------------------------------------

namespace {

// Decimal seconds of `ns`, exactly: "0.000025", "1700000000.123".
std::string seconds(std::uint64_t ns) {
    char fraction[16];
    // Nine digits with leading zeros, so each keeps its place: 25000 ns gives 000025000, which the
    // trimming below makes 000025.
    std::snprintf(fraction, sizeof(fraction), "%09llu", static_cast<unsigned long long>(ns % 1000000000));
    std::string text = std::to_string(ns / 1000000000);
    std::string digits(fraction);
    // If all digits are zeros, the search returns npos, and npos + 1 is 0: everything is erased
    // and no point is written, so 2000000000 ns is just 2.
    digits.erase(digits.find_last_not_of('0') + 1);
    if (!digits.empty()) text += "." + digits;
    return text;
}

// Backslash, double quote and newline are the characters the Prometheus text format wants escaped
// in a label value; a raw one would end the value or the line early. Other bytes pass through as
// they are.
std::string escapedLabel(const std::string& value) {
    std::string escaped;
    for (const char c : value) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '"') {
            escaped += "\\\"";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

using Labels = std::vector<std::pair<const char*, std::string>>;

// One exposition: each metric once, its HELP and TYPE lines before its
// samples, each sample with the snapshot's own labels first.
class Exposition {
public:
    explicit Exposition(Labels common) {
        // Escaped once here and kept with a comma after each label, so that a sample can append
        // its own labels directly.
        for (const auto& [name, value] : common) common_ += std::string(name) + "=\"" + escapedLabel(value) + "\",";
    }

    // A metric whose samples follow; `help` has no backslash or newline.
    void metric(const char* name, const char* type, const char* help) {
        // Text is only appended, so the caller keeps the order: metric() once for a name, then all
        // samples of that name before the next metric().
        text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    void sample(const std::string& name, const Labels& labels, const std::string& value) {
        std::string all = common_;
        for (const auto& [label, text] : labels) all += std::string(label) + "=\"" + escapedLabel(text) + "\",";
        // Drops the comma after the last label. There has to be at least one label, in common_ or
        // in the sample's own; text() passes two common ones.
        all.pop_back();
        text_ += name + "{" + all + "} " + value + "\n";
    }
    void sample(const std::string& name, const Labels& labels, std::uint64_t value) {
        sample(name, labels, std::to_string(value));
    }

    const std::string& text() const { return text_; }

private:
    std::string common_;
    std::string text_;
};

// The structs are copies, but the strings and latency rows they point to still belong to the
// caller's snapshot, which must not be freed or taken anew while this is in use.
struct Snapshot {
    pelto_transport_stats_t stats;
    std::vector<pelto_transport_connection_stats_t> connections;
    std::vector<pelto_transport_operation_stats_t> operations;
};

// The caller's snapshot as this version reads it, within the sizes it gives.
Snapshot readSnapshot(const pelto_transport_stats_t& given) {
    // Fields past the caller's size read as zero, so an array such a struct does not know of has a
    // null pointer and a count of 0 and is skipped below.
    Snapshot snapshot{read<pelto_transport_stats_t>(&given, given.size), {}, {}};
    const pelto_transport_stats_t& stats = snapshot.stats;
    const auto* const connections = reinterpret_cast<const unsigned char*>(stats.connections);
    for (std::size_t i = 0; connections != nullptr && i < stats.connection_count; ++i) {
        // Steps by the size recorded in the snapshot, not by sizeof, since the elements were laid
        // out with that distance.
        snapshot.connections.push_back(
            read<pelto_transport_connection_stats_t>(connections + i * stats.connection_size, stats.connection_size));
    }
    const auto* const operations = reinterpret_cast<const unsigned char*>(stats.operations);
    for (std::size_t i = 0; operations != nullptr && i < stats.operation_count; ++i) {
        snapshot.operations.push_back(
            read<pelto_transport_operation_stats_t>(operations + i * stats.operation_size, stats.operation_size));
    }
    return snapshot;
}

std::string text(const Snapshot& snapshot) {
    const pelto_transport_stats_t& s = snapshot.stats;
    const bool server = s.server != 0;
    // These two labels go on every sample. A null string becomes an empty label here and below,
    // because a std::string cannot be made from null.
    Exposition out({{"side", server ? "server" : "client"}, {"address", s.address != nullptr ? s.address : ""}});
    // For metrics with a single sample, which has no labels beyond the common ones.
    const auto total = [&](const char* name, const char* type, const char* help, std::uint64_t value) {
        out.metric(name, type, help);
        out.sample(name, {}, value);
    };
    total("pelto_transport_connections", "gauge", "Connections open now.", snapshot.connections.size());
    total("pelto_transport_clients", "gauge", "Open connections whose peer has asked for the bootstrap (clients).",
          s.clients);
    // A client's text leaves these metrics out altogether rather than showing them as 0.
    if (server) {
        total("pelto_transport_clients_total", "counter", "Clients that have come since the server started.",
              s.clients_since_start);
        total("pelto_transport_handshakes", "gauge", "TLS handshakes in progress, not yet connections.", s.handshakes);
        total("pelto_transport_connections_refused_total", "counter",
              "Connections closed as they came: past max_connections, of a user not allowed, or whose TLS "
              "handshake failed or did not end in time.",
              s.connections_refused);
    }
    total("pelto_transport_max_connections", "gauge", "The most connections there may be open (max_connections).",
          s.max_connections);
    total("pelto_transport_calls_in_progress", "gauge",
          "Calls of the peers in progress here: running, waiting for a worker, nested, pings and settles.",
          s.calls_in_progress);
    total("pelto_transport_calls_waiting", "gauge", "Calls of the peers waiting for a worker.", s.calls_waiting);
    total("pelto_transport_calls_to_peers", "gauge", "Calls of this process on the peers, waiting for their answer.",
          s.calls_to_peers);
    total("pelto_transport_workers_held", "gauge", "Workers running the peers' calls, or waiting in them.",
          s.workers_held);
    total("pelto_transport_worker_threads", "gauge", "The most workers the process runs (worker_threads).",
          s.worker_threads);
    total("pelto_transport_workers", "gauge", "Worker threads the process runs now.", s.workers);
    total("pelto_transport_unread_by_peers_bytes", "gauge",
          "Bytes written to the peers and not yet taken by their sockets.", s.bytes_unread_by_peers);
    total("pelto_transport_received_unread_bytes", "gauge", "Bytes the peers sent that are not read yet.",
          s.bytes_received_unread);
    total("pelto_transport_budget_used_bytes", "gauge",
          "What the connections hold together: messages, parameters, answers and bytes unread by the peers.",
          s.budget_used_bytes);
    total("pelto_transport_budget_limit_bytes", "gauge",
          "The most the connections may hold together (max_bytes_total).", s.budget_limit_bytes);
    total("pelto_transport_calls_total", "counter", "Calls of operations run since the start.", s.calls);
    // Two samples under one name, told apart by their reason, so total() does not fit.
    out.metric("pelto_transport_calls_refused_total", "counter",
               "Calls refused since the start: by a bound, or for an argument the flat interface does not allow.");
    out.sample("pelto_transport_calls_refused_total", {{"reason", "bound"}}, s.calls_refused);
    out.sample("pelto_transport_calls_refused_total", {{"reason", "arguments"}}, s.calls_refused_for_arguments);
    total("pelto_transport_heartbeats_missed_total", "counter",
          "Heartbeat intervals the peers were silent for past the two within which a live peer is heard from.",
          s.heartbeats_missed);

    // Each connection's metrics, labelled with its name.
    const auto each = [&](const char* name, const char* type, const char* help, auto&& value) {
        // Without connections the metric is left out, HELP and TYPE lines included. Otherwise the
        // loop runs over the connections inside one metric, not the other way round, because the
        // format wants all lines of a metric together.
        if (snapshot.connections.empty()) return;
        out.metric(name, type, help);
        for (const pelto_transport_connection_stats_t& c : snapshot.connections) {
            out.sample(name, {{"connection", c.name != nullptr ? c.name : ""}}, value(c));
        }
    };
    using Connection = pelto_transport_connection_stats_t;
    if (!snapshot.connections.empty()) {
        // The value is a constant 1 and the labels carry the information. The other connection
        // metrics have only the name, by which they can be joined with this one.
        out.metric("pelto_transport_connection_info", "gauge",
                   "A connection's peer: its address (tcp: and tls:), the subject of its certificate (tls:), its "
                   "user and process (unix:).");
        for (const Connection& c : snapshot.connections) {
            // A negative uid or pid gives an empty label, while 0, which is root's uid, is written
            // out.
            out.sample("pelto_transport_connection_info",
                       {{"connection", c.name != nullptr ? c.name : ""},
                        {"peer_address", c.peer_address != nullptr ? c.peer_address : ""},
                        {"peer_identity", c.peer_identity != nullptr ? c.peer_identity : ""},
                        {"peer_uid", c.peer_uid >= 0 ? std::to_string(c.peer_uid) : ""},
                        {"peer_pid", c.peer_pid >= 0 ? std::to_string(c.peer_pid) : ""}},
                       1);
        }
    }
    each("pelto_transport_connection_start_time_seconds", "gauge", "When the connection came, since the Unix epoch.",
         [](const Connection& c) {
             // A time before the epoch is raised to 0, as the cast would turn it into a huge
             // number. Milliseconds become nanoseconds for seconds(): 1700000000123 gives
             // 1700000000.123.
             return seconds(static_cast<std::uint64_t>(std::max<std::int64_t>(0, c.connected_at_ms)) * 1000000);
         });
    each("pelto_transport_connection_client", "gauge", "1 once the peer has asked for the bootstrap (a client).",
         [](const Connection& c) { return std::to_string(c.client); });
    each("pelto_transport_connection_calls_total", "counter", "The peer's calls of operations run since it came.",
         [](const Connection& c) { return std::to_string(c.calls); });
    each("pelto_transport_connection_calls_in_progress", "gauge",
         "The peer's calls in progress here, as max_calls_per_connection counts them.",
         [](const Connection& c) { return std::to_string(c.calls_in_progress); });
    each("pelto_transport_connection_calls_waiting", "gauge", "The peer's calls waiting for a worker.",
         [](const Connection& c) { return std::to_string(c.calls_waiting); });
    each("pelto_transport_connection_calls_to_peer", "gauge", "Calls of this process on the peer, unanswered.",
         [](const Connection& c) { return std::to_string(c.calls_to_peer); });
    each("pelto_transport_connection_workers_held", "gauge", "Workers running the peer's calls, or waiting in them.",
         [](const Connection& c) { return std::to_string(c.workers_held); });
    each("pelto_transport_connection_worker_share", "gauge", "The most workers the connection may hold.",
         [](const Connection& c) { return std::to_string(c.worker_share); });
    each("pelto_transport_connection_unread_by_peer_bytes", "gauge",
         "Bytes written to the peer and not yet taken by its socket.",
         [](const Connection& c) { return std::to_string(c.bytes_unread_by_peer); });
    each("pelto_transport_connection_received_unread_bytes", "gauge", "Bytes the peer sent that are not read yet.",
         [](const Connection& c) { return std::to_string(c.bytes_received_unread); });
    each("pelto_transport_connection_held_bytes", "gauge",
         "What max_bytes_per_connection bounds: the parameters of the peer's calls in progress, and the bytes "
         "unread by it.",
         [](const Connection& c) { return std::to_string(c.bytes_held); });
    // Written out rather than through each(), which gives one sample for a connection where this
    // needs two.
    if (!snapshot.connections.empty()) {
        out.metric("pelto_transport_connection_calls_refused_total", "counter",
                   "The peer's calls refused since it came: by a bound, or for an argument.");
        for (const Connection& c : snapshot.connections) {
            const std::string name = c.name != nullptr ? c.name : "";
            out.sample("pelto_transport_connection_calls_refused_total", {{"connection", name}, {"reason", "bound"}},
                       c.calls_refused);
            out.sample("pelto_transport_connection_calls_refused_total",
                       {{"connection", name}, {"reason", "arguments"}}, c.calls_refused_for_arguments);
        }
    }
    each("pelto_transport_connection_heartbeats_missed_total", "counter",
         "Heartbeat intervals the peer was silent for past the two within which a live peer is heard from.",
         [](const Connection& c) { return std::to_string(c.heartbeats_missed); });
    // Milliseconds are scaled to the nanoseconds seconds() takes: 2500 gives 2.5.
    each("pelto_transport_connection_silence_seconds", "gauge", "Since the peer was last heard from.",
         [](const Connection& c) { return seconds(c.silent_ms * 1000000); });

    // The operations called or refused, labelled with their names.
    std::vector<const pelto_transport_operation_stats_t*> active;
    for (const pelto_transport_operation_stats_t& o : snapshot.operations) {
        // An operation that was only refused counts as active too, with a histogram of zeros. The
        // pointers hold because snapshot.operations does not change any more.
        if (o.calls > 0 || o.refused > 0) active.push_back(&o);
    }
    const auto named = [](const pelto_transport_operation_stats_t& o) {
        return Labels{{"object_type", o.object_type != nullptr ? o.object_type : ""},
                      {"operation", o.operation != nullptr ? o.operation : ""}};
    };
    if (!active.empty()) {
        out.metric("pelto_transport_operation_refused_total", "counter",
                   "Calls of the operation refused, by a bound or for an argument.");
        // One pass over the active operations for each metric, again to keep a metric's lines
        // together.
        for (const auto* o : active) out.sample("pelto_transport_operation_refused_total", named(*o), o->refused);
        out.metric("pelto_transport_operation_failed_total", "counter", "Calls of the operation run that threw.");
        for (const auto* o : active) out.sample("pelto_transport_operation_failed_total", named(*o), o->failed);
        out.metric("pelto_transport_operation_latency_seconds", "histogram",
                   "Calls of the operation run, by their time from admission to the end of the operation.");
        for (const auto* o : active) {
            std::uint64_t cumulative = 0;
            for (std::size_t bucket = 0; o->latency != nullptr && bucket < s.latency_bucket_count; ++bucket) {
                // The snapshot holds the calls of each bucket by itself, while a Prometheus
                // histogram wants those up to the bound: 3, 5 and 2 become 3, 8 and 10. The last
                // value equals the count written below, since takeStats adds up the same buckets.
                cumulative += o->latency[bucket];
                const bool last = bucket + 1 == s.latency_bucket_count;
                Labels labels = named(*o);
                // The last bucket has no bound, so it is written as +Inf and its placeholder in
                // the bounds is not read. A bound of 25000 ns becomes 0.000025.
                labels.emplace_back("le", last ? std::string("+Inf") : seconds(s.latency_bounds_ns[bucket]));
                out.sample("pelto_transport_operation_latency_seconds_bucket", labels, cumulative);
            }
            out.sample("pelto_transport_operation_latency_seconds_sum", named(*o), seconds(o->latency_sum_ns));
            out.sample("pelto_transport_operation_latency_seconds_count", named(*o), o->calls);
        }
    }
    return out.text();
}

}  // namespace

// Returns the length of the whole text without its terminating null, even when the buffer is too
// small, so a caller can ask with no buffer first and then pass one byte more than the result. The
// try block around the body keeps exceptions from reaching a C caller.
size_t pelto_transport_stats_text(const pelto_transport_stats_t* stats, char* buffer, size_t capacity) try {
    std::string whole;
    // A struct with no storage, never filled or already freed, gives an empty text and 0.
    if (stats != nullptr && stats->storage != nullptr) whole = text(readSnapshot(*stats));
    if (buffer != nullptr && capacity > 0) {
        // One byte is kept for the null: of 1000 characters, a capacity of 100 takes 99, and 1000
        // is still returned.
        const std::size_t written = std::min(whole.size(), capacity - 1);
        std::memcpy(buffer, whole.data(), written);
        buffer[written] = '\0';
    }
    return whole.size();
} catch (...) {
    PELTO_TRANSPORT_REPORT(kMisuse, "pelto_transport_stats_text failed: %s",
                           describe(std::current_exception()).c_str());
    // A failure looks like an empty text to the caller, and the buffer is a valid string again
    // even if part of it had been written; the cause is only in the report.
    if (buffer != nullptr && capacity > 0) buffer[0] = '\0';
    return 0;
}
