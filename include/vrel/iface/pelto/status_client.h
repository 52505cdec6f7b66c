// IStatusClient: hears that the transfer service is connected or disconnected.
#ifndef VREL_IFACE_PELTO_STATUS_CLIENT_H
#define VREL_IFACE_PELTO_STATUS_CLIENT_H

#include <pelto/common.h>
#include <vrel/iface/pelto/export.h>
#include <vrel/iface/reference.h>

#include <memory>

namespace vrel::iface::pelto {

// Called at any time, on the thread the server calls from (reference.h); from
// a server in another process, on a transport worker thread.
class PELTO_API IStatusClient : public IReference {
public:
    ~IStatusClient() override;

    // The board is there; on the example board, told as the listener is
    // added and after every reset.
    virtual void connected() = 0;
    // The board has gone: on the example board, told as a reset begins; from
    // pelto.transport as well, when the connection to the board is lost.
    virtual void disconnected() = 0;
};

// Null for an empty pointer; otherwise a handle with one new reference that the
// caller gives back with pelto_status_client__remove_ref.
PELTO_API pelto_status_client_t* ConvertStatusClientPtr_TO_pelto_status_client_h(std::shared_ptr<IStatusClient> client);

// Empty for null. The handle stays the caller's: a handle built around a local
// implementation gives that implementation, any other its proxy.
PELTO_API std::shared_ptr<IStatusClient> Convertpelto_status_client_h_TO_StatusClientPtr(pelto_status_client_t* handle);

}  // namespace vrel::iface::pelto

#endif  // VREL_IFACE_PELTO_STATUS_CLIENT_H
