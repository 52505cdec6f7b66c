// The bridging mechanism, exercised through IStatusClient: round trips,
// identity, the dying states of proxies and flat objects, threads, re-entrance
// and the lock order that notifications must keep.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pelto/testing.h>
#include <vrel/iface/pelto/bitmap.h>
#include <vrel/iface/pelto/status_client.h>
#include <vrel/lang/Synchronize.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "support/flat_objects.h"
#include "support/sanitizers.h"

namespace {

using namespace vrel::iface::pelto;
using pelto::testing::referenceCount;
using pelto_test::created;
using pelto_test::ForeignStatusClient;
using testing::ElementsAre;
using testing::IsEmpty;

pelto_status_client_t* toHandle(std::shared_ptr<IStatusClient> client) {
    return ConvertStatusClientPtr_TO_pelto_status_client_h(std::move(client));
}
std::shared_ptr<IStatusClient> toObject(pelto_status_client_t* handle) {
    return Convertpelto_status_client_h_TO_StatusClientPtr(handle);
}
pelto__instance_id_t instanceId(pelto_status_client_t* handle) { return pelto_status_client__get_instance_id(handle); }

class PlainStatusClient : public IStatusClient {
public:
    void connected() override {}
    void disconnected() override {}
};

class NotifiedStatusClient : public PlainStatusClient, public pelto_test::StubEvents {};

// Runs `whenDestroyed` inside each stubDestroyed, after recording it.
class HookedStatusClient : public NotifiedStatusClient {
public:
    void stubDestroyed() override {
        StubEvents::stubDestroyed();
        if (whenDestroyed) whenDestroyed();
    }

