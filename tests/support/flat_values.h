// Each value type with its flat handle type, flat prefix and conversion pair,
// for tests that run the same checks over every value type: the value types of
// <pelto/common_lists.h>, by their names there.
#ifndef PELTO_TESTS_SUPPORT_FLAT_VALUES_H
#define PELTO_TESTS_SUPPORT_FLAT_VALUES_H

#include <pelto/common.h>
#include <pelto/common_lists.h>
#include <vrel/iface/pelto/bitmap_info.h>
#include <vrel/iface/pelto/calibration_info.h>
#include <vrel/iface/pelto/cmyk_curves.h>
#include <vrel/iface/pelto/coordinates.h>
#include <vrel/iface/pelto/ink_limit_info.h>
#include <vrel/iface/pelto/transfer_info.h>

namespace pelto_test {

template <class X>
struct FlatForm;

// The value type of each flat value type.
template <class Handle>
struct ValueOf;

#define PELTO_TEST_FLAT_FORM(x, Name)                                                        \
    template <>                                                                              \
    struct FlatForm<vrel::iface::pelto::Name> {                                              \
        using Handle = pelto_##x##_t;                                                        \
        static constexpr const char* prefix = "pelto_" #x;                                   \
        static constexpr auto toFlat = vrel::iface::pelto::Convert##Name##_TO_pelto_##x##_h; \
        static constexpr auto fromFlat = vrel::iface::pelto::Convertpelto_##x##_h_TO_##Name; \
        static constexpr auto release = pelto_##x##__remove_ref;                             \
    };                                                                                       \
    template <>                                                                              \
    struct ValueOf<pelto_##x##_t> {                                                          \
        using Type = vrel::iface::pelto::Name;                                               \
    };
PELTO_VALUE_TYPES(PELTO_TEST_FLAT_FORM)
#undef PELTO_TEST_FLAT_FORM

}  // namespace pelto_test

#endif  // PELTO_TESTS_SUPPORT_FLAT_VALUES_H
