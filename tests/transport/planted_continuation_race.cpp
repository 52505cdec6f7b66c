// A data race planted on purpose, for the ThreadSanitizer run only: a plain
// global written by a thread of its own and by a `.then()` continuation on the
// transport's loop, with no exclusion. The continuation runs under KJ's
// promise frames, whose signatures name KJ's result types, and it is built
// into a shared library as the transport is, where ThreadSanitizer names
// frames by their full signatures. The test passes when ThreadSanitizer
// reports the race with the transport's suppressions in force.
#if defined(PELTO_PLANTED_LIBRARY)

#include <kj/async.h>

#include <atomic>
#include <thread>

#include "io/loop.h"

namespace {
long planted = 0;  // no exclusion, on purpose
}  // namespace

__attribute__((visibility("default"))) void raceOnTheLoop() {
    pelto::transport::Loop loop;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!done.load(std::memory_order_relaxed)) ++planted;
    });
    for (int i = 0; i < 200; ++i) {
        loop.run([] { return kj::evalLater([] {}).then([] { ++planted; }); });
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