    std::function<void()> whenDestroyed;
};

TEST(BridgeRoundTrip, NullAndEmptyConvertWithoutAFlatCall) {
    pelto::testing::startJournal();
    EXPECT_EQ(toHandle(nullptr), nullptr);
    EXPECT_EQ(toObject(nullptr), nullptr);
    EXPECT_THAT(pelto::testing::stopJournal(), IsEmpty());
}

TEST(BridgeRoundTrip, LocalHandleGivesTheImplementationItselfOnAnyThread) {
    const auto implementation = std::make_shared<NotifiedStatusClient>();
    pelto_status_client_t* const handle = toHandle(implementation);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(referenceCount(handle), 1);

    EXPECT_EQ(toObject(handle), implementation);
    std::shared_ptr<IStatusClient> fromOtherThread;
    std::thread([&] { fromOtherThread = toObject(handle); }).join();
    EXPECT_EQ(fromOtherThread, implementation);
    EXPECT_EQ(referenceCount(handle), 1) << "converting back borrows the handle";

    const pelto__instance_id_t id = instanceId(handle);
    pelto_status_client__remove_ref(handle);
    EXPECT_THAT(implementation->events(), ElementsAre(created(id), "destroyed"));
}

TEST(BridgeRoundTrip, ProxyGivesItsOwnHandleWithOneMoreReferenceAndNoStub) {
    const ForeignStatusClient foreign;
    const auto proxy = toObject(foreign.handle());
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(referenceCount(foreign.handle()), 2) << "the proxy holds one reference";

    const auto before = pelto::testing::liveCounts();
    pelto_status_client_t* const handle = toHandle(proxy);
    EXPECT_EQ(handle, foreign.handle());
    EXPECT_EQ(referenceCount(handle), 3);
    EXPECT_EQ(pelto::testing::liveCounts(), before) << "no flat object is built for a proxy";
    pelto_status_client__remove_ref(handle);
}

TEST(BridgeRoundTrip, ImplementationLivesAsLongAsItsFlatObject) {
    auto implementation = std::make_shared<PlainStatusClient>();
    const std::weak_ptr<IStatusClient> watch = implementation;
    pelto_status_client_t* const handle = toHandle(implementation);
    implementation.reset();

    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(toObject(handle), watch.lock());
    pelto_status_client__remove_ref(handle);
    EXPECT_TRUE(watch.expired());
}

TEST(BridgeIdentity, OneProxyPerForeignHandleWhileItLives) {
    const ForeignStatusClient foreign;
    auto first = toObject(foreign.handle());
    auto second = toObject(foreign.handle());
    EXPECT_EQ(first, second);
    EXPECT_EQ(referenceCount(foreign.handle()), 2);

    const std::weak_ptr<IStatusClient> watch = first;
    first.reset();
    second.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(referenceCount(foreign.handle()), 1) << "the proxy gave its reference back";

    const auto next = toObject(foreign.handle());
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(referenceCount(foreign.handle()), 2) << "a new proxy after the old one went";
}

TEST(BridgeIdentity, OneFlatObjectPerImplementationWhileItLives) {
    const auto implementation = std::make_shared<NotifiedStatusClient>();
    pelto_status_client_t* const first = toHandle(implementation);
    pelto_status_client_t* const second = toHandle(implementation);
    EXPECT_EQ(first, second);
    EXPECT_EQ(referenceCount(first), 2) << "each conversion hands out one reference";
    const pelto__instance_id_t firstId = instanceId(first);
    EXPECT_THAT(implementation->events(), ElementsAre(created(firstId)));

    pelto_status_client__remove_ref(first);
    pelto_status_client__remove_ref(second);
    EXPECT_THAT(implementation->events(), ElementsAre(created(firstId), "destroyed"));

    pelto_status_client_t* const again = toHandle(implementation);
    const pelto__instance_id_t againId = instanceId(again);
    EXPECT_NE(againId, firstId);
    pelto_status_client__remove_ref(again);
    EXPECT_THAT(implementation->events(), ElementsAre(created(firstId), "destroyed", created(againId), "destroyed"));
}

class BridgeDying : public testing::Test {
protected:
    void SetUp() override { pelto::testing::setDeferredDestroy(true); }
    void TearDown() override {
        pelto::testing::setDeferredDestroy(false);
        pelto::testing::runDeferredDestroys();
    }
};

TEST_F(BridgeDying, ImplementationWhoseFlatObjectIsDyingGetsANewOne) {
    const auto implementation = std::make_shared<NotifiedStatusClient>();
    pelto_status_client_t* const dying = toHandle(implementation);
    const pelto__instance_id_t dyingId = instanceId(dying);
    pelto_status_client__remove_ref(dying);
    ASSERT_EQ(pelto::testing::pendingDestroys(), 1u);

    pelto_status_client_t* const fresh = toHandle(implementation);
    ASSERT_NE(fresh, dying);
    const pelto__instance_id_t freshId = instanceId(fresh);
    EXPECT_THAT(implementation->events(), ElementsAre(created(dyingId), "destroyed", created(freshId)));

    // The old destroy callback leaves the entry to the new flat object and only
    // frees its holder.
    EXPECT_EQ(pelto::testing::runDeferredDestroys(), 1u);
    EXPECT_THAT(implementation->events(), ElementsAre(created(dyingId), "destroyed", created(freshId)));
    EXPECT_EQ(implementation.use_count(), 3) << "the test, the registry and the new holder";
    EXPECT_EQ(toHandle(implementation), fresh) << "the entry still names the new flat object";
    EXPECT_EQ(referenceCount(fresh), 2);

    pelto_status_client__remove_ref(fresh);
    pelto_status_client__remove_ref(fresh);
    EXPECT_EQ(pelto::testing::runDeferredDestroys(), 1u);
    EXPECT_THAT(implementation->events(), ElementsAre(created(dyingId), "destroyed", created(freshId), "destroyed"));
    EXPECT_EQ(implementation.use_count(), 1);
}

TEST_F(BridgeDying, DestroyCallbackOfALiveEntryErasesAndNotifies) {
    const auto implementation = std::make_shared<NotifiedStatusClient>();
    pelto_status_client_t* const handle = toHandle(implementation);
    pelto_status_client__remove_ref(handle);
    EXPECT_THAT(implementation->events(), ElementsAre(created(instanceId(handle))))
        << "nothing is notified while the flat object is only dying";

    EXPECT_EQ(pelto::testing::runDeferredDestroys(), 1u);
    EXPECT_EQ(implementation->events().back(), "destroyed");
    EXPECT_EQ(implementation.use_count(), 1) << "entry erased and holder freed";
}

// A flat layer that drains its queued destroys on the calling thread may run
// the dying object's destroy callback inside the stubDestroyed of its
// replacement: the callback finds the entry naming the new flat object already,
// and leaves it.
TEST_F(BridgeDying, DestroyCallbackRunInsideStubDestroyedOfAReplacementLeavesTheNewFlatObject) {
    const auto implementation = std::make_shared<HookedStatusClient>();
    pelto_status_client_t* const dying = toHandle(implementation);
    const pelto__instance_id_t dyingId = instanceId(dying);
    pelto_status_client__remove_ref(dying);
    bool drain = true;
    std::size_t drained = 0;
    implementation->whenDestroyed = [&] {
        if (std::exchange(drain, false)) drained = pelto::testing::runDeferredDestroys();
    };

    pelto_status_client_t* const fresh = toHandle(implementation);
    const pelto__instance_id_t freshId = instanceId(fresh);
    EXPECT_EQ(drained, 1u);
    EXPECT_THAT(implementation->events(), ElementsAre(created(dyingId), "destroyed", created(freshId)));
    EXPECT_EQ(implementation.use_count(), 3) << "the test, the registry and the new holder";
    pelto_status_client_t* const again = toHandle(implementation);
    EXPECT_EQ(again, fresh) << "the entry names the new flat object";
    EXPECT_EQ(referenceCount(fresh), 2);

    pelto_status_client__remove_ref(again);
    pelto_status_client__remove_ref(fresh);
    EXPECT_EQ(pelto::testing::runDeferredDestroys(), 1u);
    EXPECT_THAT(implementation->events(), ElementsAre(created(dyingId), "destroyed", created(freshId), "destroyed"));
    EXPECT_EQ(implementation.use_count(), 1);
}

// A stubDestroyed that converts its own implementation, as it may from the
// ordinary destroy callback, gets the new flat object during a replacement.
TEST_F(BridgeDying, StubDestroyedOfAReplacementThatConvertsItsImplementationGetsTheNewFlatObject) {
    const auto implementation = std::make_shared<HookedStatusClient>();
    pelto_status_client_t* const dying = toHandle(implementation);
    const pelto__instance_id_t dyingId = instanceId(dying);
    pelto_status_client__remove_ref(dying);
    // It converts every time it is told; the bound only keeps a bridge that
    // recurses from doing so without end.
    int depth = 0;
    int deepest = 0;
    std::vector<pelto_status_client_t*> converted;
    implementation->whenDestroyed = [&] {
        const int level = ++depth;
        deepest = std::max(deepest, level);
        if (level <= 3) {
            pelto_status_client_t* const handle = toHandle(implementation);
            converted.push_back(handle);
            pelto_status_client__remove_ref(handle);
        }
        --depth;
    };
    const long liveBefore = pelto::testing::liveCounts()[pelto::testing::HandleType::status_client];

    pelto_status_client_t* const fresh = toHandle(implementation);
    implementation->whenDestroyed = nullptr;
    EXPECT_EQ(deepest, 1) << "stubDestroyed ran inside itself";
    EXPECT_THAT(converted, ElementsAre(fresh));
    EXPECT_EQ(referenceCount(fresh), 1);
    EXPECT_EQ(pelto::testing::liveCounts()[pelto::testing::HandleType::status_client], liveBefore + 1)
        << "one new flat object";
    EXPECT_THAT(implementation->events(), ElementsAre(created(dyingId), "destroyed", created(instanceId(fresh))));

    pelto_status_client__remove_ref(fresh);
    EXPECT_EQ(pelto::testing::runDeferredDestroys(), 2u);
    EXPECT_EQ(implementation->events().size(), 4u);
    EXPECT_EQ(implementation.use_count(), 1);
}

// A stubDestroyed that throws while its dying flat object is replaced fails the
// conversion. The dying object has been heard gone, so its destroy callback
// tells nothing again, and the new one goes unannounced.
TEST_F(BridgeDying, StubDestroyedThatThrowsDuringAReplacementIsHeardOnce) {
    const auto implementation = std::make_shared<HookedStatusClient>();
    pelto_status_client_t* const dying = toHandle(implementation);
    const pelto__instance_id_t dyingId = instanceId(dying);
    pelto_status_client__remove_ref(dying);
    bool fail = true;
    implementation->whenDestroyed = [&fail] {
        if (std::exchange(fail, false)) throw std::runtime_error("stubDestroyed failed");
    };

    EXPECT_THROW(toHandle(implementation), std::runtime_error);
    EXPECT_EQ(pelto::testing::runDeferredDestroys(), 2u) << "the dying flat object and the new one";
    EXPECT_THAT(implementation->events(), ElementsAre(created(dyingId), "destroyed"));
    EXPECT_EQ(implementation.use_count(), 1) << "the registry let the implementation go";

    pelto_status_client_t* const fresh = toHandle(implementation);
    const pelto__instance_id_t freshId = instanceId(fresh);
    pelto_status_client__remove_ref(fresh);
    EXPECT_EQ(pelto::testing::runDeferredDestroys(), 1u);
    EXPECT_THAT(implementation->events(), ElementsAre(created(dyingId), "destroyed", created(freshId), "destroyed"));
}

// A flat layer's __data may fail inside the destroy callback, and the release
// that ran it passes the failure on: the holder, the entry and the
// notification are dealt with all the same, for the flat object that the entry
// names and for one that a newer flat object replaced.
TEST_F(BridgeDying, DestroyCallbackWhoseDataCallFailsFreesTheHolderAllTheSame) {
    const auto implementation = std::make_shared<NotifiedStatusClient>();
    pelto::testing::setDeferredDestroy(false);
    pelto_status_client_t* const live = toHandle(implementation);
    const pelto__instance_id_t liveId = instanceId(live);
    pelto::testing::failNextCall("pelto_status_client__data");
    EXPECT_THROW(pelto_status_client__remove_ref(live), std::bad_alloc);
    pelto::testing::clearFailures();
    EXPECT_THAT(implementation->events(), ElementsAre(created(liveId), "destroyed"));
    EXPECT_EQ(implementation.use_count(), 1) << "holder and entry gone";

    pelto::testing::setDeferredDestroy(true);
    pelto_status_client_t* const dying = toHandle(implementation);
    pelto_status_client__remove_ref(dying);
    pelto_status_client_t* const fresh = toHandle(implementation);
    pelto::testing::failNextCall("pelto_status_client__data");
    EXPECT_THROW(pelto::testing::runDeferredDestroys(), std::bad_alloc);
    pelto::testing::clearFailures();
    EXPECT_EQ(pelto::testing::pendingDestroys(), 0u);
    EXPECT_EQ(implementation.use_count(), 3) << "the replaced flat object's holder is gone";
    EXPECT_EQ(toObject(fresh), implementation);
    EXPECT_EQ(implementation->events().size(), 5u) << "no notification for the replaced object";

    pelto_status_client__remove_ref(fresh);
    EXPECT_EQ(pelto::testing::runDeferredDestroys(), 1u);
    EXPECT_EQ(implementation->events().back(), "destroyed");
    EXPECT_EQ(implementation.use_count(), 1);
}

// A proxy whose last pointer is gone but whose destructor is held up at the
// proxy lock (the test holds it): a conversion of its handle in that window makes
// a new proxy in the same entry, and the old destructor leaves that entry alone.
TEST(BridgeDyingProxy, NewProxyTakesOverTheEntryOfAnExpiredOne) {
    const ForeignStatusClient foreign;
    auto old = toObject(foreign.handle());
    const std::weak_ptr<IStatusClient> watch = old;
    std::shared_ptr<IStatusClient> taken;
    std::thread dropper;
    {
        const IStatusClient& proxy = *old;
        const vrel::lang::Synchronize proxyLock(typeid(proxy), vrel::lang::IObject::getNoCaller());
        dropper = std::thread([&old] { old.reset(); });
        while (!watch.expired()) std::this_thread::yield();

        taken = toObject(foreign.handle());
        ASSERT_NE(taken, nullptr);
        EXPECT_EQ(referenceCount(foreign.handle()), 3) << "old proxy's reference not yet given back";
    }
    dropper.join();
    EXPECT_EQ(referenceCount(foreign.handle()), 2);
    EXPECT_EQ(toObject(foreign.handle()), taken) << "the old destructor left the entry";

    taken->connected();
    EXPECT_EQ(foreign.connectedCalls(), 1);
}

TEST(BridgeConcurrency, ThreadsConvertingOneForeignHandleShareOneProxy) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; ++round) {
        const ForeignStatusClient foreign;
        std::vector<std::shared_ptr<IStatusClient>> results(kThreads);
        pelto_test::StartLine start(kThreads);
        std::vector<std::thread> threads;
        threads.reserve(results.size());
        for (auto& result : results) {
            threads.emplace_back([&] {
                start.arriveAndWait();
                result = toObject(foreign.handle());
            });
        }
        for (auto& thread : threads) thread.join();
        for (const auto& result : results) ASSERT_EQ(result, results.front());
        EXPECT_EQ(referenceCount(foreign.handle()), 2);
    }
}

