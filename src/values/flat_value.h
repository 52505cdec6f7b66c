// The value-type machinery, written once: the implementation class that owns
// one flat value handle, counted access, the field kinds and how each crosses
// the flat boundary, and the members and free functions every value type has.
//
// Ownership: an implementation object owns one reference on its flat value from
// construction to destruction. Every member that touches the value takes one
// more reference around its work (counted access). A getter owns the string,
// curve or nested handle the flat getter writes and releases it after
// converting; a setter owns the flat form of its argument and releases it after
// the flat setter has made its own copy.
#ifndef PELTO_SRC_VALUES_FLAT_VALUE_H
#define PELTO_SRC_VALUES_FLAT_VALUE_H

#include <pelto/common.h>
#include <vrel/iface/pelto/bitmap_info.h>
#include <vrel/iface/pelto/calibration_info.h>
#include <vrel/iface/pelto/cmyk_curves.h>
#include <vrel/iface/pelto/conversions.h>
#include <vrel/iface/pelto/coordinates.h>
#include <vrel/iface/pelto/curve.h>
#include <vrel/iface/pelto/ink_limit_info.h>
#include <vrel/iface/pelto/transfer_info.h>
#include <vrel/iface/value.h>

#include "bridge/owned.h"

#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

namespace vrel::iface::pelto::values {

// The flat functions of each value type, keyed by its flat handle type.
template <class Handle>
struct FlatValue;

#define PELTO_FLAT_VALUE(X, x)                                              \
    template <>                                                             \
    struct FlatValue<pelto_##x##_t> {                                       \
        using Value = X;                                                    \
        static constexpr auto construct = &pelto_##x##__construct;          \
        static constexpr auto copy = &pelto_##x##__copy;                    \
        static constexpr auto addRef = &pelto_##x##__add_ref;               \
        static constexpr auto removeRef = &pelto_##x##__remove_ref;         \
        static constexpr auto equals = &pelto_##x##__equals;                \
        static constexpr auto lessThan = &pelto_##x##__less_than;           \
        static constexpr auto toFlat = &Convert##X##_TO_pelto_##x##_h;      \
        static constexpr auto fromFlat = &Convertpelto_##x##_h_TO_##X;      \
    };

PELTO_FLAT_VALUE(Coordinates, coordinates)
PELTO_FLAT_VALUE(InkLimitInfo, ink_limit_info)
PELTO_FLAT_VALUE(CmykCurves, cmyk_curves)
PELTO_FLAT_VALUE(CalibrationInfo, calibration_info)
PELTO_FLAT_VALUE(BitmapInfo, bitmap_info)
PELTO_FLAT_VALUE(TransferInfo, transfer_info)

// One reference on a flat value for the length of a member's work.
template <class Handle>
class CountedHandle {
public:
    explicit CountedHandle(Handle* handle) : handle_(handle) { FlatValue<Handle>::addRef(handle); }
    ~CountedHandle() { FlatValue<Handle>::removeRef(handle_); }
    CountedHandle(const CountedHandle&) = delete;
    CountedHandle& operator=(const CountedHandle&) = delete;

    Handle* get() const { return handle_; }

private:
    Handle* const handle_;
};

// The implementation class of a value type: its one field is the flat handle.
template <class Self, class HandleType>
class FlatValueImpl : public IValue<Self> {
    using Flat = FlatValue<HandleType>;

public:
    using Handle = HandleType;

    FlatValueImpl() : handle_(Flat::construct()) {}
    FlatValueImpl(const FlatValueImpl& other) : IValue<Self>(), handle_(Flat::copy(other.handle_)) {}
    // Copies handle; the caller keeps its reference.
    explicit FlatValueImpl(Handle* handle) : handle_(Flat::copy(handle)) {}
    ~FlatValueImpl() override { Flat::removeRef(handle_); }
    FlatValueImpl& operator=(const FlatValueImpl&) = delete;

    IValue<Self>* clone() const override { return new Self(self()); }

    // The copy is made before the old value is released, so a failing copy
    // leaves this object holding its old value rather than a released handle.
    // A release that throws has released (bridge/owned.h): this object holds
    // the copy by then, and the exception goes on.
    IValue<Self>* assign(const IValue<Self>* other) override {
        const CountedHandle<Handle> source(other->get()->handle());
        if (source.get() != handle_) Flat::removeRef(std::exchange(handle_, Flat::copy(source.get())));
        return this;
    }

