// 4. Conversions between objects and handles that already exist, at 10, 10,000
//    and 1,000,000 live objects of ITransferClient, hot (one object again and
//    again) and cold (every object, in a fixed random order):
//     - local handle to its implementation and proxy to its handle, which take
//       no lock; beside each, the flat work a hand-written bridge does;
//     - implementation to its live handle and foreign handle to its live proxy,
//       which take the registry lock; beside each, the floors measured here: a
//       bare std::mutex lock/unlock, std::map::find on a map of the same keys
//       in the same order, and an atomic increment with its decrement on a
//       counter of the object's own (the reference handed out and given back).
// 5. Local handle to implementation from 1, 2, 4 and 8 threads, each on its own
//    object (CPU time per conversion).
#include <benchmark/benchmark.h>
#include <pelto/common.h>
#include <vrel/iface/pelto/transfer_client.h>
#include <vrel/lang/Synchronize.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "allocation_counter.h"
#include "objects.h"
#include "registry.h"

namespace pelto_bench {
namespace {

using namespace vrel::iface::pelto;

const pelto_transfer_client_callbacks_t kNoCallbacks{};

// A counter on a cache line of its own, allocated beside each object as the
// floor's stand-in for the object's reference count.
struct alignas(64) Counter {
    std::atomic<long> value{0};
};

// n implementations, each with its live flat object (one reference held here),
// and n foreign handles, each with its live proxy; the floors' map keys and
// counters are allocated in step with them, so their memory is laid out alike.
struct Population {
    explicit Population(std::size_t n) : size(n) {
        implementations.reserve(n);
        stubs.reserve(n);
        foreign.reserve(n);
        proxies.reserve(n);
        implementationKeys.reserve(n);
        counters.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            implementations.push_back(makeClient());
            stubs.push_back(ConvertTransferClientPtr_TO_pelto_transfer_client_h(implementations.back()));
            implementationKeys.push_back(implementations.back().get());
            stubKeys.emplace(implementationKeys.back(), stubs.back());
            counters.push_back(std::make_unique<Counter>());
            foreign.push_back(pelto_transfer_client__construct(kNoCallbacks, nullptr, kForeignTag, nullptr));
            proxies.push_back(Convertpelto_transfer_client_h_TO_TransferClientPtr(foreign.back()));
            proxyKeys.emplace(foreign.back(), proxies.back().get());
        }
        cold.resize(n);
        std::iota(cold.begin(), cold.end(), 0u);
        std::shuffle(cold.begin(), cold.end(), std::mt19937(20241222));
        hot.assign(1, static_cast<std::uint32_t>(n / 2));
    }

    ~Population() {
        proxies.clear();
        for (pelto_transfer_client_t* handle : foreign) pelto_transfer_client__remove_ref(handle);
        for (pelto_transfer_client_t* handle : stubs) pelto_transfer_client__remove_ref(handle);
    }

    Population(const Population&) = delete;
    Population& operator=(const Population&) = delete;

    const std::vector<std::uint32_t>& order(bool isCold) const { return isCold ? cold : hot; }

