// IReference: the common base of every interface of the object layer.
#ifndef VREL_IFACE_REFERENCE_H
#define VREL_IFACE_REFERENCE_H

#include <vrel/iface/pelto/export.h>

namespace vrel::iface {

class PELTO_API IReference {
public:
    virtual ~IReference() = 0;
};

}  // namespace vrel::iface

#endif  // VREL_IFACE_REFERENCE_H
