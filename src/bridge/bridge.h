// The one mechanism by which every interface crosses the flat boundary: proxies,
// stubs and the two registries of each interface.
//
// Ownership:
//  - A proxy owns one reference on its handle, from its constructor to the end
//    of its destructor. A proxy registry entry holds neither the proxy (only a
//    weak pointer) nor a reference on the handle.
//  - A flat object built here (a stub) holds its implementation through a holder,
//    a heap-allocated std::shared_ptr that is the object's data; only the destroy
//    callback deletes it. A stub registry entry holds the implementation too, but
//    no reference on the handle: the flat object lives by the references handed
//    out, so an implementation outlives every flat object built for it.
//  - toHandle returns one new reference for the caller; toObject borrows its
//    handle and returns a pointer that holds what it needs.
//  - A release gives its reference back even when it throws (owned.h).
//
// Each interface's source specialises Traits for its flat type (its proxy
// class, stub tag, callback table and registries) and instantiates its
// Conversion, through which the other sources convert it.
//
// Locks: each registry is guarded by a Synchronize keyed by typeid(Proxy) or
// typeid(StubTag). Only registry work runs under them, plus the IStubNotify
// operations, which are the implementation's own code. No implementation method,
// no holder deletion and no final __remove_ref of a proxy runs under a lock.
// The proxy locks are leaves: nothing is locked while one is held.
#ifndef PELTO_SRC_BRIDGE_BRIDGE_H
#define PELTO_SRC_BRIDGE_BRIDGE_H

#include <pelto/common.h>
#include <pelto/common_lists.h>
#include <vrel/iface/pelto/stub_notify.h>
#include <vrel/lang/Synchronize.h>

#include <exception>
#include <map>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "base/owned.h"
#include "bridge/conversion.h"

namespace vrel::iface::pelto::bridge {

namespace lists = ::pelto::lists;

// Passed to every __construct and __is_local: a handle local under this tag was
// built by this component, and its data is a holder.
inline constexpr pelto__int_t kBindingTag = 1;

// What the source of the interface with this flat type gives its bridge: Proxy,
// its proxy class (final, derived from ProxyBase<Handle>); StubTag, whose type
// identity keys the stub registry's lock; the callback table `callbacks`; and
// the static `registries`.
template <class Handle>
struct Traits;

// The data of a flat object built here: the holder of its implementation, and
// its place in the list of its interface's holders, through which the destroy
// callback finds it even when __data fails.
template <class Interface, class Handle>
struct Holder {
    explicit Holder(std::shared_ptr<Interface> held) : implementation(std::move(held)) {}

    const std::shared_ptr<Interface> implementation;
    Handle* handle = nullptr;
    Holder* previous = nullptr;
    Holder* next = nullptr;
};

// The holders of an interface whose destroy callbacks have not run yet, under
// the stub lock. Linking and unlinking cost a few pointer writes; only a failing
// __data makes the destroy callback search the list.
template <class Interface, class Handle>
class HolderList {
public:
    using Entry = Holder<Interface, Handle>;

    void link(Entry& holder) {
        holder.next = first_;
        if (first_ != nullptr) first_->previous = &holder;
        first_ = &holder;
    }
    void unlink(Entry& holder) {
        (holder.previous != nullptr ? holder.previous->next : first_) = holder.next;
        if (holder.next != nullptr) holder.next->previous = holder.previous;
    }
    Entry* find(Handle* handle) const {
        for (Entry* holder = first_; holder != nullptr; holder = holder->next) {
            if (holder->handle == handle) return holder;
        }
        return nullptr;
    }

private:
    Entry* first_ = nullptr;
};

template <class Handle>
struct Registries {
    using Interface = typename InterfaceOf<Handle>::Type;

    std::map<Handle*, std::weak_ptr<Interface>> proxies;
    std::map<std::shared_ptr<Interface>, Handle*> stubs;  // ordered by the stored pointer
    HolderList<Interface, Handle> holders;
};

// Bridge<Handle> runs the mechanism for the interface with this flat type, with
// the flat framework functions of <pelto/common_lists.h> and the Traits its
// source gives.
template <class HandleType>
class Bridge {
    using Source = Traits<HandleType>;  // what the interface's source defines
    using Listed = lists::ObjectTraits<HandleType>;

public:
    using Handle = HandleType;
    using Interface = typename InterfaceOf<Handle>::Type;
    using Holder = bridge::Holder<Interface, Handle>;

