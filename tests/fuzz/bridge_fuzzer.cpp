// The bridge driven by a byte string: a program of operations over three
// implementations and three foreign handles of each of four interfaces
// (IStatusClient, IBitmap, ITransferClient, ISession). The operations convert
// implementations and foreign handles, give back references and drop proxies,
// switch deferred destroys on and off and run the pending ones, call stub
// callbacks from the flat side (whose arguments and results cross again), call
// proxies, arm an implementation's next notification to throw, to run the
// pending destroys or to convert the implementation again, and make a framework
// call of an interface fail (std::bad_alloc) during the next operation.
//
// Checked after every operation: while a reference on a flat object is held,
// its implementation converts to that very handle (one live flat object per
// implementation), the handle converts back to the implementation, and it is
// the instance last announced; while a proxy is held, its handle converts to
// it (one proxy per handle). Checked at every notification: stubCreated and
// stubDestroyed alternate, stubCreated first. Checked after each input: every
// announced flat object has been heard gone, the registries hold no
// implementation, and the flat layer's live objects are what they were.
#include <pelto/testing.h>
#include <vrel/iface/pelto/bitmap.h>
#include <vrel/iface/pelto/bitmap_info.h>
#include <vrel/iface/pelto/session.h>
#include <vrel/iface/pelto/status_client.h>
#include <vrel/iface/pelto/stub_notify.h>
#include <vrel/iface/pelto/transfer_client.h>
#include <vrel/iface/pelto/transfer_info.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "support/interfaces.h"
#include "support/owned.h"

namespace {

using namespace vrel::iface::pelto;

constexpr std::size_t kSlots = 3;  // implementations and foreign handles per interface
constexpr std::size_t kHeld = 8;   // references and proxies held per interface, at most

using pelto_fuzz::expect;
using pelto_fuzz::Input;

// What an armed notification throws: the one exception the program expects.
struct NotificationFailure {};

// What an implementation does at its next notification of the kind armed.
enum class Armed { nothing, throwOnCreated, throwOnDestroyed, drainOnDestroyed, reconvertOnDestroyed };

// Keeps the notifications of one implementation and carries out what is armed,
// once. `reconvert` converts the implementation again and gives the handle back.
class Recorder : public IStubNotify {
public:
    void stubCreated(pelto__instance_id_t id) override {
        expect(current_ == 0, "stubCreated while a flat object is announced");
        expect(id > 0, "stubCreated with an instance id that is not positive");
        current_ = id;
        ++created_;
        if (take(Armed::throwOnCreated)) throw NotificationFailure();
    }

    void stubDestroyed() override {
        expect(current_ != 0, "stubDestroyed without an announced flat object");
        current_ = 0;
        ++destroyed_;
        if (take(Armed::throwOnDestroyed)) throw NotificationFailure();
        if (take(Armed::drainOnDestroyed)) pelto::testing::runDeferredDestroys();
        if (take(Armed::reconvertOnDestroyed)) reconvert();
    }

    void arm(Armed armed) { armed_ = armed; }
    pelto__instance_id_t current() const { return current_; }
    bool allHeardGone() const { return current_ == 0 && created_ == destroyed_; }

    std::function<void()> reconvert;

private:
    bool take(Armed armed) {
        if (armed_ != armed) return false;
        armed_ = Armed::nothing;
        return true;
    }

    Armed armed_ = Armed::nothing;
    pelto__instance_id_t current_ = 0;
    long created_ = 0;
    long destroyed_ = 0;
};

// The bitmap a transfer-client callback is expected to receive, when known.
const IBitmap* expectedBitmap = nullptr;
bool bitmapArrived = false;

class StatusClientImpl : public IStatusClient, public Recorder {
public:
    void connected() override {}
    void disconnected() override {}
};

class BitmapImpl : public IBitmap, public Recorder {
public:
    void writeChunk(int, int, int, std::shared_ptr<IWriteChunkMonitor>) override {}
    void close() override {}
    void prepareForTransfer(const TransferInfo&) override {}
    void abort() override {}
};

class TransferClientImpl : public ITransferClient, public Recorder {
public:
    void chunkWriteCompleted(int) override {}
    void bitmapPrepared(std::shared_ptr<IBitmap> bitmap) override { arrived(bitmap.get()); }
    void transferCompleted(std::shared_ptr<IBitmap> bitmap, TransferResult) override { arrived(bitmap.get()); }

private:
    static void arrived(const IBitmap* bitmap) {
        expect(bitmap != nullptr, "a bitmap handle arrived as an empty pointer");
        expect(expectedBitmap == nullptr || bitmap == expectedBitmap, "a bitmap handle arrived as another object");
        bitmapArrived = true;
    }
};

class SessionImpl : public ISession, public Recorder {
public:
    std::shared_ptr<IBitmap> createBitmap(const BitmapInfo&) override { return bitmapToCreate; }
    void subscribe(std::shared_ptr<ITransferClient>) override {}
    void unsubscribe() override {}
    void close() override {}

