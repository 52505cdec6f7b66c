// InkLimitInfo: the ink limits for text and for everything else.
#ifndef VREL_IFACE_PELTO_INK_LIMIT_INFO_H
#define VREL_IFACE_PELTO_INK_LIMIT_INFO_H

#include <pelto/common.h>
#include <vrel/iface/pelto/value_type.h>

namespace vrel::iface::pelto {

class InkLimitInfoImpl;

class PELTO_API InkLimitInfo : public Value<InkLimitInfoImpl> {
    PELTO_VALUE_TYPE_MEMBERS(InkLimitInfo)

    int getInkLimitNonText() const;
    void setInkLimitNonText(int limit);
    int getInkLimitText() const;
    void setInkLimitText(int limit);
};

// Comparisons, operator<<, ConvertInkLimitInfo_TO_pelto_ink_limit_info_h and
// Convertpelto_ink_limit_info_h_TO_InkLimitInfo.
PELTO_VALUE_TYPE_FUNCTIONS(InkLimitInfo, ink_limit_info)

}  // namespace vrel::iface::pelto

#endif  // VREL_IFACE_PELTO_INK_LIMIT_INFO_H
