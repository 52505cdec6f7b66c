// CmykCurves: one curve for each of cyan, magenta, yellow and black.
#ifndef VREL_IFACE_PELTO_CMYK_CURVES_H
#define VREL_IFACE_PELTO_CMYK_CURVES_H

#include <pelto/common.h>
#include <vrel/iface/pelto/curve.h>
#include <vrel/iface/pelto/value_type.h>

namespace vrel::iface::pelto {

class CmykCurvesImpl;

class PELTO_API CmykCurves : public Value<CmykCurvesImpl> {
    PELTO_VALUE_TYPE_MEMBERS(CmykCurves)

    Curve getC() const;
    void setC(const Curve& curve);
    Curve getM() const;
    void setM(const Curve& curve);
    Curve getY() const;
    void setY(const Curve& curve);
    Curve getK() const;
    void setK(const Curve& curve);
};

// Comparisons, operator<<, ConvertCmykCurves_TO_pelto_cmyk_curves_h and
// Convertpelto_cmyk_curves_h_TO_CmykCurves.
PELTO_VALUE_TYPE_FUNCTIONS(CmykCurves, cmyk_curves)

}  // namespace vrel::iface::pelto

#endif  // VREL_IFACE_PELTO_CMYK_CURVES_H
