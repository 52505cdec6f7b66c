// Uses the installed library from another binary: values and their text, and
// an implementation of its own that hears, through IStubNotify, when its flat
// object is built and when it goes (a cross-cast made inside the library).
#include <vrel/iface/pelto/pelto_tostring.h>
#include <vrel/iface/pelto/status_client.h>
#include <vrel/iface/pelto/stub_notify.h>

#include <iostream>
#include <memory>
#include <string>

namespace {

using namespace vrel::iface::pelto;

class Listener : public IStatusClient, public IStubNotify {
public:
    void connected() override { ++connectedCalls; }
    void disconnected() override {}
    void stubCreated(pelto__instance_id_t) override { ++created; }
    void stubDestroyed() override { ++destroyed; }

    int connectedCalls = 0;
    int created = 0;
    int destroyed = 0;
};

bool check(bool condition, const std::string& what) {
    std::cout << (condition ? "ok   " : "FAIL ") << what << "\n";
    return condition;
}

}  // namespace

int main() {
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

    return ok ? 0 : 1;
}
