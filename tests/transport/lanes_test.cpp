// Lanes (dispatch.h): the calls of one lane one after another in the order
// they came, the lanes of a connection in turn, and a connection on no more
// than its share of the workers, on a pool of this process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "held_tasks.h"
#include "threads/routing.h"
#include "threads/workers.h"

namespace transport_test {
namespace {

using pelto::transport::Lanes;
using pelto::transport::makeTask;
using pelto::transport::WorkerPool;

constexpr Lanes::Key thread(std::uint64_t number) { return Lanes::Key{number, false}; }
constexpr Lanes::Key object(std::uint64_t address) { return Lanes::Key{address, true}; }

// The names of the tasks, in the order they ran.
class Ran {
public:
    void add(std::string name) {
        const std::lock_guard<std::mutex> lock(mutex_);
        names_.push_back(std::move(name));
    }
    std::vector<std::string> names() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return names_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> names_;
};

// Until the lanes have given back every worker; false after five seconds.
bool idle(const Lanes& lanes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (lanes.load().running != 0 || lanes.load().waiting != 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(Lanes, RunTheTasksOfALaneOneAtATimeInTheOrderTheyCame) {
    constexpr std::size_t kLanes = 3;
    constexpr int kTasks = 200;
    WorkerPool pool(4);
    const auto lanes = std::make_shared<Lanes>(pool, kLanes);
    std::vector<std::vector<int>> ran(kLanes);
    std::vector<std::atomic<int>> inside(kLanes);
    std::atomic<int> overlaps{0};
    HeldTasks done;
    done.releaseAll();  // every task passes at once: it only counts them
    for (int task = 0; task < kTasks; ++task) {
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            lanes->post(thread(lane + 1), makeTask([&, lane, task] {
                            if (inside[lane].fetch_add(1) != 0) ++overlaps;
                            ran[lane].push_back(task);  // one task of a lane at a time, or the sanitizer tells
                            inside[lane].fetch_sub(1);
                            done.enter();
                        }));
        }
    }
    ASSERT_TRUE(done.waitLeft(kLanes * kTasks));
    ASSERT_TRUE(idle(*lanes));
    EXPECT_EQ(overlaps.load(), 0);
    std::vector<int> inOrder(kTasks);
    for (int task = 0; task < kTasks; ++task) inOrder[static_cast<std::size_t>(task)] = task;
    for (std::size_t lane = 0; lane < kLanes; ++lane) EXPECT_EQ(ran[lane], inOrder) << "lane " << lane;
}

// With one worker for the connection, each lane runs one task and goes behind
// the others: a thread that makes many calls does not keep the others waiting.
TEST(Lanes, TakeTurnsOneTaskEach) {
    WorkerPool pool(4);
    const auto lanes = std::make_shared<Lanes>(pool, 1);
    HeldTasks first;
    Ran ran;
    lanes->post(thread(1), makeTask([&] {
                    first.enter();
                    ran.add("a1");
                }));
    ASSERT_TRUE(first.waitEntered(1));
    for (const char* name : {"a2", "a3"}) lanes->post(thread(1), makeTask([&ran, name] { ran.add(name); }));
    for (const char* name : {"b1", "b2", "b3"}) lanes->post(thread(2), makeTask([&ran, name] { ran.add(name); }));
    for (const char* name : {"c1", "c2", "c3"}) lanes->post(object(1), makeTask([&ran, name] { ran.add(name); }));
    EXPECT_EQ(lanes->load().running, 1u);
    EXPECT_EQ(lanes->load().waiting, 8u);
    first.releaseAll();
    ASSERT_TRUE(idle(*lanes));
    EXPECT_EQ(ran.names(), (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "c2", "a3", "b3", "c3"}));
}

// Work of other connections that waits for the pool runs before the lane's
// next task: the lane gives its worker back between tasks.
TEST(Lanes, GoBehindWorkThatWaitsForThePool) {
    WorkerPool pool(1);
    const auto lanes = std::make_shared<Lanes>(pool, 1);
    HeldTasks first;
    Ran ran;
    lanes->post(thread(1), makeTask([&] {
                    first.enter();
                    ran.add("a1");
                }));
    ASSERT_TRUE(first.waitEntered(1));
    lanes->post(thread(1), makeTask([&] { ran.add("a2"); }));
    pool.post(makeTask([&] { ran.add("other"); }));
    first.releaseAll();
    ASSERT_TRUE(idle(*lanes));
    pool.drain(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    EXPECT_EQ(ran.names(), (std::vector<std::string>{"a1", "other", "a2"}));
}

// A lane waiting in a call counts against the share; the next lane runs when
// one ends, and another connection finds the workers the share leaves.
TEST(Lanes, RunAtMostTheConnectionsShareOfWorkersAtOnce) {
    WorkerPool pool(8);
    const auto lanes = std::make_shared<Lanes>(pool, 2);
    HeldTasks held;
    const Lanes::Key keys[] = {thread(1), object(1), thread(2), thread(3), object(4)};
    for (const Lanes::Key key : keys) lanes->post(key, makeTask([&] { held.enter(); }));
    ASSERT_TRUE(held.waitEntered(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for a third, were the share not kept
    EXPECT_EQ(held.entered(), 2u);
    EXPECT_EQ(lanes->load().running, 2u);
    EXPECT_EQ(lanes->load().waiting, 3u);

    const auto other = std::make_shared<Lanes>(pool, 2);
    HeldTasks others;
    others.releaseAll();
    other->post(thread(1), makeTask([&] { others.enter(); }));
    EXPECT_TRUE(others.waitLeft(1));

    for (std::size_t ended = 1; ended <= 3; ++ended) {
        held.releaseOne();
        ASSERT_TRUE(held.waitEntered(2 + ended));
        EXPECT_EQ(held.inside(), 2u);
    }
    held.releaseAll();
    ASSERT_TRUE(held.waitLeft(5));
    ASSERT_TRUE(idle(*lanes));
    EXPECT_EQ(held.most(), 2u);
}

// The connection's end does not take its queued calls with it: each still
// runs, in its lane's order (it finds the connection gone itself), and the
// lanes go with the last.
TEST(Lanes, RunWhatIsQueuedAfterTheConnectionHasLetGo) {
    WorkerPool pool(2);
    auto lanes = std::make_shared<Lanes>(pool, 1);
    const std::weak_ptr<Lanes> gone = lanes;
    HeldTasks first;
    Ran ran;
    lanes->post(thread(1), makeTask([&] {
                    first.enter();
                    ran.add("a1");
                }));
    lanes->post(thread(1), makeTask([&] { ran.add("a2"); }));
    lanes->post(thread(2), makeTask([&] { ran.add("b1"); }));
    ASSERT_TRUE(first.waitEntered(1));
    lanes.reset();
    EXPECT_FALSE(gone.expired());
    first.releaseAll();
    pool.drain(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    EXPECT_EQ(ran.names(), (std::vector<std::string>{"a1", "b1", "a2"}));
    EXPECT_TRUE(gone.expired());
}

TEST(Lanes, GoOnPastATaskThatThrows) {
    WorkerPool pool(1);
    const auto lanes = std::make_shared<Lanes>(pool, 1);
    Ran ran;
    lanes->post(thread(1), makeTask([] { throw std::runtime_error("a call's fault"); }));
    lanes->post(thread(1), makeTask([&] { ran.add("after"); }));
    ASSERT_TRUE(idle(*lanes));
    EXPECT_EQ(ran.names(), std::vector<std::string>{"after"});
}

}  // namespace
}  // namespace transport_test
