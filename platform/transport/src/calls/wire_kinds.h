// How each kind of the lists crosses the wire, one Wire<Kind> per kind: its
// wire type, and how it goes as a field, an argument and a result, both
// directions in one place. An argument the flat interface does not allow (a
// null value, an object of another type, a field of the wrong type) refuses
// the call before any of it runs.
#ifndef PELTO_TRANSPORT_WIRE_KINDS_H
#define PELTO_TRANSPORT_WIRE_KINDS_H

#include <pelto/common_lists.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "base/diagnostics.h"
#include "calls/codec.h"
#include "calls/wire_schema.h"
#include "rpc/connection.h"

namespace pelto::transport {

template <class H>
std::uint64_t interfaceId() {
    return interfaceSchema<H>().getProto().getId();
}

// ---- one home per kind ---------------------------------------------------------
//
// Wire<Kind> is everything about how one kind of the lists crosses:
//   carries, text   the wire type that carries it, as the schema is checked
//                   against the lists and as the build prints a declaration;
//   Field           as a field of a value: encode (from the flat getter into
//                   the message), decode (from the message into the setter);
//   Argument        put (calling side: the flat argument into its parameter),
//                   take (serving side: the parameter into what the worker
//                   holds, Held, whose pass() is the flat argument and whose
//                   destruction gives it back);
//   Result          Held (serving side: what the flat function returned,
//                   until it is sent), bytes (the data it sends, which the
//                   answer must find room for), send (serving side, on the
//                   loop: into the results, consuming what is held), receive (calling
//                   side: the result for the caller, one reference or a
//                   string it owns), fallback (what a failed call returns).
// A kind has the roles the lists allow it (isField, isArgument, isResult in
// <pelto/common_lists.h>) and no others.

template <class Number, class WireNumber>
struct NumberArgument {
    struct Held {
        Number value = 0;
        Number pass() { return value; }
    };
    static void put(capnp::DynamicStruct::Builder params, capnp::StructSchema::Field field, Number value, Connection&,
                    MessageSize&) {
        params.set(field, static_cast<WireNumber>(value));
    }
    static Held take(capnp::DynamicStruct::Reader params, capnp::StructSchema::Field field, Connection&) {
        return Held{static_cast<Number>(params.get(field).as<WireNumber>())};
    }
};

template <class Number, class WireNumber>
struct NumberField {
    template <class F, class H>
    static void encode(capnp::DynamicStruct::Builder builder, capnp::StructSchema::Field field, H* value,
                       MessageSize&) {
        Number number = 0;
        F::get(value, &number);
        builder.set(field, static_cast<WireNumber>(number));
    }
    template <class F, class H>
    static void decode(capnp::DynamicStruct::Reader reader, capnp::StructSchema::Field field, H* value) {
        F::set(value, static_cast<Number>(reader.get(field).as<WireNumber>()));
    }
};

struct Int32Wire {
    static bool carries(capnp::Type t) { return t.isInt32(); }
    static std::string text() { return "Int32"; }
};

template <>
struct Wire<lists::Int> : Int32Wire {
    using Field = NumberField<pelto__int_t, std::int32_t>;
    using Argument = NumberArgument<pelto__int_t, std::int32_t>;
};

template <>
struct Wire<lists::TransferResult> : Int32Wire {
    using Argument = NumberArgument<pelto_transfer_result_t, std::int32_t>;
};

template <>
struct Wire<lists::Bool> {
    static bool carries(capnp::Type t) { return t.isUInt8(); }
    static std::string text() { return "UInt8"; }
    using Field = NumberField<pelto__boolean_t, std::uint8_t>;
    using Argument = NumberArgument<pelto__boolean_t, unsigned char>;
};

// The value the caller's integer holds goes, and the value it holds after the
// call comes back (as the result `out`), so a callee that does not write it
// leaves it as it was.
template <>
struct Wire<lists::IntOut> : Int32Wire {
    struct Argument {
        struct Held {
            pelto__int_t value = 0;
            pelto__int_t* pass() { return &value; }
        };
        static void put(capnp::DynamicStruct::Builder params, capnp::StructSchema::Field field, pelto__int_t* out,
                        Connection&, MessageSize&) {
            params.set(field, out != nullptr ? *out : 0);
        }
        static Held take(capnp::DynamicStruct::Reader params, capnp::StructSchema::Field field, Connection&) {
            return Held{params.get(field).as<std::int32_t>()};
        }
    };
};

// A string is its bytes up to the first NUL; a null string is an absent
// parameter.
template <>
struct Wire<lists::String> {
    static bool carries(capnp::Type t) { return t.isData(); }
    static std::string text() { return "Data"; }

