// The board's rules, called directly in C++: which chunks it accepts, which
// transfers succeed or fail on request, what sessions refuse, its low power,
// what it counts, and the ordering the clients rely on (close waits for
// transfers in flight; listeners hear every reset, and nothing once removed).
#include "board/board.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vrel/iface/pelto/pelto_tostring.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vrel::iface::pelto;
using example::Board;
using testing::ElementsAre;

// Scanlines in a full chunk. The expected texts below follow from it: one chunk stored reads as 64
// scanlines, two as 128.
constexpr int kPixels = 100;
constexpr int kChunk = 64;

// Records what the board tells it, as text; transferCompleted comes from the
// board's worker, so it is locked and can be waited for.
class Recorder final : public ITransferClient, public IWriteChunkMonitor, public IStatusClient {
public:
    // ToString gives a bool as 1 or 0, so an accepted chunk that brings the bitmap to 128
    // scanlines is recorded as "handled 1 128", and a refused one as "handled 0" with the
    // unchanged count.
    void writeChunkHandled(bool accepted, int stored) override {
        record("handled " + ToString(accepted) + " " + ToString(stored));
    }
    void chunkWriteCompleted(int chunk) override { record("chunk " + ToString(chunk)); }
    void bitmapPrepared(std::shared_ptr<IBitmap>) override { record("prepared"); }
    // Adds its event under its own lock instead of through record, which would lock the same
    // non-recursive mutex again. Event, thread and count change together, so a waiter that sees
    // the new count also finds the event in take.
    void transferCompleted(std::shared_ptr<IBitmap>, TransferResult result) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back("completed " + ToString(result));
        completedOn_ = std::this_thread::get_id();
        ++completions_;
        done_.notify_all();
    }
    void connected() override { record("connected"); }
    void disconnected() override { record("disconnected"); }

    // Empties the list as it returns it, so each call yields only what was told since the last
    // one. The completion count is left alone.
    std::vector<std::string> take() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(events_, {});
    }
    // The count is a running total since the recorder was made, not a number of further
    // completions. The predicate is checked before sleeping, so a completion that came before the
    // call is not missed. Returns false after ten seconds instead of hanging the test.
    bool waitForCompletions(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return done_.wait_for(lock, std::chrono::seconds(10), [&] { return completions_ >= count; });
    }
    std::thread::id completedOn() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return completedOn_;
    }

private:
    void record(std::string event) {
        const std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
    }

    // Mutable so that the const completedOn can lock it. It guards all the fields below.
    mutable std::mutex mutex_;
    std::condition_variable done_;
    std::vector<std::string> events_;
    std::thread::id completedOn_;
    int completions_ = 0;
};

// Right and bottom are exclusive: on a bitmap of 100 pixels by 128 scanlines, window(0, 0, 100,
// 128) covers all of it, and a window whose left equals its right is empty.
Coordinates window(int left, int top, int right, int bottom) {
    Coordinates coordinates;
    coordinates.setLeft(left);
    coordinates.setTop(top);
    coordinates.setRight(right);
    coordinates.setBottom(bottom);
    return coordinates;
}

// A board woken from low power.
std::shared_ptr<Board> wokenBoard(example::BoardOptions options = {}) {
    auto board = Board::start(std::move(options));
    // Must come before any openSession, which yields an empty session while the board is in low
    // power.
    board->initializeAfterLowPower();
    return board;
}

class BoardTest : public testing::Test {
protected:
    // Runs after tests that have already stopped the board as well, which is fine because stop is
    // idempotent.
    void TearDown() override { board->stop(); }

    // A session subscribed by the recorder.
    std::shared_ptr<ISession> openSession() {
        int number = 0;
        auto opened = board->openSession("test", "job", 5, number);
        // A refused session is empty and is returned as it is, so a test can check for it.
        if (opened) opened->subscribe(recorder);
        return opened;
    }

    // A bitmap of kPixels by `scanlines` in the session.
    std::shared_ptr<IBitmap> newBitmap(int scanlines) {
        // Always uses the fixture's session, even when a test has opened others or replaced the
        // board. The result is empty when the session refuses the size or is closed.
        BitmapInfo info;
        info.setCntPixelsPerScanline(kPixels);
        info.setCntScanlines(scanlines);
        return session->createBitmap(info);
    }

