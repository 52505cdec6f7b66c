// IWriteChunkMonitor across the flat boundary: its proxy, its callback and its conversions.
#include <vrel/iface/pelto/write_chunk_monitor.h>

#include <memory>

#include "interfaces/call.h"

namespace vrel::iface::pelto {

// Carries IWriteChunkMonitor's single notification over the flat boundary: the proxy sends it out
// as a flat operation, the callback table leads it back to writeChunkHandled, and the conversion
// functions use the Bridge to pass between object and handle.
IWriteChunkMonitor::~IWriteChunkMonitor() = default;

class WriteChunkMonitorProxy;
// Nothing but a tag: it has no members, and as a type of its own it keeps this interface's StubTag
// distinct from those of the others.
struct WriteChunkMonitorStub {};

template <>
struct bridge::Traits<pelto_write_chunk_monitor_t> {
    using Proxy = WriteChunkMonitorProxy;
    using StubTag = WriteChunkMonitorStub;
    static const pelto_write_chunk_monitor_callbacks_t callbacks;
    static Registries<pelto_write_chunk_monitor_t> registries;
};
bridge::Registries<pelto_write_chunk_monitor_t> bridge::Traits<pelto_write_chunk_monitor_t>::registries;
using WriteChunkMonitorBridge = bridge::Bridge<pelto_write_chunk_monitor_t>;

class WriteChunkMonitorProxy final : public bridge::ProxyBase<pelto_write_chunk_monitor_t> {
public:
    using ProxyBase::ProxyBase;

    // The arguments must keep the declared order. bool and int convert to each other implicitly,
    // so a reversed pair could pass the compiler, and (true, 7) would then arrive as (true, 1).
    void writeChunkHandled(bool flag, int value) override {
        call<op::write_chunk_monitor__write_chunk_handled>(flag, value);
    }
};

const pelto_write_chunk_monitor_callbacks_t bridge::Traits<pelto_write_chunk_monitor_t>::callbacks =
    bridge::CallbackTable<pelto_write_chunk_monitor_t>()
        .on<op::write_chunk_monitor__write_chunk_handled, &IWriteChunkMonitor::writeChunkHandled>()
        .table();

template struct bridge::Conversion<pelto_write_chunk_monitor_t>;

pelto_write_chunk_monitor_t* ConvertWriteChunkMonitorPtr_TO_pelto_write_chunk_monitor_h(
    std::shared_ptr<IWriteChunkMonitor> monitor) {
    return WriteChunkMonitorBridge::toHandle(monitor);
}

std::shared_ptr<IWriteChunkMonitor> Convertpelto_write_chunk_monitor_h_TO_WriteChunkMonitorPtr(
    pelto_write_chunk_monitor_t* handle) {
    return WriteChunkMonitorBridge::toObject(handle);
}

}  // namespace vrel::iface::pelto
