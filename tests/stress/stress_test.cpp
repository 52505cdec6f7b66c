// Many threads at once convert, copy and drop implementations and foreign
// handles of five interfaces, and call through them, while the flat layer runs
// destroy callbacks immediately in some phases and from a queue, on a thread of
// its own, in others. Identity and reference-counting promises are checked as
// the threads go and once they have stopped.
//
// PELTO_STRESS_SECONDS sets how long the threads run (default 2) for soak runs.
#include <gtest/gtest.h>
#include <pelto/testing.h>
#include <vrel/iface/pelto/bitmap.h>
#include <vrel/iface/pelto/session.h>
#include <vrel/iface/pelto/status_client.h>
#include <vrel/iface/pelto/stub_notify.h>
#include <vrel/iface/pelto/transfer_client.h>
#include <vrel/iface/pelto/write_chunk_monitor.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "support/interfaces.h"

namespace {

using namespace vrel::iface::pelto;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 8;
constexpr int kSlots = 6;          // implementations and foreign handles per interface
constexpr std::size_t kHeld = 12;  // what one worker keeps for a while, per interface

double stressSeconds() {
    const char* text = std::getenv("PELTO_STRESS_SECONDS");
    if (text == nullptr || *text == '\0') return 2.0;
    const double seconds = std::strtod(text, nullptr);
    return seconds > 0 ? seconds : 2.0;
}

// Broken promises, as messages; the first few are kept for the report.
class Violations {
public:
    void add(const std::string& message) {
        count_.fetch_add(1, std::memory_order_relaxed);
        const std::lock_guard<std::mutex> guard(mutex_);
        if (messages_.size() < 20) messages_.push_back(message);
    }
    long count() const { return count_.load(std::memory_order_relaxed); }
    std::string text() const {
        const std::lock_guard<std::mutex> guard(mutex_);
        std::string all;
        for (const std::string& message : messages_) all += message + "\n";
        return all;
    }

private:
    std::atomic<long> count_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

Violations violations;
std::atomic<long> liveImplementations{0};

// What happened to the flat objects of one implementation. The bridge calls the
// notifications under the interface's stub lock, so they never overlap; other
// threads read `current` while they hold a reference on the flat object.
class Recorder : public IStubNotify {
public:
    Recorder() { liveImplementations.fetch_add(1, std::memory_order_relaxed); }
    ~Recorder() override {
        // An implementation outlives every flat object built for it.
        if (current_.load() != 0 || created_.load() != destroyed_.load()) {
            violations.add("implementation destroyed with a flat object still announced");
        }
        liveImplementations.fetch_sub(1, std::memory_order_relaxed);
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void stubCreated(pelto__instance_id_t id) override {
        if (id <= 0) violations.add("stubCreated with instance id " + std::to_string(id));
        if (current_.exchange(id) != 0) violations.add("stubCreated twice without stubDestroyed");
        created_.fetch_add(1);
    }
    void stubDestroyed() override {
        if (current_.exchange(0) == 0) violations.add("stubDestroyed without stubCreated");
        destroyed_.fetch_add(1);
    }

    // The instance id of the flat object last announced and not yet gone; 0 for none.
    pelto__instance_id_t current() const { return current_.load(); }

private:
    std::atomic<pelto__instance_id_t> current_{0};
    std::atomic<long> created_{0};
    std::atomic<long> destroyed_{0};
};

// The client that the calling thread passes to ISession::subscribe, so that the
// session implementation can check what the bridge delivers.
thread_local const ITransferClient* expectedClient = nullptr;
thread_local bool clientChecked = false;

class StatusClientImpl : public IStatusClient, public Recorder {
public:
    void connected() override {}
    void disconnected() override {}
};
class WriteChunkMonitorImpl : public IWriteChunkMonitor, public Recorder {
public:
    void writeChunkHandled(bool, int) override {}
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
    void bitmapPrepared(std::shared_ptr<IBitmap>) override {}
    void transferCompleted(std::shared_ptr<IBitmap>, TransferResult) override {}
};
class SessionImpl : public ISession, public Recorder {
public:
    std::shared_ptr<IBitmap> createBitmap(const BitmapInfo&) override { return nullptr; }
    void subscribe(std::shared_ptr<ITransferClient> client) override {
        if (client.get() != expectedClient) violations.add("subscribe delivered another client object");
        clientChecked = true;
    }
    void unsubscribe() override {}
    void close() override {}
};

// One interface's conversions and flat functions, its implementation here, and
// a call of each side.
struct StatusClientKind : pelto_test::StatusClientKind {
    using Impl = StatusClientImpl;
    static void callFlat(Handle* h) { pelto_status_client_connected(h); }
    static void callObject(Interface& o) { o.disconnected(); }
};
struct WriteChunkMonitorKind : pelto_test::WriteChunkMonitorKind {
    using Impl = WriteChunkMonitorImpl;
    static void callFlat(Handle* h) { pelto_write_chunk_monitor_write_chunk_handled(h, 1, 2); }
    static void callObject(Interface& o) { o.writeChunkHandled(false, 3); }
};
struct BitmapKind : pelto_test::BitmapKind {
    using Impl = BitmapImpl;
    static void callFlat(Handle* h) { pelto_bitmap_close(h); }
    static void callObject(Interface& o) { o.abort(); }
};
struct TransferClientKind : pelto_test::TransferClientKind {
    using Impl = TransferClientImpl;
    static void callFlat(Handle* h) { pelto_transfer_client_chunk_write_completed(h, 4); }
    static void callObject(Interface& o) { o.chunkWriteCompleted(5); }
};
struct SessionKind : pelto_test::SessionKind {
    using Impl = SessionImpl;
    static void callFlat(Handle* h) { pelto_session_unsubscribe(h); }
    static void callObject(Interface& o) { o.close(); }
};

// Operation counters of one worker, summed at the end.
struct Counts {
    long implConversions = 0;
    long foreignConversions = 0;
    long replacements = 0;
    long calls = 0;
    long heldChecks = 0;
    long handOffs = 0;
    long crossChecks = 0;

