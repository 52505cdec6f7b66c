// InkLimitInfo: the ink limits for text and for everything else.
#ifndef VREL_IFACE_PELTO_INK_LIMIT_INFO_H
#define VREL_IFACE_PELTO_INK_LIMIT_INFO_H

#include <pelto/common.h>
#include <vrel/iface/pelto/export.h>
#include <vrel/iface/pelto/value_type.h>

#include <iosfwd>
#include <string>

namespace vrel::iface::pelto {

class InkLimitInfoImpl;

class PELTO_API InkLimitInfo : public Value<InkLimitInfoImpl> {
public:
    // Adopts impl; a null impl is a new value with the flat layer's defaults.
    InkLimitInfo(InkLimitInfoImpl* impl = nullptr);
    // Copies and moves copy the value: the source of a move keeps its own.
    InkLimitInfo(const InkLimitInfo& other);
    InkLimitInfo(InkLimitInfo&& other);
    ~InkLimitInfo();
    InkLimitInfo& operator=(const InkLimitInfo& other);
    InkLimitInfo& operator=(InkLimitInfo&& other);

    // Decided by the flat layer.
    bool equals(const InkLimitInfo& other) const;
    bool lessThan(const InkLimitInfo& other) const;
    // "InkLimitInfo; ink_limit_non_text=...; ...": each field in order, an absent optional one as 'none'.
    std::string toString() const;

    int getInkLimitNonText() const;
    void setInkLimitNonText(int limit);
    int getInkLimitText() const;
    void setInkLimitText(int limit);

private:
    friend struct values::ValueAccess;
};

// == and != by equals alone; <, <=, > and >= by lessThan alone.
PELTO_API bool operator==(const InkLimitInfo& a, const InkLimitInfo& b);
PELTO_API bool operator!=(const InkLimitInfo& a, const InkLimitInfo& b);
PELTO_API bool operator<(const InkLimitInfo& a, const InkLimitInfo& b);
PELTO_API bool operator<=(const InkLimitInfo& a, const InkLimitInfo& b);
PELTO_API bool operator>(const InkLimitInfo& a, const InkLimitInfo& b);
PELTO_API bool operator>=(const InkLimitInfo& a, const InkLimitInfo& b);
// Inserts toString() as one string.
PELTO_API std::ostream& operator<<(std::ostream& os, const InkLimitInfo& value);

// A new flat copy of the value, one reference owned by the caller.
PELTO_API pelto_ink_limit_info_t* ConvertInkLimitInfo_TO_pelto_ink_limit_info_h(const InkLimitInfo& value);
// A value holding a copy of handle; the caller keeps its reference.
PELTO_API InkLimitInfo Convertpelto_ink_limit_info_h_TO_InkLimitInfo(pelto_ink_limit_info_t* handle);

}  // namespace vrel::iface::pelto

#endif  // VREL_IFACE_PELTO_INK_LIMIT_INFO_H
