// Values, strings and primitives between their flat form and the wire, driven
// by the field lists: a value is read field by field with the flat getters and
// built field by field with the setters. Runs on the loop thread; value, curve
// and string functions run no user code.
#ifndef PELTO_TRANSPORT_CODEC_H
#define PELTO_TRANSPORT_CODEC_H

#include <capnp/dynamic.h>
#include <pelto/common_lists.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "wire_schema.h"

namespace pelto::transport {

// What one message may hold: Cap'n Proto's own default limit, which the
// receiving side enforces too. Counted while a message is built, so that a
// value too large to send (say, a curve that reports two billion entries) is
// refused here instead of being allocated, or closing the connection.
inline constexpr std::uint64_t kMaxMessageWords = std::uint64_t{8} * 1024 * 1024;  // 64 MiB

class SizeBudget {
public:
    void spend(std::uint64_t bytes) {
        spent_ += bytes;
        if (spent_ > kMaxMessageWords * sizeof(capnp::word) / 2) {
            throw std::length_error("the arguments are too large to send (more than 32 MiB of data)");
        }
    }

private:
    std::uint64_t spent_ = 0;
};

// A flat string or handle the transport owns until it gives it back
// (lists::release) or hands it on (release()). For an object, the last
// reference may run user code: never let one go on the loop thread.
template <class Flat>
class Owned {
public:
    Owned() = default;
    explicit Owned(Flat flat) : flat_(flat) {}
    Owned(Owned&& other) noexcept : flat_(std::exchange(other.flat_, nullptr)) {}
    Owned& operator=(Owned&& other) noexcept {
        std::swap(flat_, other.flat_);
        return *this;
    }
    ~Owned() {
        if (flat_ != nullptr) lists::release(flat_);
    }
    Flat get() const { return flat_; }
    Flat* out() { return &flat_; }
    Flat release() { return std::exchange(flat_, nullptr); }

private:
    Flat flat_ = nullptr;
};

using OwnedString = Owned<pelto__string_h>;
using OwnedCurve = Owned<pelto_curve_t*>;
template <class H>
using OwnedValue = Owned<H*>;
template <class H>
using OwnedObject = Owned<H*>;

inline capnp::Data::Reader bytesOf(const char* text, SizeBudget& budget) {
    const std::size_t size = text != nullptr ? std::strlen(text) : 0;
    budget.spend(size);
    return {reinterpret_cast<const capnp::byte*>(text), size};
}

// A flat string of the bytes up to the first NUL (flat strings end there).
inline pelto__string_h stringOf(capnp::Data::Reader bytes) {
    const std::string text(bytes.asChars().begin(), bytes.asChars().end());
    return pelto_string__construct(text.c_str());
}

template <class... T, class Function>
void forEachIndexed(lists::List<T...>, Function&& function) {
    std::size_t index = 0;
    (function(static_cast<T*>(nullptr), index++), ...);
}

template <class H>
void encodeValue(capnp::DynamicStruct::Builder builder, H* value, SizeBudget& budget);
template <class H>
H* decodeValue(capnp::DynamicStruct::Reader reader);

// One field of a value, by its kind.
template <class Kind>
struct FieldCodec;

template <>
struct FieldCodec<lists::Int> {
    template <class F, class H>
    static void encode(capnp::DynamicStruct::Builder builder, capnp::StructSchema::Field field, H* value, SizeBudget&) {
        pelto__int_t number = 0;
        F::get(value, &number);
        builder.set(field, number);
    }
    template <class F, class H>
    static void decode(capnp::DynamicStruct::Reader reader, capnp::StructSchema::Field field, H* value) {
        F::set(value, reader.get(field).as<std::int32_t>());
    }
};

template <>
struct FieldCodec<lists::Bool> {
    template <class F, class H>
    static void encode(capnp::DynamicStruct::Builder builder, capnp::StructSchema::Field field, H* value, SizeBudget&) {
        pelto__boolean_t flag = 0;
        F::get(value, &flag);
        builder.set(field, static_cast<unsigned char>(flag));
    }
    template <class F, class H>
    static void decode(capnp::DynamicStruct::Reader reader, capnp::StructSchema::Field field, H* value) {
        F::set(value, static_cast<pelto__boolean_t>(reader.get(field).as<std::uint8_t>()));
    }
};

template <>
struct FieldCodec<lists::String> {
    template <class F, class H>
    static void encode(capnp::DynamicStruct::Builder builder, capnp::StructSchema::Field field, H* value,
                       SizeBudget& budget) {
        OwnedString text;
        F::get(value, text.out());
        builder.set(field, bytesOf(text.get(), budget));
    }
    template <class F, class H>
    static void decode(capnp::DynamicStruct::Reader reader, capnp::StructSchema::Field field, H* value) {
        const OwnedString text(stringOf(reader.get(field).as<capnp::Data>()));
        F::set(value, text.get());
    }
};

template <>
struct FieldCodec<lists::Curve> {
    template <class F, class H>
    static void encode(capnp::DynamicStruct::Builder builder, capnp::StructSchema::Field field, H* value,
                       SizeBudget& budget) {
        OwnedCurve curve;
        F::get(value, curve.out());
        const pelto__int_t length = curve.get() != nullptr ? pelto_curve__get_length(curve.get()) : 0;
        const auto entries = static_cast<unsigned>(length > 0 ? length : 0);
        budget.spend(std::uint64_t{entries} * sizeof(std::int32_t));
        auto list = builder.init(field, entries).as<capnp::List<std::int32_t>>();
        for (unsigned i = 0; i < entries; ++i) {
            list.set(i, pelto_curve_get(curve.get(), static_cast<pelto__int_t>(i)));
        }
    }
    template <class F, class H>
    static void decode(capnp::DynamicStruct::Reader reader, capnp::StructSchema::Field field, H* value) {
        const auto list = reader.get(field).as<capnp::List<std::int32_t>>();
        const OwnedCurve curve(pelto_curve__construct(static_cast<pelto__int_t>(list.size())));
        for (unsigned i = 0; i < list.size(); ++i) pelto_curve_set(curve.get(), static_cast<pelto__int_t>(i), list[i]);
        F::set(value, curve.get());
    }
};

template <class N>
struct FieldCodec<lists::Value<N>> {
    template <class F, class H>
    static void encode(capnp::DynamicStruct::Builder builder, capnp::StructSchema::Field field, H* value,
                       SizeBudget& budget) {
        OwnedValue<N> nested;
        F::get(value, nested.out());
        encodeValue(builder.init(field).template as<capnp::DynamicStruct>(), nested.get(), budget);
    }
    template <class F, class H>
    static void decode(capnp::DynamicStruct::Reader reader, capnp::StructSchema::Field field, H* value) {
        const OwnedValue<N> nested(decodeValue<N>(reader.get(field).template as<capnp::DynamicStruct>()));
        F::set(value, nested.get());
    }
};

// Every field in order; an absent optional field is a null pointer.
template <class H>
void encodeValue(capnp::DynamicStruct::Builder builder, H* value, SizeBudget& budget) {
    if (value == nullptr) return;  // a getter that wrote nothing: the default value
    const auto& wire = ValueWire<H>::get();
    forEachIndexed(typename lists::ValueTraits<H>::Fields{}, [&](auto* tag, std::size_t index) {
        using F = std::remove_pointer_t<decltype(tag)>;
        if constexpr (F::presence == lists::Presence::Optional) {
            if (F::has(value) == 0) return;
        }
        FieldCodec<typename F::Kind>::template encode<F>(builder, wire.fields[index], value, budget);
    });
}

// A new flat value, one reference for the caller.
template <class H>
H* decodeValue(capnp::DynamicStruct::Reader reader) {
    const auto& wire = ValueWire<H>::get();
    OwnedValue<H> value(lists::ValueTraits<H>::construct());
    forEachIndexed(typename lists::ValueTraits<H>::Fields{}, [&](auto* tag, std::size_t index) {
        using F = std::remove_pointer_t<decltype(tag)>;
        if constexpr (F::presence == lists::Presence::Optional) {
            if (!reader.has(wire.fields[index])) return;
        }
        FieldCodec<typename F::Kind>::template decode<F>(reader, wire.fields[index], value.get());
    });
    return value.release();
}

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_CODEC_H
