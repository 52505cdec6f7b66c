// The worker pool and the release bookkeeping.
#include "threads/workers.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "base/diagnostics.h"
#include "base/placement.h"
#include "base/spin.h"
#include "io/loop.h"

namespace pelto::transport {

namespace {

constexpr std::chrono::microseconds kAheadSpin{100};

thread_local bool workerThread = false;

// How long an idle worker spins for the next task while calls are in flight.
SpinBudget workerSpin(std::chrono::microseconds(100));

}  // namespace

void runContained(Task& task, const char* what) noexcept {
    try {
        task.run();
    } catch (const std::exception& exception) {
        PELTO_TRANSPORT_REPORT(kContained, "%s threw, and the transport went on: %s", what, exception.what());
    } catch (...) {
        PELTO_TRANSPORT_REPORT(kContained, "%s threw, and the transport went on", what);
    }
}

struct WorkerPool::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;  // a thread has put itself on `finished`
    std::deque<std::unique_ptr<Task>> queue;
    std::map<std::thread::id, std::thread> threads;
    std::vector<std::thread::id> finished;  // threads that have returned, not yet joined
    std::size_t limit = 1;
    std::chrono::milliseconds idleLifetime{0};
    std::size_t idle = 0;                // spinning or sleeping
    std::size_t sleeping = 0;            // of those
    std::atomic<std::size_t> queued{0};  // the queue's size, for spinning workers
    bool prewoken = false;               // a worker woken ahead of a task, to spin for it
    bool stopping = false;
    bool startFailed = false;  // reported once until a thread starts again

    // Under the mutex.
    std::vector<std::thread> takeFinished() {
        std::vector<std::thread> result;
        for (const std::thread::id id : finished) {
            const auto found = threads.find(id);
            if (found == threads.end()) continue;  // detached by a drain
            result.push_back(std::move(found->second));
            threads.erase(found);
        }
        finished.clear();
        return result;
    }
};

WorkerPool::WorkerPool(std::size_t limit, std::chrono::milliseconds idleLifetime) : state_(std::make_shared<State>()) {
    state_->limit = limit > 0 ? limit : 1;
    state_->idleLifetime = idleLifetime;
    const std::lock_guard<std::mutex> lock(state_->mutex);
    if (!startThread(true)) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

WorkerPool::~WorkerPool() { drain(std::chrono::steady_clock::time_point::max()); }

// Tasks queued at the old limit take the new threads at once: they need not
// wait for a running task to end, which a task that waits for a peer may not.
void WorkerPool::raiseLimit(std::size_t limit) {
    std::vector<std::thread> finished;
    {
        const std::lock_guard<std::mutex> lock(state_->mutex);
        if (limit <= state_->limit) return;
        state_->limit = limit;
        finished = state_->takeFinished();
        const std::size_t waiting = state_->queue.size() - std::min(state_->idle, state_->queue.size());
        for (std::size_t started = 0; started < waiting && state_->threads.size() < state_->limit && startThread(false);
             ++started) {}
    }
    for (std::thread& thread : finished) thread.join();
}

std::size_t WorkerPool::limit() const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->limit;
}

std::size_t WorkerPool::threads() const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->threads.size() - state_->finished.size();
}

std::size_t WorkerPool::queued() const { return state_->queued.load(std::memory_order_relaxed); }

bool WorkerPool::onWorker() { return workerThread; }

bool WorkerPool::startThread(bool first) {
    try {
        std::thread thread(&WorkerPool::work, state_, first);
        const std::thread::id id = thread.get_id();
        state_->threads.emplace(id, std::move(thread));
        state_->startFailed = false;
        return true;
    } catch (const std::system_error& error) {
        if (!state_->startFailed) {
            state_->startFailed = true;
            PELTO_TRANSPORT_REPORT(kContained, "cannot start a transport thread (%s); tasks wait for the %zu running",
                                   error.what(), state_->threads.size() - state_->finished.size());
        }
        return false;
    }
}

void WorkerPool::prewake() {
    // The worker would take the CPU the loop needs, or one other threads want.
    if (!SpinBudget::enoughCpus() || SpinBudget::quiet()) return;
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(state_->mutex);
        wake = state_->sleeping > 0 && state_->idle == state_->sleeping && state_->queue.empty();
        if (wake) state_->prewoken = true;
    }
    if (wake) state_->wake.notify_one();
}

void WorkerPool::post(std::unique_ptr<Task> task) {
    std::vector<std::thread> finished;
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(state_->mutex);
        state_->queue.push_back(std::move(task));
        state_->queued.store(state_->queue.size(), std::memory_order_release);
        finished = state_->takeFinished();
        const std::size_t running = state_->threads.size();
        const std::size_t spinning = state_->idle - state_->sleeping;
        if (state_->idle >= state_->queue.size() || running >= state_->limit || !startThread(false)) {
            wake = state_->sleeping > 0 && spinning < state_->queue.size();
        }
    }
    // Outside the lock, so the worker it wakes does not wait for it at once.
    if (wake) state_->wake.notify_one();
    for (std::thread& thread : finished) thread.join();
}

