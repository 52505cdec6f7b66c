// Which component library file this process has loaded, and its SHA-256.
#ifndef PELTO_TESTS_TRANSPORT_CHECKSUM_H
#define PELTO_TESTS_TRANSPORT_CHECKSUM_H

#include <string>

namespace transport_test {

// "<path> <sha256 in hex>" of the libvrel_iface_pelto.so mapped into this
// process (from /proc/self/maps), or empty when there is none.
std::string loadedComponent();

}  // namespace transport_test

#endif  // PELTO_TESTS_TRANSPORT_CHECKSUM_H
