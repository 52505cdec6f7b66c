// The loop thread and the annotated hand-off.
#include "io/loop.h"

#include <future>
#include <stdexcept>
#include <system_error>

#include "base/diagnostics.h"
#include "base/placement.h"
#include "base/spin.h"

#if defined(__SANITIZE_THREAD__)
#define PELTO_TRANSPORT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PELTO_TRANSPORT_TSAN 1
#endif
#endif

#if PELTO_TRANSPORT_TSAN
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace pelto::transport {

namespace {

#if PELTO_TRANSPORT_TSAN
char handOffAddress;
#endif

// A task that fails on the loop has nobody to tell but the diagnostics.
class ReportingErrorHandler final : public kj::TaskSet::ErrorHandler {
public:
    void taskFailed(kj::Exception&& exception) override {
        PELTO_TRANSPORT_REPORT(kMisuse, "transport task failed: %s", exception.getDescription().cStr());
    }
};

}  // namespace

void handOffRelease() {
#if PELTO_TRANSPORT_TSAN
    __tsan_release(&handOffAddress);
#endif
}

void handOffAcquire() {
#if PELTO_TRANSPORT_TSAN
    __tsan_acquire(&handOffAddress);
#endif
}

// A loop that spins takes the task up in its next turn; one that does not is
// woken. The loop stops spinning before it looks at the tasks a last time, so
// a post that sees it spinning is seen by that look.
bool LoopEntry::post(std::unique_ptr<Task>& task) const {
    kj::Own<kj::CrossThreadPromiseFulfiller<void>> wake;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return false;
        posted_.push_back(std::move(task));
        hasPosted_.store(true, std::memory_order_release);
        if (!spinning_.load(std::memory_order_seq_cst)) wake = kj::mv(wakeInbox_);
    }
    if (wake.get() != nullptr) wake->fulfill();
    return true;
}

void LoopEntry::spinning(bool spinning) const { spinning_.store(spinning, std::memory_order_seq_cst); }

bool LoopEntry::runPosted() const {
    std::vector<std::unique_ptr<Task>> tasks;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        tasks.swap(posted_);
        hasPosted_.store(false, std::memory_order_relaxed);
    }
    for (std::unique_ptr<Task>& task : tasks) {
        runContained(*task, "a task on the transport's loop");
        task.reset();
    }
    return !tasks.empty();
}

// Each batch in a turn of its own, so that other events come in between.
kj::Promise<void> LoopEntry::serveInbox(Loop& loop) const {
    if (runPosted()) {
        loop.activity();
        return kj::evalLater([this, &loop] { return serveInbox(loop); });
    }
    auto waiting = kj::newPromiseAndCrossThreadFulfiller<void>();
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!posted_.empty()) return kj::evalLater([this, &loop] { return serveInbox(loop); });
        wakeInbox_ = kj::mv(waiting.fulfiller);
    }
    return waiting.promise.then([this, &loop] { return serveInbox(loop); });
}

// A thread that cannot be started, or an event port that cannot be made
// (out of descriptors: epoll, eventfd, signalfd), fails the constructor, with
// the thread joined; nothing escapes the thread.
Loop::Loop() {
    std::promise<void> started;
    std::future<void> running = started.get_future();
    try {
        thread_ = std::thread(
            [this, &started, lastHandOff = lastHandOffDone_.get_future()]() mutable { main(started, lastHandOff); });
    } catch (const std::system_error& error) {
        kj::throwFatalException(PELTO_TRANSPORT_EXCEPTION(OVERLOADED, "cannot start a loop thread: ", error.what()));
    }
    try {
        running.get();
    } catch (...) {
        thread_.join();
        kj::throwFatalException(
            PELTO_TRANSPORT_EXCEPTION(OVERLOADED, "cannot start a loop thread: ", describe(std::current_exception())));
    }
}

// What fails its start goes to the constructor as text: a kj::Exception must
// not be let go of on another thread than the one that threw it.
void Loop::main(std::promise<void>& started, std::future<void>& lastHandOff) {
    const auto failedToStart = [&started] {
        started.set_exception(std::make_exception_ptr(std::runtime_error(describe(std::current_exception()))));
    };
    const Placement::Thread placed("pelto-loop");
    kj::Maybe<kj::AsyncIoContext> made;
    try {
        made = kj::setupAsyncIo();
    } catch (...) {
        failedToStart();
        return;
    }
    KJ_IF_MAYBE (io, made) {
        bool running = false;
        try {
            ReportingErrorHandler errorHandler;
            kj::TaskSet tasks(errorHandler);
            auto stop = kj::newPromiseAndFulfiller<void>();
            io_ = io;
            tasks_ = &tasks;
            stop_ = kj::mv(stop.fulfiller);
            entry_ = std::make_shared<LoopEntry>(kj::getCurrentThreadExecutor().addRef());
            tasks.add(entry_->serveInbox(*this));
            tasks.add(park());
            started.set_value();
            running = true;
            stop.promise.wait(io->waitScope);
        } catch (...) {
            tasks_ = nullptr;
            io_ = nullptr;
            if (!running) {
                failedToStart();
                return;
            }
            PELTO_TRANSPORT_REPORT(kMisuse, "the transport's loop failed: %s",
                                   describe(std::current_exception()).c_str());
        }
        tasks_ = nullptr;
        io_ = nullptr;
        lastHandOff.wait();  // before the event port closes
    }
}

