// TransferInfo: how a bitmap is transferred: optional clipping window,
// rotation by 180 degrees, 1200 dpi, padding and colour.
#ifndef VREL_IFACE_PELTO_TRANSFER_INFO_H
#define VREL_IFACE_PELTO_TRANSFER_INFO_H

#include <pelto/common.h>
#include <vrel/iface/pelto/coordinates.h>
#include <vrel/iface/pelto/export.h>
#include <vrel/iface/pelto/value_type.h>

#include <iosfwd>
#include <string>

namespace vrel::iface::pelto {

class TransferInfoImpl;

class PELTO_API TransferInfo : public Value<TransferInfoImpl> {
public:
    // Adopts impl; a null impl is a new value with the flat layer's defaults.
    TransferInfo(TransferInfoImpl* impl = nullptr);
    // Copies and moves copy the value: the source of a move keeps its own.
    TransferInfo(const TransferInfo& other);
    TransferInfo(TransferInfo&& other);
    ~TransferInfo();
    TransferInfo& operator=(const TransferInfo& other);
    TransferInfo& operator=(TransferInfo&& other);

    // Decided by the flat layer.
    bool equals(const TransferInfo& other) const;
    bool lessThan(const TransferInfo& other) const;
    // "TransferInfo; clipping_window=...; ...": each field in order, an absent optional one as 'none'.
    std::string toString() const;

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

private:
    friend struct values::ValueAccess;
};

// == and != by equals alone; <, <=, > and >= by lessThan alone.
PELTO_API bool operator==(const TransferInfo& a, const TransferInfo& b);
PELTO_API bool operator!=(const TransferInfo& a, const TransferInfo& b);
PELTO_API bool operator<(const TransferInfo& a, const TransferInfo& b);
PELTO_API bool operator<=(const TransferInfo& a, const TransferInfo& b);
PELTO_API bool operator>(const TransferInfo& a, const TransferInfo& b);
PELTO_API bool operator>=(const TransferInfo& a, const TransferInfo& b);
// Inserts toString() as one string.
PELTO_API std::ostream& operator<<(std::ostream& os, const TransferInfo& value);

// A new flat copy of the value, one reference owned by the caller.
PELTO_API pelto_transfer_info_t* ConvertTransferInfo_TO_pelto_transfer_info_h(const TransferInfo& value);
// A value holding a copy of handle; the caller keeps its reference.
PELTO_API TransferInfo Convertpelto_transfer_info_h_TO_TransferInfo(pelto_transfer_info_t* handle);

}  // namespace vrel::iface::pelto

#endif  // VREL_IFACE_PELTO_TRANSFER_INFO_H
