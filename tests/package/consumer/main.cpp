// Uses the installed library from another binary: values and their text, and
// an implementation of its own that hears, through IStubNotify, when its flat
// object is built and when it goes (a cross-cast made inside the library).
// Given the address of a board (board.cpp, or the installed example's
// --serve), it is a client of that board in another process as well, through
// pelto.transport: it asks only what any board answers.
//
//   app [ADDRESS]
#include <pelto/transport.h>
#include <vrel/iface/pelto/pelto_tostring.h>
#include <vrel/iface/pelto/status_client.h>
#include <vrel/iface/pelto/stub_notify.h>
#include <vrel/iface/pelto/transfer.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <string>

namespace {

using namespace vrel::iface::pelto;

// Called by the flat layer in this process, or by a transport thread for a
// board in another one.
class Listener : public IStatusClient, public IStubNotify {
public:
    void connected() override { ++connectedCalls; }
    void disconnected() override {}
    void stubCreated(pelto__instance_id_t) override { ++created; }
    void stubDestroyed() override { ++destroyed; }

    std::atomic<int> connectedCalls{0};
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
};

bool check(bool condition, const std::string& what) {
    std::cout << (condition ? "ok   " : "FAIL ") << what << "\n";
    return condition;
}

bool inThisProcess() {
    bool ok = true;
    Coordinates window;
    window.setLeft(10);
    window.setTop(20);
    window.setRight(300);
    window.setBottom(400);
    ok &= check(ToString(window) == "Coordinates; left=10; top=20; right=300; bottom=400", ToString(window));
    ok &= check(ToString(TRANSFERRESULT_FAILED_RESET_REQUIRED) == "TRANSFERRESULT_FAILED_RESET_REQUIRED",
                "ToString<TransferResult>");

    const auto listener = std::make_shared<Listener>();
    pelto_status_client_t* const handle = ConvertStatusClientPtr_TO_pelto_status_client_h(listener);
    pelto_status_client_connected(handle);
    ok &= check(Convertpelto_status_client_h_TO_StatusClientPtr(handle) == listener, "handle converts back");
    ok &= check(listener->created == 1 && listener->connectedCalls == 1, "stubCreated heard");
    pelto_status_client__remove_ref(handle);
    ok &= check(listener->destroyed == 1, "stubDestroyed heard");
    return ok;
}

// The board's transfer object through ITransfer::Connect, and a listener of
// this process that the board calls back.
bool withTheBoardAt(const std::string& address) {
    pelto_transport_client_t* const client = pelto_transport_connect(address.c_str(), 5000);
    if (!check(client != nullptr, "connected to the board at " + address)) return false;
    bool ok = true;
    {
        const std::shared_ptr<ITransfer> transfer = ITransfer::Connect();
        transfer->initializeAfterLowPower();  // a board may refuse sessions until it is woken
        const std::string firmware = transfer->getFirmwareVersion();
        ok &= check(!firmware.empty(), "the board's firmware version: " + firmware);
        int sessionNumber = 0;
        const std::shared_ptr<ISession> session = transfer->openSession("app", "job 42", 1, sessionNumber);
        ok &= check(session != nullptr && sessionNumber > 0,
                    "openSession across processes, with its out-value: session " + std::to_string(sessionNumber));
        if (session) session->close();

        const auto listener = std::make_shared<Listener>();
        transfer->addStatusListener("app", listener);
        ok &= check(listener->connectedCalls == 1, "the board called this process's listener back");
        transfer->removeStatusListener(listener);
    }
    pelto_transport_disconnect(client);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    bool ok = inThisProcess();
    if (argc > 1) ok &= withTheBoardAt(argv[1]);
    return ok ? 0 : 1;
}
