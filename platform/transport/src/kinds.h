// How each kind of argument and result of the lists crosses the wire: one
// Argument<Kind> and one Result<Kind> per kind, both directions in one place.
// An argument the flat interface does not allow (a null value, an object of
// another type, a field of the wrong type) refuses the call before any of it
// runs.
#ifndef PELTO_TRANSPORT_KINDS_H
#define PELTO_TRANSPORT_KINDS_H

#include <pelto/common_lists.h>

#include <cstdint>

#include "codec.h"
#include "connection.h"
#include "diagnostics.h"
#include "wire_schema.h"

namespace pelto::transport {

template <class H>
std::uint64_t interfaceId() {
    return interfaceSchema<H>().getProto().getId();
}

// ---- arguments and results, by kind ----------------------------------------------
//
// put      calling side: the flat argument into its parameter;
// take     serving side: the parameter into what the worker holds (Held), whose
//          pass() is the flat argument and whose destruction gives it back.

template <class Kind>
struct Argument;

template <class Number, class WireNumber>
struct NumberArgument {
    struct Held {
        Number value = 0;
        Number pass() { return value; }
    };
    static void put(capnp::DynamicStruct::Builder params, capnp::StructSchema::Field field, Number value, Connection&,
                    SizeBudget&) {
        params.set(field, static_cast<WireNumber>(value));
    }
    static Held take(capnp::DynamicStruct::Reader params, capnp::StructSchema::Field field, Connection&) {
        return Held{static_cast<Number>(params.get(field).as<WireNumber>())};
    }
};

template <>
struct Argument<lists::Int> : NumberArgument<pelto__int_t, std::int32_t> {};
template <>
struct Argument<lists::TransferResult> : NumberArgument<pelto_transfer_result_t, std::int32_t> {};
template <>
struct Argument<lists::Bool> : NumberArgument<pelto__boolean_t, unsigned char> {};

// The value the caller's integer holds goes, and the value it holds after the
// call comes back, so a callee that does not write it leaves it as it was.
template <>
struct Argument<lists::IntOut> {
    struct Held {
        pelto__int_t value = 0;
        pelto__int_t* pass() { return &value; }
    };
    static void put(capnp::DynamicStruct::Builder params, capnp::StructSchema::Field field, pelto__int_t* out,
                    Connection&, SizeBudget&) {
        params.set(field, out != nullptr ? *out : 0);
    }
    static Held take(capnp::DynamicStruct::Reader params, capnp::StructSchema::Field field, Connection&) {
        return Held{params.get(field).as<std::int32_t>()};
    }
};

// A null string is an absent parameter.
template <>
struct Argument<lists::String> {
    struct Held {
        OwnedString string;
        pelto__string_h pass() { return string.get(); }
    };
    static void put(capnp::DynamicStruct::Builder params, capnp::StructSchema::Field field, pelto__string_h text,
                    Connection&, SizeBudget& budget) {
        if (text != nullptr) params.set(field, bytesOf(text, budget));
    }
    static Held take(capnp::DynamicStruct::Reader params, capnp::StructSchema::Field field, Connection&) {
        if (!params.has(field)) return {};
        return Held{OwnedString(stringOf(params.get(field).as<capnp::Data>()))};
    }
};

// A value argument is borrowed and never null in the flat interface, so a
// peer's null one refuses the call; one of this process may be null (the
// caller's own fault), and goes as it is.
template <class H>
struct Argument<lists::Value<H>> {
    struct Held {
        OwnedValue<H> value;
        H* pass() { return value.get(); }
    };
    static void put(capnp::DynamicStruct::Builder params, capnp::StructSchema::Field field, H* value, Connection&,
                    SizeBudget& budget) {
        if (value != nullptr) encodeValue(params.init(field).template as<capnp::DynamicStruct>(), value, budget);
    }
    static Held take(capnp::DynamicStruct::Reader params, capnp::StructSchema::Field field, Connection&) {
        if (!params.has(field)) {
            kj::throwFatalException(PELTO_TRANSPORT_EXCEPTION(FAILED, "a null ", lists::ValueTraits<H>::name,
                                                              " argument, which the flat interface does not allow"));
        }
        return Held{OwnedValue<H>(decodeValue<H>(params.get(field).template as<capnp::DynamicStruct>()))};
    }
};

template <class H>
struct Argument<lists::Object<H>> {
    struct Held {
        OwnedObject<H> object;  // given back on the worker
        H* pass() { return object.get(); }
    };
    static void put(capnp::DynamicStruct::Builder params, capnp::StructSchema::Field field, H* object,
                    Connection& connection, SizeBudget&) {
        if (object == nullptr) return;
        params.set(field,
                   connection.capabilityFor(object).template castAs<capnp::DynamicCapability>(interfaceSchema<H>()));
    }
    static Held take(capnp::DynamicStruct::Reader params, capnp::StructSchema::Field field, Connection& connection) {
        if (!params.has(field)) return {};
        return Held{OwnedObject<H>(connection.handleFor<H>(params.get(field).template as<capnp::DynamicCapability>()))};
    }
};

// hold     serving side: what the flat function returned, until it is sent;
// send     serving side, on the loop: into the results, consuming what is held;
// receive  calling side: the result for the caller (one reference, or a string
//          it owns); fallback: what a failed call returns.
template <class Kind>
struct Result;

template <>
struct Result<lists::Void> {
    struct Held {};
    static bool empty(const Held&) { return true; }
    static void send(capnp::DynamicStruct::Builder, const MethodWire&, Held&, Connection&) {}
    static void fallback() {}
};

template <>
struct Result<lists::String> {
    using Held = OwnedString;
    static bool empty(const Held& held) { return held.get() == nullptr; }
    static void send(capnp::DynamicStruct::Builder results, const MethodWire& wire, Held& held, Connection&) {
        SizeBudget budget;
        const OwnedString text(held.release());
        results.set(wire.result, bytesOf(text.get(), budget));
    }
    static pelto__string_h receive(capnp::DynamicStruct::Reader results, const MethodWire& wire, Connection&) {
        return stringOf(results.get(wire.result).as<capnp::Data>());
    }
    static pelto__string_h fallback() { return pelto_string__construct(""); }
};

template <class H>
struct Result<lists::Object<H>> {
    using Held = OwnedObject<H>;
    static bool empty(const Held& held) { return held.get() == nullptr; }
    static void send(capnp::DynamicStruct::Builder results, const MethodWire& wire, Held& held, Connection& connection);
    static H* receive(capnp::DynamicStruct::Reader results, const MethodWire& wire, Connection& connection) {
        if (!results.has(wire.result)) return nullptr;
        return connection.handleFor<H>(results.get(wire.result).template as<capnp::DynamicCapability>());
    }
    static H* fallback() { return nullptr; }
};

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_KINDS_H
