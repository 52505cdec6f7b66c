// Waiting threads, what a call carries to say where it runs, and the lanes of
// top-level calls.
#include "threads/routing.h"

#include <algorithm>
#include <atomic>
#include <random>

#include "base/spin.h"

namespace pelto::transport {

namespace {

thread_local ServingScope* innermostServed = nullptr;
thread_local std::size_t servingDepth = 0;
thread_local std::uint64_t ownNumberOfThisThread = 0;

// A keyed bijection of a counter: unique in the process, never the same
// sequence twice, so that a number from another process matches none here.
std::uint64_t randomNumber() {
    static const std::uint64_t key = [] {
        std::random_device random;
        return (std::uint64_t{random()} << 32) ^ random();
    }();
    static std::atomic<std::uint64_t> next{0};
    for (;;) {
        std::uint64_t z = next.fetch_add(1, std::memory_order_relaxed) * 0x9e3779b97f4a7c15u + key;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        z ^= z >> 31;
        if (z != 0) return z;
    }
}

// This thread's own number, given on first use.
std::uint64_t ownNumber() {
    if (ownNumberOfThisThread == 0) ownNumberOfThisThread = randomNumber();
    return ownNumberOfThisThread;
}

std::atomic<std::uint64_t> lastCall{0};

}  // namespace

namespace {
// How long a thread waiting for an answer spins first: an answer from another
// process on this machine comes within a few tens of microseconds when its
// threads are running.
SpinBudget waiterSpin(std::chrono::microseconds(100));
}  // namespace

std::uint64_t Waiter::newCall() { return lastCall.fetch_add(1, std::memory_order_relaxed) + 1; }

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

ServingScope::ServingScope(const Link* link, std::uint64_t thread)
    : link_(link), thread_(thread), outer_(innermostServed) {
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

void renewThreadNumber(const CallIdentity& identity) {
    if (identity.nestedIn == 0 && identity.thread == ownNumberOfThisThread) ownNumberOfThisThread = 0;
}

CallIdentity identityFor(const Link& link) {
    for (const ServingScope* scope = innermostServed; scope != nullptr; scope = scope->outer_) {
        if (scope->link_ == &link && scope->thread_ != 0) return CallIdentity{scope->thread_, scope->thread_};
    }
    return CallIdentity{ownNumber(), 0};
}

void Lanes::post(Key key, std::unique_ptr<Task> task) {
    bool start = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        auto [lane, inserted] = lanes_.try_emplace(key);
        lane->second.push_back(std::move(task));
        ++waiting_;
        if (inserted) {
            if (running_ < share_) {
                ++running_;
                start = true;
            } else {
                ready_.push_back(key);
            }
        }
    }
    if (start) pool_.post(makeTask([lanes = shared_from_this(), key] { lanes->run(key); }));
}

Lanes::Load Lanes::load() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return Load{running_, waiting_};
}

void Lanes::run(Key key) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        const auto lane = lanes_.find(key);
        std::unique_ptr<Task> task = std::move(lane->second.front());
        lane->second.pop_front();
        --waiting_;
        lock.unlock();
        runContained(*task, "a call from a peer");
        task.reset();
        lock.lock();
        // The lane goes behind the connection's other ready lanes, or ends.
        const auto ran = lanes_.find(key);
        if (ran->second.empty()) {
            lanes_.erase(ran);
        } else {
            ready_.push_back(key);
        }
        if (ready_.empty()) {
            --running_;
            return;
        }
        key = ready_.front();
        ready_.pop_front();
        // Where other work waits for a worker, this connection's next lane
        // waits behind it, keeping its place in the share.
        if (pool_.queued() > 0) {
            lock.unlock();
            pool_.post(makeTask([lanes = shared_from_this(), key] { lanes->run(key); }));
            return;
        }
    }
}

}  // namespace pelto::transport
