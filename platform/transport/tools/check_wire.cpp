// Run by the build after the wire schema's code is generated: fails the build
// when wire.capnp and the flat lists disagree, naming each type that differs
// and the declaration the lists ask wire.capnp for.
#include <cstdio>

#include "calls/schema_check.h"

int main(int argc, char** argv) {
    const char* schema = argc > 1 ? argv[1] : "wire.capnp";
    const std::vector<pelto::transport::WireMismatch> mismatches = pelto::transport::wireMismatches();
    if (mismatches.empty()) return 0;
    for (const auto& mismatch : mismatches) {
        std::fprintf(stderr,
                     "%s: does not match <pelto/common_lists.h>: %s\n"
                     "  declare it as the lists ask (names of parameters and comments are yours):\n%s",
                     schema, mismatch.reason.c_str(), mismatch.expected.c_str());
    }
    return 1;
}
