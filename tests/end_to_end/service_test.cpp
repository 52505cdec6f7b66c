// The whole object graph in one process: a server registered with
// RegisterServer and a client that walks it from Connect to transferCompleted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pelto/testing.h>
#include <vrel/iface/pelto/transfer.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/flat_objects.h"

namespace {

using namespace vrel::iface::pelto;
using testing::ElementsAre;

class Bitmap : public IBitmap {
public:
    explicit Bitmap(std::shared_ptr<ITransferClient> client) : client_(std::move(client)) {}
    void writeChunk(int first, int second, int third, std::shared_ptr<IWriteChunkMonitor> monitor) override {
        monitor->writeChunkHandled(true, first + second + third);
        client_->chunkWriteCompleted(first);
    }
    void close() override {}
    void prepareForTransfer(const TransferInfo& info) override {
        lastTransfer = info;
        const auto self = self_.lock();
        client_->bitmapPrepared(self);
        client_->transferCompleted(self, TRANSFERRESULT_FAILED_RESET_REQUIRED);
    }
    void abort() override {}

    std::weak_ptr<IBitmap> self_;
    TransferInfo lastTransfer;

private:
    std::shared_ptr<ITransferClient> client_;
};

class Session : public ISession, public pelto_test::StubEvents {
public:
    std::shared_ptr<IBitmap> createBitmap(const BitmapInfo& info) override {
        lastInfo = info;
        auto bitmap = std::make_shared<Bitmap>(client_);
        bitmap->self_ = bitmap;
        return bitmap;
    }
    void subscribe(std::shared_ptr<ITransferClient> client) override { client_ = std::move(client); }
    void unsubscribe() override { client_.reset(); }
    void close() override {}

    BitmapInfo lastInfo;

private:
    std::shared_ptr<ITransferClient> client_;
};

class Server : public ITransfer, public pelto_test::StubEvents {
public:
    static void publish(std::shared_ptr<Server> server) { RegisterServer(std::move(server)); }
    static void withdraw() { UnregisterServer(); }

    std::shared_ptr<ISession> openSession(const std::string&, const std::string&, int value, int& out) override {
        out = value + 1;
        session = std::make_shared<Session>();
        return session;
    }
    void addStatusListener(const std::string&, std::shared_ptr<IStatusClient> client) override {
        listener_ = std::move(client);
        listener_->connected();
    }
    void removeStatusListener(std::shared_ptr<IStatusClient> client) override {
        if (client == listener_) listener_.reset();
    }
    void initializeAfterLowPower() override {}
    std::string getFirmwareVersion() override { return "fw-1"; }
    std::string getDriverVersion() override { return "drv-1"; }
    void resetBoard() override {
        listener_->disconnected();
        listener_->connected();
    }

    std::shared_ptr<Session> session;

private:
    std::shared_ptr<IStatusClient> listener_;
};

class Client : public ITransferClient, public IStatusClient, public IWriteChunkMonitor {
public:
    void chunkWriteCompleted(int value) override { record("chunk " + std::to_string(value)); }
    void bitmapPrepared(std::shared_ptr<IBitmap> bitmap) override {
        prepared = bitmap;
        record("prepared");
    }
    void transferCompleted(std::shared_ptr<IBitmap> bitmap, TransferResult result) override {
        completed = bitmap;
        record(std::string("completed ") + (result == TRANSFERRESULT_FAILED_RESET_REQUIRED ? "reset" : "ok"));
    }
    void connected() override { record("connected"); }
    void disconnected() override { record("disconnected"); }
    void writeChunkHandled(bool flag, int value) override {
        record(std::string("handled ") + (flag ? "1 " : "0 ") + std::to_string(value));
    }

    std::vector<std::string> events;
    std::shared_ptr<IBitmap> prepared;
    std::shared_ptr<IBitmap> completed;

private:
    void record(std::string event) { events.push_back(std::move(event)); }
};

TEST(EndToEnd, AClientWalksTheWholeServiceOfARegisteredServer) {
    const auto server = std::make_shared<Server>();
    Server::publish(server);
    ASSERT_EQ(server->events().size(), 1u) << "stubCreated before RegisterServer returned";
    {
        const auto client = std::make_shared<Client>();
        const auto transfer = ITransfer::Connect();
        ASSERT_NE(transfer, server) << "the client talks to a proxy";
        EXPECT_EQ(transfer->getFirmwareVersion(), "fw-1");
        transfer->addStatusListener("client", client);

        int sessionNumber = 0;
        const auto session = transfer->openSession("client", "job", 41, sessionNumber);
        EXPECT_EQ(sessionNumber, 42);
        EXPECT_EQ(session, server->session) << "a local session arrives as itself";
        session->subscribe(client);

        BitmapInfo info;
        info.setCntPixelsPerScanline(1024);
        info.setCntScanlines(2);
        CalibrationInfo calibration;
        CmykCurves curves;
        curves.setC(Curve{0, 128, 255});
        calibration.setJobCurves(curves);
        info.setCalibrationInfo(calibration);
        const auto bitmap = session->createBitmap(info);
        EXPECT_EQ(server->session->lastInfo, info);

        bitmap->writeChunk(1, 0, 1024, client);
        bitmap->writeChunk(2, 1024, 1024, client);
        TransferInfo transferInfo;
        transferInfo.setIsColor(true);
        bitmap->prepareForTransfer(transferInfo);
        EXPECT_EQ(client->prepared, bitmap);
        EXPECT_EQ(client->completed, bitmap) << "the bitmap arrives as the object itself";

        transfer->resetBoard();
        transfer->removeStatusListener(client);
        session->unsubscribe();
        session->close();
        EXPECT_THAT(client->events, ElementsAre("connected", "handled 1 1025", "chunk 1", "handled 1 2050", "chunk 2",
                                                "prepared", "completed reset", "disconnected", "connected"));
        client->prepared.reset();
        client->completed.reset();
    }
    EXPECT_EQ(server->events().size(), 1u) << "still registered";
    Server::withdraw();
    EXPECT_EQ(server->events().back(), "destroyed");
    EXPECT_EQ(server.use_count(), 1);
}

}  // namespace