    std::shared_ptr<IBitmap> bitmapToCreate;
};

using OwnedBitmapInfo = pelto_test::Owned<pelto_bitmap_info_t>;
using OwnedTransferInfo = pelto_test::Owned<pelto_transfer_info_t>;

// One interface's conversions and flat functions, with its implementation here.
struct StatusClientKind : pelto_test::StatusClientKind {
    using Impl = StatusClientImpl;
};
struct BitmapKind : pelto_test::BitmapKind {
    using Impl = BitmapImpl;
};
struct TransferClientKind : pelto_test::TransferClientKind {
    using Impl = TransferClientImpl;
};
struct SessionKind : pelto_test::SessionKind {
    using Impl = SessionImpl;
};

// The implementations and foreign handles of one interface, and what the
// program holds of them.
template <class K>
class Lane {
public:
    using Handle = typename K::Handle;

    struct HeldHandle {
        std::size_t slot;
        Handle* handle;  // one reference
    };
    struct HeldProxy {
        std::size_t slot;
        std::shared_ptr<typename K::Interface> proxy;
    };

    Lane() {
        for (auto& implementation : implementations) {
            implementation = std::make_shared<typename K::Impl>();
            implementation->reconvert = [weak = std::weak_ptr<typename K::Impl>(implementation)] {
                K::removeRef(K::toHandle(weak.lock()));
            };
        }
        for (auto& handle : foreigns) handle = K::foreign();
    }
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;
    ~Lane() {
        for (Handle* handle : foreigns) K::removeRef(handle);
    }

    void convertImplementation(Input& in) {
        const std::size_t slot = in.below(kSlots);
        Handle* const handle = K::toHandle(implementations[slot]);
        expect(handle != nullptr, "an implementation converted to null");
        hold(slot, handle);
    }

    void convertForeign(Input& in) {
        const std::size_t slot = in.below(kSlots);
        auto proxy = K::toObject(foreigns[slot]);
        expect(proxy != nullptr, "a foreign handle converted to an empty pointer");
        if (proxies.size() == kHeld) proxies.erase(proxies.begin());
        proxies.push_back({slot, std::move(proxy)});
    }

    // The reference is no longer held once its release has begun, as it is
    // given back even if a notification throws.
    void dropHandle(Input& in) {
        if (handles.empty()) return;
        const auto held = handles.begin() + static_cast<std::ptrdiff_t>(in.below(handles.size()));
        Handle* const handle = held->handle;
        handles.erase(held);
        K::removeRef(handle);
    }

    void dropProxy(Input& in) {
        if (!proxies.empty()) proxies.erase(proxies.begin() + static_cast<std::ptrdiff_t>(in.below(proxies.size())));
    }

    void arm(Input& in) {
        const std::size_t slot = in.below(kSlots);
        implementations[slot]->arm(static_cast<Armed>(in.below(5)));
    }

    // A framework call of this interface that is not a release, with the count
    // of calls to let pass first. Releases are left out: a destructor makes
    // some of them, where a failure ends the process.
    static std::pair<std::string, int> failure(Input& in) {
        static const char* const functions[] = {"__construct", "__get_instance_id", "__try_add_ref", "__add_ref",
                                                "__data",      "__is_local"};
        const char* const function = functions[in.below(std::size(functions))];
        return {std::string("pelto_") + K::name + function, 1 + static_cast<int>(in.below(4))};
    }

    // A held handle of this lane, or null.
    HeldHandle* someHeld(Input& in) { return handles.empty() ? nullptr : &handles[in.below(handles.size())]; }

