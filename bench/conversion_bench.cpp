// 4. Conversions between objects and handles that already exist, at 10 to
//    1,000,000 live objects of ITransferClient, hot (one object again and
//    again) and cold (every object, in a fixed random order), each beside its
//    contract floor (contract_floors.h) and, for information, beside the bare
//    work: the flat calls of a hand-written bridge, or a std::mutex, a
//    std::map::find on the same keys and an atomic pair in one loop.
// 5. Concurrency, each thread on an object of its own: the local conversion
//    from 1, 2, 4 and 8 threads; the registry conversions, which share their
//    interface's lock, beside the same map under one bare global mutex.
// 7. Creation and destruction of a proxy and of a stub, with empty registries
//    and with 100,000 live entries, beside their contract floors and a bare
//    map insertion and erasure; the heap bytes a live proxy or stub holds.
#include <benchmark/benchmark.h>
#include <malloc.h>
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

#include "contract_floors.h"
#include "fixtures.h"
#include "registry.h"

namespace pelto_bench {
namespace {

using namespace vrel::iface::pelto;
using ClientFloor = floors::Floor<pelto_transfer_client_t>;

const pelto_transfer_client_callbacks_t kNoCallbacks{};

pelto_transfer_client_t* newForeignClient() {
    return pelto_transfer_client__construct(kNoCallbacks, nullptr, kForeignTag, nullptr);
}

// A counter on a cache line of its own, allocated beside each object as the
// bare floor's stand-in for the object's reference count.
struct alignas(64) Counter {
    std::atomic<long> value{0};
};

void countedPair(Counter& counter) {
    counter.value.fetch_add(1, std::memory_order_relaxed);
    counter.value.fetch_sub(1, std::memory_order_acq_rel);
}

// n implementations, each with its live flat object from the component and one
// from the contract floor (a reference on each held here), and n foreign
// handles, each with its live proxy from either; the bare floors' map keys and
// counters are allocated in step with them, so their memory is laid out alike.
// Besides, one implementation and one foreign handle that have neither, for
// creation and destruction.
struct Population {
    explicit Population(std::size_t n) : size(n) {
        implementations.reserve(n);
        stubs.reserve(n);
        floorStubs.reserve(n);
        foreign.reserve(n);
        proxies.reserve(n);
        floorProxies.reserve(n);
        implementationKeys.reserve(n);
        counters.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            implementations.push_back(makeClient());
            stubs.push_back(ConvertTransferClientPtr_TO_pelto_transfer_client_h(implementations.back()));
            floorStubs.push_back(ClientFloor::stubFor(implementations.back()));
            implementationKeys.push_back(implementations.back().get());
            stubKeys.emplace(implementationKeys.back(), stubs.back());
            counters.push_back(std::make_unique<Counter>());
            foreign.push_back(newForeignClient());
            proxies.push_back(Convertpelto_transfer_client_h_TO_TransferClientPtr(foreign.back()));
            floorProxies.push_back(ClientFloor::proxyFor(foreign.back()));
            proxyKeys.emplace(foreign.back(), proxies.back().get());
        }
        cold.resize(n);
        std::iota(cold.begin(), cold.end(), 0u);
        std::shuffle(cold.begin(), cold.end(), std::mt19937(20241222));
        hot.assign(1, static_cast<std::uint32_t>(n / 2));
    }

    ~Population() {
        proxies.clear();
        floorProxies.clear();
        pelto_transfer_client__remove_ref(unconvertedHandle);
        for (pelto_transfer_client_t* handle : foreign) pelto_transfer_client__remove_ref(handle);
        for (pelto_transfer_client_t* handle : stubs) pelto_transfer_client__remove_ref(handle);
        for (pelto_transfer_client_t* handle : floorStubs) pelto_transfer_client__remove_ref(handle);
    }

    Population(const Population&) = delete;
    Population& operator=(const Population&) = delete;

    const std::vector<std::uint32_t>& order(bool isCold) const { return isCold ? cold : hot; }

