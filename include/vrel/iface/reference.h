// IReference: the common base of every interface of the object layer.
//
// Threads: the library starts none of its own. A method of an implementation
// (a server's ITransfer, ISession and IBitmap, a client's IStatusClient,
// ITransferClient and IWriteChunkMonitor) runs on the thread that called its
// flat operation: in one process the caller's own thread (for example the
// server's worker that tells transferCompleted), for a caller in another
// process one of pelto.transport's worker threads. Calls may come from several
// threads at once, so an implementation guards its own state. Proxies may be
// called from any thread.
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