    // Handle to object:
    //  1. null gives an empty pointer;
    //  2. a handle built here gives its implementation (no lock);
    //  3. any other handle gives its proxy.
    static std::shared_ptr<Interface> toObject(Handle* handle) {
        if (handle == nullptr) return {};
        if (const Holder* holder = localHolder(handle); holder != nullptr && holder->implementation) {
            return holder->implementation;
        }
        return proxyFor(handle);
    }

    // Object to handle, with one new reference for the caller:
    //  1. an empty pointer gives null;
    //  2. a proxy gives its own handle (no lock);
    //  3. any other implementation gives the handle of its flat object.
    static Handle* toHandle(const std::shared_ptr<Interface>& object) {
        if (!object) return nullptr;
        // Proxy classes are final, so an object is a proxy exactly when its
        // dynamic type is the proxy class: one type comparison, where a
        // dynamic_cast would search an implementation's whole class hierarchy
        // before failing. A proxy class is complete only in its interface's
        // source and its symbols are hidden, so its type_info is one object in
        // the process, and the comparison is of addresses: type_info's own
        // would go on to compare names as strings for an implementation class
        // with external linkage.
        static_assert(std::is_final_v<typename Source::Proxy>);
        if (&typeid(*object) == &typeid(typename Source::Proxy)) {
            const auto* const proxy =
                static_cast<const typename Source::Proxy*>(dynamic_cast<const void*>(object.get()));
            Listed::addRef(proxy->handle());
            return proxy->handle();
        }
        return stubFor(object);
    }

    // The implementation behind a handle for the length of a stub callback.
    // Relied on: the flat layer calls a stub's callbacks only with that stub's
    // own handle, which is always local.
    static std::shared_ptr<Interface> implementation(Handle* handle) {
        const Holder* holder = localHolder(handle);
        return holder != nullptr ? holder->implementation : nullptr;
    }

    // Proxy creation: the live proxy of the handle, or a new one.
    static std::shared_ptr<Interface> proxyFor(Handle* handle) {
        const vrel::lang::Synchronize lock(typeid(typename Source::Proxy), vrel::lang::IObject::getNoCaller());
        auto& proxies = Source::registries.proxies;
        // The entry is made first so that nothing can fail once the proxy exists.
        const auto emplaced = proxies.try_emplace(handle);
        const auto entry = emplaced.first;
        const bool inserted = emplaced.second;
        if (!inserted) {
            if (auto live = entry->second.lock()) return live;
            // Its proxy has expired and its destructor has not run yet: the new
            // proxy takes the entry over, and that destructor will leave it.
        }
        const auto eraseNewEntry = [&] {
            if (inserted) proxies.erase(entry);
        };
        std::shared_ptr<Interface> proxy =
            onFailure([&] { return std::make_shared<typename Source::Proxy>(handle); }, eraseNewEntry);
        entry->second = proxy;
        return proxy;
    }

    // Stub creation: a new reference on the live flat object of the
    // implementation, or a new flat object. A handle built by a step that then
    // fails is given back here, after the lock is released and inside the
    // handler, so that a destroy callback that throws in turn replaces the
    // exception rather than ending the process.
    static Handle* stubFor(const std::shared_ptr<Interface>& implementation) {
        Handle* built = nullptr;
        const auto giveBackBuilt = [&] {
            if (built != nullptr) Listed::removeRef(built);
        };
        return onFailure([&] { return publish(implementation, built); }, giveBackBuilt);
    }

    // Proxy destructor: erase the proxy's entry unless a newer proxy has taken it
    // over, then give back the proxy's reference outside the lock.
    static void proxyDestroyed(Handle* handle) noexcept {
        {
            const vrel::lang::Synchronize lock(typeid(typename Source::Proxy), vrel::lang::IObject::getNoCaller());
            auto& proxies = Source::registries.proxies;
            const auto entry = proxies.find(handle);
            if (entry != proxies.end() && entry->second.expired()) proxies.erase(entry);
        }
        Listed::removeRef(handle);
    }