    // The recorder's events after preparing, once the transfer has completed.
    std::vector<std::string> transfer(IBitmap& bitmap, const TransferInfo& info) {
        bitmap.prepareForTransfer(info);
        // The target is the total of completions so far, so the third call waits for three. This
        // holds only while every earlier transfer heard by the recorder also went through this
        // helper: one prepared directly would let the wait end a transfer too early.
        EXPECT_TRUE(recorder->waitForCompletions(++completions_));
        return recorder->take();
    }

    // The order of these members matters. Initializers run in declaration order, and the one for
    // session calls openSession, which uses both board and recorder.
    std::shared_ptr<Board> board = wokenBoard();
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<ISession> session = openSession();
    int completions_ = 0;
};

// The recorder serves as monitor and as the session's subscriber, so an accepted chunk leaves two
// events, monitor first, and a refused chunk only the monitor's.
TEST_F(BoardTest, AcceptsOnlyTheNextChunkInOrderAndWithinTheBitmap) {
    struct Case {
        const char* what;
        int index;
        int first;
        int count;
        std::vector<std::string> told;
    };
    // Each on a bitmap of two chunks' scanlines that already holds chunk 0.
    const Case cases[] = {
        {"the next chunk", 1, kChunk, kChunk, {"handled 1 128", "chunk 1"}},
        {"a shorter next chunk", 1, kChunk, 1, {"handled 1 65", "chunk 1"}},
        {"a repeated index", 0, kChunk, kChunk, {"handled 0 64"}},
        {"a skipped index", 2, kChunk, kChunk, {"handled 0 64"}},
        {"overlapping scanlines", 1, kChunk - 1, kChunk, {"handled 0 64"}},
        {"a gap before the scanlines", 1, kChunk + 1, kChunk - 1, {"handled 0 64"}},
        {"no scanlines", 1, kChunk, 0, {"handled 0 64"}},
        {"a negative count", 1, kChunk, -1, {"handled 0 64"}},
        {"one scanline past the end", 1, kChunk, kChunk + 1, {"handled 0 64"}},
        {"a count that overflows the end", 1, kChunk, INT_MAX, {"handled 0 64"}},
    };
    // A fresh bitmap for each case keeps one case's chunk from changing the next one's starting
    // point of 64 stored scanlines out of 128. In the gap case, 65 + 63 ends exactly at 128, so
    // only the start is wrong. In the overflow case, 64 + INT_MAX does not fit an int, so the
    // count has to be compared with the 64 scanlines still missing, not added to the start.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto bitmap = newBitmap(2 * kChunk);
        bitmap->writeChunk(0, 0, kChunk, recorder);
        // Drops the two events of chunk 0, leaving only what the tested chunk causes.
        recorder->take();
        bitmap->writeChunk(c.index, c.first, c.count, recorder);
        EXPECT_EQ(recorder->take(), c.told);
    }
}

TEST_F(BoardTest, RefusesChunksOnceTheBitmapIsPreparedClosedOrAborted) {
    const std::pair<const char*, std::function<void(IBitmap&)>> endings[] = {
        {"prepared", [](IBitmap& bitmap) { bitmap.prepareForTransfer(TransferInfo()); }},
        {"closed", [](IBitmap& bitmap) { bitmap.close(); }},
        {"aborted", [](IBitmap& bitmap) { bitmap.abort(); }},
    };
    board->stop();  // a stopped board fails transfers at once: nothing is told later
    for (const auto& [what, end] : endings) {
        SCOPED_TRACE(what);
        const auto bitmap = newBitmap(2 * kChunk);
        bitmap->writeChunk(0, 0, kChunk, recorder);
        end(*bitmap);
        // Drops the events of chunk 0 and of the ending. The transfer's completion is among them,
        // since the stopped board tells it before prepareForTransfer returns.
        recorder->take();
        bitmap->writeChunk(1, kChunk, kChunk, recorder);
        EXPECT_THAT(recorder->take(), ElementsAre("handled 0 64"));
    }
}

