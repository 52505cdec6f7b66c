// The contract floors: for each crossing, the leanest hand-written bridge that
// makes exactly the operations the interface's contract asks of that path, and
// nothing else. The same flat calls in the same order (the __is_local before a
// __data, the __add_ref of a proxy, the __try_add_ref of a live stub), the same
// std::shared_ptr copies (the holder's copy for a call, the by-value parameter
// of an exported conversion), the same Synchronize lock keyed by a type
// identity, and registries of the same kind (std::map by handle and by the
// implementation's pointer). A proxy is a class of its own that derives
// virtually from its interface; a stub's data is a heap-allocated shared_ptr.
//
// Left out, because the contract does not ask for them: the library's list of
// holders (which lets a destroy callback work when __data fails), its failure
// guards, and anything shared with the library's own registries. A crossing
// within a small factor of its floor wastes nothing; beyond it, it does work of
// its own.
#ifndef PELTO_BENCH_CONTRACT_FLOORS_H
#define PELTO_BENCH_CONTRACT_FLOORS_H

#include <pelto/common.h>
#include <pelto/common_lists.h>
#include <vrel/iface/pelto/bitmap.h>
#include <vrel/iface/pelto/session.h>
#include <vrel/iface/pelto/status_client.h>
#include <vrel/iface/pelto/transfer.h>
#include <vrel/iface/pelto/transfer_client.h>
#include <vrel/iface/pelto/write_chunk_monitor.h>

#include <cstddef>
#include <memory>

namespace pelto_bench::floors {

// The interface of each flat object type, from the flat lists.
template <class Handle>
struct InterfaceOf;
#define PELTO_BENCH_INTERFACE_OF(x, Name, ...)    \
    template <>                                   \
    struct InterfaceOf<pelto_##x##_t> {           \
        using Type = vrel::iface::pelto::I##Name; \
    };
PELTO_OBJECT_TYPES(PELTO_BENCH_INTERFACE_OF)
#undef PELTO_BENCH_INTERFACE_OF

template <class Handle>
using Ptr = std::shared_ptr<typename InterfaceOf<Handle>::Type>;

// The hand-written bridge of one interface, with registries of its own. Each
// member is out of line, as the library's entry points are.
template <class Handle>
struct Floor {
    // The exported conversions: the pointer by value, as the contract has it.
    static Handle* exportedToHandle(Ptr<Handle> object);
    static Ptr<Handle> toObject(Handle* handle);

    // Stub creation and proxy creation alone.
    static Handle* stubFor(const Ptr<Handle>& implementation);
    static Ptr<Handle> proxyFor(Handle* handle);

    // Entries in the two registries, for the record.
    static std::size_t proxies();
    static std::size_t stubs();
};

extern template struct Floor<pelto_transfer_t>;
extern template struct Floor<pelto_bitmap_t>;
extern template struct Floor<pelto_write_chunk_monitor_t>;
extern template struct Floor<pelto_transfer_client_t>;

}  // namespace pelto_bench::floors

#endif  // PELTO_BENCH_CONTRACT_FLOORS_H