void WorkerPool::work(std::shared_ptr<State> state, bool first) {
    workerThread = true;
    const Placement::Thread placed("pelto-worker");
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        if (!state->queue.empty()) {
            std::unique_ptr<Task> task = std::move(state->queue.front());
            state->queue.pop_front();
            state->queued.store(state->queue.size(), std::memory_order_relaxed);
            lock.unlock();
            runContained(*task, "a transport task");
            task.reset();  // what it holds goes here, off the loop and outside the lock
            lock.lock();
            continue;
        }
        if (state->stopping) break;
        ++state->idle;
        // While calls are in flight, the next task is likely near: spin first.
        if (Loop::callsRecently()) {
            lock.unlock();
            workerSpin.spin([&] { return state->queued.load(std::memory_order_acquire) > 0; });
            lock.lock();
            if (!state->queue.empty() || state->stopping) {
                --state->idle;
                continue;
            }
        }
        ++state->sleeping;
        const bool woken = state->wake.wait_for(
            lock, state->idleLifetime, [&] { return !state->queue.empty() || state->stopping || state->prewoken; });
        --state->sleeping;
        --state->idle;
        if (std::exchange(state->prewoken, false) && state->queue.empty() && !state->stopping) {
            // Woken ahead of a task: spin for it, whatever the budget says.
            ++state->idle;
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + kAheadSpin;
            for (auto looked = std::chrono::steady_clock::now(); state->queued.load(std::memory_order_acquire) == 0;) {
                relaxCpu();
                const auto now = std::chrono::steady_clock::now();
                if (now >= until || SpinBudget::offCpuBetween(looked, now)) break;
                looked = now;
            }
            lock.lock();
            --state->idle;
            continue;
        }
        // The first thread stays, so that the pool always has one.
        if (!woken && !first) break;
    }
    // A thread that a drain has let go of is no longer the pool's to join.
    const std::thread::id self = std::this_thread::get_id();
    if (state->threads.count(self) != 0) state->finished.push_back(self);
    state->ended.notify_all();
}

bool WorkerPool::drain(std::chrono::steady_clock::time_point deadline) {
    bool joinedAll = true;
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->stopping = true;
        state_->wake.notify_all();
        // Waits for the queue to empty and every thread to end, until the deadline.
        const std::thread::id self = std::this_thread::get_id();
        const auto allEnded = [&] {
            std::size_t running = state_->threads.size() - state_->finished.size();
            if (state_->threads.count(self) != 0) --running;  // the thread that drains
            return running == 0;
        };
        if (deadline == std::chrono::steady_clock::time_point::max()) {
            state_->ended.wait(lock, allEnded);
        } else if (!state_->ended.wait_until(lock, deadline, allEnded)) {
            joinedAll = false;
        }
        std::vector<std::thread> finished = state_->takeFinished();
        // What is left is busy, or is this thread: it ends by itself.
        for (auto& entry : state_->threads) entry.second.detach();
        if (!state_->threads.empty() && state_->threads.count(self) == 0) joinedAll = false;
        state_->threads.clear();
        lock.unlock();
        for (std::thread& thread : finished) thread.join();
    }
    return joinedAll;
}

// ---- releases ----------------------------------------------------------------

namespace {

struct ReleaseState {
    std::mutex mutex;
    std::condition_variable idle;
    long inProgress = 0;
    std::uint64_t generation = 0;
    std::vector<std::function<void()>> whenIdle;
};

ReleaseState& releaseState() {
    static auto* const instance = new ReleaseState;  // outlives every thread
    return *instance;
}

}  // namespace

Releases::Pending::Pending() {
    ReleaseState& state = releaseState();
    const std::lock_guard<std::mutex> lock(state.mutex);
    ++state.inProgress;
    ++state.generation;
}

Releases::Pending::Pending(Pending&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}

Releases::Pending::~Pending() {
    if (!counted_) return;
    ReleaseState& state = releaseState();
    std::vector<std::function<void()>> told;
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        if (--state.inProgress != 0) return;
        state.idle.notify_all();
        told.swap(state.whenIdle);
    }
    for (const auto& idle : told) idle();
}

std::uint64_t Releases::generation() {
    ReleaseState& state = releaseState();
    const std::lock_guard<std::mutex> lock(state.mutex);
    return state.generation;
}

bool Releases::waitUntilIdle(std::chrono::steady_clock::time_point deadline) {
    ReleaseState& state = releaseState();
    std::unique_lock<std::mutex> lock(state.mutex);
    return state.idle.wait_until(lock, deadline, [&] { return state.inProgress == 0; });
}

void Releases::whenIdle(std::function<void()> idle) {
    ReleaseState& state = releaseState();
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        if (state.inProgress != 0) {
            state.whenIdle.push_back(std::move(idle));
            return;
        }
    }
    idle();
}

}  // namespace pelto::transport