TEST(BridgeConcurrency, ThreadsConvertingOneImplementationShareOneFlatObject) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; ++round) {
        const auto implementation = std::make_shared<NotifiedStatusClient>();
        std::vector<pelto_status_client_t*> handles(kThreads);
        pelto_test::StartLine start(kThreads);
        std::vector<std::thread> threads;
        threads.reserve(handles.size());
        for (auto& handle : handles) {
            threads.emplace_back([&] {
                start.arriveAndWait();
                handle = toHandle(implementation);
            });
        }
        for (auto& thread : threads) thread.join();
        for (auto* handle : handles) ASSERT_EQ(handle, handles.front());
        EXPECT_EQ(referenceCount(handles.front()), kThreads);
        EXPECT_THAT(implementation->events(), ElementsAre(created(instanceId(handles.front()))));
        for (auto* handle : handles) pelto_status_client__remove_ref(handle);
    }
}

// Converts a fresh implementation on another thread: that blocks for good if
// the calling thread holds the status-client stub lock.
bool convertOnAnotherThread() {
    bool converted = false;
    std::thread([&converted] {
        pelto_status_client_t* const handle = toHandle(std::make_shared<PlainStatusClient>());
        converted = handle != nullptr;
        pelto_status_client__remove_ref(handle);
    }).join();
    return converted;
}

