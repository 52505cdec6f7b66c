// The implementation object of every value type, and the component's access to
// it: one flat value handle, on which the object owns one reference from
// construction to destruction, and counted access to that handle.
#ifndef PELTO_SRC_CONVERSIONS_VALUE_IMPLEMENTATION_H
#define PELTO_SRC_CONVERSIONS_VALUE_IMPLEMENTATION_H

#include <pelto/common.h>
#include <pelto/common_lists.h>
#include <vrel/iface/pelto/value_type.h>
#include <vrel/iface/value.h>

#include <type_traits>
#include <utility>

#include "base/owned.h"

namespace vrel::iface::pelto::values {

namespace lists = ::pelto::lists;

// One more reference on a flat value for the length of a member's work
// (counted access).
template <class Handle>
bridge::Owned<Handle*> counted(Handle* handle) {
    lists::ValueTraits<Handle>::addRef(handle);
    return bridge::Owned<Handle*>(handle);
}

// The implementation class of a value type: its one field is the flat handle.
template <class Self, class HandleType>
class FlatValueImpl : public IValue<Self> {
    using Listed = lists::ValueTraits<HandleType>;

public:
    using Handle = HandleType;

    FlatValueImpl() : handle_(Listed::construct()) {}
    FlatValueImpl(const FlatValueImpl& other) : IValue<Self>(), handle_(Listed::copy(other.handle_)) {}
    // Copies handle; the caller keeps its reference.
    explicit FlatValueImpl(Handle* handle) : handle_(Listed::copy(handle)) {}
    ~FlatValueImpl() override { Listed::removeRef(handle_); }
    FlatValueImpl& operator=(const FlatValueImpl&) = delete;

    IValue<Self>* clone() const override { return new Self(self()); }

    // The copy is made before the old value is released, so a failing copy
    // leaves this object holding its old value rather than a released handle.
    // A release that throws has released (base/owned.h): this object holds
    // the copy by then, and the exception goes on.
    IValue<Self>* assign(const IValue<Self>* other) override {
        const auto source = counted(other->get()->handle());
        if (source.get() != handle_) Listed::removeRef(std::exchange(handle_, Listed::copy(source.get())));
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

// The value type and implementation class of each flat value type.
template <class Handle>
struct ValueOf;

// The component's access to a value's implementation, through the holder:
// get() const for the members that read, get() for those that change.
struct ValueAccess {
    template <class X>
    static auto reading(const X& value) {
        return value.get();
    }
    template <class X>
    static auto changing(X& value) {
        return value.get();
    }
};

// The flat handle type of a value type.
template <class X>
using HandleOf = typename std::remove_pointer_t<decltype(ValueAccess::reading(std::declval<const X&>()))>::Handle;

}  // namespace vrel::iface::pelto::values

namespace vrel::iface::pelto {

// Every implementation class is the same flat value holder, so all are defined
// here, for any source that makes a value from a flat handle.
#define PELTO_VALUE_IMPLEMENTATION(x, Name)                                            \
    class Name;                                                                        \
    class Name##Impl final : public values::FlatValueImpl<Name##Impl, pelto_##x##_t> { \
    public:                                                                            \
        using FlatValueImpl::FlatValueImpl;                                            \
    };                                                                                 \
    template <>                                                                        \
    struct values::ValueOf<pelto_##x##_t> {                                            \
        using Type = Name;                                                             \
        using Impl = Name##Impl;                                                       \
    };
PELTO_VALUE_TYPES(PELTO_VALUE_IMPLEMENTATION)
#undef PELTO_VALUE_IMPLEMENTATION

}  // namespace vrel::iface::pelto

#endif  // PELTO_SRC_CONVERSIONS_VALUE_IMPLEMENTATION_H