TEST_F(BoardTest, ATransferSucceedsForACompleteBitmapClippedWithinIt) {
    struct Case {
        const char* what;
        int chunks;  // of the bitmap's two
        std::optional<Coordinates> clip;
        const char* result;
    };
    const char* const ok = "completed TRANSFERRESULT_OK";
    const char* const failed = "completed TRANSFERRESULT_FAILED_RESET_REQUIRED";
    // The cases that succeed have to stay first. All share the fixture's session, and after a
    // failed transfer that session fails every further one until resetBoard, which this loop never
    // calls. A succeeding case placed below a failing one would therefore fail too.
    const Case cases[] = {
        {"no clipping window", 2, std::nullopt, ok},
        {"the whole bitmap", 2, window(0, 0, kPixels, 2 * kChunk), ok},
        {"an inner window", 2, window(1, 1, kPixels - 1, 2 * kChunk - 1), ok},
        {"one pixel too wide", 2, window(0, 0, kPixels + 1, 2 * kChunk), failed},
        {"one scanline too tall", 2, window(0, 0, kPixels, 2 * kChunk + 1), failed},
        {"left of the bitmap", 2, window(-1, 0, kPixels, 2 * kChunk), failed},
        {"above the bitmap", 2, window(0, -1, kPixels, 2 * kChunk), failed},
        {"an empty window", 2, window(10, 0, 10, 2 * kChunk), failed},
        {"an inverted window", 2, window(0, 20, kPixels, 10), failed},
        {"scanlines missing", 1, std::nullopt, failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto bitmap = newBitmap(2 * kChunk);
        // Without a monitor only the subscriber's chunk events arrive, and the take below drops
        // them.
        for (int chunk = 0; chunk < c.chunks; ++chunk) bitmap->writeChunk(chunk, chunk * kChunk, kChunk, nullptr);
        recorder->take();
        TransferInfo info;
        if (c.clip) info.setClippingWindow(*c.clip);
        EXPECT_THAT(transfer(*bitmap, info), ElementsAre("prepared", c.result));
    }
}

TEST_F(BoardTest, TellsBitmapPreparedBeforeReturningAndTransferCompletedFromItsWorker) {
    const auto bitmap = newBitmap(kChunk);
    bitmap->writeChunk(0, 0, kChunk, nullptr);
    recorder->take();
    bitmap->prepareForTransfer(TransferInfo());
    // The worker may or may not have told the completion by now, so only the first event is
    // certain here. Whatever comes later is appended to this list after stop.
    std::vector<std::string> told = recorder->take();
    // An assertion that ends the test, because front on an empty vector is undefined.
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.front(), "prepared");
    bitmap->prepareForTransfer(TransferInfo());  // a bitmap is transferred once
    board->stop();                               // runs the queued transfers
    // Stop has joined the worker, so nothing more can arrive and the full list can be compared.
    // The second prepareForTransfer must have added neither event.
    for (std::string& event : recorder->take()) told.push_back(std::move(event));
    EXPECT_THAT(told, ElementsAre("prepared", "completed TRANSFERRESULT_OK"));
    EXPECT_NE(recorder->completedOn(), std::this_thread::get_id());
}

TEST_F(BoardTest, CloseWaitsForTransfersInFlightThenLetsGoOfTheSubscriber) {
    // A subscriber slow to hear its transfer; the pause only widens the window
    // in which a close that did not wait would return first.
    class Slow final : public ITransferClient {
    public:
        void chunkWriteCompleted(int) override {}
        void bitmapPrepared(std::shared_ptr<IBitmap>) override {}
        void transferCompleted(std::shared_ptr<IBitmap>, TransferResult) override {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            heard = true;
        }
        std::atomic<bool> heard{false};
    };
    const auto slow = std::make_shared<Slow>();
    // Takes the recorder's place as the session's subscriber, so the completion goes to the slow
    // client.
    session->subscribe(slow);
    const auto bitmap = newBitmap(kChunk);
    bitmap->writeChunk(0, 0, kChunk, nullptr);
    bitmap->prepareForTransfer(TransferInfo());
    session->close();
    // Read straight after close with no wait of its own: it is true only if close returned after
    // transferCompleted had run to its end.
    EXPECT_TRUE(slow->heard);
    // A count of 1 is the local pointer alone, although the bitmap is still held here.
    EXPECT_EQ(slow.use_count(), 1) << "the board still holds the subscriber";
    session->subscribe(slow);
    EXPECT_EQ(slow.use_count(), 1) << "a closed session took a subscriber";
}