    void release() override { delete this; }

    Self* get(IValue<Self>*& holder) override {
        holder = this;
        return &self();
    }
    const Self* get() const override { return &self(); }

    Handle* handle() const { return handle_; }

private:
    Self& self() { return static_cast<Self&>(*this); }
    const Self& self() const { return static_cast<const Self&>(*this); }

    Handle* handle_;
};

// How each kind of field crosses the boundary, keyed by its flat type: the
// getter's starting out value and the conversions both ways. A flat form that
// an accessor owns is given back by bridge::Owned.
template <class Flat, class = void>
struct FieldKind;

template <>
struct FieldKind<pelto__int_t> {
    static constexpr pelto__int_t initial = 0;
    static int toObject(pelto__int_t value) { return Convertpelto__int_t_TO_int(value); }
    static pelto__int_t toFlat(int value) { return Convertint_TO_pelto__int_t(value); }
};

template <>
struct FieldKind<pelto__boolean_t> {
    static constexpr pelto__boolean_t initial = 0;
    static bool toObject(pelto__boolean_t value) { return Convertpelto__boolean_t_TO_bool(value); }
    static pelto__boolean_t toFlat(bool value) { return Convertbool_TO_pelto__boolean_t(value); }
};

template <>
struct FieldKind<pelto__string_h> {
    static constexpr pelto__string_h initial = nullptr;
    static std::string toObject(pelto__string_h value) { return Convertpelto__string_h_TO_string(value); }
    static pelto__string_h toFlat(const std::string& value) { return Convertstring_TO_pelto__string_h(value); }
};

template <>
struct FieldKind<pelto_curve_t*> {
    static constexpr pelto_curve_t* initial = nullptr;
    static Curve toObject(pelto_curve_t* value) { return Convertpelto_curve_h_TO_Curve(value); }
    static pelto_curve_t* toFlat(const Curve& value) { return ConvertCurve_TO_pelto_curve_h(value); }
};

// A nested value: any handle type with a FlatValue.
template <class Handle>
struct FieldKind<Handle*, std::void_t<typename FlatValue<Handle>::Value>> {
    static constexpr Handle* initial = nullptr;
    static typename FlatValue<Handle>::Value toObject(Handle* value) {
        return FlatValue<Handle>::fromFlat(value);
    }
    static Handle* toFlat(const typename FlatValue<Handle>::Value& value) {
        return FlatValue<Handle>::toFlat(value);
    }
};

// Getter: counted handle, flat getter into an out value that starts at the
// kind's initial value, conversion, then release of the out value and of the
// counted handle.
template <class Impl, class Handle, class Flat>
auto getField(const Impl* impl, void (*flatGetter)(Handle*, Flat*)) {
    const CountedHandle<Handle> counted(impl->handle());
    bridge::Owned<Flat> out(FieldKind<Flat>::initial);
    flatGetter(counted.get(), out.address());
    return FieldKind<Flat>::toObject(out.get());
}

// Setter: counted handle, flat form of the argument, flat setter (which keeps
// its own copy), then release of the flat form and of the counted handle.
template <class Impl, class Handle, class Flat, class Argument>
void setField(Impl* impl, void (*flatSetter)(Handle*, Flat), const Argument& value) {
    const CountedHandle<Handle> counted(impl->handle());
    const bridge::Owned<Flat> argument(FieldKind<Flat>::toFlat(value));
    flatSetter(counted.get(), argument.get());
}

template <class Impl, class Handle>
bool hasField(const Impl* impl, pelto__boolean_t (*flatHas)(Handle*)) {
    const CountedHandle<Handle> counted(impl->handle());
    return flatHas(counted.get()) != 0;
}

template <class Impl, class Handle>
void clearField(Impl* impl, void (*flatClear)(Handle*)) {
    const CountedHandle<Handle> counted(impl->handle());
    flatClear(counted.get());
}