    // Held before the oldest is given back, whose notification may throw.
    void hold(std::size_t slot, Handle* handle) {
        Handle* oldest = nullptr;
        if (handles.size() == kHeld) {
            oldest = handles.front().handle;
            handles.erase(handles.begin());
        }
        handles.push_back({slot, handle});
        K::removeRef(oldest);
    }

    bool holdsHandleOf(std::size_t slot) const {
        for (const HeldHandle& held : handles) {
            if (held.slot == slot) return true;
        }
        return false;
    }

    // The proxy held for a foreign handle, or null.
    const typename K::Interface* proxyOf(std::size_t slot) const {
        for (const HeldProxy& held : proxies) {
            if (held.slot == slot) return held.proxy.get();
        }
        return nullptr;
    }

    void check() const {
        for (const HeldHandle& held : handles) {
            const auto& implementation = implementations[held.slot];
            Handle* const again = K::toHandle(implementation);
            expect(again == held.handle, "an implementation converted to another handle while its flat object lived");
            K::removeRef(again);
            expect(K::toObject(held.handle) == implementation, "a local handle converted to another object");
            expect(implementation->current() == K::instanceId(held.handle),
                   "the announced instance is not the live flat object");
        }
        for (const HeldProxy& held : proxies) {
            expect(K::toObject(foreigns[held.slot]) == held.proxy, "a handle converted to another proxy");
        }
    }

    void disarm() {
        for (auto& implementation : implementations) implementation->arm(Armed::nothing);
    }

    void giveBackAll() {
        proxies.clear();
        while (!handles.empty()) {
            Handle* const handle = handles.back().handle;
            handles.pop_back();
            K::removeRef(handle);
        }
    }

    void checkAllGone() const {
        for (const auto& implementation : implementations) {
            expect(implementation->allHeardGone(), "a flat object was never heard gone");
            expect(implementation.use_count() == 1, "a registry or a holder kept an implementation");
        }
    }

    std::array<std::shared_ptr<typename K::Impl>, kSlots> implementations;
    std::array<Handle*, kSlots> foreigns{};
    std::vector<HeldHandle> handles;
    std::vector<HeldProxy> proxies;
};

struct World {
    Lane<StatusClientKind> statusClients;
    Lane<BitmapKind> bitmaps;
    Lane<TransferClientKind> transferClients;
    Lane<SessionKind> sessions;
    BitmapInfo bitmapInfo;
    TransferInfo transferInfo;

    template <class F>
    void onLane(std::size_t lane, F f) {
        switch (lane) {
            case 0: f(statusClients); break;
            case 1: f(bitmaps); break;
            case 2: f(transferClients); break;
            default: f(sessions); break;
        }
    }

    // A flat call on a held local handle: its stub callback runs, converting its
    // arguments and results.
    void callStub(Input& in) {
        switch (in.below(6)) {
            case 0:
                if (auto* held = statusClients.someHeld(in)) pelto_status_client_connected(held->handle);
                break;
            case 1:
                if (auto* held = bitmaps.someHeld(in)) {
                    const OwnedTransferInfo info(ConvertTransferInfo_TO_pelto_transfer_info_h(transferInfo));
                    pelto_bitmap_prepare_for_transfer(held->handle, info.get());
                }
                break;
            case 2:
            case 3: {
                // A local bitmap arrives as its implementation, a foreign one as
                // its live proxy if one is held.
                auto* const client = transferClients.someHeld(in);
                if (client == nullptr) break;
                pelto_bitmap_t* bitmap = nullptr;
                if (auto* local = bitmaps.someHeld(in); local != nullptr && in.byte() % 2 == 0) {
                    bitmap = local->handle;
                    expectedBitmap = bitmaps.implementations[local->slot].get();
                } else {
                    const std::size_t slot = in.below(kSlots);
                    bitmap = bitmaps.foreigns[slot];
                    expectedBitmap = bitmaps.proxyOf(slot);
                }
                bitmapArrived = false;
                pelto_transfer_client_bitmap_prepared(client->handle, bitmap);
                expect(bitmapArrived, "bitmap_prepared did not reach the implementation");
                expectedBitmap = nullptr;
                break;
            }
            default: {
                // The result is a bitmap implementation, converted inside the callback.
                auto* const session = sessions.someHeld(in);
                if (session == nullptr) break;
                const std::size_t slot = in.below(kSlots);
                sessions.implementations[session->slot]->bitmapToCreate = bitmaps.implementations[slot];
                const OwnedBitmapInfo info(ConvertBitmapInfo_TO_pelto_bitmap_info_h(bitmapInfo));
                pelto_bitmap_t* const created = pelto_session_create_bitmap(session->handle, info.get());
                expect(created != nullptr, "create_bitmap gave no bitmap");
                bitmaps.hold(slot, created);
                break;
            }
        }
    }

