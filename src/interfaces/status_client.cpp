// IStatusClient across the flat boundary: its proxy, its callbacks and its conversions.
#include <vrel/iface/pelto/status_client.h>

#include "bridge/bridge.h"

namespace vrel::iface::pelto {

IStatusClient::~IStatusClient() = default;

class StatusClientProxy;
struct StatusClientStub {};  // its type identity keys the stub registry's lock

struct StatusClientTraits {
    using Interface = IStatusClient;
    using Handle = pelto_status_client_t;
    using Proxy = StatusClientProxy;
    using StubTag = StatusClientStub;
    PELTO_FLAT_OBJECT_FUNCTIONS(status_client)
    static const pelto_status_client_callbacks_t callbacks;
    static bridge::Registries<StatusClientTraits> registries;
};
using StatusClientBridge = bridge::Bridge<StatusClientTraits>;

bridge::Registries<StatusClientTraits> StatusClientTraits::registries;

class StatusClientProxy final : public bridge::ProxyBase<StatusClientTraits> {
public:
    using ProxyBase::ProxyBase;

    void connected() override { pelto_status_client_connected(handle()); }
    void disconnected() override { pelto_status_client_disconnected(handle()); }
};

const pelto_status_client_callbacks_t StatusClientTraits::callbacks = {
    /* connected */
    [](pelto_status_client_t* self) { StatusClientBridge::implementation(self)->connected(); },
    /* disconnected */
    [](pelto_status_client_t* self) { StatusClientBridge::implementation(self)->disconnected(); },
};

pelto_status_client_t* ConvertStatusClientPtr_TO_pelto_status_client_h(
    std::shared_ptr<IStatusClient> client) {
    return StatusClientBridge::toHandle(client);
}

std::shared_ptr<IStatusClient> Convertpelto_status_client_h_TO_StatusClientPtr(
    pelto_status_client_t* handle) {
    return StatusClientBridge::toObject(handle);
}

}  // namespace vrel::iface::pelto
