// IWriteChunkMonitor across the flat boundary: its proxy, its callback and its conversions.
#include <vrel/iface/pelto/conversions.h>
#include <vrel/iface/pelto/write_chunk_monitor.h>

#include "bridge/bridge.h"

namespace vrel::iface::pelto {

IWriteChunkMonitor::~IWriteChunkMonitor() = default;

class WriteChunkMonitorProxy;
struct WriteChunkMonitorStub {};  // its type identity keys the stub registry's lock

struct WriteChunkMonitorTraits {
    using Interface = IWriteChunkMonitor;
    using Handle = pelto_write_chunk_monitor_t;
    using Proxy = WriteChunkMonitorProxy;
    using StubTag = WriteChunkMonitorStub;
    PELTO_FLAT_OBJECT_FUNCTIONS(write_chunk_monitor)
    static const pelto_write_chunk_monitor_callbacks_t callbacks;
    static bridge::Registries<WriteChunkMonitorTraits> registries;
};
using WriteChunkMonitorBridge = bridge::Bridge<WriteChunkMonitorTraits>;

bridge::Registries<WriteChunkMonitorTraits> WriteChunkMonitorTraits::registries;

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

pelto_write_chunk_monitor_t* ConvertWriteChunkMonitorPtr_TO_pelto_write_chunk_monitor_h(
    std::shared_ptr<IWriteChunkMonitor> monitor) {
    return WriteChunkMonitorBridge::toHandle(monitor);
}

std::shared_ptr<IWriteChunkMonitor> Convertpelto_write_chunk_monitor_h_TO_WriteChunkMonitorPtr(
    pelto_write_chunk_monitor_t* handle) {
    return WriteChunkMonitorBridge::toObject(handle);
}

}  // namespace vrel::iface::pelto