    // A method of a proxy, with an implementation argument only while its flat
    // object is held: the proxy gives its reference back in a destructor, where
    // a throwing notification would end the process.
    void callProxy(Input& in) {
        switch (in.below(3)) {
            case 0:
                if (!statusClients.proxies.empty())
                    statusClients.proxies[in.below(statusClients.proxies.size())].proxy->connected();
                break;
            case 1:
                if (!sessions.proxies.empty()) {
                    (void)sessions.proxies[in.below(sessions.proxies.size())].proxy->createBitmap(bitmapInfo);
                }
                break;
            default: {
                if (transferClients.proxies.empty()) break;
                const auto& proxy = transferClients.proxies[in.below(transferClients.proxies.size())].proxy;
                const std::size_t slot = in.below(kSlots);
                if (bitmaps.holdsHandleOf(slot)) proxy->bitmapPrepared(bitmaps.implementations[slot]);
                break;
            }
        }
    }

    // The failure armed for the next operation, if any.
    std::pair<std::string, int> nextFailure;

    void step(Input& in) {
        const std::uint8_t op = in.byte();
        const std::size_t lane = in.below(4);
        switch (op % 11) {
            case 0:
            case 1: onLane(lane, [&](auto& l) { l.convertImplementation(in); }); break;
            case 2: onLane(lane, [&](auto& l) { l.convertForeign(in); }); break;
            case 3: onLane(lane, [&](auto& l) { l.dropHandle(in); }); break;
            case 4: onLane(lane, [&](auto& l) { l.dropProxy(in); }); break;
            case 5: pelto::testing::setDeferredDestroy(in.byte() % 2 == 1); break;
            case 6: pelto::testing::runDeferredDestroys(); break;
            case 7: callStub(in); break;
            case 8: callProxy(in); break;
            case 9: onLane(lane, [&](auto& l) { nextFailure = l.failure(in); }); break;
            default: onLane(lane, [&](auto& l) { l.arm(in); }); break;
        }
    }

    // Runs one operation with the failure armed before it, if any, and disarmed
    // after it; what an armed notification or failure throws is expected.
    void run(Input& in) {
        if (!nextFailure.first.empty()) {
            pelto::testing::failNextCall(nextFailure.first, nextFailure.second);
            nextFailure = {};
        }
        try {
            step(in);
        } catch (const NotificationFailure&) {
        } catch (const std::bad_alloc&) {}
        pelto::testing::clearFailures();
    }

    void check() {
        statusClients.check();
        bitmaps.check();
        transferClients.check();
        sessions.check();
    }

    // Everything given back with nothing armed, and the pending destroys run.
    void end() {
        statusClients.disarm();
        bitmaps.disarm();
        transferClients.disarm();
        sessions.disarm();
        statusClients.giveBackAll();
        bitmaps.giveBackAll();
        transferClients.giveBackAll();
        sessions.giveBackAll();
        pelto::testing::setDeferredDestroy(false);
        pelto::testing::runDeferredDestroys();
        for (auto& session : sessions.implementations) session->bitmapToCreate.reset();
        statusClients.checkAllGone();
        bitmaps.checkAllGone();
        transferClients.checkAllGone();
        sessions.checkAllGone();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const pelto::testing::LiveCounts before = pelto::testing::liveCounts();
    {
        World world;
        Input in(data, size);
        while (!in.empty()) {
            world.run(in);
            world.check();
        }
        world.end();
    }
    expect(pelto::testing::pendingDestroys() == 0, "destroys left pending");
    expect(pelto::testing::liveCounts() == before, "the flat layer's live objects changed");
    return 0;
}
