// IStubNotify: lets an implementation hear when a flat object is built for it
// and when that flat object goes.
#ifndef VREL_IFACE_PELTO_STUB_NOTIFY_H
#define VREL_IFACE_PELTO_STUB_NOTIFY_H

#include <pelto/common.h>
#include <vrel/iface/pelto/export.h>

namespace vrel::iface::pelto {

// An optional extra base of an implementation of any interface. The two
// operations of one implementation alternate, stubCreated first, whatever
// either throws.
//
// Both run while the stub registry of the implementation's interface is
// locked, and whatever they do runs under that lock. From them it is safe:
//  - to convert foreign handles and proxies of any interface: the proxy locks
//    are leaves, taken with no other lock held after them;
//  - to convert implementations of the same interface, and to give back flat
//    objects of it: a thread may take a lock it holds again.
// Converting an implementation of another interface, or giving back the last
// reference of a flat object built for one, takes that interface's stub lock
// too. Two threads doing so between two interfaces in opposite directions
// deadlock, so a program must keep one order between interfaces if it does
// this at all. Nor may the operations wait for another thread that converts.
class PELTO_API IStubNotify {
public:
    virtual ~IStubNotify();

    // A flat object has been built for this implementation; instanceId is its
    // __get_instance_id. If this throws, the conversion fails and the flat object
    // goes again, with stubDestroyed.
    virtual void stubCreated(pelto__instance_id_t instanceId) = 0;

    // The flat object built for this implementation is gone, or is dying and
    // about to be replaced by a new one. It runs inside the release that gave
    // back the last reference, or inside the conversion that replaces the dying
    // object. An exception goes on to the caller of either, the flat object
    // counting as gone; a release made by a destructor cannot pass it on, and
    // the process ends there.
    virtual void stubDestroyed() = 0;
};

}  // namespace vrel::iface::pelto

#endif  // VREL_IFACE_PELTO_STUB_NOTIFY_H
