// Waiting threads, the chain a call carries, and the lanes of top-level calls.
#include "dispatch.h"

#include <algorithm>
#include <atomic>

#include "spin.h"

namespace pelto::transport {

namespace {

thread_local ServingScope* innermostServed = nullptr;
thread_local std::size_t servingDepth = 0;

std::atomic<std::uint64_t> nextNumber{1};
thread_local std::uint64_t ownNumberOfThisThread = 0;

// This thread's own number, given on first use; never 0.
std::uint64_t ownNumber() {
    if (ownNumberOfThisThread == 0) ownNumberOfThisThread = nextNumber.fetch_add(1, std::memory_order_relaxed);
    return ownNumberOfThisThread;
}

}  // namespace

namespace {
// How long a thread waiting for an answer spins first: an answer from another
// process on this machine comes within a few tens of microseconds when its
// threads are running.
SpinBudget waiterSpin(std::chrono::microseconds(100));
}  // namespace

void Waiter::deliver(std::unique_ptr<Task> task) {
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        delivered_.push_back(std::move(task));
        signalled_.store(true, std::memory_order_release);
        wake = sleeping_;
    }
    if (wake) wake_.notify_one();
}

// The notice is given under the lock: the waiting thread may return, and its
// Waiter go, as soon as it sees the call ended.
void Waiter::finish(kj::Maybe<kj::Exception> failure) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (done_) return;
    done_ = true;
    failure_ = kj::mv(failure);
    signalled_.store(true, std::memory_order_release);
    if (sleeping_) wake_.notify_one();
}

kj::Maybe<kj::Exception> Waiter::wait(std::chrono::steady_clock::time_point deadline, bool& timedOut) {
    timedOut = false;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        signalled_.store(false, std::memory_order_relaxed);
        // What was delivered runs first, also after the end: a peer may answer
        // before the calls it made within are done.
        if (!delivered_.empty()) {
            std::unique_ptr<Task> task = std::move(delivered_.front());
            delivered_.pop_front();
            lock.unlock();
            runContained(*task, "a call the peer made within another");
            task.reset();
            lock.lock();
            continue;
        }
        if (done_) return kj::mv(failure_);
        // Between the calls it runs, it spins again before it sleeps.
        lock.unlock();
        const bool came = waiterSpin.spin([this] { return signalled_.load(std::memory_order_acquire); });
        lock.lock();
        if (came || !delivered_.empty() || done_) continue;
        sleeping_ = true;
        if (deadline == std::chrono::steady_clock::time_point::max()) {
            wake_.wait(lock, [this] { return !delivered_.empty() || done_; });
        } else if (!wake_.wait_until(lock, deadline, [this] { return !delivered_.empty() || done_; })) {
            sleeping_ = false;
            timedOut = true;
            return nullptr;
        }
        sleeping_ = false;
    }
}

namespace {
thread_local std::chrono::steady_clock::time_point outerDeadline = std::chrono::steady_clock::time_point::max();
}  // namespace

std::chrono::steady_clock::time_point callDeadline(std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0) return outerDeadline;
    return std::min(outerDeadline, std::chrono::steady_clock::now() + timeout);
}

DeadlineScope::DeadlineScope(std::chrono::steady_clock::time_point deadline) : outer_(outerDeadline) {
    outerDeadline = std::min(outerDeadline, deadline);
}

DeadlineScope::~DeadlineScope() { outerDeadline = outer_; }

ServingScope::ServingScope(const Link* link, std::uint64_t chain)
    : link_(link), chain_(chain), outer_(innermostServed) {
    innermostServed = this;
    ++servingDepth;
}

ServingScope::~ServingScope() {
    innermostServed = outer_;
    --servingDepth;
}

bool ServingScope::active() { return innermostServed != nullptr; }

std::size_t ServingScope::depth() { return servingDepth; }

const Link* ServingScope::innermost() { return innermostServed != nullptr ? innermostServed->link_ : nullptr; }

void renewChain(std::uint64_t chain) {
    if ((chain >> 1) == ownNumberOfThisThread) ownNumberOfThisThread = 0;
}

std::uint64_t chainFor(const Link& link, bool serverSide) {
    for (const ServingScope* scope = innermostServed; scope != nullptr; scope = scope->outer_) {
        if (scope->link_ == &link && scope->chain_ != 0) return scope->chain_;
    }
    return (ownNumber() << 1) | (serverSide ? 1u : 0u);
}

void Lanes::post(Key key, std::unique_ptr<Task> task) {
    bool fresh = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        auto [lane, inserted] = lanes_.try_emplace(key);
        lane->second.push_back(std::move(task));
        fresh = inserted;
    }
    if (fresh) pool_.post(makeTask([lanes = shared_from_this(), key] { lanes->run(key); }));
}

void Lanes::run(Key key) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const auto lane = lanes_.find(key);
        if (lane->second.empty()) {
            lanes_.erase(lane);
            return;
        }
        std::unique_ptr<Task> task = std::move(lane->second.front());
        lane->second.pop_front();
        lock.unlock();
        runContained(*task, "a call from a peer");
        task.reset();
        lock.lock();
    }
}

}  // namespace pelto::transport
