// Owning wrappers of flat handles for the stand-in's tests, so that a failed
// assertion leaves nothing alive.
#ifndef PELTO_TESTS_PLATFORM_OWNED_H
#define PELTO_TESTS_PLATFORM_OWNED_H

#include <pelto/common.h>

#include <memory>

namespace pelto_platform_test {

template <auto Release>
struct Releaser {
    template <class T>
    void operator()(T* handle) const {
        Release(handle);
    }
};

template <class T, auto Release>
using Owned = std::unique_ptr<T, Releaser<Release>>;

using String = Owned<char, &pelto_string__destruct>;

}  // namespace pelto_platform_test

#endif  // PELTO_TESTS_PLATFORM_OWNED_H
