// Curve and colour channel values across the flat boundary, and the curve's text.
#include <vrel/iface/pelto/curve.h>

#include <cstddef>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "base/owned.h"

namespace vrel::iface::pelto {

// Copies a curve entry by entry between the C++ container and a flat handle, and prints it. Both
// directions pass each entry through the channel value conversions, so a change of representation
// belongs in those two functions rather than in the loops.
pelto_color_channel_value_t ConvertColorChannelValue_TO_pelto_color_channel_value_t(ColorChannelValue value) {
    return value;
}

ColorChannelValue Convertpelto_color_channel_value_t_TO_ColorChannelValue(pelto_color_channel_value_t value) {
    return value;
}

pelto_curve_t* ConvertCurve_TO_pelto_curve_h(const Curve& curve) {
    // Has to come before the cast below: a larger size would not survive it, and the loop would
    // copy the wrong number of entries.
    if (curve.size() > static_cast<std::size_t>(std::numeric_limits<pelto__int_t>::max())) {
        throw std::length_error("a curve has more entries than a flat curve can hold");
    }
    const auto length = static_cast<pelto__int_t>(curve.size());
    // Given back if a set call fails half way.
    bridge::Owned<pelto_curve_t*> flat(pelto_curve__construct(length));
    for (pelto__int_t index = 0; index < length; ++index) {
        pelto_curve_set(
            flat.get(), index,
            ConvertColorChannelValue_TO_pelto_color_channel_value_t(curve[static_cast<std::size_t>(index)]));
    }
    // Ownership passes to the caller; returning get() instead would hand out a handle that flat
    // gives back on leaving.
    return flat.release();
}

Curve Convertpelto_curve_h_TO_Curve(pelto_curve_t* curve) {
    Curve result;
    const pelto__int_t length = pelto_curve__get_length(curve);
    for (pelto__int_t index = 0; index < length; ++index) {
        result.push_back(Convertpelto_color_channel_value_t_TO_ColorChannelValue(pelto_curve_get(curve, index)));
    }
    return result;
}

std::ostream& operator<<(std::ostream& os, const Curve& curve) {
    os << "[";
    // Empty before the first entry only, so a, b, c prints as [a, b, c] and an empty curve as [].
    const char* separator = "";
    for (const ColorChannelValue value : curve) {
        os << separator << value;
        separator = ", ";
    }
    return os << "]";
}

}  // namespace vrel::iface::pelto
