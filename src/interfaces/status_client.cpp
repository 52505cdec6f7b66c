// IStatusClient across the flat boundary: its proxy, its callbacks and its conversions.
#include <vrel/iface/pelto/status_client.h>

#include "bridge/bridge.h"

namespace vrel::iface::pelto {

IStatusClient::~IStatusClient() = default;

// StatusClientProxy, StatusClientStub, StatusClientTraits, its registries and StatusClientBridge.
PELTO_DECLARE_BRIDGE(StatusClient, status_client)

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

PELTO_DEFINE_CONVERSIONS(StatusClient, status_client)

}  // namespace vrel::iface::pelto
