// The transport's threads kept to one CPU where there are few.
#include "base/placement.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

namespace pelto::transport {

namespace {

// How often a caller looks at how busy the machine is: often enough to follow
// a burst of clients, rarely enough to cost nothing; more often in the
// process's first moments, so that one of many short-lived clients finds out
// in time.
constexpr std::chrono::milliseconds kLookEvery{100};
constexpr std::chrono::milliseconds kLookFirstEvery{10};
constexpr int kFirstLooks = 20;
// The transport's threads kept to one CPU are crowded when each time one of
// them got to run, it had waited for it this long on average: a thread woken
// by another of the process's waits a few microseconds for that one to sleep,
// one among the threads of many processes (many clients of one board, say)
// waits for their time slices.
constexpr std::chrono::microseconds kCrowded{30};
// How long they stay spread out after that, before they are kept to one CPU
// again and looked at anew.
constexpr std::chrono::seconds kSpreadFor{5};

struct State {
    std::mutex mutex;  // guards what follows, and moving threads
    struct Thread {
        pid_t id;
        std::uint64_t waited;  // nanoseconds it waited to run, as last seen
        std::uint64_t slices;  // times it got to run, as last seen
    };
    std::vector<Thread> threads;
    std::chrono::steady_clock::time_point spreadUntil;
    cpu_set_t all{};        // the process's CPUs, as they were when the first thread came
    cpu_set_t one{};        // the last of them
    std::size_t count = 0;  // of `all`; 0 until known
    std::atomic<std::size_t> below{0};
    std::atomic<bool> kept{false};  // the threads are on `one` now
    std::atomic<std::chrono::steady_clock::rep> nextLook{0};
    int looks = 0;
};

State& state() {
    static auto* const instance = new State;  // used until the process ends
    return *instance;
}

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Under the mutex: the process's CPUs, from its main thread, before any
// transport thread or caller was moved.
void knowCpus(State& s) {
    if (s.count != 0) return;
    CPU_ZERO(&s.all);
    if (::sched_getaffinity(::getpid(), sizeof(s.all), &s.all) != 0) return;
    s.count = static_cast<std::size_t>(CPU_COUNT(&s.all));
    CPU_ZERO(&s.one);
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (CPU_ISSET(static_cast<std::size_t>(cpu), &s.all)) {
            CPU_SET(static_cast<std::size_t>(cpu), &s.one);
            break;
        }
    }
}

bool fewCpus(const State& s) { return s.count > 1 && s.count < s.below.load(std::memory_order_relaxed); }

// How long a thread of this process has waited to run, in all, and how often
// it got to: the second and third fields of its schedstat.
struct Waits {
    std::uint64_t waited = 0;  // nanoseconds
    std::uint64_t slices = 0;
};
Waits waitsOf(pid_t thread) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/schedstat", static_cast<int>(thread));
    std::FILE* const file = std::fopen(path, "re");
    if (file == nullptr) return {};
    unsigned long long ran = 0;
    unsigned long long waited = 0;
    unsigned long long slices = 0;
    const int read = std::fscanf(file, "%llu %llu %llu", &ran, &waited, &slices);
    std::fclose(file);
    return read == 3 ? Waits{waited, slices} : Waits{};
}

// Under the mutex: how long a transport thread waited to run, on average,
// each time it did since the last look.
std::chrono::nanoseconds waitPerSliceSinceLastLook(State& s) {
    std::uint64_t waited = 0;
    std::uint64_t slices = 0;
    for (State::Thread& thread : s.threads) {
        const Waits now = waitsOf(thread.id);
        if (now.waited > thread.waited) waited += now.waited - thread.waited;
        if (now.slices > thread.slices) slices += now.slices - thread.slices;
        thread.waited = now.waited;
        thread.slices = now.slices;
    }
    return std::chrono::nanoseconds(slices > 0 ? waited / slices : 0);
}

// Under the mutex.
void moveThreads(State& s, bool keep) {
    s.kept.store(keep, std::memory_order_relaxed);
    const cpu_set_t& to = keep ? s.one : s.all;
    for (const State::Thread& thread : s.threads) ::sched_setaffinity(thread.id, sizeof(to), &to);
}

// Now and then: kept to one CPU unless that left them crowded a moment ago.
void look(State& s) {
    const auto now = std::chrono::steady_clock::now();
    auto next = s.nextLook.load(std::memory_order_relaxed);
    if (now.time_since_epoch().count() < next) return;
    const std::lock_guard<std::mutex> lock(s.mutex);
    const auto every = s.looks < kFirstLooks ? kLookFirstEvery : kLookEvery;
    if (!s.nextLook.compare_exchange_strong(next, (now + every).time_since_epoch().count(),
                                            std::memory_order_relaxed)) {
        return;  // another thread looked
    }
    knowCpus(s);
    const std::chrono::nanoseconds waited = waitPerSliceSinceLastLook(s);
    const bool kept = s.kept.load(std::memory_order_relaxed);
    if (kept && s.looks++ > 0 && waited >= kCrowded) s.spreadUntil = now + kSpreadFor;
    const bool keep = fewCpus(s) && now >= s.spreadUntil;
    if (keep != kept) moveThreads(s, keep);
}

}  // namespace

void Placement::keepToOneCpuBelow(std::size_t cpus) {
    State& s = state();
    std::size_t known = s.below.load(std::memory_order_relaxed);
    while (cpus > known && !s.below.compare_exchange_weak(known, cpus, std::memory_order_relaxed)) {}
}

void Placement::review() {
    State& s = state();
    if (s.below.load(std::memory_order_relaxed) != 0) look(s);
}

Placement::Thread::Thread(const char* name) {
    ::pthread_setname_np(::pthread_self(), name);
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    knowCpus(s);
    const pid_t self = threadId();
    const Waits waits = waitsOf(self);
    s.threads.push_back(State::Thread{self, waits.waited, waits.slices});
    if (s.kept.load(std::memory_order_relaxed)) ::sched_setaffinity(0, sizeof(s.one), &s.one);
}

Placement::Thread::~Thread() {
    State& s = state();
    const std::lock_guard<std::mutex> lock(s.mutex);
    const pid_t self = threadId();
    s.threads.erase(std::remove_if(s.threads.begin(), s.threads.end(),
                                   [self](const State::Thread& thread) { return thread.id == self; }),
                    s.threads.end());
}

// A thread the application keeps to CPUs of its own choosing, without that
// one, stays where it is.
Placement::Call::Call() {
    State& s = state();
    if (s.below.load(std::memory_order_relaxed) == 0) return;
    look(s);
    if (!s.kept.load(std::memory_order_relaxed)) return;
    CPU_ZERO(&saved_);
    if (::sched_getaffinity(0, sizeof(saved_), &saved_) != 0) return;
    cpu_set_t with;
    CPU_AND(&with, &saved_, &s.one);
    if (CPU_COUNT(&with) == 0 || CPU_EQUAL(&saved_, &s.one)) return;
    moved_ = ::sched_setaffinity(0, sizeof(s.one), &s.one) == 0;
}

Placement::Call::~Call() {
    if (moved_) ::sched_setaffinity(0, sizeof(saved_), &saved_);
}

}  // namespace pelto::transport
