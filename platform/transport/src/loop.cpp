// The loop thread and the annotated hand-off.
#include "loop.h"

#include <future>

#include "diagnostics.h"

#if defined(__SANITIZE_THREAD__)
#define PELTO_TRANSPORT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PELTO_TRANSPORT_TSAN 1
#endif
#endif

#if PELTO_TRANSPORT_TSAN
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace pelto::transport {

namespace {

#if PELTO_TRANSPORT_TSAN
// Only its address is used: every release and acquire names this one, so ThreadSanitizer orders an
// acquire after all the releases before it, whichever task they were for.
char handOffAddress;
#endif

// A task that fails on the loop has nobody to tell but the diagnostics.
class ReportingErrorHandler final : public kj::TaskSet::ErrorHandler {
public:
    void taskFailed(kj::Exception&& exception) override {
        PELTO_TRANSPORT_REPORT(kMisuse, "transport task failed: %s", exception.getDescription().cStr());
    }
};

}  // namespace

void handOffRelease() {
#if PELTO_TRANSPORT_TSAN
    __tsan_release(&handOffAddress);
#endif
}

void handOffAcquire() {
#if PELTO_TRANSPORT_TSAN
    __tsan_acquire(&handOffAddress);
#endif
}

Loop::Loop() {
    std::promise<void> started;
    std::future<void> running = started.get_future();
    // `started` is captured by reference, which holds because the constructor does not return
    // before the wait on `running`.
    thread_ = std::thread([this, &started, lastHandOff = lastHandOffDone_.get_future()] {
        kj::AsyncIoContext io = kj::setupAsyncIo();
        ReportingErrorHandler errorHandler;
        kj::TaskSet tasks(errorHandler);
        auto stop = kj::newPromiseAndFulfiller<void>();
        // These point into this thread's stack, so they are cleared before it unwinds.
        io_ = &io;
        tasks_ = &tasks;
        stop_ = kj::mv(stop.fulfiller);
        entry_ = std::make_shared<LoopEntry>(kj::getCurrentThreadExecutor().addRef());
        // Comes after every member is set, so the constructor's thread sees them all.
        started.set_value();
        stop.promise.wait(io.waitScope);
        tasks_ = nullptr;
        io_ = nullptr;
        lastHandOff.wait();  // before the event port closes
    });
    running.wait();
}

Loop::~Loop() {
    entry_->close([this] {
        stop_->fulfill();
        stop_ = nullptr;
    });
    // Only once close() has returned may the thread tear down its event port; it waits for this,
    // so joining first would deadlock.
    lastHandOffDone_.set_value();
    thread_.join();
}

// For the loop's thread only, while it runs: kj::TaskSet is not thread-safe, and tasks_ is null
// after the stop.
void Loop::addTask(kj::Promise<void> task) const { tasks_->add(kj::mv(task)); }

}  // namespace pelto::transport