    std::size_t size;
    std::vector<std::shared_ptr<ITransferClient>> implementations;
    std::vector<pelto_transfer_client_t*> stubs;
    std::vector<pelto_transfer_client_t*> floorStubs;
    std::vector<pelto_transfer_client_t*> foreign;
    std::vector<std::shared_ptr<ITransferClient>> proxies;
    std::vector<std::shared_ptr<ITransferClient>> floorProxies;
    std::vector<const void*> implementationKeys;
    std::map<const void*, const void*> stubKeys;   // the stub registry's keys
    std::map<const void*, const void*> proxyKeys;  // the proxy registry's keys
    std::vector<std::unique_ptr<Counter>> counters;
    std::vector<std::uint32_t> cold;
    std::vector<std::uint32_t> hot;
    const std::shared_ptr<ITransferClient> unconverted = makeClient();
    pelto_transfer_client_t* const unconvertedHandle = newForeignClient();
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

// The step of a conversion at n objects: convert(population, index) on the
// next object of the order.
template <class Convert>
auto onPopulation(std::size_t n, bool isCold, Convert convert) {
    return [n, isCold, convert] {
        Population& p = population(n);
        return [&p, convert, cursor = Cursor(p.order(isCold))]() mutable { convert(p, cursor.next()); };
    };
}

// ---- the conversions, their contract floors and the bare work ----------------------

// Each conversion includes what its caller does with the result: a handle's
// reference is given back, a pointer dropped.
void localHandleToImplementation(Population& p, std::uint32_t i) {
    const auto implementation = Convertpelto_transfer_client_h_TO_TransferClientPtr(p.stubs[i]);
    benchmark::DoNotOptimize(implementation.get());
}
void contractLocalHandleToImplementation(Population& p, std::uint32_t i) {
    const auto implementation = ClientFloor::toObject(p.floorStubs[i]);
    benchmark::DoNotOptimize(implementation.get());
}
// A hand-written bridge's flat work: the data pointer, and a reference counted
// on the implementation.
void floorDataAndReference(Population& p, std::uint32_t i) {
    benchmark::DoNotOptimize(pelto_transfer_client__data(p.stubs[i]));
    countedPair(*p.counters[i]);
}

void proxyToHandle(Population& p, std::uint32_t i) {
    pelto_transfer_client__remove_ref(ConvertTransferClientPtr_TO_pelto_transfer_client_h(p.proxies[i]));
}
void contractProxyToHandle(Population& p, std::uint32_t i) {
    pelto_transfer_client__remove_ref(ClientFloor::exportedToHandle(p.floorProxies[i]));
}
void floorFlatReference(Population& p, std::uint32_t i) {
    pelto_transfer_client__add_ref(p.foreign[i]);
    pelto_transfer_client__remove_ref(p.foreign[i]);
}

void implementationToHandle(Population& p, std::uint32_t i) {
    pelto_transfer_client__remove_ref(ConvertTransferClientPtr_TO_pelto_transfer_client_h(p.implementations[i]));
}
void contractImplementationToHandle(Population& p, std::uint32_t i) {
    pelto_transfer_client__remove_ref(ClientFloor::exportedToHandle(p.implementations[i]));
}

void foreignHandleToProxy(Population& p, std::uint32_t i) {
    const auto proxy = Convertpelto_transfer_client_h_TO_TransferClientPtr(p.foreign[i]);
    benchmark::DoNotOptimize(proxy.get());
}
void contractForeignHandleToProxy(Population& p, std::uint32_t i) {
    const auto proxy = ClientFloor::toObject(p.foreign[i]);
    benchmark::DoNotOptimize(proxy.get());
}

// A bare mutex, a find on a map of the registry's keys and an atomic pair on a
// counter of the object's own, in one loop.
template <bool stubSide>
void floorRegistryCombined(Population& p, std::uint32_t i) {
    static std::mutex mutex;
    const auto& keys = stubSide ? p.stubKeys : p.proxyKeys;
    const void* const key = stubSide ? p.implementationKeys[i] : static_cast<const void*>(p.foreign[i]);
    Counter& counter = *p.counters[i];
    mutex.lock();
    benchmark::DoNotOptimize(keys.find(key)->second);
    counter.value.fetch_add(1, std::memory_order_relaxed);
    mutex.unlock();
    counter.value.fetch_sub(1, std::memory_order_acq_rel);
}

// ---- creation and destruction -------------------------------------------------------

void createProxy(Population& p, std::uint32_t) {
    benchmark::DoNotOptimize(Convertpelto_transfer_client_h_TO_TransferClientPtr(p.unconvertedHandle).get());
}
void contractCreateProxy(Population& p, std::uint32_t) {
    benchmark::DoNotOptimize(ClientFloor::toObject(p.unconvertedHandle).get());
}
void createStub(Population& p, std::uint32_t) {
    pelto_transfer_client__remove_ref(ConvertTransferClientPtr_TO_pelto_transfer_client_h(p.unconverted));
}
void contractCreateStub(Population& p, std::uint32_t) {
    pelto_transfer_client__remove_ref(ClientFloor::exportedToHandle(p.unconverted));
}
// A node made and freed in a map of the same size.
void floorMapInsertErase(Population& p, std::uint32_t) { p.stubKeys.erase(p.stubKeys.emplace(&p, nullptr).first); }

// The conversion group of each population size; creation is measured with no
// population (registries empty but for a few entries of the crossings) and at
// 100,000.
constexpr std::array<std::size_t, 6> kSizes = {0, 10, 1'000, 10'000, 100'000, 1'000'000};
constexpr std::size_t kCountedSize = 10;

const bool kRegistered = [] {
    addStep(kLocks, "floor/mutex", [] {
        return [mutex = std::make_shared<std::mutex>()] {
            mutex->lock();
            mutex->unlock();
        };
    });
    // For reference: the lock the registries take, and the standard recursive mutex.
    struct SynchronizeTag {};
    addStep(kLocks, "lock/synchronize", [] {
        return [] { const vrel::lang::Synchronize lock(typeid(SynchronizeTag), vrel::lang::IObject::getNoCaller()); };
    });
    addStep(kLocks, "lock/recursive_mutex", [] {
        return [mutex = std::make_shared<std::recursive_mutex>()] {
            mutex->lock();
            mutex->unlock();
        };
    });

    using Convert = void (*)(Population&, std::uint32_t);
    const struct {
        const char* name;
        Convert convert;
    } conversions[] = {
        {"convert/local_handle_to_implementation", localHandleToImplementation},
        {"contract/local_handle_to_implementation", contractLocalHandleToImplementation},
        {"floor/data_and_reference", floorDataAndReference},
        {"convert/proxy_to_handle", proxyToHandle},
        {"contract/proxy_to_handle", contractProxyToHandle},
        {"floor/flat_reference", floorFlatReference},
        {"convert/implementation_to_handle", implementationToHandle},
        {"contract/implementation_to_handle", contractImplementationToHandle},
        {"floor/registry_combined_stub_keys", floorRegistryCombined<true>},
        {"convert/foreign_handle_to_proxy", foreignHandleToProxy},
        {"contract/foreign_handle_to_proxy", contractForeignHandleToProxy},
        {"floor/registry_combined_proxy_keys", floorRegistryCombined<false>},
    };
    const struct {
        const char* name;
        Convert convert;
    } lifecycles[] = {
        {"create/proxy", createProxy},
        {"contract/create_proxy", contractCreateProxy},
        {"create/stub", createStub},
        {"contract/create_stub", contractCreateStub},
        {"floor/map_insert_erase", floorMapInsertErase},
    };
    for (std::size_t index = 0; index < kSizes.size(); ++index) {
        const std::size_t n = kSizes[index];
        const int group = kConversions + static_cast<int>(index);
        if (n == 0 || n == 100'000) {
            for (const auto& [name, convert] : lifecycles) {
                addStep(group, std::string(name) + "/" + std::to_string(n), onPopulation(n, false, convert),
                        {{}, n == 0});
            }
        }
        if (n == 0) continue;
        for (const bool isCold : {false, true}) {
            const std::string suffix = "/" + std::to_string(n) + (isCold ? "/cold" : "/hot");
            for (const auto& [name, convert] : conversions) {
                addStep(group, name + suffix, onPopulation(n, isCold, convert), {{}, n == kCountedSize && !isCold});
            }
        }
    }
    return true;
}();

// ---- 5. concurrency --------------------------------------------------------------

constexpr int kMaxThreads = 8;
const std::vector<int> kThreadCounts = {1, 2, 4, kMaxThreads};

// One object of each kind per thread, each on a cache line of its own.
struct ThreadObjects {
    std::array<std::shared_ptr<ITransferClient>, kMaxThreads> implementations;
    std::array<pelto_transfer_client_t*, kMaxThreads> stubs{};
    std::array<pelto_transfer_client_t*, kMaxThreads> floorStubs{};
    std::array<pelto_transfer_client_t*, kMaxThreads> foreign{};
    std::array<std::shared_ptr<ITransferClient>, kMaxThreads> proxies;
    std::array<std::shared_ptr<ITransferClient>, kMaxThreads> floorProxies;
    std::array<Counter, kMaxThreads> counters;
    std::map<const void*, const void*> keys;  // the stub registry's keys, for the bare global mutex
    std::mutex globalMutex;

    ThreadObjects() {
        for (std::size_t i = 0; i < kMaxThreads; ++i) {
            implementations[i] = makePaddedClient();
            stubs[i] = ConvertTransferClientPtr_TO_pelto_transfer_client_h(implementations[i]);
            floorStubs[i] = ClientFloor::stubFor(implementations[i]);
            foreign[i] = newForeignClient();
            proxies[i] = Convertpelto_transfer_client_h_TO_TransferClientPtr(foreign[i]);
            floorProxies[i] = ClientFloor::proxyFor(foreign[i]);
            keys.emplace(implementations[i].get(), stubs[i]);
        }
    }
    ~ThreadObjects() {
        proxies = {};
        floorProxies = {};
        for (std::size_t i = 0; i < kMaxThreads; ++i) {
            pelto_transfer_client__remove_ref(foreign[i]);
            pelto_transfer_client__remove_ref(floorStubs[i]);
            pelto_transfer_client__remove_ref(stubs[i]);
        }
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

// The step of thread i on its own objects.
template <class Operation>
auto onThreadObjects(Operation operation) {
    return [operation](int thread) {
        ThreadObjects& objects = threadObjects();
        return [&objects, operation, i = static_cast<std::size_t>(thread)] { operation(objects, i); };
    };
}

const bool kThreadsRegistered = [] {
    const StepOptions threads{kThreadCounts, false};
    addStep(kThreads, "threads/local_handle_to_implementation", onThreadObjects([](ThreadObjects& o, std::size_t i) {
                benchmark::DoNotOptimize(Convertpelto_transfer_client_h_TO_TransferClientPtr(o.stubs[i]).get());
            }),
            threads);
    addStep(kThreads, "threads/contract_local_handle_to_implementation",
            onThreadObjects([](ThreadObjects& o, std::size_t i) {
                benchmark::DoNotOptimize(ClientFloor::toObject(o.floorStubs[i]).get());
            }),
            threads);
    // The machine's control: the flat work of a hand-written bridge, which
    // shares nothing between the threads.
    addStep(kThreads, "threads/floor_data_and_reference", onThreadObjects([](ThreadObjects& o, std::size_t i) {
                benchmark::DoNotOptimize(pelto_transfer_client__data(o.stubs[i]));
                countedPair(o.counters[i]);
            }),
            threads);
    // Conversions under the registry lock, one per interface and registry.
    addStep(kThreads, "threads/implementation_to_handle", onThreadObjects([](ThreadObjects& o, std::size_t i) {
                pelto_transfer_client__remove_ref(
                    ConvertTransferClientPtr_TO_pelto_transfer_client_h(o.implementations[i]));
            }),
            threads);
    addStep(kThreads, "threads/contract_implementation_to_handle", onThreadObjects([](ThreadObjects& o, std::size_t i) {
                pelto_transfer_client__remove_ref(ClientFloor::exportedToHandle(o.implementations[i]));
            }),
            threads);
    addStep(kThreads, "threads/foreign_handle_to_proxy", onThreadObjects([](ThreadObjects& o, std::size_t i) {
                benchmark::DoNotOptimize(Convertpelto_transfer_client_h_TO_TransferClientPtr(o.foreign[i]).get());
            }),
            threads);
    addStep(kThreads, "threads/contract_foreign_handle_to_proxy", onThreadObjects([](ThreadObjects& o, std::size_t i) {
                benchmark::DoNotOptimize(ClientFloor::toObject(o.foreign[i]).get());
            }),
            threads);
    // The same kind of map under one bare global mutex, with a counted pair on
    // the object's own counter.
    addStep(kThreads, "threads/global_mutex_map", onThreadObjects([](ThreadObjects& o, std::size_t i) {
                o.globalMutex.lock();
                benchmark::DoNotOptimize(o.keys.find(o.implementations[i].get())->second);
                o.counters[i].value.fetch_add(1, std::memory_order_relaxed);
                o.globalMutex.unlock();
                o.counters[i].value.fetch_sub(1, std::memory_order_acq_rel);
            }),
            threads);
    return true;
}();

// ---- memory per live object -------------------------------------------------------

long heapInUse() { return static_cast<long>(mallinfo2().uordblks); }

// Heap bytes per object of make(i) for i < count, all held until measured.
template <class Make>
double bytesPerObject(std::size_t count, Make make) {
    const long before = heapInUse();
    make(count);
    return static_cast<double>(heapInUse() - before) / static_cast<double>(count);
}

void memoryPerObject(benchmark::State& state) {
    constexpr std::size_t kObjects = 10'000;
    std::vector<pelto_transfer_client_t*> foreign(kObjects);
    std::vector<std::shared_ptr<ITransferClient>> implementations(kObjects);
    for (std::size_t i = 0; i < kObjects; ++i) {
        foreign[i] = newForeignClient();
        implementations[i] = makeClient();
    }
    std::vector<std::shared_ptr<ITransferClient>> proxies;
    proxies.reserve(2 * kObjects);
    std::vector<pelto_transfer_client_t*> handles;
    handles.reserve(3 * kObjects);
    std::map<const void*, const void*> bare;
    for (auto _ : state) {
        const auto proxy = [&](auto convert) {
            return [&, convert](std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) proxies.push_back(convert(foreign[i]));
            };
        };
        const auto stub = [&](auto convert) {
            return [&, convert](std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) handles.push_back(convert(implementations[i]));
            };
        };
        state.counters["proxy_bytes"] = bytesPerObject(
            kObjects, proxy([](auto* h) { return Convertpelto_transfer_client_h_TO_TransferClientPtr(h); }));
        state.counters["contract_proxy_bytes"] =
            bytesPerObject(kObjects, proxy([](auto* h) { return ClientFloor::toObject(h); }));
        const double flatObject = bytesPerObject(kObjects, [&](std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) handles.push_back(newForeignClient());
        });
        state.counters["flat_object_bytes"] = flatObject;
        state.counters["stub_bytes"] =
            bytesPerObject(kObjects,
                           stub([](const auto& p) { return ConvertTransferClientPtr_TO_pelto_transfer_client_h(p); })) -
            flatObject;
        state.counters["contract_stub_bytes"] =
            bytesPerObject(kObjects, stub([](const auto& p) { return ClientFloor::exportedToHandle(p); })) - flatObject;
        state.counters["map_entry_bytes"] = bytesPerObject(kObjects, [&](std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) bare.emplace(implementations[i].get(), foreign[i]);
        });
    }
    proxies.clear();
    for (pelto_transfer_client_t* handle : handles) pelto_transfer_client__remove_ref(handle);
    for (pelto_transfer_client_t* handle : foreign) pelto_transfer_client__remove_ref(handle);
}

const bool kMemoryRegistered = [] {
    add(kConversions, "memory/per_object", memoryPerObject, {}, false, 1);
    return true;
}();

}  // namespace
}  // namespace pelto_bench
