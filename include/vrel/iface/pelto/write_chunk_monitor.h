// IWriteChunkMonitor: goes with each chunk written to a bitmap, and hears how
// that chunk was handled.
#ifndef VREL_IFACE_PELTO_WRITE_CHUNK_MONITOR_H
#define VREL_IFACE_PELTO_WRITE_CHUNK_MONITOR_H

#include <pelto/common.h>
#include <vrel/iface/pelto/export.h>
#include <vrel/iface/reference.h>

#include <memory>

namespace vrel::iface::pelto {

// Called on the thread the bitmap calls from (reference.h). From a bitmap in
// another process that calls it while it serves writeChunk, as the example
// board does, on the thread that called writeChunk, as in one process; from
// any other thread of that process, on a transport worker thread.
class PELTO_API IWriteChunkMonitor : public IReference {
public:
    ~IWriteChunkMonitor() override;

    // The flag and the value are settled between the bitmap and the monitor.
    // On the example board (examples/board/board.h): `flag` is whether the
    // chunk was stored, and `value` how many scanlines the bitmap holds after
    // it.
    virtual void writeChunkHandled(bool flag, int value) = 0;
};

// Null for an empty pointer; otherwise a handle with one new reference that the
// caller gives back with pelto_write_chunk_monitor__remove_ref.
PELTO_API pelto_write_chunk_monitor_t* ConvertWriteChunkMonitorPtr_TO_pelto_write_chunk_monitor_h(
    std::shared_ptr<IWriteChunkMonitor> monitor);

// Empty for null. The handle stays the caller's: a handle built around a local
// implementation gives that implementation, any other its proxy.
PELTO_API std::shared_ptr<IWriteChunkMonitor> Convertpelto_write_chunk_monitor_h_TO_WriteChunkMonitorPtr(
    pelto_write_chunk_monitor_t* handle);

}  // namespace vrel::iface::pelto

#endif  // VREL_IFACE_PELTO_WRITE_CHUNK_MONITOR_H
