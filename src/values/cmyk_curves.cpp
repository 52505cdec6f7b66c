// CmykCurves: the c, m, y and k curves.
#include <vrel/iface/pelto/cmyk_curves.h>

#include <ostream>
#include <string>

#include "values/members.h"

namespace vrel::iface::pelto {

namespace field = ::pelto::lists::field;

// Keeps four curves in a flat handle and reaches them through the shared templates of
// values/members.h. One accessor differs from the next in its field tag, which picks the flat
// functions and the conversion, while comparison and text take the value as a whole. The curves
// are read back from the handle at each call, so what a setter stores shows in the next get, text
// or comparison.
CmykCurves::CmykCurves(CmykCurvesImpl* impl) : Value(values::adopt<CmykCurves>(impl)) {}
CmykCurves::CmykCurves(const CmykCurves& other) = default;
// A move is a copy here: the cast selects the copy constructor, so other is not emptied.
CmykCurves::CmykCurves(CmykCurves&& other) : CmykCurves(static_cast<const CmykCurves&>(other)) {}
CmykCurves::~CmykCurves() = default;
CmykCurves& CmykCurves::operator=(const CmykCurves& other) = default;
CmykCurves& CmykCurves::operator=(CmykCurves&& other) { return *this = static_cast<const CmykCurves&>(other); }

bool CmykCurves::equals(const CmykCurves& other) const { return values::equals(*this, other); }
bool CmykCurves::lessThan(const CmykCurves& other) const { return values::lessThan(*this, other); }
std::string CmykCurves::toString() const { return values::text(*this); }

// The curve comes back by value, so editing it changes nothing here until it is passed to setC.
Curve CmykCurves::getC() const { return values::get<field::cmyk_curves__c>(*this); }
// The argument is converted before the flat setter runs, so a conversion that throws leaves the
// old curve in place.
void CmykCurves::setC(const Curve& curve) { values::set<field::cmyk_curves__c>(*this, curve); }
Curve CmykCurves::getM() const { return values::get<field::cmyk_curves__m>(*this); }
void CmykCurves::setM(const Curve& curve) { values::set<field::cmyk_curves__m>(*this, curve); }
Curve CmykCurves::getY() const { return values::get<field::cmyk_curves__y>(*this); }
void CmykCurves::setY(const Curve& curve) { values::set<field::cmyk_curves__y>(*this, curve); }
Curve CmykCurves::getK() const { return values::get<field::cmyk_curves__k>(*this); }
void CmykCurves::setK(const Curve& curve) { values::set<field::cmyk_curves__k>(*this, curve); }

bool operator==(const CmykCurves& a, const CmykCurves& b) { return a.equals(b); }
bool operator!=(const CmykCurves& a, const CmykCurves& b) { return !(a == b); }
bool operator<(const CmykCurves& a, const CmykCurves& b) { return a.lessThan(b); }
bool operator<=(const CmykCurves& a, const CmykCurves& b) { return !(b < a); }
bool operator>(const CmykCurves& a, const CmykCurves& b) { return b < a; }
bool operator>=(const CmykCurves& a, const CmykCurves& b) { return !(a < b); }
std::ostream& operator<<(std::ostream& os, const CmykCurves& value) { return os << value.toString(); }

pelto_cmyk_curves_t* ConvertCmykCurves_TO_pelto_cmyk_curves_h(const CmykCurves& value) { return values::toFlat(value); }
CmykCurves Convertpelto_cmyk_curves_h_TO_CmykCurves(pelto_cmyk_curves_t* handle) { return values::fromFlat(handle); }

}  // namespace vrel::iface::pelto
