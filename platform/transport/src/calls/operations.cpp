// The objects that cross: both sides of every operation, driven by the lists of
// <pelto/common_lists.h>, and the identity that joins them. As in the
// component, a proxy is the calling side of a crossing and a stub the serving
// side; here they cross between processes.
//
//   wire_kinds.h  how each kind of argument and result crosses (Wire<Kind>);
//   proxy.h       the proxy of an object of the peer's: a flat object whose
//                 callbacks (ProxyCall) send each operation to the peer;
//   stub.h        the stub of a flat object sent to the peer: a StubServer,
//                 whose dispatchCall (StubCall) calls the flat function here;
//   here          which capability a flat object crosses as, and which flat
//                 object a capability arrives as, so that an object keeps one
//                 identity on each side: Connection::capabilityFor and
//                 handleFor, instantiated here for every object type, the one
//                 unit that joins the calls to the connection.
#include <pelto/common_lists.h>
#include <pelto/transport.h>

#include <memory>
#include <mutex>

#include "calls/proxy.h"
#include "calls/stub.h"
#include "calls/wire_kinds.h"
#include "calls/wire_schema.h"
#include "rpc/connection.h"
#include "rpc/runtime.h"
#include "threads/workers.h"

namespace pelto::transport {

// ---- identity ------------------------------------------------------------------------

// 1. a flat object that forwards, of a connection on the same loop: its own
//    capability (home again if it came from this peer, relayed through this
//    process if from another); one of a connection on another loop crosses as
//    objects of this process do, its calls forwarded through its flat object;
// 2. an object of this process already sent: the same capability;
// 3. otherwise a new StubServer, with one new reference.
template <class H>
capnp::Capability::Client Connection::capabilityFor(H* handle) {
    using Object = lists::ObjectTraits<H>;
    if (Object::isLocal(handle, PELTO_TRANSPORT_TAG) != 0 &&
        static_cast<Import*>(Object::data(handle))->link->loopThread == link_->loopThread) {
        Import& import = *static_cast<Import*>(Object::data(handle));
        KJ_IF_MAYBE (capability, import.capability) {
            return {*capability};
        }
        return KJ_EXCEPTION(DISCONNECTED, "the object's connection has ended");
    }
    const auto sent = exports_.find(handle);
    if (sent != exports_.end()) return sent->second.server->self();

    Object::addRef(handle);
    auto server = kj::heap<StubServer<H>>(*this, handle);
    StubServerBase* const served = server.get();
    capnp::Capability::Client capability(kj::mv(server));
    const capnp::ClientHook* hook = capnp::ClientHook::from(capnp::Capability::Client(capability)).get();
    exports_.emplace(handle, Export{served, hook, interfaceId<H>()});
    exportHandles_.emplace(hook, handle);
    return capability;
}

// 1. a null capability: a null handle;
// 2. one of this process's objects sent earlier: that very handle;
// 3. a remote object with a live proxy: that object;
// 4. otherwise (also when that object is dying) a new proxy, which
//    takes over the entry.
// An object of another type than the parameter's is refused.
template <class H>
H* Connection::handleFor(capnp::Capability::Client capability) {
    using Object = lists::ObjectTraits<H>;
    kj::Own<capnp::ClientHook> hook = capnp::ClientHook::from(kj::mv(capability));
    capnp::ClientHook* inner = hook.get();
    for (;;) {
        KJ_IF_MAYBE (resolved, inner->getResolved()) {
            inner = resolved;
        } else {
            break;
        }
    }
    if (inner->isNull()) return nullptr;

    const auto home = exportHandles_.find(inner);
    if (home != exportHandles_.end()) {
        const Export& sent = exports_.at(home->second);
        KJ_REQUIRE(sent.interfaceId == interfaceId<H>(), "the peer sent back an object as one of another type");
        H* const handle = static_cast<H*>(const_cast<void*>(home->second));
        Object::addRef(handle);
        return handle;
    }

    const auto known = imports_.find(inner);
    if (known != imports_.end()) {
        Import& existing = *known->second;
        KJ_REQUIRE(existing.interfaceId == interfaceId<H>(), "the peer sent an object as one of another type");
        const std::lock_guard<std::mutex> lock(existing.mutex);
        H* const handle = static_cast<H*>(existing.handle);
        if (!existing.dying && Object::tryAddRef(handle) != 0) return handle;
    }

    auto import = std::make_unique<Import>();
    import->link = link_;
    import->interfaceId = interfaceId<H>();
    import->key = inner;
    import->capability =
        capnp::Capability::Client(inner->addRef()).castAs<capnp::DynamicCapability>(interfaceSchema<H>());
    H* const handle = Object::construct(proxyCallbacks<H>(), import.get(), PELTO_TRANSPORT_TAG, &proxyDestroy<H>);
    import->handle = handle;
    imports_[inner] = import.release();
    return handle;
}

// The reference the serving worker held goes once the result holds the object:
// for an object of this process it is given back here, as the export holds one
// of its own; a proxy's may be the last, so it goes on a worker.
template <class H>
void Wire<lists::Object<H>>::Result::send(capnp::DynamicStruct::Builder results, const MethodWire& wire, Held& held,
                                          Connection& connection) {
    H* const handle = held.get();
    if (handle == nullptr) return;
    results.set(wire.result,
                connection.capabilityFor(handle).template castAs<capnp::DynamicCapability>(interfaceSchema<H>()));
    if (lists::ObjectTraits<H>::isLocal(handle, PELTO_TRANSPORT_TAG) != 0) {
        connection.loop().releaseLater(connection.runtime().workers,
                                       makeTask([kept = std::move(held), pending = Releases::Pending()] {}));
    } else {
        held = Held();
    }
}

#define PELTO_TRANSPORT_INSTANTIATE(x, ...)                                                              \
    template capnp::Capability::Client Connection::capabilityFor<pelto_##x##_t>(pelto_##x##_t * handle); \
    template pelto_##x##_t* Connection::handleFor<pelto_##x##_t>(capnp::Capability::Client capability);
PELTO_OBJECT_TYPES(PELTO_TRANSPORT_INSTANTIATE)
#undef PELTO_TRANSPORT_INSTANTIATE

}  // namespace pelto::transport
