// The other process of the two-process tests.
//
//   transport_peer board <address> [bounds]   serves the tests' Board until its input closes; a
//                                             line "stats <path>" writes its snapshot's text there
//   transport_peer flat <address> [bounds]    serves flat recorders (flat_board below) likewise
//   transport_peer client <address> [bounds]  connects and writes chunks until it is killed
//   transport_peer listener <address> [bounds] connects, adds a status listener, and waits
//                                             until its input closes
//   transport_peer holder <address> <count>   connects, holds <count> bitmaps of one session,
//                                             and disconnects once its input closes
//   transport_peer later <address> [bounds]   serves flat recorders on one loop; once it reads a
//                                             line, serves them again at <address>2 with the
//                                             bounds, and says "serving" or "serving failed"; ends
//                                             as board does
//   transport_peer sink <address> [bounds]    serves a transfer object that only counts the
//                                             add_status_listener calls it gets: get_firmware_version
//                                             answers answer_bytes bytes, get_driver_version the
//                                             count; ends as board does
//   transport_peer sender <address> [bounds]  connects, and from 4 threads calls add_status_listener
//                                             with a name of argument_bytes bytes, again and again,
//                                             until its input closes; then says "calls <count>"
//
// `bounds` sets options of the transport and limits of the process, as
// "name=value,...": worker_threads, max_calls, max_bytes, max_message,
// max_total, max_connections, handshake_ms, stop_ms, heartbeat_ms,
// liveness_ms, call_ms, server_loops, workers_per_connection, one_cpu_below,
// files (its limit of open descriptors), cpus (runs on the first that many
// CPUs it may use), answer_bytes and argument_bytes (above), and the paths
// tls_certificate, tls_private_key, tls_trusted_ca and the name
// tls_server_name.
//
// It writes "component <path> <sha256>", a server "serving at <address>", and
// once serving or connected "ready"; on the way out the servers give back everything, compare the flat
// layer's live objects with what they were at the start, and write "counts ok"
// (exit 0) or what changed (exit 1).
#include <pelto/testing.h>
#include <pelto/transport.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vrel/iface/pelto/transfer.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "board.h"
#include "checksum.h"
#include "recorder.h"