    Counts& operator+=(const Counts& o) {
        implConversions += o.implConversions;
        foreignConversions += o.foreignConversions;
        replacements += o.replacements;
        calls += o.calls;
        heldChecks += o.heldChecks;
        handOffs += o.handOffs;
        crossChecks += o.crossChecks;
        return *this;
    }
    long total() const {
        return implConversions + foreignConversions + replacements + calls + heldChecks + handOffs + crossChecks;
    }
};

struct Random {
    std::uint64_t state;
    unsigned next(unsigned bound) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<unsigned>(state % bound);
    }
};

// The shared pools of one interface and what each worker holds of it.
template <class K>
class Lane {
public:
    using Handle = typename K::Handle;
    using Interface = typename K::Interface;
    using Impl = typename K::Impl;

    // A reference on the flat object of an implementation, kept for a while.
    struct HeldHandle {
        std::shared_ptr<Impl> impl;
        Handle* handle;
        pelto__instance_id_t id;
    };
    // A proxy kept for a while, with its handle (on which the proxy holds a reference).
    struct HeldProxy {
        std::shared_ptr<Interface> proxy;
        Handle* handle;
    };

    Lane() : workers_(kWorkers) {
        for (auto& slot : implSlots_) slot.impl = std::make_shared<Impl>();
        for (auto& slot : foreignSlots_) slot.handle = K::foreign();
    }
    ~Lane() { clear(); }
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    void step(int worker, Random& random, Counts& counts) {
        Worker& mine = workers_[static_cast<std::size_t>(worker)];
        switch (random.next(10)) {
            case 0:
            case 1:
            case 2: convertImplementation(mine, random, counts); break;
            case 3:
            case 4: convertForeign(mine, random, counts); break;
            case 5: replace(random, counts); break;
            case 6: call(mine, random, counts); break;
            case 7: checkHeld(mine, random, counts); break;
            case 8: handOff(mine, random, counts); break;
            default: dropOldest(mine, random); break;
        }
    }

