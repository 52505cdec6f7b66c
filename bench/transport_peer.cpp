// The other process of the transport's benchmarks:
//   pelto_bench_peer <full socket> <floor socket> <bare socket> <raw socket> [<certificates>]
// serves a board written against the object interface through the transport at
// the first, the threaded Cap'n Proto floor's server at the second, the bare
// Cap'n Proto floor's (one thread of its own) at the third, and echoes every
// byte it reads on the fourth (the physical floor: a one-byte ping-pong between
// the same two processes), until its input closes. With a folder of
// tools/make_certs.sh it serves the same board on the loopback at tcp: and at
// tls: (mutual TLS) too, and says where ("tcp <address>", "tls <address>")
// before it says "ready".
//   pelto_bench_peer --serve <address>
// serves the same board at that address alone (bench/delayed_link.sh).
// getDriverVersion answers with the heap bytes in use (glibc's mallinfo2).
#include <malloc.h>
#include <pelto/transport.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vrel/iface/pelto/transfer.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "bare_capnp.h"
#include "transport_floor.h"

namespace {

using namespace vrel::iface::pelto;

class BenchBitmap final : public IBitmap {
public:
    void writeChunk(int first, int second, int third, std::shared_ptr<IWriteChunkMonitor> monitor) override {
        monitor->writeChunkHandled(true, first + second + third);
    }
    void close() override {}
    void prepareForTransfer(const TransferInfo&) override {}
    void abort() override {}
};

class BenchSession final : public ISession {
public:
    std::shared_ptr<IBitmap> createBitmap(const BitmapInfo& info) override {
        scanlines_ += info.getCntScanlines();
        return std::make_shared<BenchBitmap>();
    }
    void subscribe(std::shared_ptr<ITransferClient>) override {}
    void unsubscribe() override {}
    void close() override {}

private:
    long scanlines_ = 0;
};

class BenchBoard final : public ITransfer {
public:
    static void publish(std::shared_ptr<BenchBoard> board) { RegisterServer(std::move(board)); }
    static void withdraw() { UnregisterServer(); }

    std::shared_ptr<ISession> openSession(const std::string&, const std::string&, int value, int& out) override {
        out = value + 1;
        return std::make_shared<BenchSession>();
    }
    void addStatusListener(const std::string&, std::shared_ptr<IStatusClient>) override {}
    void removeStatusListener(std::shared_ptr<IStatusClient>) override {}
    void initializeAfterLowPower() override {}
    std::string getFirmwareVersion() override { return "bench"; }
    std::string getDriverVersion() override { return std::to_string(mallinfo2().uordblks); }
    void resetBoard() override {}
};

}  // namespace

// Echoes what one connection sends, on a thread of its own, until it closes.
std::thread echo(const std::string& path) {
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listening, 1) != 0) {
        std::cerr << "pelto_bench_peer: cannot listen at " << path << "\n";
        std::exit(2);
    }
    return std::thread([listening] {
        const int connection = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listening);
        char byte = 0;
        while (connection >= 0 && ::read(connection, &byte, 1) == 1 && ::write(connection, &byte, 1) == 1) {}
        if (connection >= 0) ::close(connection);
    });
}

void waitForTheEndOfInput() {
    char ignored[64];
    while (::read(STDIN_FILENO, ignored, sizeof(ignored)) > 0) {}
}

int serveAlone(const char* address) {
    BenchBoard::publish(std::make_shared<BenchBoard>());
    pelto_transfer_t* const transfer = pelto_transfer__connect();
    pelto_transport_server_t* const server = pelto_transport_serve(address, transfer);
    pelto_transfer__remove_ref(transfer);
    if (server == nullptr) return 2;
    std::cout << "ready" << std::endl;
    waitForTheEndOfInput();
    pelto_transport_server_stop(server);
    BenchBoard::withdraw();
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--serve") return serveAlone(argv[2]);
    if (argc != 5 && argc != 6) {
        std::cerr
            << "usage: pelto_bench_peer <full socket> <floor socket> <bare socket> <raw socket> [<certificates>]\n"
               "       pelto_bench_peer --serve <address>\n";
        return 2;
    }
    std::thread echoing = echo(argv[4]);
    BenchBoard::publish(std::make_shared<BenchBoard>());
    pelto_transfer_t* const transfer = pelto_transfer__connect();
    pelto_transport_server_t* const server = pelto_transport_serve((std::string("unix:") + argv[1]).c_str(), transfer);
    pelto_transport_server_t* tcp = nullptr;
    pelto_transport_server_t* tls = nullptr;
    if (argc == 6) {
        const std::string folder = argv[5];
        const std::string certificate = folder + "/server.pem";
        const std::string key = folder + "/server.key";
        const std::string ca = folder + "/ca.pem";
        pelto_transport_options_t options;
        pelto_transport_options_init(&options);
        options.tls_certificate = certificate.c_str();
        options.tls_private_key = key.c_str();
        options.tls_trusted_ca = ca.c_str();
        tcp = pelto_transport_serve("tcp:0", transfer);
        tls = pelto_transport_serve_with_options("tls:0", transfer, &options);
        if (tcp == nullptr || tls == nullptr) return 2;
        std::cout << "tcp " << pelto_transport_server_address(tcp) << std::endl;
        std::cout << "tls " << pelto_transport_server_address(tls) << std::endl;
    }
    pelto_transfer__remove_ref(transfer);
    if (server == nullptr) return 2;
    {
        const pelto_bench::floor::Server floor(argv[2]);
        const pelto_bench::bare::Server bare(argv[3]);
        std::cout << "ready" << std::endl;
        waitForTheEndOfInput();
    }
    pelto_transport_server_stop(tls);
    pelto_transport_server_stop(tcp);
    pelto_transport_server_stop(server);
    BenchBoard::withdraw();
    echoing.join();
    return 0;
}
