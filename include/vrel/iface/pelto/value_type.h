// What every value type has, besides its fields: construction from an
// implementation or a copy, copy and move (both copy the value), equals,
// lessThan and toString, the six comparison operators, operator<< and the
// conversion pair ConvertX_TO_pelto_x_h and Convertpelto_x_h_TO_X. Each type's
// header declares them.
#ifndef VREL_IFACE_PELTO_VALUE_TYPE_H
#define VREL_IFACE_PELTO_VALUE_TYPE_H

#include <vrel/iface/pelto/export.h>
#include <vrel/iface/value.h>

namespace vrel::iface::pelto::values {
struct ValueAccess;  // the component's own access to a value's implementation
}  // namespace vrel::iface::pelto::values

#endif  // VREL_IFACE_PELTO_VALUE_TYPE_H
