#include "contract_floors.h"

#include <pelto/common_lists.h>
#include <vrel/iface/pelto/stub_notify.h>
#include <vrel/lang/Synchronize.h>

#include <map>
#include <string>
#include <typeinfo>

#include "fixtures.h"

namespace pelto_bench::floors {
namespace {

using namespace vrel::iface::pelto;
namespace lists = ::pelto::lists;

template <class Handle>
using Interface = typename InterfaceOf<Handle>::Type;

// Lock keys, one pair per interface.
template <class Handle>
struct ProxyLock {};
template <class Handle>
struct StubLock {};

template <class Handle>
struct Registries {
    // Weak, so that the map does not keep a proxy alive; an entry can be expired until
    // proxyDestroyed gets the lock.
    std::map<Handle*, std::weak_ptr<Interface<Handle>>> proxies;
    // The key shares ownership of the implementation, while the handle is held without a reference
    // and may already be dying.
    std::map<Ptr<Handle>, Handle*> stubs;
};

template <class Handle>
Registries<Handle>& registries() {
    static Registries<Handle> instance;
    return instance;
}

template <class Handle>
void proxyDestroyed(Handle* handle) {
    {
        const vrel::lang::Synchronize lock(typeid(ProxyLock<Handle>), vrel::lang::IObject::getNoCaller());
        auto& proxies = registries<Handle>().proxies;
        const auto entry = proxies.find(handle);
        // proxyFor may have stored a new proxy for this handle after the old one expired. That
        // entry is live again and must stay.
        if (entry != proxies.end() && entry->second.expired()) proxies.erase(entry);
    }
    // Released after the erasure, so the handle's address cannot be reused while a stale entry
    // stands, and outside the lock, because the last release may run a destroy callback.
    lists::ObjectTraits<Handle>::removeRef(handle);
}

template <class Handle>
class ProxyBase : public virtual Interface<Handle> {
public:
    explicit ProxyBase(Handle* handle) : handle_(handle) { lists::ObjectTraits<Handle>::addRef(handle); }
    ~ProxyBase() override { proxyDestroyed(handle_); }
    ProxyBase(const ProxyBase&) = delete;
    ProxyBase& operator=(const ProxyBase&) = delete;

