// Waiter (dispatch.h): the thread that waits for its call runs what the loop
// delivers to it, wakes for it and for the end, gives up at its deadline, and
// runs what was delivered before the end even when the end came first.
#include <gtest/gtest.h>
#include <kj/debug.h>
#include <kj/exception.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "threads/routing.h"

namespace transport_test {
namespace {

using pelto::transport::CallIdentity;
using pelto::transport::makeTask;
using pelto::transport::Waiter;
using Clock = std::chrono::steady_clock;

constexpr auto kForever = Clock::time_point::max();

TEST(Waiter, RunsWhatIsDeliveredOnTheWaitingThreadUntilTheEnd) {
    Waiter waiter(CallIdentity{7, 0}, Waiter::newCall());
    std::vector<int> ran;
    std::vector<std::thread::id> where;
    // The loop's side, from another thread, with pauses long enough for the
    // waiting thread to have gone to sleep between.
    std::thread loop([&] {
        for (int call = 0; call < 3; ++call) {
            std::this_thread::sleep_for(std::chrono::milliseconds(call * 10));
            waiter.deliver(makeTask([&, call] {
                ran.push_back(call);
                where.push_back(std::this_thread::get_id());
            }));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        waiter.finish();
    });
    bool timedOut = true;
    const kj::Maybe<kj::Exception> failure = waiter.wait(kForever, timedOut);
    loop.join();
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(failure == nullptr);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(where, std::vector<std::thread::id>(3, std::this_thread::get_id()));
}

TEST(Waiter, GivesTheFailureTheCallEndedWith) {
    Waiter waiter(CallIdentity{7, 0}, Waiter::newCall());
    std::thread loop([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        waiter.finish(KJ_EXCEPTION(DISCONNECTED, "the peer has gone"));
        waiter.finish();  // once: the first end stands
    });
    bool timedOut = true;
    kj::Maybe<kj::Exception> failure = waiter.wait(kForever, timedOut);
    loop.join();
    EXPECT_FALSE(timedOut);
    KJ_IF_MAYBE (exception, failure) {
        EXPECT_EQ(exception->getType(), kj::Exception::Type::DISCONNECTED);
        EXPECT_EQ(std::string(exception->getDescription().cStr()), "the peer has gone");
    } else {
        ADD_FAILURE() << "no failure";
    }
}

// A peer may answer before the calls it made within are done: those run first.
TEST(Waiter, RunsWhatWasDeliveredBeforeTheEndEvenWhenTheEndCameFirst) {
    Waiter waiter(CallIdentity{7, 0}, Waiter::newCall());
    std::vector<int> ran;
    waiter.deliver(makeTask([&] { ran.push_back(1); }));
    waiter.deliver(makeTask([&] { ran.push_back(2); }));
    waiter.finish();
    bool timedOut = true;
    EXPECT_TRUE(waiter.wait(kForever, timedOut) == nullptr);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

// At its deadline the thread gives up and the call goes on: a later wait
// still sees its end; what is delivered once nobody waits is let go of
// with the waiter, not run.
TEST(Waiter, GivesUpAtItsDeadlineAndTheCallGoesOn) {
    Waiter waiter(CallIdentity{7, 0}, Waiter::newCall());
    bool timedOut = false;
    const auto began = Clock::now();
    EXPECT_TRUE(waiter.wait(began + std::chrono::milliseconds(30), timedOut) == nullptr);
    EXPECT_TRUE(timedOut);
    EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(30));

    std::thread loop([&] { waiter.finish(KJ_EXCEPTION(FAILED, "late")); });
    loop.join();
    EXPECT_TRUE(waiter.wait(Clock::now() + std::chrono::seconds(5), timedOut) != nullptr);
    EXPECT_FALSE(timedOut);

    const auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watched = held;
    {
        Waiter late(CallIdentity{7, 0}, Waiter::newCall());
        late.finish();
        EXPECT_TRUE(late.wait(kForever, timedOut) == nullptr);
        late.deliver(makeTask([held] { ++*held; }));
    }
    EXPECT_EQ(*held, 0);
    EXPECT_EQ(watched.use_count(), 1);
}

TEST(Waiter, GoesOnPastADeliveredTaskThatThrows) {
    Waiter waiter(CallIdentity{7, 0}, Waiter::newCall());
    bool after = false;
    waiter.deliver(makeTask([] { throw std::runtime_error("a callback's fault"); }));
    waiter.deliver(makeTask([&] { after = true; }));
    waiter.finish();
    bool timedOut = true;
    EXPECT_TRUE(waiter.wait(kForever, timedOut) == nullptr);
    EXPECT_TRUE(after);
}

TEST(Waiter, CallNumbersAreUniqueAcrossThreads) {
    constexpr int kThreads = 4;
    constexpr int kEach = 1000;
    std::vector<std::vector<std::uint64_t>> numbers(kThreads);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&numbers, thread] {
            for (int call = 0; call < kEach; ++call) {
                numbers[static_cast<std::size_t>(thread)].push_back(Waiter::newCall());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::vector<std::uint64_t> all;
    for (const auto& some : numbers) all.insert(all.end(), some.begin(), some.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_NE(all.front(), 0u);
}

}  // namespace
}  // namespace transport_test
