// IBitmap across the flat boundary: its proxy, its callbacks and its conversions.
#include <vrel/iface/pelto/bitmap.h>
#include <vrel/iface/pelto/conversions.h>

#include "bridge/bridge.h"
#include "bridge/owned.h"

namespace vrel::iface::pelto {

IBitmap::~IBitmap() = default;

// BitmapProxy, BitmapStub, BitmapTraits, its registries and BitmapBridge.
PELTO_DECLARE_BRIDGE(Bitmap, bitmap)
using bridge::Owned;

class BitmapProxy final : public bridge::ProxyBase<BitmapTraits> {
public:
    using ProxyBase::ProxyBase;

    void writeChunk(int first, int second, int third, std::shared_ptr<IWriteChunkMonitor> monitor) override {
        const pelto__int_t flatFirst = Convertint_TO_pelto__int_t(first);
        const pelto__int_t flatSecond = Convertint_TO_pelto__int_t(second);
        const pelto__int_t flatThird = Convertint_TO_pelto__int_t(third);
        const Owned flatMonitor(ConvertWriteChunkMonitorPtr_TO_pelto_write_chunk_monitor_h(monitor));
        pelto_bitmap_write_chunk(handle(), flatFirst, flatSecond, flatThird, flatMonitor.get());
    }

    void close() override { pelto_bitmap_close(handle()); }

    void prepareForTransfer(const TransferInfo& info) override {
        const Owned flatInfo(ConvertTransferInfo_TO_pelto_transfer_info_h(info));
        pelto_bitmap_prepare_for_transfer(handle(), flatInfo.get());
    }

    void abort() override { pelto_bitmap_abort(handle()); }
};

const pelto_bitmap_callbacks_t BitmapTraits::callbacks = {
    /* write_chunk */
    [](pelto_bitmap_t* self, pelto__int_t first, pelto__int_t second, pelto__int_t third,
       pelto_write_chunk_monitor_t* monitor) {
        const auto implementation = BitmapBridge::implementation(self);
        const int objectFirst = Convertpelto__int_t_TO_int(first);
        const int objectSecond = Convertpelto__int_t_TO_int(second);
        const int objectThird = Convertpelto__int_t_TO_int(third);
        const auto objectMonitor = Convertpelto_write_chunk_monitor_h_TO_WriteChunkMonitorPtr(monitor);
        implementation->writeChunk(objectFirst, objectSecond, objectThird, objectMonitor);
    },
    /* close */
    [](pelto_bitmap_t* self) { BitmapBridge::implementation(self)->close(); },
    /* prepare_for_transfer */
    [](pelto_bitmap_t* self, pelto_transfer_info_t* info) {
        const auto implementation = BitmapBridge::implementation(self);
        const TransferInfo objectInfo = Convertpelto_transfer_info_h_TO_TransferInfo(info);
        implementation->prepareForTransfer(objectInfo);
    },
    /* abort */
    [](pelto_bitmap_t* self) { BitmapBridge::implementation(self)->abort(); },
};

PELTO_DEFINE_CONVERSIONS(Bitmap, bitmap)

}  // namespace vrel::iface::pelto
