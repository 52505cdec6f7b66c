// A move-only piece of work, handed between threads.
#ifndef PELTO_TRANSPORT_TASK_H
#define PELTO_TRANSPORT_TASK_H

#include <memory>
#include <type_traits>
#include <utility>

namespace pelto::transport {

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

// Where tasks are posted to be run, from any thread: the worker pool
// (threads/workers.h), named here so that the layers below it can hand it work.
class TaskSink {
public:
    virtual void post(std::unique_ptr<Task> task) = 0;

protected:
    ~TaskSink() = default;
};

// Runs a task with everything it throws contained: a task on a worker, a
// waiting thread or the loop has no caller to throw to, so what it throws is
// reported and the thread goes on. `what` names the task in the report.
void runContained(Task& task, const char* what) noexcept;

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_TASK_H
