// A data race planted on purpose, for the ThreadSanitizer run only: a type of
// the project's own whose move constructor and move assignment write a plain
// global, moved by KJ as the result of a promise on the transport's loop
// (under the frames of kj::_::ExceptionOr<T>, which store and move a result),
// while a thread of its own writes the global with no exclusion. It is built
// into a shared library as the transport is, where ThreadSanitizer names
// frames by their full signatures. The test passes when ThreadSanitizer
// reports the race with the transport's suppressions in force: they hide
// KJ's storage of the loop's hand-back, not every type KJ stores.
#if defined(PELTO_PLANTED_LIBRARY)

#include <kj/async.h>

#include <atomic>
#include <thread>

#include "io/loop.h"

namespace {

long planted = 0;  // no exclusion, on purpose

struct Moved {
    Moved() = default;
    Moved(Moved&&) noexcept { ++planted; }
    Moved& operator=(Moved&&) noexcept {
        ++planted;
        return *this;
    }
    Moved(const Moved&) = delete;
    Moved& operator=(const Moved&) = delete;
    ~Moved() = default;
};

}  // namespace

__attribute__((visibility("default"))) void raceOnTheLoop() {
    pelto::transport::Loop loop;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!done.load(std::memory_order_relaxed)) ++planted;
    });
    for (int i = 0; i < 200; ++i) {
        loop.run([] { return kj::evalLater([] { return Moved(); }).ignoreResult(); });
    }
    done = true;
    writer.join();
}

#else

#include <cstdio>

void raceOnTheLoop();

int main() {
    raceOnTheLoop();
    std::puts("no race reported");
    return 0;
}

#endif
