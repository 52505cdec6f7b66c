// What the tests of a server under pressure share: this process serving
// recorders with a script, a gate for operations to wait at, the answers of
// pipelined calls, and small waits and counts.
#ifndef PELTO_TESTS_TRANSPORT_SERVING_H
#define PELTO_TESTS_TRANSPORT_SERVING_H

#include <gtest/gtest.h>
#include <kj/async.h>
#include <kj/vector.h>
#include <pelto/transport.h>
#include <quar/sds_testing.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "process.h"
#include "recorder.h"

namespace transport_test {

using Clock = std::chrono::steady_clock;
namespace operation = pelto::lists::operation;

inline std::vector<std::string> messagesOf(const std::vector<quar::sds::testing::Report>& reports) {
    std::vector<std::string> messages;
    messages.reserve(reports.size());
    for (const auto& report : reports) messages.push_back(report.message);
    return messages;
}

inline int countOf(const std::string& text, const std::string& what) {
    int found = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
    return found;
}

// The threads of this process. The first call starts and joins a thread, so
// that a sanitizer's own thread, which starts with the first, is counted in
// every figure.
inline long threadsOfThisProcess() {
    static const bool warm = [] {
        std::thread([] {}).join();
        return true;
    }();
    static_cast<void>(warm);
    long threads = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
    return threads;
}

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    while (!predicate()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

inline pelto_transport_options_t optionsWith(void (*change)(pelto_transport_options_t&)) {
    pelto_transport_options_t options;
    pelto_transport_options_init(&options);
    change(options);
    return options;
}

// A gate that operations wait at until the test opens it.
class Gate {
public:
    Gate() { current_ = this; }
    ~Gate() {
        open();
        current_ = nullptr;
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    int entered() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return entered_;
    }
    void open() {
        const std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    static void pass() {
        Gate* const gate = current_;
        if (gate == nullptr) return;
        std::unique_lock<std::mutex> lock(gate->mutex_);
        ++gate->entered_;
        gate->changed_.wait(lock, [&] { return gate->open_; });
    }

private:
    static inline Gate* current_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

// Opens recording sessions and bitmaps; get_driver_version and
// add_status_listener wait at the gate; write_chunk takes a little while, a
// different while each time; get_firmware_version answers 64 KiB.
struct ServingScript {
    template <class Op, class... Arguments>
    static typename Op::Result::Flat respond(typename Op::Handle* self, Arguments... arguments) {
        if constexpr (std::is_same_v<Op, operation::transfer__open_session>) {
            return makeRecorder<pelto_session_t, ServingScript>();
        } else if constexpr (std::is_same_v<Op, operation::session__create_bitmap>) {
            return makeRecorder<pelto_bitmap_t, ServingScript>();
        } else if constexpr (std::is_same_v<Op, operation::transfer__get_driver_version> ||
                             std::is_same_v<Op, operation::transfer__add_status_listener>) {
            Gate::pass();
        } else if constexpr (std::is_same_v<Op, operation::bitmap__write_chunk>) {
            thread_local std::minstd_rand random(std::random_device{}());
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
        } else if constexpr (std::is_same_v<Op, operation::transfer__get_firmware_version>) {
            return pelto_string__construct(std::string(std::size_t{64} * 1024, 'f').c_str());
        }
        return PassiveScript::respond<Op>(self, arguments...);
    }
};

// This process serving recorders, with the options given.
class ServedRecorders {
public:
    explicit ServedRecorders(const pelto_transport_options_t* options = nullptr) {
        auto* const transfer = makeRecorder<pelto_transfer_t, ServingScript>();
        server = pelto_transport_serve_with_options(("unix:" + path).c_str(), transfer, options);
        pelto_transfer__remove_ref(transfer);
        FlatJournal::instance().take();
    }
    ~ServedRecorders() { stop(); }
    ServedRecorders(const ServedRecorders&) = delete;
    ServedRecorders& operator=(const ServedRecorders&) = delete;

    void stop() { pelto_transport_server_stop(std::exchange(server, nullptr)); }

    TemporaryFolder folder;
    const std::string path = folder.path("board");
    pelto_transport_server_t* server = nullptr;
};

// Answers of pipelined calls, as they come in.
struct Outcomes {
    int ok = 0;
    int overloaded = 0;
    int failed = 0;
    int total() const { return ok + overloaded + failed; }

    template <class Promise>
    kj::Promise<void> track(Promise&& promise) {
        return promise
            .then([this](auto&&) { ++ok; },
                  [this](kj::Exception&& exception) {
                      ++(exception.getType() == kj::Exception::Type::OVERLOADED ? overloaded : failed);
                  })
            .eagerlyEvaluate(nullptr);
    }

    // `count` calls of getDriverVersion sent at once on a raw peer's
    // `transfer`, each from a calling thread of its own, every one tracked.
    template <class Transfer>
    kj::Vector<kj::Promise<void>> driverVersionCalls(Transfer& transfer, std::uint64_t count) {
        kj::Vector<kj::Promise<void>> calls;
        for (std::uint64_t i = 0; i < count; ++i) {
            auto request = transfer.getDriverVersionRequest();
            request.setThread(2 * i + 2);
            calls.add(track(request.send()));
        }
        return calls;
    }
};

// Cgroups that cap what a peer process may take, so that a fault cannot
// exhaust the machine: its threads (pids), and optionally its memory. Removed
// once the process has ended. Holds nothing where this machine has no
// writable cgroups (holds() tells).
class Confinement {
public:
    static constexpr long kThreadsItHas = -1;

    Confinement(pid_t pid, long threads, long long memoryBytes = 0) {
        pids_ = make("/sys/fs/cgroup/pids/pelto-test-XXXXXX");
        if (pids_.empty()) return;
        if (threads == kThreadsItHas) threads = threadsOf(pid);
        if (!write(pids_, "pids.max", std::to_string(threads)) || !write(pids_, "cgroup.procs", std::to_string(pid))) {
            remove(pids_);
            return;
        }
        if (memoryBytes > 0) {
            memory_ = make("/sys/fs/cgroup/memory/pelto-test-XXXXXX");
            if (!memory_.empty() && (!write(memory_, "memory.limit_in_bytes", std::to_string(memoryBytes)) ||
                                     !write(memory_, "cgroup.procs", std::to_string(pid)))) {
                remove(memory_);
            }
        }
    }
    ~Confinement() {
        remove(pids_);
        remove(memory_);
    }
    Confinement(const Confinement&) = delete;
    Confinement& operator=(const Confinement&) = delete;

    bool holds() const { return !pids_.empty(); }
    // Threads the process could not start for the cap.
    long refusedForks() const {
        std::ifstream events(pids_ + "/pids.events");
        std::string name;
        long count = 0;
        events >> name >> count;
        return count;
    }

    static long threadsOf(pid_t pid) {
        long threads = 0;
        std::error_code error;
        for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            ++threads;
        }
        return threads;
    }

private:
    static std::string make(std::string pattern) {
        if (::mkdtemp(pattern.data()) == nullptr) return {};
        return pattern;
    }
    static bool write(const std::string& folder, const std::string& file, const std::string& value) {
        std::ofstream out(folder + "/" + file);
        out << value;
        out.flush();
        return static_cast<bool>(out);
    }
    // Once its process has gone; waits a little for the kernel to let go of it.
    static void remove(std::string& folder) {
        if (folder.empty()) return;
        for (int i = 0; i < 100 && ::rmdir(folder.c_str()) != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        folder.clear();
    }

    std::string pids_;
    std::string memory_;
};

}  // namespace transport_test

#endif  // PELTO_TESTS_TRANSPORT_SERVING_H
