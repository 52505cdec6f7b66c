// The members and free functions that every value type has, declared once.
#ifndef VREL_IFACE_PELTO_VALUE_TYPE_H
#define VREL_IFACE_PELTO_VALUE_TYPE_H

#include <vrel/iface/pelto/export.h>
#include <vrel/iface/value.h>

#include <iosfwd>
#include <string>

namespace vrel::iface::pelto::values {
struct ValueAccess;  // the component's own access to a value's implementation
}  // namespace vrel::iface::pelto::values

// Inside the class X, derived from Value<XImpl>:
//   X(XImpl* impl = nullptr)   adopts impl, or a new default XImpl
//   X(const X&), X(X&&)        a copy of the value; the source keeps its value
//   X& operator=(const X&), X& operator=(X&&)   the same, by assignment
//   bool equals(const X&) const, bool lessThan(const X&) const   decided by the flat layer
//   std::string toString() const   "X; field=value; ..."
#define PELTO_VALUE_TYPE_MEMBERS(X)                     \
public:                                                 \
    X(X##Impl* impl = nullptr);                         \
    X(const X& other);                                  \
    X(X&& other);                                       \
    ~X();                                               \
    X& operator=(const X& other);                       \
    X& operator=(X&& other);                            \
    bool equals(const X& other) const;                  \
    bool lessThan(const X& other) const;                \
    std::string toString() const;                       \
                                                        \
private:                                                \
    friend struct ::vrel::iface::pelto::values::ValueAccess; \
                                                        \
public:

// After the class X with flat type pelto_x_t:
//   ==, != (equals alone), <, <=, >, >= (lessThan alone)
//   operator<< inserts toString() as one string
//   pelto_x_t* ConvertX_TO_pelto_x_h(const X&)   a new flat copy owned by the caller
//   X Convertpelto_x_h_TO_X(pelto_x_t*)          a value holding a copy; the caller keeps its reference
#define PELTO_VALUE_TYPE_FUNCTIONS(X, x)                                   \
    PELTO_API bool operator==(const X& a, const X& b);                     \
    PELTO_API bool operator!=(const X& a, const X& b);                     \
    PELTO_API bool operator<(const X& a, const X& b);                      \
    PELTO_API bool operator<=(const X& a, const X& b);                     \
    PELTO_API bool operator>(const X& a, const X& b);                      \
    PELTO_API bool operator>=(const X& a, const X& b);                     \
    PELTO_API std::ostream& operator<<(std::ostream& os, const X& value);  \
    PELTO_API pelto_##x##_t* Convert##X##_TO_pelto_##x##_h(const X& value); \
    PELTO_API X Convertpelto_##x##_h_TO_##X(pelto_##x##_t* handle);

#endif  // VREL_IFACE_PELTO_VALUE_TYPE_H