    struct Field {
        template <class F, class H>
        static void encode(capnp::DynamicStruct::Builder builder, capnp::StructSchema::Field field, H* value,
                           MessageSize& size) {
            UniqueString text;
            F::get(value, text.out());
            builder.set(field, bytesOf(text.get(), size));
        }
        template <class F, class H>
        static void decode(capnp::DynamicStruct::Reader reader, capnp::StructSchema::Field field, H* value) {
            const UniqueString text(stringOf(reader.get(field).as<capnp::Data>()));
            F::set(value, text.get());
        }
    };

    struct Argument {
        struct Held {
            UniqueString string;
            pelto__string_h pass() { return string.get(); }
        };
        static void put(capnp::DynamicStruct::Builder params, capnp::StructSchema::Field field, pelto__string_h text,
                        Connection&, MessageSize& size) {
            if (text != nullptr) params.set(field, bytesOf(text, size));
        }
        static Held take(capnp::DynamicStruct::Reader params, capnp::StructSchema::Field field, Connection&) {
            if (!params.has(field)) return {};
            return Held{UniqueString(stringOf(params.get(field).as<capnp::Data>()))};
        }
    };

    struct Result {
        using Held = UniqueString;
        static bool empty(const Held& held) { return held.get() == nullptr; }
        static std::uint64_t bytes(const Held& held) { return held.get() != nullptr ? std::strlen(held.get()) : 0; }
        static void send(capnp::DynamicStruct::Builder results, const MethodWire& wire, Held& held,
                         Connection& connection) {
            MessageSize size(connection.maxMessageBytes());
            const UniqueString text(held.release());
            results.set(wire.result, bytesOf(text.get(), size));
        }
        static pelto__string_h receive(capnp::DynamicStruct::Reader results, const MethodWire& wire, Connection&) {
            return stringOf(results.get(wire.result).as<capnp::Data>());
        }
        static pelto__string_h fallback() { return pelto_string__construct(""); }
    };
};

// A curve is a list of its entries, read and written one by one.
template <>
struct Wire<lists::Curve> {
    static bool carries(capnp::Type t) { return t.isList() && t.asList().getElementType().isInt32(); }
    static std::string text() { return "List(Int32)"; }

    struct Field {
        template <class F, class H>
        static void encode(capnp::DynamicStruct::Builder builder, capnp::StructSchema::Field field, H* value,
                           MessageSize& size) {
            UniqueCurve curve;
            F::get(value, curve.out());
            const pelto__int_t length = curve.get() != nullptr ? pelto_curve__get_length(curve.get()) : 0;
            const auto entries = static_cast<unsigned>(length > 0 ? length : 0);
            size.add(std::uint64_t{entries} * sizeof(std::int32_t));
            auto list = builder.init(field, entries).as<capnp::List<std::int32_t>>();
            for (unsigned i = 0; i < entries; ++i) {
                list.set(i, pelto_curve_get(curve.get(), static_cast<pelto__int_t>(i)));
            }
        }
        template <class F, class H>
        static void decode(capnp::DynamicStruct::Reader reader, capnp::StructSchema::Field field, H* value) {
            const auto list = reader.get(field).as<capnp::List<std::int32_t>>();
            const UniqueCurve curve(pelto_curve__construct(static_cast<pelto__int_t>(list.size())));
            for (unsigned i = 0; i < list.size(); ++i) {
                pelto_curve_set(curve.get(), static_cast<pelto__int_t>(i), list[i]);
            }
            F::set(value, curve.get());
        }
    };
};

// A value is its struct, field by field (calls/codec.h). A value argument is
// borrowed and never null in the flat interface, so a peer's null one refuses
// the call; one of this process may be null (the caller's own fault), and goes
// as it is.
template <class N>
struct Wire<lists::Value<N>> {
    static bool carries(capnp::Type t) { return t.isStruct() && t.asStruct() == structSchema<N>(); }
    static std::string text() { return lists::ValueTraits<N>::Name; }

