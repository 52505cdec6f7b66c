// The whole wire schema against the flat lists, every table built once:
// checked as the transport starts and by the build (tools/check_wire.cpp),
// beside the kinds it needs.
#ifndef PELTO_TRANSPORT_SCHEMA_CHECK_H
#define PELTO_TRANSPORT_SCHEMA_CHECK_H

#include <string>
#include <vector>

namespace pelto::transport {

// Builds every table: the reason of the first mismatch, or an empty string.
std::string checkWireSchema();

// Each type of the lists whose wire form does not match them: the reason, and
// the declaration the lists ask of the schema (parameter names are free).
struct WireMismatch {
    std::string reason;
    std::string expected;
};
std::vector<WireMismatch> wireMismatches();

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_SCHEMA_CHECK_H