    std::size_t size;
    std::vector<std::shared_ptr<ITransferClient>> implementations;
    std::vector<pelto_transfer_client_t*> stubs;
    std::vector<pelto_transfer_client_t*> foreign;
    std::vector<std::shared_ptr<ITransferClient>> proxies;
    std::vector<const void*> implementationKeys;
    std::map<const void*, const void*> stubKeys;   // the stub registry's keys
    std::map<const void*, const void*> proxyKeys;  // the proxy registry's keys
    std::vector<std::unique_ptr<Counter>> counters;
    std::vector<std::uint32_t> cold;
    std::vector<std::uint32_t> hot;
};

std::unique_ptr<Population>& populationSlot() {
    static std::unique_ptr<Population> instance;
    return instance;
}

// One population at a time, so that the registries hold n objects and no more:
// each size is a group of its own, run after the one before.
Population& population(std::size_t n) {
    auto& slot = populationSlot();
    if (!slot || slot->size != n) {
        if (!slot) atTeardown([] { populationSlot().reset(); });
        slot.reset();
        slot = std::make_unique<Population>(n);
    }
    return *slot;
}

// Walks the order, wrapping around.
class Cursor {
public:
    explicit Cursor(const std::vector<std::uint32_t>& order) : order_(order.data()), size_(order.size()) {}
    std::uint32_t next() {
        const std::uint32_t index = order_[position_];
        if (++position_ == size_) position_ = 0;
        return index;
    }

private:
    const std::uint32_t* order_;
    std::size_t size_;
    std::size_t position_ = 0;
};

// ---- lock-free conversions and their floors --------------------------------------

void localHandleToImplementation(benchmark::State& state, std::size_t n, bool isCold) {
    const Population& p = population(n);
    Cursor cursor(p.order(isCold));
    const AllocationScope allocations(state);
    for (auto _ : state) {
        const auto implementation = Convertpelto_transfer_client_h_TO_TransferClientPtr(p.stubs[cursor.next()]);
        benchmark::DoNotOptimize(implementation.get());
    }
}

// What a hand-written bridge does instead: read the data pointer, and count a
// reference on the implementation (the shared_ptr the conversion hands out).
void floorDataAndReference(benchmark::State& state, std::size_t n, bool isCold) {
    const Population& p = population(n);
    Cursor cursor(p.order(isCold));
    for (auto _ : state) {
        const std::uint32_t i = cursor.next();
        benchmark::DoNotOptimize(pelto_transfer_client__data(p.stubs[i]));
        p.counters[i]->value.fetch_add(1, std::memory_order_relaxed);
        p.counters[i]->value.fetch_sub(1, std::memory_order_acq_rel);
    }
}

// Includes giving back the reference the conversion hands out.
void proxyToHandle(benchmark::State& state, std::size_t n, bool isCold) {
    const Population& p = population(n);
    Cursor cursor(p.order(isCold));
    const AllocationScope allocations(state);
    for (auto _ : state) {
        pelto_transfer_client_t* const handle =
            ConvertTransferClientPtr_TO_pelto_transfer_client_h(p.proxies[cursor.next()]);
        pelto_transfer_client__remove_ref(handle);
    }
}

// The flat reference a proxy-to-handle conversion hands out and the caller gives back.
void floorFlatReference(benchmark::State& state, std::size_t n, bool isCold) {
    const Population& p = population(n);
    Cursor cursor(p.order(isCold));
    for (auto _ : state) {
        pelto_transfer_client_t* const handle = p.foreign[cursor.next()];
        pelto_transfer_client__add_ref(handle);
        pelto_transfer_client__remove_ref(handle);
    }
}

// ---- registry conversions and their floors -----------------------------------------

// Includes giving back the reference the conversion hands out.
void implementationToHandle(benchmark::State& state, std::size_t n, bool isCold) {
    const Population& p = population(n);
    Cursor cursor(p.order(isCold));
    const AllocationScope allocations(state);
    for (auto _ : state) {
        pelto_transfer_client_t* const handle =
            ConvertTransferClientPtr_TO_pelto_transfer_client_h(p.implementations[cursor.next()]);
        pelto_transfer_client__remove_ref(handle);
    }
}

// Includes dropping the proxy pointer the conversion hands out.
void foreignHandleToProxy(benchmark::State& state, std::size_t n, bool isCold) {
    const Population& p = population(n);
    Cursor cursor(p.order(isCold));
    const AllocationScope allocations(state);
    for (auto _ : state) {
        const auto proxy = Convertpelto_transfer_client_h_TO_TransferClientPtr(p.foreign[cursor.next()]);
        benchmark::DoNotOptimize(proxy.get());
    }
}

void floorMutex(benchmark::State& state) {
    std::mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
}

// For reference: the lock the registries take, and the standard recursive mutex.
struct SynchronizeTag {};

void lockSynchronize(benchmark::State& state) {
    for (auto _ : state) {
        const vrel::lang::Synchronize lock(typeid(SynchronizeTag), vrel::lang::IObject::getNoCaller());
    }
}

void lockRecursiveMutex(benchmark::State& state) {
    std::recursive_mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
}

void floorMapFind(benchmark::State& state, std::size_t n, bool isCold, bool stubSide) {
    const Population& p = population(n);
    const auto& keys = stubSide ? p.stubKeys : p.proxyKeys;
    Cursor cursor(p.order(isCold));
    for (auto _ : state) {
        const std::uint32_t i = cursor.next();
        const void* const key = stubSide ? p.implementationKeys[i] : static_cast<const void*>(p.foreign[i]);
        benchmark::DoNotOptimize(keys.find(key)->second);
    }
}

void floorAtomicIncrementDecrement(benchmark::State& state, std::size_t n, bool isCold) {
    const Population& p = population(n);
    Cursor cursor(p.order(isCold));
    for (auto _ : state) {
        Counter& counter = *p.counters[cursor.next()];
        counter.value.fetch_add(1, std::memory_order_relaxed);
        counter.value.fetch_sub(1, std::memory_order_acq_rel);
    }
}

// The three floors in one loop, for reference beside their sum.
void floorRegistryCombined(benchmark::State& state, std::size_t n, bool isCold, bool stubSide) {
    const Population& p = population(n);
    const auto& keys = stubSide ? p.stubKeys : p.proxyKeys;
    std::mutex mutex;
    Cursor cursor(p.order(isCold));
    for (auto _ : state) {
        const std::uint32_t i = cursor.next();
        const void* const key = stubSide ? p.implementationKeys[i] : static_cast<const void*>(p.foreign[i]);
        Counter& counter = *p.counters[i];
        mutex.lock();
        benchmark::DoNotOptimize(keys.find(key)->second);
        counter.value.fetch_add(1, std::memory_order_relaxed);
        mutex.unlock();
        counter.value.fetch_sub(1, std::memory_order_acq_rel);
    }
}

const bool kRegistered = [] {
    add(kLocks, "floor/mutex", floorMutex);
    add(kLocks, "lock/synchronize", lockSynchronize);
    add(kLocks, "lock/recursive_mutex", lockRecursiveMutex);
    const std::size_t sizes[] = {10, 10'000, 1'000'000};
    for (int index = 0; index < 3; ++index) {
        const std::size_t n = sizes[index];
        for (const bool isCold : {false, true}) {
            const std::string suffix = "/" + std::to_string(n) + (isCold ? "/cold" : "/hot");
            const auto conversion = [&](const std::string& name, auto function) {
                add(kConversions + index, name + suffix, [=](benchmark::State& state) { function(state, n, isCold); });
            };
            conversion("convert/local_handle_to_implementation", localHandleToImplementation);
            conversion("floor/data_and_reference", floorDataAndReference);
            conversion("convert/proxy_to_handle", proxyToHandle);
            conversion("floor/flat_reference", floorFlatReference);
            conversion("convert/implementation_to_handle", implementationToHandle);
            conversion("convert/foreign_handle_to_proxy", foreignHandleToProxy);
            conversion("floor/map_find_stub_keys",
                       [](benchmark::State& s, std::size_t size, bool c) { floorMapFind(s, size, c, true); });
            conversion("floor/map_find_proxy_keys",
                       [](benchmark::State& s, std::size_t size, bool c) { floorMapFind(s, size, c, false); });
            conversion("floor/atomic_increment_decrement", floorAtomicIncrementDecrement);
            conversion("floor/registry_combined_stub_keys",
                       [](benchmark::State& s, std::size_t size, bool c) { floorRegistryCombined(s, size, c, true); });
            conversion("floor/registry_combined_proxy_keys",
                       [](benchmark::State& s, std::size_t size, bool c) { floorRegistryCombined(s, size, c, false); });
        }
    }
    return true;
}();

// ---- 5. concurrency --------------------------------------------------------------

constexpr int kMaxThreads = 8;

struct ThreadObjects {
    std::array<std::shared_ptr<ITransferClient>, kMaxThreads> implementations;
    std::array<pelto_transfer_client_t*, kMaxThreads> stubs{};
    std::array<Counter, kMaxThreads> counters;

    ThreadObjects() {
        for (std::size_t i = 0; i < implementations.size(); ++i) {
            implementations[i] = makePaddedClient();
            stubs[i] = ConvertTransferClientPtr_TO_pelto_transfer_client_h(implementations[i]);
        }
    }
    ~ThreadObjects() {
        for (pelto_transfer_client_t* handle : stubs) pelto_transfer_client__remove_ref(handle);
    }
    ThreadObjects(const ThreadObjects&) = delete;
    ThreadObjects& operator=(const ThreadObjects&) = delete;
};

std::unique_ptr<ThreadObjects>& threadObjectsSlot() {
    static std::unique_ptr<ThreadObjects> instance;
    return instance;
}

ThreadObjects& threadObjects() {
    static std::once_flag once;
    std::call_once(once, [] {
        threadObjectsSlot() = std::make_unique<ThreadObjects>();
        atTeardown([] { threadObjectsSlot().reset(); });
    });
    return *threadObjectsSlot();
}

void localHandleToImplementationThreads(benchmark::State& state) {
    pelto_transfer_client_t* const handle = threadObjects().stubs[static_cast<std::size_t>(state.thread_index())];
    const AllocationScope allocations(state);
    for (auto _ : state) {
        const auto implementation = Convertpelto_transfer_client_h_TO_TransferClientPtr(handle);
        benchmark::DoNotOptimize(implementation.get());
    }
}
// The control: the floor of a local conversion (a flat __data call and an
// atomic pair on a counter of the thread's own) from as many threads. What this
// loses with more threads is the machine's, not the component's.
void floorDataAndReferenceThreads(benchmark::State& state) {
    const auto index = static_cast<std::size_t>(state.thread_index());
    pelto_transfer_client_t* const handle = threadObjects().stubs[index];
    Counter& counter = threadObjects().counters[index];
    for (auto _ : state) {
        benchmark::DoNotOptimize(pelto_transfer_client__data(handle));
        counter.value.fetch_add(1, std::memory_order_relaxed);
        counter.value.fetch_sub(1, std::memory_order_acq_rel);
    }
}

const bool kThreadsRegistered = [] {
    add(kThreads, "threads/floor_data_and_reference", floorDataAndReferenceThreads, {1, 2, 4, kMaxThreads});
    add(kThreads, "threads/local_handle_to_implementation", localHandleToImplementationThreads, {1, 2, 4, kMaxThreads});
    return true;
}();

}  // namespace
}  // namespace pelto_bench
