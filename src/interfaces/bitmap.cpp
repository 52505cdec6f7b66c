// IBitmap across the flat boundary: its proxy, its callbacks and its conversions.
#include <vrel/iface/pelto/bitmap.h>

#include <memory>

#include "interfaces/call.h"

namespace vrel::iface::pelto {

// Carries IBitmap calls both ways over the flat boundary. A BitmapProxy sends its calls out
// through the flat functions, and the callback table brings flat calls in to an implementation's
// virtual methods. Traits hands both to the bridge, which the closing conversions use.
IBitmap::~IBitmap() = default;

class BitmapProxy;
struct BitmapStub {};

template <>
struct bridge::Traits<pelto_bitmap_t> {
    using Proxy = BitmapProxy;
    using StubTag = BitmapStub;
    static const pelto_bitmap_callbacks_t callbacks;
    static Registries<pelto_bitmap_t> registries;
};
bridge::Registries<pelto_bitmap_t> bridge::Traits<pelto_bitmap_t>::registries;
using BitmapBridge = bridge::Bridge<pelto_bitmap_t>;

class BitmapProxy final : public bridge::ProxyBase<pelto_bitmap_t> {
public:
    using ProxyBase::ProxyBase;

    // The monitor's flat reference is given back once the flat function returns, so a flat side
    // that keeps the monitor needs its own reference.
    void writeChunk(int first, int second, int third, std::shared_ptr<IWriteChunkMonitor> monitor) override {
        call<op::bitmap__write_chunk>(first, second, third, monitor);
    }
    void close() override { call<op::bitmap__close>(); }
    void prepareForTransfer(const TransferInfo& info) override { call<op::bitmap__prepare_for_transfer>(info); }
    void abort() override { call<op::bitmap__abort>(); }
};

// An operation added to the flat type's list stops table() from compiling until it is bound here.
const pelto_bitmap_callbacks_t bridge::Traits<pelto_bitmap_t>::callbacks =
    bridge::CallbackTable<pelto_bitmap_t>()
        .on<op::bitmap__write_chunk, &IBitmap::writeChunk>()
        .on<op::bitmap__close, &IBitmap::close>()
        .on<op::bitmap__prepare_for_transfer, &IBitmap::prepareForTransfer>()
        .on<op::bitmap__abort, &IBitmap::abort>()
        .table();

// Emits the definitions that the extern template in bridge/conversion.h makes other sources link
// to.
template struct bridge::Conversion<pelto_bitmap_t>;

pelto_bitmap_t* ConvertBitmapPtr_TO_pelto_bitmap_h(std::shared_ptr<IBitmap> bitmap) {
    return BitmapBridge::toHandle(bitmap);
}

std::shared_ptr<IBitmap> Convertpelto_bitmap_h_TO_BitmapPtr(pelto_bitmap_t* handle) {
    return BitmapBridge::toObject(handle);
}

}  // namespace vrel::iface::pelto
