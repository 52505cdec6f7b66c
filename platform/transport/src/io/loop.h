// An event-loop thread, which owns every Cap'n Proto object of its
// connections (a process has one or more: rpc/runtime.h), and the one way
// other threads hand work to it.
#ifndef PELTO_TRANSPORT_LOOP_H
#define PELTO_TRANSPORT_LOOP_H

#include <kj/async-io.h>
#include <kj/async.h>
#include <kj/debug.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/task.h"

namespace pelto::transport {

// ThreadSanitizer does not see the synchronisation inside KJ's (uninstrumented)
// cross-thread events, so the hand-off to and from the loop is annotated on an
// address of its own: a release before work is handed over, an acquire where it
// is taken up, in both directions.
void handOffRelease();
void handOffAcquire();

namespace detail {
// The value of the work on its way back. KJ stores it in the event it keeps on
// the calling thread's stack after the work has returned, so a release comes
// again as KJ lets go of the holder it stored it from, once the store is done:
// ThreadSanitizer then orders KJ's stores before that thread's next use of its
// stack too, also when the loop's side of them has long left its history.
template <class T>
struct Returned {
    explicit Returned(T&& held) : value(std::move(held)) {}
    Returned(Returned&&) noexcept(std::is_nothrow_move_constructible_v<T>) = default;
    Returned& operator=(Returned&&) = delete;
    Returned(const Returned&) = delete;
    Returned& operator=(const Returned&) = delete;
    ~Returned() { handOffRelease(); }
    T value;
};
struct ReturnedVoid {
    ReturnedVoid() = default;
    ReturnedVoid(ReturnedVoid&&) noexcept {}
    ReturnedVoid& operator=(ReturnedVoid&&) = delete;
    ReturnedVoid(const ReturnedVoid&) = delete;
    ReturnedVoid& operator=(const ReturnedVoid&) = delete;
    ~ReturnedVoid() { handOffRelease(); }
};
template <class T>
T unwrap(Returned<T>&& returned) {
    return std::move(returned.value);
}
inline void unwrap(ReturnedVoid&&) {}

// The value of the work handed back, with the release once it is there; a
// failure is handed back as well.
template <class T>
Returned<T> handBack(T&& value) {
    handOffRelease();
    return Returned<T>(std::forward<T>(value));
}
template <class T>
kj::Promise<Returned<T>> handBack(kj::Promise<T>&& promise) {
    return promise.then(
        [](T&& value) {
            handOffRelease();
            return Returned<T>(kj::mv(value));
        },
        [](kj::Exception&& exception) -> Returned<T> {
            handOffRelease();
            kj::throwFatalException(kj::mv(exception));
        });
}
inline kj::Promise<ReturnedVoid> handBack(kj::Promise<void>&& promise) {
    return promise.then(
        [] {
            handOffRelease();
            return ReturnedVoid();
        },
        [](kj::Exception&& exception) -> ReturnedVoid {
            handOffRelease();
            kj::throwFatalException(kj::mv(exception));
        });
}

// Runs the work on the loop, after the acquire, with the release after it,
// also when it throws; what it throws is a kj::Exception by then, so that
// nothing KJ makes of it is made after the release.
template <class Function>
auto handOver(Function& function) {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Function&>>) {
            function();
            handOffRelease();
            return ReturnedVoid();
        } else {
            return handBack(function());
        }
    } catch (const kj::Exception&) {
        handOffRelease();
        throw;
    } catch (const std::exception& exception) {
        kj::Exception failure = KJ_EXCEPTION(FAILED, exception.what());
        handOffRelease();
        kj::throwFatalException(kj::mv(failure));
    } catch (...) {
        kj::Exception failure = KJ_EXCEPTION(FAILED, "an exception");
        handOffRelease();
        kj::throwFatalException(kj::mv(failure));
    }
}

}  // namespace detail

// Runs `function` on the executor's loop and blocks the calling thread until it
// has returned, or until the promise it returns has resolved; gives back its
// value. Throws kj::Exception when it throws, its promise fails, or the loop
// has gone (DISCONNECTED). Never call it on the loop thread itself.
template <class Function>
auto runOnLoop(const kj::Executor& executor, Function&& function) {
    struct AcquireOnReturn {
        ~AcquireOnReturn() { handOffAcquire(); }
    };
    // Built before the release and passed by reference, and the acquire comes
    // before it reads its capture, so the closure is handed over with
    // everything else the caller wrote.
    auto work = [&function] {
        handOffAcquire();
        return detail::handOver(function);
    };
    handOffRelease();
    const AcquireOnReturn acquire;
    return detail::unwrap(executor.executeSync(work));
}

class Loop;

// The way into a loop from other threads, kept by whatever hands work to it
// and so outliving it. Two ways in: run, which waits for the work, and post,
// which does not. Once the loop begins to end, a hand-off fails at once
// (DISCONNECTED, or false) instead of waking a loop that is going, and the
// loop ends only once the hand-offs already in progress have returned and
// every task posted before has run.
class LoopEntry {
public:
    explicit LoopEntry(kj::Own<const kj::Executor> executor) : executor_(kj::mv(executor)) {}

    // Hands `task` to the loop without waiting for it: tasks run in the order
    // they were posted, in turns of the loop. False, with the task left with
    // the caller, once the loop has begun to end.
    bool post(std::unique_ptr<Task>& task) const;

