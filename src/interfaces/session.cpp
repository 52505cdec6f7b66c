// ISession across the flat boundary: its proxy, its callbacks and its conversions.
#include <vrel/iface/pelto/session.h>

#include <memory>

#include "interfaces/call.h"

namespace vrel::iface::pelto {

// Carries ISession over the flat boundary in both directions. SessionProxy turns each virtual call
// into the flat operation of the same meaning, and the callback table leads those same four
// operations back to ISession's methods. Traits ties the proxy, the stub tag, the table and the
// registries to pelto_session_t, and the two conversion functions work through the Bridge for that
// type.
ISession::~ISession() = default;

class SessionProxy;
struct SessionStub {};

// The specialization has to stand before anything that would instantiate Traits for this handle
// type. That is why SessionProxy is only declared above it: an alias may name an incomplete class.
template <>
struct bridge::Traits<pelto_session_t> {
    using Proxy = SessionProxy;
    using StubTag = SessionStub;
    static const pelto_session_callbacks_t callbacks;
    static Registries<pelto_session_t> registries;
};
bridge::Registries<pelto_session_t> bridge::Traits<pelto_session_t>::registries;
using SessionBridge = bridge::Bridge<pelto_session_t>;

class SessionProxy final : public bridge::ProxyBase<pelto_session_t> {
public:
    using ProxyBase::ProxyBase;

    std::shared_ptr<IBitmap> createBitmap(const BitmapInfo& info) override {
        return call<op::session__create_bitmap>(info);
    }
    void subscribe(std::shared_ptr<ITransferClient> client) override { call<op::session__subscribe>(client); }
    void unsubscribe() override { call<op::session__unsubscribe>(); }
    void close() override { call<op::session__close>(); }
};

// Each pair must agree with the operation that SessionProxy calls in the same method, or a call
// would come out in a different method on the implementation's side.
const pelto_session_callbacks_t bridge::Traits<pelto_session_t>::callbacks =
    bridge::CallbackTable<pelto_session_t>()
        .on<op::session__create_bitmap, &ISession::createBitmap>()
        .on<op::session__subscribe, &ISession::subscribe>()
        .on<op::session__unsubscribe, &ISession::unsubscribe>()
        .on<op::session__close, &ISession::close>()
        .table();

template struct bridge::Conversion<pelto_session_t>;

pelto_session_t* ConvertSessionPtr_TO_pelto_session_h(std::shared_ptr<ISession> session) {
    return SessionBridge::toHandle(session);
}

std::shared_ptr<ISession> Convertpelto_session_h_TO_SessionPtr(pelto_session_t* handle) {
    return SessionBridge::toObject(handle);
}

}  // namespace vrel::iface::pelto
