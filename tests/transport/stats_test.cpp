// What a snapshot of a server or a client's connection shows: each peer and
// what it holds, what was refused, each operation's calls and latencies,
// heartbeats missed, in the caller's sizes of the structs, taken from any
// thread while the calls go on (an operation's own included); and its text
// form, read by the rules of the exposition format.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pelto/transport.h>
#include <quar/sds_testing.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "exposition.h"
#include "process.h"
#include "raw_peer.h"
#include "recorder.h"
#include "serving.h"

namespace transport_test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// A snapshot that frees itself.
class Snapshot {
public:
    Snapshot() { pelto_transport_stats_init(&stats); }
    ~Snapshot() { pelto_transport_stats_free(&stats); }
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    bool of(pelto_transport_server_t* server) { return pelto_transport_server_stats(server, &stats) == 1; }
    bool of(pelto_transport_client_t* client) { return pelto_transport_client_stats(client, &stats) == 1; }

    std::vector<pelto_transport_connection_stats_t> connections() const {
        return {stats.connections, stats.connections + stats.connection_count};
    }
    const pelto_transport_operation_stats_t& operation(const std::string& type, const std::string& name) const {
        for (std::size_t i = 0; i < stats.operation_count; ++i) {
            const pelto_transport_operation_stats_t& operation = stats.operations[i];
            if (operation.object_type == type && operation.operation == name) return operation;
        }
        ADD_FAILURE() << "no operation " << type << "." << name;
        return stats.operations[0];
    }
    std::string text() const {
        std::string text(pelto_transport_stats_text(&stats, nullptr, 0), '\0');
        pelto_transport_stats_text(&stats, text.data(), text.size() + 1);
        return text;
    }

    pelto_transport_stats_t stats;
};

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The server an operation takes its snapshot of, and what it saw.
std::atomic<pelto_transport_server_t*> snapshotted{nullptr};
std::atomic<long> inProgressSeen{-1};
std::atomic<long> workersSeen{-1};

// get_firmware_version takes a snapshot of the server it runs in;
// add_status_listener tells the listener connected(); the rest as the
// serving script does.
struct SnapshotScript {
    template <class Op, class... Arguments>
    static typename Op::Result::Flat respond(typename Op::Handle* self, Arguments... arguments) {
        if constexpr (std::is_same_v<Op, operation::transfer__get_firmware_version>) {
            Snapshot inside;
            if (inside.of(snapshotted.load())) {
                inProgressSeen = static_cast<long>(inside.stats.calls_in_progress);
                workersSeen = static_cast<long>(inside.stats.workers_held);
            }
            return pelto_string__construct("firmware");
        } else if constexpr (std::is_same_v<Op, operation::transfer__add_status_listener>) {
            pelto_status_client_t* const listener = std::get<1>(std::make_tuple(arguments...));
            if (listener != nullptr) pelto_status_client_connected(listener);
            return;
        } else {
            return ServingScript::respond<Op>(self, arguments...);
        }
    }
};

// This process serving the snapshot script at a path of its own.
class Served {
public:
    explicit Served(const pelto_transport_options_t* options = nullptr, const std::string& name = "board")
        : path(folder.path(name)) {
        auto* const transfer = makeRecorder<pelto_transfer_t, SnapshotScript>();
        server = pelto_transport_serve_with_options(("unix:" + path).c_str(), transfer, options);
        pelto_transfer__remove_ref(transfer);
        snapshotted = server;
    }
    ~Served() {
        snapshotted = nullptr;
        pelto_transport_server_stop(server);
        FlatJournal::instance().take();
    }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

    TemporaryFolder folder;
    const std::string path;
    pelto_transport_server_t* server = nullptr;
};

