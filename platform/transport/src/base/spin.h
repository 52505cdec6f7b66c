// A bounded, adaptive spin before a thread sleeps. A hand-off to a thread that
// is asleep costs a wake-up, tens of microseconds on a virtual machine; one
// to a thread that spins, well under one. So a thread that waits for what
// another thread or process is about to send it spins for a while first, at
// most `most`, and only where it may run on four CPUs or more: on fewer, the
// threads it waits for need the CPU it would spin on, and it sleeps at once.
// Each site keeps a moving share of its spins that ended in time: at a
// sixteenth or more it spins for `most`, below for less in proportion, down to
// a quarter of `most` when its spins keep missing (the last few dozen), so
// that calls that come now and then cost little and calls in a row find every
// thread awake. At most a third as many of this process's threads as it has
// CPUs spin at once (the event loop and a worker woken ahead of a task
// apart): with more threads waiting than CPUs, spinning threads would take
// the CPUs from those whose work they wait for. A spinning thread that the
// scheduler took off its CPU (its clock jumps between two looks far more than
// a turn takes) shows that other threads, of this process or of others, were
// waiting for that CPU: then no thread of the process spins for a while, so
// that many processes that each spin politely do not take every CPU from
// each other.
#ifndef PELTO_TRANSPORT_SPIN_H
#define PELTO_TRANSPORT_SPIN_H

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace pelto::transport {

inline void relaxCpu() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

class SpinBudget {
public:
    explicit constexpr SpinBudget(std::chrono::nanoseconds most) : mostNs_(most.count()) {}

    // Spins until `ready()` is true or the budget is spent; whether it is.
    template <class Ready>
    bool spin(Ready&& ready) {
        if (ready()) return true;
        const std::chrono::nanoseconds budget = next();
        if (budget.count() == 0) return false;
        const Spinning spinning;
        if (!spinning.allowed) return false;
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        auto looked = start;
        for (unsigned turn = 1;; ++turn) {
            relaxCpu();
            if (ready()) {
                hit();
                return true;
            }
            if ((turn & 31) == 0) {
                const auto now = Clock::now();
                if (offCpuBetween(looked, now)) return false;
                if (now - start >= budget) break;
                looked = now;
            }
        }
        miss();
        return false;
    }

    // Whether a spinning thread that looked at the clock at `before` and
    // again at `after`, with only a few turns of its spin between, was taken
    // off its CPU meanwhile; if it was, the process stops spinning for a
    // while.
    static bool offCpuBetween(std::chrono::steady_clock::time_point before,
                              std::chrono::steady_clock::time_point after) {
        if (after - before < kOffCpuGap) return false;
        quietUntil().store((after + kQuietAfterPreemption).time_since_epoch().count(), std::memory_order_relaxed);
        return true;
    }

    // For a spin made of turns of an event loop: how long to spin this time,
    // and what came of it.
    std::chrono::nanoseconds next() {
        if (!enoughCpus() || quiet()) return std::chrono::nanoseconds(0);
        const std::int64_t share = share_.load(std::memory_order_relaxed);
        return std::chrono::nanoseconds(share >= kFull / 16 ? mostNs_ : mostNs_ * share / (kFull / 16));
    }
    void hit() { adjust(kFull); }
    void miss() { adjust(kFull / 64); }  // never below a quarter of `most`

    // Whether this process may run on enough CPUs for a spin to help: a
    // spinning thread keeps a CPU from the threads it waits for, here and in
    // the peer.
    static bool enoughCpus() { return cpus() >= kSpinningCpus; }

    // The CPUs this process may run on; asked again now and then, as the
    // affinity may change.
    static int cpus() {
        static std::atomic<int> cpus{0};
        static std::atomic<std::uint32_t> asked{0};
        int known = cpus.load(std::memory_order_relaxed);
        if (known == 0 || (asked.fetch_add(1, std::memory_order_relaxed) & 4095) == 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            known = ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
            cpus.store(known, std::memory_order_relaxed);
        }
        return known;
    }

    // Whether the process is not to spin now (offCpuBetween).
    static bool quiet() {
        const auto until = quietUntil().load(std::memory_order_relaxed);
        return until != 0 && std::chrono::steady_clock::now().time_since_epoch().count() < until;
    }

private:
    static constexpr int kSpinningCpus = 4;
    // Far longer than a few turns of a spin, a quiet turn of the loop or an
    // interrupt; shorter than a time slice. A shorter gap, or a shorter
    // quiet, kept 16 client processes on 6 CPUs below 1.4 times one's calls
    // per second; a longer gap left them at 0.8 times.
    static constexpr std::chrono::microseconds kOffCpuGap{100};
    static constexpr std::chrono::milliseconds kQuietAfterPreemption{100};
    static std::atomic<std::chrono::steady_clock::rep>& quietUntil() {
        static std::atomic<std::chrono::steady_clock::rep> until{0};
        return until;
    }

    // One of the threads spinning in this process now, if it may be.
    struct Spinning {
        Spinning() : allowed(count().fetch_add(1, std::memory_order_relaxed) < cpus() / 3) {}
        ~Spinning() { count().fetch_sub(1, std::memory_order_relaxed); }
        Spinning(const Spinning&) = delete;
        Spinning& operator=(const Spinning&) = delete;
        static std::atomic<int>& count() {
            static std::atomic<int> spinning{0};
            return spinning;
        }
        const bool allowed;
    };
    static constexpr std::int64_t kFull = 1 << 12;

    // A moving share of the last few dozen spins.
    void adjust(std::int64_t outcome) {
        const std::int64_t share = share_.load(std::memory_order_relaxed);
        share_.store(share + (outcome - share) / 32, std::memory_order_relaxed);
    }

    const std::int64_t mostNs_;
    std::atomic<std::int64_t> share_{kFull};
};

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_SPIN_H
