// The budget (budget.h): claims given back as they go, the room a connection
// finds by what it and the others hold, and the holdings that wait for room
// woken as it comes, those that hold the least first.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "io/budget.h"
#include "io/loop.h"
#include "loop_here.h"

namespace transport_test {
namespace {

using pelto::transport::Budget;
using pelto::transport::Claim;
using pelto::transport::Holding;

constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

class Claims : public ::testing::Test {
protected:
    // KJ's loop may throw from its destructor; a test fixture's may not.
    ~Claims() noexcept override = default;

    std::shared_ptr<Holding> holding(std::uint64_t bound = kUnbounded) {
        return std::make_shared<Holding>(budget, bound, loop.entry);
    }

    LoopHere loop;
    std::shared_ptr<Budget> budget = std::make_shared<Budget>(1000);
};

TEST_F(Claims, AreGivenBackAsTheyGo) {
    const auto one = holding();
    const auto other = holding();
    Claim claim = one->claim(100);
    const Claim elsewhere = other->claim(50);
    EXPECT_EQ(one->held(), 100u);
    EXPECT_EQ(budget->used(), 150u);

    Claim part = claim.take(30);
    EXPECT_EQ(claim.bytes(), 70u);
    EXPECT_EQ(part.bytes(), 30u);
    EXPECT_EQ(one->held(), 100u);  // taken apart, not given back
    part = Claim();
    EXPECT_EQ(one->held(), 70u);
    claim.giveBack(20);
    EXPECT_EQ(one->held(), 50u);
    claim.giveBack(500);  // no more than it holds
    EXPECT_EQ(one->held(), 0u);
    EXPECT_EQ(claim.bytes(), 0u);

    Claim joined = one->claim(40);
    joined.add(one->claim(10));
    EXPECT_EQ(joined.bytes(), 50u);
    Claim empty;
    empty.add(std::move(joined));  // an empty claim takes the other's holding
    EXPECT_EQ(one->held(), 50u);
    { const Claim moved = std::move(empty); }
    EXPECT_EQ(one->held(), 0u);
    EXPECT_EQ(budget->used(), 50u);
    EXPECT_EQ(one->claim(0).bytes(), 0u);
}

struct RoomCase {
    const char* name;
    std::uint64_t others;  // held by another connection
    std::uint64_t held;
    std::uint64_t bound;
    std::uint64_t bytes;
    bool room;
};

// In a budget of 1000: room for twice the bytes beyond what the server and
// the connection hold, and the connection within its bound.
const RoomCase kRoomCases[] = {
    {"AnEmptyBudgetHasRoomForHalf", 0, 0, kUnbounded, 500, true},
    {"AnEmptyBudgetHasNoRoomForMoreThanHalf", 0, 0, kUnbounded, 501, false},
    {"WhatTheOthersHoldLeavesLess", 600, 0, kUnbounded, 200, true},
    {"WhatTheOthersHoldLeavesNoRoom", 600, 0, kUnbounded, 201, false},
    {"TheLargerHolderWaitsFirst", 100, 300, kUnbounded, 151, false},
    {"TheSmallerHolderStillFindsRoom", 300, 100, kUnbounded, 151, true},
    {"ASmallMessageFindsRoomAfterALargeOneNoLongerDoes", 600, 0, kUnbounded, 50, true},
    {"WithinItsBound", 0, 90, 100, 10, true},
    {"PastItsBound", 0, 90, 100, 11, false},
    {"NoOverflow", 0, 10, kUnbounded, kUnbounded, false},
    {"NoOverflowPastTheBound", 0, 10, 100, kUnbounded, false},
};

class Room : public Claims, public ::testing::WithParamInterface<RoomCase> {};

TEST_P(Room, IsFoundByWhatTheServerAndTheConnectionHold) {
    const RoomCase& row = GetParam();
    const auto others = holding();
    const auto one = holding(row.bound);
    const Claim elsewhere = others->claim(row.others);
    const Claim held = one->claim(row.held);
    EXPECT_EQ(one->hasRoom(row.bytes), row.room);
    if (!row.room) {
        const std::string why = one->noRoomFor(row.bytes).cStr();
        const bool bound = row.bytes > row.bound || row.held > row.bound - row.bytes;
        EXPECT_NE(why.find(bound ? "its bound" : "max_bytes_total"), std::string::npos) << why;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Room, ::testing::ValuesIn(kRoomCases),
                         [](const ::testing::TestParamInfo<RoomCase>& tested) {
                             return std::string(tested.param.name);
                         });

// One connection never holds more than half of what the others leave.
TEST_F(Claims, AConnectionAloneTakesHalfOfWhatTheOthersLeave) {
    const auto others = holding();
    const auto one = holding();
    const Claim elsewhere = others->claim(200);
    std::vector<Claim> messages;
    while (one->hasRoom(1)) messages.push_back(one->claim(1));
    EXPECT_EQ(one->held(), 400u);
}

// A caller that found no room asks to be woken; room that came between, from
// another loop, wakes it at once, and where its own bound is what it lacks,
// what it gives back wakes it.
TEST_F(Claims, RoomThatCameBeforeTheWaitWakesItAtOnce) {
    const auto one = holding(100);
    bool woken = false;
    kj::Promise<void> waiting = one->roomFor(50).then([&] { woken = true; }).eagerlyEvaluate(nullptr);
    EXPECT_TRUE(loop.turnUntil([&] { return woken; }));

    Claim past = one->claim(150);
    woken = false;
    waiting = one->roomFor(0).then([&] { woken = true; }).eagerlyEvaluate(nullptr);
    loop.turn();
    EXPECT_FALSE(woken);  // the budget has room; the bound has not
    past.giveBack(100);
    EXPECT_TRUE(loop.turnUntil([&] { return woken; }));
}

struct WakeCase {
    const char* name;
    std::uint64_t givenBack;
    std::vector<std::string> woken;
};

// Of a budget of 1000, one holds 900, "small" 10 and "large" 50, each asking
// for 20: neither finds room. What is given back wakes them least held
// first, as long as the room lasts.
const WakeCase kWakeCases[] = {
    {"RoomForOneWakesTheSmallerHolder", 20, {"small"}},
    {"RoomForBothWakesTheSmallerFirst", 800, {"small", "large"}},
    {"TooLittleRoomWakesNeither", 5, {}},
};

class Waking : public Claims, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(Waking, IsInOrderOfWhatTheWaitingHold) {
    const auto big = holding();
    const auto large = holding();
    const auto small = holding();
    Claim most = big->claim(900);
    const Claim largeHeld = large->claim(50);
    const Claim smallHeld = small->claim(10);
    std::vector<std::string> woken;
    // The larger asks first: the order is by what they hold, not by when.
    kj::Promise<void> largeWaits =
        large->roomFor(20).then([&] { woken.emplace_back("large"); }).eagerlyEvaluate(nullptr);
    kj::Promise<void> smallWaits =
        small->roomFor(20).then([&] { woken.emplace_back("small"); }).eagerlyEvaluate(nullptr);
    loop.turn();
    ASSERT_TRUE(woken.empty());

    most.giveBack(GetParam().givenBack);
    const std::size_t expected = GetParam().woken.size();
    EXPECT_TRUE(loop.turnUntil([&] { return woken.size() >= expected; }));
    for (int turn = 0; turn < 10; ++turn) loop.turn();  // and no more
    EXPECT_EQ(woken, GetParam().woken);
}

INSTANTIATE_TEST_SUITE_P(Cases, Waking, ::testing::ValuesIn(kWakeCases),
                         [](const ::testing::TestParamInfo<WakeCase>& tested) {
                             return std::string(tested.param.name);
                         });

// A server's loops share its budget: what one gives back wakes a holding that
// waits on another, also when the release and the wait cross.
TEST(BudgetAcrossLoops, WhatOneLoopGivesBackWakesAWaitOnAnother) {
    using pelto::transport::Loop;
    const Loop asking;
    const Loop giving;
    const auto budget = std::make_shared<Budget>(1000);
    for (int round = 0; round < 300; ++round) {
        // Each holding and claim is made and let go of on its own loop.
        std::shared_ptr<Holding> waiting;
        std::shared_ptr<Holding> full;
        Claim fills;
        giving.run([&] {
            full = std::make_shared<Holding>(budget, kUnbounded, giving.entry());
            fills = full->claim(1000);
        });
        asking.run([&] { waiting = std::make_shared<Holding>(budget, kUnbounded, asking.entry()); });
        std::atomic<bool> go{false};
        std::thread releasing([&] {
            while (!go.load()) std::this_thread::yield();
            giving.run([&] { fills = Claim(); });
        });
        go = true;
        const bool woken = asking.run([&] {
            return waiting->roomFor(100)
                .then([] { return true; })
                .exclusiveJoin(asking.timer().afterDelay(5 * kj::SECONDS).then([] { return false; }));
        });
        releasing.join();
        ASSERT_TRUE(woken) << "round " << round;
        asking.run([&] { waiting.reset(); });
        giving.run([&] { full.reset(); });
    }
    EXPECT_EQ(budget->used(), 0u);
}

}  // namespace
}  // namespace transport_test
