// Name look-ups and the check of the whole schema.
#include "wire_schema.h"

#include <cctype>

namespace pelto::transport {

std::string camelCase(const char* flatName) {
    std::string name;
    bool upper = false;
    for (const char* c = flatName; *c != '\0'; ++c) {
        if (*c == '_') {
            upper = true;
            continue;
        }
        name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
        upper = false;
    }
    return name;
}

// Checks the wire schema against the flat lists by building the tables themselves: each get() runs
// a builder that throws SchemaMismatch at its first disagreement. One entry point stops at the
// first such throw and returns its reason. The other catches per type and pairs the reason with a
// declaration generated from the same lists. Tables that were built stay in function-local
// statics, so later users pay for no second look-up.
capnp::StructSchema::Field fieldNamed(capnp::StructSchema schema, const std::string& name) {
    KJ_IF_MAYBE (field, schema.findFieldByName(name)) {
        return *field;
    }
    throw SchemaMismatch(std::string(schema.getShortDisplayName().cStr()) + " has no field " + name);
}

namespace {

// The fold runs left to right, so a throw leaves the later operations unbuilt. The static whose
// builder threw stays uninitialized, and the next get() tries again.
template <class... Ops>
void buildOperations(lists::List<Ops...>) {
    (OperationWire<Ops>::get(), ...);
}

}  // namespace

std::string checkWireSchema() {
    try {
#define PELTO_TRANSPORT_CHECK_VALUE(x, Name) ValueWire<pelto_##x##_t>::get();
        PELTO_VALUE_TYPES(PELTO_TRANSPORT_CHECK_VALUE)
#undef PELTO_TRANSPORT_CHECK_VALUE
#define PELTO_TRANSPORT_CHECK_OBJECT(x, Name)                          \
    if (interfaceSchema<pelto_##x##_t>().getMethods().size() !=        \
        lists::ObjectTraits<pelto_##x##_t>::Operations::size) {        \
        throw SchemaMismatch("interface " #Name " has other methods"); \
    }                                                                  \
    buildOperations(lists::ObjectTraits<pelto_##x##_t>::Operations{});
        PELTO_OBJECT_TYPES(PELTO_TRANSPORT_CHECK_OBJECT)
#undef PELTO_TRANSPORT_CHECK_OBJECT
    } catch (const SchemaMismatch& mismatch) {
        return mismatch.what();
    }
    return {};
}

}  // namespace pelto::transport