// A client of the transport in this process, with the transfer object.
struct Client {
    explicit Client(const std::string& path) : client(pelto_transport_connect(("unix:" + path).c_str(), 5000)) {
        if (client != nullptr) transfer = pelto_transport_client_transfer(client);
    }
    ~Client() {
        pelto_transfer__remove_ref(transfer);
        pelto_transport_disconnect(client);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    pelto_transport_client_t* client;
    pelto_transfer_t* transfer = nullptr;
};

// A peer's calls held at a gate beside another peer's ordinary calls, and a
// thread taking snapshots all the while: the held peer's connection shows
// its calls in progress within its bound, its share of the workers taken and
// the rest of its calls waiting for one, and those past the bound refused;
// the other shows its calls and the argument refused; the operations their
// calls and refusals; and an operation's own snapshot shows itself running.
TEST(Stats, AServersSnapshotShowsEachPeerWhatItHoldsAndWhatWasRefused) {
    Gate gate;
    const pelto_transport_options_t options = optionsWith([](pelto_transport_options_t& o) {
        o.worker_threads = 8;
        o.max_workers_per_connection = 2;
        o.max_calls_per_connection = 8;
    });
    Served served(&options);
    ASSERT_NE(served.server, nullptr);
    const std::int64_t before = nowMs();
    Client ordinary(served.path);
    ASSERT_NE(ordinary.client, nullptr);
    for (int i = 0; i < 3; ++i) pelto_string__destruct(pelto_transfer_get_firmware_version(ordinary.transfer));
    EXPECT_GE(inProgressSeen, 1) << "the operation that took the snapshot is in progress";
    EXPECT_GE(workersSeen, 1);
    pelto__int_t number = 0;
    pelto_session_t* const session = pelto_transfer_open_session(ordinary.transfer, nullptr, nullptr, 0, &number);
    quar::sds::testing::startCapture();
    EXPECT_EQ(pelto_session_create_bitmap(session, nullptr), nullptr);  // a null value: refused
    quar::sds::testing::stopCapture();

    std::atomic<bool> watching{true};
    std::atomic<long> taken{0};
    std::thread watcher([&] {
        Snapshot snapshot;
        while (watching) taken += snapshot.of(served.server) ? 1 : 0;
    });
    quar::sds::testing::startCapture();  // the report of the refusals
    {
        RawPeer peer(served.path);
        auto transfer = peer.transfer();
        Outcomes outcomes;
        auto calls = outcomes.driverVersionCalls(transfer, 200);
        ASSERT_TRUE(peer.pollUntil([&] { return outcomes.overloaded == 192 && gate.entered() == 2; }));

        // What the refusals leave (the peer's last messages, read and let go
        // of a turn later) may still be held as the first snapshot is taken:
        // taken again until the budget holds what the connections hold.
        Snapshot snapshot;
        const auto heldByConnections = [&] {
            std::uint64_t held = 0;
            for (const auto& connection : snapshot.connections()) held += connection.bytes_held;
            return held;
        };
        ASSERT_TRUE(peer.pollUntil(
            [&] { return snapshot.of(served.server) && snapshot.stats.budget_used_bytes == heldByConnections(); }));
        const pelto_transport_stats_t& s = snapshot.stats;
        ASSERT_EQ(s.connection_count, 2U);
        const auto connections = snapshot.connections();
        const auto held =
            std::find_if(connections.begin(), connections.end(), [](const auto& c) { return c.calls_in_progress > 0; });
        const auto other = std::find_if(connections.begin(), connections.end(),
                                        [](const auto& c) { return c.calls_in_progress == 0; });
        ASSERT_NE(held, connections.end());
        ASSERT_NE(other, connections.end());
        EXPECT_EQ(held->calls_in_progress, 8U);
        EXPECT_EQ(held->workers_held, 2U);
        EXPECT_EQ(held->worker_share, 2U);
        EXPECT_EQ(held->calls_waiting, 6U);
        EXPECT_EQ(held->calls_refused, 192U);
        EXPECT_EQ(held->calls_refused_for_arguments, 0U);
        EXPECT_EQ(held->calls, 0U);
        EXPECT_GT(held->bytes_held, 0U) << "the parameters of its calls in progress";
        EXPECT_EQ(held->client, 1);
        EXPECT_EQ(held->peer_uid, static_cast<std::int64_t>(::getuid()));
        EXPECT_EQ(held->peer_pid, static_cast<std::int64_t>(::getpid()));
        EXPECT_STREQ(held->peer_address, "");
        EXPECT_STREQ(held->peer_identity, "");
        EXPECT_THAT(held->name, HasSubstr("of unix:" + served.path));
        EXPECT_GE(held->connected_at_ms, before);
        EXPECT_LE(held->connected_at_ms, nowMs());
        EXPECT_EQ(other->calls, 4U) << "three getFirmwareVersion and openSession";
        EXPECT_EQ(other->calls_refused_for_arguments, 1U);
        EXPECT_EQ(other->calls_refused, 0U);
        EXPECT_EQ(other->workers_held, 0U);

        EXPECT_EQ(s.server, 1);
        EXPECT_STREQ(s.address, ("unix:" + served.path).c_str());
        EXPECT_EQ(s.clients, 2U);
        EXPECT_EQ(s.clients_since_start, 2U);
        EXPECT_EQ(s.calls_in_progress, 8U);
        EXPECT_EQ(s.workers_held, 2U);
        EXPECT_EQ(s.calls_waiting, 6U);
        EXPECT_EQ(s.calls_refused, 192U);
        EXPECT_EQ(s.calls_refused_for_arguments, 1U);
        EXPECT_EQ(s.budget_used_bytes, held->bytes_held + other->bytes_held);
        EXPECT_EQ(s.budget_limit_bytes, static_cast<std::uint64_t>(options.max_bytes_total));
        EXPECT_GE(s.worker_threads, 8U);
        EXPECT_EQ(snapshot.operation("transfer", "get_driver_version").refused, 192U);
        EXPECT_EQ(snapshot.operation("transfer", "get_driver_version").calls, 0U);
        EXPECT_EQ(snapshot.operation("session", "create_bitmap").refused, 1U);
        const pelto_transport_operation_stats_t& firmware = snapshot.operation("transfer", "get_firmware_version");
        EXPECT_EQ(firmware.calls, 3U);
        EXPECT_EQ(firmware.failed, 0U);
        EXPECT_GT(firmware.latency_sum_ns, 0U);
        std::uint64_t bucketed = 0;
        for (std::size_t i = 0; i < s.latency_bucket_count; ++i) bucketed += firmware.latency[i];
        EXPECT_EQ(bucketed, 3U);
        EXPECT_EQ(s.latency_bounds_ns[s.latency_bucket_count - 1], UINT64_MAX);
        EXPECT_EQ(s.calls, 4U);

        gate.open();
        EXPECT_TRUE(peer.pollUntil([&] { return outcomes.total() == 200; }));
        EXPECT_EQ(outcomes.ok, 8);
    }
    pelto_session__remove_ref(session);
    ASSERT_TRUE(eventually([&] {
        Snapshot after;
        return after.of(served.server) && after.stats.connection_count == 1 &&
               after.operation("transfer", "get_driver_version").calls == 8;
    }));
    EXPECT_THAT(messagesOf(quar::sds::testing::stopCapture()), Contains(HasSubstr("refusing calls")));
    watching = false;
    watcher.join();
    EXPECT_GT(taken, 0);
}

// A client's snapshot shows its one connection, to the server, and the
// callbacks it served; once the connection is lost, no connection and what
// it counted before.
TEST(Stats, AClientsSnapshotShowsItsConnectionAndTheCallbacksItServed) {
    auto served = std::make_unique<Served>();
    ASSERT_NE(served->server, nullptr);
    Client client(served->path);
    ASSERT_NE(client.client, nullptr);
    auto* const listener = makeRecorder<pelto_status_client_t>();
    pelto_transfer_add_status_listener(client.transfer, nullptr, listener);
    pelto_status_client__remove_ref(listener);
    {
        Snapshot snapshot;
        ASSERT_TRUE(snapshot.of(client.client));
        EXPECT_EQ(snapshot.stats.server, 0);
        ASSERT_EQ(snapshot.stats.connection_count, 1U);
        const pelto_transport_connection_stats_t& connection = snapshot.stats.connections[0];
        EXPECT_STREQ(connection.name, ("unix:" + served->path).c_str());
        EXPECT_EQ(connection.peer_uid, static_cast<std::int64_t>(::getuid()));
        EXPECT_EQ(connection.calls, 1U) << "connected(), called back";
        EXPECT_EQ(snapshot.operation("status_client", "connected").calls, 1U);
        EXPECT_EQ(snapshot.stats.budget_limit_bytes, 256U << 20) << "a client's connection's own budget, by default";
    }
    quar::sds::testing::startCapture();  // the loss
    served.reset();
    ASSERT_TRUE(eventually([&] { return pelto_transport_client_is_connected(client.client) == 0; }));
    quar::sds::testing::stopCapture();
    // The connection leaves the runtime's list a turn after it is lost.
    Snapshot lost;
    EXPECT_TRUE(eventually([&] { return lost.of(client.client) && lost.stats.connection_count == 0; }));
    EXPECT_EQ(lost.operation("status_client", "connected").calls, 1U);
}

// A peer that says nothing, not even to a ping: its silence shows as it goes
// on, one heartbeat missed for each interval past the first two, and the
// heartbeats it missed stay counted once it is lost. The count never goes
// down.
TEST(Stats, APeerThatFallsSilentMissesAHeartbeatEachIntervalPastTwo) {
    const pelto_transport_options_t options = optionsWith([](pelto_transport_options_t& o) {
        o.heartbeat_interval_ms = 50;
        o.liveness_timeout_ms = 1000;
    });
    Served served(&options);
    ASSERT_NE(served.server, nullptr);
    quar::sds::testing::startCapture();  // the loss
    RawPeer silent(served.path);
    silent.transfer().whenResolved().wait(silent.waitScope());  // a client; its loop runs no more
    std::uint64_t shown = 0;
    bool dipped = false;
    const auto missed = [&] {
        Snapshot snapshot;
        if (!snapshot.of(served.server)) return std::uint64_t{0};
        dipped = dipped || snapshot.stats.heartbeats_missed < shown;
        shown = snapshot.stats.heartbeats_missed;
        return shown;
    };
    ASSERT_TRUE(eventually([&] {
        Snapshot snapshot;
        if (!snapshot.of(served.server) || snapshot.stats.connection_count != 1) return false;
        const pelto_transport_connection_stats_t& connection = snapshot.stats.connections[0];
        return connection.heartbeats_missed >= 4 && connection.silent_ms >= 300;
    }));
    ASSERT_TRUE(eventually([&] { return missed() > 0 && pelto_transport_server_clients(served.server) == 0; }));
    // Lost at 1 s of silence: 20 intervals, the first two missed none.
    EXPECT_GE(missed(), 18U);
    EXPECT_LE(missed(), 21U);
    EXPECT_FALSE(dipped);
    EXPECT_THAT(messagesOf(quar::sds::testing::stopCapture()), Contains(HasSubstr("no answer for 1 s")));
}

// The structs are the caller's sizes: a caller whose header is newer (larger
// structs) gets zeros past the fields this version knows; one whose sizes
// are smaller than this version's is refused, its struct left as it was. A
// snapshot filled again lets go of the one before; freed, it is empty; the
// text of an empty one is empty.
TEST(Stats, TheStructsAreTheCallersSize) {
    Served served;
    ASSERT_NE(served.server, nullptr);
    Client client(served.path);
    ASSERT_NE(client.client, nullptr);

    struct Newer {
        pelto_transport_stats_t stats;
        unsigned char more[24];
    };
    struct NewerConnection {
        pelto_transport_connection_stats_t connection;
        unsigned char more[16];
    };
    struct NewerOperation {
        pelto_transport_operation_stats_t operation;
        unsigned char more[8];
    };
    Newer newer;
    std::memset(&newer, 0xA5, sizeof(newer));
    newer.stats.size = sizeof(Newer);
    newer.stats.connection_size = sizeof(NewerConnection);
    newer.stats.operation_size = sizeof(NewerOperation);
    newer.stats.storage = nullptr;
    for (int round = 0; round < 2; ++round) {  // the second lets go of the first
        ASSERT_EQ(pelto_transport_server_stats(served.server, &newer.stats), 1);
        EXPECT_EQ(newer.stats.size, sizeof(Newer));
        EXPECT_EQ(std::count(newer.more, newer.more + sizeof(newer.more), 0), 24);
        ASSERT_EQ(newer.stats.connection_count, 1U);
        const auto& connection = *reinterpret_cast<const NewerConnection*>(newer.stats.connections);
        EXPECT_EQ(connection.connection.client, 1);
        EXPECT_EQ(std::count(connection.more, connection.more + sizeof(connection.more), 0), 16);
        const auto* const operations = reinterpret_cast<const NewerOperation*>(newer.stats.operations);
        ASSERT_GT(newer.stats.operation_count, 1U);
        EXPECT_STREQ(operations[1].operation.operation, "add_status_listener");
        EXPECT_EQ(std::count(operations[1].more, operations[1].more + sizeof(operations[1].more), 0), 8);
    }
    EXPECT_GT(pelto_transport_stats_text(&newer.stats, nullptr, 0), 0U);
    pelto_transport_stats_free(&newer.stats);
    EXPECT_EQ(newer.stats.storage, nullptr);
    EXPECT_EQ(newer.stats.connection_count, 0U);
    EXPECT_EQ(newer.stats.size, sizeof(Newer));
    char text[4] = "abc";
    EXPECT_EQ(pelto_transport_stats_text(&newer.stats, text, sizeof(text)), 0U);
    EXPECT_STREQ(text, "");

    pelto_transport_stats_t older;
    pelto_transport_stats_init(&older);
    older.connection_size -= sizeof(std::uint64_t);
    quar::sds::testing::startCapture();
    EXPECT_EQ(pelto_transport_server_stats(served.server, &older), 0);
    EXPECT_EQ(pelto_transport_server_stats(nullptr, &older), 0);
    EXPECT_EQ(pelto_transport_client_stats(client.client, nullptr), 0);
    const auto reports = messagesOf(quar::sds::testing::stopCapture());
    EXPECT_THAT(reports, Contains(HasSubstr("smaller than this version's")));
    EXPECT_EQ(reports.size(), 3U);
    EXPECT_EQ(older.storage, nullptr);
    EXPECT_EQ(older.connection_count, 0U);
    pelto_transport_stats_free(nullptr);
}

// The text form by the rules of the exposition format, for a server whose
// address holds a quote, a backslash and a newline, with two clients, one
// that called and was refused: each metric's HELP and TYPE, the labels
// escaped and read back as they were, the histogram cumulative; and a text
// cut short as snprintf cuts it.
TEST(StatsText, IsTheExpositionFormatOfPrometheus) {
    const pelto_transport_options_t options =
        optionsWith([](pelto_transport_options_t& o) { o.max_calls_per_connection = 2; });
    Served served(&options, "bo\"a\\rd\nx");
    ASSERT_NE(served.server, nullptr);
    const std::string address = "unix:" + served.path;
    Client caller(served.path);
    Client idle(served.path);
    ASSERT_NE(caller.client, nullptr);
    ASSERT_NE(idle.client, nullptr);
    for (int i = 0; i < 4; ++i) pelto_string__destruct(pelto_transfer_get_firmware_version(caller.transfer));
    quar::sds::testing::startCapture();
    {
        Gate gate;
        RawPeer peer(served.path);
        auto transfer = peer.transfer();
        transfer.whenResolved().wait(peer.waitScope());
        Outcomes outcomes;
        auto calls = outcomes.driverVersionCalls(transfer, 4);
        ASSERT_TRUE(peer.pollUntil([&] { return outcomes.overloaded == 2; }));
        gate.open();
        ASSERT_TRUE(peer.pollUntil([&] { return outcomes.total() == 4; }));
    }
    ASSERT_TRUE(eventually([&] { return pelto_transport_server_clients(served.server) == 2; }));
    quar::sds::testing::stopCapture();  // the refusals, and the raw peer's going

    Snapshot snapshot;
    ASSERT_TRUE(snapshot.of(served.server));
    const std::string text = snapshot.text();
    const exposition::Text read = exposition::read(text);
    ASSERT_EQ(read.fault, "") << text;
    const exposition::Labels ours{{"side", "server"}, {"address", address}};
    EXPECT_EQ(read.value("pelto_transport_connections", ours), 2);
    EXPECT_EQ(read.value("pelto_transport_clients_total", ours), 3);
    EXPECT_EQ(read.types.at("pelto_transport_calls_total"), "counter");
    EXPECT_EQ(read.types.at("pelto_transport_connection_calls_in_progress"), "gauge");
    EXPECT_EQ(read.types.at("pelto_transport_operation_latency_seconds"), "histogram");
    EXPECT_EQ(read.value("pelto_transport_calls_refused_total", {{"reason", "bound"}}), 2);
    const std::vector<exposition::Sample> peers = read.all("pelto_transport_connection_info");
    ASSERT_EQ(peers.size(), 2U);
    for (const exposition::Sample& peer : peers) {
        EXPECT_THAT(peer.labels.at("connection"), HasSubstr("of " + address));
        EXPECT_EQ(peer.labels.at("peer_uid"), std::to_string(::getuid()));
        EXPECT_EQ(read.value("pelto_transport_connection_calls_refused_total",
                             {{"connection", peer.labels.at("connection")}, {"reason", "bound"}}),
                  0);
    }
    const exposition::Labels firmware{{"object_type", "transfer"}, {"operation", "get_firmware_version"}};
    EXPECT_EQ(read.value("pelto_transport_operation_latency_seconds_count", firmware), 4);
    EXPECT_EQ(read.value("pelto_transport_operation_latency_seconds_bucket",
                         {{"object_type", "transfer"}, {"operation", "get_firmware_version"}, {"le", "+Inf"}}),
              4);
    EXPECT_GT(read.value("pelto_transport_operation_latency_seconds_sum", firmware), 0);
    EXPECT_EQ(read.value("pelto_transport_operation_refused_total",
                         {{"object_type", "transfer"}, {"operation", "get_driver_version"}}),
              2);
    EXPECT_EQ(
        read.value("pelto_transport_operation_refused_total", {{"object_type", "bitmap"}, {"operation", "abort"}}), -1)
        << "an operation never called is left out";

    char cut[16];
    EXPECT_EQ(pelto_transport_stats_text(&snapshot.stats, cut, sizeof(cut)), text.size());
    EXPECT_EQ(std::string(cut), text.substr(0, sizeof(cut) - 1));
}

}  // namespace
}  // namespace transport_test
