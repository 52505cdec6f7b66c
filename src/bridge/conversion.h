// The conversion pair of every interface, by its flat handle type, for any
// source: another interface's proxies and stubs reach an interface's bridge
// through it without seeing that bridge.
#ifndef PELTO_SRC_BRIDGE_CONVERSION_H
#define PELTO_SRC_BRIDGE_CONVERSION_H

#include <pelto/common.h>
#include <pelto/common_lists.h>

#include <memory>

namespace vrel::iface::pelto::bridge {

// The interface of each flat object type.
template <class Handle>
struct InterfaceOf;

template <class Handle>
using ObjectPtr = std::shared_ptr<typename InterfaceOf<Handle>::Type>;

// Bridge<Handle>::toHandle and toObject. Defined with the bridge and
// instantiated in the interface's own source, the one that knows its proxy
// class; every other source only calls them.
template <class Handle>
struct Conversion {
    static Handle* toHandle(const ObjectPtr<Handle>& object);
    static ObjectPtr<Handle> toObject(Handle* handle);
};

}  // namespace vrel::iface::pelto::bridge

namespace vrel::iface::pelto {

#define PELTO_INTERFACE_OF(x, Name, ...)        \
    class I##Name;                              \
    template <>                                 \
    struct bridge::InterfaceOf<pelto_##x##_t> { \
        using Type = I##Name;                   \
    };                                          \
    extern template struct bridge::Conversion<pelto_##x##_t>;
PELTO_OBJECT_TYPES(PELTO_INTERFACE_OF)
#undef PELTO_INTERFACE_OF

}  // namespace vrel::iface::pelto

#endif  // PELTO_SRC_BRIDGE_CONVERSION_H
