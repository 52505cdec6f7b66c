// ISession across the flat boundary: its proxy, its callbacks and its conversions.
#include <vrel/iface/pelto/session.h>

#include "bridge/bridge.h"
#include "bridge/owned.h"

namespace vrel::iface::pelto {

ISession::~ISession() = default;

// SessionProxy, SessionStub, SessionTraits, its registries and SessionBridge.
PELTO_DECLARE_BRIDGE(Session, session)
using bridge::Owned;

class SessionProxy final : public bridge::ProxyBase<SessionTraits> {
public:
    using ProxyBase::ProxyBase;

    // The info is given back right after the call; the returned reference after
    // the bitmap handle has been converted, also when it is null.
    std::shared_ptr<IBitmap> createBitmap(const BitmapInfo& info) override {
        Owned flatInfo(ConvertBitmapInfo_TO_pelto_bitmap_info_h(info));
        const Owned returned(pelto_session_create_bitmap(handle(), flatInfo.get()));
        flatInfo.giveBack();
        return Convertpelto_bitmap_h_TO_BitmapPtr(returned.get());
    }

    void subscribe(std::shared_ptr<ITransferClient> client) override {
        const Owned flatClient(ConvertTransferClientPtr_TO_pelto_transfer_client_h(client));
        pelto_session_subscribe(handle(), flatClient.get());
    }

    void unsubscribe() override { pelto_session_unsubscribe(handle()); }
    void close() override { pelto_session_close(handle()); }
};

const pelto_session_callbacks_t SessionTraits::callbacks = {
    /* create_bitmap */
    [](pelto_session_t* self, pelto_bitmap_info_t* info) {
        const auto implementation = SessionBridge::implementation(self);
        const BitmapInfo objectInfo = Convertpelto_bitmap_info_h_TO_BitmapInfo(info);
        const std::shared_ptr<IBitmap> bitmap = implementation->createBitmap(objectInfo);
        return ConvertBitmapPtr_TO_pelto_bitmap_h(bitmap);
    },
    /* subscribe */
    [](pelto_session_t* self, pelto_transfer_client_t* client) {
        const auto implementation = SessionBridge::implementation(self);
        const auto objectClient = Convertpelto_transfer_client_h_TO_TransferClientPtr(client);
        implementation->subscribe(objectClient);
    },
    /* unsubscribe */
    [](pelto_session_t* self) { SessionBridge::implementation(self)->unsubscribe(); },
    /* close */
    [](pelto_session_t* self) { SessionBridge::implementation(self)->close(); },
};

PELTO_DEFINE_CONVERSIONS(Session, session)

}  // namespace vrel::iface::pelto
