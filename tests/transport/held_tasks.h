// Tasks that wait inside until the test lets them go, one at a time or all,
// and what came of them: how many are inside now, the most at once, how many
// have entered and left. For the unit tests of the threads below the C API.
#ifndef PELTO_TESTS_TRANSPORT_HELD_TASKS_H
#define PELTO_TESTS_TRANSPORT_HELD_TASKS_H

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace transport_test {

class HeldTasks {
public:
    HeldTasks() = default;
    // Lets every task go, so that no thread is left waiting on it.
    ~HeldTasks() { releaseAll(); }
    HeldTasks(const HeldTasks&) = delete;
    HeldTasks& operator=(const HeldTasks&) = delete;

    // In a task: waits here until let go.
    void enter() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++entered_;
        most_ = std::max(most_, ++inside_);
        changed_.notify_all();
        changed_.wait(lock, [&] { return all_ || tickets_ > 0; });
        if (!all_) --tickets_;
        --inside_;
        ++left_;
        changed_.notify_all();
    }

    void releaseOne() {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++tickets_;
        changed_.notify_all();
    }
    void releaseAll() {
        const std::lock_guard<std::mutex> lock(mutex_);
        all_ = true;
        changed_.notify_all();
    }

    // Until `count` tasks have entered, or have left; false after five seconds.
    bool waitEntered(std::size_t count) {
        return waitFor([&] { return entered_ >= count; });
    }
    bool waitLeft(std::size_t count) {
        return waitFor([&] { return left_ >= count; });
    }

    std::size_t inside() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return inside_;
    }
    std::size_t entered() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return entered_;
    }
    std::size_t most() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return most_;
    }

private:
    template <class Done>
    bool waitFor(Done&& done) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), done);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t inside_ = 0;
    std::size_t most_ = 0;
    std::size_t entered_ = 0;
    std::size_t left_ = 0;
    std::size_t tickets_ = 0;
    bool all_ = false;
};

}  // namespace transport_test

#endif  // PELTO_TESTS_TRANSPORT_HELD_TASKS_H
