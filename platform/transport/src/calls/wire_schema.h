// Where each entry of the flat lists lives in the wire schema: the struct and
// fields of each value type, the interface and method of each object type and
// operation. Looked up by name once, and checked against the kinds of the lists.
#ifndef PELTO_TRANSPORT_WIRE_SCHEMA_H
#define PELTO_TRANSPORT_WIRE_SCHEMA_H

#include <capnp/schema.h>
#include <pelto/common_lists.h>

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "wire.capnp.h"

namespace pelto::transport {

namespace lists = ::pelto::lists;

// The wire type of a flat value or object type.
template <class H>
struct WireOf;
#define PELTO_TRANSPORT_WIRE_OF(x, Name)  \
    template <>                           \
    struct WireOf<pelto_##x##_t> {        \
        using type = ::pelto::wire::Name; \
    };
PELTO_VALUE_TYPES(PELTO_TRANSPORT_WIRE_OF)
#define PELTO_TRANSPORT_OBJECT_WIRE_OF(x, Name, Side) PELTO_TRANSPORT_WIRE_OF(x, Name)
PELTO_OBJECT_TYPES(PELTO_TRANSPORT_OBJECT_WIRE_OF)
#undef PELTO_TRANSPORT_OBJECT_WIRE_OF
#undef PELTO_TRANSPORT_WIRE_OF

template <class H>
capnp::StructSchema structSchema() {
    return capnp::Schema::from<typename WireOf<H>::type>();
}
template <class H>
capnp::InterfaceSchema interfaceSchema() {
    return capnp::Schema::from<typename WireOf<H>::type>();
}

// Thrown while the tables are built when the schema and the lists disagree.
class SchemaMismatch : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

capnp::StructSchema::Field fieldNamed(capnp::StructSchema schema, const std::string& name);

// How each kind crosses, its wire type among the rest: calls/wire_kinds.h, whose
// specializations every user of the tables below includes.
template <class Kind>
struct Wire;

template <class Kind>
void requireCarries(capnp::StructSchema::Field field, const std::string& what) {
    if (!Wire<Kind>::carries(field.getType())) throw SchemaMismatch(what + " has the wrong type");
}

// ---- values ----------------------------------------------------------------

// The wire fields of a value type, in the order of its list.
template <class H, class Fields = typename lists::ValueTraits<H>::Fields>
struct ValueWire;
template <class H, class... F>
struct ValueWire<H, lists::List<F...>> {
    capnp::StructSchema schema;
    std::array<capnp::StructSchema::Field, sizeof...(F)> fields;

    static const ValueWire& get() {
        static const ValueWire instance = build();
        return instance;
    }

private:
    static ValueWire build() {
        const capnp::StructSchema schema = structSchema<H>();
        if (schema.getFields().size() != sizeof...(F)) {
            throw SchemaMismatch(std::string("struct ") + lists::ValueTraits<H>::Name + " has other fields");
        }
        return ValueWire{schema, {fieldOf<F>(schema)...}};
    }
    template <class Field>
    static capnp::StructSchema::Field fieldOf(capnp::StructSchema schema) {
        const std::string name = std::string(lists::ValueTraits<H>::Name) + "." + Field::Name;
        const capnp::StructSchema::Field field = fieldNamed(schema, Field::Name);
        requireCarries<typename Field::Kind>(field, name);
        return field;
    }
};

// ---- operations --------------------------------------------------------------

// The wire method of an operation: one parameter per argument in order, then
// `thread` and `nestedIn`, which say where the call runs (threads/routing.h); the
// result as `result`, an out-value as the argument and the result `out`.
struct MethodWire {
    capnp::InterfaceSchema::Method method;
    capnp::StructSchema params;
    capnp::StructSchema results;
    std::array<capnp::StructSchema::Field, 4> arguments;  // enough for every operation
    capnp::StructSchema::Field thread;
    capnp::StructSchema::Field nestedIn;
    capnp::StructSchema::Field result;  // when the result is not Void
    capnp::StructSchema::Field out;     // when an argument is IntOut
};

template <class Op, class Arguments = typename Op::Arguments>
struct OperationWire;
template <class Op, class... A>
struct OperationWire<Op, lists::List<A...>> {
    static constexpr bool hasResult = !std::is_same_v<typename Op::Result, lists::Void>;
    static constexpr bool hasOut = (std::is_same_v<A, lists::IntOut> || ...);
    static_assert(sizeof...(A) <= std::tuple_size_v<decltype(MethodWire::arguments)>);

    static const MethodWire& get() {
        static const MethodWire instance = build();
        return instance;
    }

private:
    static MethodWire build() {
        using Object = lists::ObjectTraits<typename Op::Handle>;
        const std::string name = std::string(Object::Name) + "." + Op::Name;
        const capnp::InterfaceSchema schema = interfaceSchema<typename Op::Handle>();
        KJ_IF_MAYBE (found, schema.findMethodByName(Op::Name)) {
            MethodWire wire{*found, found->getParamType(), found->getResultType(), {}, {}, {}, {}, {}};
            const auto params = wire.params.getFields();
            if (wire.method.getOrdinal() != slotOf() || params.size() != sizeof...(A) + 2) {
                throw SchemaMismatch(name + " has another slot or other parameters");
            }
            capnp::uint index = 0;
            ((requireCarries<A>(params[index], name + " parameter " + std::to_string(index)),
              wire.arguments[index] = params[index], ++index),
             ...);
            wire.thread = params[index];
            wire.nestedIn = params[index + 1];
            const auto isUInt64Named = [](capnp::StructSchema::Field field, const char* fieldName) {
                return std::string(field.getProto().getName().cStr()) == fieldName && field.getType().isUInt64();
            };
            if (!isUInt64Named(wire.thread, "thread") || !isUInt64Named(wire.nestedIn, "nestedIn")) {
                throw SchemaMismatch(name + " does not end in the parameters thread :UInt64, nestedIn :UInt64");
            }
            const std::size_t results = wire.results.getFields().size();
            if (results != std::size_t{hasResult} + std::size_t{hasOut}) {
                throw SchemaMismatch(name + " has other results");
            }
            if constexpr (hasResult) {
                wire.result = fieldNamed(wire.results, "result");
                requireCarries<typename Op::Result>(wire.result, name + " result");
            }
            if constexpr (hasOut) {
                wire.out = fieldNamed(wire.results, "out");
                requireCarries<lists::IntOut>(wire.out, name + " out");
            }
            return wire;
        }
        throw SchemaMismatch(name + " is not in the schema");
    }

    static unsigned slotOf() { return static_cast<unsigned>(Op::offset / sizeof(void (*)())); }
};

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_WIRE_SCHEMA_H
