// TransferInfo: optional clipping window, rotation, resolution, padding and colour.
#include <vrel/iface/pelto/transfer_info.h>

#include <ostream>
#include <string>

#include "values/members.h"

namespace vrel::iface::pelto {

namespace field = ::pelto::lists::field;

// Combines two nested Coordinates values with three flags, stored in one flat value and reached by
// field tag. The clipping window is the optional field: it has a presence test and a clear beside
// its getter and setter, and the text form asks for its presence before reading it. The nested
// values cross the flat boundary as handles of their own, so they are converted and copied on each
// get and set.
TransferInfo::TransferInfo(TransferInfoImpl* impl) : Value(values::adopt<TransferInfo>(impl)) {}
TransferInfo::TransferInfo(const TransferInfo& other) = default;
// Copies instead of taking over, so other still has its window, padding and flags.
TransferInfo::TransferInfo(TransferInfo&& other) : TransferInfo(static_cast<const TransferInfo&>(other)) {}
TransferInfo::~TransferInfo() = default;
TransferInfo& TransferInfo::operator=(const TransferInfo& other) = default;
TransferInfo& TransferInfo::operator=(TransferInfo&& other) { return *this = static_cast<const TransferInfo&>(other); }

bool TransferInfo::equals(const TransferInfo& other) const { return values::equals(*this, other); }
bool TransferInfo::lessThan(const TransferInfo& other) const { return values::lessThan(*this, other); }
std::string TransferInfo::toString() const { return values::text(*this); }

// Does not look at presence, so ask hasClippingWindow first when an absent window matters. The
// result is a separate value: changing it takes effect here only through setClippingWindow.
Coordinates TransferInfo::getClippingWindow() const {
    return values::get<field::transfer_info__clipping_window>(*this);
}
void TransferInfo::setClippingWindow(const Coordinates& window) {
    values::set<field::transfer_info__clipping_window>(*this, window);
}
// Asks the flat value each time, so there is no flag in this class to keep in step with set and
// clear.
bool TransferInfo::hasClippingWindow() const { return values::has<field::transfer_info__clipping_window>(*this); }
// The has and clear templates compile only for a field whose presence is Optional; a static_assert
// stops the build for others.
void TransferInfo::clearClippingWindow() { values::clear<field::transfer_info__clipping_window>(*this); }
bool TransferInfo::getRotate180() const { return values::get<field::transfer_info__rotate_180>(*this); }
void TransferInfo::setRotate180(bool rotate) { values::set<field::transfer_info__rotate_180>(*this, rotate); }
bool TransferInfo::getIs1200Dpi() const { return values::get<field::transfer_info__is_1200_dpi>(*this); }
void TransferInfo::setIs1200Dpi(bool is1200Dpi) { values::set<field::transfer_info__is_1200_dpi>(*this, is1200Dpi); }
Coordinates TransferInfo::getPadding() const { return values::get<field::transfer_info__padding>(*this); }
// Replaces the padding as a whole. To change one edge, get the padding, alter that edge and set it
// again.
void TransferInfo::setPadding(const Coordinates& padding) {
    values::set<field::transfer_info__padding>(*this, padding);
}
bool TransferInfo::getIsColor() const { return values::get<field::transfer_info__is_color>(*this); }
void TransferInfo::setIsColor(bool isColor) { values::set<field::transfer_info__is_color>(*this, isColor); }

bool operator==(const TransferInfo& a, const TransferInfo& b) { return a.equals(b); }
bool operator!=(const TransferInfo& a, const TransferInfo& b) { return !(a == b); }
bool operator<(const TransferInfo& a, const TransferInfo& b) { return a.lessThan(b); }
bool operator<=(const TransferInfo& a, const TransferInfo& b) { return !(b < a); }
bool operator>(const TransferInfo& a, const TransferInfo& b) { return b < a; }
// The exact negation of operator<, so for two given values one of the two is true and the other
// false.
bool operator>=(const TransferInfo& a, const TransferInfo& b) { return !(a < b); }
std::ostream& operator<<(std::ostream& os, const TransferInfo& value) { return os << value.toString(); }

pelto_transfer_info_t* ConvertTransferInfo_TO_pelto_transfer_info_h(const TransferInfo& value) {
    return values::toFlat(value);
}
TransferInfo Convertpelto_transfer_info_h_TO_TransferInfo(pelto_transfer_info_t* handle) {
    return values::fromFlat(handle);
}

}  // namespace vrel::iface::pelto
