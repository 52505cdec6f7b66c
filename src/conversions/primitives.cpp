// Booleans, integers, doubles and strings across the flat boundary.
#include <vrel/iface/pelto/conversions.h>

namespace vrel::iface::pelto {

pelto__boolean_t Convertbool_TO_pelto__boolean_t(bool value) { return value ? 1 : 0; }
bool Convertpelto__boolean_t_TO_bool(pelto__boolean_t value) { return value != 0; }
pelto__int_t Convertint_TO_pelto__int_t(int value) { return value; }
int Convertpelto__int_t_TO_int(pelto__int_t value) { return value; }
pelto__double_t Convertdouble_TO_pelto__double_t(double value) { return value; }
double Convertpelto__double_t_TO_double(pelto__double_t value) { return value; }

pelto__string_h Convertstring_TO_pelto__string_h(std::string value) {
    return pelto_string__construct(value.c_str());
}

std::string Convertpelto__string_h_TO_string(pelto__string_h value) {
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace vrel::iface::pelto
