// The worker threads: where operations that arrive from a peer run, and where
// references are given back, so that no user code runs on the event loop.
#ifndef PELTO_TRANSPORT_WORKERS_H
#define PELTO_TRANSPORT_WORKERS_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelto::transport {

// A move-only piece of work.
class Task {
public:
    virtual ~Task() = default;
    virtual void run() = 0;
};

template <class F>
std::unique_ptr<Task> makeTask(F&& function) {
    struct Impl final : Task {
        explicit Impl(F&& task) : f(std::forward<F>(task)) {}
        void run() override { f(); }
        std::decay_t<F> f;
    };
    return std::make_unique<Impl>(std::forward<F>(function));
}

// A pool that starts a thread whenever a task finds no idle one: a call that
// nests across the boundary keeps one worker blocked per level, so any fixed
// size could deadlock. Idle workers beyond a few end after a while.
class WorkerPool {
public:
    WorkerPool();
    // Drains the pool.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // From any thread; does not wait for the task.
    void post(std::unique_ptr<Task> task);
    // Runs what is queued, then joins every worker, also those that tasks
    // posted on the way started (a worker that drains the pool is left to end
    // by itself). The pool serves again afterwards.
    void drain();

private:
    struct State;
    static void work(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

// Release bookkeeping, process-wide, so that settling can wait for it: a Pending
// lives while references are being given back (destroy callbacks may run),
// from the moment such work is handed over until it is done.
class Releases {
public:
    class Pending {
    public:
        Pending();
        ~Pending();
        Pending(Pending&& other) noexcept;
        Pending& operator=(Pending&&) = delete;

    private:
        bool counted_ = true;
    };

    // Counts every release that has begun, so a caller can tell whether any
    // happened in between.
    static std::uint64_t generation();
    // Waits until no release is in progress; false at the deadline.
    static bool waitUntilIdle(std::chrono::steady_clock::time_point deadline);
};

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_WORKERS_H
