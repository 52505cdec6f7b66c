// ISession: one transfer session, in which bitmaps are created.
#ifndef VREL_IFACE_PELTO_SESSION_H
#define VREL_IFACE_PELTO_SESSION_H

#include <pelto/common.h>
#include <vrel/iface/pelto/bitmap.h>
#include <vrel/iface/pelto/bitmap_info.h>
#include <vrel/iface/pelto/export.h>
#include <vrel/iface/pelto/transfer_client.h>
#include <vrel/iface/reference.h>

#include <memory>

namespace vrel::iface::pelto {

class PELTO_API ISession : public IReference {
public:
    ~ISession() override;

    // A bitmap of the size `info` gives (pixels per scanline, scanlines), to
    // be written chunk by chunk and then transferred or given up. The example
    // board gives none (an empty pointer) for a size that is not positive or
    // a session that is closed.
    virtual std::shared_ptr<IBitmap> createBitmap(const BitmapInfo& info) = 0;
    // `client` hears how the session's transfers proceed, until unsubscribe;
    // on the example board a later subscribe takes the place of the one before.
    virtual void subscribe(std::shared_ptr<ITransferClient> client) = 0;
    virtual void unsubscribe() = 0;
    // Ends the session. The example board waits for its transfers in flight
    // and then lets go of the subscriber.
    virtual void close() = 0;
};

// Null for an empty pointer; otherwise a handle with one new reference that the
// caller gives back with pelto_session__remove_ref.
PELTO_API pelto_session_t* ConvertSessionPtr_TO_pelto_session_h(std::shared_ptr<ISession> session);

// Empty for null. The handle stays the caller's: a handle built around a local
// implementation gives that implementation, any other its proxy.
PELTO_API std::shared_ptr<ISession> Convertpelto_session_h_TO_SessionPtr(pelto_session_t* handle);

}  // namespace vrel::iface::pelto

#endif  // VREL_IFACE_PELTO_SESSION_H
