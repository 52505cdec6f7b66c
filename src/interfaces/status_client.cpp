// IStatusClient across the flat boundary: its proxy, its callbacks and its conversions.
#include <vrel/iface/pelto/status_client.h>

#include <memory>

#include "interfaces/call.h"

namespace vrel::iface::pelto {

// Carries IStatusClient's two notifications over the flat boundary. StatusClientProxy sends each
// one out as a flat operation, and the callback table brings that operation back to the method it
// began as. The conversion functions reach both halves through the Bridge, which finds them in
// Traits.
IStatusClient::~IStatusClient() = default;

class StatusClientProxy;
struct StatusClientStub {};

template <>
struct bridge::Traits<pelto_status_client_t> {
    using Proxy = StatusClientProxy;
    using StubTag = StatusClientStub;
    static const pelto_status_client_callbacks_t callbacks;
    static Registries<pelto_status_client_t> registries;
};
// A full specialization is an ordinary class, so its static member is defined without template <>,
// and exactly once in the program.
bridge::Registries<pelto_status_client_t> bridge::Traits<pelto_status_client_t>::registries;
using StatusClientBridge = bridge::Bridge<pelto_status_client_t>;

class StatusClientProxy final : public bridge::ProxyBase<pelto_status_client_t> {
public:
    using ProxyBase::ProxyBase;

    void connected() override { call<op::status_client__connected>(); }
    void disconnected() override { call<op::status_client__disconnected>(); }
};

// Both methods take nothing and return nothing, so their types would not reveal a swap: exchanging
// the two here, or in the proxy alone, would report a connection as a disconnection.
const pelto_status_client_callbacks_t bridge::Traits<pelto_status_client_t>::callbacks =
    bridge::CallbackTable<pelto_status_client_t>()
        .on<op::status_client__connected, &IStatusClient::connected>()
        .on<op::status_client__disconnected, &IStatusClient::disconnected>()
        .table();

template struct bridge::Conversion<pelto_status_client_t>;

pelto_status_client_t* ConvertStatusClientPtr_TO_pelto_status_client_h(std::shared_ptr<IStatusClient> client) {
    return StatusClientBridge::toHandle(client);
}

std::shared_ptr<IStatusClient> Convertpelto_status_client_h_TO_StatusClientPtr(pelto_status_client_t* handle) {
    return StatusClientBridge::toObject(handle);
}

}  // namespace vrel::iface::pelto
