// Booleans, integers, doubles and strings across the flat boundary.
#ifndef VREL_IFACE_PELTO_CONVERSIONS_H
#define VREL_IFACE_PELTO_CONVERSIONS_H

#include <pelto/common.h>
#include <vrel/iface/pelto/export.h>

#include <string>

namespace vrel::iface::pelto {

PELTO_API pelto__boolean_t Convertbool_TO_pelto__boolean_t(bool value);  // 1 or 0
PELTO_API bool Convertpelto__boolean_t_TO_bool(pelto__boolean_t value);  // any non-zero byte is true
PELTO_API pelto__int_t Convertint_TO_pelto__int_t(int value);
PELTO_API int Convertpelto__int_t_TO_int(pelto__int_t value);
PELTO_API pelto__double_t Convertdouble_TO_pelto__double_t(double value);
PELTO_API double Convertpelto__double_t_TO_double(pelto__double_t value);

// A new flat string with the text up to the first NUL, owned by the caller (or
// handed on as a callback's result). Bytes pass unchanged.
PELTO_API pelto__string_h Convertstring_TO_pelto__string_h(std::string value);

// A copy of the bytes up to the NUL; the flat string stays the caller's. Null
// gives an empty string.
PELTO_API std::string Convertpelto__string_h_TO_string(pelto__string_h value);

}  // namespace vrel::iface::pelto

#endif  // VREL_IFACE_PELTO_CONVERSIONS_H
