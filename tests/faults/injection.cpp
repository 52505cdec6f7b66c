/*
 * Makes each recorded flat call of a member fail in turn and checks what the failure leaves
 * behind. failEachCall first runs the member cleanly under the journal, and positionsOf turns that
 * journal into function names with occurrence counts. For each position a fresh trial is prepared,
 * the failure is armed, the member runs, the failure is disarmed, and only then are the checks
 * made. Releases and calls inside destroy callbacks are tried in a forked child beforehand, so
 * that std::terminate ends the child and not the test program. Live object counts taken before and
 * after a trial must match.
 */
#include "faults/injection.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vrel/iface/pelto/transfer.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <thread>

#include "support/interfaces.h"
#include "support/mocks.h"

namespace pelto_faults {

std::string Position::text() const {
    return occurrence == 1 ? function : function + " (call " + std::to_string(occurrence) + " of it)";
}

namespace {

bool endsWith(const std::string& text, const std::string& end) {
    // The sizes are compared first because the subtraction is unsigned and would wrap around for a
    // text shorter than its ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// The bridge asks __data of a handle right after __is_local when it converts;
// a __data without that is the first call of a destroy callback.
std::vector<Position> positionsOf(const std::vector<pelto::testing::JournalEntry>& calls) {
    const std::string data = "__data";
    std::map<std::string, int> seen;
    std::vector<Position> positions;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const std::string& function = calls[i].function;
        bool inDestroyCallback = false;
        if (endsWith(function, data)) {
            const std::string isLocal = function.substr(0, function.size() - data.size()) + "__is_local";
            // For the first call there is no entry before it to look at, so the index test must
            // come first.
            inDestroyCallback = i == 0 || calls[i - 1].function != isLocal;
        }
        // A new map entry starts at 0, so the journal a, b, a gives the occurrences a 1, b 1, a 2.
        positions.push_back({function, ++seen[function], inDestroyCallback});
    }
    return positions;
}

void armAt(const Position& position) { pelto::testing::failNextCall(position.function, position.occurrence); }

void disarm() { pelto::testing::clearFailures(); }

Summary& Summary::operator+=(const Summary& other) {
    calls += other.calls;
    injected += other.injected;
    skippedInDestructors += other.skippedInDestructors;
    return *this;
}

namespace {

bool isRelease(const std::string& function) {
    return endsWith(function, "__remove_ref") || function == "pelto_string__destruct";
}

constexpr int kTerminated = 86;

// Runs the trial with the position failing in a child process: false when the
// child ended in std::terminate (the failure was raised where no exception may
// pass). Any other abnormal end of the child fails the test.
bool survivesInAChild(const Prepare& prepare, const Position& position) {
    // fork copies whatever stdio still buffers; flushing first keeps the child from printing it a
    // second time.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        std::set_terminate([] { _exit(kTerminated); });
        {
            // The inner scope ends the trial's state before _exit(0), so a termination in its
            // destructors shows in the exit status too.
            const Trial trial = prepare();
            armAt(position);
            try {
                trial.run();
            } catch (...) {}
            disarm();
        }
        _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        ADD_FAILURE() << "could not run " << position.text() << " in a child process";
        return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kTerminated) return false;
    // A child killed by a signal or ending with another status records a failure here, but the
    // position still counts as survived.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "failing at " << position.text() << " ended the process otherwise than by std::terminate";
    return true;
}

// Each interface both ways: an implementation to a handle and back, a foreign
// handle to a proxy.
void convertEveryInterface() {
    pelto_test::forEachInterface([](auto kind) {
        using K = decltype(kind);
        const auto implementation =
            std::make_shared<testing::NiceMock<typename pelto_test::MockOf<typename K::Interface>::Type>>();
        auto* const handle = K::toHandle(implementation);
        if (K::toObject(handle) != implementation) std::abort();
        K::removeRef(handle);
        auto* const other = K::foreign();
        if (K::toObject(other) == nullptr) std::abort();
        K::removeRef(other);
    });
    if (vrel::iface::pelto::ITransfer::Connect() == nullptr) std::abort();
}

}  // namespace

void expectConversionsProceed() {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread converter([&done] {
        convertEveryInterface();
        done.set_value();
    });
    // The wait needs a time limit, because join() on a thread blocked by a held lock would hang
    // the test program instead of failing it.
    if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "conversions on another thread did not finish: a registry lock is held\n");
        std::abort();
    }
    converter.join();
}

Summary failEachCall(const std::string& member, const Prepare& prepare) {
    Summary summary;
    const pelto::testing::LiveCounts before = pelto::testing::liveCounts();
    std::vector<pelto::testing::JournalEntry> calls;
    {
        // The scope destroys the trial before the live objects are counted again. The journal
        // starts after prepare(), so setup calls are not recorded.
        const Trial trial = prepare();
        pelto::testing::startJournal();
        trial.run();
        calls = pelto::testing::stopJournal();
    }
    EXPECT_EQ(pelto::testing::liveCounts(), before) << member << " without failures";
    summary.calls = static_cast<int>(calls.size());

    for (const Position& position : positionsOf(calls)) {
        const std::string where = member + " failing at " + position.text();
        const bool mayBeInADestructor = isRelease(position.function) || position.inDestroyCallback;
        if (mayBeInADestructor && !survivesInAChild(prepare, position)) {
            ++summary.skippedInDestructors;
            continue;
        }
        const pelto::testing::LiveCounts beforePosition = pelto::testing::liveCounts();
        {
            const Trial trial = prepare();
            bool reachedCaller = false;
            // Armed after prepare(), where the journal was started in the clean run, so that the
            // occurrence count means the same call.
            armAt(position);
            try {
                trial.run();
            } catch (const std::bad_alloc&) {
                reachedCaller = true;
            } catch (const std::exception& other) {
                ADD_FAILURE() << where << ": another exception reached the caller: " << other.what();
            }
            // The checks below make flat calls themselves, and a failure that was still armed
            // could hit one of them.
            disarm();
            EXPECT_TRUE(reachedCaller) << where << ": the failure did not reach the caller";
            expectConversionsProceed();
            {
                SCOPED_TRACE(where);
                trial.afterFailure();
            }
        }
        EXPECT_EQ(pelto::testing::liveCounts(), beforePosition) << where;
        // Each position is either injected or skipped, so the two figures add up to the recorded
        // calls.
        ++summary.injected;
    }
    return summary;
}

void printSummary(const std::string& what, const Summary& summary) {
    std::cout << "faults: " << what << ": " << summary.calls << " flat calls, " << summary.injected
              << " failures injected; skipped: " << summary.skippedInDestructors << " in destructors" << std::endl;
}

}  // namespace pelto_faults
