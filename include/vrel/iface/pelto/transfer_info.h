// TransferInfo: how a bitmap is transferred: optional clipping window,
// rotation by 180 degrees, 1200 dpi, padding and colour.
#ifndef VREL_IFACE_PELTO_TRANSFER_INFO_H
#define VREL_IFACE_PELTO_TRANSFER_INFO_H

#include <pelto/common.h>
#include <vrel/iface/pelto/coordinates.h>
#include <vrel/iface/pelto/value_type.h>

namespace vrel::iface::pelto {

class TransferInfoImpl;

class PELTO_API TransferInfo : public Value<TransferInfoImpl> {
    PELTO_VALUE_TYPE_MEMBERS(TransferInfo)

    // Optional.
    Coordinates getClippingWindow() const;
    void setClippingWindow(const Coordinates& window);
    bool hasClippingWindow() const;
    void clearClippingWindow();

    bool getRotate180() const;
    void setRotate180(bool rotate);
    bool getIs1200Dpi() const;
    void setIs1200Dpi(bool is1200Dpi);
    Coordinates getPadding() const;
    void setPadding(const Coordinates& padding);
    bool getIsColor() const;
    void setIsColor(bool isColor);
};

// Comparisons, operator<<, ConvertTransferInfo_TO_pelto_transfer_info_h and
// Convertpelto_transfer_info_h_TO_TransferInfo.
PELTO_VALUE_TYPE_FUNCTIONS(TransferInfo, transfer_info)

}  // namespace vrel::iface::pelto

#endif  // VREL_IFACE_PELTO_TRANSFER_INFO_H