    Handle* handle() const { return handle_; }

private:
    Handle* const handle_;
};

// Left undefined, so a handle type without a specialization fails to compile once its Floor is
// instantiated.
template <class Handle>
struct Hand;

// Object to handle, the pointer borrowed: what a proxy method converts its
// argument with.
template <class Handle>
Handle* toHandle(const Ptr<Handle>& object) {
    using Proxy = typename Hand<Handle>::Proxy;
    if (!object) return nullptr;
    if (&typeid(*object) == &typeid(Proxy)) {
        // A static_cast cannot go down from a virtual base. dynamic_cast to void gives the address
        // of the complete object, which the exact type check above has shown to be a Proxy.
        Handle* const handle = static_cast<const Proxy*>(dynamic_cast<const void*>(object.get()))->handle();
        // The caller owns one reference to a non-null result, as it does with a handle from
        // stubFor.
        lists::ObjectTraits<Handle>::addRef(handle);
        return handle;
    }
    return Floor<Handle>::stubFor(object);
}

// The implementation behind one of the floor's own handles, for a callback.
template <class Handle>
Ptr<Handle> implementation(Handle* self) {
    if (lists::ObjectTraits<Handle>::isLocal(self, kHandTag) == 0) return nullptr;
    // Returns a copy, which keeps the implementation alive during the callback even if the stub is
    // destroyed meanwhile.
    return *static_cast<const Ptr<Handle>*>(lists::ObjectTraits<Handle>::data(self));
}

template <class Handle>
void destroyStub(Handle* handle) {
    auto* const holder = static_cast<Ptr<Handle>*>(lists::ObjectTraits<Handle>::data(handle));
    {
        const vrel::lang::Synchronize lock(typeid(StubLock<Handle>), vrel::lang::IObject::getNoCaller());
        auto& stubs = registries<Handle>().stubs;
        const auto entry = stubs.find(*holder);
        // If stubFor has already replaced this dying stub, the entry belongs to the new one, and
        // stubFor has reported the old one's end itself.
        if (entry != stubs.end() && entry->second == handle) {
            stubs.erase(entry);
            if (auto* notify = dynamic_cast<IStubNotify*>(holder->get())) notify->stubDestroyed();
        }
    }
    // This may drop the last reference to the implementation, so it waits until the lock is
    // released and the holder is no longer needed as the search key.
    delete holder;
}

// ---- the interfaces: a proxy class and a callback table each -------------------------

class TransferProxy final : public ProxyBase<pelto_transfer_t> {
public:
    using ProxyBase::ProxyBase;
    std::shared_ptr<ISession> openSession(const std::string&, const std::string&, int, int&) override {
        return nullptr;
    }
    void addStatusListener(const std::string&, std::shared_ptr<IStatusClient>) override {}
    void removeStatusListener(std::shared_ptr<IStatusClient>) override {}
    void initializeAfterLowPower() override {}
    std::string getFirmwareVersion() override { return {}; }
    std::string getDriverVersion() override { return {}; }
    void resetBoard() override { pelto_transfer_reset_board(handle()); }
};

template <>
struct Hand<pelto_transfer_t> {
    using Proxy = TransferProxy;
    static pelto_transfer_callbacks_t callbacks() {
        // Value-initialized, so the callbacks not assigned below stay null.
        pelto_transfer_callbacks_t table{};
        table.reset_board = [](pelto_transfer_t* self) { implementation(self)->resetBoard(); };
        return table;
    }
};

class BitmapProxy final : public ProxyBase<pelto_bitmap_t> {
public:
    using ProxyBase::ProxyBase;
    void writeChunk(int, int, int, std::shared_ptr<IWriteChunkMonitor>) override {}
    void close() override { pelto_bitmap_close(handle()); }
    void prepareForTransfer(const TransferInfo&) override {}
    void abort() override { pelto_bitmap_abort(handle()); }
};

template <>
struct Hand<pelto_bitmap_t> {
    using Proxy = BitmapProxy;
    static pelto_bitmap_callbacks_t callbacks() { return {}; }
};

class WriteChunkMonitorProxy final : public ProxyBase<pelto_write_chunk_monitor_t> {
public:
    using ProxyBase::ProxyBase;
    void writeChunkHandled(bool flag, int value) override {
        pelto_write_chunk_monitor_write_chunk_handled(handle(), flag ? 1 : 0, value);
    }
};

template <>
struct Hand<pelto_write_chunk_monitor_t> {
    using Proxy = WriteChunkMonitorProxy;
    static pelto_write_chunk_monitor_callbacks_t callbacks() {
        return {[](pelto_write_chunk_monitor_t* self, pelto__boolean_t flag, pelto__int_t value) {
            implementation(self)->writeChunkHandled(flag != 0, value);
        }};
    }
};

class TransferClientProxy final : public ProxyBase<pelto_transfer_client_t> {
public:
    using ProxyBase::ProxyBase;
    void chunkWriteCompleted(int value) override { pelto_transfer_client_chunk_write_completed(handle(), value); }
    void bitmapPrepared(std::shared_ptr<IBitmap> bitmap) override {
        auto* const flat = toHandle<pelto_bitmap_t>(bitmap);
        pelto_transfer_client_bitmap_prepared(handle(), flat);
        pelto_bitmap__remove_ref(flat);
    }
    void transferCompleted(std::shared_ptr<IBitmap>, TransferResult) override {}
};

template <>
struct Hand<pelto_transfer_client_t> {
    using Proxy = TransferClientProxy;
    static pelto_transfer_client_callbacks_t callbacks() {
        pelto_transfer_client_callbacks_t table{};
        table.chunk_write_completed = [](pelto_transfer_client_t* self, pelto__int_t value) {
            implementation(self)->chunkWriteCompleted(value);
        };
        // The converted argument is moved into the call.
        table.bitmap_prepared = [](pelto_transfer_client_t* self, pelto_bitmap_t* bitmap) {
            implementation(self)->bitmapPrepared(Floor<pelto_bitmap_t>::toObject(bitmap));
        };
        return table;
    }
};

}  // namespace

template <class Handle>
Handle* Floor<Handle>::exportedToHandle(Ptr<Handle> object) {
    return toHandle<Handle>(object);
}

template <class Handle>
Ptr<Handle> Floor<Handle>::toObject(Handle* handle) {
    if (handle == nullptr) return nullptr;
    // Unwrapping the floor's own stub returns the original object, so a round trip adds no proxy
    // around a stub.
    if (lists::ObjectTraits<Handle>::isLocal(handle, kHandTag) != 0) {
        const auto& held = *static_cast<const Ptr<Handle>*>(lists::ObjectTraits<Handle>::data(handle));
        if (held) return held;
    }
    return proxyFor(handle);
}

template <class Handle>
Handle* Floor<Handle>::stubFor(const Ptr<Handle>& implementation) {
    using Flat = lists::ObjectTraits<Handle>;
    // Held from lookup to insertion, so two threads converting the same object cannot each build a
    // stub.
    const vrel::lang::Synchronize lock(typeid(StubLock<Handle>), vrel::lang::IObject::getNoCaller());
    auto& stubs = registries<Handle>().stubs;
    auto entry = stubs.find(implementation);
    // A failed tryAddRef means that the last reference is gone but destroyStub has not yet removed
    // the entry. Such a stub is not revived but replaced below.
    if (entry != stubs.end() && Flat::tryAddRef(entry->second) != 0) return entry->second;
    auto* const notify = dynamic_cast<IStubNotify*>(implementation.get());
    const bool replacing = entry != stubs.end();
    // The new stub owns the heap-allocated pointer, which destroyStub deletes.
    Handle* const built =
        Flat::construct(Hand<Handle>::callbacks(), new Ptr<Handle>(implementation), kHandTag, &destroyStub<Handle>);
    if (replacing) {
        // Reported here because destroyStub will find another handle in the entry and stay silent.
        // The implementation thus hears of the old stub's end before the new one's creation.
        if (notify != nullptr) notify->stubDestroyed();
        entry->second = built;
    } else {
        stubs.emplace(implementation, built);
    }
    if (notify != nullptr) notify->stubCreated(Flat::getInstanceId(built));
    return built;
}

template <class Handle>
Ptr<Handle> Floor<Handle>::proxyFor(Handle* handle) {
    const vrel::lang::Synchronize lock(typeid(ProxyLock<Handle>), vrel::lang::IObject::getNoCaller());
    auto& proxies = registries<Handle>().proxies;
    // One search serves both cases: a missing handle gets an empty weak_ptr, which is filled in
    // below.
    const auto [entry, inserted] = proxies.try_emplace(handle);
    if (!inserted) {
        // Fails when the last owner has let go but the proxy's destructor has not yet erased the
        // entry; the new proxy then takes over that entry.
        if (auto live = entry->second.lock()) return live;
    }
    Ptr<Handle> proxy = std::make_shared<typename Hand<Handle>::Proxy>(handle);
    entry->second = proxy;
    return proxy;
}

template <class Handle>
std::size_t Floor<Handle>::proxies() {
    // Counts entries, which can include expired ones still awaiting removal.
    return registries<Handle>().proxies.size();
}

template <class Handle>
std::size_t Floor<Handle>::stubs() {
    return registries<Handle>().stubs.size();
}

// The header declares these instantiations extern, so the member definitions are emitted here.
// Another handle type needs a Hand specialization and a line in both places.
template struct Floor<pelto_transfer_t>;
template struct Floor<pelto_bitmap_t>;
template struct Floor<pelto_write_chunk_monitor_t>;
template struct Floor<pelto_transfer_client_t>;

}  // namespace pelto_bench::floors
