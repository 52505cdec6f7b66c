// CmykCurves: the c, m, y and k curves.
#include <vrel/iface/pelto/cmyk_curves.h>

#include "values/flat_value.h"

namespace vrel::iface::pelto {

PELTO_DEFINE_VALUE_TYPE(CmykCurves, cmyk_curves)

Curve CmykCurves::getC() const { return values::getField(get(), pelto_cmyk_curves_get_c); }
void CmykCurves::setC(const Curve& curve) { values::setField(get(), pelto_cmyk_curves_set_c, curve); }
Curve CmykCurves::getM() const { return values::getField(get(), pelto_cmyk_curves_get_m); }
void CmykCurves::setM(const Curve& curve) { values::setField(get(), pelto_cmyk_curves_set_m, curve); }
Curve CmykCurves::getY() const { return values::getField(get(), pelto_cmyk_curves_get_y); }
void CmykCurves::setY(const Curve& curve) { values::setField(get(), pelto_cmyk_curves_set_y, curve); }
Curve CmykCurves::getK() const { return values::getField(get(), pelto_cmyk_curves_get_k); }
void CmykCurves::setK(const Curve& curve) { values::setField(get(), pelto_cmyk_curves_set_k, curve); }

std::string CmykCurves::toString() const {
    return values::TextForm("CmykCurves")
        .field("c", getC())
        .field("m", getM())
        .field("y", getY())
        .field("k", getK())
        .text();
}

}  // namespace vrel::iface::pelto
