// How each kind of <pelto/common_lists.h> crosses the flat boundary: its type in
// the object interface and its conversions both ways, written once for the
// proxies, the stubs and the value types. Object to flat makes what the caller
// then owns (a new string, curve or value handle, a new object reference);
// flat to object borrows.
#ifndef PELTO_SRC_CONVERSIONS_KINDS_H
#define PELTO_SRC_CONVERSIONS_KINDS_H

#include <pelto/common.h>
#include <pelto/common_lists.h>
#include <vrel/iface/pelto/conversions.h>
#include <vrel/iface/pelto/curve.h>
#include <vrel/iface/pelto/transfer_result.h>

#include <string>

#include "bridge/conversion.h"
#include "conversions/value_implementation.h"

namespace vrel::iface::pelto::conversions {

namespace lists = ::pelto::lists;

template <class Kind>
struct Convert;

template <>
struct Convert<lists::Int> {
    using Object = int;
    static pelto__int_t toFlat(int value) { return Convertint_TO_pelto__int_t(value); }
    static int toObject(pelto__int_t value) { return Convertpelto__int_t_TO_int(value); }
};

template <>
struct Convert<lists::Bool> {
    using Object = bool;
    static pelto__boolean_t toFlat(bool value) { return Convertbool_TO_pelto__boolean_t(value); }
    static bool toObject(pelto__boolean_t value) { return Convertpelto__boolean_t_TO_bool(value); }
};

template <>
struct Convert<lists::TransferResult> {
    using Object = TransferResult;
    static pelto_transfer_result_t toFlat(TransferResult value) {
        return ConvertTransferResult_TO_pelto_transfer_result_t(value);
    }
    static TransferResult toObject(pelto_transfer_result_t value) {
        return Convertpelto_transfer_result_t_TO_TransferResult(value);
    }
};

// A copy of the text becomes the flat string.
template <>
struct Convert<lists::String> {
    using Object = std::string;
    static pelto__string_h toFlat(const std::string& value) { return Convertstring_TO_pelto__string_h(value); }
    static std::string toObject(pelto__string_h value) { return Convertpelto__string_h_TO_string(value); }
};

template <>
struct Convert<lists::Curve> {
    using Object = Curve;
    static pelto_curve_t* toFlat(const Curve& value) { return ConvertCurve_TO_pelto_curve_h(value); }
    static Curve toObject(pelto_curve_t* value) { return Convertpelto_curve_h_TO_Curve(value); }
};

// A value type: a new flat copy one way, a value holding a copy the other.
template <class Handle>
struct Convert<lists::Value<Handle>> {
    using Object = typename values::ValueOf<Handle>::Type;
    using Impl = typename values::ValueOf<Handle>::Impl;

    static Handle* toFlat(const Object& value) {
        const auto source = values::counted(values::ValueAccess::reading(value)->handle());
        return lists::ValueTraits<Handle>::copy(source.get());
    }
    static Object toObject(Handle* handle) { return Object(new Impl(handle)); }
};

// An interface, through its bridge.
template <class Handle>
struct Convert<lists::Object<Handle>> {
    using Object = bridge::ObjectPtr<Handle>;
    static Handle* toFlat(const Object& object) { return bridge::Conversion<Handle>::toHandle(object); }
    static Object toObject(Handle* handle) { return bridge::Conversion<Handle>::toObject(handle); }
};

}  // namespace vrel::iface::pelto::conversions

#endif  // PELTO_SRC_CONVERSIONS_KINDS_H
