// The object interface across two processes: this one is the client, a
// transport_peer serving the tests' Board is the server. The same component
// library runs in both.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pelto/testing.h>
#include <pelto/transport.h>
#include <vrel/iface/pelto/pelto_tostring.h>
#include <vrel/iface/pelto/transfer.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "checksum.h"
#include "flat_text.h"
#include "process.h"
#include "support/flat_objects.h"
#include "transport_fixture.h"

namespace transport_test {
namespace {

using namespace vrel::iface::pelto;
using pelto_test::StubEvents;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAreArray;

class Monitor final : public IWriteChunkMonitor, public StubEvents {
public:
    void writeChunkHandled(bool flag, int value) override {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(std::string(flag ? "true," : "false,") + std::to_string(value));
        }
        if (onCall) onCall(value);
    }
    std::vector<std::string> calls() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

    std::function<void(int)> onCall;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

class TransferClient final : public ITransferClient, public StubEvents {
public:
    void chunkWriteCompleted(int value) override { record("chunkWriteCompleted(" + std::to_string(value) + ")"); }
    void bitmapPrepared(std::shared_ptr<IBitmap> bitmap) override {
        record("bitmapPrepared");
        const std::lock_guard<std::mutex> lock(mutex_);
        bitmaps_.push_back(std::move(bitmap));
    }
    void transferCompleted(std::shared_ptr<IBitmap> bitmap, TransferResult result) override {
        record("transferCompleted(" + ToString(result) + ")");
        const std::lock_guard<std::mutex> lock(mutex_);
        bitmaps_.push_back(std::move(bitmap));
    }
    std::vector<std::string> calls() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::vector<std::shared_ptr<IBitmap>> takeBitmaps() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(bitmaps_, {});
    }

private:
    void record(std::string call) {
        const std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::shared_ptr<IBitmap>> bitmaps_;
};

// Records each call with whether it arrived on a thread other than the caller's.
class StatusClient final : public IStatusClient, public StubEvents {
public:
    void connected() override { record("connected"); }
    void disconnected() override { record("disconnected"); }
    std::vector<std::string> calls() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::thread::id caller = std::this_thread::get_id();

private:
    void record(const char* call) {
        const std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::string(call) + (std::this_thread::get_id() == caller ? " here" : " elsewhere"));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// A BitmapInfo and a TransferInfo with every field set.
BitmapInfo fullBitmapInfo() {
    auto* const flat = sampleValue<pelto_bitmap_info_t>(3);
    BitmapInfo info = Convertpelto_bitmap_info_h_TO_BitmapInfo(flat);
    pelto_bitmap_info__remove_ref(flat);
    return info;
}
TransferInfo fullTransferInfo() {
    auto* const flat = sampleValue<pelto_transfer_info_t>(8);
    TransferInfo info = Convertpelto_transfer_info_h_TO_TransferInfo(flat);
    pelto_transfer_info__remove_ref(flat);
    return info;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

using AcrossProcesses = PeerFixture<kBoardPeer>;

// Every operation of the three server interfaces from here, every callback of
// the three client interfaces from there, each with its arguments and results
// intact; each interface through the component's proxy class for it.
TEST_F(AcrossProcesses, EveryOperationAndEveryCallbackCrossesIntact) {
    const auto status = std::make_shared<StatusClient>();
    const auto transferClient = std::make_shared<TransferClient>();
    const auto monitor = std::make_shared<Monitor>();
    const BitmapInfo bitmapInfo = fullBitmapInfo();
    const TransferInfo transferInfo = fullTransferInfo();

    transfer->addStatusListener("listener \x01\xff", status);
    int out = 5;
    auto session = transfer->openSession(allBytes(), "", 41, out);
    EXPECT_EQ(out, 42);
    session->subscribe(transferClient);
    auto bitmap = session->createBitmap(bitmapInfo);
    bitmap->writeChunk(4, -5, 6, monitor);
    bitmap->prepareForTransfer(transferInfo);
    bitmap->close();
    bitmap->abort();
    session->unsubscribe();
    session->close();
    transfer->initializeAfterLowPower();
    transfer->resetBoard();
    EXPECT_EQ(transfer->getFirmwareVersion(), allBytes());
    transfer->removeStatusListener(status);

    EXPECT_EQ(classOf(transfer), "TransferProxy");
    EXPECT_EQ(classOf(session), "SessionProxy");
    EXPECT_EQ(classOf(bitmap), "BitmapProxy");
    EXPECT_EQ(journal(),
              "addStatusListener(listener \x01\xff,StatusClientProxy)\n"
              "openSession(" +
                  allBytes() +
                  ",,41)\n"
                  "subscribe(TransferClientProxy)\n"
                  "createBitmap(" +
                  ToString(bitmapInfo) +
                  ")\n"
                  "writeChunk(4,-5,6,WriteChunkMonitorProxy)\n"
                  "prepareForTransfer(" +
                  ToString(transferInfo) +
                  ")\n"
                  "close()\nabort()\nunsubscribe()\nclose()\n"
                  "initializeAfterLowPower()\nresetBoard()\n"
                  "removeStatusListener(same)\n");
    // connected() came back within the call, on the thread that made it, as in
    // one process; disconnected() from a board thread.
    EXPECT_THAT(status->calls(), ElementsAre("connected here", "disconnected elsewhere"));
    EXPECT_THAT(monitor->calls(), ElementsAre("true,5"));
    EXPECT_THAT(transferClient->calls(), ElementsAre("chunkWriteCompleted(4)", "bitmapPrepared",
                                                     "transferCompleted(TRANSFERRESULT_FAILED_RESET_REQUIRED)"));
    // The bitmap that came back twice is the very proxy createBitmap gave.
    EXPECT_THAT(transferClient->takeBitmaps(), ElementsAre(bitmap, bitmap));

    bitmap.reset();
    session.reset();
    ASSERT_EQ(pelto_transport_settle(5000), 1);
    EXPECT_THAT(linesOf(journal()), UnorderedElementsAreArray({"~Bitmap", "~Session"}));
}

// What either side lets go of is given back in the process that owns it, and
// the whole chain behind it: the board's bitmap held this process's transfer
// client, which goes once the bitmap has gone.
TEST_F(AcrossProcesses, ReleasesReachTheOwnerAndWhatItHeld) {
    const auto transferClient = std::make_shared<TransferClient>();
    const auto monitor = std::make_shared<Monitor>();
    int out = 0;
    auto session = transfer->openSession("a", "b", 1, out);
    session->subscribe(transferClient);
    auto bitmap = session->createBitmap(BitmapInfo());
    session->unsubscribe();
    bitmap->writeChunk(1, 2, 3, monitor);
    ASSERT_EQ(pelto_transport_settle(5000), 1);
    // The server let go of the monitor when writeChunk returned.
    ASSERT_EQ(monitor->events().size(), 2u);
    EXPECT_EQ(monitor->events()[1], "destroyed");
    EXPECT_EQ(transferClient->events().size(), 1u);  // still held by the board's bitmap

    bitmap.reset();
    ASSERT_EQ(pelto_transport_settle(5000), 1);
    EXPECT_EQ(transferClient->events().size(), 2u);
    session.reset();
    ASSERT_EQ(pelto_transport_settle(5000), 1);
    EXPECT_THAT(linesOf(journal()), ElementsAre("openSession(a,b,1)", "subscribe(TransferClientProxy)",
                                                "createBitmap(" + ToString(BitmapInfo()) + ")", "unsubscribe()",
                                                "writeChunk(1,2,3,WriteChunkMonitorProxy)", "~Bitmap", "~Session"));
}

// A remote object that arrives while this process's flat object for it is
// dying (its last reference gone, its destroy callback not yet run) gets a new
// flat object; the dying one's destroy leaves the new one in place, which is
// what arrives next time.
TEST_F(AcrossProcesses, AnObjectArrivingWhileItsHandleIsDyingGetsANewOne) {
    const auto transferClient = std::make_shared<TransferClient>();
    int out = 0;
    const auto session = transfer->openSession("a", "b", 1, out);
    session->subscribe(transferClient);
    auto bitmap = session->createBitmap(BitmapInfo());
    pelto::testing::setDeferredDestroy(true);
    bitmap.reset();
    ASSERT_GE(pelto::testing::pendingDestroys(), 1u);
    session->close();  // the board hands its bitmap back
    const auto arrived = transferClient->takeBitmaps();
    ASSERT_THAT(arrived, SizeIs(1));
    pelto::testing::setDeferredDestroy(false);
    pelto::testing::runDeferredDestroys();

    session->close();
    EXPECT_THAT(transferClient->takeBitmaps(), ElementsAre(arrived[0]));
    arrived[0]->abort();
    EXPECT_THAT(linesOf(journal()), Contains("abort()"));
}

// Each level holds a thread on both sides while the next one runs.
TEST_F(AcrossProcesses, CallsNestFortyLevelsDeep) {
    int out = 0;
    const auto session = transfer->openSession("a", "b", 1, out);
    const std::shared_ptr<IBitmap> bitmap = session->createBitmap(BitmapInfo());
    const auto monitor = std::make_shared<Monitor>();
    std::weak_ptr<Monitor> self = monitor;
    monitor->onCall = [&bitmap, self](int value) {
        if (value > 0) bitmap->writeChunk(value - 1, 0, 0, self.lock());
    };
    bitmap->writeChunk(40, 0, 0, monitor);
    EXPECT_EQ(monitor->calls().size(), 41u);
    EXPECT_EQ(monitor->calls().back(), "true,0");
    monitor->onCall = nullptr;
}

TEST_F(AcrossProcesses, SixteenThreadsCallAtOnce) {
    constexpr int kThreads = 16;
    constexpr int kChunks = 25;
    pelto_test::StartLine start(kThreads);
    std::vector<std::shared_ptr<Monitor>> monitors;
    monitors.reserve(kThreads);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) monitors.push_back(std::make_shared<Monitor>());
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arriveAndWait();
            int out = 0;
            const auto session = transfer->openSession("thread", std::to_string(t), t, out);
            const auto bitmap = session->createBitmap(BitmapInfo());
            for (int chunk = 0; chunk < kChunks; ++chunk)
                bitmap->writeChunk(2 * chunk, t, 0, monitors[static_cast<std::size_t>(t)]);
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        const std::vector<std::string> calls = monitors[static_cast<std::size_t>(t)]->calls();
        ASSERT_EQ(calls.size(), static_cast<std::size_t>(kChunks));
        EXPECT_EQ(calls.back(), "true," + std::to_string(2 * (kChunks - 1) + t));
    }
    journal();
}

// One component library file serves in one process and across two: this
// process calls a board of its own through it, and the peer serves this
// process's calls through the very same file.
TEST_F(AcrossProcesses, InProcessAndAcrossProcessesRunTheSameComponentLibrary) {
    const auto journal = std::make_shared<Journal>();
    Board::publish(std::make_shared<Board>(journal));
    ITransfer::Connect()->resetBoard();  // the most recent transfer object: the local board's
    Board::withdraw();
    EXPECT_EQ(journal->take(), "resetBoard()\n");
    EXPECT_EQ(transfer->getFirmwareVersion(), allBytes());

    const std::string here = loadedComponent();
    const std::string there = componentLine.substr(std::string("component ").size());
    ASSERT_FALSE(here.empty());
    EXPECT_EQ(here, there);
    std::cout << "component, in-process and across processes, in this process: " << here
              << "\ncomponent serving them across processes, in the peer:        " << there << std::endl;
}

}  // namespace
}  // namespace transport_test
