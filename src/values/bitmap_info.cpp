// BitmapInfo: geometry, optional calibration info and ink limits.
#include <vrel/iface/pelto/bitmap_info.h>

#include "values/flat_value.h"

namespace vrel::iface::pelto {

PELTO_DEFINE_VALUE_TYPE(BitmapInfo, bitmap_info)

int BitmapInfo::getCntPixelsPerScanline() const {
    return values::getField(get(), pelto_bitmap_info_get_cnt_pixels_per_scanline);
}
void BitmapInfo::setCntPixelsPerScanline(int count) {
    values::setField(get(), pelto_bitmap_info_set_cnt_pixels_per_scanline, count);
}
int BitmapInfo::getCntScanlines() const {
    return values::getField(get(), pelto_bitmap_info_get_cnt_scanlines);
}
void BitmapInfo::setCntScanlines(int count) {
    values::setField(get(), pelto_bitmap_info_set_cnt_scanlines, count);
}

CalibrationInfo BitmapInfo::getCalibrationInfo() const {
    return values::getField(get(), pelto_bitmap_info_get_calibration_info);
}
void BitmapInfo::setCalibrationInfo(const CalibrationInfo& info) {
    values::setField(get(), pelto_bitmap_info_set_calibration_info, info);
}
bool BitmapInfo::hasCalibrationInfo() const {
    return values::hasField(get(), pelto_bitmap_info_has_calibration_info);
}
void BitmapInfo::clearCalibrationInfo() {
    values::clearField(get(), pelto_bitmap_info_clear_calibration_info);
}

InkLimitInfo BitmapInfo::getInkLimitInfo() const {
    return values::getField(get(), pelto_bitmap_info_get_ink_limit_info);
}
void BitmapInfo::setInkLimitInfo(const InkLimitInfo& info) {
    values::setField(get(), pelto_bitmap_info_set_ink_limit_info, info);
}

std::string BitmapInfo::toString() const {
    return values::TextForm("BitmapInfo")
        .field("cnt_pixels_per_scanline", getCntPixelsPerScanline())
        .field("cnt_scanlines", getCntScanlines())
        .optionalField("calibration_info", hasCalibrationInfo(), [this] { return getCalibrationInfo(); })
        .field("ink_limit_info", getInkLimitInfo())
        .text();
}

}  // namespace vrel::iface::pelto
