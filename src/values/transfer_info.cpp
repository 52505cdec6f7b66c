// TransferInfo: optional clipping window, rotation, resolution, padding and colour.
#include <vrel/iface/pelto/transfer_info.h>

#include "values/flat_value.h"

namespace vrel::iface::pelto {

PELTO_DEFINE_VALUE_TYPE(TransferInfo, transfer_info)

Coordinates TransferInfo::getClippingWindow() const {
    return values::getField(get(), pelto_transfer_info_get_clipping_window);
}
void TransferInfo::setClippingWindow(const Coordinates& window) {
    values::setField(get(), pelto_transfer_info_set_clipping_window, window);
}
bool TransferInfo::hasClippingWindow() const {
    return values::hasField(get(), pelto_transfer_info_has_clipping_window);
}
void TransferInfo::clearClippingWindow() {
    values::clearField(get(), pelto_transfer_info_clear_clipping_window);
}

bool TransferInfo::getRotate180() const {
    return values::getField(get(), pelto_transfer_info_get_rotate_180);
}
void TransferInfo::setRotate180(bool rotate) {
    values::setField(get(), pelto_transfer_info_set_rotate_180, rotate);
}
bool TransferInfo::getIs1200Dpi() const {
    return values::getField(get(), pelto_transfer_info_get_is_1200_dpi);
}
void TransferInfo::setIs1200Dpi(bool is1200Dpi) {
    values::setField(get(), pelto_transfer_info_set_is_1200_dpi, is1200Dpi);
}
Coordinates TransferInfo::getPadding() const {
    return values::getField(get(), pelto_transfer_info_get_padding);
}
void TransferInfo::setPadding(const Coordinates& padding) {
    values::setField(get(), pelto_transfer_info_set_padding, padding);
}
bool TransferInfo::getIsColor() const {
    return values::getField(get(), pelto_transfer_info_get_is_color);
}
void TransferInfo::setIsColor(bool isColor) {
    values::setField(get(), pelto_transfer_info_set_is_color, isColor);
}

std::string TransferInfo::toString() const {
    return values::TextForm("TransferInfo")
        .optionalField("clipping_window", hasClippingWindow(), [this] { return getClippingWindow(); })
        .field("rotate_180", getRotate180())
        .field("is_1200_dpi", getIs1200Dpi())
        .field("padding", getPadding())
        .field("is_color", getIsColor())
        .text();
}

}  // namespace vrel::iface::pelto