TEST(BridgeReentrance, ImplementationDestructorRunsOutsideTheLock) {
    class ConvertsWhenDestroyed : public PlainStatusClient {
    public:
        explicit ConvertsWhenDestroyed(bool& converted) : converted_(converted) {}
        ~ConvertsWhenDestroyed() override { converted_ = convertOnAnotherThread(); }

    private:
        bool& converted_;
    };
    bool converted = false;
    pelto_status_client_t* const handle = toHandle(std::make_shared<ConvertsWhenDestroyed>(converted));
    pelto_status_client__remove_ref(handle);
    EXPECT_TRUE(converted);
}

TEST(BridgeReentrance, StubCreatedMayConvertAnotherImplementation) {
    class ConvertsWhenCreated : public PlainStatusClient, public pelto_test::StubEvents {
    public:
        void stubCreated(pelto__instance_id_t id) override {
            StubEvents::stubCreated(id);
            pelto_status_client_t* const other = toHandle(std::make_shared<PlainStatusClient>());
            otherConverted = other != nullptr;
            pelto_status_client__remove_ref(other);
        }
        bool otherConverted = false;
    };
    const auto implementation = std::make_shared<ConvertsWhenCreated>();
    pelto_status_client_t* const handle = toHandle(implementation);
    EXPECT_TRUE(implementation->otherConverted);
    pelto_status_client__remove_ref(handle);
}

