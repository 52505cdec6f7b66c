// Coordinates: left, top, right and bottom, all integers.
#include <vrel/iface/pelto/coordinates.h>

#include <ostream>
#include <string>

#include "values/members.h"

namespace vrel::iface::pelto {

namespace field = ::pelto::lists::field;

// Presents four integer edges that are kept in a flat handle. A field tag selects the edge to read
// or write, and the handle type found from the class selects the flat compare and copy functions.
// The relational operators rest on equals and lessThan alone, so a change to either of those two
// changes several operators at once.
Coordinates::Coordinates(CoordinatesImpl* impl) : Value(values::adopt<Coordinates>(impl)) {}
Coordinates::Coordinates(const Coordinates& other) = default;
Coordinates::Coordinates(Coordinates&& other) : Coordinates(static_cast<const Coordinates&>(other)) {}
Coordinates::~Coordinates() = default;
Coordinates& Coordinates::operator=(const Coordinates& other) = default;
// The const cast leads to the copy assignment. Passing other on as an rvalue would pick this same
// operator again, without end.
Coordinates& Coordinates::operator=(Coordinates&& other) { return *this = static_cast<const Coordinates&>(other); }

bool Coordinates::equals(const Coordinates& other) const { return values::equals(*this, other); }
bool Coordinates::lessThan(const Coordinates& other) const { return values::lessThan(*this, other); }
std::string Coordinates::toString() const { return values::text(*this); }

int Coordinates::getLeft() const { return values::get<field::coordinates__left>(*this); }
// Writes this edge alone. Going from 0..10 to 20..30 with setLeft(20) and then setRight(30) passes
// through left 20 and right 10, and nothing here compares the edges.
void Coordinates::setLeft(int left) { values::set<field::coordinates__left>(*this, left); }
int Coordinates::getTop() const { return values::get<field::coordinates__top>(*this); }
void Coordinates::setTop(int top) { values::set<field::coordinates__top>(*this, top); }
int Coordinates::getRight() const { return values::get<field::coordinates__right>(*this); }
void Coordinates::setRight(int right) { values::set<field::coordinates__right>(*this, right); }
int Coordinates::getBottom() const { return values::get<field::coordinates__bottom>(*this); }
void Coordinates::setBottom(int bottom) { values::set<field::coordinates__bottom>(*this, bottom); }

bool operator==(const Coordinates& a, const Coordinates& b) { return a.equals(b); }
bool operator!=(const Coordinates& a, const Coordinates& b) { return !(a == b); }
bool operator<(const Coordinates& a, const Coordinates& b) { return a.lessThan(b); }
// Built from lessThan with the operands swapped: for equal a and b, b < a is false, so the result
// is true.
bool operator<=(const Coordinates& a, const Coordinates& b) { return !(b < a); }
bool operator>(const Coordinates& a, const Coordinates& b) { return b < a; }
bool operator>=(const Coordinates& a, const Coordinates& b) { return !(a < b); }
std::ostream& operator<<(std::ostream& os, const Coordinates& value) { return os << value.toString(); }

pelto_coordinates_t* ConvertCoordinates_TO_pelto_coordinates_h(const Coordinates& value) {
    return values::toFlat(value);
}
Coordinates Convertpelto_coordinates_h_TO_Coordinates(pelto_coordinates_t* handle) { return values::fromFlat(handle); }

}  // namespace vrel::iface::pelto
