// ITransferClient: hears how the transfers of a session proceed.
#ifndef VREL_IFACE_PELTO_TRANSFER_CLIENT_H
#define VREL_IFACE_PELTO_TRANSFER_CLIENT_H

#include <pelto/common.h>
#include <vrel/iface/pelto/bitmap.h>
#include <vrel/iface/pelto/export.h>
#include <vrel/iface/pelto/transfer_result.h>
#include <vrel/iface/reference.h>

#include <memory>

namespace vrel::iface::pelto {

// Called on the thread the server calls from (reference.h), which may be the
// server's own worker while the client waits in another call; from a server
// in another process, on a transport worker thread.
class PELTO_API ITransferClient : public IReference {
public:
    ~ITransferClient() override;

    // A chunk was stored. On the example board (examples/board/board.h),
    // `value` is its index, told after its monitor heard writeChunkHandled.
    virtual void chunkWriteCompleted(int value) = 0;
    // The bitmap's transfer was asked for and prepared (prepareForTransfer).
    virtual void bitmapPrepared(std::shared_ptr<IBitmap> bitmap) = 0;
    // The bitmap's transfer ended with `result`. The example board tells it
    // from its own thread, after prepareForTransfer has returned.
    virtual void transferCompleted(std::shared_ptr<IBitmap> bitmap, TransferResult result) = 0;
};

// Null for an empty pointer; otherwise a handle with one new reference that the
// caller gives back with pelto_transfer_client__remove_ref.
PELTO_API pelto_transfer_client_t* ConvertTransferClientPtr_TO_pelto_transfer_client_h(
    std::shared_ptr<ITransferClient> client);

// Empty for null. The handle stays the caller's: a handle built around a local
// implementation gives that implementation, any other its proxy.
PELTO_API std::shared_ptr<ITransferClient> Convertpelto_transfer_client_h_TO_TransferClientPtr(
    pelto_transfer_client_t* handle);

}  // namespace vrel::iface::pelto

#endif  // VREL_IFACE_PELTO_TRANSFER_CLIENT_H