    // Gives back everything held and in the pools.
    void clear() {
        for (Worker& worker : workers_) {
            for (const HeldHandle& held : worker.handles) K::removeRef(held.handle);
            worker.handles.clear();
            worker.proxies.clear();
        }
        {
            const std::lock_guard<std::mutex> guard(exchangeMutex_);
            for (const HeldHandle& held : exchangedHandles_) K::removeRef(held.handle);
            exchangedHandles_.clear();
            exchangedProxies_.clear();
        }
        for (auto& slot : implSlots_) slot.impl.reset();
        for (auto& slot : foreignSlots_) {
            K::removeRef(slot.handle);
            slot.handle = nullptr;
        }
    }

    // A reference on the flat object of some implementation (for cross checks).
    HeldHandle borrowImplementationHandle(Random& random) {
        const std::shared_ptr<Impl> impl = implementationOf(random);
        Handle* const handle = K::toHandle(impl);
        return {impl, handle, K::instanceId(handle)};
    }

private:
    struct ImplSlot {
        std::mutex mutex;
        std::shared_ptr<Impl> impl;
    };
    struct ForeignSlot {
        std::mutex mutex;
        Handle* handle = nullptr;  // the slot owns one reference
    };
    struct Worker {
        std::vector<HeldHandle> handles;
        std::vector<HeldProxy> proxies;
    };

    static void report(const char* what) { violations.add(std::string(K::name) + ": " + what); }

    std::shared_ptr<Impl> implementationOf(Random& random) {
        ImplSlot& slot = implSlots_[random.next(kSlots)];
        const std::lock_guard<std::mutex> guard(slot.mutex);
        return slot.impl;
    }

    // A new reference on the handle of some foreign slot.
    Handle* foreignOf(Random& random) {
        ForeignSlot& slot = foreignSlots_[random.next(kSlots)];
        const std::lock_guard<std::mutex> guard(slot.mutex);
        K::addRef(slot.handle);
        return slot.handle;
    }

    // While a reference on a flat object is held, its implementation converts to
    // that very handle, the handle converts back to the implementation, and the
    // last announced instance is that object.
    void checkFlatObject(const HeldHandle& held) {
        Handle* const again = K::toHandle(held.impl);
        if (again != held.handle) report("implementation converted to another handle while its flat object lived");
        K::removeRef(again);
        if (K::toObject(held.handle) != held.impl) report("local handle did not convert to its implementation");
        if (held.impl->current() != held.id) report("announced instance is not the live flat object");
    }

    void convertImplementation(Worker& mine, Random& random, Counts& counts) {
        const std::shared_ptr<Impl> impl = implementationOf(random);
        Handle* const handle = K::toHandle(impl);
        if (handle == nullptr) return report("an implementation converted to null");
        HeldHandle held{impl, handle, K::instanceId(handle)};
        checkFlatObject(held);
        ++counts.implConversions;
        if (random.next(3) == 0) {
            keep(mine.handles, std::move(held), random);
        } else {
            K::removeRef(handle);
        }
    }

    // While a proxy lives, its handle converts to it, and it converts to its handle.
    void checkProxy(const HeldProxy& held) {
        if (K::toObject(held.handle) != held.proxy) report("handle converted to another proxy while its proxy lived");
        Handle* const back = K::toHandle(held.proxy);
        if (back != held.handle) report("proxy converted to another handle");
        K::removeRef(back);
    }

    void convertForeign(Worker& mine, Random& random, Counts& counts) {
        Handle* const handle = foreignOf(random);
        HeldProxy held{K::toObject(handle), handle};
        if (held.proxy == nullptr) {
            report("a foreign handle converted to an empty pointer");
        } else {
            checkProxy(held);
            ++counts.foreignConversions;
            if (random.next(3) == 0) keep(mine.proxies, std::move(held), random);
        }
        K::removeRef(handle);  // a kept proxy holds its own reference
    }

