// Values, strings and primitives between their flat form and the wire, driven
// by the field lists: a value is read field by field with the flat getters and
// built field by field with the setters, each field as its kind's Wire says
// (calls/wire_kinds.h). Runs on the loop thread; value, curve
// and string functions run no user code.
#ifndef PELTO_TRANSPORT_CODEC_H
#define PELTO_TRANSPORT_CODEC_H

#include <capnp/dynamic.h>
#include <pelto/common_lists.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "calls/wire_schema.h"

namespace pelto::transport {

// What a message holds besides the data of its arguments or results: the
// RPC system's header, and the pointers of the structs and lists around them.
inline constexpr std::uint64_t kMessageOverheadBytes = std::uint64_t{8} << 10;

// The data of one message's arguments or results (strings and curves),
// counted while the message is built, so that data too large for the
// connection's largest message (max_message_bytes; say, a curve that reports
// two billion entries) is refused here instead of being allocated, or ending
// the connection at the peer.
class MessageSize {
public:
    explicit MessageSize(std::uint64_t maxMessageBytes)
        : limit_(maxMessageBytes > kMessageOverheadBytes ? maxMessageBytes - kMessageOverheadBytes : 0) {}

    void add(std::uint64_t bytes) {
        counted_ += bytes;
        if (counted_ > limit_) {
            throw std::length_error("too large to send: more than " + std::to_string(limit_) +
                                    " bytes of strings and curves in one message (max_message_bytes)");
        }
    }

private:
    const std::uint64_t limit_;
    std::uint64_t counted_ = 0;
};

// The one owner of a flat string, or of one reference to a flat handle, until
// it gives it back (lists::release) or hands it on (release()); movable, and
// null once moved from (the component's Owned, in src/base/owned.h, is
// neither). For an object, the last reference may run user code: never let
// one go on the loop thread.
template <class Flat>
class Unique {
public:
    Unique() = default;
    explicit Unique(Flat flat) : flat_(flat) {}
    Unique(Unique&& other) noexcept : flat_(std::exchange(other.flat_, nullptr)) {}
    Unique& operator=(Unique&& other) noexcept {
        std::swap(flat_, other.flat_);
        return *this;
    }
    ~Unique() {
        if (flat_ != nullptr) lists::release(flat_);
    }
    Flat get() const { return flat_; }
    Flat* out() { return &flat_; }
    Flat release() { return std::exchange(flat_, nullptr); }

private:
    Flat flat_ = nullptr;
};

using UniqueString = Unique<pelto__string_h>;
using UniqueCurve = Unique<pelto_curve_t*>;
template <class H>
using UniqueValue = Unique<H*>;
template <class H>
using UniqueObject = Unique<H*>;

inline capnp::Data::Reader bytesOf(const char* text, MessageSize& size) {
    const std::size_t length = text != nullptr ? std::strlen(text) : 0;
    size.add(length);
    return {reinterpret_cast<const capnp::byte*>(text), length};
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
void encodeValue(capnp::DynamicStruct::Builder builder, H* value, MessageSize& size);
template <class H>
H* decodeValue(capnp::DynamicStruct::Reader reader);

// Every field in order; an absent optional field is a null pointer.
template <class H>
void encodeValue(capnp::DynamicStruct::Builder builder, H* value, MessageSize& size) {
    if (value == nullptr) return;  // a getter that wrote nothing: the default value
    const auto& wire = ValueWire<H>::get();
    forEachIndexed(typename lists::ValueTraits<H>::Fields{}, [&](auto* tag, std::size_t index) {
        using F = std::remove_pointer_t<decltype(tag)>;
        if constexpr (F::presence == lists::Presence::Optional) {
            if (F::has(value) == 0) return;
        }
        Wire<typename F::Kind>::Field::template encode<F>(builder, wire.fields[index], value, size);
    });
}

// A new flat value, one reference for the caller.
template <class H>
H* decodeValue(capnp::DynamicStruct::Reader reader) {
    const auto& wire = ValueWire<H>::get();
    UniqueValue<H> value(lists::ValueTraits<H>::construct());
    forEachIndexed(typename lists::ValueTraits<H>::Fields{}, [&](auto* tag, std::size_t index) {
        using F = std::remove_pointer_t<decltype(tag)>;
        if constexpr (F::presence == lists::Presence::Optional) {
            if (!reader.has(wire.fields[index])) return;
        }
        Wire<typename F::Kind>::Field::template decode<F>(reader, wire.fields[index], value.get());
    });
    return value.release();
}

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_CODEC_H
