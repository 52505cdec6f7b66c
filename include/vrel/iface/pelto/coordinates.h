// Coordinates: the four edges of a rectangle.
#ifndef VREL_IFACE_PELTO_COORDINATES_H
#define VREL_IFACE_PELTO_COORDINATES_H

#include <pelto/common.h>
#include <vrel/iface/pelto/value_type.h>

namespace vrel::iface::pelto {

class CoordinatesImpl;

class PELTO_API Coordinates : public Value<CoordinatesImpl> {
    PELTO_VALUE_TYPE_MEMBERS(Coordinates)

    int getLeft() const;
    void setLeft(int left);
    int getTop() const;
    void setTop(int top);
    int getRight() const;
    void setRight(int right);
    int getBottom() const;
    void setBottom(int bottom);
};

// Comparisons, operator<<, ConvertCoordinates_TO_pelto_coordinates_h and
// Convertpelto_coordinates_h_TO_Coordinates.
PELTO_VALUE_TYPE_FUNCTIONS(Coordinates, coordinates)

}  // namespace vrel::iface::pelto

#endif  // VREL_IFACE_PELTO_COORDINATES_H
