// BitmapInfo: a bitmap's geometry, optional calibration and ink limits.
#ifndef VREL_IFACE_PELTO_BITMAP_INFO_H
#define VREL_IFACE_PELTO_BITMAP_INFO_H

#include <pelto/common.h>
#include <vrel/iface/pelto/calibration_info.h>
#include <vrel/iface/pelto/export.h>
#include <vrel/iface/pelto/ink_limit_info.h>
#include <vrel/iface/pelto/value_type.h>

#include <iosfwd>
#include <string>

namespace vrel::iface::pelto {

class BitmapInfoImpl;

class PELTO_API BitmapInfo : public Value<BitmapInfoImpl> {
public:
    // Adopts impl; a null impl is a new value with the flat layer's defaults.
    BitmapInfo(BitmapInfoImpl* impl = nullptr);
    // Copies and moves copy the value: the source of a move keeps its own.
    BitmapInfo(const BitmapInfo& other);
    BitmapInfo(BitmapInfo&& other);
    ~BitmapInfo();
    BitmapInfo& operator=(const BitmapInfo& other);
    BitmapInfo& operator=(BitmapInfo&& other);

    // Decided by the flat layer.
    bool equals(const BitmapInfo& other) const;
    bool lessThan(const BitmapInfo& other) const;
    // "BitmapInfo; cnt_pixels_per_scanline=...; ...": each field in order, an absent optional one as 'none'.
    std::string toString() const;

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

private:
    friend struct values::ValueAccess;
};

// == and != by equals alone; <, <=, > and >= by lessThan alone.
PELTO_API bool operator==(const BitmapInfo& a, const BitmapInfo& b);
PELTO_API bool operator!=(const BitmapInfo& a, const BitmapInfo& b);
PELTO_API bool operator<(const BitmapInfo& a, const BitmapInfo& b);
PELTO_API bool operator<=(const BitmapInfo& a, const BitmapInfo& b);
PELTO_API bool operator>(const BitmapInfo& a, const BitmapInfo& b);
PELTO_API bool operator>=(const BitmapInfo& a, const BitmapInfo& b);
// Inserts toString() as one string.
PELTO_API std::ostream& operator<<(std::ostream& os, const BitmapInfo& value);

// A new flat copy of the value, one reference owned by the caller.
PELTO_API pelto_bitmap_info_t* ConvertBitmapInfo_TO_pelto_bitmap_info_h(const BitmapInfo& value);
// A value holding a copy of handle; the caller keeps its reference.
PELTO_API BitmapInfo Convertpelto_bitmap_info_h_TO_BitmapInfo(pelto_bitmap_info_t* handle);

}  // namespace vrel::iface::pelto

#endif  // VREL_IFACE_PELTO_BITMAP_INFO_H
