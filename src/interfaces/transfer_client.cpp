// ITransferClient across the flat boundary: its proxy, its callbacks and its conversions.
#include <vrel/iface/pelto/conversions.h>
#include <vrel/iface/pelto/transfer_client.h>

#include "bridge/bridge.h"
#include "bridge/owned.h"

namespace vrel::iface::pelto {

ITransferClient::~ITransferClient() = default;

// TransferClientProxy, TransferClientStub, TransferClientTraits, its registries and TransferClientBridge.
PELTO_DECLARE_BRIDGE(TransferClient, transfer_client)
using bridge::Owned;

class TransferClientProxy final : public bridge::ProxyBase<TransferClientTraits> {
public:
    using ProxyBase::ProxyBase;

    void chunkWriteCompleted(int value) override {
        pelto_transfer_client_chunk_write_completed(handle(), Convertint_TO_pelto__int_t(value));
    }

    void bitmapPrepared(std::shared_ptr<IBitmap> bitmap) override {
        const Owned flatBitmap(ConvertBitmapPtr_TO_pelto_bitmap_h(bitmap));
        pelto_transfer_client_bitmap_prepared(handle(), flatBitmap.get());
    }

    void transferCompleted(std::shared_ptr<IBitmap> bitmap, TransferResult result) override {
        const Owned flatBitmap(ConvertBitmapPtr_TO_pelto_bitmap_h(bitmap));
        const pelto_transfer_result_t flatResult = ConvertTransferResult_TO_pelto_transfer_result_t(result);
        pelto_transfer_client_transfer_completed(handle(), flatBitmap.get(), flatResult);
    }
};

const pelto_transfer_client_callbacks_t TransferClientTraits::callbacks = {
    /* chunk_write_completed */
    [](pelto_transfer_client_t* self, pelto__int_t value) {
        TransferClientBridge::implementation(self)->chunkWriteCompleted(Convertpelto__int_t_TO_int(value));
    },
    /* bitmap_prepared */
    [](pelto_transfer_client_t* self, pelto_bitmap_t* bitmap) {
        const auto implementation = TransferClientBridge::implementation(self);
        const auto objectBitmap = Convertpelto_bitmap_h_TO_BitmapPtr(bitmap);
        implementation->bitmapPrepared(objectBitmap);
    },
    /* transfer_completed */
    [](pelto_transfer_client_t* self, pelto_bitmap_t* bitmap, pelto_transfer_result_t result) {
        const auto implementation = TransferClientBridge::implementation(self);
        const auto objectBitmap = Convertpelto_bitmap_h_TO_BitmapPtr(bitmap);
        const TransferResult objectResult = Convertpelto_transfer_result_t_TO_TransferResult(result);
        implementation->transferCompleted(objectBitmap, objectResult);
    },
};

PELTO_DEFINE_CONVERSIONS(TransferClient, transfer_client)

}  // namespace vrel::iface::pelto
