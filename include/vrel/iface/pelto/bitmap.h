// IBitmap: a bitmap that a session created for transfer to the board.
#ifndef VREL_IFACE_PELTO_BITMAP_H
#define VREL_IFACE_PELTO_BITMAP_H

#include <pelto/common.h>
#include <vrel/iface/pelto/export.h>
#include <vrel/iface/pelto/transfer_info.h>
#include <vrel/iface/pelto/write_chunk_monitor.h>
#include <vrel/iface/reference.h>

#include <memory>

namespace vrel::iface::pelto {

class PELTO_API IBitmap : public IReference {
public:
    ~IBitmap() override;

    // Writes one chunk; the three integers keep their order and values on the
    // way to the implementation, which gives them their meaning.
    virtual void writeChunk(int first, int second, int third, std::shared_ptr<IWriteChunkMonitor> monitor) = 0;
    virtual void close() = 0;
    virtual void prepareForTransfer(const TransferInfo& info) = 0;
    virtual void abort() = 0;
};

// Null for an empty pointer; otherwise a handle with one new reference that the
// caller gives back with pelto_bitmap__remove_ref.
PELTO_API pelto_bitmap_t* ConvertBitmapPtr_TO_pelto_bitmap_h(std::shared_ptr<IBitmap> bitmap);

// Empty for null. The handle stays the caller's: a handle built around a local
// implementation gives that implementation, any other its proxy.
PELTO_API std::shared_ptr<IBitmap> Convertpelto_bitmap_h_TO_BitmapPtr(pelto_bitmap_t* handle);

}  // namespace vrel::iface::pelto

#endif  // VREL_IFACE_PELTO_BITMAP_H
