// The members that every value type has, as templates its source defines them
// with: adoption of an implementation, comparison and the conversions to and
// from a flat handle. Field accessors are in values/fields.h, the text form in
// values/text_form.h.
#ifndef PELTO_SRC_VALUES_MEMBERS_H
#define PELTO_SRC_VALUES_MEMBERS_H

#include <pelto/common_lists.h>

#include "base/owned.h"
#include "conversions/kinds.h"
#include "conversions/value_implementation.h"
#include "values/fields.h"
#include "values/text_form.h"

namespace vrel::iface::pelto::values {

template <class X>
using ImplOf = typename ValueOf<HandleOf<X>>::Impl;

// What X(XImpl* impl) holds: impl, or a new default value when it is null.
template <class X>
ImplOf<X>* adopt(ImplOf<X>* impl) {
    return impl != nullptr ? impl : new ImplOf<X>;
}

// equals and lessThan: counted handles on this value first and on the other
// second, given back in the same order, also when the comparison throws.
template <class X, class Handle = HandleOf<X>>
bool compare(const X& self, const X& other, pelto__boolean_t (*flatCompare)(Handle*, Handle*)) {
    auto first = counted(ValueAccess::reading(self)->handle());
    auto second = counted(ValueAccess::reading(other)->handle());
    const auto giveBack = [&] {
        first.reset();
        second.reset();
    };
    const bool result = bridge::onFailure([&] { return flatCompare(first.get(), second.get()) != 0; }, giveBack);
    giveBack();
    return result;
}

template <class X>
bool equals(const X& self, const X& other) {
    return compare(self, other, lists::ValueTraits<HandleOf<X>>::equals);
}

template <class X>
bool lessThan(const X& self, const X& other) {
    return compare(self, other, lists::ValueTraits<HandleOf<X>>::lessThan);
}

// A new flat copy of the value, one reference owned by the caller.
template <class X>
HandleOf<X>* toFlat(const X& value) {
    return conversions::Convert<lists::Value<HandleOf<X>>>::toFlat(value);
}

// A value holding a copy of handle; the caller keeps its reference.
template <class Handle>
typename ValueOf<Handle>::Type fromFlat(Handle* handle) {
    return conversions::Convert<lists::Value<Handle>>::toObject(handle);
}

}  // namespace vrel::iface::pelto::values

#endif  // PELTO_SRC_VALUES_MEMBERS_H
