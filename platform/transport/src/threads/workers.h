// The worker threads: where operations that arrive from a peer at top level
// run, and where references are given back, so that no user code runs on the
// event loop. A call that nests across the boundary does not come here: it
// runs on the thread that is waiting for the call it nests in (threads/routing.h).
#ifndef PELTO_TRANSPORT_WORKERS_H
#define PELTO_TRANSPORT_WORKERS_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/task.h"

namespace pelto::transport {

// A pool of at most `limit` threads, started as tasks find no idle one and
// never more: tasks beyond them wait in the queue. It always has one thread,
// so a task posted is run even when no other thread can be started. Idle
// threads beyond the first end after `idleLifetime`.
class WorkerPool final : public TaskSink {
public:
    static constexpr std::chrono::milliseconds kIdleLifetime{10000};

    // Starts the first thread; throws std::system_error when it cannot.
    explicit WorkerPool(std::size_t limit, std::chrono::milliseconds idleLifetime = kIdleLifetime);
    // Drains the pool without a bound.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Raises the limit to `limit` if it is lower.
    void raiseLimit(std::size_t limit);
    std::size_t limit() const;
    // Threads running now.
    std::size_t threads() const;
    // Tasks waiting for a thread now; a hint, read without the lock.
    std::size_t queued() const;

    // From any thread. Queues the task and starts a thread if none is idle and
    // fewer than the limit run; never fails for want of a thread (only
    // std::bad_alloc escapes).
    void post(std::unique_ptr<Task> task) override;

    // Runs what is queued and joins every worker, until `deadline`; a worker
    // still running a task then, and the one that drains (when a task
    // drains), is left to end by itself once its task returns. True when every
    // worker has been joined. Once, before the pool is destroyed, and after
    // the last post.
    bool drain(std::chrono::steady_clock::time_point deadline);

    // A task is about to come: a sleeping worker is woken now, so that it is
    // awake, spinning, by then, unless one is spinning already.
    void prewake();

    // Whether this thread is a worker of some pool.
    static bool onWorker();

private:
    struct State;
    static void work(std::shared_ptr<State> state, bool first);
    // Under the state's mutex; false when the thread cannot be started.
    bool startThread(bool first);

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
    // Calls `idle` once no release is in progress: at once when none is, else
    // on the thread that ends the last, outside the bookkeeping's lock. It
    // must not block: it hands the news on.
    static void whenIdle(std::function<void()> idle);
};

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_WORKERS_H