TEST(BridgeReentrance, ProxyGivesBackItsReferenceOutsideTheLock) {
    // The foreign object's destroy runs inside the proxy's final __remove_ref and
    // converts another foreign handle on another thread.
    static bool converted;
    converted = false;
    const pelto_status_client_callbacks_t none{};
    pelto_status_client_t* const handle =
        pelto_status_client__construct(none, nullptr, pelto_test::kForeignTag, [](pelto_status_client_t*) {
            std::thread([] {
                const ForeignStatusClient other;
                converted = toObject(other.handle()) != nullptr;
            }).join();
        });
    auto proxy = toObject(handle);
    pelto_status_client__remove_ref(handle);
    proxy.reset();
    EXPECT_TRUE(converted);
}

// ---- lock order --------------------------------------------------------------------

class PlainBitmap : public IBitmap {
public:
    void writeChunk(int, int, int, std::shared_ptr<IWriteChunkMonitor>) override {}
    void close() override {}
    void prepareForTransfer(const TransferInfo&) override {}
    void abort() override {}
};

// An implementation of Base whose stubCreated runs `whenCreated`.
template <class Base>
class ActsWhenCreated : public Base, public IStubNotify {
public:
    explicit ActsWhenCreated(std::function<void()> whenCreated) : whenCreated_(std::move(whenCreated)) {}
    void stubCreated(pelto__instance_id_t) override { whenCreated_(); }
    void stubDestroyed() override {}

private:
    std::function<void()> whenCreated_;
};

