// The text form of every value type, from its field list: "TypeName; field=value; ..."
#ifndef PELTO_SRC_VALUES_TEXT_FORM_H
#define PELTO_SRC_VALUES_TEXT_FORM_H

#include <pelto/common_lists.h>

#include <ostream>
#include <sstream>
#include <string>

#include "conversions/value_implementation.h"
#include "values/fields.h"

namespace vrel::iface::pelto::values {

// Calls visit with each field description of the list, in order.
template <class... Fields, class Visit>
void forEachField(lists::List<Fields...>, Visit&& visit) {
    (visit(Fields{}), ...);
}

// Each field in declared order, read through the same accessor as its public
// getter, written with its own operator<< into a fresh stream with default
// settings: integers in decimal, booleans as 1 or 0, strings unchanged, curves
// bracketed, nested values by their own text form. An absent optional field is
// written as name='none' and never read.
template <class X>
std::string text(const X& value) {
    using Traits = lists::ValueTraits<HandleOf<X>>;
    std::ostringstream out;
    out << Traits::Name;
    const auto write = [&](auto field) {
        using Field = decltype(field);
        if constexpr (Field::presence == lists::Presence::Optional) {
            if (!has<Field>(value)) {
                out << "; " << Field::name << "='none'";
                return;
            }
        }
        out << "; " << Field::name << '=' << get<Field>(value);
    };
    forEachField(typename Traits::Fields{}, write);
    return out.str();
}

}  // namespace vrel::iface::pelto::values

#endif  // PELTO_SRC_VALUES_TEXT_FORM_H