namespace {

using namespace transport_test;
using namespace vrel::iface::pelto;
namespace operation = pelto::lists::operation;

// What the flat recorders of this peer do besides recording: answer, write the
// out-value, and call back the objects they are handed.
struct FlatBoard {
    template <class Op, class... Arguments>
    static typename Op::Result::Flat respond(typename Op::Handle*, Arguments... arguments) {
        const auto argument = std::make_tuple(arguments...);
        if constexpr (std::is_same_v<Op, operation::transfer__open_session>) {
            // Leaves the out-value alone for 7, so the caller's stays as it was.
            if (std::get<2>(argument) != 7 && std::get<3>(argument) != nullptr) {
                *std::get<3>(argument) = std::get<2>(argument) + 1000;
            }
            return makeRecorder<pelto_session_t, FlatBoard>();
        } else if constexpr (std::is_same_v<Op, operation::transfer__add_status_listener>) {
            if (std::get<1>(argument) != nullptr) pelto_status_client_connected(std::get<1>(argument));
        } else if constexpr (std::is_same_v<Op, operation::transfer__remove_status_listener>) {
            if (std::get<0>(argument) != nullptr) pelto_status_client_disconnected(std::get<0>(argument));
        } else if constexpr (std::is_same_v<Op, operation::transfer__get_firmware_version>) {
            return pelto_string__construct(allBytes().c_str());
        } else if constexpr (std::is_same_v<Op, operation::transfer__get_driver_version>) {
            return pelto_string__construct(FlatJournal::instance().take().c_str());
        } else if constexpr (std::is_same_v<Op, operation::session__create_bitmap>) {
            return makeRecorder<pelto_bitmap_t, FlatBoard>();
        } else if constexpr (std::is_same_v<Op, operation::session__subscribe>) {
            if (pelto_transfer_client_t* const client = std::get<0>(argument)) {
                auto* const bitmap = makeRecorder<pelto_bitmap_t, FlatBoard>();
                pelto_transfer_client_chunk_write_completed(client, -2147483647 - 1);
                pelto_transfer_client_bitmap_prepared(client, bitmap);
                pelto_transfer_client_transfer_completed(client, bitmap, 12345);
                pelto_transfer_client_transfer_completed(client, nullptr, -1);
                pelto_bitmap__remove_ref(bitmap);
            }
        } else if constexpr (std::is_same_v<Op, operation::bitmap__write_chunk>) {
            if (pelto_write_chunk_monitor_t* const monitor = std::get<3>(argument)) {
                pelto_write_chunk_monitor_write_chunk_handled(
                    monitor, static_cast<pelto__boolean_t>(std::get<0>(argument)), std::get<1>(argument));
            }
        }
        return PassiveScript::respond<Op>(nullptr, arguments...);
    }
};

void waitForInputToClose() {
    char ignored[64];
    while (::read(STDIN_FILENO, ignored, sizeof(ignored)) > 0) {}
}

int reportCounts(const pelto::testing::LiveCounts& before) {
    const pelto::testing::LiveCounts after = pelto::testing::liveCounts();
    if (after == before) {
        std::cout << "counts ok" << std::endl;
        return 0;
    }
    std::cout << "counts changed: before {" << before << "}, after {" << after << "}" << std::endl;
    return 1;
}

pelto_transport_options_t options;
std::vector<std::string> tlsFields;  // what the options' TLS fields point to
std::size_t answerBytes = 64;
std::size_t argumentBytes = 64;

// Reads the bounds, and applies the process's limits at once.
bool readBounds(const std::string& text) {
    pelto_transport_options_init(&options);
    std::istringstream in(text);
    tlsFields.reserve(4);
    for (std::string item; std::getline(in, item, ',');) {
        const auto equals = item.find('=');
        if (equals == std::string::npos) return false;
        const std::string name = item.substr(0, equals);
        if (name.rfind("tls_", 0) == 0) {
            const char** const field = name == "tls_certificate"   ? &options.tls_certificate
                                       : name == "tls_private_key" ? &options.tls_private_key
                                       : name == "tls_trusted_ca"  ? &options.tls_trusted_ca
                                       : name == "tls_server_name" ? &options.tls_server_name
                                                                   : nullptr;
            if (field == nullptr || tlsFields.size() == tlsFields.capacity()) return false;
            *field = tlsFields.emplace_back(item.substr(equals + 1)).c_str();
            continue;
        }
        const long long value = std::stoll(item.substr(equals + 1));
        if (name == "worker_threads") {
            options.worker_threads = static_cast<int32_t>(value);
        } else if (name == "max_calls") {
            options.max_calls_per_connection = static_cast<int32_t>(value);
        } else if (name == "max_bytes") {
            options.max_bytes_per_connection = value;
        } else if (name == "max_message") {
            options.max_message_bytes = value;
        } else if (name == "max_total") {
            options.max_bytes_total = value;
        } else if (name == "answer_bytes") {
            answerBytes = static_cast<std::size_t>(value);
        } else if (name == "argument_bytes") {
            argumentBytes = static_cast<std::size_t>(value);
        } else if (name == "max_connections") {
            options.max_connections = static_cast<int32_t>(value);
        } else if (name == "handshake_ms") {
            options.handshake_timeout_ms = static_cast<int32_t>(value);
        } else if (name == "stop_ms") {
            options.stop_timeout_ms = static_cast<int32_t>(value);
        } else if (name == "heartbeat_ms") {
            options.heartbeat_interval_ms = static_cast<int32_t>(value);
        } else if (name == "liveness_ms") {
            options.liveness_timeout_ms = static_cast<int32_t>(value);
        } else if (name == "call_ms") {
            options.call_timeout_ms = static_cast<int32_t>(value);
        } else if (name == "server_loops") {
            options.server_loops = static_cast<int32_t>(value);
        } else if (name == "one_cpu_below") {
            options.one_cpu_below = static_cast<int32_t>(value);
        } else if (name == "workers_per_connection") {
            options.max_workers_per_connection = static_cast<int32_t>(value);
        } else if (name == "cpus") {
            // The first `value` CPUs it may run on, for every thread it starts.
            cpu_set_t allowed;
            CPU_ZERO(&allowed);
            if (::sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return false;
            cpu_set_t chosen;
            CPU_ZERO(&chosen);
            for (std::size_t cpu = 0, taken = 0; cpu < CPU_SETSIZE && static_cast<long long>(taken) < value; ++cpu) {
                if (CPU_ISSET(cpu, &allowed)) {
                    CPU_SET(cpu, &chosen);
                    ++taken;
                }
            }
            if (::sched_setaffinity(0, sizeof(chosen), &chosen) != 0) return false;
        } else if (name == "files") {
            const rlimit files{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
            if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return false;
        } else {
            return false;
        }
    }
    return true;
}

// Until its input closes; a line "stats <path>" writes the server's
// snapshot there in its text form, and says "stats written".
void serveUntilInputCloses(pelto_transport_server_t* server) {
    std::string pending;
    char buffer[256];
    for (ssize_t got; (got = ::read(STDIN_FILENO, buffer, sizeof(buffer))) > 0;) {
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            const std::string line = pending.substr(0, end);
            if (line.rfind("stats ", 0) != 0) continue;
            pelto_transport_stats_t stats;
            pelto_transport_stats_init(&stats);
            if (pelto_transport_server_stats(server, &stats) == 1) {
                std::string text(pelto_transport_stats_text(&stats, nullptr, 0), '\0');
                pelto_transport_stats_text(&stats, text.data(), text.size() + 1);
                std::ofstream(line.substr(6)) << text;
            }
            pelto_transport_stats_free(&stats);
            std::cout << "stats written" << std::endl;
        }
    }
}

int serve(const std::string& address, pelto_transfer_t* transfer, const pelto::testing::LiveCounts& before,
          void (*withdraw)()) {
    pelto_transport_server_t* const server = pelto_transport_serve_with_options(address.c_str(), transfer, &options);
    pelto_transfer__remove_ref(transfer);
    if (server == nullptr) return 2;
    std::cout << "serving at " << pelto_transport_server_address(server) << std::endl;
    std::cout << "ready" << std::endl;
    serveUntilInputCloses(server);
    pelto_transport_server_stop(server);
    if (withdraw != nullptr) withdraw();
    return reportCounts(before);
}

int serveBoard(const std::string& address) {
    const pelto::testing::LiveCounts before = pelto::testing::liveCounts();
    Board::publish(std::make_shared<Board>(std::make_shared<Journal>()));
    return serve(address, pelto_transfer__connect(), before, &Board::withdraw);
}

int serveFlat(const std::string& address) {
    const pelto::testing::LiveCounts before = pelto::testing::liveCounts();
    return serve(address, makeRecorder<pelto_transfer_t, FlatBoard>(), before, nullptr);
}

// Serves again when told to, so that a test can take away what serving needs
// in between.
int serveLater(const std::string& address) {
    const pelto::testing::LiveCounts before = pelto::testing::liveCounts();
    pelto_transport_options_t first;
    pelto_transport_options_init(&first);
    first.server_loops = 1;
    auto* const transfer = makeRecorder<pelto_transfer_t, FlatBoard>();
    pelto_transport_server_t* const server = pelto_transport_serve_with_options(address.c_str(), transfer, &first);
    if (server == nullptr) return 2;
    std::cout << "ready" << std::endl;
    for (char byte = 0; byte != '\n';) {
        if (::read(STDIN_FILENO, &byte, 1) != 1) return 2;
    }
    pelto_transport_server_t* const later =
        pelto_transport_serve_with_options((address + "2").c_str(), transfer, &options);
    pelto_transfer__remove_ref(transfer);
    std::cout << (later != nullptr ? "serving" : "serving failed") << std::endl;
    waitForInputToClose();
    pelto_transport_server_stop(later);
    pelto_transport_server_stop(server);
    return reportCounts(before);
}

// The sink: counts add_status_listener, answers the two versions, and does
// nothing else, so that what it is sent takes no memory here beyond its call.
std::atomic<long> sunk{0};

template <class Op, class Arguments = typename Op::Arguments>
struct Sink;
template <class Op, class... A>
struct Sink<Op, lists::List<A...>> {
    static typename Op::Result::Flat call(typename Op::Handle* self, typename A::Flat... arguments) {
        if constexpr (std::is_same_v<Op, operation::transfer__add_status_listener>) {
            ++sunk;
        } else if constexpr (std::is_same_v<Op, operation::transfer__get_firmware_version>) {
            static const std::string answer(answerBytes, 'f');
            return pelto_string__construct(answer.c_str());
        } else if constexpr (std::is_same_v<Op, operation::transfer__get_driver_version>) {
            return pelto_string__construct(std::to_string(sunk.load()).c_str());
        }
        return PassiveScript::respond<Op>(self, arguments...);
    }
};

template <class... Ops>
lists::ObjectTraits<pelto_transfer_t>::Callbacks sinkCallbacks(lists::List<Ops...>) {
    lists::ObjectTraits<pelto_transfer_t>::Callbacks callbacks{};
    ((callbacks.*(Ops::callback) = &Sink<Ops>::call), ...);
    return callbacks;
}

int serveSink(const std::string& address) {
    const pelto::testing::LiveCounts before = pelto::testing::liveCounts();
    static const auto callbacks = sinkCallbacks(lists::ObjectTraits<pelto_transfer_t>::Operations{});
    return serve(address, lists::ObjectTraits<pelto_transfer_t>::construct(callbacks, nullptr, kRecorderTag, nullptr),
                 before, nullptr);
}

// Calls with large arguments from several threads, as fast as they are
// answered or fail, until its input closes.
int send(const std::string& address) {
    pelto_transport_client_t* const client = pelto_transport_connect_with_options(address.c_str(), 5000, &options);
    if (client == nullptr) return 2;
    pelto_transfer_t* const transfer = pelto_transport_client_transfer(client);
    std::string name(argumentBytes, 'n');
    pelto_transfer_add_status_listener(transfer, name.data(), nullptr);
    std::cout << "ready" << std::endl;
    std::atomic<bool> going{true};
    std::atomic<long> calls{1};
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            while (going) {
                pelto_transfer_add_status_listener(transfer, name.data(), nullptr);
                ++calls;
            }
        });
    }
    waitForInputToClose();
    going = false;
    for (std::thread& thread : threads) thread.join();
    pelto_transfer__remove_ref(transfer);
    pelto_transport_disconnect(client);
    std::cout << "calls " << calls << std::endl;
    return 0;
}

