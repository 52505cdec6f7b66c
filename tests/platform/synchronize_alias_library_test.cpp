// Built as a shared library of its own with hidden visibility (see
// CMakeLists.txt): its std::type_info for synchronize_test::SharedIdentity is not
// merged with the test executable's, as with a type used by two platform
// libraries, so Synchronize meets one type identity under two addresses.
#include <typeinfo>

namespace synchronize_test {

struct SharedIdentity {};

[[gnu::visibility("default")]] const std::type_info& typeInfoFromOtherLibrary() {
    return typeid(SharedIdentity);
}

}  // namespace synchronize_test
