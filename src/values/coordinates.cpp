// Coordinates: left, top, right and bottom, all integers.
#include <vrel/iface/pelto/coordinates.h>

#include "values/flat_value.h"

namespace vrel::iface::pelto {

PELTO_DEFINE_VALUE_TYPE(Coordinates, coordinates)

int Coordinates::getLeft() const { return values::getField(get(), pelto_coordinates_get_left); }
void Coordinates::setLeft(int left) { values::setField(get(), pelto_coordinates_set_left, left); }
int Coordinates::getTop() const { return values::getField(get(), pelto_coordinates_get_top); }
void Coordinates::setTop(int top) { values::setField(get(), pelto_coordinates_set_top, top); }
int Coordinates::getRight() const { return values::getField(get(), pelto_coordinates_get_right); }
void Coordinates::setRight(int right) { values::setField(get(), pelto_coordinates_set_right, right); }
int Coordinates::getBottom() const { return values::getField(get(), pelto_coordinates_get_bottom); }
void Coordinates::setBottom(int bottom) {
    values::setField(get(), pelto_coordinates_set_bottom, bottom);
}

std::string Coordinates::toString() const {
    return values::TextForm("Coordinates")
        .field("left", getLeft())
        .field("top", getTop())
        .field("right", getRight())
        .field("bottom", getBottom())
        .text();
}

}  // namespace vrel::iface::pelto