    void replace(Random& random, Counts& counts) {
        if (random.next(2) == 0) {
            auto fresh = std::make_shared<Impl>();
            ImplSlot& slot = implSlots_[random.next(kSlots)];
            const std::lock_guard<std::mutex> guard(slot.mutex);
            std::swap(slot.impl, fresh);  // the old one goes after the lock, maybe with its flat object
        } else {
            Handle* fresh = K::foreign();
            ForeignSlot& slot = foreignSlots_[random.next(kSlots)];
            {
                const std::lock_guard<std::mutex> guard(slot.mutex);
                std::swap(slot.handle, fresh);
            }
            K::removeRef(fresh);  // proxies may keep the old one alive
        }
        ++counts.replacements;
    }

    void call(Worker& mine, Random& random, Counts& counts) {
        if (!mine.handles.empty() && random.next(2) == 0) {
            K::callFlat(mine.handles[random.next(static_cast<unsigned>(mine.handles.size()))].handle);
        } else if (!mine.proxies.empty()) {
            K::callObject(*mine.proxies[random.next(static_cast<unsigned>(mine.proxies.size()))].proxy);
        } else {
            return;
        }
        ++counts.calls;
    }

    void checkHeld(Worker& mine, Random& random, Counts& counts) {
        if (!mine.handles.empty())
            checkFlatObject(mine.handles[random.next(static_cast<unsigned>(mine.handles.size()))]);
        if (!mine.proxies.empty()) checkProxy(mine.proxies[random.next(static_cast<unsigned>(mine.proxies.size()))]);
        ++counts.heldChecks;
    }

    // Passes one held item to the exchange, or drops one that another worker put
    // there: references and proxies end on other threads than the ones that made them.
    void handOff(Worker& mine, Random& random, Counts& counts) {
        std::vector<HeldHandle> dropHandles;
        std::vector<HeldProxy> dropProxies;
        {
            const std::lock_guard<std::mutex> guard(exchangeMutex_);
            if (random.next(2) == 0 && !mine.handles.empty()) {
                exchangedHandles_.push_back(std::move(mine.handles.back()));
                mine.handles.pop_back();
            } else if (random.next(2) == 0 && !mine.proxies.empty()) {
                exchangedProxies_.push_back(std::move(mine.proxies.back()));
                mine.proxies.pop_back();
            }
            if (exchangedHandles_.size() > kHeld) std::swap(dropHandles, exchangedHandles_);
            if (exchangedProxies_.size() > kHeld) std::swap(dropProxies, exchangedProxies_);
        }
        for (const HeldHandle& held : dropHandles) K::removeRef(held.handle);
        ++counts.handOffs;
    }

    void dropOldest(Worker& mine, Random& random) {
        if (!mine.handles.empty() && random.next(2) == 0) {
            K::removeRef(mine.handles.front().handle);
            mine.handles.erase(mine.handles.begin());
        } else if (!mine.proxies.empty()) {
            mine.proxies.erase(mine.proxies.begin());
        }
    }

    void keep(std::vector<HeldHandle>& list, HeldHandle held, Random&) {
        if (list.size() >= kHeld) {
            K::removeRef(list.front().handle);
            list.erase(list.begin());
        }
        list.push_back(std::move(held));
    }
    void keep(std::vector<HeldProxy>& list, HeldProxy held, Random&) {
        if (list.size() >= kHeld) list.erase(list.begin());
        list.push_back(std::move(held));
    }

    std::array<ImplSlot, kSlots> implSlots_;
    std::array<ForeignSlot, kSlots> foreignSlots_;
    std::vector<Worker> workers_;  // each touched only by its own worker, and by clear() after join
    std::mutex exchangeMutex_;
    std::vector<HeldHandle> exchangedHandles_;
    std::vector<HeldProxy> exchangedProxies_;
};

struct Lanes {
    Lane<StatusClientKind> statusClients;
    Lane<WriteChunkMonitorKind> monitors;
    Lane<BitmapKind> bitmaps;
    Lane<TransferClientKind> transferClients;
    Lane<SessionKind> sessions;

