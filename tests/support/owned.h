// Owning wrappers of flat handles and strings for tests, so that a failed
// assertion leaves nothing alive: Owned<pelto_bitmap_info_t>, String.
#ifndef PELTO_TESTS_SUPPORT_OWNED_H
#define PELTO_TESTS_SUPPORT_OWNED_H

#include <pelto/common.h>
#include <pelto/common_lists.h>

#include <memory>

namespace pelto_test {

struct Releaser {
    template <class Handle>
    void operator()(Handle* handle) const {
        ::pelto::lists::release(handle);
    }
};

template <class Handle>
using Owned = std::unique_ptr<Handle, Releaser>;

using String = Owned<char>;

}  // namespace pelto_test

#endif  // PELTO_TESTS_SUPPORT_OWNED_H
