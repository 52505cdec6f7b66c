// IStubNotify: lets an implementation hear when a flat object is built for it
// and when that flat object goes.
#ifndef VREL_IFACE_PELTO_STUB_NOTIFY_H
#define VREL_IFACE_PELTO_STUB_NOTIFY_H

#include <pelto/common.h>
#include <vrel/iface/pelto/export.h>

namespace vrel::iface::pelto {

// An optional extra base of an implementation of any interface. Both operations
// run while the interface's stub registry is locked: they may convert other
// implementations, but must not block on other threads that convert.
class PELTO_API IStubNotify {
public:
    virtual ~IStubNotify();

    // A flat object has been built for this implementation; instanceId is its
    // __get_instance_id.
    virtual void stubCreated(pelto__instance_id_t instanceId) = 0;

    // The flat object built for this implementation is gone, or is dying and
    // about to be replaced by a new one.
    virtual void stubDestroyed() = 0;
};

}  // namespace vrel::iface::pelto

#endif  // VREL_IFACE_PELTO_STUB_NOTIFY_H