    // Loop thread: runs the posted tasks as they come, until the loop ends,
    // telling `loop` of each batch.
    kj::Promise<void> serveInbox(Loop& loop) const;
    // Loop thread: while it spins, the loop takes up posted tasks itself, so a
    // post does not need to wake it.
    void spinning(bool spinning) const;
    bool runPostedNow() const { return hasPosted_.load(std::memory_order_acquire) && runPosted(); }
    bool runPostedLocked() const { return runPosted(); }

    template <class Function>
    auto run(Function&& function) const {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (closed_) kj::throwFatalException(KJ_EXCEPTION(DISCONNECTED, "the transport's loop has ended"));
            ++inside_;
        }
        const Leaving leaving{*this};
        return runOnLoop(*executor_, std::forward<Function>(function));
    }

    // The loop's own last hand-off: refuses every other from now on, waits
    // for those in progress, runs `last` on the loop, and lets go of the
    // executor.
    template <class Function>
    void close(Function&& last) {
        std::unique_lock<std::mutex> lock(mutex_);
        closed_ = true;
        left_.wait(lock, [&] { return inside_ == 0; });
        lock.unlock();
        runOnLoop(*executor_, [&] {
            runPosted();
            wakeInbox_ = nullptr;
            last();
        });
        executor_ = nullptr;
    }

private:
    struct Leaving {
        const LoopEntry& entry;
        ~Leaving() {
            const std::lock_guard<std::mutex> lock(entry.mutex_);
            if (--entry.inside_ == 0 && entry.closed_) entry.left_.notify_all();
        }
    };

    // Loop thread: runs what is posted; true when there was any.
    bool runPosted() const;

    kj::Own<const kj::Executor> executor_;
    mutable std::mutex mutex_;
    mutable std::condition_variable left_;
    mutable long inside_ = 0;
    bool closed_ = false;
    mutable std::vector<std::unique_ptr<Task>> posted_;
    mutable kj::Own<kj::CrossThreadPromiseFulfiller<void>> wakeInbox_;  // while the loop waits for tasks
    mutable std::atomic<bool> spinning_{false};
    mutable std::atomic<bool> hasPosted_{false};  // a hint, for the spinning loop to look at without the lock
};

// The loop thread, from its start to its end.
class Loop {
public:
    // Starts the thread and waits until its loop runs; throws kj::Exception
    // (OVERLOADED) when no thread or event port can be had.
    Loop();
    ~Loop();  // ends the loop and joins the thread
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    template <class Function>
    auto run(Function&& function) const {
        return entry_->run(std::forward<Function>(function));
    }

    std::thread::id threadId() const { return thread_.get_id(); }
    const std::shared_ptr<LoopEntry>& entry() const { return entry_; }

    // Loop thread only.
    kj::AsyncIoProvider& io() const { return *io_->provider; }
    kj::LowLevelAsyncIoProvider& lowLevel() const { return *io_->lowLevelProvider; }
    kj::UnixEventPort& eventPort() const { return io_->unixEventPort; }
    kj::Timer& timer() const { return io_->provider->getTimer(); }
    void addTask(kj::Promise<void> task) const;

    // Loop thread only. While calls are in flight the loop spins, polling for
    // what comes next, instead of sleeping between events (base/spin.h): a message
    // that arrives, or work handed over, while it spins is taken up without a
    // wake-up. An idle loop does not spin.
    void callsBegan(long calls = 1);
    void callsEnded(long calls = 1);
    void activity();
    // Loop thread only. A release the loop gives back (the last reference of
    // a flat object may run its destroy callback, so it runs on a worker)
    // waits until the events at hand have been handled, and goes to
    // `workers` with the others of the moment as one task: it does not delay
    // the answer that came with it, and a burst of releases wakes one worker.
    void releaseLater(TaskSink& workers, std::unique_ptr<Task> task);
    void flushReleases();

    // Whether calls are in flight in this process, or were a moment ago, for
    // other threads that may spin.
    static bool callsRecently() {
        if (inFlight_.load(std::memory_order_relaxed) > 0) return true;
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        return now - lastEnded_.load(std::memory_order_relaxed) < kRecently.count();
    }

private:
    // The thread: its event port, its loop until the end, the end.
    void main(std::promise<void>& started, std::future<void>& lastHandOff);
    kj::Promise<void> park();
    kj::Promise<void> spin(std::chrono::steady_clock::time_point start, std::chrono::nanoseconds budget,
                           std::uint64_t seen);

    std::shared_ptr<LoopEntry> entry_;
    std::vector<std::unique_ptr<Task>> releases_;  // for releasesTo_
    TaskSink* releasesTo_ = nullptr;
    std::chrono::steady_clock::time_point releasesSince_;  // when the first of them came
    bool releasesAtLast_ = false;                          // a flush waits for the loop to be idle
    long calls_ = 0;
    std::uint64_t activity_ = 0;
    std::chrono::steady_clock::time_point lastQuietTurn_;  // of the spin, or its start
    kj::Own<kj::PromiseFulfiller<void>> unpark_;           // while parked
    static inline std::atomic<long> inFlight_{0};
    static inline std::atomic<std::chrono::steady_clock::rep> lastEnded_{0};
    static constexpr std::chrono::nanoseconds kRecently{std::chrono::microseconds(200)};
    kj::AsyncIoContext* io_ = nullptr;
    kj::TaskSet* tasks_ = nullptr;
    kj::Own<kj::PromiseFulfiller<void>> stop_;
    // Set by the destructor once its last hand-off to the loop has returned:
    // that hand-off's wake-up may still be writing to the loop's event port
    // when the loop has already run it.
    std::promise<void> lastHandOffDone_;
    std::thread thread_;
};

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_LOOP_H
