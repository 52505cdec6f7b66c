// Each value type with its flat handle type, flat prefix and conversion pair,
// for tests that run the same checks over every value type.
#ifndef PELTO_TESTS_SUPPORT_FLAT_VALUES_H
#define PELTO_TESTS_SUPPORT_FLAT_VALUES_H

#include <pelto/common.h>
#include <vrel/iface/pelto/bitmap_info.h>
#include <vrel/iface/pelto/calibration_info.h>
#include <vrel/iface/pelto/cmyk_curves.h>
#include <vrel/iface/pelto/coordinates.h>
#include <vrel/iface/pelto/ink_limit_info.h>
#include <vrel/iface/pelto/transfer_info.h>

namespace pelto_test {

template <class X>
struct FlatForm;

#define PELTO_TEST_FLAT_FORM(X, x)                                                     \
    template <>                                                                        \
    struct FlatForm<vrel::iface::pelto::X> {                                           \
        using Handle = pelto_##x##_t;                                                  \
        static constexpr const char* prefix = "pelto_" #x;                             \
        static constexpr auto toFlat = vrel::iface::pelto::Convert##X##_TO_pelto_##x##_h; \
        static constexpr auto fromFlat = vrel::iface::pelto::Convertpelto_##x##_h_TO_##X; \
        static constexpr auto release = pelto_##x##__remove_ref;                       \
    };

PELTO_TEST_FLAT_FORM(Coordinates, coordinates)
PELTO_TEST_FLAT_FORM(InkLimitInfo, ink_limit_info)
PELTO_TEST_FLAT_FORM(CmykCurves, cmyk_curves)
PELTO_TEST_FLAT_FORM(CalibrationInfo, calibration_info)
PELTO_TEST_FLAT_FORM(BitmapInfo, bitmap_info)
PELTO_TEST_FLAT_FORM(TransferInfo, transfer_info)

#undef PELTO_TEST_FLAT_FORM

}  // namespace pelto_test

#endif  // PELTO_TESTS_SUPPORT_FLAT_VALUES_H
