// CmykCurves: one curve for each of cyan, magenta, yellow and black.
#ifndef VREL_IFACE_PELTO_CMYK_CURVES_H
#define VREL_IFACE_PELTO_CMYK_CURVES_H

#include <pelto/common.h>
#include <vrel/iface/pelto/curve.h>
#include <vrel/iface/pelto/export.h>
#include <vrel/iface/pelto/value_type.h>

#include <iosfwd>
#include <string>

namespace vrel::iface::pelto {

class CmykCurvesImpl;

class PELTO_API CmykCurves : public Value<CmykCurvesImpl> {
public:
    // Adopts impl; a null impl is a new value with the flat layer's defaults.
    CmykCurves(CmykCurvesImpl* impl = nullptr);
    // Copies and moves copy the value: the source of a move keeps its own.
    CmykCurves(const CmykCurves& other);
    CmykCurves(CmykCurves&& other);
    ~CmykCurves();
    CmykCurves& operator=(const CmykCurves& other);
    CmykCurves& operator=(CmykCurves&& other);

    // Decided by the flat layer.
    bool equals(const CmykCurves& other) const;
    bool lessThan(const CmykCurves& other) const;
    // "CmykCurves; c=...; ...": each field in order, an absent optional one as 'none'.
    std::string toString() const;

    Curve getC() const;
    void setC(const Curve& curve);
    Curve getM() const;
    void setM(const Curve& curve);
    Curve getY() const;
    void setY(const Curve& curve);
    Curve getK() const;
    void setK(const Curve& curve);

private:
    friend struct values::ValueAccess;
};

// == and != by equals alone; <, <=, > and >= by lessThan alone.
PELTO_API bool operator==(const CmykCurves& a, const CmykCurves& b);
PELTO_API bool operator!=(const CmykCurves& a, const CmykCurves& b);
PELTO_API bool operator<(const CmykCurves& a, const CmykCurves& b);
PELTO_API bool operator<=(const CmykCurves& a, const CmykCurves& b);
PELTO_API bool operator>(const CmykCurves& a, const CmykCurves& b);
PELTO_API bool operator>=(const CmykCurves& a, const CmykCurves& b);
// Inserts toString() as one string.
PELTO_API std::ostream& operator<<(std::ostream& os, const CmykCurves& value);

// A new flat copy of the value, one reference owned by the caller.
PELTO_API pelto_cmyk_curves_t* ConvertCmykCurves_TO_pelto_cmyk_curves_h(const CmykCurves& value);
// A value holding a copy of handle; the caller keeps its reference.
PELTO_API CmykCurves Convertpelto_cmyk_curves_h_TO_CmykCurves(pelto_cmyk_curves_t* handle);

}  // namespace vrel::iface::pelto

#endif  // VREL_IFACE_PELTO_CMYK_CURVES_H
