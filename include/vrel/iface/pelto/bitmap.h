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
    // way to the implementation, which gives them their meaning. On the
    // example board (examples/board/board.h), as in the README's
    // writeChunk(0, 0, 64, monitor): `first` is the chunk's index, `second`
    // the first scanline it holds and `third` how many scanlines it holds.
    // Chunks come in order and without gaps: the board stores a chunk whose
    // index is the number of chunks stored so far, whose first scanline is the
    // number of scanlines stored so far, and that holds at least one scanline
    // and no more than are missing (of BitmapInfo's scanlines); it refuses any
    // other. The monitor hears which, before writeChunk returns; the session's
    // subscriber then hears chunkWriteCompleted for a stored chunk.
    virtual void writeChunk(int first, int second, int third, std::shared_ptr<IWriteChunkMonitor> monitor) = 0;
    // Ends the bitmap; the example board lets go of its scanlines and refuses
    // later chunks.
    virtual void close() = 0;
    // Asks for the bitmap's transfer, as `info` describes it (padding,
    // clipping window, calibration, ink limits, curves). On the example board
    // the session's subscriber hears bitmapPrepared before this returns and
    // transferCompleted later, from the board's own thread: TRANSFERRESULT_OK
    // when every scanline was stored, the clipping window lies within the
    // bitmap and the session needs no reset. A bitmap is transferred once.
    virtual void prepareForTransfer(const TransferInfo& info) = 0;
    // Gives the bitmap up without a transfer.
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
