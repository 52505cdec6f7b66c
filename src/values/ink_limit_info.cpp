// InkLimitInfo: the non-text limit, then the text limit.
#include <vrel/iface/pelto/ink_limit_info.h>

#include "values/flat_value.h"

namespace vrel::iface::pelto {

PELTO_DEFINE_VALUE_TYPE(InkLimitInfo, ink_limit_info)

int InkLimitInfo::getInkLimitNonText() const {
    return values::getField(get(), pelto_ink_limit_info_get_ink_limit_non_text);
}
void InkLimitInfo::setInkLimitNonText(int limit) {
    values::setField(get(), pelto_ink_limit_info_set_ink_limit_non_text, limit);
}
int InkLimitInfo::getInkLimitText() const {
    return values::getField(get(), pelto_ink_limit_info_get_ink_limit_text);
}
void InkLimitInfo::setInkLimitText(int limit) {
    values::setField(get(), pelto_ink_limit_info_set_ink_limit_text, limit);
}

std::string InkLimitInfo::toString() const {
    return values::TextForm("InkLimitInfo")
        .field("ink_limit_non_text", getInkLimitNonText())
        .field("ink_limit_text", getInkLimitText())
        .text();
}

}  // namespace vrel::iface::pelto