    struct Field {
        template <class F, class H>
        static void encode(capnp::DynamicStruct::Builder builder, capnp::StructSchema::Field field, H* value,
                           MessageSize& size) {
            UniqueValue<N> nested;
            F::get(value, nested.out());
            encodeValue(builder.init(field).template as<capnp::DynamicStruct>(), nested.get(), size);
        }
        template <class F, class H>
        static void decode(capnp::DynamicStruct::Reader reader, capnp::StructSchema::Field field, H* value) {
            const UniqueValue<N> nested(decodeValue<N>(reader.get(field).template as<capnp::DynamicStruct>()));
            F::set(value, nested.get());
        }
    };

    struct Argument {
        struct Held {
            UniqueValue<N> value;
            N* pass() { return value.get(); }
        };
        static void put(capnp::DynamicStruct::Builder params, capnp::StructSchema::Field field, N* value, Connection&,
                        MessageSize& size) {
            if (value != nullptr) encodeValue(params.init(field).template as<capnp::DynamicStruct>(), value, size);
        }
        static Held take(capnp::DynamicStruct::Reader params, capnp::StructSchema::Field field, Connection&) {
            if (!params.has(field)) {
                kj::throwFatalException(
                    PELTO_TRANSPORT_EXCEPTION(FAILED, "a null ", lists::ValueTraits<N>::name,
                                              " argument, which the flat interface does not allow"));
            }
            return Held{UniqueValue<N>(decodeValue<N>(params.get(field).template as<capnp::DynamicStruct>()))};
        }
    };
};

// An object is a capability; which one, and which flat object arrives for
// one, is the connection's (calls/operations.cpp).
template <class H>
struct Wire<lists::Object<H>> {
    static bool carries(capnp::Type t) { return t.isInterface() && t.asInterface() == interfaceSchema<H>(); }
    static std::string text() { return lists::ObjectTraits<H>::Name; }

    struct Argument {
        struct Held {
            UniqueObject<H> object;  // given back on the worker
            H* pass() { return object.get(); }
        };
        static void put(capnp::DynamicStruct::Builder params, capnp::StructSchema::Field field, H* object,
                        Connection& connection, MessageSize&) {
            if (object == nullptr) return;
            params.set(field, connection.capabilityFor(object).template castAs<capnp::DynamicCapability>(
                                  interfaceSchema<H>()));
        }
        static Held take(capnp::DynamicStruct::Reader params, capnp::StructSchema::Field field,
                         Connection& connection) {
            if (!params.has(field)) return {};
            return Held{
                UniqueObject<H>(connection.handleFor<H>(params.get(field).template as<capnp::DynamicCapability>()))};
        }
    };

    struct Result {
        using Held = UniqueObject<H>;
        static bool empty(const Held& held) { return held.get() == nullptr; }
        static std::uint64_t bytes(const Held&) { return 0; }  // a capability: a few words
        static void send(capnp::DynamicStruct::Builder results, const MethodWire& wire, Held& held,
                         Connection& connection);
        static H* receive(capnp::DynamicStruct::Reader results, const MethodWire& wire, Connection& connection) {
            if (!results.has(wire.result)) return nullptr;
            return connection.handleFor<H>(results.get(wire.result).template as<capnp::DynamicCapability>());
        }
        static H* fallback() { return nullptr; }
    };
};

// No result: nothing is sent or received.
template <>
struct Wire<lists::Void> {
    struct Result {
        struct Held {};
        static bool empty(const Held&) { return true; }
        static std::uint64_t bytes(const Held&) { return 0; }
        static void send(capnp::DynamicStruct::Builder, const MethodWire&, Held&, Connection&) {}
        static void fallback() {}
    };
};

template <class Kind>
using Argument = typename Wire<Kind>::Argument;
template <class Kind>
using Result = typename Wire<Kind>::Result;

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_WIRE_KINDS_H