TEST_F(BoardTest, SessionsRefuseWhatTheBoardCannotTake) {
    // Starts at -1 so that the 0 checked below must have been written by the refusal.
    int number = -1;
    EXPECT_EQ(board->openSession("test", "job", -1, number), nullptr);
    EXPECT_EQ(number, 0);
    number = -1;
    EXPECT_EQ(board->openSession("test", "job", Board::kMaxPriority + 1, number), nullptr);
    EXPECT_EQ(number, 0);
    EXPECT_NE(board->openSession("test", "job", 0, number), nullptr);
    // The two refusals in between used up no number.
    EXPECT_EQ(number, 2) << "the fixture's session is number 1";
    EXPECT_NE(board->openSession("test", "job", Board::kMaxPriority, number), nullptr);
    EXPECT_EQ(number, 3);

    EXPECT_EQ(newBitmap(0), nullptr);
    BitmapInfo noPixels;
    // The pixel count is left unset, so this bitmap has scanlines but no width.
    noPixels.setCntScanlines(kChunk);
    EXPECT_EQ(session->createBitmap(noPixels), nullptr);
    session->close();
    EXPECT_EQ(newBitmap(kChunk), nullptr) << "a closed session creates no bitmap";
    // Counts on the board's side, under the client name the fixture opens its session with:
    // refused bitmaps are not counted.
    EXPECT_EQ(board->tally("test").bitmaps, 0);
}

TEST_F(BoardTest, EveryListenerHearsEveryResetUntilRemoved) {
    const auto first = std::make_shared<Recorder>();
    const auto second = std::make_shared<Recorder>();
    board->addStatusListener("first", first);
    board->addStatusListener("second", second);
    board->resetBoard();
    board->removeStatusListener(first);
    board->removeStatusListener(first);  // no longer there: nothing happens
    board->resetBoard();
    // One connected on being added, then a pair for each reset heard: 1 + 2 events for the first
    // listener, 1 + 2 * 2 for the second.
    EXPECT_THAT(first->take(), ElementsAre("connected", "disconnected", "connected"));
    EXPECT_THAT(second->take(), ElementsAre("connected", "disconnected", "connected", "disconnected", "connected"));
    EXPECT_EQ(first.use_count(), 1);
    // Still 1 after two calls, as the second found nothing to remove.
    EXPECT_EQ(board->tally("first").listenersRemoved, 1);
    board->removeStatusListener(second);
}

TEST_F(BoardTest, AStoppedBoardFailsATransferAtOnce) {
    const auto bitmap = newBitmap(kChunk);
    bitmap->writeChunk(0, 0, kChunk, nullptr);
    board->stop();
    // Drops the chunk event, so that the list below holds only what prepareForTransfer caused.
    recorder->take();
    bitmap->prepareForTransfer(TransferInfo());
    EXPECT_THAT(recorder->take(), ElementsAre("prepared", "completed TRANSFERRESULT_FAILED_RESET_REQUIRED"));
    // With the worker gone, the completion is told on the calling thread, inside
    // prepareForTransfer.
    EXPECT_EQ(recorder->completedOn(), std::this_thread::get_id());
}

TEST_F(BoardTest, RefusesSessionsInLowPowerUntilWoken) {
    const auto asleep = Board::start();
    int number = -1;
    EXPECT_TRUE(asleep->inLowPower());
    EXPECT_EQ(asleep->openSession("test", "job", 5, number), nullptr);
    EXPECT_EQ(number, 0);
    asleep->initializeAfterLowPower();
    EXPECT_FALSE(asleep->inLowPower());
    EXPECT_NE(asleep->openSession("test", "job", 5, number), nullptr);
    // The session refused in low power took no number, so the first one opened is number 1.
    EXPECT_EQ(number, 1);
    asleep->initializeAfterLowPower();  // awake already: nothing changes
    EXPECT_FALSE(asleep->inLowPower());
    EXPECT_EQ(asleep->sessionsRefusedInLowPower(), 1);
    // Calls are counted whether or not they had an effect: the wake-up that changed nothing counts
    // here, and the refused openSession counts below.
    EXPECT_EQ(asleep->calls(JOB_CALL_transfer__initialize_after_low_power), 2);
    EXPECT_EQ(asleep->calls(JOB_CALL_transfer__open_session), 2);
    asleep->stop();
}