// Converts a new implementation whose stubCreated runs `whenCreated`, and gives
// its flat object back.
void publishStatusClient(std::function<void()> whenCreated) {
    pelto_status_client__remove_ref(
        toHandle(std::make_shared<ActsWhenCreated<PlainStatusClient>>(std::move(whenCreated))));
}
void publishBitmap(std::function<void()> whenCreated) {
    const auto bitmap = std::make_shared<ActsWhenCreated<PlainBitmap>>(std::move(whenCreated));
    pelto_bitmap__remove_ref(ConvertBitmapPtr_TO_pelto_bitmap_h(bitmap));
}

// What IStubNotify allows: a notification converts foreign handles of other
// interfaces (the proxy locks are leaves) while notifications of those
// interfaces do the same towards it, on other threads at once.
TEST(BridgeLockOrder, NotificationsMayConvertForeignHandlesOfEachOthersInterfaces) {
    for (int round = 0; round < 20; ++round) {
        const ForeignStatusClient foreignStatusClient;
        pelto_bitmap_t* const foreignBitmap = pelto_bitmap__construct({}, nullptr, pelto_test::kForeignTag, nullptr);
        pelto_test::StartLine start(2);
        std::thread statusClients([&] {
            start.arriveAndWait();
            publishStatusClient(
                [foreignBitmap] { EXPECT_NE(Convertpelto_bitmap_h_TO_BitmapPtr(foreignBitmap), nullptr); });
        });
        std::thread bitmaps([&] {
            start.arriveAndWait();
            publishBitmap([&foreignStatusClient] { EXPECT_NE(toObject(foreignStatusClient.handle()), nullptr); });
        });
        statusClients.join();
        bitmaps.join();
        pelto_bitmap__remove_ref(foreignBitmap);
    }
}

// What IStubNotify rules out: a status client's notification converting a
// bitmap while a bitmap's notification converts a status client takes the two
// stub locks in both orders, and deadlocks when the two run at once. Run one
// after the other in a child process, ThreadSanitizer reports the inversion.
TEST(BridgeLockOrder, ThreadSanitizerReportsNotificationsThatConvertEachOthersImplementations) {
    if (!pelto_test::kThreadSanitizer) GTEST_SKIP() << "only the ThreadSanitizer build sees lock orders";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::thread([] { publishStatusClient([] { publishBitmap([] {}); }); }).join();
            std::thread([] { publishBitmap([] { publishStatusClient([] {}); }); }).join();
            std::exit(0);
        },
        [](int) { return true; }, "lock-order-inversion");
}

}  // namespace