// equals and lessThan: counted handles on this value first and on the other
// second, released in the same order.
template <class Impl, class Handle>
bool compare(const Impl* self, const Impl* other, pelto__boolean_t (*flatCompare)(Handle*, Handle*)) {
    using Flat = FlatValue<Handle>;
    struct CountedPair {
        Handle* const first;
        Handle* const second;
        CountedPair(Handle* a, Handle* b) : first(a), second(b) {
            Flat::addRef(first);
            try {
                Flat::addRef(second);
            } catch (...) {
                Flat::removeRef(first);
                throw;
            }
        }
        CountedPair(const CountedPair&) = delete;
        CountedPair& operator=(const CountedPair&) = delete;
        ~CountedPair() {
            Flat::removeRef(first);
            Flat::removeRef(second);
        }
    };
    const CountedPair counted(self->handle(), other->handle());
    return flatCompare(counted.first, counted.second) != 0;
}

// A new flat copy of a value, owned by the caller.
template <class Impl>
typename Impl::Handle* flatCopy(const Impl* impl) {
    const CountedHandle<typename Impl::Handle> counted(impl->handle());
    return FlatValue<typename Impl::Handle>::copy(counted.get());
}

struct ValueAccess {
    template <class X>
    static auto implementation(const X& value) {
        return value.get();
    }
};

// The text form: "TypeName; field=value; ...", written into a fresh stream
// with default settings. Values are written with their own operator<<: integers
// in decimal, booleans as 1 or 0, strings unchanged, nested values unbracketed.
class TextForm {
public:
    explicit TextForm(const char* typeName) { out_ << typeName; }

    template <class T>
    TextForm& field(const char* name, const T& value) {
        out_ << "; " << name << '=' << value;
        return *this;
    }

    // An absent optional field is written as name='none' and never read.
    template <class Getter>
    TextForm& optionalField(const char* name, bool present, Getter getter) {
        if (present) return field(name, getter());
        out_ << "; " << name << "='none'";
        return *this;
    }

    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
};

}  // namespace vrel::iface::pelto::values

// Defines the implementation class XImpl and everything that
// PELTO_VALUE_TYPE_MEMBERS and PELTO_VALUE_TYPE_FUNCTIONS declare, except
// toString. Used once, in the value type's own source, inside vrel::iface::pelto.
#define PELTO_DEFINE_VALUE_TYPE(X, x)                                                      \
    class X##Impl final : public values::FlatValueImpl<X##Impl, pelto_##x##_t> {           \
    public:                                                                                \
        using FlatValueImpl::FlatValueImpl;                                                \
    };                                                                                     \
                                                                                           \
    X::X(X##Impl* impl) : Value<X##Impl>(impl != nullptr ? impl : new X##Impl) {}          \
    X::X(const X& other) = default;                                                        \
    X::X(X&& other) : X(static_cast<const X&>(other)) {}                                   \
    X::~X() = default;                                                                     \
    X& X::operator=(const X& other) = default;                                             \
    X& X::operator=(X&& other) { return *this = static_cast<const X&>(other); }            \
    bool X::equals(const X& other) const {                                                 \
        return values::compare(get(), other.get(), &pelto_##x##__equals);                  \
    }                                                                                      \
    bool X::lessThan(const X& other) const {                                               \
        return values::compare(get(), other.get(), &pelto_##x##__less_than);               \
    }                                                                                      \
                                                                                           \
    bool operator==(const X& a, const X& b) { return a.equals(b); }                        \
    bool operator!=(const X& a, const X& b) { return !(a == b); }                          \
    bool operator<(const X& a, const X& b) { return a.lessThan(b); }                       \
    bool operator<=(const X& a, const X& b) { return !(b < a); }                           \
    bool operator>(const X& a, const X& b) { return b < a; }                               \
    bool operator>=(const X& a, const X& b) { return !(a < b); }                           \
    std::ostream& operator<<(std::ostream& os, const X& value) { return os << value.toString(); } \
    pelto_##x##_t* Convert##X##_TO_pelto_##x##_h(const X& value) {                         \
        return values::flatCopy(values::ValueAccess::implementation(value));               \
    }                                                                                      \
    X Convertpelto_##x##_h_TO_##X(pelto_##x##_t* handle) { return X(new X##Impl(handle)); }

#endif  // PELTO_SRC_VALUES_FLAT_VALUE_H
