// Coordinates: the four edges of a rectangle.
#ifndef VREL_IFACE_PELTO_COORDINATES_H
#define VREL_IFACE_PELTO_COORDINATES_H

#include <pelto/common.h>
#include <vrel/iface/pelto/export.h>
#include <vrel/iface/pelto/value_type.h>

#include <iosfwd>
#include <string>

namespace vrel::iface::pelto {

class CoordinatesImpl;

class PELTO_API Coordinates : public Value<CoordinatesImpl> {
public:
    // Adopts impl; a null impl is a new value with the flat layer's defaults.
    Coordinates(CoordinatesImpl* impl = nullptr);
    // Copies and moves copy the value: the source of a move keeps its own.
    Coordinates(const Coordinates& other);
    Coordinates(Coordinates&& other);
    ~Coordinates();
    Coordinates& operator=(const Coordinates& other);
    Coordinates& operator=(Coordinates&& other);

    // Decided by the flat layer.
    bool equals(const Coordinates& other) const;
    bool lessThan(const Coordinates& other) const;
    // "Coordinates; left=...; ...": each field in order, an absent optional one as 'none'.
    std::string toString() const;

    int getLeft() const;
    void setLeft(int left);
    int getTop() const;
    void setTop(int top);
    int getRight() const;
    void setRight(int right);
    int getBottom() const;
    void setBottom(int bottom);

private:
    friend struct values::ValueAccess;
};

// == and != by equals alone; <, <=, > and >= by lessThan alone.
PELTO_API bool operator==(const Coordinates& a, const Coordinates& b);
PELTO_API bool operator!=(const Coordinates& a, const Coordinates& b);
PELTO_API bool operator<(const Coordinates& a, const Coordinates& b);
PELTO_API bool operator<=(const Coordinates& a, const Coordinates& b);
PELTO_API bool operator>(const Coordinates& a, const Coordinates& b);
PELTO_API bool operator>=(const Coordinates& a, const Coordinates& b);
// Inserts toString() as one string.
PELTO_API std::ostream& operator<<(std::ostream& os, const Coordinates& value);

// A new flat copy of the value, one reference owned by the caller.
PELTO_API pelto_coordinates_t* ConvertCoordinates_TO_pelto_coordinates_h(const Coordinates& value);
// A value holding a copy of handle; the caller keeps its reference.
PELTO_API Coordinates Convertpelto_coordinates_h_TO_Coordinates(pelto_coordinates_t* handle);

}  // namespace vrel::iface::pelto

#endif  // VREL_IFACE_PELTO_COORDINATES_H