    // A flat subscribe call, session stub to transfer-client stub: inside the
    // callback the client handle must convert to the client's implementation.
    void crossCall(Random& random, Counts& counts) {
        auto session = sessions.borrowImplementationHandle(random);
        auto client = transferClients.borrowImplementationHandle(random);
        expectedClient = client.impl.get();
        clientChecked = false;
        pelto_session_subscribe(session.handle, client.handle);
        if (!clientChecked) violations.add("session: subscribe did not reach the implementation");
        expectedClient = nullptr;
        pelto_transfer_client__remove_ref(client.handle);
        pelto_session__remove_ref(session.handle);
        ++counts.crossChecks;
    }

    void step(int worker, Random& random, Counts& counts) {
        switch (random.next(11)) {
            case 0:
            case 1: statusClients.step(worker, random, counts); break;
            case 2:
            case 3: monitors.step(worker, random, counts); break;
            case 4:
            case 5: bitmaps.step(worker, random, counts); break;
            case 6:
            case 7: transferClients.step(worker, random, counts); break;
            case 8:
            case 9: sessions.step(worker, random, counts); break;
            default: crossCall(random, counts); break;
        }
    }

    void clear() {
        statusClients.clear();
        monitors.clear();
        bitmaps.clear();
        transferClients.clear();
        sessions.clear();
    }
};

TEST(Stress, ThreadsConvertAndDropAcrossImmediateAndDeferredDestroys) {
    const pelto::testing::LiveCounts before = pelto::testing::liveCounts();
    const auto duration = std::chrono::duration<double>(stressSeconds());

    auto lanes = std::make_unique<Lanes>();
    std::atomic<bool> stop{false};
    std::atomic<long> deferredRan{0};
    std::vector<Counts> counts(kWorkers);
    pelto::testing::setDeferredDestroy(false);

    // Runs queued destroy callbacks whenever there are some.
    std::thread destroyer([&] {
        while (!stop.load()) {
            const std::size_t ran = pelto::testing::runDeferredDestroys();
            deferredRan.fetch_add(static_cast<long>(ran), std::memory_order_relaxed);
            if (ran == 0) std::this_thread::yield();
        }
    });
    std::vector<std::thread> workers;
    workers.reserve(kWorkers);
    for (int worker = 0; worker < kWorkers; ++worker) {
        workers.emplace_back([&, worker] {
            Random random{std::uint64_t{0x9E3779B97F4A7C15} * static_cast<std::uint64_t>(worker + 1)};
            while (!stop.load(std::memory_order_relaxed)) {
                for (int i = 0; i < 64; ++i) lanes->step(worker, random, counts[static_cast<std::size_t>(worker)]);
            }
        });
    }

    // Phases of immediate and deferred destroys, switched while the workers run.
    int phases = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < duration) {
        pelto::testing::setDeferredDestroy(phases % 2 == 1);
        ++phases;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pelto::testing::setDeferredDestroy(false);
    stop.store(true);
    for (auto& thread : workers) thread.join();
    destroyer.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    lanes->clear();
    deferredRan += static_cast<long>(pelto::testing::runDeferredDestroys());
    lanes.reset();

    Counts total;
    for (const Counts& c : counts) total += c;
    std::ostringstream figures;
    figures << "stress: " << kWorkers << " workers + 1 destroyer thread, " << seconds << " s, " << phases
            << " phases (half deferred), " << total.total() << " operations: " << total.implConversions
            << " implementation conversions, " << total.foreignConversions << " foreign conversions, "
            << total.replacements << " replacements, " << total.calls << " calls, " << total.heldChecks
            << " checks of held items, " << total.handOffs << " hand-offs, " << total.crossChecks
            << " cross-interface calls; " << deferredRan.load() << " deferred destroys run";
    std::cout << figures.str() << std::endl;
    testing::Test::RecordProperty("figures", figures.str());

    EXPECT_EQ(violations.count(), 0) << violations.text();
    EXPECT_EQ(liveImplementations.load(), 0) << "implementations outlived every reference";
    EXPECT_EQ(pelto::testing::pendingDestroys(), 0u);
    EXPECT_EQ(pelto::testing::liveCounts(), before) << "flat objects outlived every reference";
    EXPECT_GT(total.implConversions, 0);
    EXPECT_GT(deferredRan.load(), 0) << "no destroy callback ran from the queue";
}

}  // namespace