// A loop whose thread failed (reported there) cannot take the last hand-off.
Loop::~Loop() {
    try {
        entry_->close([this] {
            flushReleases();  // to workers that run them after the loop, finding it gone
            stop_->fulfill();
            stop_ = nullptr;
        });
    } catch (const kj::Exception&) {
        // Its thread has ended already.
    }
    lastHandOffDone_.set_value();
    thread_.join();
    flushReleases();  // what the loop's last turns held
}

void Loop::addTask(kj::Promise<void> task) const { tasks_->add(kj::mv(task)); }

namespace {
// How long the loop spins after the last thing that happened, while calls are
// in flight: the next message of a call is a round trip away.
SpinBudget loopSpin(std::chrono::microseconds(100));

// Events the loop runs in a row at most before it looks at its sockets, timers
// and cross-thread work, however many more are ready: a peer that keeps the
// queue full (a flood of pings) cannot keep the loop from its other
// connections and from the threads that hand work to it.
constexpr unsigned kBusyPollInterval = 64;

// Releases held at most, and for how long at most, before they go regardless,
// with the loop still busy.
constexpr std::size_t kReleasesHeld = 64;
constexpr std::chrono::milliseconds kReleasesHeldFor{1};
}  // namespace

// Held until the loop has nothing else at hand: a turn of its spin in which
// nothing happened, or the moment it would wait for I/O.
void Loop::releaseLater(TaskSink& workers, std::unique_ptr<Task> task) {
    if (tasks_ == nullptr) {  // the loop has ended: what its end lets go of goes at once
        workers.post(std::move(task));
        return;
    }
    if (releasesTo_ != &workers) flushReleases();
    releasesTo_ = &workers;
    releases_.push_back(std::move(task));
    if (releases_.size() >= kReleasesHeld) {
        flushReleases();
    } else if (releases_.size() == 1) {
        releasesSince_ = std::chrono::steady_clock::now();
        if (!releasesAtLast_) {
            releasesAtLast_ = true;  // one at a time, however long the loop spins
            addTask(kj::evalLast([this] {
                releasesAtLast_ = false;
                flushReleases();
            }));
        }
    }
}

void Loop::flushReleases() {
    if (releases_.empty()) return;
    releasesTo_->post(makeTask([releases = std::move(releases_)] {
        for (const std::unique_ptr<Task>& release : releases) runContained(*release, "a release");
    }));
    releases_.clear();
}

void Loop::callsBegan(long calls) {
    calls_ += calls;
    inFlight_.fetch_add(calls, std::memory_order_relaxed);
    activity();
}

void Loop::callsEnded(long calls) {
    calls_ -= calls;
    inFlight_.fetch_sub(calls, std::memory_order_relaxed);
    lastEnded_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void Loop::activity() {
    ++activity_;
    if (unpark_.get() != nullptr && calls_ > 0) {
        unpark_->fulfill();
        unpark_ = nullptr;
    }
}

// Sleeps in the event port as usual until something happens with calls in
// flight; then spins.
kj::Promise<void> Loop::park() {
    io_->waitScope.setBusyPollInterval(kBusyPollInterval);
    entry_->spinning(false);
    // What was posted before the flag fell is taken up here, under the lock
    // the posts take, and wakes nothing.
    if (entry_->runPostedLocked()) ++activity_;
    auto parked = kj::newPromiseAndFulfiller<void>();
    unpark_ = kj::mv(parked.fulfiller);
    return parked.promise.then([this] {
        const auto budget = loopSpin.next();
        if (budget.count() == 0) return park();
        io_->waitScope.setBusyPollInterval(2);  // poll for I/O between the turns of the spin
        entry_->spinning(true);
        lastQuietTurn_ = std::chrono::steady_clock::now();
        return spin(lastQuietTurn_, budget, activity_);
    });
}

// One turn each, until nothing has happened for the budget: also a little
// after the last call has ended, for the next one a thread makes at once.
kj::Promise<void> Loop::spin(std::chrono::steady_clock::time_point start, std::chrono::nanoseconds budget,
                             std::uint64_t seen) {
    return kj::evalLater([this, start, budget, seen]() -> kj::Promise<void> {
        if (entry_->runPostedNow()) ++activity_;
        const auto now = std::chrono::steady_clock::now();
        if (activity_ != seen) {
            if (!releases_.empty() && now - releasesSince_ >= kReleasesHeldFor) flushReleases();
            loopSpin.hit();
            lastQuietTurn_ = now;
            return spin(now, loopSpin.next(), activity_);
        }
        flushReleases();  // a quiet turn: what the last events left has been handled
        // Between two quiet turns the loop does next to nothing: a long gap
        // means it was taken off its CPU, which other threads wanted.
        if (SpinBudget::offCpuBetween(lastQuietTurn_, now)) return park();
        lastQuietTurn_ = now;
        if (now - start >= budget) {
            // A loop with calls in flight that saw nothing in time, or one
            // whose last call ended that long ago.
            if (calls_ > 0) loopSpin.miss();
            return park();
        }
        return spin(start, budget, seen);
    });
}

}  // namespace pelto::transport
