// The other process of the two-process tests.
//
//   transport_peer board <address>    serves the tests' Board until its input closes
//   transport_peer flat <address>     serves flat recorders (flat_board below) likewise
//   transport_peer client <address>   connects and writes chunks until it is killed
//
// It writes "component <path> <sha256>" and, once serving or connected,
// "ready"; on the way out the servers give back everything, compare the flat
// layer's live objects with what they were at the start, and write "counts ok"
// (exit 0) or what changed (exit 1).
#include <pelto/testing.h>
#include <pelto/transport.h>
#include <unistd.h>
#include <vrel/iface/pelto/transfer.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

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
                pelto_bitmap_t* const bitmap = makeRecorder<pelto_bitmap_t, FlatBoard>();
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

int serve(const std::string& address, pelto_transfer_t* transfer, const pelto::testing::LiveCounts& before,
          void (*withdraw)()) {
    pelto_transport_server_t* const server = pelto_transport_serve(address.c_str(), transfer);
    pelto_transfer__remove_ref(transfer);
    if (server == nullptr) return 2;
    std::cout << "ready" << std::endl;
    waitForInputToClose();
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

class QuietMonitor final : public IWriteChunkMonitor {
public:
    void writeChunkHandled(bool, int) override {}
};

// Works until it is killed, or gives up after a while so that it never outlives
// a test that forgot it.
int runClient(const std::string& address) {
    pelto_transport_client_t* const client = pelto_transport_connect(address.c_str(), 5000);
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: transport_peer board|flat|client <address>\n";
        return 2;
    }
    std::cout << "component " << loadedComponent() << std::endl;
    const std::string role = argv[1];
    if (role == "board") return serveBoard(argv[2]);
    if (role == "flat") return serveFlat(argv[2]);
    if (role == "client") return runClient(argv[2]);
    return 2;
}
