// BitmapInfo: a bitmap's geometry, optional calibration and ink limits.
#ifndef VREL_IFACE_PELTO_BITMAP_INFO_H
#define VREL_IFACE_PELTO_BITMAP_INFO_H

#include <pelto/common.h>
#include <vrel/iface/pelto/calibration_info.h>
#include <vrel/iface/pelto/ink_limit_info.h>
#include <vrel/iface/pelto/value_type.h>

namespace vrel::iface::pelto {

class BitmapInfoImpl;

class PELTO_API BitmapInfo : public Value<BitmapInfoImpl> {
    PELTO_VALUE_TYPE_MEMBERS(BitmapInfo)

    int getCntPixelsPerScanline() const;
    void setCntPixelsPerScanline(int count);
    int getCntScanlines() const;
    void setCntScanlines(int count);

    // Optional.
    CalibrationInfo getCalibrationInfo() const;
    void setCalibrationInfo(const CalibrationInfo& info);
    bool hasCalibrationInfo() const;
    void clearCalibrationInfo();

    InkLimitInfo getInkLimitInfo() const;
    void setInkLimitInfo(const InkLimitInfo& info);
};

// Comparisons, operator<<, ConvertBitmapInfo_TO_pelto_bitmap_info_h and
// Convertpelto_bitmap_info_h_TO_BitmapInfo.
PELTO_VALUE_TYPE_FUNCTIONS(BitmapInfo, bitmap_info)

}  // namespace vrel::iface::pelto

#endif  // VREL_IFACE_PELTO_BITMAP_INFO_H
