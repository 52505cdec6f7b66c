// BitmapInfo: geometry, optional calibration info and ink limits.
#include <vrel/iface/pelto/bitmap_info.h>

#include <ostream>
#include <string>

#include "values/members.h"

namespace vrel::iface::pelto {

namespace field = ::pelto::lists::field;

// Gives BitmapInfo its public face over the shared values helpers. Each accessor names a field tag
// and hands the object to values::get, set, has or clear, so the storage is not touched directly
// here. Comparison and text go the same way through equals, lessThan and toString, on which the
// free operators are built. Copies are the defaulted ones, and moves are made as copies.
BitmapInfo::BitmapInfo(BitmapInfoImpl* impl) : Value(values::adopt<BitmapInfo>(impl)) {}
BitmapInfo::BitmapInfo(const BitmapInfo& other) = default;
// A move copies, so the source keeps its value and can be used afterwards as before. The cast to a
// const reference spells out that the copy constructor is meant.
BitmapInfo::BitmapInfo(BitmapInfo&& other) : BitmapInfo(static_cast<const BitmapInfo&>(other)) {}
BitmapInfo::~BitmapInfo() = default;
BitmapInfo& BitmapInfo::operator=(const BitmapInfo& other) = default;
BitmapInfo& BitmapInfo::operator=(BitmapInfo&& other) { return *this = static_cast<const BitmapInfo&>(other); }

bool BitmapInfo::equals(const BitmapInfo& other) const { return values::equals(*this, other); }
bool BitmapInfo::lessThan(const BitmapInfo& other) const { return values::lessThan(*this, other); }
std::string BitmapInfo::toString() const { return values::text(*this); }

int BitmapInfo::getCntPixelsPerScanline() const {
    return values::get<field::bitmap_info__cnt_pixels_per_scanline>(*this);
}
void BitmapInfo::setCntPixelsPerScanline(int count) {
    values::set<field::bitmap_info__cnt_pixels_per_scanline>(*this, count);
}
int BitmapInfo::getCntScanlines() const { return values::get<field::bitmap_info__cnt_scanlines>(*this); }
void BitmapInfo::setCntScanlines(int count) { values::set<field::bitmap_info__cnt_scanlines>(*this, count); }
// The result is a value and has no null to show absence; hasCalibrationInfo is the test for that.
// A changed copy is stored with setCalibrationInfo.
CalibrationInfo BitmapInfo::getCalibrationInfo() const {
    return values::get<field::bitmap_info__calibration_info>(*this);
}
void BitmapInfo::setCalibrationInfo(const CalibrationInfo& info) {
    values::set<field::bitmap_info__calibration_info>(*this, info);
}
bool BitmapInfo::hasCalibrationInfo() const { return values::has<field::bitmap_info__calibration_info>(*this); }
void BitmapInfo::clearCalibrationInfo() { values::clear<field::bitmap_info__calibration_info>(*this); }
InkLimitInfo BitmapInfo::getInkLimitInfo() const { return values::get<field::bitmap_info__ink_limit_info>(*this); }
void BitmapInfo::setInkLimitInfo(const InkLimitInfo& info) {
    values::set<field::bitmap_info__ink_limit_info>(*this, info);
}

bool operator==(const BitmapInfo& a, const BitmapInfo& b) { return a.equals(b); }
bool operator!=(const BitmapInfo& a, const BitmapInfo& b) { return !(a == b); }
bool operator<(const BitmapInfo& a, const BitmapInfo& b) { return a.lessThan(b); }
// Derived from < alone, without asking equals. For two values of which neither is less, both <=
// and >= are true, so lessThan has to be a strict ordering.
bool operator<=(const BitmapInfo& a, const BitmapInfo& b) { return !(b < a); }
bool operator>(const BitmapInfo& a, const BitmapInfo& b) { return b < a; }
bool operator>=(const BitmapInfo& a, const BitmapInfo& b) { return !(a < b); }
// The text goes out as one string, so a width set on the stream pads the whole of it.
std::ostream& operator<<(std::ostream& os, const BitmapInfo& value) { return os << value.toString(); }

pelto_bitmap_info_t* ConvertBitmapInfo_TO_pelto_bitmap_info_h(const BitmapInfo& value) { return values::toFlat(value); }
BitmapInfo Convertpelto_bitmap_info_h_TO_BitmapInfo(pelto_bitmap_info_t* handle) { return values::fromFlat(handle); }

}  // namespace vrel::iface::pelto
