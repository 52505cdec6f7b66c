// Curve: a sequence of colour channel values, and its flat form.
#ifndef VREL_IFACE_PELTO_CURVE_H
#define VREL_IFACE_PELTO_CURVE_H

#include <pelto/common.h>
#include <vrel/iface/pelto/export.h>

#include <iosfwd>
#include <vector>

namespace vrel::iface::pelto {

using ColorChannelValue = int;

// A plain growable array in memory; it becomes a flat curve only for a flat call.
class Curve : public std::vector<ColorChannelValue> {
public:
    using std::vector<ColorChannelValue>::vector;
};

PELTO_API pelto_color_channel_value_t ConvertColorChannelValue_TO_pelto_color_channel_value_t(ColorChannelValue value);
PELTO_API ColorChannelValue Convertpelto_color_channel_value_t_TO_ColorChannelValue(pelto_color_channel_value_t value);

// A new flat curve with the same entries, one reference owned by the caller.
// Throws std::length_error, before any flat call, for a curve longer than a
// flat length can say (2^31 - 1 entries).
PELTO_API pelto_curve_t* ConvertCurve_TO_pelto_curve_h(const Curve& curve);
// The flat curve's entries; the flat curve stays the caller's. A length of 0 or
// less gives an empty curve.
PELTO_API Curve Convertpelto_curve_h_TO_Curve(pelto_curve_t* curve);

// "[0, 128, 255]", written piece by piece: a field width applies to "[" alone.
PELTO_API std::ostream& operator<<(std::ostream& os, const Curve& curve);

}  // namespace vrel::iface::pelto

#endif  // VREL_IFACE_PELTO_CURVE_H
