// Booleans, integers, doubles and strings across the flat boundary.
#include <vrel/iface/pelto/conversions.h>

#include <tuple>

namespace vrel::iface::pelto {

namespace {
// The inline conversions are emitted here too, so that the library exports them
// for binaries that call rather than inline them.
[[gnu::used]] const auto kExportedInlineConversions =
    std::make_tuple(&Convertbool_TO_pelto__boolean_t, &Convertpelto__boolean_t_TO_bool, &Convertint_TO_pelto__int_t,
                    &Convertpelto__int_t_TO_int, &Convertdouble_TO_pelto__double_t, &Convertpelto__double_t_TO_double);
}  // namespace

pelto__string_h Convertstring_TO_pelto__string_h(std::string value) { return pelto_string__construct(value.c_str()); }

std::string Convertpelto__string_h_TO_string(pelto__string_h value) {
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace vrel::iface::pelto
