// Field accessors of every value type, by the field's description in
// <pelto/common_lists.h>: its flat getter and setter (and has and clear for an
// optional field), and its kind, which decides how the value crosses.
//
// Ownership: a getter owns the string, curve or nested handle the flat getter
// writes and gives it back after converting; a setter owns the flat form of its
// argument and gives it back after the flat setter has made its own copy. Each
// works on a counted handle, given back last.
#ifndef PELTO_SRC_VALUES_FIELDS_H
#define PELTO_SRC_VALUES_FIELDS_H

#include <pelto/common_lists.h>

#include "base/owned.h"
#include "conversions/kinds.h"
#include "conversions/value_implementation.h"

namespace vrel::iface::pelto::values {

template <class Field>
using FieldConvert = conversions::Convert<typename Field::Kind>;

template <class Field>
using FieldObject = typename FieldConvert<Field>::Object;

// The out value starts at 0 or null, so a flat getter that writes nothing
// yields 0, false or a null handle.
template <class Field, class X>
FieldObject<Field> get(const X& value) {
    using Flat = typename Field::Kind::Flat;
    const auto handle = counted(ValueAccess::reading(value)->handle());
    bridge::Owned<Flat> out(Flat{});
    Field::get(handle.get(), out.address());
    return FieldConvert<Field>::toObject(out.get());
}

template <class Field, class X>
void set(X& value, const FieldObject<Field>& argument) {
    using Flat = typename Field::Kind::Flat;
    const auto handle = counted(ValueAccess::changing(value)->handle());
    const bridge::Owned<Flat> flat(FieldConvert<Field>::toFlat(argument));
    Field::set(handle.get(), flat.get());
}

// Presence lives in the flat value alone.
template <class Field, class X>
bool has(const X& value) {
    static_assert(Field::presence == lists::Presence::Optional);
    const auto handle = counted(ValueAccess::reading(value)->handle());
    return Field::has(handle.get()) != 0;
}

template <class Field, class X>
void clear(X& value) {
    static_assert(Field::presence == lists::Presence::Optional);
    const auto handle = counted(ValueAccess::changing(value)->handle());
    Field::clear(handle.get());
}

}  // namespace vrel::iface::pelto::values

#endif  // PELTO_SRC_VALUES_FIELDS_H
