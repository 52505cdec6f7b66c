// Booleans, integers, doubles and strings across the flat boundary.
#ifndef VREL_IFACE_PELTO_CONVERSIONS_H
#define VREL_IFACE_PELTO_CONVERSIONS_H

#include <pelto/common.h>
#include <vrel/iface/pelto/export.h>

#include <string>

namespace vrel::iface::pelto {

// Inline, so that a crossing costs no call; the library exports each as well.
PELTO_API inline pelto__boolean_t Convertbool_TO_pelto__boolean_t(bool value) { return value ? 1 : 0; }
// Any non-zero byte is true.
PELTO_API inline bool Convertpelto__boolean_t_TO_bool(pelto__boolean_t value) { return value != 0; }
PELTO_API inline pelto__int_t Convertint_TO_pelto__int_t(int value) { return value; }
PELTO_API inline int Convertpelto__int_t_TO_int(pelto__int_t value) { return value; }
PELTO_API inline pelto__double_t Convertdouble_TO_pelto__double_t(double value) { return value; }
PELTO_API inline double Convertpelto__double_t_TO_double(pelto__double_t value) { return value; }

// A new flat string with the text up to the first NUL, owned by the caller (or
// handed on as a callback's result). Bytes pass unchanged.
PELTO_API pelto__string_h Convertstring_TO_pelto__string_h(std::string value);

// A copy of the bytes up to the NUL; the flat string stays the caller's. Null
// gives an empty string.
PELTO_API std::string Convertpelto__string_h_TO_string(pelto__string_h value);

}  // namespace vrel::iface::pelto

#endif  // VREL_IFACE_PELTO_CONVERSIONS_H
