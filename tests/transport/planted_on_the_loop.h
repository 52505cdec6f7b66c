// What the races planted on the transport's loop share (planted_*_race.cpp):
// each is built into a shared library as the transport is, where a thread of
// its own writes a plain global with no exclusion while the loop runs the
// plant; and into the program that calls it and says when nothing was
// reported.
#ifndef PELTO_TESTS_TRANSPORT_PLANTED_ON_THE_LOOP_H
#define PELTO_TESTS_TRANSPORT_PLANTED_ON_THE_LOOP_H

#if defined(PELTO_PLANTED_LIBRARY)

#include <atomic>
#include <thread>

#include "io/loop.h"

namespace planted_race {

// `plant` on a loop 200 times, while a thread of its own writes `planted`.
template <class Plant>
void onTheLoop(long& planted, Plant plant) {
    pelto::transport::Loop loop;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!done.load(std::memory_order_relaxed)) ++planted;
    });
    for (int i = 0; i < 200; ++i) loop.run(plant);
    done = true;
    writer.join();
}

}  // namespace planted_race

#else

#include <cstdio>

void raceOnTheLoop();

int main() {
    raceOnTheLoop();
    std::puts("no race reported");
    return 0;
}

#endif

#endif  // PELTO_TESTS_TRANSPORT_PLANTED_ON_THE_LOOP_H
