// Both directions of the bridge with the status client: a C++ implementation
// published as a flat handle and found again, and a foreign flat status client
// used through its proxy.
#include <pelto/testing.h>
#include <vrel/iface/pelto/status_client.h>

#include <iostream>
#include <memory>

namespace {

using namespace vrel::iface::pelto;

// Prints under the label "implementation", so the output shows which calls made through the flat
// handle came back into this C++ object.
class PrintingStatusClient : public IStatusClient {
public:
    void connected() override { std::cout << "  implementation: connected\n"; }
    void disconnected() override { std::cout << "  implementation: disconnected\n"; }
};

// A status client written against the flat C interface alone.
const pelto_status_client_callbacks_t kFlatCallbacks = {
    [](pelto_status_client_t*) { std::cout << "  flat client: connected\n"; },
    [](pelto_status_client_t*) { std::cout << "  flat client: disconnected\n"; },
};
constexpr pelto__int_t kOtherBinding = 2;

}  // namespace

int main() {
    bool ok = true;

    std::cout << "Publishing a C++ status client as a flat handle\n";
    const auto implementation = std::make_shared<PrintingStatusClient>();
    // The handle carries a reference that main gives back with pelto_status_client__remove_ref
    // once it is done; a reference kept past that point would show in the live count at the end.
    pelto_status_client_t* const published = ConvertStatusClientPtr_TO_pelto_status_client_h(implementation);
    pelto_status_client_connected(published);
    pelto_status_client_disconnected(published);
    // Comparing shared_ptrs compares addresses, so "yes" means the very same object came back, not
    // a proxy wrapped around its handle.
    const bool sameObject = Convertpelto_status_client_h_TO_StatusClientPtr(published) == implementation;
    std::cout << "  handle converts back to the implementation itself: " << (sameObject ? "yes" : "no")
              << "\n";
    ok = ok && sameObject;
    pelto_status_client__remove_ref(published);

    std::cout << "Wrapping a foreign flat status client in a proxy\n";
    pelto_status_client_t* const foreign =
        pelto_status_client__construct(kFlatCallbacks, nullptr, kOtherBinding, nullptr);
    {
        // The proxy lives in this block alone: its shared_ptr is released at the closing brace,
        // before main gives back its own reference and counts what is left alive.
        const auto proxy = Convertpelto_status_client_h_TO_StatusClientPtr(foreign);
        proxy->connected();
        proxy->disconnected();
        // Converted again while the first proxy is still held, so equal pointers mean that one
        // proxy serves both conversions.
        const bool oneProxy = Convertpelto_status_client_h_TO_StatusClientPtr(foreign) == proxy;
        std::cout << "  same handle gives the same proxy: " << (oneProxy ? "yes" : "no") << "\n";
        ok = ok && oneProxy;
    }
    pelto_status_client__remove_ref(foreign);

    // Counted after both handles were given back, so anything above 0 is a leak and makes the exit
    // status 1.
    const long alive = pelto::testing::liveCounts().total();
    std::cout << "Flat objects left alive: " << alive << "\n";
    ok = ok && alive == 0;
    return ok ? 0 : 1;
}