    // Destroy callback, run by the flat layer once the last reference is gone.
    // An entry that names another handle belongs to a newer flat object of the
    // same implementation and stays. The holder is deleted after the lock is
    // released, so the implementation's destructor never runs under it. When
    // __data fails, the holder is found in the list all the same, and the
    // failure goes on once the holder and the entry are dealt with.
    static void destroyStub(Handle* handle) {
        Holder* given = nullptr;
        std::exception_ptr dataFailed;
        try {
            given = static_cast<Holder*>(Listed::data(handle));
        } catch (...) {
            dataFailed = std::current_exception();
        }
        std::unique_ptr<Holder> holder;
        {
            const vrel::lang::Synchronize lock(typeid(typename Source::StubTag), vrel::lang::IObject::getNoCaller());
            auto& registries = Source::registries;
            holder.reset(given != nullptr ? given : registries.holders.find(handle));
            if (holder != nullptr) {
                registries.holders.unlink(*holder);
                const auto entry = registries.stubs.find(holder->implementation);
                if (entry != registries.stubs.end() && entry->second == handle) {
                    registries.stubs.erase(entry);
                    if (auto* notify = dynamic_cast<IStubNotify*>(holder->implementation.get())) {
                        notify->stubDestroyed();
                    }
                }
            }
        }
        if (dataFailed) std::rethrow_exception(dataFailed);
    }

private:
    // Stub creation under the stub lock; `built` receives the new handle as soon
    // as it exists. The entry names the new flat object before any notification
    // runs, so that whatever a notification does (convert the implementation
    // again, run the dying object's destroy callback) meets the new state. Out of
    // line, so that the lock-free path of toHandle keeps a small frame.
    [[gnu::noinline]] static Handle* publish(const std::shared_ptr<Interface>& implementation, Handle*& built) {
        const vrel::lang::Synchronize lock(typeid(typename Source::StubTag), vrel::lang::IObject::getNoCaller());
        auto& registries = Source::registries;
        auto& stubs = registries.stubs;
        auto entry = stubs.find(implementation);
        if (entry != stubs.end() && Listed::tryAddRef(entry->second)) return entry->second;

        auto* const notify = dynamic_cast<IStubNotify*>(implementation.get());
        const bool replacing = entry != stubs.end();  // its flat object is dying
        if (!replacing) entry = stubs.emplace(implementation, nullptr).first;
        const auto eraseNewEntry = [&] {
            if (!replacing) stubs.erase(entry);
        };
        const pelto__instance_id_t id = onFailure(
            [&] {
                auto holder = std::make_unique<Holder>(implementation);
                built = Listed::construct(Source::callbacks, holder.get(), kBindingTag, &Bridge::destroyStub);
                holder->handle = built;
                registries.holders.link(*holder.release());  // the flat object owns it now
                // Asked before the entry names the new flat object: if this fails,
                // the new object's destroy callback finds no entry of its own and
                // notifies nothing, as stubCreated never ran for it.
                return notify != nullptr ? Listed::getInstanceId(built) : pelto__instance_id_t{0};
            },
            eraseNewEntry);
        entry->second = built;
        if (notify == nullptr) return built;
        if (replacing) {
            // The dying flat object is heard gone here, whatever stubDestroyed
            // does: its destroy callback finds the entry taken and tells nothing.
            // If it throws, the new flat object goes unannounced.
            onFailure([&] { notify->stubDestroyed(); }, [&] { eraseEntryNaming(implementation, built); });
        }
        notify->stubCreated(id);
        return built;
    }

    // Under the stub lock. The entry is looked up again: the implementation's
    // own code has run since it was found.
    static void eraseEntryNaming(const std::shared_ptr<Interface>& implementation, Handle* handle) {
        auto& stubs = Source::registries.stubs;
        const auto entry = stubs.find(implementation);
        if (entry != stubs.end() && entry->second == handle) stubs.erase(entry);
    }

    static const Holder* localHolder(Handle* handle) {
        if (Listed::isLocal(handle, kBindingTag) == 0) return nullptr;
        return static_cast<const Holder*>(Listed::data(handle));
    }
};

// The conversion pair other sources reach the bridge by.
template <class Handle>
Handle* Conversion<Handle>::toHandle(const ObjectPtr<Handle>& object) {
    return Bridge<Handle>::toHandle(object);
}

template <class Handle>
ObjectPtr<Handle> Conversion<Handle>::toObject(Handle* handle) {
    return Bridge<Handle>::toObject(handle);
}

}  // namespace vrel::iface::pelto::bridge

#endif  // PELTO_SRC_BRIDGE_BRIDGE_H