class QuietMonitor final : public IWriteChunkMonitor {
public:
    void writeChunkHandled(bool, int) override {}
};

// Works until it is killed, or gives up after a while so that it never outlives
// a test that forgot it.
int runClient(const std::string& address) {
    pelto_transport_client_t* const client = pelto_transport_connect_with_options(address.c_str(), 5000, &options);
    if (client == nullptr) return 2;
    const auto transfer = ITransfer::Connect();
    int number = 0;
    const auto session = transfer->openSession("client", "job", 1, number);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int chunk = 0; std::chrono::steady_clock::now() < deadline; ++chunk) {
        BitmapInfo info;
        info.setCntScanlines(chunk);
        const auto bitmap = session->createBitmap(info);
        bitmap->writeChunk(chunk, 1, 2, std::make_shared<QuietMonitor>());
        if (chunk == 20) std::cout << "ready" << std::endl;
    }
    return 1;
}

class QuietListener final : public IStatusClient {
public:
    void connected() override {}
    void disconnected() override {}
};

// A client with a status listener on the board, and nothing else to do.
int listen(const std::string& address) {
    pelto_transport_client_t* const client = pelto_transport_connect_with_options(address.c_str(), 5000, &options);
    if (client == nullptr) return 2;
    {
        const auto transfer = ITransfer::Connect();
        transfer->addStatusListener("listener", std::make_shared<QuietListener>());
        std::cout << "ready" << std::endl;
        waitForInputToClose();
    }
    pelto_transport_disconnect(client);
    return 0;
}

