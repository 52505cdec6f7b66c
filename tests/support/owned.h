// Owning wrappers of flat handles and strings for tests, so that a failed
// assertion leaves nothing alive: Owned<pelto_bitmap_info_t>, String.
#ifndef PELTO_TESTS_SUPPORT_OWNED_H
#define PELTO_TESTS_SUPPORT_OWNED_H

#include <pelto/common.h>
#include <pelto/common_lists.h>

#include <memory>

namespace pelto_test {

inline void release(char* string) { pelto_string__destruct(string); }
inline void release(pelto_curve_t* curve) { pelto_curve__remove_ref(curve); }
#define PELTO_TEST_RELEASE(x, Name) \
    inline void release(pelto_##x##_t* handle) { pelto_##x##__remove_ref(handle); }
PELTO_VALUE_TYPES(PELTO_TEST_RELEASE)
PELTO_OBJECT_TYPES(PELTO_TEST_RELEASE)
#undef PELTO_TEST_RELEASE

struct Releaser {
    template <class Handle>
    void operator()(Handle* handle) const {
        release(handle);
    }
};

template <class Handle>
using Owned = std::unique_ptr<Handle, Releaser>;

using String = Owned<char>;

}  // namespace pelto_test

#endif  // PELTO_TESTS_SUPPORT_OWNED_H
