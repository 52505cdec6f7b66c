// Name look-ups.
#include "calls/wire_schema.h"

namespace pelto::transport {

capnp::StructSchema::Field fieldNamed(capnp::StructSchema schema, const std::string& name) {
    KJ_IF_MAYBE (field, schema.findFieldByName(name)) {
        return *field;
    }
    // Thrown out of a table's build(), this leaves the static in get() uninitialized, so the next
    // get() repeats the look-up.
    throw SchemaMismatch(std::string(schema.getShortDisplayName().cStr()) + " has no field " + name);
}

}  // namespace pelto::transport
