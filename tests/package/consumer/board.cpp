// A board of a user of the installed library, for the consumer's transport
// client: serves a transfer server of its own at ADDRESS until CLIENTS clients
// have come and gone, or for 60 s at most.
//
//   board ADDRESS CLIENTS
//
// Exits 0 when the clients came and went and the flat layer holds nothing of
// theirs, 1 otherwise, 2 for a wrong command line.
#include <pelto/transport.h>
#include <vrel/iface/pelto/transfer.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

namespace {

using namespace vrel::iface::pelto;

constexpr pelto__int_t kServeMs = 60000;

class Session final : public ISession {
public:
    std::shared_ptr<IBitmap> createBitmap(const BitmapInfo&) override { return nullptr; }
    void subscribe(std::shared_ptr<ITransferClient>) override {}
    void unsubscribe() override {}
    void close() override {}
};

class Board final : public ITransfer {
public:
    static void publish(std::shared_ptr<Board> board) { RegisterServer(std::move(board)); }
    static void withdraw() { UnregisterServer(); }

    std::shared_ptr<ISession> openSession(const std::string&, const std::string&, int priority,
                                          int& sessionNumber) override {
        sessionNumber = priority + 1;
        return std::make_shared<Session>();
    }
    // A listener hears at once that the board is there.
    void addStatusListener(const std::string&, std::shared_ptr<IStatusClient> client) override {
        if (client) client->connected();
    }
    void removeStatusListener(std::shared_ptr<IStatusClient>) override {}
    void initializeAfterLowPower() override {}
    std::string getFirmwareVersion() override { return "consumer board 1.0"; }
    std::string getDriverVersion() override { return "consumer driver 1.0"; }
    void resetBoard() override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::atoi(argv[2]) < 1) {
        std::cerr << "usage: board ADDRESS CLIENTS\n";
        return 2;
    }
    Board::publish(std::make_shared<Board>());
    pelto_transfer_t* const transfer = pelto_transfer__connect();  // the board just published
    pelto_transport_server_t* const server = pelto_transport_serve(argv[1], transfer);
    pelto_transfer__remove_ref(transfer);
    bool served = false;
    if (server != nullptr) {
        std::cout << "board: serving at " << pelto_transport_server_address(server) << std::endl;
        served = pelto_transport_server_wait(server, std::atoi(argv[2]), kServeMs) == 1;
        pelto_transport_server_stop(server);
    }
    Board::withdraw();
    std::cout << "board: " << argv[2] << " client(s) " << (served ? "came and went" : "did not come and go in time")
              << std::endl;
    return served ? 0 : 1;
}