// Holds many objects of the server's while it disconnects: all of them are
// let go of with the connection.
int holdObjects(const std::string& address, int count) {
    pelto_transport_client_t* const client = pelto_transport_connect(address.c_str(), 5000);
    if (client == nullptr) return 2;
    {
        pelto_transfer_t* const transfer = pelto_transport_client_transfer(client);
        pelto__int_t number = 0;
        pelto_session_t* const session = pelto_transfer_open_session(transfer, nullptr, nullptr, 0, &number);
        pelto_bitmap_info_t* const info = pelto_bitmap_info__construct();
        std::vector<pelto_bitmap_t*> bitmaps;
        bitmaps.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) bitmaps.push_back(pelto_session_create_bitmap(session, info));
        std::cout << "holding " << bitmaps.size() << std::endl;
        std::cout << "ready" << std::endl;
        waitForInputToClose();
        pelto_transport_disconnect(client);
        for (pelto_bitmap_t* const bitmap : bitmaps) pelto_bitmap__remove_ref(bitmap);
        pelto_bitmap_info__remove_ref(info);
        pelto_session__remove_ref(session);
        pelto_transfer__remove_ref(transfer);
    }
    std::cout << "disconnected" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "holder") {
        // Runs with small stacks, so that any recursion that grows with the
        // objects held shows at a count a test can afford (ThreadSanitizer's
        // own frames need more).
#if defined(__SANITIZE_THREAD__)
        constexpr rlim_t kStack = 2048 * 1024;
#else
        constexpr rlim_t kStack = rlim_t{256} * 1024;
#endif
        rlimit stack{};
        if (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur > kStack) {
            stack.rlim_cur = kStack;
            if (::setrlimit(RLIMIT_STACK, &stack) == 0) ::execv("/proc/self/exe", argv);
        }
        std::cout << "component " << loadedComponent() << std::endl;
        return holdObjects(argv[2], std::stoi(argv[3]));
    }
    if ((argc != 3 && argc != 4) || !readBounds(argc == 4 ? argv[3] : "")) {
        std::cerr << "usage: transport_peer board|flat|client <address> [bounds]\n";
        return 2;
    }
    std::cout << "component " << loadedComponent() << std::endl;
    const std::string role = argv[1];
    if (role == "board") return serveBoard(argv[2]);
    if (role == "flat") return serveFlat(argv[2]);
    if (role == "client") return runClient(argv[2]);
    if (role == "listener") return listen(argv[2]);
    if (role == "later") return serveLater(argv[2]);
    if (role == "sink") return serveSink(argv[2]);
    if (role == "sender") return send(argv[2]);
    return 2;
}
