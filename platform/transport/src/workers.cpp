// The worker pool and the release bookkeeping.
#include "workers.h"

namespace pelto::transport {

namespace {
constexpr std::size_t kKeptIdle = 4;
constexpr std::chrono::seconds kIdleLifetime{5};
}  // namespace

struct WorkerPool::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::unique_ptr<Task>> queue;
    std::map<std::thread::id, std::thread> threads;
    std::vector<std::thread::id> ended;  // threads that have returned, not yet joined
    std::size_t idle = 0;
    bool stopping = false;

    // Under the mutex.
    std::vector<std::thread> takeEnded() {
        std::vector<std::thread> result;
        for (const std::thread::id id : ended) {
            const auto found = threads.find(id);
            if (found == threads.end()) continue;  // a worker that drained the pool, detached
            result.push_back(std::move(found->second));
            threads.erase(found);
        }
        ended.clear();
        return result;
    }
};

WorkerPool::WorkerPool() : state_(std::make_shared<State>()) {}

void WorkerPool::post(std::unique_ptr<Task> task) {
    std::vector<std::thread> ended;
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(state_->mutex);
        state_->queue.push_back(std::move(task));
        if (state_->idle < state_->queue.size()) {
            std::thread thread(&WorkerPool::work, state_);
            const std::thread::id id = thread.get_id();
            state_->threads.emplace(id, std::move(thread));
        } else {
            wake = true;
        }
        ended = state_->takeEnded();
    }
    // Outside the lock, so the worker it wakes does not wait for it at once.
    if (wake) state_->wake.notify_one();
    for (std::thread& thread : ended) thread.join();
}

void WorkerPool::work(std::shared_ptr<State> state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        if (!state->queue.empty()) {
            std::unique_ptr<Task> task = std::move(state->queue.front());
            state->queue.pop_front();
            lock.unlock();
            task->run();
            task.reset();  // what it holds goes here, off the loop and outside the lock
            lock.lock();
            continue;
        }
        if (state->stopping) break;
        ++state->idle;
        const bool woken =
            state->wake.wait_for(lock, kIdleLifetime, [&] { return !state->queue.empty() || state->stopping; });
        --state->idle;
        if (!woken && state->idle >= kKeptIdle) break;
    }
    if (!state->stopping) state->ended.push_back(std::this_thread::get_id());
}

WorkerPool::~WorkerPool() { drain(); }

void WorkerPool::drain() {
    for (;;) {
        std::map<std::thread::id, std::thread> threads;
        {
            const std::lock_guard<std::mutex> lock(state_->mutex);
            threads = std::move(state_->threads);
            state_->threads.clear();
            state_->ended.clear();
            state_->stopping = !threads.empty();
            if (threads.empty()) return;
            state_->wake.notify_all();
        }
        for (auto& [id, thread] : threads) {
            if (id == std::this_thread::get_id()) {
                thread.detach();
            } else {
                thread.join();
            }
        }
    }
}

// ---- releases ----------------------------------------------------------------

namespace {

struct ReleaseState {
    std::mutex mutex;
    std::condition_variable idle;
    long inProgress = 0;
    std::uint64_t generation = 0;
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
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (--state.inProgress == 0) state.idle.notify_all();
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

}  // namespace pelto::transport
