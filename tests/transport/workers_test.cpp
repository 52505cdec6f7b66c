// WorkerPool (workers.h): no more threads than its limit, the tasks beyond
// waiting in its queue, its drain, and its idle threads ending.
#include "threads/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <thread>

#include "held_tasks.h"

namespace transport_test {
namespace {

using pelto::transport::makeTask;
using pelto::transport::WorkerPool;

constexpr auto kLongEnough = std::chrono::seconds(5);

// Until `threads()` is `count`; false after five seconds.
bool threadsBecome(const WorkerPool& pool, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kLongEnough;
    while (pool.threads() != count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(WorkerPool, RunsAtMostItsLimitOfThreadsAndQueuesTheTasksBeyond) {
    WorkerPool pool(3);
    HeldTasks held;
    for (int task = 0; task < 8; ++task) pool.post(makeTask([&] { held.enter(); }));
    ASSERT_TRUE(held.waitEntered(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for a fourth, were the limit not kept
    EXPECT_EQ(held.entered(), 3u);
    EXPECT_EQ(pool.threads(), 3u);
    EXPECT_EQ(pool.queued(), 5u);

    // A raised limit starts a thread for what waits at once, not at the next
    // post; and it is never lowered.
    pool.raiseLimit(4);
    EXPECT_EQ(pool.limit(), 4u);
    ASSERT_TRUE(held.waitEntered(4));
    EXPECT_EQ(pool.threads(), 4u);
    pool.raiseLimit(2);
    EXPECT_EQ(pool.limit(), 4u);
    pool.post(makeTask([&] { held.enter(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(pool.threads(), 4u);

    held.releaseAll();
    ASSERT_TRUE(held.waitLeft(9));
    EXPECT_EQ(held.most(), 4u);
    EXPECT_EQ(pool.queued(), 0u);
}

TEST(WorkerPool, DrainRunsWhatIsQueuedAndJoinsEveryThread) {
    WorkerPool pool(2);
    HeldTasks held;
    std::atomic<int> quick{0};
    for (int task = 0; task < 2; ++task) pool.post(makeTask([&] { held.enter(); }));
    for (int task = 0; task < 4; ++task) pool.post(makeTask([&] { ++quick; }));
    ASSERT_TRUE(held.waitEntered(2));
    std::thread releasing([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        held.releaseAll();
    });
    EXPECT_TRUE(pool.drain(std::chrono::steady_clock::time_point::max()));
    releasing.join();
    EXPECT_EQ(quick.load(), 4);
    EXPECT_EQ(pool.threads(), 0u);
}

// At the deadline a busy thread is let go of: it ends by itself once its task
// returns, after what is queued behind it.
TEST(WorkerPool, DrainUntilADeadlineLeavesABusyThreadToEndByItself) {
    HeldTasks held;
    const auto after = std::make_shared<std::atomic<bool>>(false);
    {
        WorkerPool pool(1);
        pool.post(makeTask([&] { held.enter(); }));
        pool.post(makeTask([after] { after->store(true); }));
        ASSERT_TRUE(held.waitEntered(1));
        EXPECT_FALSE(pool.drain(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
        EXPECT_EQ(pool.threads(), 0u);
    }
    held.releaseOne();
    ASSERT_TRUE(held.waitLeft(1));
    const auto deadline = std::chrono::steady_clock::now() + kLongEnough;
    while (!after->load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(after->load());
}

// The runtime's end may come on a worker: the thread that drains does not
// wait for itself.
TEST(WorkerPool, ATaskMayDrainItsOwnPool) {
    WorkerPool pool(2);
    HeldTasks done;
    done.releaseAll();
    std::atomic<bool> joined{false};
    pool.post(makeTask([&] {
        joined = pool.drain(std::chrono::steady_clock::now() + kLongEnough);
        done.enter();
    }));
    ASSERT_TRUE(done.waitLeft(1));
    EXPECT_TRUE(joined.load());
}

TEST(WorkerPool, IdleThreadsBeyondTheFirstEnd) {
    WorkerPool pool(4, std::chrono::milliseconds(20));
    HeldTasks held;
    for (int task = 0; task < 4; ++task) pool.post(makeTask([&] { held.enter(); }));
    ASSERT_TRUE(held.waitEntered(4));
    EXPECT_EQ(pool.threads(), 4u);
    held.releaseAll();
    ASSERT_TRUE(held.waitLeft(4));
    EXPECT_TRUE(threadsBecome(pool, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // five lifetimes: the first stays
    EXPECT_EQ(pool.threads(), 1u);
    pool.post(makeTask([&] { held.enter(); }));
    EXPECT_TRUE(held.waitLeft(5));
}

TEST(WorkerPool, GoesOnPastATaskThatThrows) {
    WorkerPool pool(1);
    HeldTasks done;
    done.releaseAll();
    std::atomic<bool> onWorker{false};
    pool.post(makeTask([] { throw std::runtime_error("a task's fault"); }));
    pool.post(makeTask([&] {
        onWorker = WorkerPool::onWorker();
        done.enter();
    }));
    ASSERT_TRUE(done.waitLeft(1));
    EXPECT_TRUE(onWorker.load());
    EXPECT_FALSE(WorkerPool::onWorker());
}

}  // namespace
}  // namespace transport_test
