// ITransferClient across the flat boundary: its proxy, its callbacks and its conversions.
#include <vrel/iface/pelto/transfer_client.h>

#include <memory>

#include "interfaces/call.h"

namespace vrel::iface::pelto {

// Carries the progress reports of a transfer over the flat boundary. TransferClientProxy sends
// each report out as a flat operation with its arguments, and the callback table leads that
// operation to the ITransferClient method of the implementation. Traits joins the two halves under
// pelto_transfer_client_t, where the Bridge behind the conversion functions finds them.
ITransferClient::~ITransferClient() = default;

class TransferClientProxy;
struct TransferClientStub {};

template <>
struct bridge::Traits<pelto_transfer_client_t> {
    using Proxy = TransferClientProxy;
    using StubTag = TransferClientStub;
    static const pelto_transfer_client_callbacks_t callbacks;
    static Registries<pelto_transfer_client_t> registries;
};
bridge::Registries<pelto_transfer_client_t> bridge::Traits<pelto_transfer_client_t>::registries;
using TransferClientBridge = bridge::Bridge<pelto_transfer_client_t>;

class TransferClientProxy final : public bridge::ProxyBase<pelto_transfer_client_t> {
public:
    using ProxyBase::ProxyBase;

    void chunkWriteCompleted(int value) override { call<op::transfer_client__chunk_write_completed>(value); }
    // The parameter is a shared_ptr by value, so it keeps its own reference to the bitmap while
    // the call runs, even if the caller's pointer is reset meanwhile.
    void bitmapPrepared(std::shared_ptr<IBitmap> bitmap) override {
        call<op::transfer_client__bitmap_prepared>(bitmap);
    }
    void transferCompleted(std::shared_ptr<IBitmap> bitmap, TransferResult result) override {
        call<op::transfer_client__transfer_completed>(bitmap, result);
    }
};

const pelto_transfer_client_callbacks_t bridge::Traits<pelto_transfer_client_t>::callbacks =
    bridge::CallbackTable<pelto_transfer_client_t>()
        .on<op::transfer_client__chunk_write_completed, &ITransferClient::chunkWriteCompleted>()
        .on<op::transfer_client__bitmap_prepared, &ITransferClient::bitmapPrepared>()
        .on<op::transfer_client__transfer_completed, &ITransferClient::transferCompleted>()
        .table();

// The explicit instantiation emits Conversion's members for this handle type in this file. It
// stands after the proxy class and the callback table, so both are complete and defined by then.
template struct bridge::Conversion<pelto_transfer_client_t>;

pelto_transfer_client_t* ConvertTransferClientPtr_TO_pelto_transfer_client_h(std::shared_ptr<ITransferClient> client) {
    return TransferClientBridge::toHandle(client);
}

std::shared_ptr<ITransferClient> Convertpelto_transfer_client_h_TO_TransferClientPtr(pelto_transfer_client_t* handle) {
    return TransferClientBridge::toObject(handle);
}

}  // namespace vrel::iface::pelto
