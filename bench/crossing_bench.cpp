// One crossing of the flat boundary, each beside its contract floor
// (contract_floors.h), and for information beside a lesser floor:
//  1. proxy methods, without and with an interface argument, against the flat
//     call they make;
//  2. flat calls dispatched to stubs, without and with an interface argument,
//     against a hand-written C-callback bridge that copies no holder, and
//     against the virtual call alone;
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

#include "contract_floors.h"
#include "fixtures.h"
#include "registry.h"

namespace pelto_bench {
namespace {

using namespace vrel::iface::pelto;

// A foreign transfer client whose callbacks only keep their argument alive.
const pelto_transfer_client_callbacks_t kForeignClientCallbacks = {
    /* chunk_write_completed */ [](pelto_transfer_client_t*, pelto__int_t value) { benchmark::DoNotOptimize(value); },
    /* bitmap_prepared */ [](pelto_transfer_client_t*, pelto_bitmap_t* bitmap) { benchmark::DoNotOptimize(bitmap); },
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
    std::shared_ptr<ITransferClient> floorClientProxy;
    pelto_bitmap_t* foreignBitmap = nullptr;
    std::shared_ptr<IBitmap> bitmapProxy;
    std::shared_ptr<IBitmap> floorBitmapProxy;

    std::shared_ptr<IWriteChunkMonitor> monitor;
    pelto_write_chunk_monitor_t* monitorStub = nullptr;
    pelto_write_chunk_monitor_t* monitorHand = nullptr;
    pelto_write_chunk_monitor_t* monitorFloor = nullptr;

    std::shared_ptr<ITransferClient> client;
    pelto_transfer_client_t* clientStub = nullptr;
    pelto_transfer_client_t* clientFloor = nullptr;

    std::shared_ptr<ITransfer> server;
    std::shared_ptr<ITransfer> connected;
    pelto_transfer_t* transferHand = nullptr;
    pelto_transfer_t* transferFloor = nullptr;
    std::shared_ptr<ITransfer> floorConnected;

    Crossings() {
        foreignClient = pelto_transfer_client__construct(kForeignClientCallbacks, nullptr, kForeignTag, nullptr);
        clientProxy = Convertpelto_transfer_client_h_TO_TransferClientPtr(foreignClient);
        floorClientProxy = floors::Floor<pelto_transfer_client_t>::proxyFor(foreignClient);
        foreignBitmap = pelto_bitmap__construct({}, nullptr, kForeignTag, nullptr);
        bitmapProxy = Convertpelto_bitmap_h_TO_BitmapPtr(foreignBitmap);
        floorBitmapProxy = floors::Floor<pelto_bitmap_t>::proxyFor(foreignBitmap);

        monitor = makeMonitor();
        monitorStub = ConvertWriteChunkMonitorPtr_TO_pelto_write_chunk_monitor_h(monitor);
        monitorHand = pelto_write_chunk_monitor__construct(kHandMonitorCallbacks, monitor.get(), kHandTag, nullptr);
        monitorFloor = floors::Floor<pelto_write_chunk_monitor_t>::stubFor(monitor);
        for (pelto_write_chunk_monitor_t* handle : {monitorStub, monitorHand, monitorFloor}) {
            pelto_write_chunk_monitor_write_chunk_handled(handle, 1, 0);
        }
        if (callsOf(monitor) != 3) fail("a monitor call did not reach the implementation");

        client = makeClient();
        clientStub = ConvertTransferClientPtr_TO_pelto_transfer_client_h(client);
        clientFloor = floors::Floor<pelto_transfer_client_t>::stubFor(client);
        pelto_transfer_client_bitmap_prepared(clientStub, foreignBitmap);
        pelto_transfer_client_bitmap_prepared(clientFloor, foreignBitmap);
        if (callsOf(client) != 2) fail("a bitmap_prepared call did not reach the implementation");

        // Connect gives the most recently built live transfer object: the
        // server's, as long as the hand-written one is built after it.
        server = makeServer();
        registerServer(server);
        connected = ITransfer::Connect();
        transferHand = pelto_transfer__construct(handTransferCallbacks(), server.get(), kHandTag, nullptr);
        transferFloor = floors::Floor<pelto_transfer_t>::stubFor(server);
        floorConnected = floors::Floor<pelto_transfer_t>::proxyFor(transferFloor);
        connected->resetBoard();
        pelto_transfer_reset_board(transferHand);
        floorConnected->resetBoard();
        if (callsOf(server) != 3) fail("a reset_board call did not reach the server");
    }

    ~Crossings() {
        floorConnected.reset();
        pelto_transfer__remove_ref(transferFloor);
        pelto_transfer__remove_ref(transferHand);
        connected.reset();
        unregisterServer();
        pelto_transfer_client__remove_ref(clientFloor);
        pelto_transfer_client__remove_ref(clientStub);
        pelto_write_chunk_monitor__remove_ref(monitorFloor);
        pelto_write_chunk_monitor__remove_ref(monitorHand);
        pelto_write_chunk_monitor__remove_ref(monitorStub);
        floorBitmapProxy.reset();
        bitmapProxy.reset();
        pelto_bitmap__remove_ref(foreignBitmap);
        floorClientProxy.reset();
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

// Each crossing beside its contract floor (contract/...), and beside the bare
// flat call or the hand-written bridge, for information.
const bool kRegistered = [] {
    const StepOptions counted{{}, true};
    // 1. Proxy methods.
    addStep(
        kCrossings, "flat/chunk_write_completed",
        [] {
            return [handle = crossings().foreignClient, value = pelto__int_t{0}]() mutable {
                pelto_transfer_client_chunk_write_completed(handle, ++value);
            };
        },
        counted);
    const auto chunkWriteCompleted = [](std::shared_ptr<ITransferClient> Crossings::*proxy) {
        return [proxy] {
            return [target = (crossings().*proxy).get(), value = 0]() mutable { target->chunkWriteCompleted(++value); };
        };
    };
    addStep(kCrossings, "proxy/chunk_write_completed", chunkWriteCompleted(&Crossings::clientProxy), counted);
    addStep(kCrossings, "contract/proxy_chunk_write_completed", chunkWriteCompleted(&Crossings::floorClientProxy),
            counted);
    // With an interface argument, a proxy of a foreign bitmap; the caller's copy
    // of the by-value parameter is part of both.
    addStep(
        kCrossings, "flat/bitmap_prepared",
        [] {
            return [client = crossings().foreignClient, bitmap = crossings().foreignBitmap] {
                pelto_transfer_client_bitmap_prepared(client, bitmap);
            };
        },
        counted);
    const auto bitmapPrepared = [](std::shared_ptr<ITransferClient> Crossings::*proxy,
                                   std::shared_ptr<IBitmap> Crossings::*bitmap) {
        return [proxy, bitmap] {
            return [target = (crossings().*proxy).get(), &argument = crossings().*bitmap] {
                target->bitmapPrepared(argument);
            };
        };
    };
    addStep(kCrossings, "proxy/bitmap_prepared", bitmapPrepared(&Crossings::clientProxy, &Crossings::bitmapProxy),
            counted);
    addStep(kCrossings, "contract/proxy_bitmap_prepared",
            bitmapPrepared(&Crossings::floorClientProxy, &Crossings::floorBitmapProxy), counted);

    // 2. Stub dispatch.
    addStep(kCrossings, "direct/write_chunk_handled", [] {
        IWriteChunkMonitor* monitor = crossings().monitor.get();
        benchmark::DoNotOptimize(monitor);
        return [monitor, value = 0]() mutable { monitor->writeChunkHandled(true, ++value); };
    });
    const auto writeChunkHandled = [](pelto_write_chunk_monitor_t* Crossings::*handle) {
        return [handle] {
            return [target = crossings().*handle, value = pelto__int_t{0}]() mutable {
                pelto_write_chunk_monitor_write_chunk_handled(target, 1, ++value);
            };
        };
    };
    addStep(kCrossings, "hand_bridge/write_chunk_handled", writeChunkHandled(&Crossings::monitorHand), counted);
    addStep(kCrossings, "stub/write_chunk_handled", writeChunkHandled(&Crossings::monitorStub), counted);
    addStep(kCrossings, "contract/stub_write_chunk_handled", writeChunkHandled(&Crossings::monitorFloor), counted);
    // With an interface argument: the foreign bitmap, whose proxy lives.
    const auto stubBitmapPrepared = [](pelto_transfer_client_t* Crossings::*handle) {
        return [handle] {
            return [target = crossings().*handle, bitmap = crossings().foreignBitmap] {
                pelto_transfer_client_bitmap_prepared(target, bitmap);
            };
        };
    };
    addStep(kCrossings, "stub/bitmap_prepared", stubBitmapPrepared(&Crossings::clientStub), counted);
    addStep(kCrossings, "contract/stub_bitmap_prepared", stubBitmapPrepared(&Crossings::clientFloor), counted);

    // 3. Round trip.
    addStep(
        kCrossings, "hand_bridge/reset_board",
        [] { return [handle = crossings().transferHand] { pelto_transfer_reset_board(handle); }; }, counted);
    const auto resetBoard = [](std::shared_ptr<ITransfer> Crossings::*proxy) {
        return [proxy] { return [target = (crossings().*proxy).get()] { target->resetBoard(); }; };
    };
    addStep(kCrossings, "round_trip/reset_board", resetBoard(&Crossings::connected), counted);
    addStep(kCrossings, "contract/round_trip_reset_board", resetBoard(&Crossings::floorConnected), counted);
    return true;
}();

}  // namespace
}  // namespace pelto_bench
