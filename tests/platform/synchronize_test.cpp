// vrel::lang::Synchronize: one recursive lock per type identity.
#include <gtest/gtest.h>
#include <vrel/lang/Synchronize.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <thread>
#include <typeinfo>
#include <vector>

#include "support/sanitizers.h"

// Counts this thread's allocations, to show that a known type's lock allocates
// nothing.
namespace {
thread_local long allocations = 0;
}  // namespace

// Not inlined, so the compiler does not pair a new-expression with free().
[[gnu::noinline]] void* operator new(std::size_t size) {
    ++allocations;
    if (void* memory = std::malloc(size != 0 ? size : 1)) return memory;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace synchronize_test {

struct SharedIdentity {};
const std::type_info& typeInfoFromOtherLibrary();

namespace {

using vrel::lang::IObject;
using vrel::lang::Synchronize;

struct ExclusionType {};
struct RecursionType {};
struct HeldType {};
struct OtherType {};
struct AllocationType {};
struct FirstOrderType {};
struct SecondOrderType {};

struct Caller : IObject {};

// Threads increment a plain counter under the lock chosen by `lock(thread,
// iteration)`, yielding between read and write: without mutual exclusion updates
// are lost (and ThreadSanitizer reports the race).
template <class TakeLock>
long countUnder(TakeLock lock) {
    constexpr int kThreads = 6;
    constexpr int kIterations = 300;
    long counter = 0;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kIterations; ++i) {
                const auto held = lock(t, i);
                const long seen = counter;
                std::this_thread::yield();
                counter = seen + 1;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    return long{kThreads} * kIterations - counter;  // the updates lost
}

TEST(Synchronize, ExcludesOtherThreadsWhateverTheCaller) {
    const Caller caller;
    const long lost = countUnder([&caller](int thread, int) {
        const IObject* const who = thread % 2 == 0 ? IObject::getNoCaller() : &caller;
        return std::make_unique<Synchronize>(typeid(ExclusionType), who);
    });
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(IObject::getNoCaller(), nullptr);
}

TEST(Synchronize, AThreadMayTakeItsLockAgain) {
    // The inner release must leave the outer lock held.
    const long lost = countUnder([](int, int) {
        auto outer = std::make_unique<Synchronize>(typeid(RecursionType), IObject::getNoCaller());
        { const Synchronize inner(typeid(RecursionType), IObject::getNoCaller()); }
        return outer;
    });
    EXPECT_EQ(lost, 0);
}

TEST(Synchronize, TypeInfosOfOneTypeFromTwoLibrariesShareOneLock) {
    const std::type_info& here = typeid(SharedIdentity);
    const std::type_info& there = typeInfoFromOtherLibrary();
    ASSERT_NE(&here, &there) << "the two libraries' type_info objects were merged";
    ASSERT_TRUE(here == there);

    const long lost = countUnder([&](int thread, int iteration) {
        return std::make_unique<Synchronize>((thread + iteration) % 2 == 0 ? here : there,
                                             IObject::getNoCaller());
    });
    EXPECT_EQ(lost, 0);
}

TEST(Synchronize, DifferentTypesHaveDifferentLocks) {
    std::future<void> other;
    {
        const Synchronize held(typeid(HeldType), IObject::getNoCaller());
        other = std::async(std::launch::async, [] {
            const Synchronize lock(typeid(OtherType), IObject::getNoCaller());
        });
        // Generous: this only tells a blocked thread from a running one.
        EXPECT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    other.get();
}

TEST(Synchronize, AKnownTypeIdentityLocksWithoutAllocating) {
    const std::type_info& here = typeid(SharedIdentity);
    const std::type_info& there = typeInfoFromOtherLibrary();
    // The first use of each address may allocate its entry.
    { const Synchronize first(typeid(AllocationType), IObject::getNoCaller()); }
    { const Synchronize first(here, IObject::getNoCaller()); }
    { const Synchronize first(there, IObject::getNoCaller()); }

    const long before = allocations;
    for (int i = 0; i < 100; ++i) {
        const Synchronize a(typeid(AllocationType), IObject::getNoCaller());
        const Synchronize b(here, IObject::getNoCaller());
        const Synchronize c(there, IObject::getNoCaller());
    }
    EXPECT_EQ(allocations, before);
}

// ThreadSanitizer sees the lock: two type identities taken in both orders, by
// one thread after another, make a lock-order inversion (the two threads would
// deadlock if they ran at once), which it reports. Run in a child process.
TEST(Synchronize, ThreadSanitizerReportsLocksTakenInBothOrders) {
    if (!pelto_test::kThreadSanitizer)
        GTEST_SKIP() << "only the ThreadSanitizer build sees lock orders";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto takeInOrder = [](const std::type_info& first, const std::type_info& second) {
        const Synchronize outer(first, IObject::getNoCaller());
        const Synchronize again(first, IObject::getNoCaller());
        const Synchronize inner(second, IObject::getNoCaller());
    };
    EXPECT_EXIT(
        {
            std::thread(takeInOrder, std::cref(typeid(FirstOrderType)),
                        std::cref(typeid(SecondOrderType)))
                .join();
            std::thread(takeInOrder, std::cref(typeid(SecondOrderType)),
                        std::cref(typeid(FirstOrderType)))
                .join();
            std::exit(0);
        },
        [](int) { return true; }, "lock-order-inversion");
}

}  // namespace
}  // namespace synchronize_test