TEST_F(BoardTest, FailsTheFirstTransferOfARequestedSizeInEachSessionThenNeedsAReset) {
    board->stop();
    // The options name one size, 100 pixels by 64 scanlines, and leave log and caller empty. The
    // fixture's session still belongs to the stopped board, so this test opens its own sessions on
    // the new one.
    board = wokenBoard({{{kPixels, kChunk}}, {}, {}});
    const auto transferOf = [this](ISession& in, int scanlines) {
        BitmapInfo info;
        info.setCntPixelsPerScanline(kPixels);
        info.setCntScanlines(scanlines);
        const auto bitmap = in.createBitmap(info);
        // The whole bitmap goes in one chunk, so it is complete and only the requested failure or
        // a pending reset can make the transfer fail.
        bitmap->writeChunk(0, 0, scanlines, nullptr);
        recorder->take();
        // The last event is the completion, since prepared comes before it.
        return transfer(*bitmap, TransferInfo()).back();
    };
    const char* const ok = "completed TRANSFERRESULT_OK";
    const char* const failed = "completed TRANSFERRESULT_FAILED_RESET_REQUIRED";

    const auto first = openSession();
    EXPECT_EQ(transferOf(*first, kChunk + 1), ok) << "another size";
    EXPECT_EQ(transferOf(*first, kChunk), failed) << "on request";
    EXPECT_EQ(transferOf(*first, kChunk + 1), failed) << "the session needs a reset";
    board->resetBoard();
    // The reset clears the session's need for one but not its memory of the size, so the same size
    // now succeeds.
    EXPECT_EQ(transferOf(*first, kChunk), ok) << "once per session and size";

    const auto second = openSession();
    EXPECT_EQ(transferOf(*second, kChunk), failed) << "again in another session";
    EXPECT_EQ(transferOf(*first, kChunk), ok) << "a session is not hurt by another's failure";
    // The three are 64 and then 65 scanlines in the first session, and 64 in the second. The
    // middle one failed for want of a reset, so only two count as on request.
    EXPECT_EQ(board->tally("test").transfersFailed, 3);
    EXPECT_EQ(board->tally("test").transfersFailedOnRequest, 2);
}

TEST_F(BoardTest, StopWithdrawsTheRegistrationOnlyOfTheBoardThatHoldsIt) {
    // Starting a board registers it in place of the fixture's, so Connect reaches this one from
    // here on.
    const auto newer = Board::start();
    board->stop();  // registered before newer: withdraws nothing
    // Goes through the registration instead of calling newer directly: newer wakes only if it is
    // still the registered server.
    ITransfer::Connect()->initializeAfterLowPower();
    EXPECT_FALSE(newer->inLowPower()) << "the newer board was withdrawn";
    newer->stop();
    EXPECT_EQ(ITransfer::Connect()->getFirmwareVersion(), "") << "a board is still registered";
}

TEST_F(BoardTest, CountsWhatItLetsGoOfUnfinished) {
    {
        const auto left = openSession();
        BitmapInfo info;
        info.setCntPixelsPerScanline(kPixels);
        info.setCntScanlines(2 * kChunk);
        // The bitmap is held only by this expression, so it is let go of at the semicolon with 64
        // of its 128 scanlines stored, neither closed nor aborted.
        left->createBitmap(info)->writeChunk(0, 0, kChunk, nullptr);
        auto aborted = left->createBitmap(info);
        aborted->abort();
    }
    const auto listener = std::make_shared<Recorder>();
    board->addStatusListener("test", listener);
    board->stop();
    const example::ClientTally tally = board->tally("test");
    EXPECT_EQ(tally.sessionsLeftOpen, 1) << "the fixture's session is still held";
    // Only the first bitmap: the aborted one is counted as aborted and not as unfinished too.
    EXPECT_EQ(tally.bitmapsUnfinished, 1);
    EXPECT_EQ(tally.aborted, 1);
    EXPECT_EQ(tally.listenersLeft, 1);
    EXPECT_EQ(listener.use_count(), 1) << "stop let go of the listener never removed";
}

TEST_F(BoardTest, ARemovedListenerHasHeardTheResetInProgressToItsEnd) {
    // A listener slow to hear disconnected; the pause only widens the window
    // in which a removal that did not wait would return in the middle.
    class Slow final : public IStatusClient {
    public:
        void connected() override { ++connections; }
        void disconnected() override {
            // Set before the pause, so the test thread below, which spins on it, calls
            // removeStatusListener while the reset is still telling this listener.
            hearing = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::atomic<bool> hearing{false};
        std::atomic<int> connections{0};
    };
    const auto slow = std::make_shared<Slow>();
    board->addStatusListener("slow", slow);
    std::thread reset([this] { board->resetBoard(); });
    while (!slow->hearing) std::this_thread::yield();
    board->removeStatusListener(slow);
    // One connected from being added and one from the end of the reset. A removal that returned
    // during the pause would find 1. This must not be an ASSERT: leaving the test before the join
    // would destroy a running thread, which ends the process.
    EXPECT_EQ(slow->connections, 2) << "removed before the reset told it connected again";
    reset.join();
    // Checked again once resetBoard has returned, to show that nothing was told after the removal.
    EXPECT_EQ(slow->connections, 2);
}

}  // namespace
