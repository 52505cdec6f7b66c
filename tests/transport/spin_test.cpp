// SpinBudget (spin.h): a site's spin shrinks as its spins miss and grows back
// as they hit, no thread spins where the process has fewer than four CPUs or
// after one was taken off its CPU, and no more than a third of the CPUs spin
// at once.
#include "base/spin.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace transport_test {
namespace {

using pelto::transport::SpinBudget;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::nanoseconds kMost = std::chrono::microseconds(100);

// The CPUs are asked again every few thousand looks; this looks until then.
void askCpusAgain() {
    for (int look = 0; look < 5000; ++look) SpinBudget::cpus();
}

// Until no thread was taken off its CPU lately (the back-off ends); false
// after five seconds.
bool loud() {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (SpinBudget::quiet()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class Spin : public ::testing::Test {
protected:
    void SetUp() override {
        if (!SpinBudget::enoughCpus()) GTEST_SKIP() << "fewer than four CPUs: no thread spins";
        ASSERT_TRUE(loud());
    }
};

TEST_F(Spin, ShrinksAsItsSpinsMissAndGrowsBackAsTheyHit) {
    SpinBudget site(kMost);
    EXPECT_EQ(site.next(), kMost);
    // A miss now and then leaves the whole spin.
    for (int spin = 0; spin < 40; ++spin) site.miss();
    EXPECT_EQ(site.next(), kMost);
    // Spins that keep missing shrink it, never below a quarter.
    std::chrono::nanoseconds before = site.next();
    for (int spin = 0; spin < 1000; ++spin) {
        site.miss();
        const std::chrono::nanoseconds now = site.next();
        EXPECT_LE(now, before);
        before = now;
    }
    EXPECT_LT(site.next(), kMost);
    EXPECT_GE(site.next(), kMost / 4);
    // A few hits bring the whole spin back.
    for (int spin = 0; spin < 4; ++spin) site.hit();
    EXPECT_EQ(site.next(), kMost);
}

TEST_F(Spin, EndsWhenReadyAndCountsAMissWhenSpent) {
    SpinBudget site(kMost);
    int looks = 0;
    EXPECT_TRUE(site.spin([&] { return ++looks >= 3; }));
    EXPECT_EQ(looks, 3);
    const auto began = Clock::now();
    EXPECT_FALSE(site.spin([] { return false; }));
    if (!SpinBudget::quiet()) {
        EXPECT_GE(Clock::now() - began, kMost);  // spent, unless taken off its CPU
    }
}

// A spinning thread whose clock jumps was taken off its CPU: it stops, and
// no thread of the process spins for a while.
TEST_F(Spin, StopsEveryThreadSpinningAfterOneWasTakenOffItsCpu) {
    const auto now = Clock::now();
    EXPECT_FALSE(SpinBudget::offCpuBetween(now, now + std::chrono::microseconds(10)));
    EXPECT_FALSE(SpinBudget::quiet());

    SpinBudget site(std::chrono::seconds(2));
    int looks = 0;
    const auto began = Clock::now();
    EXPECT_FALSE(site.spin([&] {
        if (++looks == 5) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // as if preempted
        return false;
    }));
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(1));  // long before its budget
    EXPECT_TRUE(SpinBudget::quiet());
    EXPECT_EQ(site.next().count(), 0);
    looks = 0;
    EXPECT_FALSE(site.spin([&] { return ++looks > 1000; }));
    EXPECT_EQ(looks, 1);  // looked once, spun not at all
    EXPECT_TRUE(loud());
    EXPECT_EQ(site.next(), std::chrono::seconds(2));
}

TEST_F(Spin, AtMostAThirdOfTheCpusSpinAtOnce) {
    const int cpus = SpinBudget::cpus();
    const int threads = cpus / 3 + 3;
    SpinBudget site(std::chrono::seconds(2));
    std::atomic<bool> ready{false};
    std::atomic<int> spinning{0};  // looked again: inside the spin
    std::atomic<int> returned{0};
    std::vector<std::thread> waiting;
    waiting.reserve(static_cast<std::size_t>(threads));
    for (int thread = 0; thread < threads; ++thread) {
        waiting.emplace_back([&] {
            int looks = 0;
            site.spin([&] {
                if (++looks == 2) ++spinning;
                return ready.load();
            });
            ++returned;
        });
    }
    // Once every thread spins or has given up, no other begins to.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (spinning.load() + returned.load() < threads && Clock::now() < deadline) std::this_thread::yield();
    const int spunAtOnce = spinning.load();
    ready = true;
    for (std::thread& thread : waiting) thread.join();
    EXPECT_LE(spunAtOnce, cpus / 3);
}

// On fewer than four CPUs the threads it would wait for need the CPU: no spin.
TEST(SpinOnFewCpus, DoesNotSpin) {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (std::size_t cpu = 0; cpu < std::size_t{CPU_SETSIZE}; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
    askCpusAgain();
    SpinBudget site(kMost);
    const bool enough = SpinBudget::enoughCpus();
    const std::chrono::nanoseconds next = site.next();
    int looks = 0;
    const bool hit = site.spin([&] { return ++looks > 1000; });
    ASSERT_EQ(::sched_setaffinity(0, sizeof(all), &all), 0);
    askCpusAgain();
    EXPECT_FALSE(enough);
    EXPECT_EQ(next.count(), 0);
    EXPECT_FALSE(hit);
    EXPECT_EQ(looks, 1);
}

}  // namespace
}  // namespace transport_test
