// An event loop on the test's own thread, standing in for a transport loop:
// what other loops post to it (loop.h's LoopEntry) runs as the test turns it.
#ifndef PELTO_TESTS_TRANSPORT_LOOP_HERE_H
#define PELTO_TESTS_TRANSPORT_LOOP_HERE_H

#include <kj/async-io.h>
#include <kj/async.h>

#include <chrono>
#include <memory>
#include <thread>

#include "io/loop.h"

namespace transport_test {

class LoopHere {
public:
    // Runs what was posted and every event ready, without waiting.
    void turn() {
        entry->runPostedNow();
        io.waitScope.poll();
    }
    // Turns the loop until `done()`; false after five seconds.
    template <class Done>
    bool turnUntil(Done&& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (turn(); !done(); turn()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    kj::AsyncIoContext io = kj::setupAsyncIo();
    const std::shared_ptr<pelto::transport::LoopEntry> entry =
        std::make_shared<pelto::transport::LoopEntry>(kj::getCurrentThreadExecutor().addRef());
};

}  // namespace transport_test

#endif  // PELTO_TESTS_TRANSPORT_LOOP_HERE_H
