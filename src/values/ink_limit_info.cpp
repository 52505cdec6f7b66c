// InkLimitInfo: the non-text limit, then the text limit.
#include <vrel/iface/pelto/ink_limit_info.h>

#include <ostream>
#include <string>

#include "values/members.h"

namespace vrel::iface::pelto {

namespace field = ::pelto::lists::field;

// Wraps a flat value with two integer limits, one for text and one for everything else. The limits
// are separate fields with their own tags, so setting one leaves the other to its own setter. A
// null impl gives a new default implementation, while a given one is adopted as it is, without a
// copy.
InkLimitInfo::InkLimitInfo(InkLimitInfoImpl* impl) : Value(values::adopt<InkLimitInfo>(impl)) {}
InkLimitInfo::InkLimitInfo(const InkLimitInfo& other) = default;
InkLimitInfo::InkLimitInfo(InkLimitInfo&& other) : InkLimitInfo(static_cast<const InkLimitInfo&>(other)) {}
InkLimitInfo::~InkLimitInfo() = default;
InkLimitInfo& InkLimitInfo::operator=(const InkLimitInfo& other) = default;
// Assigns by copying, so other keeps its limits and can still be read afterwards.
InkLimitInfo& InkLimitInfo::operator=(InkLimitInfo&& other) { return *this = static_cast<const InkLimitInfo&>(other); }

bool InkLimitInfo::equals(const InkLimitInfo& other) const { return values::equals(*this, other); }
bool InkLimitInfo::lessThan(const InkLimitInfo& other) const { return values::lessThan(*this, other); }
std::string InkLimitInfo::toString() const { return values::text(*this); }

int InkLimitInfo::getInkLimitNonText() const { return values::get<field::ink_limit_info__ink_limit_non_text>(*this); }
void InkLimitInfo::setInkLimitNonText(int limit) {
    values::set<field::ink_limit_info__ink_limit_non_text>(*this, limit);
}
int InkLimitInfo::getInkLimitText() const { return values::get<field::ink_limit_info__ink_limit_text>(*this); }
void InkLimitInfo::setInkLimitText(int limit) { values::set<field::ink_limit_info__ink_limit_text>(*this, limit); }

bool operator==(const InkLimitInfo& a, const InkLimitInfo& b) { return a.equals(b); }
bool operator!=(const InkLimitInfo& a, const InkLimitInfo& b) { return !(a == b); }
bool operator<(const InkLimitInfo& a, const InkLimitInfo& b) { return a.lessThan(b); }
// Needs no call to equals: when neither value is less than the other, both this and operator>= are
// true.
bool operator<=(const InkLimitInfo& a, const InkLimitInfo& b) { return !(b < a); }
bool operator>(const InkLimitInfo& a, const InkLimitInfo& b) { return b < a; }
bool operator>=(const InkLimitInfo& a, const InkLimitInfo& b) { return !(a < b); }
std::ostream& operator<<(std::ostream& os, const InkLimitInfo& value) { return os << value.toString(); }

// The caller has to give the returned handle back. It is a copy, so a later setInkLimitText on
// value does not reach it.
pelto_ink_limit_info_t* ConvertInkLimitInfo_TO_pelto_ink_limit_info_h(const InkLimitInfo& value) {
    return values::toFlat(value);
}
// The handle is copied, so the caller still gives back its own reference, and later changes to its
// flat value do not show in the result.
InkLimitInfo Convertpelto_ink_limit_info_h_TO_InkLimitInfo(pelto_ink_limit_info_t* handle) {
    return values::fromFlat(handle);
}

}  // namespace vrel::iface::pelto
