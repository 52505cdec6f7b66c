// IWriteChunkMonitor across the flat boundary: its proxy, its callback and its conversions.
#include <vrel/iface/pelto/conversions.h>
#include <vrel/iface/pelto/write_chunk_monitor.h>

#include "bridge/bridge.h"

namespace vrel::iface::pelto {

IWriteChunkMonitor::~IWriteChunkMonitor() = default;

// WriteChunkMonitorProxy, WriteChunkMonitorStub, WriteChunkMonitorTraits, its registries and WriteChunkMonitorBridge.
PELTO_DECLARE_BRIDGE(WriteChunkMonitor, write_chunk_monitor)

class WriteChunkMonitorProxy final : public bridge::ProxyBase<WriteChunkMonitorTraits> {
public:
    using ProxyBase::ProxyBase;

    void writeChunkHandled(bool flag, int value) override {
        pelto_write_chunk_monitor_write_chunk_handled(handle(), Convertbool_TO_pelto__boolean_t(flag),
                                                      Convertint_TO_pelto__int_t(value));
    }
};

const pelto_write_chunk_monitor_callbacks_t WriteChunkMonitorTraits::callbacks = {
    /* write_chunk_handled */
    [](pelto_write_chunk_monitor_t* self, pelto__boolean_t flag, pelto__int_t value) {
        WriteChunkMonitorBridge::implementation(self)->writeChunkHandled(
            Convertpelto__boolean_t_TO_bool(flag), Convertpelto__int_t_TO_int(value));
    },
};

PELTO_DEFINE_CONVERSIONS(WriteChunkMonitor, write_chunk_monitor)

}  // namespace vrel::iface::pelto
