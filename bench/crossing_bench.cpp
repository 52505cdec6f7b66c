// One crossing of the flat boundary, each beside its floor:
//  1. a proxy method against the flat call it makes;
//  2. a flat call dispatched to a stub against a hand-written C-callback bridge
//     and against the virtual call alone;
//  3. a call on the proxy Connect() gives, through the flat layer to the
//     registered server, against the same hand-written bridge.
#include <benchmark/benchmark.h>
#include <pelto/common.h>
#include <vrel/iface/pelto/transfer.h>
#include <vrel/iface/pelto/transfer_client.h>
#include <vrel/iface/pelto/write_chunk_monitor.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "allocation_counter.h"
#include "objects.h"
#include "registry.h"

namespace pelto_bench {
namespace {

using namespace vrel::iface::pelto;

// A foreign transfer client whose callback only keeps its argument alive.
const pelto_transfer_client_callbacks_t kForeignClientCallbacks = {
    /* chunk_write_completed */ [](pelto_transfer_client_t*, pelto__int_t value) { benchmark::DoNotOptimize(value); },
    /* bitmap_prepared */ nullptr,
    /* transfer_completed */ nullptr,
};

// The hand-written bridges, what a user writes without the component: the data
// pointer is the implementation, and each callback casts it back and calls it.
const pelto_write_chunk_monitor_callbacks_t kHandMonitorCallbacks = {
    /* write_chunk_handled */
    [](pelto_write_chunk_monitor_t* self, pelto__boolean_t flag, pelto__int_t value) {
        static_cast<IWriteChunkMonitor*>(pelto_write_chunk_monitor__data(self))->writeChunkHandled(flag != 0, value);
    },
};

pelto_transfer_callbacks_t handTransferCallbacks() {
    pelto_transfer_callbacks_t callbacks{};
    callbacks.reset_board = [](pelto_transfer_t* self) {
        static_cast<ITransfer*>(pelto_transfer__data(self))->resetBoard();
    };
    return callbacks;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "pelto_bench: %s\n", what);
    std::abort();
}

// Everything the crossings use, built once and checked to reach where it should.
struct Crossings {
    pelto_transfer_client_t* foreignClient = nullptr;
    std::shared_ptr<ITransferClient> clientProxy;

    std::shared_ptr<IWriteChunkMonitor> monitor;
    pelto_write_chunk_monitor_t* monitorStub = nullptr;
    pelto_write_chunk_monitor_t* monitorHand = nullptr;

    std::shared_ptr<ITransfer> server;
    std::shared_ptr<ITransfer> connected;
    pelto_transfer_t* transferHand = nullptr;

    Crossings() {
        foreignClient = pelto_transfer_client__construct(kForeignClientCallbacks, nullptr, kForeignTag, nullptr);
        clientProxy = Convertpelto_transfer_client_h_TO_TransferClientPtr(foreignClient);

        monitor = makeMonitor();
        monitorStub = ConvertWriteChunkMonitorPtr_TO_pelto_write_chunk_monitor_h(monitor);
        monitorHand = pelto_write_chunk_monitor__construct(kHandMonitorCallbacks, monitor.get(), kHandTag, nullptr);
        pelto_write_chunk_monitor_write_chunk_handled(monitorStub, 1, 0);
        pelto_write_chunk_monitor_write_chunk_handled(monitorHand, 1, 0);
        if (callsOf(monitor) != 2) fail("a monitor call did not reach the implementation");

        // Connect gives the most recently built live transfer object: the
        // server's, as long as the hand-written one is built after it.
        server = makeServer();
        registerServer(server);
        connected = ITransfer::Connect();
        transferHand = pelto_transfer__construct(handTransferCallbacks(), server.get(), kHandTag, nullptr);
        connected->resetBoard();
        pelto_transfer_reset_board(transferHand);
        if (callsOf(server) != 2) fail("a reset_board call did not reach the server");
    }

    ~Crossings() {
        pelto_transfer__remove_ref(transferHand);
        connected.reset();
        unregisterServer();
        pelto_write_chunk_monitor__remove_ref(monitorHand);
        pelto_write_chunk_monitor__remove_ref(monitorStub);
        clientProxy.reset();
        pelto_transfer_client__remove_ref(foreignClient);
    }

    Crossings(const Crossings&) = delete;
    Crossings& operator=(const Crossings&) = delete;
};

std::unique_ptr<Crossings>& crossingsSlot() {
    static std::unique_ptr<Crossings> instance;
    return instance;
}

Crossings& crossings() {
    auto& slot = crossingsSlot();
    if (!slot) {
        slot = std::make_unique<Crossings>();
        atTeardown([] { crossingsSlot().reset(); });
    }
    return *slot;
}

// ---- 1. proxy method over the flat call ----------------------------------------

void flatChunkWriteCompleted(benchmark::State& state) {
    pelto_transfer_client_t* const handle = crossings().foreignClient;
    const AllocationScope allocations(state);
    pelto__int_t value = 0;
    for (auto _ : state) pelto_transfer_client_chunk_write_completed(handle, ++value);
}

void proxyChunkWriteCompleted(benchmark::State& state) {
    ITransferClient& proxy = *crossings().clientProxy;
    const AllocationScope allocations(state);
    int value = 0;
    for (auto _ : state) proxy.chunkWriteCompleted(++value);
}

// ---- 2. stub dispatch ------------------------------------------------------------

void directWriteChunkHandled(benchmark::State& state) {
    IWriteChunkMonitor* monitor = crossings().monitor.get();
    benchmark::DoNotOptimize(monitor);
    const AllocationScope allocations(state);
    int value = 0;
    for (auto _ : state) monitor->writeChunkHandled(true, ++value);
}

void handWriteChunkHandled(benchmark::State& state) {
    pelto_write_chunk_monitor_t* const handle = crossings().monitorHand;
    const AllocationScope allocations(state);
    pelto__int_t value = 0;
    for (auto _ : state) pelto_write_chunk_monitor_write_chunk_handled(handle, 1, ++value);
}

void stubWriteChunkHandled(benchmark::State& state) {
    pelto_write_chunk_monitor_t* const handle = crossings().monitorStub;
    const AllocationScope allocations(state);
    pelto__int_t value = 0;
    for (auto _ : state) pelto_write_chunk_monitor_write_chunk_handled(handle, 1, ++value);
}

// ---- 3. full round trip ----------------------------------------------------------

void handResetBoard(benchmark::State& state) {
    pelto_transfer_t* const handle = crossings().transferHand;
    const AllocationScope allocations(state);
    for (auto _ : state) pelto_transfer_reset_board(handle);
}

void roundTripResetBoard(benchmark::State& state) {
    ITransfer& connected = *crossings().connected;
    const AllocationScope allocations(state);
    for (auto _ : state) connected.resetBoard();
}

const bool kRegistered = [] {
    add(kCrossings, "flat/chunk_write_completed", flatChunkWriteCompleted);
    add(kCrossings, "proxy/chunk_write_completed", proxyChunkWriteCompleted);
    add(kCrossings, "direct/write_chunk_handled", directWriteChunkHandled);
    add(kCrossings, "hand_bridge/write_chunk_handled", handWriteChunkHandled);
    add(kCrossings, "stub/write_chunk_handled", stubWriteChunkHandled);
    add(kCrossings, "hand_bridge/reset_board", handResetBoard);
    add(kCrossings, "round_trip/reset_board", roundTripResetBoard);
    return true;
}();

}  // namespace
}  // namespace pelto_bench
